// Where convert writes, through the built pnmhost: through symbolic links to
// their target, never over a device, a directory or one of its own inputs,
// into a directory it makes, under names that do not clash.
#include "tool_test.h"

#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

namespace {

using namespace tooltest;

const std::string kGrey = "P5 3 2 255\n\x01\x02\x03\x04\x05\x06";

std::string LinkTarget(const std::string &link) {
    char buf[4096];
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, size_t(n));
}

// Every name under dir, with its subdirectories, as "sub/name".
std::set<std::string> Tree(const std::string &dir, const std::string &prefix = "") {
    std::set<std::string> all;
    for (const std::string &n : Entries(dir)) {
        all.insert(prefix + n);
        struct stat st {};
        if (lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            for (const std::string &m : Tree(dir + "/" + n, prefix + n + "/")) all.insert(m);
    }
    return all;
}

// -o through links: the links stay, their final target gets the PNG, and no
// temporary file is left beside either.
TEST(Links, OutputGoesThroughLinksToTheirTarget) {
    const struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> links; // link -> what it holds
        bool targetExists;
    } kCases[] = {
        {"relative_to_existing", {{"out.png", "real/target.png"}}, true},
        {"dangling", {{"out.png", "real/target.png"}}, false},
        {"chain", {{"out.png", "hop.png"}, {"hop.png", "../s/real/target.png"}}, true},
        {"absolute", {{"out.png", "@/s/real/target.png"}}, true},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        mkdir((dir / "s").c_str(), 0755);
        mkdir((dir / "s/real").c_str(), 0755);
        WriteFile(dir / "in.pgm", kGrey);
        if (c.targetExists) WriteFile(dir / "s/real/target.png", "old");
        for (const auto &[link, target] : c.links) {
            const std::string t = target[0] == '@' ? dir.path() + target.substr(1) : target;
            ASSERT_EQ(symlink(t.c_str(), (dir / ("s/" + link)).c_str()), 0);
        }
        const std::set<std::string> before = Tree(dir.path());
        const ToolRun r = Pnmhost({"convert", dir / "in.pgm", "-o", dir / "s/out.png"});
        ASSERT_EQ(r.exit, 0) << r.err;
        for (const auto &[link, target] : c.links) {
            struct stat st {};
            ASSERT_EQ(lstat((dir / ("s/" + link)).c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << link << ": have a file, want the link kept";
            EXPECT_EQ(LinkTarget(dir / ("s/" + link)), target[0] == '@' ? dir.path() + target.substr(1) : target);
        }
        ExpectPngHoldsDelivered(ReadPng(dir / "s/real/target.png"), DeliveredFrom(Bytes(kGrey.begin(), kGrey.end())));
        std::set<std::string> want = before;
        want.insert("s/real/target.png");
        EXPECT_EQ(Join(Tree(dir.path())), Join(want)) << "a temporary file was left, or a file added";
    }
}

// An existing target that is not a regular file: one line naming it, exit 1,
// and the node still there as it was.
TEST(Links, TargetThatIsNoRegularFileIsRefusedUntouched) {
    struct Node {
        const char *name;
        std::function<bool(const std::string &)> make;
        const char *kind;
        bool needsRoot;
    };
    const Node kNodes[] = {
        {"fifo", [](const std::string &p) { return mkfifo(p.c_str(), 0644) == 0; }, "a named pipe", false},
        {"directory", [](const std::string &p) { return mkdir(p.c_str(), 0755) == 0; }, "a directory", false},
        {"socket",
         [](const std::string &p) {
             const int s = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
             const bool ok = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
             close(s);
             return ok;
         },
         "a socket", false},
        {"device", [](const std::string &p) { return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
         "a character device", true},
        // What /dev/stdout is: a link to the descriptor, here /dev/null.
        {"stdout_link", [](const std::string &p) { return symlink("/proc/self/fd/1", p.c_str()) == 0; },
         "a character device", false},
    };
    for (const Node &n : kNodes) {
        SCOPED_TRACE(n.name);
        if (n.needsRoot && geteuid() != 0) {
            std::printf("skipped %s: making a device node needs root\n", n.name);
            continue;
        }
        Scratch dir;
        WriteFile(dir / "in.pgm", kGrey);
        const std::string out = dir / (std::string(n.name) + ".png");
        ASSERT_TRUE(n.make(out)) << strerror(errno);
        struct stat before {};
        ASSERT_EQ(lstat(out.c_str(), &before), 0);
        ToolOptions toNull;
        toNull.stdoutPath = "/dev/null"; // what the stdout link leads to
        const ToolRun r = Pnmhost({"convert", dir / "in.pgm", "-o", out}, toNull);
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.err, "pnmhost: " + dir / "in.pgm" + ": cannot write " + out + ": it is " + n.kind +
                             ", not a regular file\n");
        struct stat after {};
        ASSERT_EQ(lstat(out.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode) << "have the node replaced, want it untouched";
        EXPECT_EQ(after.st_ino, before.st_ino) << "have the node replaced, want it untouched";
        EXPECT_EQ(Join(Entries(dir.path())), Join({"in.pgm", std::string(n.name) + ".png"}));
    }
}

// An output that is one of the inputs, under any name: refused before any
// decode, and every input as it was.
TEST(SameFile, OutputThatIsAnInputIsRefused) {
    const struct {
        const char *name;
        std::vector<std::string> args; // DIR/ stands for the scratch directory
        std::vector<std::string> want; // error lines, DIR/ likewise
    } kCases[] = {
        {"own_name", {"DIR/c.ppm", "-o", "DIR/c.ppm"},
         {"pnmhost: DIR/c.ppm: its output DIR/c.ppm is this input file itself"}},
        {"pnm_named_png", {"DIR/x.png"}, {"pnmhost: DIR/x.png: its output DIR/x.png is this input file itself"}},
        {"hard_link", {"DIR/c.ppm", "-o", "DIR/hard.png"},
         {"pnmhost: DIR/c.ppm: its output DIR/hard.png is this input file itself"}},
        {"symbolic_link", {"DIR/c.ppm", "-o", "DIR/soft.png"},
         {"pnmhost: DIR/c.ppm: its output DIR/soft.png is this input file itself"}},
        {"another_input", {"-d", "DIR", "DIR/sub/x.ppm", "DIR/x.png"},
         {"pnmhost: DIR/sub/x.ppm: its output DIR/x.png is the input file DIR/x.png",
          "pnmhost: DIR/x.png: its output DIR/x.png is this input file itself"}},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        mkdir((dir / "sub").c_str(), 0755);
        const std::string ppm = "P6 1 1 255\nabc";
        WriteFile(dir / "c.ppm", ppm);
        WriteFile(dir / "x.png", kGrey);
        WriteFile(dir / "sub/x.ppm", ppm);
        ASSERT_EQ(link((dir / "c.ppm").c_str(), (dir / "hard.png").c_str()), 0);
        ASSERT_EQ(symlink("c.ppm", (dir / "soft.png").c_str()), 0);
        const std::set<std::string> before = Tree(dir.path());
        const auto expand = [&](std::string s) {
            for (size_t at; (at = s.find("DIR")) != std::string::npos;) s.replace(at, 3, dir.path());
            return s;
        };
        std::vector<std::string> args{"convert"};
        for (const std::string &a : c.args) args.push_back(expand(a));
        std::string want;
        for (const std::string &w : c.want) want += expand(w) + "\n";
        const ToolRun r = Pnmhost(args);
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.err, want);
        EXPECT_EQ(ReadText(dir / "c.ppm"), ppm);
        EXPECT_EQ(ReadText(dir / "x.png"), kGrey);
        EXPECT_EQ(ReadText(dir / "sub/x.ppm"), ppm);
        EXPECT_EQ(Join(Tree(dir.path())), Join(before));
    }
}

// -d makes the directory with its parents; a trailing slash makes no double
// slash in the names shown.
TEST(Directory, IsMadeWithParentsAndNamesHaveOneSlash) {
    for (const std::string tail : {"a/b/c", "a/b/c/", "a/b/c//"}) {
        SCOPED_TRACE("-d DIR/" + tail);
        Scratch dir;
        WriteFile(dir / "in.pgm", kGrey);
        const ToolRun r = Pnmhost({"convert", dir / "in.pgm", "-d", dir / tail});
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(r.out, dir / "in.pgm" + " -> " + dir / "a/b/c/in.png" + "\n");
        EXPECT_TRUE(ReadPng(dir / "a/b/c/in.png").ok);
    }
}

// Inputs that share a base name: without -k the later ones clash, naming the
// earlier input; with -k each keeps its extension. The same file given twice
// is converted once and clashes with nothing.
TEST(Directory, NamesThatShareABase) {
    Scratch dir;
    WriteFile(dir / "x.ppm", "P6 1 1 255\nabc");
    WriteFile(dir / "x.pgm", kGrey);
    WriteFile(dir / "x.pbm", "P1 1 1 1");
    const std::vector<std::string> inputs{dir / "x.ppm", dir / "x.pgm", dir / "x.pbm"};
    {
        Scratch out;
        std::vector<std::string> args{"convert", "-d", out.path()};
        args.insert(args.end(), inputs.begin(), inputs.end());
        const ToolRun r = Pnmhost(args);
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.err, "pnmhost: " + inputs[1] + ": its output " + out / "x.png" + " is also that of " + inputs[0] +
                             "\npnmhost: " + inputs[2] + ": its output " + out / "x.png" + " is also that of " +
                             inputs[0] + "\n");
        EXPECT_EQ(Join(Entries(out.path())), "x.png");
    }
    for (const char *keep : {"-k", "--keep-extension"}) {
        Scratch out;
        std::vector<std::string> args{"convert", keep, "-d", out.path()};
        args.insert(args.end(), inputs.begin(), inputs.end());
        const ToolRun r = Pnmhost(args);
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(Join(Entries(out.path())), "x.pbm.png x.pgm.png x.ppm.png");
        EXPECT_EQ(ReadPng(out / "x.pbm.png").bitDepth, 1);
    }
    for (const std::string &again : {inputs[0], dir.path() + "/./x.ppm"}) {
        SCOPED_TRACE(again);
        Scratch out;
        const ToolRun r = Pnmhost({"convert", "-d", out.path(), inputs[0], again});
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, inputs[0] + " -> " + out / "x.png" + "\n");
        EXPECT_EQ(Join(Entries(out.path())), "x.png");
    }
}

} // namespace
