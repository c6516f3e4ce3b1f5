#include "session.h"

#include "driver.h"
#include "hostfile.h"
#include "pnm_magic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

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

// A file that can seek is read ahead this much at a time: the filter asks
// for 2 KB per read.
constexpr uint32_t kReadAhead = 256u << 10;

constexpr const char kNoMemory[] = "the filter has no instance or reader for it (out of memory)";

std::string FormatName(uint32_t format) {
    return "P" + std::to_string(format) + " (" + kFormatKinds[format] + ")";
}

// The filter read another format than the magic the host read, and the
// user gave no --type: what the file begins with, what the filter made of
// it and how to open it so.
std::string MagicMessage(const std::string &word, uint32_t format) {
    return "the file begins \"" + word + "\", which the filter reads as " + FormatName(format) +
           ": --type " + TypeOption(TypeOfFormat(format)) + " opens it so";
}

std::string Refuses(const std::string &what) { return what + ": the filter refuses it"; }

// The refusals of a header field above its limit.
struct Limit {
    VwRefusal reason;
    const char *field;
    uint32_t ProcData::*value;
    uint32_t max;
};
constexpr Limit kLimits[] = {
    {VW_REFUSAL_WIDTH, "width", &ProcData::dwWidth, VW_MAX_DIMENSION},
    {VW_REFUSAL_HEIGHT, "height", &ProcData::dwHeight, VW_MAX_DIMENSION},
    {VW_REFUSAL_RAW_MAXVAL, "raw maximum value", &ProcData::dwMaxVal, VW_MAX_RAW_MAXVAL},
};

// Why VwStreamOpen refused the file, in the user's terms: the reason, the
// header fields the refused open left, the type asked and the first word.
std::string WhyRefused(VwRefusal reason, const ProcData &d, uint16_t type, bool forced,
                       const std::string &word) {
    for (const Limit &l : kLimits)
        if (l.reason == reason)
            return Refuses(std::string(l.field) + " " + std::to_string(d.*l.value) + " is above " +
                           std::to_string(l.max));
    switch (reason) {
    case VW_REFUSAL_NOT_PNM: return "not a PNM file";
    case VW_REFUSAL_FORMAT_NUMBER: return "unknown PNM format number (the file begins \"" + word + "\")";
    case VW_REFUSAL_HEADER_CUT: return "the file ends inside its header";
    case VW_REFUSAL_WRONG_TYPE:
        if (!forced) return MagicMessage(word, d.dwFormat);
        return "the file is " + FormatName(d.dwFormat) + ", not of the forced type " + TypeOption(type);
    case VW_REFUSAL_MAXVAL_ZERO: return Refuses("maximum value 0");
    case VW_REFUSAL_HEADER_NUMBER:
        return Refuses("a header number is too large (above " + std::to_string(VW_MAX_HEADER_NUMBER) + ")");
    case VW_REFUSAL_NO_READER: return kNoMemory;
    case VW_REFUSAL_NO_LINE_BLOCK: return "the filter has no memory for the image's line buffer";
    default: return "the filter refused to open it";
    }
}

std::string LinePosition(uint32_t lines, uint32_t height) {
    return "line " + std::to_string(lines) + " of " + std::to_string(height);
}

class Fd {
public:
    Fd(int fd, bool owned) : fd_(fd), owned_(owned) {}
    ~Fd() {
        if (owned_ && fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
    bool owned_;
};

// A regular file or a block device is read where it lies; anything else
// (a pipe, a terminal, a socket) through a buffer of what was read.
std::unique_ptr<vshost::HostFile> FileObject(int fd, const struct stat &st) {
    std::unique_ptr<vshost::HostFile> f;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
        f = std::make_unique<vshost::FdFile>(fd, kReadAhead);
    else
        f = std::make_unique<vshost::StreamFile>(fd);
    f->logging = false;
    return f;
}

} // namespace

const char *TypeOption(uint16_t fileType) {
    for (const TypeName &t : kTypes)
        if (t.id == fileType) return t.option;
    return "";
}

uint16_t TypeFromOption(const std::string &name) {
    std::string lower;
    for (const char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const TypeName &t : kTypes)
        if (lower == t.option || lower == std::to_string(t.id)) return t.id;
    return 0;
}

// One file's decode on a driver: its hooks, what they keep, and the outcome
// made of it.
struct Session::Run {
    const DecodeOptions &opt;
    LineSink &sink;
    Progress::Share &share;
    vshost::HostFile &file;
    uint16_t type;
    const std::string &word; // the file's first word, for messages
    Outcome &out;
    uint64_t headEnd = 0;    // what the open read: read again by each reopen
    uint32_t linesBefore = 0; // lines seen before the last read
    bool opened = false;     // the open succeeded
    bool began = false;      // and the sink has begun the image
    bool sinkFailed = false;
    bool unasked = false;    // a read stopped with no stop asked or no line delivered

    void Install(vshost::Driver &d);
    void Line(const uint8_t *line);
    int32_t Answer(uint32_t kind, uint32_t seen);
    bool Opened(vshost::Driver &d);
    vshost::Move Next(vshost::Driver &d, vshost::ReadEnd e);
    void Conclude(vshost::Driver &d, vshost::ReadEnd end);
    std::string WhyFailed(const std::vector<uint32_t> &fails) const;
};

void Session::Run::Install(vshost::Driver &d) {
    d.rec().onLine = [this](const uint8_t *line, uint32_t) { Line(line); };
    d.hooks.answer = [this](uint32_t kind, uint32_t seen) { return Answer(kind, seen); };
    d.hooks.opened = [this, &d] { return Opened(d); };
    d.hooks.next = [this, &d](vshost::ReadEnd e) { return Next(d, e); };
}

void Session::Run::Line(const uint8_t *line) {
    if (!sinkFailed && !sink.Line(line)) sinkFailed = true;
}

int32_t Session::Run::Answer(uint32_t kind, uint32_t seen) {
    if (kind != SO_BOUNDARY_LINE) return 0;
    const uint64_t at = file.position();
    share.Reached(at);
    if (sinkFailed) return SO_BOUNDARY_STOP;
    const uint32_t every = opt.stopEvery;
    if (every == 0) {
        // A straight decode never goes back: what is read is done with.
        file.Release(headEnd, at);
        return 0;
    }
    return seen % every == 0 ? SO_BOUNDARY_STOP : 0;
}

// After the open and the description: the header's fields, then the sink
// begins the image, unless only the header was asked for.
bool Session::Run::Opened(vshost::Driver &d) {
    opened = true;
    const ProcData &pd = d.instance()->proc()->ProcData;
    out.fileType = type;
    out.format = pd.dwFormat;
    out.maxVal = pd.dwMaxVal;
    out.info = d.info();
    if (!d.rec().described) {
        out.error = "the filter gave no image description";
        return false;
    }
    headEnd = file.position();
    out.described = true;
    out.desc = d.rec().desc;
    out.lineBytes = d.lineBytes();
    if (opt.headerOnly) {
        out.ok = true;
        return false;
    }
    if (!sink.Begin(out.desc, out.lineBytes)) {
        out.error = sink.error();
        return false;
    }
    began = true;
    return true;
}

// After a read: on at a stop, by a restart on a new instance.
vshost::Move Session::Run::Next(vshost::Driver &d, vshost::ReadEnd e) {
    const uint32_t seen = d.rec().linesSeen, before = linesBefore;
    linesBefore = seen;
    if (sinkFailed || e != vshost::ReadEnd::kStopped) return vshost::Move::kEnd;
    if (opt.stopEvery == 0 || seen == before) {
        unasked = true;
        return vshost::Move::kEnd;
    }
    if (!d.Restart(d.Save()) || d.lastSeek() != 0) return vshost::Move::kEnd;
    // The new reader stands where the old one stopped, and never goes back
    // before it but for the header.
    file.Release(headEnd, file.position());
    ++out.restarts;
    return vshost::Move::kGoOn;
}

// What the outcome is, from how the run ended.
void Session::Run::Conclude(vshost::Driver &d, vshost::ReadEnd end) {
    const vshost::Recorder &rec = d.rec();
    const vshost::Instance *inst = d.instance();
    out.lines = rec.linesSeen;
    if (!opened && (inst == nullptr || !inst->ok())) {
        out.error = kNoMemory;
    } else if (!opened) {
        const ProcData &pd = inst->proc()->ProcData;
        const bool badFormat = std::find(rec.fails.begin(), rec.fails.end(), SO_FAIL_BADFORMAT) != rec.fails.end();
        out.error = WhyRefused(VwOpenRefusal(type, inst->hChar(), &pd, badFormat), pd, type, opt.forcedType != 0, word);
    } else if (!began) {
        // Opened has said why it went no further.
    } else if (sinkFailed) {
        out.error = sink.error();
    } else if (end == vshost::ReadEnd::kFailed) {
        out.error = WhyFailed(rec.fails);
    } else if (end == vshost::ReadEnd::kComplete) {
        out.ok = sink.Finish();
        if (!out.ok) out.error = sink.error();
    } else if (unasked) {
        out.error = "the filter stopped unasked at " + LinePosition(out.lines, out.desc.dwHeight);
    } else {
        out.error = "cannot resume at " + LinePosition(out.lines, out.desc.dwHeight);
    }
}

// Why a read failed: the system's reason for a failed host read, else the
// image data's end, else the filter's failure.
std::string Session::Run::WhyFailed(const std::vector<uint32_t> &fails) const {
    const std::string at = LinePosition(out.lines, out.desc.dwHeight);
    if (const int e = file.readErrno(); e != 0) return "cannot read at " + at + ": " + std::strerror(e);
    const bool shortData = std::find(fails.begin(), fails.end(), SO_FAIL_SHORTDATA) != fails.end();
    return (shortData ? "image data end at " : "the filter failed at ") + at;
}

Session::Session(const vshost::Filter &filter) : filter_(filter) {}

Session::~Session() {
    if (proc_ != nullptr) filter_.rtns().VwFreeProc(proc_);
}

// The host driver's calling order on the kept record: open, describe, read
// to the end; at each stop (stopEvery) save, tear the instance down, build
// a new one, reopen and restore, so that the next read goes on where the
// old instance stopped.
void Session::Drive(Run &run) {
    vshost::DriverOptions o;
    o.fileType = run.type;
    o.keepLines = false;
    o.maxReads = UINT32_MAX;
    o.adopt = proc_;
    proc_ = nullptr; // the driver's until it hands the record back
    vshost::Driver d(filter_, run.file, o);
    run.Install(d);
    run.Conclude(d, d.Run());
    proc_ = d.Release();
}

Outcome Session::Decode(const std::string &path, const DecodeOptions &opt, LineSink &sink,
                        Progress::Share share) {
    Outcome out;
    const bool standardInput = path == kStandardInput;
    Fd fd(standardInput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC), !standardInput);
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        out.error = std::string("cannot open: ") + std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        out.error = "is a directory";
    } else {
        const std::unique_ptr<vshost::HostFile> file = FileObject(fd.get(), st);
        uint8_t head[4096];
        const size_t n = file->Peek(head, sizeof head);
        // A host picks the type from the magic, read as the filter reads
        // it; a "P" with another number is still the filter's to judge (it
        // reports the format number).
        const vshost::Magic magic = vshost::ReadMagic(head, n);
        const uint16_t type = opt.forcedType != 0 ? opt.forcedType : vshost::FileTypeToOpen(magic);
        if (n == 0 && file->readErrno() != 0) {
            out.error = std::string("cannot read: ") + std::strerror(file->readErrno());
        } else if (type == 0) {
            out.error = "not a PNM file";
        } else {
            Run run{opt, sink, share, *file, type, magic.word, out};
            Drive(run);
        }
    }
    share.Done();
    return out;
}

} // namespace pnmhost
