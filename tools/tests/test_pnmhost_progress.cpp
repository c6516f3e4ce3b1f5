// The progress bar of the built pnmhost on a pseudo-terminal: its share is
// of the whole batch and only grows, it fits the terminal's width, and it
// is erased however the program ends.
#include "tool_test.h"

#include <csignal>
#include <regex>

namespace {

using namespace tooltest;

// Each drawing of the bar: the text between two carriage returns, with the
// erasures ("\033[K") taken out.
std::vector<std::string> Drawings(const std::string &terminal) {
    std::vector<std::string> d;
    size_t start = 0;
    for (size_t cr; start <= terminal.size(); start = cr + 1) {
        cr = terminal.find('\r', start);
        if (cr == std::string::npos) cr = terminal.size();
        std::string s = terminal.substr(start, cr - start);
        for (size_t at; (at = s.find("\033[K")) != std::string::npos;) s.erase(at, 3);
        if (!s.empty() && s != "\n") d.push_back(s);
    }
    return d;
}

struct Shown {
    int percent;
    int files;
};

std::vector<Shown> Figures(const std::vector<std::string> &drawings) {
    static const std::regex kFigures(R"(^(?:\[[#.]+\] )?\s*(\d+)%  (\d+)/\d+ files$)");
    std::vector<Shown> f;
    for (const std::string &d : drawings) {
        std::smatch m;
        if (std::regex_match(d, m, kFigures)) f.push_back({std::stoi(m[1]), std::stoi(m[2])});
    }
    return f;
}

// Drawn often, right away: the figures of every drawing can be checked.
TerminalOptions Eager(unsigned short columns = 80) {
    TerminalOptions opt;
    opt.columns = columns;
    opt.env = {"PNMHOST_PROGRESS_DELAY_MS=0", "PNMHOST_PROGRESS_INTERVAL_MS=0"};
    return opt;
}

// Five files of uneven size, one worker: with k files done the share shown
// lies between the first k files' part of the batch's bytes and the first
// k+1 files' part, never falls, and ends at 100 %.
TEST(Bar, ShareIsOfTheWholeBatchAndOnlyGrows) {
    Scratch dir, out;
    const uint32_t kHeights[] = {1500, 200, 1500, 200, 1500};
    std::vector<std::string> args{"convert", "-j", "1", "-d", out.path()};
    std::vector<uint64_t> cumulative{0};
    for (size_t i = 0; i < 5; ++i) {
        const std::string f = dir / ("f" + std::to_string(i) + ".pgm");
        const std::string data = NoiseP5(2000, kHeights[i], uint32_t(i));
        WriteFile(f, data);
        args.push_back(f);
        cumulative.push_back(cumulative.back() + data.size());
    }
    const ToolRun r = PnmhostOnTerminal(args, Eager());
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::vector<Shown> shown = Figures(Drawings(r.err));
    ASSERT_FALSE(shown.empty()) << "have no bar drawn, want one: " << r.err;
    const uint64_t total = cumulative.back();
    int last = 0;
    for (const Shown &s : shown) {
        ASSERT_LE(s.files, 5);
        const int low = int(cumulative[size_t(s.files)] * 100 / total);
        const int high = int(cumulative[std::min<size_t>(size_t(s.files) + 1, 5)] * 100 / total);
        EXPECT_GE(s.percent, low) << s.files << " files done";
        EXPECT_LE(s.percent, high) << s.files << " files done";
        EXPECT_GE(s.percent, last) << "have the share fall to " << s.percent << " % from " << last << " %";
        last = s.percent;
    }
    EXPECT_EQ(shown.back().percent, 100);
    EXPECT_EQ(shown.back().files, 5);
}

// However narrow or wide the terminal, a drawing never reaches its last
// column (which would wrap and pile the bars up).
TEST(Bar, FitsTheTerminalsWidth) {
    Scratch out;
    std::vector<std::string> args{"convert", "-j", "1", "-d", out.path()};
    for (const char *n : {"grey255_raw.pgm", "colour_raw.ppm", "grey16bit_raw.pgm"}) args.push_back(Example(n));
    for (unsigned short columns : {12, 30, 60, 200}) {
        SCOPED_TRACE(std::to_string(columns) + " columns");
        const ToolRun r = PnmhostOnTerminal(args, Eager(columns));
        ASSERT_EQ(r.exit, 0) << r.err;
        const std::vector<std::string> drawings = Drawings(r.err);
        ASSERT_FALSE(drawings.empty());
        for (const std::string &d : drawings) EXPECT_LT(d.size(), columns) << "have " << d;
        if (columns >= 30) {
            EXPECT_EQ(Figures(drawings).size(), drawings.size()) << "each drawing shows its figures";
        }
    }
}

// A signal while the bar shows: the terminal is left with the bar erased,
// and convert leaves no temporary file.
TEST(Bar, ErasedOnInterrupt) {
    std::signal(SIGPIPE, SIG_IGN); // the tool may go before it has read all that is written
    for (const int sig : {SIGINT, SIGTERM}) {
        for (const bool convert : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (convert ? ", convert" : ", info"));
            Scratch out;
            int feed[2];
            ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
            // Enough for a drawing, then the tool waits for more that never comes.
            const std::string part = NoiseP5(1000, 1000, 7).substr(0, 300000);
            std::thread writer([&] {
                for (size_t done = 0; done < part.size();) {
                    const ssize_t w = write(feed[1], part.data() + done, part.size() - done);
                    if (w <= 0) break;
                    done += size_t(w);
                }
            });
            TerminalOptions opt = Eager();
            opt.stdinFd = feed[0];
            bool sent = false;
            opt.onOutput = [&](pid_t pid, const std::string &seen) {
                if (!sent && seen.find(" files") != std::string::npos) {
                    kill(pid, sig);
                    sent = true;
                }
            };
            std::vector<std::string> args{"info", "-"};
            if (convert) args = {"convert", "-", "-o", out / "x.png"};
            const ToolRun r = PnmhostOnTerminal(args, opt);
            close(feed[0]); // a write still waiting fails now
            writer.join();
            close(feed[1]);
            EXPECT_TRUE(sent) << "have no bar drawn, want one: " << r.err;
            EXPECT_EQ(r.exit, 128 + sig);
            const std::string erase = "\r\033[K";
            ASSERT_GE(r.err.size(), erase.size());
            EXPECT_EQ(r.err.substr(r.err.size() - erase.size()), erase) << "have " << r.err << ", want it to end erased";
            EXPECT_EQ(Join(Entries(out.path())), "");
        }
    }
}

} // namespace
