// pnm_differential - the differential against libnetpbm at any length, in
// several processes. The files are those of test_differential for the same
// seed: file i is the same on every run and target.
//
//   pnm_differential [--files N] [--first I] [--seed S] [--jobs J] [--show K]
//                    [--library PATH]
//   pnm_differential --file I [--seed S]    one file in full
//
// --library reads with that build of the filter alone, instead of the
// library and its per-pixel build beside this program.
// Prints the figures (files, agreements, refusals on both sides,
// disagreements per row, unexplained) and the first K unexplained files;
// exits 1 when any disagreement is unexplained.
#include "differential.h"
#include "loaded_filter.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Options {
    uint64_t files = 40000, first = 0, seed = 20240613;
    unsigned jobs = 1;
    size_t show = 5;
    bool one = false;
    uint64_t file = 0;
    std::string library;
};

[[noreturn]] void Usage() {
    std::fprintf(stderr, "usage: pnm_differential [--files N] [--first I] [--seed S] [--jobs J] [--show K]\n"
                         "                        [--library PATH]\n"
                         "       pnm_differential --file I [--seed S]\n");
    std::exit(2);
}

Options Parse(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) Usage();
        if (a == "--library") {
            o.library = argv[++i];
            continue;
        }
        const uint64_t v = std::strtoull(argv[++i], nullptr, 0);
        if (a == "--files") o.files = v;
        else if (a == "--first") o.first = v;
        else if (a == "--seed") o.seed = v;
        else if (a == "--jobs") o.jobs = v == 0 ? 1 : static_cast<unsigned>(v);
        else if (a == "--show") o.show = v;
        else if (a == "--file") o.one = true, o.file = v;
        else Usage();
    }
    return o;
}

Options gOptions;

// The builds under test: the library and the per-pixel build, or --library.
std::vector<const vshost::Filter *> Builds() {
    if (gOptions.library.empty()) return conf::Filters();
    return {&LoadedFilter(gOptions.library)};
}

const char *VerdictName(conf::Verdict v) {
    switch (v) {
    case conf::Verdict::kAgree: return "agree";
    case conf::Verdict::kBothRefuse: return "both refuse";
    case conf::Verdict::kExplained: return "disagreement explained";
    default: return "unexplained";
    }
}

int ShowOne(const Options &o) {
    conf::Differential diff(Builds(), VS_PBM_NETPBM_READER);
    conf::DiffCase c;
    const conf::FileResult r = diff.Run(o.seed, o.file, &c);
    const std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    const conf::Reading model = conf::ReadAsFilter(bytes, c.failRead);
    conf::NetpbmServer netpbm(VS_PBM_NETPBM_READER);
    std::printf("file %llu: %s\nbytes: \"%s\"%s\n", static_cast<unsigned long long>(o.file), c.mutation.c_str(),
                conf::ShowBytes(c.bytes, 4096).c_str(), c.failRead ? " and then a failed read" : "");
    std::printf("filter: %s\n", conf::Describe(conf::DecodeCase(*Builds().front(), c)).c_str());
    std::printf("model:  %s\nrows met:", conf::Describe(model.outcome).c_str());
    for (const conf::Event &e : model.events) std::printf(" %s@%u", conf::RuleOf(e.row).id, e.pos);
    std::printf("\nnetpbm: %s\nverdict: %s", conf::Describe(netpbm.Read(c.bytes)).c_str(), VerdictName(r.verdict));
    if (r.verdict == conf::Verdict::kExplained) std::printf(" (%s)", conf::RuleOf(r.row).id);
    if (!r.why.empty()) std::printf(": %s", r.why.c_str());
    std::printf("\n");
    return r.verdict == conf::Verdict::kUnexplained ? 1 : 0;
}

// One process's share: files [first, first + count), its tally on `out`.
void RunShare(const Options &o, uint64_t first, uint64_t count, FILE *out) {
    conf::Differential diff(Builds(), VS_PBM_NETPBM_READER);
    if (!diff.ok()) {
        std::fprintf(stderr, "pnm_differential: cannot start %s\n", VS_PBM_NETPBM_READER);
        std::exit(2);
    }
    conf::Tally t;
    for (uint64_t i = first; i < first + count; ++i) {
        conf::DiffCase c;
        t.Add(diff.Run(o.seed, i, &c), c, o.show);
    }
    std::fprintf(out, "%s\n", t.Serialize().c_str());
    for (const std::string &e : t.examples) {
        std::string one = e;
        for (char &ch : one) if (ch == '\n') ch = '\x1f'; // one example per line
        std::fprintf(out, "%s\n", one.c_str());
    }
}

} // namespace

int main(int argc, char **argv) {
    gOptions = Parse(argc, argv);
    const Options &o = gOptions;
    if (o.one) return ShowOne(o);
    const auto start = std::chrono::steady_clock::now();
    struct Child {
        pid_t pid;
        FILE *from;
    };
    std::vector<Child> children;
    for (unsigned j = 0; j < o.jobs; ++j) {
        const uint64_t a = o.files * j / o.jobs, b = o.files * (j + 1) / o.jobs;
        int fds[2];
        if (pipe(fds) != 0) return 2;
        const pid_t pid = fork();
        if (pid < 0) return 2;
        if (pid == 0) {
            close(fds[0]);
            FILE *out = fdopen(fds[1], "w");
            RunShare(o, o.first + a, b - a, out);
            std::fclose(out);
            std::_Exit(0);
        }
        close(fds[1]);
        children.push_back({pid, fdopen(fds[0], "r")});
    }
    conf::Tally all;
    bool complete = true;
    for (const Child &c : children) {
        std::vector<std::string> lines;
        char buf[1 << 16];
        while (std::fgets(buf, sizeof buf, c.from) != nullptr) {
            std::string l = buf;
            if (!l.empty() && l.back() == '\n') l.pop_back();
            lines.push_back(l);
        }
        std::fclose(c.from);
        int st = 0;
        waitpid(c.pid, &st, 0);
        conf::Tally t;
        if (lines.empty() || !conf::Tally::Parse(lines[0], &t) || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            complete = false;
            continue;
        }
        for (size_t i = 1; i < lines.size(); ++i) {
            for (char &ch : lines[i]) if (ch == '\x1f') ch = '\n';
            t.examples.push_back(lines[i]);
        }
        all.Merge(t, o.show);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("seed %llu, files %llu..%llu, %u processes, %.1f s\n", static_cast<unsigned long long>(o.seed),
                static_cast<unsigned long long>(o.first), static_cast<unsigned long long>(o.first + o.files - 1),
                o.jobs, secs);
    std::printf("%s", all.Report().c_str());
    for (const std::string &e : all.examples) std::printf("  %s\n", e.c_str());
    if (!complete) {
        std::fprintf(stderr, "pnm_differential: a process did not finish its share\n");
        return 2;
    }
    return all.unexplained == 0 ? 0 : 1;
}
