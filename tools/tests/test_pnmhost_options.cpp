// Options as people type them, through the built pnmhost: "=" values and
// attached short values, file types by name in any case or by number, what
// -q hides, and a message about the file for a magic the host cannot read.
#include "tool_test.h"

namespace {

using namespace tooltest;

// Each way of giving a value does what the spaced form does.
TEST(Options, ValuesAfterEqualsOrAttached) {
    const std::string in = Example("grey255_raw.pgm");
    Scratch dir;
    const struct {
        std::vector<std::string> spaced, other;
    } kCases[] = {
        {{"info", "--type", "pgm", in}, {"info", "--type=pgm", in}},
        {{"info", "--stop-every", "3", in}, {"info", "--stop-every=3", in}},
        {{"info", "--jobs", "2", in, in}, {"info", "--jobs=2", in, in}},
        {{"info", "-j", "2", in, in}, {"info", "-j2", in, in}},
        {{"info", "--library", VS_PBM_LIBRARY_PATH, in}, {"--library=" VS_PBM_LIBRARY_PATH, "info", in}},
        {{"convert", in, "-o", dir / "a.png"}, {"convert", in, "--output=" + dir / "a.png"}},
        {{"convert", in, "-o", dir / "a.png"}, {"convert", in, "-o" + dir / "a.png"}},
        {{"convert", in, "-d", dir / "d"}, {"convert", in, "--directory=" + dir / "d"}},
    };
    for (const auto &c : kCases) {
        std::string shown;
        for (const std::string &a : c.other) shown += a + " ";
        SCOPED_TRACE(shown);
        const ToolRun want = Pnmhost(c.spaced), have = Pnmhost(c.other);
        EXPECT_EQ(want.exit, 0) << want.err;
        EXPECT_EQ(have.exit, 0) << have.err;
        EXPECT_EQ(have.out, want.out);
    }
    const ToolRun flag = Pnmhost({"info", "--json=yes", in});
    EXPECT_EQ(flag.exit, 2);
    EXPECT_EQ(flag.err, "pnmhost: --json takes no value (pnmhost --help for usage)\n");
}

// A type by name in any case, or by the id info prints.
TEST(Options, TypeByNameOrNumber) {
    const std::string in = Example("grey255_raw.pgm");
    for (const char *type : {"pgm", "PGM", "Pgm", "1589"}) {
        SCOPED_TRACE(type);
        const ToolRun r = Pnmhost({"info", "--json", "--type", type, in});
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_NE(r.out.find("\"fileType\":1589,\"typeName\":\"Pgm\""), std::string::npos) << r.out;
    }
    for (const char *type : {"PPM", "1590"}) {
        const ToolRun r = Pnmhost({"info", "--type", type, in});
        EXPECT_EQ(r.err, "pnmhost: " + in + ": the file is P5 (a raw grey map), not of the forced type ppm\n");
    }
    for (const char *type : {"1591", "pgmx", "0"}) {
        const ToolRun r = Pnmhost({"info", "--type", type, in});
        EXPECT_EQ(r.exit, 2);
        EXPECT_EQ(r.err, std::string("pnmhost: --type takes pbm, pgm, ppm or 1588, 1589, 1590, not '") + type +
                             "' (pnmhost --help for usage)\n");
    }
}

// --help says that -q hides the bar and the "->" lines, and it does.
TEST(Options, QuietHidesWhatHelpSays) {
    const std::string help = Pnmhost({"--help"}).out;
    const size_t at = help.find("  -q, --quiet");
    ASSERT_NE(at, std::string::npos) << help;
    const std::string entry = help.substr(at, help.find("\n  -", at + 1) - at);
    EXPECT_NE(entry.find("progress bar"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\"FILE -> OUT.png\""), std::string::npos) << entry;
    Scratch dir;
    const std::string in = Example("colour_raw.ppm");
    EXPECT_EQ(Pnmhost({"convert", in, "-d", dir.path()}).out, in + " -> " + dir / "colour_raw.png" + "\n");
    EXPECT_EQ(Pnmhost({"convert", "-q", in, "-d", dir.path()}).out, "");
}

// No --type: the host reads the magic as the filter does ("P06" is P6, the
// number may follow whitespace), and a magic that names no format gets a
// message about the file, never about a type the user did not give.
TEST(Options, MagicIsReadAsTheFilterReadsIt) {
    Scratch dir;
    const struct {
        const char *content;
        bool opens;
        const char *want; // the start of info's line, or the error
    } kCases[] = {
        {"P06\n1 1\n255\nabc", true, "P6 (raw), maximum value 255, opened as 1590 \"Ppm\""},
        {"P 5 1 1 255\nA", true, "P5 (raw), maximum value 255, opened as 1589 \"Pgm\""},
        {"#c\nP01 1 1 1", true, "P1 (plain), maximum value 1, opened as 1588 \"Pbm\""},
        {"P55 1 1 255\n", false, "unknown PNM format number (the file begins \"P55\")"},
        {"P0 1 1 255\n", false, "unknown PNM format number (the file begins \"P0\")"},
        {"P", false, "unknown PNM format number (the file begins \"P\")"},
        {"GIF89a", false, "not a PNM file"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.content);
        WriteFile(dir / "f", c.content);
        const ToolRun r = Pnmhost({"info", dir / "f"});
        if (c.opens) {
            EXPECT_EQ(r.exit, 0) << r.err;
            EXPECT_EQ(r.out.rfind(dir / "f" + ": " + c.want, 0), 0u) << "have " << r.out << "want " << c.want;
        } else {
            EXPECT_EQ(r.exit, 1);
            EXPECT_EQ(r.err, "pnmhost: " + dir / "f" + ": " + c.want + "\n");
        }
    }
}

} // namespace
