// pnm_fuzz.cpp - one fuzz input drives the host's whole calling order (the
// host driver) on every build of the filter under test and checks the
// filter's promises on every step, aborting on the first breach; each build
// must then have made exactly the steps and file calls of the per-pixel
// reference build.
//
// Input layout: kControlBytes leading bytes choose how the host behaves, the
// rest is the file.
//   c0  bits 0-2 file type (0,6,7 identify; 1-3 Pbm/Pgm/Ppm; 4 identified id
//       with high bits set; 5 an id the filter must refuse), bit 3 save inside
//       SoBoundary, bit 4 the fault persists, bit 5 stop answered as 0x10001,
//       bit 6 "go on" answered as 0x10000
//   c1  stop after every (c1 & 15) lines; 0 never; bit 4 VwGetRtns and bit 5
//       VwGetInfo first (their arguments below), bit 6 InitProcData after
//       the last close, bit 7 InitSaveData at every stop
//   c2  read lengths: bits 0-1 whole / one byte / hashed short / alternating
//   c3  fault: bits 0-1 none / read / seek / tell fails, bits 2-7 at that call
//   c4  the file's tail held back until the host lets it grow (c4/255 of it)
//   c5..c7  what the host does at each stop, 3 bits per stop, cycled
// VwGetRtns takes level c2 with high bits by c4 bits 4-5, VwGetInfo type
// c3 & 15 with high bits by c4 bits 6-7: only the low 16 bits of either count.
#include "driver.h"
#include "testing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace vshost;

namespace {

constexpr size_t kControlBytes = 8;
// Bounds that keep one input fast: an image of width 0 may hold 65535 lines.
constexpr unsigned kMaxReads = 3000;
constexpr unsigned kMaxRestarts = 48;
constexpr unsigned kMaxRewinds = 6;
// The words every instance gets, so that the builds' routine calls compare.
constexpr uint32_t kUser1 = 0x5A5A0001, kUser2 = 0xA5A50002;

[[noreturn]] void Breach(const std::string &what) {
    std::fprintf(stderr, "pnm_fuzz: invariant breached: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

#define EXPECT_THAT(cond, msg)                                                              \
    do {                                                                                    \
        if (!(cond)) Breach(std::string(#cond) + ": " + (msg));                             \
    } while (0)

std::string HaveWant(long long have, long long want) {
    return "have " + std::to_string(have) + ", want " + std::to_string(want);
}

// The host's moves at a stop, as the control bytes number them.
enum Action : uint8_t {
    kGoOn,          // just read on
    kSave,          // VwStreamTell + VwGetData
    kRestoreLast,   // VwSetData + VwStreamSeek on this instance, last save
    kRestartHere,   // save, brand-new instance, open, restore
    kRestartOldest, // brand-new instance restored to the first save
    kGrow,          // the held-back tail arrives
    kRestoreOldest, // this instance back to the first save
    kReopen,        // close and open again on this instance, then restore
};

// How the host behaves, decoded from the control bytes.
struct Plan {
    uint16_t fileType = 0;
    uint32_t idHighBits = 0; // only the low 16 bits of a file type id count
    bool saveInBoundary = false;
    int32_t stopAnswer = SO_BOUNDARY_STOP;
    int32_t goAnswer = 0;
    uint32_t stopEvery = 0;
    uint8_t readMode = 0, readSeed = 0;
    uint8_t faultOp = 0, faultCall = 0;
    bool faultPersists = false;
    std::vector<uint8_t> head, tail; // the file: present at once, and held back
    Action script[8] = {};
    bool getRtns = false, getInfo = false, initProcData = false, initSaveData = false;
    uint32_t rtnsLevel = 0, infoType = 0;

    bool RefusedType() const { return fileType < VW_FILETYPE_PBM || fileType > VW_FILETYPE_PPM; }
    // Every line delivered must be the line of a whole-read decode when no
    // fault can move the data (a refill's failed seek reads elsewhere) and
    // the file does not change. A failed read may only end the stream early.
    bool LinesAreExact() const { return faultOp != 2 && tail.empty(); }
    // ... and the stream ends where a whole-read decode ends when no read fails.
    bool EndIsExact() const { return LinesAreExact() && faultOp != 1; }
};

uint16_t ChooseFileType(uint8_t c0, const std::vector<uint8_t> &file) {
    uint16_t id = FileTypeToOpen(ReadMagic(file.data(), file.size()));
    if (id == 0) id = VW_FILETYPE_PBM;
    switch (c0 & 7) {
    case 1: return VW_FILETYPE_PBM;
    case 2: return VW_FILETYPE_PGM;
    case 3: return VW_FILETYPE_PPM;
    case 4: return id; // the high bits are added at the call: only the low 16 bits count
    case 5: return (c0 & 0x80) ? 1587 : 1591;
    default: return id;
    }
}

Plan MakePlan(const uint8_t *data, size_t size) {
    uint8_t c[kControlBytes] = {};
    const size_t n = size < kControlBytes ? size : kControlBytes;
    std::memcpy(c, data, n);
    std::vector<uint8_t> file(data + n, data + size);
    Plan p;
    p.fileType = ChooseFileType(c[0], file);
    if ((c[0] & 7) == 4) p.idHighBits = (c[0] & 0x80) ? 0xFFFF0000u : 0x10000u;
    p.saveInBoundary = c[0] & 0x08;
    p.faultPersists = c[0] & 0x10;
    if (c[0] & 0x20) p.stopAnswer = 0x10001;
    if (c[0] & 0x40) p.goAnswer = 0x10000;
    p.stopEvery = c[1] & 15;
    p.readMode = c[2] & 3;
    p.readSeed = c[2] >> 2;
    p.faultOp = c[3] & 3;
    p.faultCall = c[3] >> 2;
    const size_t keep = file.size() - file.size() * c[4] / 255;
    p.head.assign(file.begin(), file.begin() + static_cast<long>(keep));
    p.tail.assign(file.begin() + static_cast<long>(keep), file.end());
    const uint32_t bits = c[5] | c[6] << 8 | c[7] << 16;
    for (unsigned i = 0; i < 8; ++i) p.script[i] = static_cast<Action>((bits >> (3 * i)) & 7);
    static constexpr uint32_t kHighBits[] = {0, 0x10000, 0x100, 0xFFFF0000u};
    p.getRtns = c[1] & 0x10;
    p.getInfo = c[1] & 0x20;
    p.initProcData = c[1] & 0x40;
    p.initSaveData = c[1] & 0x80;
    p.rtnsLevel = kHighBits[(c[4] >> 4) & 3] | c[2];
    p.infoType = kHighBits[c[4] >> 6] | (c[3] & 15);
    return p;
}

IoFaults MakeFaults(const Plan &p) {
    IoFaults f;
    const uint32_t seed = p.readSeed;
    switch (p.readMode) {
    case 1: f.readLimit = [](uint32_t, uint32_t) { return 1u; }; break;
    case 2:
        f.readLimit = [seed](uint32_t call, uint32_t) {
            uint32_t h = (call + 1) * 2654435761u ^ seed * 40503u;
            return 1 + (h >> 7) % 300;
        };
        break;
    case 3:
        f.readLimit = [seed](uint32_t call, uint32_t wanted) { return call % 2 ? 1 + seed : wanted; };
        break;
    default: break;
    }
    const uint32_t at = p.faultCall;
    const bool persists = p.faultPersists;
    auto hit = [at, persists](uint32_t call) { return persists ? call >= at : call == at; };
    if (p.faultOp == 1) f.failRead = hit;
    if (p.faultOp == 2) f.failSeek = hit;
    if (p.faultOp == 3) f.failTell = hit;
    return f;
}

// The expected bytes of a line from the image description.
uint32_t LineBytesOf(const ImageDesc &d) {
    switch (d.dwBitsPerPixel) {
    case 1: return (d.dwWidth + 7) / 8;
    case 4: return (d.dwWidth + 1) / 2;
    case 8: return d.dwWidth;
    case 24: return 3 * d.dwWidth;
    default: Breach("bits per pixel " + HaveWant(d.dwBitsPerPixel, 8));
    }
}

bool Is(const RoutineCall &c, uint32_t id, std::initializer_list<uint32_t> args) {
    return c.id == id && c.args == RoutineArgs(args);
}

// VwGetRtns at any level: slots 0 to 17 always, 18 above level 18, 19 to 21
// above 21, 22 to 31 above 28, each as the full table has it; nothing else
// of the host's table changes.
void CheckGetRtns(const Filter &f, uint32_t level) {
    constexpr unsigned kSlots = VW_RTNS_SLOTS + 8; // a write past the last slot shows too
    void *table[kSlots];
    for (unsigned i = 0; i < kSlots; ++i) table[i] = reinterpret_cast<void *>(uintptr_t{0xA5A50000u} + i);
    f.x().VwGetRtns(reinterpret_cast<FilterRtns *>(table), level);
    const uint16_t l = static_cast<uint16_t>(level);
    const unsigned written = l > 28 ? 32 : l > 21 ? 22 : l > 18 ? 19 : 18;
    void *full[VW_RTNS_SLOTS];
    std::memcpy(full, &f.rtns(), sizeof full);
    for (unsigned i = 0; i < kSlots; ++i) {
        void *want = i < written ? full[i] : reinterpret_cast<void *>(uintptr_t{0xA5A50000u} + i);
        EXPECT_THAT(table[i] == want, "VwGetRtns level " + std::to_string(level) + " slot " + std::to_string(i));
    }
}

// The bytes VwGetInfo writes for each type: 1 to 13 answer, others write
// nothing and return 0. Each answer stays the same, and is the reference
// build's, but for the build's date and time, which only keep their shape.
constexpr uint8_t kInfoBytes[] = {0, 2, 2, 2, 2, 2, 2, 6, 12, 9, 2, 2, 4, 4};

void CheckGetInfo(const Filter &f, const Filter &ref, uint32_t type) {
    constexpr uint8_t kUntouched = 0xCC;
    uint8_t have[24], again[24], want[24];
    for (uint8_t *d : {have, again, want}) std::memset(d, kUntouched, sizeof have);
    const uint16_t rc = f.x().VwGetInfo(have, type);
    const uint16_t t = static_cast<uint16_t>(type);
    const bool known = t >= 1 && t <= 13;
    const std::string what = "VwGetInfo type " + std::to_string(type);
    EXPECT_THAT(rc == (known ? 1 : 0), what + " " + HaveWant(rc, known));
    const size_t n = known ? kInfoBytes[t] : 0;
    for (size_t i = n; i < sizeof have; ++i) EXPECT_THAT(have[i] == kUntouched, what + " wrote byte " + std::to_string(i));
    f.x().VwGetInfo(again, type);
    EXPECT_THAT(std::memcmp(have, again, sizeof have) == 0, what + " answered twice differently");
    if (t == VW_INFO_DATE || t == VW_INFO_TIME) {
        for (size_t i = 0; i + 1 < n; ++i) EXPECT_THAT(have[i] >= 0x20 && have[i] < 0x7F, what + " text");
        EXPECT_THAT(have[n - 1] == 0, what + " text ends in NUL");
        return;
    }
    ref.x().VwGetInfo(want, type);
    EXPECT_THAT(std::memcmp(have, want, sizeof have) == 0, what + " differs from the reference build");
}

// A step as two builds compare it: its routine calls by count and digest.
struct StepDigest {
    Call call;
    int32_t result;
    SaveData save;
    uint16_t linesBefore, linesAfter;
    size_t calls;
    uint64_t digest;
    bool operator==(const StepDigest &o) const {
        return call == o.call && result == o.result && std::memcmp(&save, &o.save, sizeof save) == 0 &&
               linesBefore == o.linesBefore && linesAfter == o.linesAfter && calls == o.calls &&
               digest == o.digest;
    }
};

// FNV-1a over every field of the step's routine calls.
uint64_t Digest(const std::vector<RoutineCall> &calls) {
    uint64_t h = 1469598103934665603u;
    auto mix = [&h](const void *p, size_t n) {
        for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const uint8_t *>(p)[i]) * 1099511628211u;
    };
    for (const RoutineCall &c : calls) {
        const uint32_t head[] = {c.id, static_cast<uint32_t>(c.args.size()), c.user1, c.user2,
                                 static_cast<uint32_t>(c.bytes.size())};
        mix(head, sizeof head);
        mix(c.args.begin(), c.args.size() * sizeof(uint32_t));
        mix(c.bytes.data(), c.bytes.size());
    }
    return h;
}

// The image a plain host gets (whole reads, no stops, no faults), read as
// far as a scenario can reach: one that stops every s lines makes at most
// kMaxReads reads of s lines each, so the whole read stops one line past
// that. A scenario's line, end or failure within its reach is then decided
// by these lines exactly as by all of them.
DecodeResult WholeRead(const Filter &f, const Plan &p) {
    MemoryFile plain(p.head);
    plain.logging = false;
    DecodeOptions o;
    o.fileType = p.fileType;
    if (p.stopEvery != 0) {
        o.stopEvery = kMaxReads * p.stopEvery + 1;
        o.maxReads = 1;
    }
    return Decode(f, plain, o);
}

// One scenario on one build: the driver runs the host's calling order with
// the plan's stops, saves, restores, faults and growth, and every step it
// makes is checked as it completes. The steps are kept as digests, or whole
// (full) to show where two builds part.
class Scenario {
public:
    Scenario(const Filter &f, const Plan &p, const DecodeResult *whole, bool full = false);
    void Run();
    const std::vector<StepDigest> &digests() const { return digests_; }
    std::vector<Step> &steps() { return d_.transcript(); }
    const std::vector<IoCall> &io() const { return file_.log; }

private:
    static DriverOptions OptionsFor(const Plan &p, bool full);
    void Check(const Step &s);
    void CheckOpen(const Step &s);
    void CheckSection(const Step &s);
    void CheckRead(const Step &s);
    void CheckSeek(const Step &s);
    void CheckInitSaveData();
    void CheckInitProcData();
    Move Next(ReadEnd e);
    Move AfterFailure();
    Move AfterCompletion();
    bool Act(Action a);
    bool Restart(const SaveData &s);

    const Plan &p_;
    const DecodeResult *whole_;
    MemoryFile file_;
    Driver d_;
    ImageDesc desc_{};
    int32_t lastAnswer_ = 0;
    bool open_ = false;     // a stream is open on the instance
    bool failed_ = false;   // reading failed; lasts until the next open
    bool complete_ = false; // the position holds every line
    bool grown_ = false;
    unsigned opens_ = 0, restarts_ = 0, rewinds_ = 0, stops_ = 0;
    unsigned failedReads_ = 0, completeReads_ = 0; // in a row
    unsigned stopAnswers_ = 0; // in the read under way
    std::vector<StepDigest> digests_;
};

DriverOptions Scenario::OptionsFor(const Plan &p, bool full) {
    DriverOptions o;
    o.fileType = p.fileType;
    o.idHighBits = p.idHighBits;
    o.fixedUserWords = true;
    o.user1 = kUser1;
    o.user2 = kUser2;
    o.keepCalls = true;
    o.keepLines = false;
    o.keepTranscript = full;
    o.describeEveryOpen = true;
    o.maxReads = kMaxReads;
    return o;
}

Scenario::Scenario(const Filter &f, const Plan &p, const DecodeResult *whole, bool full)
    : p_(p), whole_(whole), file_(p.head), d_(f, file_, OptionsFor(p, full)) {
    file_.faults = MakeFaults(p);
    file_.log.reserve(2048); // most scenarios log fewer calls: no growth on the way
    d_.hooks.answer = [this](uint32_t kind, uint32_t seen) -> int32_t {
        if (kind != SO_BOUNDARY_LINE) return 0;
        const bool stop = p_.stopEvery != 0 && seen % p_.stopEvery == 0;
        lastAnswer_ = stop ? p_.stopAnswer : p_.goAnswer;
        stopAnswers_ += stop;
        if (stop && p_.saveInBoundary) d_.Save(); // a host may save from here
        return lastAnswer_;
    };
    d_.hooks.observe = [this](const Step &s) {
        Check(s);
        digests_.push_back({s.call, s.result, s.save, s.linesBefore, s.linesAfter, s.calls.size(), Digest(s.calls)});
    };
    d_.hooks.opened = [this] {
        d_.Save(); // right after the open: the first raster byte, line 0
        return true;
    };
    d_.hooks.next = [this](ReadEnd e) { return Next(e); };
    d_.hooks.grow = [this] {
        if (!grown_) file_.Append(p_.tail);
        grown_ = true;
        return true;
    };
}

// Every step: the routines it called carry the instance's user words, and
// each entry point calls only the routines it may.
void Scenario::Check(const Step &s) {
    for (const RoutineCall &c : s.calls)
        EXPECT_THAT(c.user1 == kUser1 && c.user2 == kUser2, "a routine called without the instance's user words");
    switch (s.call) {
    case Call::kOpen: return CheckOpen(s);
    case Call::kSection: return CheckSection(s);
    case Call::kRead: return CheckRead(s);
    case Call::kSeek: return CheckSeek(s);
    case Call::kTell:
        EXPECT_THAT(s.result == 0, "VwStreamTell " + HaveWant(s.result, 0));
        EXPECT_THAT(s.calls.empty(), "an output routine called from VwStreamTell");
        return;
    case Call::kClose:
        open_ = false;
        EXPECT_THAT(s.calls.empty(), "an output routine called from VwStreamClose");
        return;
    case Call::kLocalDown:
        EXPECT_THAT(d_.handedBack() == file_.handle(), "VwLocalDown handed back another file object");
        EXPECT_THAT(s.calls.empty(), "an output routine called from VwLocalDown");
        return;
    }
}

// Only SoFail(1) may come from an open, and only with a refusal.
void Scenario::CheckOpen(const Step &s) {
    const int32_t rc = s.result;
    EXPECT_THAT(rc == 0 || rc == -1, "VwStreamOpen " + HaveWant(rc, 0));
    if (whole_ != nullptr && p_.EndIsExact() && opens_ == 0)
        EXPECT_THAT(rc == whole_->openResult, "open " + HaveWant(rc, whole_->openResult));
    ++opens_;
    for (const RoutineCall &c : s.calls)
        EXPECT_THAT(Is(c, SO_FAIL, {SO_FAIL_BADFORMAT}) && rc == -1, "open called " + ToString(c));
    EXPECT_THAT(s.calls.size() <= 1, "SoFail(1) " + HaveWant(s.calls.size(), 1) + " times");
    if (p_.RefusedType()) EXPECT_THAT(rc == -1, "open of file type " + std::to_string(p_.fileType) + HaveWant(rc, -1));
    open_ = rc == 0;
    if (rc != 0) return;
    failed_ = false; // an open starts afresh
    complete_ = false;
    const FileInfo &info = d_.info();
    EXPECT_THAT(info.dwKind == 4 && info.dwFlags == 0x30100, "FileInfo kind/flags");
    static const char *const kNames[] = {"Pbm", "Pgm", "Ppm"};
    EXPECT_THAT(std::strcmp(info.szTypeName, kNames[p_.fileType - VW_FILETYPE_PBM]) == 0,
                std::string("type name have ") + info.szTypeName);
}

// The section kind, then the image description.
void Scenario::CheckSection(const Step &s) {
    EXPECT_THAT(s.result == 0, "VwStreamSection " + HaveWant(s.result, 0));
    EXPECT_THAT(s.calls.size() == 2, "section routine calls " + HaveWant(s.calls.size(), 2));
    EXPECT_THAT(Is(s.calls[0], SO_SECTIONKIND, {4, 0, 0}), "first section call " + ToString(s.calls[0]));
    EXPECT_THAT(s.calls[1].id == SO_IMAGEDESC && s.calls[1].bytes.size() == sizeof(ImageDesc),
                "second section call " + ToString(s.calls[1]));
    std::memcpy(&desc_, s.calls[1].bytes.data(), sizeof desc_);
    const ImageDesc &d = desc_;
    EXPECT_THAT(d.dwSize == 52 && d.dwWidth2 == d.dwWidth && d.dwOne1 == 1 && d.dwOne2 == 1 &&
                    d.dwZero1 == 0 && d.dwZero2 == 0,
                "image description constants");
    for (uint8_t b : d.abZero) EXPECT_THAT(b == 0, "image description zero bytes");
    EXPECT_THAT(d_.lineBytes() == LineBytesOf(d), "line bytes " + HaveWant(d_.lineBytes(), LineBytesOf(d)));
}

// One VwStreamRead: (SoLineOut, SoBoundary(8))* then SoBoundary(2) when the
// image is complete, SoFail(2) with -1 when data ran out, or nothing after a
// stop. A complete position only repeats the end notice, a failed stream
// only SoFail(2), and with no stream open nothing is read or called.
void Scenario::CheckRead(const Step &s) {
    const int32_t rc = s.result;
    const std::vector<RoutineCall> &calls = s.calls;
    // A stop answer ends the read: only its last line may have had one.
    const unsigned stopAnswers = stopAnswers_;
    stopAnswers_ = 0;
    EXPECT_THAT(stopAnswers <= 1, "a read went on after a stop answer");
    EXPECT_THAT(rc == 0 || rc == -1, "VwStreamRead " + HaveWant(rc, 0));
    if (!open_) {
        EXPECT_THAT(rc == -1 && calls.empty(), "a read with no stream open " + HaveWant(rc, -1));
        return;
    }
    if (complete_) {
        EXPECT_THAT(rc == 0 && calls.size() == 1 && Is(calls[0], SO_BOUNDARY, {SO_BOUNDARY_END, 0}),
                    "a complete stream must only repeat SoBoundary(2)");
        return;
    }
    if (failed_) {
        EXPECT_THAT(rc == -1 && calls.size() == 1 && Is(calls[0], SO_FAIL, {SO_FAIL_SHORTDATA}),
                    "a failed stream must only repeat SoFail(2)");
        EXPECT_THAT(s.linesAfter == s.linesBefore, "a failed read counted lines");
        return;
    }
    size_t i = 0;
    uint32_t lines = 0;
    for (; i + 1 < calls.size() && calls[i].id == SO_LINEOUT; i += 2) {
        EXPECT_THAT(calls[i].bytes.size() == d_.lineBytes(), "line size");
        EXPECT_THAT(Is(calls[i + 1], SO_BOUNDARY, {SO_BOUNDARY_LINE, 0}),
                    "after SoLineOut came " + ToString(calls[i + 1]));
        const uint32_t k = s.linesBefore + lines++;
        EXPECT_THAT(k < desc_.dwHeight, "line " + std::to_string(k) + " of " + std::to_string(desc_.dwHeight));
        if (whole_ != nullptr)
            EXPECT_THAT(k < whole_->lines.size() && calls[i].bytes == whole_->lines[k],
                        "line " + std::to_string(k) + " differs from a whole-read decode");
    }
    const size_t rest = calls.size() - i;
    const uint16_t after = s.linesAfter;
    EXPECT_THAT(after == s.linesBefore + lines, "wLinesDone " + HaveWant(after, s.linesBefore + lines));
    if (rc == -1) {
        EXPECT_THAT(rest == 1 && Is(calls[i], SO_FAIL, {SO_FAIL_SHORTDATA}),
                    "a failed read must end in SoFail(2) alone");
        EXPECT_THAT(after < desc_.dwHeight, "failed with every line delivered");
        if (whole_ != nullptr && p_.EndIsExact())
            EXPECT_THAT(!whole_->complete && after == whole_->lines.size(),
                        "failed at line " + HaveWant(after, whole_->lines.size()));
        failed_ = true;
        return;
    }
    if (rest == 1) {
        EXPECT_THAT(Is(calls[i], SO_BOUNDARY, {SO_BOUNDARY_END, 0}), "read ended with " + ToString(calls[i]));
        EXPECT_THAT(after >= desc_.dwHeight, "end notice at line " + HaveWant(after, desc_.dwHeight));
        if (whole_ != nullptr) EXPECT_THAT(whole_->complete, "complete where a whole read fails");
        complete_ = true;
        return;
    }
    EXPECT_THAT(rest == 0 && lines > 0, "a read that neither ended, failed nor stopped");
    EXPECT_THAT(static_cast<uint16_t>(lastAnswer_) == SO_BOUNDARY_STOP && stopAnswers == 1,
                "returned without a stop answer");
}

// A failed seek leaves the reader at the target; the next refill seeks
// again. Restoring a count at the height makes the position complete.
void Scenario::CheckSeek(const Step &s) {
    EXPECT_THAT(s.result == 0 || s.result == -1, "VwStreamSeek " + HaveWant(s.result, 0));
    EXPECT_THAT(s.result == 0 || p_.faultOp == 2, "VwStreamSeek failed with no failing host seek");
    EXPECT_THAT(s.calls.empty(), "an output routine called from VwStreamSeek");
    complete_ = s.save.wLinesDone >= desc_.dwHeight;
}

bool Scenario::Restart(const SaveData &s) {
    ++restarts_;
    if (d_.Restart(s)) return true;
    EXPECT_THAT(d_.instance() != nullptr && d_.instance()->ok(),
                "VwAllocProc or VwLocalUp gave nothing with memory to spare");
    // Only growth or a host fault can change what the header says.
    EXPECT_THAT(grown_ || p_.faultOp != 0, "a reopen refused a file the first open took");
    return false;
}

// The host's move at a stop (or after the end). False ends the scenario.
bool Scenario::Act(Action a) {
    switch (a) {
    case kGoOn: return true;
    case kSave: return d_.Do(Move::kSave);
    case kRestoreLast: return d_.Do(Move::kRestoreLast);
    case kRestoreOldest: return ++rewinds_ > kMaxRewinds || d_.Do(Move::kRestoreFirst);
    case kRestartHere: return restarts_ >= kMaxRestarts || Restart(d_.Save());
    case kRestartOldest: {
        if (restarts_ >= kMaxRestarts || ++rewinds_ > kMaxRewinds) return true;
        const SaveData first = d_.saves().front();
        return Restart(first);
    }
    case kGrow: return d_.Do(Move::kGrow);
    case kReopen:
        if (restarts_ >= kMaxRestarts) return true;
        ++restarts_;
        if (d_.Do(Move::kReopen)) return true;
        EXPECT_THAT(grown_ || p_.faultOp != 0, "a reopen refused a file the first open took");
        return false;
    }
    return true;
}

// Failed lasts until the next open: the stream fails again at once, and
// again after a restore; then a host that waits for a growing file resumes
// on a new instance from its last save.
Move Scenario::AfterFailure() {
    ++failedReads_;
    if (failedReads_ == 1) return Move::kGoOn;
    if (failedReads_ == 2) {
        d_.Do(Move::kRestoreFirst);
        if (!complete_) return Move::kGoOn; // a position with every line counted is complete
    }
    failedReads_ = 0;
    if (grown_ || p_.tail.empty() || restarts_ >= kMaxRestarts) return Move::kEnd;
    d_.Do(Move::kGrow);
    const SaveData last = d_.saves().back();
    return Restart(last) ? Move::kGoOn : Move::kEnd;
}

// Complete lasts: the end notice comes again; the script may go back.
Move Scenario::AfterCompletion() {
    if (++completeReads_ == 1) return Move::kGoOn;
    completeReads_ = 0;
    if (rewinds_ >= kMaxRewinds || p_.script[stops_ % 8] != kRestoreOldest) return Move::kEnd;
    return Act(p_.script[stops_++ % 8]) ? Move::kGoOn : Move::kEnd;
}

Move Scenario::Next(ReadEnd e) {
    if (e == ReadEnd::kFailed) return AfterFailure();
    if (e == ReadEnd::kComplete) return AfterCompletion();
    if (p_.initSaveData) CheckInitSaveData();
    return Act(p_.script[stops_++ % 8]) ? Move::kGoOn : Move::kEnd;
}

// InitSaveData clears the line count alone; the host then puts it back.
void Scenario::CheckInitSaveData() {
    const Filter &f = d_.filter();
    FilterProc *proc = d_.instance()->proc();
    SaveData before{}, after{};
    f.rtns().VwGetData(&before, proc);
    f.x().InitSaveData(proc);
    f.rtns().VwGetData(&after, proc);
    EXPECT_THAT(after.wLinesDone == 0, "InitSaveData left the count at " + std::to_string(after.wLinesDone));
    EXPECT_THAT(after.dwSavePos == before.dwSavePos && after.wReserved == before.wReserved,
                "InitSaveData changed more than the count");
    f.rtns().VwSetData(&before, proc);
}

// InitProcData on a closed stream clears exactly ProcData: the routines and
// user words stay, and a read then finds no line buffer.
void Scenario::CheckInitProcData() {
    FilterProc *proc = d_.instance()->proc();
    const auto *b = reinterpret_cast<const uint8_t *>(proc);
    const std::vector<uint8_t> rest(b + sizeof(ProcData), b + sizeof(FilterProc));
    d_.filter().x().InitProcData(proc);
    for (size_t i = 0; i < sizeof(ProcData); ++i) EXPECT_THAT(b[i] == 0, "InitProcData left byte " + std::to_string(i));
    EXPECT_THAT(std::equal(rest.begin(), rest.end(), b + sizeof(ProcData)), "InitProcData wrote past ProcData");
    d_.Read();
}

void Scenario::Run() {
    if (d_.Run() == ReadEnd::kFailed && d_.openResult() != 0) {
        EXPECT_THAT(d_.instance() != nullptr && d_.instance()->ok(),
                    "VwAllocProc or VwLocalUp gave nothing with memory to spare");
        d_.Read(); // refused: nothing to read, and nothing is delivered
    }
    d_.Close();
    if (p_.initProcData && d_.instance() != nullptr && d_.instance()->ok()) CheckInitProcData();
    d_.Down();
    if (p_.RefusedType()) EXPECT_THAT(file_.log.empty(), "a refused file type read the file");
}

// The builds under test, the per-pixel reference first; each other one is
// compared with it. VS_PBM_FUZZ_BUILDS lists their paths (":" between
// them), at run time or as built. Loaded once, freed at exit.
std::vector<std::unique_ptr<Filter>> &Builds() {
    static std::vector<std::unique_ptr<Filter>> builds;
    return builds;
}

void LoadBuilds() {
    const char *env = std::getenv("VS_PBM_FUZZ_BUILDS");
    const std::string list = env != nullptr && *env != '\0' ? env : VS_PBM_FUZZ_BUILDS;
    for (size_t at = 0; at <= list.size();) {
        size_t end = list.find(':', at);
        if (end == std::string::npos) end = list.size();
        const std::string path = list.substr(at, end - at);
        at = end + 1;
        if (path.empty()) continue;
        std::string err;
        std::unique_ptr<Filter> f = Filter::Load(path, &err);
        if (!f) {
            std::fprintf(stderr, "pnm_fuzz: cannot load %s: %s\n", path.c_str(), err.c_str());
            std::exit(2);
        }
        Builds().push_back(std::move(f));
    }
    if (Builds().size() < 2) {
        std::fprintf(stderr, "pnm_fuzz: %zu builds in \"%s\", want the reference and at least one more\n",
                     Builds().size(), list.c_str());
        std::exit(2);
    }
}

// A build's steps and file calls against the reference build's; where they
// part, both run again with every step kept, to name the first difference.
void Compare(const Filter &build, const Plan &plan, const DecodeResult *whole, Scenario &have, Scenario &want) {
    if (have.digests() == want.digests() && have.io() == want.io()) return;
    Scenario haveFull(build, plan, whole, true), wantFull(*Builds().front(), plan, whole, true);
    haveFull.Run();
    wantFull.Run();
    std::string d = FirstDifference("step", haveFull.steps(), wantFull.steps());
    if (d.empty()) d = FirstDifference("host call", have.io(), want.io());
    Breach(build.path() + " against the reference build: " + (d.empty() ? "step digests differ" : d));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (Builds().empty()) LoadBuilds();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    LLVMFuzzerInitialize(nullptr, nullptr);
    const Plan plan = MakePlan(data, size);
    const Filter &ref = *Builds().front();
    for (const auto &f : Builds()) {
        if (plan.getRtns) CheckGetRtns(*f, plan.rtnsLevel);
        if (plan.getInfo) CheckGetInfo(*f, ref, plan.infoType);
    }
    std::unique_ptr<DecodeResult> whole;
    if (plan.LinesAreExact() && !plan.RefusedType()) whole = std::make_unique<DecodeResult>(WholeRead(ref, plan));
    Scenario want(ref, plan, whole.get());
    want.Run();
    for (size_t i = 1; i < Builds().size(); ++i) {
        Scenario have(*Builds()[i], plan, whole.get());
        have.Run();
        Compare(*Builds()[i], plan, whole.get(), have, want);
    }
    return 0;
}
