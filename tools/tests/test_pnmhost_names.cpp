// File names through the built pnmhost, whatever bytes they hold: JSON
// that a JSON reader takes and gives the bytes back from, and text lines
// that stay one line each with their control characters escaped.
#include "tool_test.h"

namespace {

using namespace tooltest;

struct Name {
    const char *bytes;
    const char *shown; // in a text line
};
const Name kNames[] = {
    {"plain.pgm", "plain.pgm"},
    {"quote\"back\\slash.pgm", "quote\"back\\\\slash.pgm"},
    {"new\nline\r.pgm", "new\\nline\\r.pgm"},
    {"tab\tand\x01" "ctl\x7f.pgm", "tab\\tand\\x01ctl\\x7f.pgm"},
    {"caf\xc3\xa9 \xf0\x9f\x98\x80.pgm", "caf\xc3\xa9 \xf0\x9f\x98\x80.pgm"},
    {"latin1 \xe9t\xe9.pgm", "latin1 \\xe9t\\xe9.pgm"},
    {"overlong \xc0\xaf.pgm", "overlong \\xc0\\xaf.pgm"},
    {"surrogate \xed\xa0\x80.pgm", "surrogate \\xed\\xa0\\x80.pgm"},
    {"cut \xe2\x82.pgm", "cut \\xe2\\x82.pgm"},
    {"next line \xc2\x85.pgm", "next line \\u0085.pgm"},
    {"escape \x1b[31m.pgm", "escape \\x1b[31m.pgm"},
};

// Python's json module reads each object, and os.fsencode (its
// "surrogateescape" side) gives the name's bytes back.
std::vector<std::string> NamesFromJson(const std::string &jsonPath) {
    const char *script =
        "import json, os, sys\n"
        "for line in open(sys.argv[1], encoding='utf-8', errors='strict'):\n"
        "    sys.stdout.buffer.write(os.fsencode(json.loads(line)['file']) + b'\\0')\n";
    ToolOptions opt;
    opt.env = {"PYTHONUTF8=1"};
    const ToolRun r = RunProgram("/usr/bin/python3", {"-c", script, jsonPath}, opt);
    EXPECT_EQ(r.exit, 0) << r.err;
    std::vector<std::string> names;
    for (size_t at = 0, nul; (nul = r.out.find('\0', at)) != std::string::npos; at = nul + 1)
        names.push_back(r.out.substr(at, nul - at));
    return names;
}

TEST(Names, JsonOfEveryNameReadsBackAsItsBytes) {
    Scratch dir;
    std::vector<std::string> args{"info", "--json"}, want;
    for (const Name &n : kNames) {
        WriteFile(dir / n.bytes, "P2 1 1 15 7\n");
        args.push_back(dir / n.bytes);
        want.push_back(dir / n.bytes);
    }
    args.push_back(dir / "missing \xff\n.pgm"); // an error object names it too
    want.push_back(args.back());
    const ToolRun r = Pnmhost(args);
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(CountLines(r.out), int(want.size())) << "one line per file";
    WriteFile(dir / "out.json", r.out);
    EXPECT_EQ(NamesFromJson(dir / "out.json"), want);
}

// Every line that names a file names it escaped: an error stays one line,
// and so does a description.
TEST(Names, TextLinesEscapeControlCharacters) {
    Scratch dir;
    for (const Name &n : kNames) {
        SCOPED_TRACE(n.shown);
        const ToolRun missing = Pnmhost({"info", dir / n.bytes});
        EXPECT_EQ(missing.exit, 1);
        EXPECT_EQ(missing.err, "pnmhost: " + dir / n.shown + ": cannot open: No such file or directory\n");
        WriteFile(dir / n.bytes, "P2 1 1 15 7\n");
        const ToolRun info = Pnmhost({"info", dir / n.bytes});
        EXPECT_EQ(info.out.rfind(dir / n.shown + ": P2 (plain)", 0), 0u) << "have " << info.out;
        EXPECT_EQ(CountLines(info.out), 1);
        const ToolRun conv = Pnmhost({"convert", dir / n.bytes, "-d", dir / "out"});
        EXPECT_EQ(conv.exit, 0) << conv.err;
        EXPECT_EQ(CountLines(conv.out), 1) << conv.out;
    }
}

} // namespace
