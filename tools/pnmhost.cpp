// pnmhost - a command-line host for the PNM filter: loads libvs_pbm with
// dlopen and drives it in the host's calling order to describe PNM files,
// convert them to PNG, or dump their scan lines.
#include "library.h"
#include "loader.h"
#include "options.h"
#include "outputs.h"
#include "png_sink.h"
#include "progress.h"
#include "session.h"
#include "text.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef PNMHOST_VERSION
#define PNMHOST_VERSION "unknown"
#endif

namespace pnmhost {
namespace {

constexpr int kExitOk = 0, kExitSomeFailed = 1, kExitUsage = 2;

std::string ErrorLine(const std::string &file, const std::string &why) {
    return Printable("pnmhost: " + file + ": " + why) + "\n";
}

std::string ToolError(const std::string &why) { return Printable("pnmhost: " + why) + "\n"; }

// ---------------------------------------------------------------- output

// Everything bound for standard output goes through here: a write or flush
// that fails is reported once, and nothing more is written after it.
class StandardOutput {
public:
    explicit StandardOutput(Progress &progress) : progress_(progress) {}
    void Write(const std::string &text) {
        if (text.empty() || failed()) return;
        if (!progress_.Print(stdout, text)) Failed(errno);
    }
    void Failed(int error) {
        int none = 0;
        errno_.compare_exchange_strong(none, error != 0 ? error : EIO);
    }
    bool failed() const { return errno_.load() != 0; }
    // A failure already in an error line of its own (a PNG written here).
    void FailedAndReported() {
        Failed(EIO);
        reported_ = true;
    }
    // The last flush and close; false with the error line printed if any
    // write failed.
    bool Close() {
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) Failed(errno);
        if (std::fclose(stdout) != 0) Failed(errno);
        if (!failed()) return true;
        if (reported_) return false;
        progress_.Print(stderr, ToolError(std::string("cannot write standard output: ") + std::strerror(errno_)));
        return false;
    }

private:
    Progress &progress_;
    std::atomic<int> errno_{0};
    std::atomic<bool> reported_{false};
};

// Messages of a batch come out in the order of the files, whichever worker
// finishes first: each file's text waits until the files before it are out.
class OrderedOutput {
public:
    OrderedOutput(size_t n, Progress &progress, StandardOutput &out)
        : slots_(n), progress_(progress), out_(out) {}
    void Done(size_t i, std::string out, std::string err) {
        std::lock_guard<std::mutex> lock(mu_);
        slots_[i] = {std::move(out), std::move(err), true};
        for (; next_ < slots_.size() && slots_[next_].done; ++next_) {
            out_.Write(slots_[next_].out);
            if (!slots_[next_].err.empty()) progress_.Print(stderr, slots_[next_].err);
            slots_[next_] = {};
            slots_[next_].done = true;
        }
    }

private:
    struct Slot {
        std::string out, err;
        bool done = false;
    };
    std::vector<Slot> slots_;
    size_t next_ = 0;
    std::mutex mu_;
    Progress &progress_;
    StandardOutput &out_;
};

// ImageDesc flag bits by name, in the order they are spelled out.
struct FlagName {
    uint32_t bit;
    const char *name;
};
constexpr FlagName kFlagNames[] = {{VW_IMG_ONEBIT, "one-bit"},
                                   {VW_IMG_BLACK_IS_1, "black-is-1"},
                                   {VW_IMG_GREY, "grey"},
                                   {VW_IMG_RGB, "colour"}};

std::vector<std::string> FlagWords(uint32_t flags) {
    std::vector<std::string> w;
    for (const FlagName &f : kFlagNames)
        if (flags & f.bit) w.push_back(f.name);
    return w;
}

std::string Hex32(uint32_t v) {
    char s[9];
    std::snprintf(s, sizeof s, "%08x", v);
    return s;
}

const char *Encoding(uint32_t format) { return format >= 4 ? "raw" : "plain"; }

// ---------------------------------------------------------------- sinks

// The CRC-32 of the raster as delivered, so that two decodes can be compared
// at a glance.
class CrcSink final : public LineSink {
public:
    bool Begin(const ImageDesc &, uint32_t lineBytes) override {
        lineBytes_ = lineBytes;
        return true;
    }
    bool Line(const uint8_t *line) override {
        crc_ = crc32_z(crc_, line, lineBytes_);
        return true;
    }
    uint32_t crc() const { return static_cast<uint32_t>(crc_); }

private:
    uint32_t lineBytes_ = 0;
    uLong crc_ = crc32_z(0, nullptr, 0);
};

// "index: hex" per line, straight to standard output.
class HexSink final : public LineSink {
public:
    bool Begin(const ImageDesc &, uint32_t lineBytes) override {
        lineBytes_ = lineBytes;
        text_.reserve(16 + 2 * size_t(lineBytes));
        return true;
    }
    bool Line(const uint8_t *line) override {
        static const char kDigits[] = "0123456789abcdef";
        text_ = std::to_string(index_++) + ": ";
        for (uint32_t i = 0; i < lineBytes_; ++i) {
            text_ += kDigits[line[i] >> 4];
            text_ += kDigits[line[i] & 15];
        }
        text_ += '\n';
        if (std::fwrite(text_.data(), 1, text_.size(), stdout) != text_.size())
            return Fail(std::string("cannot write standard output: ") + std::strerror(errno));
        return true;
    }
    bool Finish() override {
        if (std::fflush(stdout) != 0)
            return Fail(std::string("cannot write standard output: ") + std::strerror(errno));
        return true;
    }

private:
    uint32_t lineBytes_ = 0;
    uint32_t index_ = 0;
    std::string text_;
};

// ---------------------------------------------------------------- info

// What the header says and how the filter opened it.
std::string HeaderText(const Outcome &o) {
    const ImageDesc &d = o.desc;
    std::string flags;
    for (const std::string &w : FlagWords(d.dwFlags)) flags += (flags.empty() ? "" : " ") + w;
    return "P" + std::to_string(o.format) + " (" + Encoding(o.format) + "), maximum value " +
           std::to_string(o.maxVal) + ", opened as " + std::to_string(o.fileType) + " \"" +
           o.info.szTypeName + "\", " + std::to_string(d.dwWidth) + " x " + std::to_string(d.dwHeight) +
           ", " + std::to_string(d.dwBitsPerPixel) + " bit" + (d.dwBitsPerPixel == 1 ? "" : "s") +
           " per pixel, flags 0x" + Hex32(d.dwFlags).substr(6) + " (" + flags + "), " +
           std::to_string(o.lineBytes) + " bytes per line";
}

// One line per described file; a file that failed after its header shows
// how far it got (its error goes to standard error).
std::string InfoText(const std::string &file, const Outcome &o, uint32_t crc, const Args &args) {
    if (!o.described) return "";
    std::string s = Printable(file) + ": " + HeaderText(o);
    if (args.decode.headerOnly) return s + "\n";
    if (!o.ok) return s + "; " + std::to_string(o.lines) + " of " + std::to_string(o.desc.dwHeight) + " lines\n";
    s += "; " + std::to_string(o.lines) + " lines, crc32 " + Hex32(crc);
    if (args.decode.stopEvery != 0) s += ", " + std::to_string(o.restarts) + " restarts";
    return s + "\n";
}

std::string InfoJson(const std::string &file, const Outcome &o, uint32_t crc, const Args &args) {
    std::string s = "{\"file\":" + JsonString(file);
    if (o.described) {
        const ImageDesc &d = o.desc;
        std::string kind;
        for (const std::string &w : FlagWords(d.dwFlags)) kind += (kind.empty() ? "" : ",") + JsonString(w);
        s += ",\"format\":\"P" + std::to_string(o.format) + "\",\"encoding\":\"" + Encoding(o.format) +
             "\",\"maxValue\":" + std::to_string(o.maxVal) + ",\"fileType\":" + std::to_string(o.fileType) +
             ",\"typeName\":" + JsonString(o.info.szTypeName) + ",\"width\":" + std::to_string(d.dwWidth) +
             ",\"height\":" + std::to_string(d.dwHeight) + ",\"bitsPerPixel\":" +
             std::to_string(d.dwBitsPerPixel) + ",\"flags\":" + std::to_string(d.dwFlags) + ",\"kind\":[" +
             kind + "]" + ",\"bytesPerLine\":" + std::to_string(o.lineBytes);
        if (!args.decode.headerOnly)
            s += ",\"lines\":" + std::to_string(o.lines) + ",\"restarts\":" + std::to_string(o.restarts);
        if (o.ok && !args.decode.headerOnly) s += ",\"crc32\":\"" + Hex32(crc) + "\"";
    }
    if (!o.ok) s += ",\"error\":" + JsonString(o.error);
    return s + "}\n";
}

// ---------------------------------------------------------------- running

// Short decodes end before the bar would show: by default it waits 300 ms,
// and is redrawn at most every 100 ms.
std::chrono::milliseconds FromEnvironment(const char *name, uint32_t fallback) {
    uint32_t ms = 0;
    const char *env = std::getenv(name);
    if (env != nullptr && std::strcmp(env, "0") == 0) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(env != nullptr && ParseCount(env, &ms) ? ms : fallback);
}

// The bytes of each input, for the bar's total; a stream has no size.
std::vector<uint64_t> InputSizes(const std::vector<std::string> &files) {
    std::vector<uint64_t> sizes;
    for (const std::string &f : files) {
        struct stat st {};
        const int rc = f == kStandardInput ? ::fstat(STDIN_FILENO, &st) : ::stat(f.c_str(), &st);
        sizes.push_back(rc != 0 ? 0 : S_ISREG(st.st_mode) ? uint64_t(st.st_size) : Progress::kUnknownSize);
    }
    return sizes;
}

unsigned Workers(const Args &args) {
    if (args.jobs != 0) return std::min<size_t>(args.jobs, args.files.size());
    if (args.files.size() < 2) return 1;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::min<size_t>(cores, args.files.size()));
}

// SIGINT, SIGTERM and SIGHUP: no temporary file and no bar is left behind.
extern "C" void OnFatalSignal(int sig) {
    PngSink::RemoveTemporariesFromSignal();
    Progress::EraseFromSignal();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void CleanUpOnSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

std::unique_ptr<vshost::Filter> LoadFilter(const Args &args) {
    std::string err;
    const std::string lib = args.library.empty() ? DefaultFilter() : args.library;
    auto filter = vshost::Filter::Load(lib, &err);
    if (!filter) std::fputs(ToolError("cannot load the filter " + lib + ": " + err).c_str(), stderr);
    return filter;
}

// Text that is all a command puts out (--help, --version): a failed write
// is its one error.
int WriteAll(const std::string &text) {
    if (std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0) return kExitOk;
    std::fputs(ToolError(std::string("cannot write standard output: ") + std::strerror(errno)).c_str(), stderr);
    return kExitSomeFailed;
}

int Version(const Args &args) {
    const std::string tool = std::string("pnmhost ") + PNMHOST_VERSION + "\n";
    const auto filter = LoadFilter(args);
    if (!filter) {
        WriteAll(tool);
        return kExitSomeFailed;
    }
    return WriteAll(tool + "filter " + DescribeFilter(*filter) + "\n");
}

int Lines(const Args &args, const vshost::Filter &filter, Progress &progress, StandardOutput &out) {
    Session session(filter);
    HexSink sink;
    const Outcome o = session.Decode(args.files[0], args.decode, sink, progress.ShareOf(0));
    progress.Finish();
    if (o.ok) return out.Close() ? kExitOk : kExitSomeFailed;
    std::fflush(stdout);
    std::fputs(ErrorLine(args.files[0], o.error).c_str(), stderr);
    return kExitSomeFailed;
}

// info and convert: the files shared out among the workers, one filter
// instance each, the messages in the order of the files.
int Batch(const Args &args, const vshost::Filter &filter, Progress &progress, StandardOutput &stdOut) {
    const bool convert = args.command == Command::kConvert;
    std::vector<OutputPlan> plans;
    if (convert) {
        std::string err;
        if (!args.naming.dir.empty() && !MakeDirectories(args.naming.dir, &err)) {
            std::fputs(ToolError(err).c_str(), stderr);
            return kExitSomeFailed;
        }
        plans = PlanOutputs(args.files, args.naming);
    }
    const bool toStandardOutput = args.naming.out == kStandardOutput;
    OrderedOutput output(args.files.size(), progress, stdOut);
    std::atomic<size_t> next{0};
    std::atomic<bool> anyFailed{false};
    const auto work = [&] {
        Session session(filter); // this worker's filter instance
        for (size_t i; (i = next.fetch_add(1)) < args.files.size();) {
            // What info writes is all it does: once standard output fails,
            // the files left are not worth decoding.
            if (!convert && stdOut.failed()) break;
            const std::string &file = args.files[i];
            std::string out, errText;
            bool ok = false;
            if (!convert) {
                CrcSink sink;
                const Outcome o = session.Decode(file, args.decode, sink, progress.ShareOf(i));
                ok = o.ok;
                out = args.json ? InfoJson(file, o, sink.crc(), args) : InfoText(file, o, sink.crc(), args);
                if (!ok) errText = ErrorLine(file, o.error);
            } else if (!plans[i].error.empty()) {
                progress.ShareOf(i).Done();
                errText = ErrorLine(file, plans[i].error);
            } else if (plans[i].duplicate) {
                progress.ShareOf(i).Done();
                ok = true;
            } else {
                PngSink sink(plans[i].path, plans[i].name);
                const Outcome o = session.Decode(file, args.decode, sink, progress.ShareOf(i));
                ok = o.ok;
                if (ok && !args.quiet && !toStandardOutput)
                    out = Printable(file + " -> " + plans[i].name) + "\n";
                if (!ok) errText = ErrorLine(file, o.error);
                if (!ok && toStandardOutput) stdOut.FailedAndReported();
            }
            if (!ok) anyFailed = true;
            output.Done(i, std::move(out), std::move(errText));
        }
    };
    const unsigned n = Workers(args);
    std::vector<std::thread> pool;
    for (unsigned w = 1; w < n; ++w) pool.emplace_back(work);
    work();
    for (std::thread &t : pool) t.join();
    progress.Finish();
    const bool written = stdOut.Close();
    return anyFailed || !written ? kExitSomeFailed : kExitOk;
}

int Run(const Args &args) {
    if (args.version) return Version(args);
    const auto filter = LoadFilter(args);
    if (!filter) return kExitSomeFailed;
    CleanUpOnSignals();
    // The bar shares the terminal with scan lines only if standard output
    // goes elsewhere.
    const bool bar = !args.quiet && ::isatty(STDERR_FILENO) &&
                     !(args.command == Command::kLines && ::isatty(STDOUT_FILENO));
    Progress progress(bar, bar ? InputSizes(args.files) : std::vector<uint64_t>(args.files.size()),
                      FromEnvironment("PNMHOST_PROGRESS_DELAY_MS", 300),
                      FromEnvironment("PNMHOST_PROGRESS_INTERVAL_MS", 100));
    StandardOutput out(progress);
    if (args.command == Command::kLines) return Lines(args, *filter, progress, out);
    return Batch(args, *filter, progress, out);
}

} // namespace
} // namespace pnmhost

int main(int argc, char **argv) {
    using namespace pnmhost;
    Args args;
    std::string usageError;
    if (!ParseArgs(argc, argv, &args, &usageError)) {
        std::fputs(ToolError(usageError + " (pnmhost --help for usage)").c_str(), stderr);
        return kExitUsage;
    }
    if (args.help) return WriteAll(kUsage);
    if (args.naming.out == kStandardOutput && ::isatty(STDOUT_FILENO)) {
        std::fputs(ToolError("-o - would write the PNG to a terminal: redirect standard output or give "
                             "-o OUT.png (pnmhost --help for usage)")
                       .c_str(),
                   stderr);
        return kExitUsage;
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    PngSink::SetFileMode(0666 & ~mask);
    return Run(args);
}
