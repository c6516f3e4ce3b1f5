// tool_test.h - running the built pnmhost from a test: scratch directories,
// the program with its standard streams in files, pipes or a pseudo-terminal,
// and PNG files read back with libpng.
#pragma once

#include "driver.h"
#include "loader.h"
#include "testing.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <png.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace tooltest {

using vshost::Bytes;
using vshost::Hex;

inline Bytes ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline std::string ReadText(const std::string &path) {
    const Bytes b = ReadFile(path);
    return std::string(b.begin(), b.end());
}

inline void WriteFile(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary) << data;
}

inline std::set<std::string> Entries(const std::string &dir) {
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string n = e->d_name; n != "." && n != "..") names.insert(n);
        closedir(d);
    }
    return names;
}

inline std::string Join(const std::set<std::string> &names) {
    std::string s;
    for (const std::string &n : names) s += (s.empty() ? "" : " ") + n;
    return s;
}

// A scratch directory per test, removed with everything in it.
class Scratch {
public:
    explicit Scratch(const std::string &parent = "/tmp") {
        std::string tmpl = parent + "/pnmhost_test.XXXXXX";
        if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~Scratch() {
        if (path_.empty()) return;
        nftw(
            path_.c_str(),
            [](const char *p, const struct stat *, int type, struct FTW *) {
                return type == FTW_DP ? rmdir(p) : unlink(p);
            },
            16, FTW_DEPTH | FTW_PHYS);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

struct ToolRun {
    int exit = -1;
    std::string out, err;
};

// The tool under test: the one of this build, unless PNMHOST_UNDER_TEST names
// another build of it.
inline std::string ToolPath() {
    const char *other = std::getenv("PNMHOST_UNDER_TEST");
    return other != nullptr && *other != '\0' ? other : PNMHOST_PATH;
}

struct ToolOptions {
    std::vector<std::string> env;          // NAME=value, added
    std::vector<std::string> unset;        // names taken out of the environment
    std::string stdinPath = "/dev/null";
    const std::string *stdinData = nullptr; // fed through a pipe instead
    std::string stdoutPath;                 // empty: captured into ToolRun::out
    std::string program = ToolPath();
};

inline std::vector<std::string> Environment(const std::vector<std::string> &add,
                                            const std::vector<std::string> &unset) {
    std::vector<std::string> env = add;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string s = *e;
        const std::string name = s.substr(0, s.find('='));
        bool drop = false;
        for (const std::string &u : unset) drop = drop || u == name;
        for (const std::string &a : add) drop = drop || a.substr(0, a.find('=')) == name;
        if (!drop) env.push_back(s);
    }
    return env;
}

inline std::vector<char *> Pointers(std::vector<std::string> &strings) {
    std::vector<char *> p;
    for (std::string &s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

inline int ExitOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// pnmhost started with standard output and error in files (no pipes to
// drain); Wait feeds standard input if asked and collects the result, so
// that several runs can go at once.
class ToolProcess {
public:
    ToolProcess(const std::vector<std::string> &args, const ToolOptions &opt = {})
        : outPath_(opt.stdoutPath.empty() ? io_ / "stdout" : opt.stdoutPath), captured_(opt.stdoutPath.empty()),
          data_(opt.stdinData) {
        if (data_ != nullptr && pipe2(feed_, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (data_ != nullptr)
            posix_spawn_file_actions_adddup2(&fa, feed_[0], 0);
        else
            posix_spawn_file_actions_addopen(&fa, 0, opt.stdinPath.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, (io_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> all{opt.program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<std::string> env = Environment(opt.env, opt.unset);
        std::vector<char *> argv = Pointers(all), envp = Pointers(env);
        spawned_ = posix_spawn(&pid_, opt.program.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0;
        posix_spawn_file_actions_destroy(&fa);
        if (data_ != nullptr) close(feed_[0]);
    }
    ToolProcess(const ToolProcess &) = delete;
    ToolProcess &operator=(const ToolProcess &) = delete;

    ToolRun Wait() {
        if (data_ != nullptr) {
            // The tool may stop reading early; a write to a closed pipe then fails.
            std::signal(SIGPIPE, SIG_IGN);
            for (size_t done = 0; spawned_ && done < data_->size();) {
                const ssize_t w = write(feed_[1], data_->data() + done, data_->size() - done);
                if (w <= 0) break;
                done += size_t(w);
            }
            close(feed_[1]);
        }
        ToolRun r;
        int status = 0;
        if (spawned_ && waitpid(pid_, &status, 0) == pid_) r.exit = ExitOf(status);
        if (captured_) r.out = ReadText(outPath_);
        r.err = ReadText(io_ / "stderr");
        return r;
    }

private:
    Scratch io_;
    std::string outPath_;
    bool captured_;
    const std::string *data_;
    int feed_[2] = {-1, -1};
    pid_t pid_ = 0;
    bool spawned_ = false;
};

inline ToolRun Pnmhost(const std::vector<std::string> &args, const ToolOptions &opt = {}) {
    return ToolProcess(args, opt).Wait();
}

// Another program (an independent tool, or an installed pnmhost).
inline ToolRun RunProgram(const std::string &program, const std::vector<std::string> &args, ToolOptions opt = {}) {
    opt.program = program;
    return ToolProcess(args, opt).Wait();
}

struct TerminalOptions {
    unsigned short columns = 80;
    std::vector<std::string> env;
    std::string stdoutPath = "/dev/null";
    bool stdoutOnTerminal = false; // standard output on the terminal too
    int stdinFd = -1;              // standard input from this descriptor, else /dev/null
    // Called with what the terminal has shown so far, after each read.
    std::function<void(pid_t, const std::string &)> onOutput;
};

// Runs pnmhost with standard error on a terminal (a pseudo-terminal of the
// given width whose other end is read here).
inline ToolRun PnmhostOnTerminal(const std::vector<std::string> &args, const TerminalOptions &opt) {
    ToolRun r;
    int master = -1, slave = -1;
    struct winsize ws {};
    ws.ws_row = 24;
    ws.ws_col = opt.columns;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (opt.stdinFd >= 0)
        posix_spawn_file_actions_adddup2(&fa, opt.stdinFd, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (opt.stdoutOnTerminal)
        posix_spawn_file_actions_adddup2(&fa, slave, 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, opt.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, slave, 2);
    posix_spawn_file_actions_addclose(&fa, master);
    const std::string program = ToolPath();
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> env = Environment(opt.env, {});
    std::vector<char *> argv = Pointers(all), envp = Pointers(env);
    pid_t pid = 0;
    const bool spawned = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&fa);
    close(slave);
    // Drain the terminal while the tool runs; EIO once its last writer is gone.
    char buf[4096];
    for (ssize_t n; spawned && (n = read(master, buf, sizeof buf)) > 0;) {
        r.err.append(buf, size_t(n));
        if (opt.onOutput) opt.onOutput(pid, r.err);
    }
    close(master);
    int status = 0;
    if (spawned && waitpid(pid, &status, 0) == pid) r.exit = ExitOf(status);
    return r;
}

// The progress bar's delay set to delayMs, on an 80-column terminal.
inline ToolRun PnmhostOnTerminal(const std::vector<std::string> &args, const char *delayMs) {
    TerminalOptions opt;
    opt.env = {std::string("PNMHOST_PROGRESS_DELAY_MS=") + delayMs};
    return PnmhostOnTerminal(args, opt);
}

// A raw grey map of random samples (maximum value 255).
inline std::string NoiseP5(uint32_t width, uint32_t height, uint32_t seed) {
    std::string s = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    std::mt19937 rng(seed);
    for (uint64_t i = 0; i < uint64_t(width) * height; ++i) s += char(rng() & 0xff);
    return s;
}

inline int CountLines(const std::string &s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

inline std::string Example(const std::string &name) { return std::string(EXAMPLES_DIR) + "/" + name; }

inline const vshost::Filter &TheFilter() {
    static std::unique_ptr<vshost::Filter> filter = [] {
        std::string err;
        auto f = vshost::Filter::Load(VS_PBM_LIBRARY_PATH, &err);
        EXPECT_TRUE(f) << err;
        return f;
    }();
    return *filter;
}

// What the filter delivers, the loader driving it directly.
inline vshost::DecodeResult DeliveredFrom(const Bytes &data) {
    vshost::MemoryFile file(data);
    file.logging = false;
    return vshost::Decode(TheFilter(), file);
}

inline vshost::DecodeResult Delivered(const std::string &path) { return DeliveredFrom(ReadFile(path)); }

struct Png {
    bool ok = false;
    uint32_t width = 0, height = 0;
    int bitDepth = 0, colourType = -1;
    std::vector<png_color> palette;
    std::vector<Bytes> rows;
};

// libpng reads fp to its end: the rows as stored.
inline Png ReadPngFrom(FILE *fp) {
    Png p;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, fp);
        png_read_info(png, info);
        p.width = png_get_image_width(png, info);
        p.height = png_get_image_height(png, info);
        p.bitDepth = png_get_bit_depth(png, info);
        p.colourType = png_get_color_type(png, info);
        png_colorp pal = nullptr;
        int n = 0;
        if (png_get_PLTE(png, info, &pal, &n) != 0) p.palette.assign(pal, pal + n);
        const size_t rowBytes = png_get_rowbytes(png, info);
        for (uint32_t y = 0; y < p.height; ++y) {
            Bytes row(rowBytes);
            png_read_row(png, row.data(), nullptr);
            p.rows.push_back(std::move(row));
        }
        png_read_end(png, nullptr);
        p.ok = true;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return p;
}

inline Png ReadPng(const std::string &path) {
    FILE *fp = fopen(path.c_str(), "rb");
    if (fp == nullptr) return {};
    Png p = ReadPngFrom(fp);
    fclose(fp);
    return p;
}

inline Png ReadPngBytes(const std::string &bytes) {
    FILE *fp = fmemopen(const_cast<char *>(bytes.data()), bytes.size(), "rb");
    if (fp == nullptr) return {};
    Png p = ReadPngFrom(fp);
    fclose(fp);
    return p;
}

// The PNG's rows are the lines the filter delivers for the PNM data.
inline void ExpectPngHoldsDelivered(const Png &png, const vshost::DecodeResult &want) {
    ASSERT_TRUE(png.ok) << "have no PNG that libpng reads, want one";
    EXPECT_EQ(png.width, want.desc.dwWidth);
    ASSERT_EQ(png.rows.size(), want.lines.size());
    for (size_t y = 0; y < png.rows.size(); ++y)
        ASSERT_EQ(Hex(png.rows[y]), Hex(want.lines[y])) << "row " << y;
}

} // namespace tooltest
