/*
 * Runs a filter over a file and records what it sends back. Decode picks the file type, opens an
 * Instance and loops over reads, moving the results out of its Recorder after each. The filter
 * calls static functions, which find their Recorder through two user words in a map shared by all
 * recorders. Those words must therefore be unique among the recorders installed at one time.
 */
#include "recorder.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace vshost {

namespace {
// Guards both the map and g_nextUser.
std::mutex g_mutex;
std::map<std::pair<uint32_t, uint32_t>, Recorder *> &Registry() {
    static std::map<std::pair<uint32_t, uint32_t>, Recorder *> m;
    return m;
}
uint32_t g_nextUser = 0x5A000000;

// The callbacks differ in their parameters while VwSetSoRtn takes one pointer type. After this
// cast the compiler no longer checks that an id and its callback belong together.
template <typename Fn>
SoRtn AsRtn(Fn fn) {
    return reinterpret_cast<SoRtn>(fn);
}
} // namespace

// Gives the arguments first and the two user words last: a SO_FAIL call with code 3 and words 10
// and 20 reads "SoFail(3, 10, 20)". An unknown id 99 shows as "routine99".
std::string ToString(const RoutineCall &c) {
    static const std::map<uint32_t, const char *> kNames = {
        {SO_BOUNDARY, "SoBoundary"}, {SO_SECTIONKIND, "SoSectionKind"}, {SO_FAIL, "SoFail"},
        {SO_IMAGEDESC, "SoImageDesc"}, {SO_LINEOUT, "SoLineOut"}};
    const auto it = kNames.find(c.id);
    std::string s = it != kNames.end() ? it->second : "routine" + std::to_string(c.id);
    s += "(";
    for (uint32_t a : c.args) s += std::to_string(a) + ", ";
    s += std::to_string(c.user1) + ", " + std::to_string(c.user2) + ")";
    if (!c.bytes.empty()) s += " [" + std::to_string(c.bytes.size()) + " bytes]";
    return s;
}

Recorder::~Recorder() { Uninstall(); }

void Recorder::Install(const Filter &f, FilterProc *proc) {
    uint32_t u;
    {
        // Released before the other Install runs, which locks the same mutex: holding it there
        // would deadlock.
        std::lock_guard<std::mutex> lock(g_mutex);
        u = g_nextUser++;
    }
    Install(f, proc, u, ~u);
}

void Recorder::Install(const Filter &f, FilterProc *proc, uint32_t user1, uint32_t user2) {
    // Drops the entry under the old words, which would otherwise stay in the map and point here.
    Uninstall();
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Entered before the filter learns the words, so that a callback carrying them finds this
        // recorder.
        Registry()[{user1, user2}] = this;
    }
    registered_ = true;
    proc_ = proc;
    user1_ = user1;
    user2_ = user2;
    const FilterRtns &r = f.rtns();
    r.VwSetUser(user1, user2, proc);
    r.VwSetSoRtn(SO_BOUNDARY, AsRtn(&Recorder::SoBoundary), proc);
    r.VwSetSoRtn(SO_SECTIONKIND, AsRtn(&Recorder::SoSectionKind), proc);
    r.VwSetSoRtn(SO_FAIL, AsRtn(&Recorder::SoFail), proc);
    r.VwSetSoRtn(SO_IMAGEDESC, AsRtn(&Recorder::SoImageDesc), proc);
    r.VwSetSoRtn(SO_LINEOUT, AsRtn(&Recorder::SoLineOut), proc);
}

void Recorder::Uninstall() {
    if (!registered_) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = Registry().find({user1_, user2_});
    // A later install with the same words replaces the entry, so only one that still points here
    // is erased.
    if (it != Registry().end() && it->second == this) Registry().erase(it);
    registered_ = false;
}

// The lock covers the lookup alone, so a recorder must outlive any callback still using the
// pointer.
Recorder *Recorder::Find(uint32_t u1, uint32_t u2) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = Registry().find({u1, u2});
    return it != Registry().end() ? it->second : nullptr;
}

// Leaves linesSeen alone, so the line count runs on.
void Recorder::Clear() {
    calls.clear();
    lines.clear();
    fails.clear();
    endNotices = 0;
}

void Recorder::Add(RoutineCall c) {
    if (keepCalls) calls.push_back(std::move(c));
}

int32_t Recorder::SoBoundary(uint32_t kind, uint32_t info, uint32_t u1, uint32_t u2) {
    Recorder *r = Find(u1, u2);
    if (r == nullptr) return 0;
    r->Add({SO_BOUNDARY, {kind, info}, u1, u2, {}});
    // Counted before the hook runs, so the hook's number includes the line just finished.
    if (kind == SO_BOUNDARY_LINE) ++r->linesSeen;
    if (kind == SO_BOUNDARY_END) ++r->endNotices;
    return r->boundary ? r->boundary(kind, r->linesSeen) : 0;
}

int32_t Recorder::SoSectionKind(uint32_t kind, uint32_t i1, uint32_t i2, uint32_t u1, uint32_t u2) {
    if (Recorder *r = Find(u1, u2)) r->Add({SO_SECTIONKIND, {kind, i1, i2}, u1, u2, {}});
    return 0;
}

int32_t Recorder::SoFail(uint32_t code, uint32_t u1, uint32_t u2) {
    if (Recorder *r = Find(u1, u2)) {
        // Kept even when keepCalls is off, as are lines and end notices.
        r->fails.push_back(code);
        r->Add({SO_FAIL, {code}, u1, u2, {}});
    }
    return 0;
}

int32_t Recorder::SoImageDesc(const ImageDesc *desc, uint32_t u1, uint32_t u2) {
    if (Recorder *r = Find(u1, u2)) {
        const auto *p = reinterpret_cast<const uint8_t *>(desc);
        r->Add({SO_IMAGEDESC, {}, u1, u2, std::vector<uint8_t>(p, p + sizeof(ImageDesc))});
    }
    return 0;
}

int32_t Recorder::SoLineOut(const uint8_t *line, uint32_t u1, uint32_t u2) {
    Recorder *r = Find(u1, u2);
    if (r == nullptr) return 0;
    // The callback gets no length, so it is taken from the proc's dwLineBytes; without a proc the
    // line is recorded as empty.
    const uint32_t n = r->proc_ != nullptr ? r->proc_->ProcData.dwLineBytes : 0;
    std::vector<uint8_t> bytes(line, line + n);
    r->lines.push_back(bytes);
    r->Add({SO_LINEOUT, {}, u1, u2, std::move(bytes)});
    return 0;
}

Instance::Instance(const Filter &f, HostFile &file) : f_(f), file_(file) {
    proc_ = r().VwAllocProc();
    if (proc_ == nullptr) return;
    r().VwLocalUp(file.handle(), &hChar_, proc_);
    // Installed before any open, so that failures reported while opening are recorded.
    rec_.Install(f, proc_);
}

Instance::~Instance() {
    // Comes first, so that nothing sent during the teardown is recorded. Close then has to precede
    // LocalDown, which gives up the hChar_ it needs, and the proc is freed last.
    rec_.Uninstall();
    if (proc_ == nullptr) return;
    Close();
    LocalDown();
    r().VwFreeProc(proc_);
}

int32_t Instance::Open(uint16_t fileType, FileInfo *info) {
    FileInfo local{};
    const int32_t rc = r().VwStreamOpen(hChar_, fileType, 0, info ? info : &local, proc_);
    open_ = true; // a close is safe after any open, refused ones included
    return rc;
}

SaveData Instance::Tell() {
    // The position goes through the proc: VwStreamTell runs first, then VwGetData fills the copy.
    // Seek goes the other way, with VwSetData before VwStreamSeek.
    r().VwStreamTell(hChar_, proc_);
    SaveData s{};
    r().VwGetData(&s, proc_);
    return s;
}

int32_t Instance::Seek(const SaveData &s) {
    r().VwSetData(&s, proc_);
    return r().VwStreamSeek(hChar_, proc_);
}

void Instance::Close() {
    if (!open_) return;
    r().VwStreamClose(hChar_, proc_);
    open_ = false;
}

BlockHandle Instance::LocalDown() {
    // Works once; later calls return null, so the destructor may follow an explicit call.
    if (down_) return nullptr;
    down_ = true;
    BlockHandle h = nullptr;
    r().VwLocalDown(hChar_, &h);
    hChar_ = nullptr;
    return h;
}

DecodeResult Decode(const Filter &f, HostFile &file, const DecodeOptions &opt) {
    DecodeResult res;
    res.fileType = opt.fileType;
    if (res.fileType == 0) {
        // A host looks at the head of the file itself before it picks a type.
        uint8_t head[4096];
        res.fileType = FileTypeToOpen(ReadMagic(head, file.Peek(head, sizeof head)));
    }
    auto inst = std::make_unique<Instance>(f, file);
    // Applied to each new Instance, since a rebuilt one starts with a fresh Recorder.
    auto prepare = [&](Instance &in) {
        in.rec().keepCalls = opt.keepCalls;
        if (opt.stopEvery != 0)
            in.rec().boundary = [&opt](uint32_t kind, uint32_t seen) {
                return kind == SO_BOUNDARY_LINE && seen % opt.stopEvery == 0 ? SO_BOUNDARY_STOP : 0;
            };
    };
    // Moves the results out and empties the recorder, so that each is taken once and none is lost
    // when a restart destroys the Instance.
    auto harvest = [&](Instance &in) {
        Recorder &rec = in.rec();
        for (auto &l : rec.lines) res.lines.push_back(std::move(l));
        rec.lines.clear();
        res.fails.insert(res.fails.end(), rec.fails.begin(), rec.fails.end());
        rec.fails.clear();
        for (auto &c : rec.calls) res.calls.push_back(std::move(c));
        rec.calls.clear();
        if (rec.endNotices != 0) res.complete = true;
        rec.endNotices = 0;
    };
    if (!inst->ok()) return res;
    prepare(*inst);
    res.openResult = inst->Open(res.fileType, &res.info);
    if (res.openResult != 0) {
        harvest(*inst);
        return res;
    }
    res.lineBytes = inst->proc()->ProcData.dwLineBytes;
    inst->rec().keepCalls = true; // the image description is always wanted
    inst->Section();
    // If several descriptions came, the last one stands.
    for (const RoutineCall &c : inst->rec().calls)
        if (c.id == SO_IMAGEDESC && c.bytes.size() == sizeof(ImageDesc))
            std::memcpy(&res.desc, c.bytes.data(), sizeof(ImageDesc));
    if (!opt.keepCalls) inst->rec().calls.clear();
    inst->rec().keepCalls = opt.keepCalls;
    uint32_t linesBefore = 0;
    for (uint32_t n = 0; n < opt.maxReads; ++n) {
        res.readResult = inst->Read();
        const uint32_t seen = inst->rec().linesSeen;
        harvest(*inst);
        if (res.readResult != 0 || res.complete) break;
        // Restarts only after a read that delivered at least one line.
        if (opt.restartInstance && seen != linesBefore) {
            // Save, tear the instance down completely, build a new one, reopen, restore.
            const SaveData save = inst->Tell();
            // The old instance is gone before the new one is built on the same file; save is a
            // separate copy and outlives it.
            inst.reset();
            inst = std::make_unique<Instance>(f, file);
            if (!inst->ok()) break;
            prepare(*inst);
            // Carries the count over, so that stops stay on multiples of stopEvery across
            // restarts.
            inst->rec().linesSeen = seen;
            // A separate FileInfo, so that res.info keeps what the first open reported.
            FileInfo again{};
            if (inst->Open(res.fileType, &again) != 0) {
                res.readResult = -1;
                harvest(*inst);
                break;
            }
            if (inst->Seek(save) != 0) {
                res.readResult = -1;
                break;
            }
            ++res.restarts;
        }
        linesBefore = inst->rec().linesSeen;
    }
    return res;
}

} // namespace vshost
