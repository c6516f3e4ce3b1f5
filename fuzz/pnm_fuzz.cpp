// pnm_fuzz.cpp - one fuzz input drives the host's whole calling order on both
// builds of the filter (fast delivery and per-pixel reference) and checks the
// filter's promises on every step, aborting on the first breach.
//
// Input layout: kControlBytes leading bytes choose how the host behaves, the
// rest is the file.
//   c0  bits 0-2 file type (0,6,7 identify; 1-3 Pbm/Pgm/Ppm; 4 identified id
//       with high bits set; 5 an id the filter must refuse), bit 3 save inside
//       SoBoundary, bit 4 the fault persists, bit 5 stop answered as 0x10001,
//       bit 6 "go on" answered as 0x10000
//   c1  stop after every (c1 & 15) lines; 0 never
//   c2  read lengths: bits 0-1 whole / one byte / hashed short / alternating
//   c3  fault: bits 0-1 none / read / seek / tell fails, bits 2-7 at that call
//   c4  the file's tail held back until the host lets it grow (c4/255 of it)
//   c5..c7  what the host does at each stop, 3 bits per stop, cycled
#include "hostfile.h"
#include "loader.h"
#include "recorder.h"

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

    // Every line delivered must be the line of a whole-read decode when no
    // fault can move the data (a refill's failed seek reads elsewhere) and
    // the file does not change. A failed read may only end the stream early.
    bool LinesAreExact() const { return faultOp != 2 && tail.empty(); }
    // ... and the stream ends where a whole-read decode ends when no read fails.
    bool EndIsExact() const { return LinesAreExact() && faultOp != 1; }
};

uint16_t ChooseFileType(uint8_t c0, const std::vector<uint8_t> &file) {
    uint16_t id = IdentifyFileType(file.data(), file.size());
    if (id == 0) id = VW_FILETYPE_PBM;
    switch (c0 & 7) {
    case 1: return VW_FILETYPE_PBM;
    case 2: return VW_FILETYPE_PGM;
    case 3: return VW_FILETYPE_PPM;
    case 4: return id; // the 0x10000 is added at the call: only the low 16 bits count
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

// What the host saw, in order, for comparing the two builds.
struct Event {
    uint32_t kind; // 0: an entry point's result; otherwise an output routine id
    std::vector<uint32_t> args;
    std::vector<uint8_t> bytes;
    bool operator==(const Event &o) const {
        return kind == o.kind && args == o.args && bytes == o.bytes;
    }
};

enum EntryId : uint32_t { kOpen = 1, kSection, kRead, kTell, kSeek, kLocalDown };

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

// One scenario on one build: the host's calling order with the plan's stops,
// saves, restores, faults and growth.
class Scenario {
public:
    Scenario(const Filter &f, const Plan &p, const DecodeResult *whole)
        : f_(f), p_(p), whole_(whole), file_(p.head) {
        file_.faults = MakeFaults(p);
    }

    void Run();
    std::vector<Event> events;
    std::vector<IoCall> ioLog() const { return file_.log; }
    std::vector<std::vector<uint8_t>> image; // line k as last delivered

private:
    void NewInstance();
    void CloseStream();
    bool OpenAndDescribe();
    std::vector<RoutineCall> Take();
    void Entry(EntryId id, int32_t result) { events.push_back({0, {id, uint32_t(result)}, {}}); }
    SaveData Save();
    int32_t Restore(const SaveData &s);
    uint16_t LinesDone();
    void CheckRead(int32_t rc, uint16_t before);
    void CheckStaysFailed();
    void CheckStaysComplete();
    bool Act(Action a);
    void Restart(const SaveData &s);

    const Filter &f_;
    const Plan &p_;
    const DecodeResult *whole_;
    MemoryFile file_;
    std::unique_ptr<Instance> inst_;
    ImageDesc desc_{};
    uint32_t lineBytes_ = 0;
    std::vector<SaveData> saves_;
    int32_t lastAnswer_ = 0;
    bool failed_ = false, complete_ = false, grown_ = false;
    unsigned restarts_ = 0, rewinds_ = 0, stops_ = 0;
};

std::vector<RoutineCall> Scenario::Take() {
    std::vector<RoutineCall> calls = std::move(inst_->rec().calls);
    inst_->rec().calls.clear();
    for (const RoutineCall &c : calls) {
        EXPECT_THAT(c.user1 == inst_->rec().proc()->dwUser1 && c.user2 == inst_->rec().proc()->dwUser2,
                    "a routine called without the instance's user words");
        events.push_back({c.id, c.args, c.bytes});
    }
    return calls;
}

// The open is made here with the id's high bits, so the close is too.
void Scenario::CloseStream() {
    if (!inst_) return;
    inst_->r().VwStreamClose(inst_->hChar(), inst_->proc());
    EXPECT_THAT(Take().empty(), "an output routine called from VwStreamClose");
}

void Scenario::NewInstance() {
    CloseStream();
    inst_.reset();
    inst_ = std::make_unique<Instance>(f_, file_);
    EXPECT_THAT(inst_->ok(), "VwAllocProc or VwLocalUp gave nothing with memory to spare");
    Recorder &rec = inst_->rec();
    rec.keepCalls = true;
    rec.boundary = [this](uint32_t kind, uint32_t seen) -> int32_t {
        if (kind != SO_BOUNDARY_LINE) return 0;
        const bool stop = p_.stopEvery != 0 && seen % p_.stopEvery == 0;
        lastAnswer_ = stop ? p_.stopAnswer : p_.goAnswer;
        if (stop && p_.saveInBoundary) saves_.push_back(Save()); // a host may save from here
        return lastAnswer_;
    };
}

SaveData Scenario::Save() {
    const int32_t rc = inst_->r().VwStreamTell(inst_->hChar(), inst_->proc());
    EXPECT_THAT(rc == 0, "VwStreamTell " + HaveWant(rc, 0));
    SaveData s{};
    inst_->r().VwGetData(&s, inst_->proc());
    events.push_back({0, {kTell, s.dwSavePos, s.wLinesDone, s.wReserved}, {}});
    return s;
}

uint16_t Scenario::LinesDone() {
    SaveData s{};
    inst_->r().VwGetData(&s, inst_->proc());
    return s.wLinesDone;
}

int32_t Scenario::Restore(const SaveData &s) {
    const int32_t rc = inst_->Seek(s);
    EXPECT_THAT(rc == 0 || rc == -1, "VwStreamSeek " + HaveWant(rc, 0));
    EXPECT_THAT(rc == 0 || p_.faultOp == 2, "VwStreamSeek failed with no failing host seek");
    EXPECT_THAT(Take().empty(), "an output routine called from VwStreamSeek");
    Entry(kSeek, rc);
    // A failed seek leaves the reader at the target; the next refill seeks again.
    complete_ = s.wLinesDone >= desc_.dwHeight;
    return rc;
}

// Open and section: only SoFail(1) may come from an open, and only the section
// kind and the image description from the section.
bool Scenario::OpenAndDescribe() {
    FileInfo info{};
    const size_t ioBefore = file_.log.size();
    const int32_t rc =
        inst_->r().VwStreamOpen(inst_->hChar(), p_.fileType | p_.idHighBits, 0, &info, inst_->proc());
    EXPECT_THAT(rc == 0 || rc == -1, "VwStreamOpen " + HaveWant(rc, 0));
    if (whole_ != nullptr && p_.EndIsExact() && restarts_ == 0)
        EXPECT_THAT(rc == whole_->openResult, "open " + HaveWant(rc, whole_->openResult));
    Entry(kOpen, rc);
    const std::vector<RoutineCall> calls = Take();
    for (const RoutineCall &c : calls) {
        EXPECT_THAT(c.id == SO_FAIL && c.args == std::vector<uint32_t>{SO_FAIL_BADFORMAT} && rc == -1,
                    "open called " + ToString(c));
    }
    EXPECT_THAT(calls.size() <= 1, "SoFail(1) " + HaveWant(calls.size(), 1) + " times");
    if (p_.fileType < VW_FILETYPE_PBM || p_.fileType > VW_FILETYPE_PPM) {
        EXPECT_THAT(rc == -1, "open of file type " + std::to_string(p_.fileType) + HaveWant(rc, -1));
        EXPECT_THAT(file_.log.size() == ioBefore, "a refused file type read the file");
    }
    if (rc != 0) return false;
    EXPECT_THAT(info.dwKind == 4 && info.dwFlags == 0x30100, "FileInfo kind/flags");
    static const char *const kNames[] = {"Pbm", "Pgm", "Ppm"};
    EXPECT_THAT(std::strcmp(info.szTypeName, kNames[p_.fileType - VW_FILETYPE_PBM]) == 0,
                std::string("type name have ") + info.szTypeName);

    const int32_t rs = inst_->Section();
    EXPECT_THAT(rs == 0, "VwStreamSection " + HaveWant(rs, 0));
    Entry(kSection, rs);
    const std::vector<RoutineCall> sec = Take();
    EXPECT_THAT(sec.size() == 2, "section routine calls " + HaveWant(sec.size(), 2));
    EXPECT_THAT(sec[0].id == SO_SECTIONKIND && sec[0].args == (std::vector<uint32_t>{4, 0, 0}),
                "first section call " + ToString(sec[0]));
    EXPECT_THAT(sec[1].id == SO_IMAGEDESC && sec[1].bytes.size() == sizeof(ImageDesc),
                "second section call " + ToString(sec[1]));
    std::memcpy(&desc_, sec[1].bytes.data(), sizeof desc_);
    const ImageDesc &d = desc_;
    EXPECT_THAT(d.dwSize == 52 && d.dwWidth2 == d.dwWidth && d.dwOne1 == 1 && d.dwOne2 == 1 &&
                    d.dwZero1 == 0 && d.dwZero2 == 0,
                "image description constants");
    for (uint8_t b : d.abZero) EXPECT_THAT(b == 0, "image description zero bytes");
    lineBytes_ = inst_->proc()->ProcData.dwLineBytes;
    EXPECT_THAT(lineBytes_ == LineBytesOf(d), "line bytes " + HaveWant(lineBytes_, LineBytesOf(d)));
    return true;
}

// One VwStreamRead: (SoLineOut, SoBoundary(8))* then SoBoundary(2) when the
// image is complete, SoFail(2) with -1 when data ran out, or nothing after a stop.
void Scenario::CheckRead(int32_t rc, uint16_t before) {
    EXPECT_THAT(rc == 0 || rc == -1, "VwStreamRead " + HaveWant(rc, 0));
    Entry(kRead, rc);
    const std::vector<RoutineCall> calls = Take();
    size_t i = 0;
    uint32_t lines = 0;
    for (; i + 1 < calls.size() && calls[i].id == SO_LINEOUT; i += 2) {
        EXPECT_THAT(calls[i].bytes.size() == lineBytes_, "line size");
        EXPECT_THAT(calls[i + 1].id == SO_BOUNDARY &&
                        calls[i + 1].args == (std::vector<uint32_t>{SO_BOUNDARY_LINE, 0}),
                    "after SoLineOut came " + ToString(calls[i + 1]));
        const uint32_t k = before + lines++;
        EXPECT_THAT(k < desc_.dwHeight, "line " + std::to_string(k) + " of " +
                                            std::to_string(desc_.dwHeight));
        if (image.size() <= k) image.resize(k + 1);
        image[k] = calls[i].bytes;
        if (whole_ != nullptr)
            EXPECT_THAT(k < whole_->lines.size() && image[k] == whole_->lines[k],
                        "line " + std::to_string(k) + " differs from a whole-read decode");
    }
    const size_t rest = calls.size() - i;
    const uint16_t after = LinesDone();
    EXPECT_THAT(after == before + lines, "wLinesDone " + HaveWant(after, before + lines));
    if (rc == -1) {
        EXPECT_THAT(rest == 1 && calls[i].id == SO_FAIL &&
                        calls[i].args == std::vector<uint32_t>{SO_FAIL_SHORTDATA},
                    "a failed read must end in SoFail(2) alone");
        EXPECT_THAT(after < desc_.dwHeight, "failed with every line delivered");
        if (whole_ != nullptr && p_.EndIsExact())
            EXPECT_THAT(!whole_->complete && after == whole_->lines.size(),
                        "failed at line " + HaveWant(after, whole_->lines.size()));
        failed_ = true;
        return;
    }
    if (rest == 1) {
        EXPECT_THAT(calls[i].id == SO_BOUNDARY &&
                        calls[i].args == (std::vector<uint32_t>{SO_BOUNDARY_END, 0}),
                    "read ended with " + ToString(calls[i]));
        EXPECT_THAT(after >= desc_.dwHeight, "end notice at line " + HaveWant(after, desc_.dwHeight));
        if (whole_ != nullptr) EXPECT_THAT(whole_->complete, "complete where a whole read fails");
        complete_ = true;
        return;
    }
    EXPECT_THAT(rest == 0 && lines > 0, "a read that neither ended, failed nor stopped");
    EXPECT_THAT(static_cast<uint16_t>(lastAnswer_) == SO_BOUNDARY_STOP,
                "returned without a stop answer");
}

// Failed lasts until the next open: every read fails at once, even after a restore.
void Scenario::CheckStaysFailed() {
    for (int n = 0; n < 2; ++n) {
        if (n == 1 && !saves_.empty()) {
            Restore(saves_.front());
            if (complete_) return; // a position with every line counted is complete
        }
        const uint16_t before = LinesDone();
        const int32_t rc = inst_->Read();
        EXPECT_THAT(rc == -1, "read after a failure " + HaveWant(rc, -1));
        Entry(kRead, rc);
        const std::vector<RoutineCall> calls = Take();
        EXPECT_THAT(calls.size() == 1 && calls[0].id == SO_FAIL && calls[0].args[0] == 2,
                    "a failed stream must only repeat SoFail(2)");
        EXPECT_THAT(LinesDone() == before, "a failed read counted lines");
    }
}

void Scenario::CheckStaysComplete() {
    const int32_t rc = inst_->Read();
    EXPECT_THAT(rc == 0, "read after completion " + HaveWant(rc, 0));
    Entry(kRead, rc);
    const std::vector<RoutineCall> calls = Take();
    EXPECT_THAT(calls.size() == 1 && calls[0].id == SO_BOUNDARY && calls[0].args[0] == SO_BOUNDARY_END,
                "a complete stream must only repeat SoBoundary(2)");
}

void Scenario::Restart(const SaveData &s) {
    ++restarts_;
    NewInstance();
    if (!OpenAndDescribe()) {
        // Only growth can change what the header says.
        EXPECT_THAT(grown_ || p_.faultOp != 0, "a reopen refused a file the first open took");
        failed_ = true;
        return;
    }
    failed_ = false;
    Restore(s);
}

// The host's move at a stop (or after the end). False ends the scenario.
bool Scenario::Act(Action a) {
    switch (a) {
    case kGoOn: return true;
    case kSave: saves_.push_back(Save()); return true;
    case kRestoreLast: Restore(saves_.back()); return true;
    case kRestoreOldest:
        if (++rewinds_ > kMaxRewinds) return true;
        Restore(saves_.front());
        return true;
    case kRestartHere: {
        if (restarts_ >= kMaxRestarts) return true;
        const SaveData s = Save();
        Restart(s);
        return !failed_;
    }
    case kRestartOldest:
        if (restarts_ >= kMaxRestarts || ++rewinds_ > kMaxRewinds) return true;
        Restart(saves_.front());
        return !failed_;
    case kGrow:
        if (!grown_) file_.Append(p_.tail);
        grown_ = true;
        return true;
    case kReopen: {
        if (restarts_ >= kMaxRestarts) return true;
        ++restarts_;
        const SaveData s = Save();
        // An open reads the header where the reader stands: back to byte 0 first.
        Restore(SaveData{});
        CloseStream();
        if (!OpenAndDescribe()) {
            EXPECT_THAT(grown_ || p_.faultOp != 0, "a reopen refused a file the first open took");
            return false;
        }
        Restore(s);
        return true;
    }
    }
    return true;
}

void Scenario::Run() {
    NewInstance();
    const BlockHandle hBlock = file_.handle();
    if (OpenAndDescribe()) {
        saves_.push_back(Save()); // right after the open: the first raster byte, line 0
        for (unsigned reads = 0; reads < kMaxReads; ++reads) {
            const uint16_t before = LinesDone();
            lastAnswer_ = 0;
            CheckRead(inst_->Read(), before);
            if (failed_) {
                CheckStaysFailed();
                // A host that waits for a growing file, then resumes on a new instance.
                if (grown_ || p_.tail.empty() || restarts_ >= kMaxRestarts) break;
                Act(kGrow);
                Restart(saves_.back());
                if (failed_) break;
                continue;
            }
            if (complete_) {
                CheckStaysComplete();
                if (rewinds_ >= kMaxRewinds || p_.script[stops_ % 8] != kRestoreOldest) break;
            }
            if (!Act(p_.script[stops_++ % 8])) break;
        }
    } else {
        // Refused: nothing to read, and nothing is delivered.
        const int32_t rc = inst_->Read();
        EXPECT_THAT(rc == -1, "read after a refused open " + HaveWant(rc, -1));
        Entry(kRead, rc);
        for (const RoutineCall &c : Take())
            EXPECT_THAT(c.id == SO_FAIL, "a refused stream called " + ToString(c));
    }
    CloseStream();
    const BlockHandle back = inst_->LocalDown();
    EXPECT_THAT(back == hBlock, "VwLocalDown handed back another file object");
    EXPECT_THAT(Take().empty(), "an output routine called from VwLocalDown");
    Entry(kLocalDown, 0);
    inst_.reset();
}

const Filter *g_fast = nullptr;
const Filter *g_ref = nullptr;

const Filter *LoadOrDie(const char *env, const char *fallback) {
    const char *path = std::getenv(env);
    if (path == nullptr || *path == '\0') path = fallback;
    std::string err;
    std::unique_ptr<Filter> f = Filter::Load(path, &err);
    if (!f) {
        std::fprintf(stderr, "pnm_fuzz: cannot load %s: %s\n", path, err.c_str());
        std::exit(2);
    }
    return f.release(); // kept for the life of the process
}

void Compare(const Scenario &fast, const Scenario &ref) {
    const size_t n = std::min(fast.events.size(), ref.events.size());
    for (size_t i = 0; i < n; ++i)
        if (!(fast.events[i] == ref.events[i]))
            Breach("event " + std::to_string(i) + " differs between the fast and the reference build");
    EXPECT_THAT(fast.events.size() == ref.events.size(),
                "events " + HaveWant(fast.events.size(), ref.events.size()));
    const std::vector<IoCall> a = fast.ioLog(), b = ref.ioLog();
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (!(a[i] == b[i]))
            Breach("host call " + std::to_string(i) + " have " + ToString(a[i]) + ", want " +
                   ToString(b[i]));
    EXPECT_THAT(a.size() == b.size(), "host calls " + HaveWant(a.size(), b.size()));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (g_fast != nullptr) return 0;
    g_fast = LoadOrDie("VS_PBM_LIBRARY", VS_PBM_LIBRARY_PATH);
    g_ref = LoadOrDie("VS_PBM_REF_LIBRARY", VS_PBM_REF_LIBRARY_PATH);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    LLVMFuzzerInitialize(nullptr, nullptr);
    const Plan plan = MakePlan(data, size);
    // The image a plain host gets: whole reads, no stops, no faults.
    std::unique_ptr<DecodeResult> whole;
    if (plan.LinesAreExact() && plan.fileType >= VW_FILETYPE_PBM && plan.fileType <= VW_FILETYPE_PPM) {
        MemoryFile plain(plan.head);
        DecodeOptions o;
        o.fileType = plan.fileType;
        whole = std::make_unique<DecodeResult>(Decode(*g_ref, plain, o));
    }
    Scenario ref(*g_ref, plan, whole.get());
    ref.Run();
    Scenario fast(*g_fast, plan, whole.get());
    fast.Run();
    Compare(fast, ref);
    return 0;
}
