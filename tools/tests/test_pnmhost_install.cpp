// pnmhost as installed: cmake --install puts the tool, its manual page and
// its bash completion into a prefix; the tree still works once moved; the
// filter is found in the documented order; and the manual page, the README
// and the completion know every option --help lists.
#include "tool_test.h"

#include <dlfcn.h>

#include <regex>
#include <sstream>

namespace {

using namespace tooltest;

// Runs the built or installed pnmhost as a child process and checks what an installation promises.
// One test installs into a scratch prefix, moves it and converts with it; another walks the search
// for the filter, reading from --version which library was loaded. The last takes the output of
// --help as its reference: FromHelp picks out the options and variables, and each is then looked
// for in the texts from ManualText and ReadmeToolSection and, for options, in what Completed gets
// from bash.
const std::string kLibrary = std::string("libvs_pbm.so.1");

// "filter 1.0.0 (built ...) from /path": the path.
std::string LoadedFrom(const std::string &version) {
    // The 6 is the length of " from ". With no newline after the path the count is huge, and
    // substr stops at the end of the text. Without the marker the result is empty, which equals no
    // expected path.
    const size_t at = version.rfind(" from ");
    return at == std::string::npos ? "" : version.substr(at + 6, version.find('\n', at) - at - 6);
}

TEST(Install, MovedTreeConvertsWithItsOwnFilter) {
    Scratch dir;
    const std::string prefix = dir / "prefix", moved = dir / "moved";
    const ToolRun install = RunProgram(CMAKE_COMMAND_PATH, {"--install", BUILD_DIR, "--prefix", prefix});
    ASSERT_EQ(install.exit, 0) << install.out << install.err;
    for (const std::string &f : {std::string(INSTALL_BINDIR) + "/pnmhost", std::string(INSTALL_MANDIR) + "/man1/pnmhost.1",
                                std::string(INSTALL_DATAROOTDIR) + "/bash-completion/completions/pnmhost",
                                std::string(INSTALL_LIBDIR) + "/" + kLibrary}) {
        // access follows symbolic links, so a library link whose target was not installed fails
        // here too.
        EXPECT_EQ(access((prefix + "/" + f).c_str(), R_OK), 0) << "have no " << f << ", want it installed";
    }
    // After the rename nothing is left at the prefix given to cmake, so a tool that looked there
    // for its filter would fail below.
    ASSERT_EQ(rename(prefix.c_str(), moved.c_str()), 0);
    const std::string tool = moved + "/" + INSTALL_BINDIR + "/pnmhost";
    ToolOptions opt;
    // A value inherited from the caller's environment would come before the library in the moved
    // tree.
    opt.unset = {"VS_PBM_LIBRARY"};
    const std::string in = Example("colour_raw.ppm");
    const ToolRun conv = RunProgram(tool, {"convert", in, "-o", dir / "out.png"}, opt);
    ASSERT_EQ(conv.exit, 0) << conv.err;
    ExpectPngHoldsDelivered(ReadPng(dir / "out.png"), Delivered(in));
    const ToolRun version = RunProgram(tool, {"--version"}, opt);
    EXPECT_EQ(version.exit, 0) << version.err;
    EXPECT_EQ(version.out.substr(0, version.out.find('\n')), "pnmhost 1.0.0");
    // The installed name checked above ends in .so.1, but the path wanted here is the full file
    // name: --version is expected to report the file that links lead to.
    EXPECT_EQ(LoadedFrom(version.out), moved + "/" + INSTALL_LIBDIR + "/libvs_pbm.so.1.0.0");
    // "[ 0-9]\\d" takes both " 5" and "15", since a one-digit day is padded with a space.
    EXPECT_TRUE(std::regex_search(version.out, std::regex("\nfilter 1\\.0\\.0 \\(built [A-Z][a-z][a-z] [ 0-9]\\d "
                                                         "\\d{4} \\d\\d:\\d\\d:\\d\\d\\) from /")))
        << "have " << version.out;
}

// --library, then VS_PBM_LIBRARY, then the library beside the tool, then the
// system loader's libvs_pbm.so.1.
TEST(Install, FilterSearchOrder) {
    Scratch dir;
    const std::string built = BUILD_DIR "/libvs_pbm.so.1.0.0";
    // The directory "none" is never made, so neither this path nor a loader search there can find
    // a library.
    const std::string missing = dir / "none/libvs_pbm.so";
    // The tool alone, with no library beside it or in ../lib.
    const std::string lone = dir / "bin/pnmhost";
    mkdir((dir / "bin").c_str(), 0755);
    ASSERT_EQ(RunProgram("/bin/cp", {ToolPath(), lone}).exit, 0);
    // Named "libs", not "lib": as ../lib of the lone tool it would be found without the loader,
    // and the system_loader case would prove nothing.
    mkdir((dir / "libs").c_str(), 0755);
    ASSERT_EQ(symlink(built.c_str(), (dir / ("libs/" + kLibrary)).c_str()), 0);
    const bool systemHasOne = [] {
        void *h = dlopen("libvs_pbm.so.1", RTLD_NOW | RTLD_LOCAL);
        if (h != nullptr) dlclose(h);
        return h != nullptr;
    }();
    // Each case makes the later places give a different result. option_first works although the
    // variable names a missing file; environment_next must fail although the build tree has a
    // library, so a bad variable does not fall through to it.
    const struct {
        const char *name;
        std::string tool;
        std::vector<std::string> args, env;
        std::string want; // the library loaded, or the start of the error
        bool fails = false;
    } kCases[] = {
        {"option_first", ToolPath(), {"--library", built}, {"VS_PBM_LIBRARY=" + missing}, built},
        {"environment_next", ToolPath(), {}, {"VS_PBM_LIBRARY=" + missing},
         "pnmhost: cannot load the filter " + missing + ": ", true},
        {"build_tree", ToolPath(), {}, {}, built},
        {"system_loader", lone, {}, {"LD_LIBRARY_PATH=" + dir / "libs"}, built},
        {"system_loader_none", lone, {}, {"LD_LIBRARY_PATH=" + dir / "none"},
         "pnmhost: cannot load the filter libvs_pbm.so.1: ", true},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        // A library installed on this machine would be found by the loader, and the expected
        // failure would not come.
        if (systemHasOne && std::string(c.name) == "system_loader_none") continue;
        ToolOptions opt;
        opt.env = c.env;
        // Clears what the caller may have set. Cases that set one of these names themselves rely
        // on env winning over unset.
        opt.unset = {"VS_PBM_LIBRARY", "LD_LIBRARY_PATH"};
        std::vector<std::string> args = c.args;
        args.push_back("--version");
        const ToolRun r = RunProgram(c.tool, args, opt);
        if (c.fails) {
            EXPECT_EQ(r.exit, 1);
            // rfind from position 0 tests for a prefix; the reason after the last colon is left
            // open.
            EXPECT_EQ(r.err.rfind(c.want, 0), 0u) << "have " << r.err << "want " << c.want;
            EXPECT_EQ(CountLines(r.err), 1);
        } else {
            EXPECT_EQ(r.exit, 0) << r.err;
            EXPECT_EQ(LoadedFrom(r.out), c.want);
        }
    }
}

// The options of --help: every word of its option lines that begins with
// "-", and the environment variables it lists.
struct HelpWords {
    std::set<std::string> options, environment;
};

HelpWords FromHelp(const std::string &help) {
    HelpWords w;
    std::istringstream in(help);
    bool environment = false;
    // An option must start the text or follow whitespace or a comma, so a hyphen inside a word
    // does not count. "-q, --quiet" gives both "-q" and "--quiet".
    static const std::regex kOption(R"((?:^|[\s,])(--?[a-z][a-z-]*))");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("environment:", 0) == 0) environment = true;
        // Only names at column 2 count; a continuation line indented further has a space there and
        // is passed over.
        if (environment && line.size() > 2 && line[2] >= 'A' && line[2] <= 'Z')
            w.environment.insert(line.substr(2, line.find(' ', 2) - 2));
        if (line.rfind("  -", 0) != 0) continue;
        // The search starts at 2 because the indent is itself two spaces. "  -q, --quiet  text" is
        // cut before "text", so options mentioned in a description are not collected.
        const std::string names = line.substr(0, line.find("  ", 2));
        for (std::sregex_iterator m(names.begin(), names.end(), kOption), end; m != end; ++m)
            w.options.insert((*m)[1]);
    }
    return w;
}

// The manual page's source, its font changes taken out and "\-" a hyphen.
std::string ManualText() {
    std::string s = ReadText(TOOLS_DIR "/pnmhost.1");
    // Font changes can fall inside or beside an option; with both replacements "\fB\-\-type\fR"
    // becomes "--type", which a plain find can match.
    s = std::regex_replace(s, std::regex(R"(\\f[BIRP])"), "");
    s = std::regex_replace(s, std::regex(R"(\\-)"), "-");
    return s;
}

std::string ReadmeToolSection() {
    const std::string readme = ReadText(README_PATH);
    const size_t at = readme.find("## The host tool");
    // The section runs to the next "## " heading; "### " subsections stay in it. If it is the last
    // section, it runs to the end of the file.
    return at == std::string::npos ? "" : readme.substr(at, readme.find("\n## ", at + 1) - at);
}

// What bash completes after "pnmhost COMMAND -", with the completion
// installed as bash-completion loads it.
std::set<std::string> Completed(const std::string &command) {
    const char *bashCompletion = "/usr/share/bash-completion/bash_completion";
    // An empty set tells the caller that there is nothing to check against.
    if (access(bashCompletion, R_OK) != 0) return {};
    // Sets by hand what bash provides during completion: word 2 is the "-" being completed and the
    // cursor is at the end of the line. The function's arguments are the command, the current word
    // and the word before it.
    const std::string script = std::string("source ") + bashCompletion + "; source " TOOLS_DIR
                               "/pnmhost.bash-completion; COMP_WORDS=(pnmhost " +
                               command + " -); COMP_CWORD=2; COMP_LINE='pnmhost " + command +
                               " -'; COMP_POINT=${#COMP_LINE}; _pnmhost pnmhost - " + command +
                               "; printf '%s\\n' \"${COMPREPLY[@]}\"";
    const ToolRun r = RunProgram("/bin/bash", {"-c", script});
    std::set<std::string> words;
    std::istringstream in(r.out);
    // Reading by whitespace drops trailing blanks and the empty line printf writes when there are
    // no replies.
    for (std::string w; in >> w;) words.insert(w);
    return words;
}

TEST(Documentation, ManualReadmeAndCompletionKnowEveryOption) {
    const ToolRun help = Pnmhost({"--help"});
    const HelpWords words = FromHelp(help.out);
    // These minimums keep the loops below from passing with nothing to check if the layout of
    // --help changes and FromHelp finds little.
    ASSERT_GE(words.options.size(), 10u) << help.out;
    ASSERT_GE(words.environment.size(), 3u) << help.out;
    const std::string manual = ManualText(), readme = ReadmeToolSection();
    ASSERT_FALSE(readme.empty()) << "the README has no host tool section";
    std::set<std::string> completed;
    // The two sets are merged, as an option need only be completed for one of the commands.
    for (const char *command : {"info", "convert"})
        for (const std::string &w : Completed(command)) completed.insert(w);
    if (completed.empty()) std::printf("bash-completion is not installed: the completion is not checked\n");
    for (const std::string &o : words.options) {
        EXPECT_NE(manual.find(o), std::string::npos) << o << ": have it in --help, want it in the manual page";
        // The backquote demands that the option start a code span; a value may follow it inside.
        EXPECT_NE(readme.find("`" + o), std::string::npos) << o << ": have it in --help, want it in the README";
        if (!completed.empty()) {
            EXPECT_TRUE(completed.count(o)) << o << ": have it in --help, want it completed";
        }
    }
    for (const std::string &e : words.environment) {
        EXPECT_NE(manual.find(".B " + e), std::string::npos) << e << ": want it in the manual's ENVIRONMENT";
        EXPECT_NE(readme.find(e), std::string::npos) << e << ": want it in the README";
    }
    for (const char *section : {"EXIT STATUS", "ENVIRONMENT", "EXAMPLES", "OPTIONS", "COMMANDS"})
        EXPECT_NE(manual.find(std::string("SH ") + section), std::string::npos) << section;
}

} // namespace
