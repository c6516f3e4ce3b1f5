#include "session.h"

#include "hostfile.h"
#include "pnm_magic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

// A file that can seek is read ahead this much at a time: the filter asks
// for 2 KB per read.
constexpr uint32_t kReadAhead = 256u << 10;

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

// Why VwStreamOpen said no, read from the state it leaves behind.
std::string WhyRefused(const ProcData &d, const std::vector<uint32_t> &fails, uint16_t type,
                       bool forced, const std::string &word) {
    if (std::find(fails.begin(), fails.end(), SO_FAIL_BADFORMAT) != fails.end())
        return "unknown PNM format number (the file begins \"" + word + "\")";
    if (d.wError != 0 && d.dwFormat == 0) return "not a PNM file";
    if (d.wError != 0) return "the file ends inside its header";
    if (TypeOfFormat(d.dwFormat) != type) {
        if (!forced) return MagicMessage(word, d.dwFormat);
        return "the file is " + FormatName(d.dwFormat) + ", not of the forced type " + TypeOption(type);
    }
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

// One file's decode. The output routines find it again through the two user
// words, which carry its address (low half, high half).
struct Session::Run {
    const DecodeOptions *opt = nullptr;
    LineSink *sink = nullptr;
    Progress::Share share;
    std::unique_ptr<vshost::HostFile> file; // one for the whole decode, across restarts
    uint64_t headEnd = 0;                   // what the open read: read again by each reopen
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

Session::Session(const vshost::Filter &filter) : r_(filter.rtns()) {}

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
    const uint64_t at = run.file->position();
    run.share.Reached(at);
    if (run.sinkFailed) return SO_BOUNDARY_STOP;
    const uint32_t every = run.opt->stopEvery;
    if (every == 0) {
        // A straight decode never goes back: what is read is done with.
        run.file->Release(run.headEnd, at);
        return 0;
    }
    return run.lines % every == 0 ? SO_BOUNDARY_STOP : 0;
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

// A reader on the run's file object, the routines installed, the user words
// pointing at run. A new instance is allocated when there is none.
bool Session::Attach(Run &run) {
    if (proc_ == nullptr) proc_ = r_.VwAllocProc();
    if (proc_ == nullptr) return false;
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

// Close the stream and take the file object back; the instance stays.
void Session::Detach(Run &run) {
    if (run.open && proc_ != nullptr) r_.VwStreamClose(run.hChar, proc_);
    run.open = false;
    if (run.hChar != nullptr) {
        BlockHandle back = nullptr;
        r_.VwLocalDown(run.hChar, &back);
    }
    run.hChar = nullptr;
}

// At a stop: save the position, tear the instance down completely, build a
// new one, reopen and restore. The next VwStreamRead goes on where the old
// instance stopped.
//
// The saved position is 32-bit. The host keeps the 64-bit one: the reopen
// reads the header from byte 0, and then the object goes back to where the
// old reader left it, so that the seek to the saved position lands on the
// 64-bit position nearest there. Past 4 GiB the saved position's low bits
// may name a header byte the new reader holds in its buffer, which it would
// hand out without a seek: its reads are cut at that byte, so that its
// buffer ends before it or starts after it.
bool Session::Restart(Run &run, std::string *why) {
    r_.VwStreamTell(run.hChar, proc_);
    SaveData save{};
    r_.VwGetData(&save, proc_);
    vshost::HostFile &file = *run.file;
    const uint64_t at = file.position();
    const uint64_t resume = vshost::NearestPosition(save.dwSavePos, at);
    const bool wrapped = resume != save.dwSavePos;
    Detach(run);
    r_.VwFreeProc(proc_);
    proc_ = nullptr;
    if (!Attach(run)) return false;
    file.set_position(0);
    if (wrapped) {
        const uint32_t low = save.dwSavePos;
        file.readCut = [low](uint64_t pos, uint32_t) -> uint32_t {
            return pos < low ? static_cast<uint32_t>(low - pos) : pos == low ? 1 : 0;
        };
    }
    FileInfo again{};
    run.open = true; // a close is safe after any open
    const bool reopened = r_.VwStreamOpen(run.hChar, run.type, 0, &again, proc_) == 0;
    file.readCut = nullptr;
    if (!reopened) return false;
    file.set_position(at);
    const uint32_t seeks = file.seeks();
    r_.VwSetData(&save, proc_);
    if (r_.VwStreamSeek(run.hChar, proc_) != 0) return false;
    if (wrapped && file.seeks() == seeks) {
        *why = "its position past 4 GiB falls on the last header byte the filter holds";
        return false;
    }
    file.Release(run.headEnd, resume);
    return true;
}

bool Session::Open(Run &run, Outcome &out) {
    uint8_t head[4096];
    const size_t n = run.file->Peek(head, sizeof head);
    if (n == 0 && run.file->readErrno() != 0) {
        out.error = std::string("cannot read: ") + std::strerror(run.file->readErrno());
        return false;
    }
    // A host picks the type from the magic, read as the filter reads it; a
    // "P" with another number is still the filter's to judge (it reports
    // the format number).
    const vshost::Magic magic = vshost::ReadMagic(head, n);
    const std::string &word = magic.word;
    run.type = run.opt->forcedType != 0 ? run.opt->forcedType : vshost::FileTypeToOpen(magic);
    if (run.type == 0) {
        out.error = "not a PNM file";
        return false;
    }
    if (!Attach(run)) {
        out.error = "the filter has no instance or reader for it (out of memory)";
        return false;
    }
    run.open = true;
    const ProcData &d = proc_->ProcData;
    if (r_.VwStreamOpen(run.hChar, run.type, 0, &out.info, proc_) != 0) {
        out.error = WhyRefused(d, run.fails, run.type, run.opt->forcedType != 0, word);
        return false;
    }
    out.fileType = run.type;
    out.format = d.dwFormat;
    out.maxVal = d.dwMaxVal;
    r_.VwStreamSection(run.hChar, proc_);
    if (!run.described) {
        out.error = "the filter gave no image description";
        return false;
    }
    run.headEnd = run.file->position();
    out.described = true;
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
            if (const int e = run.file->readErrno(); e != 0)
                out.error = "cannot read at " + LinePosition(run.lines, height) + ": " + std::strerror(e);
            else
                out.error = (shortData ? "image data end at " : "the filter failed at ") +
                            LinePosition(run.lines, height);
            return;
        }
        if (run.complete) break;
        if (run.opt->stopEvery == 0 || run.lines == before) {
            out.error = "the filter stopped unasked at " + LinePosition(run.lines, height);
            return;
        }
        std::string why;
        if (!Restart(run, &why)) {
            out.error = "cannot resume at " + LinePosition(run.lines, height) + (why.empty() ? "" : ": " + why);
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

Outcome Session::Decode(const std::string &path, const DecodeOptions &opt, LineSink &sink,
                        Progress::Share share) {
    Outcome out;
    const bool standardInput = path == kStandardInput;
    Fd fd(standardInput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC), !standardInput);
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        out.error = std::string("cannot open: ") + std::strerror(errno);
        share.Done();
        return out;
    }
    if (S_ISDIR(st.st_mode)) {
        out.error = "is a directory";
        share.Done();
        return out;
    }
    Run run;
    run.opt = &opt;
    run.sink = &sink;
    run.share = share;
    run.file = FileObject(fd.get(), st);
    if (Open(run, out)) {
        if (opt.headerOnly)
            out.ok = true;
        else if (!sink.Begin(out.desc, out.lineBytes))
            out.error = sink.error();
        else
            ReadAll(run, out);
    }
    out.lines = run.lines;
    Detach(run);
    run.share.Done();
    return out;
}

} // namespace pnmhost
