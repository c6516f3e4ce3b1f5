#include "session.h"

#include "hostfile.h"
#include "progress.h"
#include "recorder.h" // IdentifyFileType

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace pnmhost {

namespace {

struct TypeName {
    uint16_t id;
    const char *option;
};
constexpr TypeName kTypes[] = {
    {VW_FILETYPE_PBM, "pbm"}, {VW_FILETYPE_PGM, "pgm"}, {VW_FILETYPE_PPM, "ppm"}};

// What a PNM format number is, for messages.
constexpr const char *kFormatKinds[] = {"", "a plain bitmap", "a plain grey map",
                                        "a plain pixel map", "a raw bitmap", "a raw grey map",
                                        "a raw pixel map"};

constexpr uint16_t TypeOfFormat(uint32_t format) {
    return static_cast<uint16_t>(VW_FILETYPE_PBM + (format - 1) % 3);
}

// The limits the filter puts on what it opens (it counts lines and pixels in
// 16 bits, and raw samples are at most two bytes).
constexpr uint32_t kMaxDimension = 65535;
constexpr uint32_t kMaxRawMaxVal = 65535;

bool IsWhite(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first word of the file after whitespace and comments, as the filter
// reads it: "P7" for a bad format number, "" for an empty file.
std::string FirstWord(const uint8_t *p, size_t n) {
    size_t i = 0;
    while (i < n) {
        if (IsWhite(p[i])) {
            ++i;
        } else if (p[i] == '#') {
            while (i < n && p[i] != '\n' && p[i] != '\r') ++i;
        } else {
            break;
        }
    }
    std::string w;
    while (i < n && !IsWhite(p[i]) && w.size() < 12) {
        const char c = static_cast<char>(p[i++]);
        w += c >= 0x20 && c < 0x7f ? c : '?';
    }
    return w;
}

// Why VwStreamOpen said no, read from the state it leaves behind.
std::string WhyRefused(const ProcData &d, const std::vector<uint32_t> &fails, uint16_t type,
                       bool forced, const std::string &word) {
    if (std::find(fails.begin(), fails.end(), SO_FAIL_BADFORMAT) != fails.end())
        return "unknown PNM format number (the file begins \"" + word + "\")";
    if (d.wError != 0 && d.dwFormat == 0) return "not a PNM file";
    if (d.wError != 0) return "the file ends inside its header";
    const std::string fmt = "P" + std::to_string(d.dwFormat);
    if (TypeOfFormat(d.dwFormat) != type)
        return "the file is " + fmt + " (" + kFormatKinds[d.dwFormat] + "), not of the " +
               (forced ? "forced type " : "type ") + TypeOption(type);
    const auto refused = [](const std::string &what) { return what + ": the filter refuses it"; };
    if (d.dwWidth > kMaxDimension)
        return refused("width " + std::to_string(d.dwWidth) + " is above 65535");
    if (d.dwHeight > kMaxDimension)
        return refused("height " + std::to_string(d.dwHeight) + " is above 65535");
    const bool bitmap = d.dwFormat == 1 || d.dwFormat == 4;
    if (!bitmap && d.dwMaxVal == 0) return refused("maximum value 0");
    if (d.dwFormat >= 4 && d.dwMaxVal > kMaxRawMaxVal)
        return refused("raw maximum value " + std::to_string(d.dwMaxVal) + " is above 65535");
    return "the filter refused to open it";
}

std::string LinePosition(uint32_t lines, uint32_t height) {
    return "line " + std::to_string(lines) + " of " + std::to_string(height);
}

template <typename Fn>
SoRtn AsRtn(Fn fn) {
    return reinterpret_cast<SoRtn>(fn);
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace

const char *TypeOption(uint16_t fileType) {
    for (const TypeName &t : kTypes)
        if (t.id == fileType) return t.option;
    return "";
}

uint16_t TypeFromOption(const std::string &name) {
    for (const TypeName &t : kTypes)
        if (name == t.option) return t.id;
    return 0;
}

// One file's decode. The output routines find it again through the two user
// words, which carry its address (low half, high half).
struct Session::Run {
    const DecodeOptions *opt = nullptr;
    LineSink *sink = nullptr;
    Progress *progress = nullptr;
    int fd = -1;
    std::unique_ptr<vshost::FdFile> file;
    CharHandle hChar = nullptr;
    bool open = false;
    uint16_t type = 0;
    ImageDesc desc{};
    bool described = false;
    std::vector<uint32_t> fails;
    uint32_t lines = 0;
    bool complete = false;
    bool sinkFailed = false;
};

Session::Session(const vshost::Filter &filter, Progress *progress)
    : f_(filter), r_(filter.rtns()), progress_(progress) {}

Session::~Session() {
    if (proc_ != nullptr) r_.VwFreeProc(proc_);
}

Session::Run *Session::FromUser(uint32_t u1, uint32_t u2) {
    const uint64_t addr = uint64_t(u2) << 32 | u1;
    return reinterpret_cast<Run *>(static_cast<uintptr_t>(addr));
}

int32_t Session::SoBoundary(uint32_t kind, uint32_t, uint32_t u1, uint32_t u2) {
    Run &run = *FromUser(u1, u2);
    if (kind == SO_BOUNDARY_END) {
        run.complete = true;
        return 0;
    }
    if (kind != SO_BOUNDARY_LINE) return 0;
    ++run.lines;
    if (run.progress != nullptr) run.progress->Line();
    if (run.sinkFailed) return SO_BOUNDARY_STOP;
    const uint32_t every = run.opt->stopEvery;
    return every != 0 && run.lines % every == 0 ? SO_BOUNDARY_STOP : 0;
}

int32_t Session::SoSectionKind(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }

int32_t Session::SoFail(uint32_t code, uint32_t u1, uint32_t u2) {
    FromUser(u1, u2)->fails.push_back(code);
    return 0;
}

int32_t Session::SoImageDesc(const ImageDesc *desc, uint32_t u1, uint32_t u2) {
    Run &run = *FromUser(u1, u2);
    std::memcpy(&run.desc, desc, sizeof(ImageDesc)); // valid only during this call
    run.described = true;
    return 0;
}

int32_t Session::SoLineOut(const uint8_t *line, uint32_t u1, uint32_t u2) {
    Run &run = *FromUser(u1, u2);
    if (!run.sinkFailed && !run.sink->Line(line)) run.sinkFailed = true;
    return 0;
}

// A reader on a fresh file object, the routines installed, the user words
// pointing at run. A new instance is allocated when there is none.
bool Session::Attach(Run &run) {
    if (proc_ == nullptr) proc_ = r_.VwAllocProc();
    if (proc_ == nullptr) return false;
    run.file = std::make_unique<vshost::FdFile>(run.fd);
    run.file->logging = false;
    r_.VwLocalUp(run.file->handle(), &run.hChar, proc_);
    if (run.hChar == nullptr) return false;
    const uint64_t addr = reinterpret_cast<uintptr_t>(&run);
    r_.VwSetUser(static_cast<uint32_t>(addr), static_cast<uint32_t>(addr >> 32), proc_);
    r_.VwSetSoRtn(SO_BOUNDARY, AsRtn(&Session::SoBoundary), proc_);
    r_.VwSetSoRtn(SO_SECTIONKIND, AsRtn(&Session::SoSectionKind), proc_);
    r_.VwSetSoRtn(SO_FAIL, AsRtn(&Session::SoFail), proc_);
    r_.VwSetSoRtn(SO_IMAGEDESC, AsRtn(&Session::SoImageDesc), proc_);
    r_.VwSetSoRtn(SO_LINEOUT, AsRtn(&Session::SoLineOut), proc_);
    return true;
}

// Close the stream and hand the file object back; the instance stays.
void Session::Detach(Run &run) {
    if (run.open && proc_ != nullptr) r_.VwStreamClose(run.hChar, proc_);
    run.open = false;
    if (run.hChar != nullptr) {
        BlockHandle back = nullptr;
        r_.VwLocalDown(run.hChar, &back);
    }
    run.hChar = nullptr;
    run.file.reset();
}

// At a stop: save the position, tear the instance down completely, build a
// new one, reopen and restore. The next VwStreamRead goes on where the old
// instance stopped.
bool Session::Restart(Run &run) {
    r_.VwStreamTell(run.hChar, proc_);
    SaveData save{};
    r_.VwGetData(&save, proc_);
    Detach(run);
    r_.VwFreeProc(proc_);
    proc_ = nullptr;
    if (!Attach(run)) return false;
    FileInfo again{};
    run.open = true; // a close is safe after any open
    if (r_.VwStreamOpen(run.hChar, run.type, 0, &again, proc_) != 0) return false;
    r_.VwSetData(&save, proc_);
    return r_.VwStreamSeek(run.hChar, proc_) == 0;
}

bool Session::Open(Run &run, Outcome &out) {
    uint8_t head[4096];
    const ssize_t got = ::pread(run.fd, head, sizeof head, 0);
    if (got < 0) {
        out.error = std::string("cannot read: ") + std::strerror(errno);
        return false;
    }
    const size_t n = static_cast<size_t>(got);
    const std::string word = FirstWord(head, n);
    run.type = run.opt->forcedType;
    if (run.type == 0) {
        // A host picks the type from the magic; a "P" with another number is
        // still the filter's to judge (it reports the format number).
        run.type = vshost::IdentifyFileType(head, n);
        if (run.type == 0 && (word.empty() || (word[0] != 'P' && word[0] != 'p'))) {
            out.error = "not a PNM file";
            return false;
        }
        if (run.type == 0) run.type = VW_FILETYPE_PBM;
    }
    if (!Attach(run)) {
        out.error = "the filter has no instance or reader for it (out of memory)";
        return false;
    }
    run.open = true;
    if (r_.VwStreamOpen(run.hChar, run.type, 0, &out.info, proc_) != 0) {
        out.error = WhyRefused(proc_->ProcData, run.fails, run.type, run.opt->forcedType != 0, word);
        return false;
    }
    out.fileType = run.type;
    out.format = proc_->ProcData.dwFormat;
    r_.VwStreamSection(run.hChar, proc_);
    if (!run.described) {
        out.error = "the filter gave no image description";
        return false;
    }
    out.desc = run.desc;
    const uint64_t bits = uint64_t(run.desc.dwWidth) * run.desc.dwBitsPerPixel;
    out.lineBytes = static_cast<uint32_t>((bits + 7) / 8);
    return true;
}

void Session::ReadAll(Run &run, Outcome &out) {
    const uint32_t height = run.desc.dwHeight;
    for (;;) {
        const uint32_t before = run.lines;
        const int32_t rc = r_.VwStreamRead(run.hChar, proc_);
        if (run.sinkFailed) {
            out.error = run.sink->error();
            return;
        }
        if (rc != 0) {
            const bool shortData = std::find(run.fails.begin(), run.fails.end(),
                                             SO_FAIL_SHORTDATA) != run.fails.end();
            out.error = (shortData ? "image data end at " : "the filter failed at ") +
                        LinePosition(run.lines, height);
            return;
        }
        if (run.complete) break;
        if (run.opt->stopEvery == 0 || run.lines == before) {
            out.error = "the filter stopped unasked at " + LinePosition(run.lines, height);
            return;
        }
        if (!Restart(run)) {
            out.error = "cannot resume at " + LinePosition(run.lines, height);
            return;
        }
        ++out.restarts;
    }
    if (!run.sink->Finish()) {
        out.error = run.sink->error();
        return;
    }
    out.ok = true;
}

Outcome Session::Decode(const std::string &path, const DecodeOptions &opt, LineSink &sink) {
    Outcome out;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        out.error = std::string("cannot open: ") + std::strerror(errno);
        return out;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
        out.error = "is a directory";
        return out;
    }
    Run run;
    run.opt = &opt;
    run.sink = &sink;
    run.progress = progress_;
    run.fd = fd.get();
    if (Open(run, out)) {
        if (progress_ != nullptr) progress_->AddLines(run.desc.dwHeight);
        if (!sink.Begin(out.desc, out.lineBytes))
            out.error = sink.error();
        else
            ReadAll(run, out);
    }
    out.lines = run.lines;
    Detach(run);
    if (progress_ != nullptr) progress_->FileDone();
    return out;
}

} // namespace pnmhost
