// End to end through the built pnmhost: each command, each error, and the
// PNG and hex output checked against the lines the filter delivers when the
// loader drives it directly.
#include "tool_test.h"

#include <zlib.h>

#include <sstream>

namespace {

using namespace tooltest;

// The six formats, as the examples hold them, and how each is stored in PNG.
struct Sample {
    const char *file;
    // What the filter itself must report. ConvertWritesTheDeliveredLines asserts both before it
    // runs the tool, so a changed example or filter fails apart from a wrong PNG.
    uint32_t flags, bitsPerPixel;
    // PNG counts depth per channel: a colour map at 24 bits per pixel has depth 8 over three
    // channels, while for the other kinds depth and bits per pixel agree.
    int pngDepth, pngColour;
};
// The part of a file name before its first dot becomes the test's name, so it must be unique here
// and hold just letters, digits and underscores.
const Sample kSamples[] = {
    {"bitmap_plain.pbm", 0x44, 1, 1, PNG_COLOR_TYPE_PALETTE},
    {"bitmap_raw.pbm", 0x44, 1, 1, PNG_COLOR_TYPE_PALETTE},
    {"grey15_plain.pgm", 0x02, 4, 4, PNG_COLOR_TYPE_GRAY},
    {"grey255_raw.pgm", 0x02, 8, 8, PNG_COLOR_TYPE_GRAY},
    {"grey16bit_raw.pgm", 0x02, 8, 8, PNG_COLOR_TYPE_GRAY},
    {"colour_plain.ppm", 0x10, 24, 8, PNG_COLOR_TYPE_RGB},
    {"colour_raw.ppm", 0x10, 24, 8, PNG_COLOR_TYPE_RGB},
};

// GoogleTest finds this by argument-dependent lookup and prints the file name for a parameter;
// without it a failure would show the struct's raw bytes.
void PrintTo(const Sample &s, std::ostream *os) { *os << s.file; }

class EachSample : public testing::TestWithParam<Sample> {};

// PNG rows are the delivered lines byte for byte, at the delivered depth.
TEST_P(EachSample, ConvertWritesTheDeliveredLines) {
    const Sample &s = GetParam();
    Scratch dir;
    const vshost::DecodeResult want = Delivered(Example(s.file));
    // A reference that stopped early would make the row comparisons below judge the tool against
    // part of an image.
    ASSERT_TRUE(want.complete);
    ASSERT_EQ(want.desc.dwFlags, s.flags);
    ASSERT_EQ(want.desc.dwBitsPerPixel, s.bitsPerPixel);
    const ToolRun r = Pnmhost({"convert", Example(s.file), "-o", dir / "out.png"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err, "") << "nothing on a non-terminal stderr";
    const Png png = ReadPng(dir / "out.png");
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, want.desc.dwWidth);
    EXPECT_EQ(png.height, want.desc.dwHeight);
    EXPECT_EQ(png.bitDepth, s.pngDepth);
    EXPECT_EQ(png.colourType, s.pngColour);
    if (s.pngColour == PNG_COLOR_TYPE_PALETTE) {
        ASSERT_EQ(png.palette.size(), 2u);
        // A channel holds at most 255, so the sum reaches 765 only when red, green and blue are
        // all full. With index 0 white and index 1 black, the filter's black-is-1 bits go into the
        // PNG without being inverted.
        EXPECT_EQ(png.palette[0].red + png.palette[0].green + png.palette[0].blue, 3 * 255)
            << "index 0: have not white, want white";
        EXPECT_EQ(png.palette[1].red + png.palette[1].green + png.palette[1].blue, 0)
            << "index 1: have not black, want black";
    }
    // This must end the test on a mismatch, because the loop indexes want.lines by the PNG's row
    // count.
    ASSERT_EQ(png.rows.size(), want.lines.size());
    for (size_t y = 0; y < png.rows.size(); ++y)
        ASSERT_EQ(Hex(png.rows[y]), Hex(want.lines[y])) << "row " << y;
}

// `lines` prints each delivered line in hex, and `info` their CRC-32.
TEST_P(EachSample, LinesAndInfoShowTheDeliveredLines) {
    const Sample &s = GetParam();
    const vshost::DecodeResult want = Delivered(Example(s.file));
    std::string hex;
    // Called with a null buffer, zlib's crc32 returns its starting value. The loop then carries
    // one running checksum over the lines in order, without line numbers or separators.
    uLong crc = crc32(0, nullptr, 0);
    for (size_t y = 0; y < want.lines.size(); ++y) {
        hex += std::to_string(y) + ": " + Hex(want.lines[y]) + "\n";
        crc = crc32(crc, want.lines[y].data(), static_cast<uInt>(want.lines[y].size()));
    }
    const ToolRun lines = Pnmhost({"lines", Example(s.file)});
    EXPECT_EQ(lines.exit, 0) << lines.err;
    EXPECT_EQ(lines.out, hex);
    const ToolRun info = Pnmhost({"info", "--json", Example(s.file)});
    EXPECT_EQ(info.exit, 0) << info.err;
    char crcHex[16];
    // Padded to eight digits, so a checksum with leading zeros still matches: 0x1a2b is looked for
    // as 00001a2b.
    std::snprintf(crcHex, sizeof crcHex, "%08lx", crc);
    EXPECT_NE(info.out.find("\"crc32\":\"" + std::string(crcHex) + "\""), std::string::npos)
        << "have " << info.out << ", want crc32 " << crcHex;
}

// Stopping every N lines, with the instance torn down and rebuilt at each
// stop, changes nothing in what any command puts out.
TEST_P(EachSample, StopEveryGivesTheStraightOutputOnEveryCommand) {
    const Sample &s = GetParam();
    const std::string in = Example(s.file);
    Scratch dir;
    const ToolRun straightLines = Pnmhost({"lines", in});
    const ToolRun straightInfo = Pnmhost({"info", "--json", in});
    ASSERT_EQ(Pnmhost({"convert", in, "-o", dir / "straight.png"}).exit, 0);
    const uint32_t height = Delivered(in).desc.dwHeight;
    // Three spacings: a stop after each line, one that need not divide the height, and a single
    // stop that falls on the last line.
    for (uint32_t n : {1u, 3u, height}) {
        SCOPED_TRACE("--stop-every " + std::to_string(n));
        const std::string every = std::to_string(n);
        const ToolRun lines = Pnmhost({"lines", in, "--stop-every", every});
        EXPECT_EQ(lines.exit, 0) << lines.err;
        EXPECT_EQ(lines.out, straightLines.out);
        // info reports the restarts; everything else is the same.
        const ToolRun info = Pnmhost({"info", "--json", "--stop-every", every, in});
        // The division rounds down, and a stop on the last line counts as a restart too. The 40
        // lines of bitmap_raw.pbm give 40 restarts for n = 1, 13 for n = 3 and 1 for n = 40.
        const std::string restarts = "\"restarts\":" + std::to_string(height / n);
        std::string want = straightInfo.out;
        // 12 is the length of the text "restarts":0 with its quotes. If the straight run did not
        // report zero restarts, find gives npos and replace throws, which fails the test.
        want.replace(want.find("\"restarts\":0"), 12, restarts);
        EXPECT_EQ(info.out, want);
        ASSERT_EQ(Pnmhost({"convert", "--stop-every", every, in, "-o", dir / "stopped.png"}).exit, 0);
        // Compares whole files, not decoded pixels, so the compressed stream and the chunks around
        // it must match as well.
        EXPECT_EQ(ReadFile(dir / "stopped.png"), ReadFile(dir / "straight.png"));
    }
}

INSTANTIATE_TEST_SUITE_P(Examples, EachSample, testing::ValuesIn(kSamples),
                         [](const testing::TestParamInfo<Sample> &i) {
                             std::string n = i.param.file;
                             // GoogleTest does not accept a dot in a parameter name, so the
                             // extension goes: bitmap_plain.pbm runs as bitmap_plain.
                             return n.substr(0, n.find('.'));
                         });

TEST(Convert, OneBitGreyMapIsOneBitGreyWithOneWhite) {
    Scratch dir;
    WriteFile(dir / "g1.pgm", "P2 3 2 1\n1 0 1\n0 1 0\n");
    const ToolRun r = Pnmhost({"convert", dir / "g1.pgm"}); // default: beside the input
    ASSERT_EQ(r.exit, 0) << r.err;
    const Png png = ReadPng(dir / "g1.png");
    ASSERT_TRUE(png.ok);
    // A maximum value of 1 also gives one bit per pixel, but here 1 is the brightest sample. It is
    // stored as plain grey, where PNG too takes 1 as white, and not with the palette a bitmap
    // gets.
    EXPECT_EQ(png.colourType, PNG_COLOR_TYPE_GRAY);
    EXPECT_EQ(png.bitDepth, 1);
    ASSERT_EQ(png.rows.size(), 2u);
    // Pixels fill a byte from the high bit and the unused low bits are zero: 1 0 1 becomes
    // 10100000, a0, and 0 1 0 becomes 01000000, 40.
    EXPECT_EQ(Hex(png.rows[0]) + " " + Hex(png.rows[1]), "a0 40");
}

TEST(Info, TextNamesFormatMaxValueTypeSizeDepthFlagsAndLineSize) {
    const ToolRun r = Pnmhost({"info", Example("bitmap_raw.pbm"), Example("grey15_plain.pgm"),
                           Example("colour_raw.ppm")});
    ASSERT_EQ(r.exit, 0) << r.err;
    std::istringstream lines(r.out);
    std::string l;
    // Each text starts after the file name and stops before the checksum, so it depends neither on
    // where the examples lie nor on a fixed CRC. LinesAndInfoShowTheDeliveredLines checks the
    // checksum itself.
    const char *const want[] = {
        ": P4 (raw), maximum value 1, opened as 1588 \"Pbm\", 61 x 40, 1 bit per pixel, flags 0x44 "
        "(one-bit black-is-1), 8 bytes per line; 40 lines, crc32 ",
        ": P2 (plain), maximum value 15, opened as 1589 \"Pgm\", 16 x 8, 4 bits per pixel, flags 0x02 "
        "(grey), 8 bytes per line; 8 lines, crc32 ",
        ": P6 (raw), maximum value 255, opened as 1590 \"Ppm\", 64 x 48, 24 bits per pixel, flags 0x10 "
        "(colour), 192 bytes per line; 48 lines, crc32 "};
    for (const char *w : want) {
        // An assertion, since after a failed read l would no longer hold a line of its own to
        // compare.
        ASSERT_TRUE(std::getline(lines, l));
        EXPECT_NE(l.find(w), std::string::npos) << "have " << l << ", want " << w;
    }
    EXPECT_FALSE(std::getline(lines, l)) << "one line per file, in order";
}

TEST(Info, ForcedTypeThatMatchesOpensAsIt) {
    const ToolRun r = Pnmhost({"info", "--json", "--type", "pgm", Example("grey255_raw.pgm")});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("\"fileType\":1589,\"typeName\":\"Pgm\""), std::string::npos) << r.out;
}

// Each failure: exit 1, one line on stderr naming the file, and no output
// file or temporary left in the output directory.
struct Failure {
    // Serves both as the test's name and as the stem of the input file, so it must be valid for
    // both and unique in the table.
    const char *name;
    const char *content; // null: no such file; "" with dir: a directory
    // Appended to the arguments of all three commands, so an option used here must be one that
    // info, convert and lines accept.
    std::vector<std::string> options;
    // The exact text after the file name, up to the line's end; the test compares the whole of
    // stderr, not a part of it.
    const char *want;
    bool directory = false;
};
const Failure kFailures[] = {
    {"missing", nullptr, {}, "cannot open: No such file or directory"},
    {"directory", nullptr, {}, "is a directory", true},
    {"not_pnm", "GIF89a....", {}, "not a PNM file"},
    {"format_7", "P7\n1 1\n255\n", {}, "unknown PNM format number (the file begins \"P7\")"},
    {"forced_type", "P5 1 1 255\n\x80", {"--type", "pbm"},
     "the file is P5 (a raw grey map), not of the forced type pbm"},
    {"cut_header", "P5 4", {}, "the file ends inside its header"},
    {"cut_raster", "P5 4 3 255\n0123456789", {}, "image data end at line 2 of 3"},
    {"maxval_0", "P2 2 2 0\n0 0 0 0\n", {}, "maximum value 0: the filter refuses it"},
    {"too_wide", "P4 70000 1\n", {}, "width 70000 is above 65535: the filter refuses it"},
    {"too_high", "P1 1 65536\n", {}, "height 65536 is above 65535: the filter refuses it"},
    {"raw_maxval", "P5 1 1 70000\n\1\1\1", {},
     "raw maximum value 70000 is above 65535: the filter refuses it"},
    // 4294967297 passes the width limit modulo 2^32 (as 1), but not as written.
    {"header_number", "P5\n4294967297 1\n255\n\1", {},
     "a header number is too large (above 4294967295): the filter refuses it"},
};

void PrintTo(const Failure &f, std::ostream *os) { *os << f.name; }

class EachFailure : public testing::TestWithParam<Failure> {};

TEST_P(EachFailure, OneLineNamingTheFileAndNothingLeftBehind) {
    const Failure &f = GetParam();
    Scratch dir;
    const std::string in = dir / (std::string(f.name) + ".pnm");
    if (f.directory) mkdir(in.c_str(), 0755);
    // With null content and no directory flag nothing is created, and that is what makes the
    // "missing" case.
    if (f.content != nullptr) WriteFile(in, f.content);
    // A directory apart from the input, so that whatever is listed in it afterwards was left by
    // the tool.
    const std::string out = dir / "out";
    mkdir(out.c_str(), 0755);
    for (const std::vector<std::string> &cmd :
         {std::vector<std::string>{"info", in}, std::vector<std::string>{"convert", in, "-d", out},
          std::vector<std::string>{"lines", in}}) {
        std::vector<std::string> args = cmd;
        args.insert(args.end(), f.options.begin(), f.options.end());
        const ToolRun r = Pnmhost(args);
        SCOPED_TRACE(cmd[0]);
        EXPECT_EQ(r.exit, 1);
        // Equality also proves that there is just one line, with no progress output or second
        // message around it.
        EXPECT_EQ(r.err, "pnmhost: " + in + ": " + f.want + "\n");
        EXPECT_EQ(Join(Entries(out)), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Errors, EachFailure, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<Failure> &i) { return i.param.name; });

TEST(Convert, ImageDataEndLeavesNoPartialFileAndKeepsAnOldOne) {
    Scratch dir;
    WriteFile(dir / "out.png", "old");
    const ToolRun r = Pnmhost({"convert", Example("truncated_raw.ppm"), "-o", dir / "out.png"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, "pnmhost: " + Example("truncated_raw.ppm") + ": image data end at line 20 of 32\n");
    // The listing would show a leftover temporary; the content check below shows that the earlier
    // output was not replaced or cut.
    EXPECT_EQ(Join(Entries(dir.path())), "out.png");
    const Bytes old = ReadFile(dir / "out.png");
    EXPECT_EQ(std::string(old.begin(), old.end()), "old");
}

TEST(Convert, OutputThatCannotBeWritten) {
    Scratch dir;
    // An ordinary file in the place of a directory. The cases use it as the output directory
    // itself and then as the parent of one.
    WriteFile(dir / "file", "");
    const std::string in = Example("grey255_raw.pgm");
    const struct {
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        // The directory cannot be made: one line for the batch, not per file.
        {{"-d", dir / "file"}, "pnmhost: cannot create the directory " + dir / "file" + ": Not a directory"},
        {{"-d", dir / "file/sub"}, "pnmhost: cannot create the directory " + dir / "file/sub" + ": Not a directory"},
        {{"-o", "/proc/pnmhost.png"}, "pnmhost: " + in + ": cannot write /proc/pnmhost.png: "},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"convert", in, in};
        // Two inputs show that a directory error is reported once for the batch. With -o a second
        // input would be a usage error with exit 2, so it is dropped.
        if (c.args[0] == "-o") args.pop_back();
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun r = Pnmhost(args);
        EXPECT_EQ(r.exit, 1);
        // rfind with position 0 is a prefix test. It leaves open the system's reason, which
        // follows the colon in the /proc case.
        EXPECT_EQ(r.err.rfind(c.want, 0), 0u) << "have " << r.err << "want " << c.want;
        EXPECT_EQ(CountLines(r.err), 1) << r.err;
    }
    EXPECT_EQ(Join(Entries(dir.path())), "file");
}

TEST(Convert, WidthZeroHasNoPngButDescribes) {
    Scratch dir;
    // The filter accepts a width of zero, so info succeeds, but PNG does not allow a zero
    // dimension and convert has to refuse the file without leaving an output.
    WriteFile(dir / "empty.pgm", "P5 0 4 255\n");
    const ToolRun info = Pnmhost({"info", dir / "empty.pgm"});
    EXPECT_EQ(info.exit, 0) << info.err;
    const ToolRun conv = Pnmhost({"convert", dir / "empty.pgm"});
    EXPECT_EQ(conv.exit, 1);
    EXPECT_NE(conv.err.find("a PNG cannot be 0 x 4"), std::string::npos) << conv.err;
    EXPECT_EQ(Join(Entries(dir.path())), "empty.pgm");
}

std::vector<std::string> AllExamples() {
    std::vector<std::string> files;
    // Takes names with a three-letter extension that begins with p, such as .pbm, .pgm and .ppm.
    // The size test comes first because it keeps the index n.size() - 4 from wrapping.
    for (const std::string &n : Entries(EXAMPLES_DIR))
        if (n.size() > 4 && n[n.size() - 4] == '.' && n[n.size() - 3] == 'p') files.push_back(Example(n));
    return files;
}

std::string PngNames(const std::vector<std::string> &files, const std::string &skip) {
    // Inputs with the same stem would fall together into one name here, so the examples need
    // distinct stems: colour_raw.ppm gives colour_raw.png.
    std::set<std::string> names;
    for (const std::string &f : files) {
        const std::string base = f.substr(f.rfind('/') + 1);
        if (base != skip) names.insert(base.substr(0, base.rfind('.')) + ".png");
    }
    return Join(names);
}

TEST(Convert, BatchWithOneBadFileConvertsTheRestAndExitsOne) {
    Scratch dir;
    const std::vector<std::string> files = AllExamples();
    // The seven files of kSamples and truncated_raw.ppm. Adding an example changes this count, the
    // seven messages expected in the next test and the "/8 files" of the progress test.
    ASSERT_EQ(files.size(), 8u);
    std::vector<std::string> args{"convert", "-q", "-d", dir.path()};
    args.insert(args.end(), files.begin(), files.end());
    const ToolRun r = Pnmhost(args);
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, "pnmhost: " + Example("truncated_raw.ppm") + ": image data end at line 20 of 32\n");
    EXPECT_EQ(Join(Entries(dir.path())), PngNames(files, "truncated_raw.ppm"));
}

TEST(Convert, JobsGiveTheSameFilesAndOrderedMessages) {
    Scratch one, four;
    const std::vector<std::string> files = AllExamples();
    std::vector<std::string> args{"convert"};
    args.insert(args.end(), files.begin(), files.end());
    auto with = [&](const std::string &dir, const char *jobs) {
        // Works on a copy, so both runs get the same inputs in the same order and differ just in
        // directory and job count.
        std::vector<std::string> a = args;
        a.insert(a.end(), {"-d", dir, "-j", jobs});
        return Pnmhost(a);
    };
    const ToolRun r1 = with(one.path(), "1"), r4 = with(four.path(), "4");
    EXPECT_EQ(r1.exit, 1);
    EXPECT_EQ(r4.exit, 1);
    EXPECT_EQ(Join(Entries(one.path())), Join(Entries(four.path())));
    for (const std::string &n : Entries(one.path())) EXPECT_EQ(ReadFile(one / n), ReadFile(four / n)) << n;
    // The messages name the outputs, in the order of the inputs.
    std::string r1Out = r1.out, r4Out = r4.out;
    // The two runs write to different scratch directories, so both paths are replaced by DIR
    // before the messages are compared. A pass removes one occurrence, and the loop ends when find
    // meets none.
    for (auto *s : {&r1Out, &r4Out})
        for (const std::string &d : {one.path(), four.path()})
            for (size_t at; (at = s->find(d)) != std::string::npos;) s->replace(at, d.size(), "DIR");
    EXPECT_EQ(r1Out, r4Out);
    // One message for each converted file; the truncated example reports on stderr instead.
    EXPECT_EQ(CountLines(r1Out), 7);
}

TEST(Convert, SameOutputForTwoInputsIsRefusedForTheSecond) {
    Scratch a, b, out;
    WriteFile(a / "x.pgm", "P2 1 1 15 7\n");
    WriteFile(b / "x.pgm", "P2 1 1 15 8\n");
    // Under -d the output name comes from the input's base name alone, so files from two
    // directories can meet at x.png. The first still converts; the second fails and makes the exit
    // status 1.
    const ToolRun r = Pnmhost({"convert", "-d", out.path(), a / "x.pgm", b / "x.pgm"});
    EXPECT_EQ(r.exit, 1);
    // The / that joins paths binds tighter than +, so b / "x.pgm" is a complete path before it is
    // added to the text.
    EXPECT_EQ(r.err, "pnmhost: " + b / "x.pgm" + ": its output " + out / "x.png" +
                         " is also that of " + a / "x.pgm" + "\n");
    EXPECT_EQ(Join(Entries(out.path())), "x.png");
}

TEST(Usage, ErrorsExitTwoWithOneLine) {
    const std::string in = Example("colour_raw.ppm");
    // The input file itself is good, so the exit status 2 comes from the arguments alone. A file
    // that fails gives 1.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"show", in},
        {"info"},
        {"info", "--frobnicate", in},
        {"info", "--type", "pam", in},
        {"info", "--stop-every", "0", in},
        {"info", "--stop-every"},
        {"convert", "-j", "zero", in},
        {"convert", "-o", "a.png", in, in},
        {"convert", "-o", "a.png", "-d", ".", in},
        {"lines", in, in},
        {"lines", "--json", in},
        {"info", "-d", ".", in},
    };
    for (const auto &c : cases) {
        const ToolRun r = Pnmhost(c);
        // The cases have no names, so the joined arguments tell which one failed.
        std::string shown;
        for (const std::string &a : c) shown += a + " ";
        EXPECT_EQ(r.exit, 2) << shown;
        EXPECT_EQ(CountLines(r.err), 1) << shown << ": " << r.err;
        EXPECT_EQ(r.out, "") << shown;
    }
    const ToolRun help = Pnmhost({"--help"});
    EXPECT_EQ(help.exit, 0);
    EXPECT_EQ(help.out.rfind("usage: pnmhost info", 0), 0u) << help.out;
}

// On a terminal the bar is drawn and then erased, leaving the error lines
// clean; --quiet draws nothing.
TEST(Progress, BarOnATerminalUnlessQuiet) {
    Scratch dir;
    const std::vector<std::string> files = AllExamples();
    std::vector<std::string> args{"convert", "-d", dir.path()};
    args.insert(args.end(), files.begin(), files.end());
    const ToolRun shown = PnmhostOnTerminal(args, "0");
    EXPECT_EQ(shown.exit, 1);
    // The bar's text ends in "files"; the carriage return goes back to the first column and ESC [
    // K erases to the end of the line.
    EXPECT_NE(shown.err.find("files\r\033[K"), std::string::npos) << "have " << shown.err
                                                                 << ", want a bar then its erasure";
    EXPECT_NE(shown.err.find("/8 files"), std::string::npos) << shown.err;
    // The terminal turns the newline into a carriage return and a newline, hence \r\n here and
    // plain \n in the tests that read a pipe.
    const std::string error = "image data end at line 20 of 32\r\n";
    // Compares the tail of the output. The min keeps the start from wrapping below zero when less
    // than the expected text was printed.
    EXPECT_EQ(shown.err.substr(shown.err.size() - std::min(shown.err.size(), error.size())), error);
    args.push_back("--quiet");
    const ToolRun quiet = PnmhostOnTerminal(args, "0");
    // Whole equality: a single byte of a bar or of its erasure would fail this.
    EXPECT_EQ(quiet.err, "pnmhost: " + Example("truncated_raw.ppm") + ": " + error);
}

TEST(Library, OptionLoadsTheNamedBuildOrFailsClearly) {
    const std::string in = Example("grey15_plain.pgm");
    const ToolRun good = Pnmhost({"info", "--library", VS_PBM_LIBRARY_PATH, in});
    EXPECT_EQ(good.exit, 0) << good.err;
    // Naming the library must not change the output, so the default run serves as the reference.
    EXPECT_EQ(good.out, Pnmhost({"info", in}).out);
    const ToolRun bad = Pnmhost({"info", "--library", "/nonexistent/libvs_pbm.so", in});
    // A library that cannot be loaded is a failure at run time, with status 1, not a usage error
    // with 2. The reason after the last colon is not compared, but it must stay on the same line.
    EXPECT_EQ(bad.exit, 1);
    EXPECT_EQ(bad.err.rfind("pnmhost: cannot load the filter /nonexistent/libvs_pbm.so: ", 0), 0u)
        << bad.err;
    EXPECT_EQ(CountLines(bad.err), 1);
}

} // namespace
