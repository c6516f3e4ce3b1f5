// pnmhost - a command-line host for the PNM filter: loads libvs_pbm.so with
// dlopen and drives it in the host's calling order to describe PNM files,
// convert them to PNG, or dump their scan lines.
#include "loader.h"
#include "png_sink.h"
#include "progress.h"
#include "session.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef PNMHOST_DEFAULT_LIBRARY
#define PNMHOST_DEFAULT_LIBRARY ""
#endif

namespace pnmhost {
namespace {

constexpr int kExitOk = 0, kExitSomeFailed = 1, kExitUsage = 2;

const char kUsage[] =
    "usage: pnmhost info FILE... [--json]\n"
    "       pnmhost convert FILE... [-o OUT.png | -d DIR] [-j N]\n"
    "       pnmhost lines FILE\n"
    "\n"
    "  info     what the filter says about each file: the file type it was opened\n"
    "           as, size, bits per pixel, image flags, bytes per scan line; it\n"
    "           decodes every line and gives their count and CRC-32\n"
    "  convert  decode through the filter and write PNG at the delivered depth;\n"
    "           FILE.pnm becomes FILE.png beside it unless -o or -d says otherwise\n"
    "  lines    every delivered scan line in hex, one per output line\n"
    "\n"
    "options (any command):\n"
    "  --type pbm|pgm|ppm  open as this file type instead of the one the magic names\n"
    "  --stop-every N      stop after every N lines, save the position, tear the\n"
    "                      filter instance down, build a new one and resume\n"
    "  -j, --jobs N        decode N files at once, one filter instance per worker\n"
    "                      (default: one per core when there are several files)\n"
    "  -q, --quiet         no progress bar\n"
    "  --library PATH      the filter to load (default: the one built beside pnmhost)\n"
    "  -h, --help          this text\n"
    "  --json              (info) one JSON object per file\n"
    "  -o OUT.png          (convert, one FILE) the output file\n"
    "  -d DIR              (convert) write DIR/NAME.png for each FILE\n"
    "\n"
    "environment:\n"
    "  VS_PBM_LIBRARY             the filter to load when --library is not given\n"
    "  PNMHOST_PROGRESS_DELAY_MS  show the progress bar after this long (default 300)\n"
    "\n"
    "exit status: 0 all files good, 1 some file failed, 2 usage error\n";

enum class Command { kInfo, kConvert, kLines };

struct Args {
    Command command = Command::kInfo;
    std::vector<std::string> files;
    DecodeOptions decode;
    bool json = false;
    bool quiet = false;
    std::string out, dir, library;
    unsigned jobs = 0; // 0: the default
};

bool ParseCount(const char *s, uint32_t *out) {
    char *end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v == 0 || v > UINT32_MAX || *s == '-') return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

const std::map<std::string, Command> kCommands = {
    {"info", Command::kInfo}, {"convert", Command::kConvert}, {"lines", Command::kLines}};

// Parses argv into args; false when --help was asked for. A usage error
// comes back in *error.
bool Parse(int argc, char **argv, Args *args, std::string *error) {
    std::vector<std::string> a(argv + 1, argv + argc);
    for (const std::string &s : a)
        if (s == "-h" || s == "--help") return false;
    if (a.empty()) {
        *error = "no command given";
        return true;
    }
    const auto cmd = kCommands.find(a[0]);
    if (cmd == kCommands.end()) {
        *error = "unknown command '" + a[0] + "'";
        return true;
    }
    args->command = cmd->second;
    bool filesOnly = false;
    for (size_t i = 1; i < a.size() && error->empty(); ++i) {
        const std::string &s = a[i];
        const auto value = [&](const char *name) -> const char * {
            if (i + 1 < a.size()) return a[++i].c_str();
            *error = std::string(name) + " needs a value";
            return nullptr;
        };
        if (filesOnly || s.empty() || s[0] != '-' || s == "-") {
            args->files.push_back(s);
        } else if (s == "--") {
            filesOnly = true;
        } else if (s == "--json") {
            args->json = true;
        } else if (s == "-q" || s == "--quiet") {
            args->quiet = true;
        } else if (s == "--type") {
            if (const char *v = value("--type")) {
                args->decode.forcedType = TypeFromOption(v);
                if (args->decode.forcedType == 0) *error = "--type takes pbm, pgm or ppm, not '" + std::string(v) + "'";
            }
        } else if (s == "--stop-every") {
            if (const char *v = value("--stop-every"); v && !ParseCount(v, &args->decode.stopEvery))
                *error = "--stop-every takes a line count of 1 or more, not '" + std::string(v) + "'";
        } else if (s == "-j" || s == "--jobs") {
            uint32_t n = 0;
            if (const char *v = value("-j"); v && !ParseCount(v, &n))
                *error = "-j takes a worker count of 1 or more, not '" + std::string(v) + "'";
            args->jobs = n;
        } else if (s == "--library") {
            if (const char *v = value("--library")) args->library = v;
        } else if (s == "-o") {
            if (const char *v = value("-o")) args->out = v;
        } else if (s == "-d") {
            if (const char *v = value("-d")) args->dir = v;
        } else {
            *error = "unknown option '" + s + "'";
        }
    }
    if (!error->empty()) return true;
    const bool convert = args->command == Command::kConvert;
    if (args->files.empty())
        *error = "no FILE given";
    else if (args->json && args->command != Command::kInfo)
        *error = "--json goes with info only";
    else if ((!args->out.empty() || !args->dir.empty()) && !convert)
        *error = "-o and -d go with convert only";
    else if (!args->out.empty() && !args->dir.empty())
        *error = "give -o or -d, not both";
    else if (!args->out.empty() && args->files.size() != 1)
        *error = "-o names one output: give one FILE, or use -d DIR";
    else if (args->command == Command::kLines && args->files.size() != 1)
        *error = "lines takes one FILE";
    return true;
}

// ---------------------------------------------------------------- output

// Messages of a batch come out in the order of the files, whichever worker
// finishes first: each file's text waits until the files before it are out.
class OrderedOutput {
public:
    OrderedOutput(size_t n, Progress &progress) : slots_(n), progress_(progress) {}
    void Done(size_t i, std::string out, std::string err) {
        std::lock_guard<std::mutex> lock(mu_);
        slots_[i] = {std::move(out), std::move(err), true};
        for (; next_ < slots_.size() && slots_[next_].done; ++next_) {
            if (!slots_[next_].out.empty()) progress_.Print(stdout, slots_[next_].out);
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
};

std::string ErrorLine(const std::string &file, const std::string &why) {
    return "pnmhost: " + file + ": " + why + "\n";
}

std::string JsonString(const std::string &s) {
    std::string j = "\"";
    for (const unsigned char c : s) {
        if (c == '"' || c == '\\') {
            j += '\\';
            j += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            j += esc;
        } else {
            j += static_cast<char>(c);
        }
    }
    return j + "\"";
}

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

// ---------------------------------------------------------------- commands

std::string InfoText(const std::string &file, const Outcome &o, uint32_t crc, bool restartsShown) {
    const ImageDesc &d = o.desc;
    std::string flags;
    for (const std::string &w : FlagWords(d.dwFlags)) flags += (flags.empty() ? "" : " ") + w;
    std::string s = file + ": P" + std::to_string(o.format) + " opened as " +
                    std::to_string(o.fileType) + " \"" + o.info.szTypeName + "\", " +
                    std::to_string(d.dwWidth) + " x " + std::to_string(d.dwHeight) + ", " +
                    std::to_string(d.dwBitsPerPixel) + " bit" + (d.dwBitsPerPixel == 1 ? "" : "s") +
                    " per pixel, flags 0x" + Hex32(d.dwFlags).substr(6) + " (" + flags + "), " +
                    std::to_string(o.lineBytes) + " bytes per line; " + std::to_string(o.lines) +
                    " lines, crc32 " + Hex32(crc);
    if (restartsShown) s += ", " + std::to_string(o.restarts) + " restarts";
    return s + "\n";
}

std::string InfoJson(const std::string &file, const Outcome &o, uint32_t crc) {
    if (!o.ok && o.fileType == 0) return "{\"file\":" + JsonString(file) + ",\"error\":" + JsonString(o.error) + "}\n";
    const ImageDesc &d = o.desc;
    std::string kind;
    for (const std::string &w : FlagWords(d.dwFlags)) kind += (kind.empty() ? "" : ",") + JsonString(w);
    std::string s = "{\"file\":" + JsonString(file) + ",\"format\":\"P" + std::to_string(o.format) +
                    "\",\"fileType\":" + std::to_string(o.fileType) +
                    ",\"typeName\":" + JsonString(o.info.szTypeName) +
                    ",\"width\":" + std::to_string(d.dwWidth) + ",\"height\":" + std::to_string(d.dwHeight) +
                    ",\"bitsPerPixel\":" + std::to_string(d.dwBitsPerPixel) +
                    ",\"flags\":" + std::to_string(d.dwFlags) + ",\"kind\":[" + kind + "]" +
                    ",\"bytesPerLine\":" + std::to_string(o.lineBytes) +
                    ",\"lines\":" + std::to_string(o.lines) + ",\"restarts\":" + std::to_string(o.restarts);
    s += o.ok ? ",\"crc32\":\"" + Hex32(crc) + "\"" : ",\"error\":" + JsonString(o.error);
    return s + "}\n";
}

// Output paths, one per input; "" where two inputs would share one.
std::vector<std::string> Targets(const Args &args, std::vector<std::string> *clash) {
    std::vector<std::string> t;
    std::map<std::string, size_t> taken;
    for (size_t i = 0; i < args.files.size(); ++i) {
        const std::string &in = args.files[i];
        std::string out = args.out;
        if (out.empty()) {
            const size_t slash = in.rfind('/');
            std::string base = slash == std::string::npos ? in : in.substr(slash + 1);
            const size_t dot = base.rfind('.');
            if (dot != std::string::npos && dot != 0) base.resize(dot);
            const std::string dir = !args.dir.empty() ? args.dir
                                    : slash == std::string::npos ? std::string()
                                                                 : in.substr(0, slash + 1);
            out = args.dir.empty() ? dir + base + ".png" : dir + "/" + base + ".png";
        }
        const auto [it, fresh] = taken.emplace(out, i);
        clash->push_back(fresh ? "" : "its output " + out + " is also that of " + args.files[it->second]);
        t.push_back(fresh ? out : "");
    }
    return t;
}

std::string DefaultLibrary() {
    if (const char *env = std::getenv("VS_PBM_LIBRARY"); env != nullptr && *env != '\0') return env;
    const std::string built = PNMHOST_DEFAULT_LIBRARY;
    if (!built.empty() && ::access(built.c_str(), R_OK) == 0) return built;
    // Installed: the library beside the tool, or in ../lib.
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<size_t>(n));
        dir.resize(dir.rfind('/') + 1);
        for (const char *rel : {"libvs_pbm.so", "../lib/libvs_pbm.so", "../lib/libvs_pbm.so.1"})
            if (::access((dir + rel).c_str(), R_OK) == 0) return dir + rel;
    }
    return built.empty() ? "libvs_pbm.so" : built;
}

// Short decodes end before the bar would show: by default it waits 300 ms.
std::chrono::milliseconds ProgressDelay() {
    uint32_t ms = 0;
    const char *env = std::getenv("PNMHOST_PROGRESS_DELAY_MS");
    if (env != nullptr && std::strcmp(env, "0") == 0) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(env != nullptr && ParseCount(env, &ms) ? ms : 300);
}

unsigned Workers(const Args &args) {
    if (args.jobs != 0) return std::min<size_t>(args.jobs, args.files.size());
    if (args.files.size() < 2) return 1;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::min<size_t>(cores, args.files.size()));
}

int Run(const Args &args) {
    std::string err;
    const std::string lib = args.library.empty() ? DefaultLibrary() : args.library;
    auto filter = vshost::Filter::Load(lib, &err);
    if (!filter) {
        std::fprintf(stderr, "pnmhost: cannot load the filter %s: %s\n", lib.c_str(), err.c_str());
        return kExitSomeFailed;
    }
    // The bar shares the terminal with scan lines only if standard output
    // goes elsewhere.
    const bool bar = !args.quiet && ::isatty(STDERR_FILENO) &&
                     !(args.command == Command::kLines && ::isatty(STDOUT_FILENO));
    Progress progress(bar, args.files.size(), ProgressDelay());

    if (args.command == Command::kLines) {
        Session session(*filter, &progress);
        HexSink sink;
        const Outcome o = session.Decode(args.files[0], args.decode, sink);
        progress.Finish();
        if (o.ok) return kExitOk;
        std::fflush(stdout);
        std::fputs(ErrorLine(args.files[0], o.error).c_str(), stderr);
        return kExitSomeFailed;
    }

    std::vector<std::string> clash;
    const std::vector<std::string> targets =
        args.command == Command::kConvert ? Targets(args, &clash) : std::vector<std::string>();
    OrderedOutput output(args.files.size(), progress);
    std::atomic<size_t> next{0};
    std::atomic<bool> anyFailed{false};
    const auto work = [&] {
        Session session(*filter, &progress); // this worker's filter instance
        for (size_t i; (i = next.fetch_add(1)) < args.files.size();) {
            const std::string &file = args.files[i];
            std::string out, errText;
            bool ok = false;
            if (args.command == Command::kInfo) {
                CrcSink sink;
                const Outcome o = session.Decode(file, args.decode, sink);
                ok = o.ok;
                if (args.json) out = InfoJson(file, o, sink.crc());
                else if (ok) out = InfoText(file, o, sink.crc(), args.decode.stopEvery != 0);
                if (!ok) errText = ErrorLine(file, o.error);
            } else if (targets[i].empty()) {
                errText = ErrorLine(file, clash[i]);
            } else {
                PngSink sink(targets[i]);
                const Outcome o = session.Decode(file, args.decode, sink);
                ok = o.ok;
                if (ok && !args.quiet) out = file + " -> " + targets[i] + "\n";
                if (!ok) errText = ErrorLine(file, o.error);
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
    return anyFailed ? kExitSomeFailed : kExitOk;
}

} // namespace
} // namespace pnmhost

int main(int argc, char **argv) {
    using namespace pnmhost;
    Args args;
    std::string usageError;
    if (!Parse(argc, argv, &args, &usageError)) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (!usageError.empty()) {
        std::fprintf(stderr, "pnmhost: %s (pnmhost --help for usage)\n", usageError.c_str());
        return kExitUsage;
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    PngSink::SetFileMode(0666 & ~mask);
    PngSink::RemoveTemporariesOnSignals();
    return Run(args);
}
