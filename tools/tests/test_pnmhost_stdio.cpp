// Standard input and output through the built pnmhost: "-" read by every
// command from a pipe or a file, stops on a pipe, the PNG on standard
// output, and every failed write reported with the system's reason.
#include "tool_test.h"

#include <sys/mount.h>


namespace {

using namespace tooltest;

std::string Replace(std::string s, const std::string &from, const std::string &to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
}

// Every command gives for "-" what it gives for the file by name, whether
// standard input is a pipe or the file itself; stops change nothing.
TEST(StandardInput, EveryCommandReadsDashAsTheFile) {
    Scratch dir;
    const std::string data = NoiseP5(500, 400, 1); // more than a pipe holds at once
    const std::string in = dir / "noise.pgm";
    WriteFile(in, data);
    const std::vector<std::vector<std::string>> kCommands = {
        {"info"}, {"info", "--json"}, {"info", "--header"}, {"lines"}, {"info", "--stop-every", "7"},
        {"lines", "--stop-every", "1"}, {"convert", "-o", "OUT"}, {"convert", "-o", "OUT", "--stop-every", "13"},
    };
    for (const auto &command : kCommands) {
        std::string shown;
        for (const std::string &a : command) shown += a + " ";
        const auto run = [&](const std::string &file, const std::string &out, const ToolOptions &opt) {
            std::vector<std::string> args;
            for (const std::string &a : command) args.push_back(a == "OUT" ? out : a);
            args.insert(args.begin() + 1, file);
            return Pnmhost(args, opt);
        };
        const ToolRun byName = run(in, dir / "by_name.png", {});
        ASSERT_EQ(byName.exit, 0) << shown << byName.err;
        ToolOptions fromPipe, fromFile;
        fromPipe.stdinData = &data;
        fromFile.stdinPath = in;
        for (const auto &[how, opt] : {std::pair{"pipe", fromPipe}, std::pair{"file", fromFile}}) {
            SCOPED_TRACE(shown + "with standard input a " + how);
            const ToolRun r = run("-", dir / "dash.png", opt);
            EXPECT_EQ(r.exit, 0) << r.err;
            EXPECT_EQ(r.err, "");
            if (command[0] == "convert") {
                EXPECT_EQ(r.out, "- -> " + dir / "dash.png" + "\n");
                EXPECT_EQ(ReadFile(dir / "dash.png"), ReadFile(dir / "by_name.png"));
            } else {
                EXPECT_EQ(r.out, Replace(Replace(byName.out, in + ":", "-:"), "\"" + in + "\"", "\"-\""));
            }
        }
    }
}

// /dev/stdin names the pipe itself: it is read as a stream too.
TEST(StandardInput, DevStdinOnAPipe) {
    const Bytes raw = ReadFile(Example("colour_raw.ppm"));
    const std::string data(raw.begin(), raw.end());
    ToolOptions opt;
    opt.stdinData = &data;
    const ToolRun r = Pnmhost({"info", "/dev/stdin", "--stop-every", "5"}, opt);
    EXPECT_EQ(r.exit, 0) << r.err;
    const ToolRun want = Pnmhost({"info", Example("colour_raw.ppm"), "--stop-every", "5"});
    EXPECT_EQ(r.out, Replace(want.out, Example("colour_raw.ppm"), "/dev/stdin"));
}

// More between two stops than the tool keeps in memory (32 MB): the rest
// goes to an unlinked temporary file, which leaves nothing in TMPDIR.
TEST(StandardInput, LongPipeWithStopsBeyondTheMemoryBuffer) {
    Scratch dir, tmp;
    const std::string data = NoiseP5(8000, 5000, 2);
    WriteFile(dir / "big.pgm", data);
    const ToolRun want = Pnmhost({"info", "--json", dir / "big.pgm"});
    ASSERT_EQ(want.exit, 0) << want.err;
    const std::string crc = want.out.substr(want.out.find("\"crc32\""));
    for (const std::string every : {"4500", "0"}) {
        SCOPED_TRACE("--stop-every " + every);
        ToolOptions opt;
        opt.stdinData = &data;
        opt.env = {"TMPDIR=" + tmp.path()};
        std::vector<std::string> args{"info", "--json", "-"};
        if (every != "0") args.insert(args.end(), {"--stop-every", every});
        const ToolRun r = Pnmhost(args, opt);
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_NE(r.out.find(crc), std::string::npos) << "have " << r.out << "want " << crc;
        EXPECT_EQ(Join(Entries(tmp.path())), "");
    }
}

TEST(StandardOutput, DashWritesThePngThere) {
    const std::string in = Example("grey255_raw.pgm");
    const ToolRun r = Pnmhost({"convert", in, "-o", "-"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ExpectPngHoldsDelivered(ReadPngBytes(r.out), Delivered(in));
    Scratch dir;
    ASSERT_EQ(Pnmhost({"convert", in, "--output=" + dir / "f.png"}).exit, 0);
    EXPECT_EQ(r.out, ReadText(dir / "f.png")) << "standard output and a file get the same PNG";
}

TEST(StandardOutput, DashIsRefusedOnATerminal) {
    TerminalOptions opt;
    opt.stdoutOnTerminal = true;
    const ToolRun r = PnmhostOnTerminal({"convert", Example("grey255_raw.pgm"), "-o", "-"}, opt);
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.err, "pnmhost: -o - would write the PNG to a terminal: redirect standard output or give "
                     "-o OUT.png (pnmhost --help for usage)\r\n");
}

TEST(StandardInput, UsageErrors) {
    const std::string in = Example("grey255_raw.pgm");
    const struct {
        std::vector<std::string> args;
        std::string want;
    } kCases[] = {
        {{"info", "-", "-"}, "standard input (-) can be read once only"},
        {{"convert", "-"}, "standard input has no name to make an output name from: give -o OUT.png (or -o -)"},
        {{"convert", "-d", "x", "-", in}, "standard input has no name to make an output name from: give -o OUT.png (or -o -)"},
    };
    for (const auto &c : kCases) {
        const ToolRun r = Pnmhost(c.args);
        EXPECT_EQ(r.exit, 2);
        EXPECT_EQ(r.err, "pnmhost: " + c.want + " (pnmhost --help for usage)\n");
    }
}

// Standard output on a full device: one error line with the system's
// reason and exit 1, whichever command wrote.
TEST(StandardOutput, FullDeviceIsOneErrorLine) {
    Scratch dir;
    const std::string in = Example("colour_raw.ppm");
    const std::string full = "pnmhost: cannot write standard output: No space left on device\n";
    const std::string fullFor = "pnmhost: " + in + ": cannot write standard output: No space left on device\n";
    const struct {
        std::vector<std::string> args;
        std::string want;
    } kCases[] = {
        {{"info", "--json", in, in}, full},
        {{"info", in}, full},
        {{"info", "--header", in}, full},
        {{"convert", in, "-d", dir.path()}, full}, // its "->" line
        {{"lines", in}, fullFor},
        {{"convert", in, "-o", "-"}, fullFor},
        {{"--help"}, full},
        {{"--version"}, full},
    };
    for (const auto &c : kCases) {
        std::string shown;
        for (const std::string &a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        ToolOptions opt;
        opt.stdoutPath = "/dev/full";
        const ToolRun r = Pnmhost(c.args, opt);
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.err, c.want);
    }
}

// A PNG that does not fit: the system's reason, not libpng's "Write Error",
// and nothing left on the full file system.
TEST(FullDisk, PngWriteGivesTheSystemsReason) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    Scratch dir;
    const std::string mnt = dir / "small";
    mkdir(mnt.c_str(), 0755);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    WriteFile(dir / "noise.pgm", NoiseP5(600, 600, 3)); // 360 KB of noise does not compress to 64 KB
    const ToolRun r = Pnmhost({"convert", dir / "noise.pgm", "-o", mnt + "/out.png"});
    const std::set<std::string> left = Entries(mnt);
    umount(mnt.c_str());
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, "pnmhost: " + dir / "noise.pgm" + ": cannot write " + mnt + "/out.png: No space left on device\n");
    EXPECT_EQ(Join(left), "");
}

} // namespace
