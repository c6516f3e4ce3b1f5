#include "routines.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace vshost {

namespace {
std::mutex g_mutex;
std::map<std::pair<uint32_t, uint32_t>, Recorder *> &Registry() {
    static std::map<std::pair<uint32_t, uint32_t>, Recorder *> m;
    return m;
}
uint32_t g_nextUser = 0x5A000000;

// Every change of the map makes a new generation; a thread's last lookup
// stands while the generation does, so that the two calls of every
// delivered line find their recorder without the lock.
std::atomic<uint32_t> g_generation{0};
struct LastFound {
    uint32_t user1 = 0, user2 = 0, generation = 0;
    Recorder *rec = nullptr;
};
thread_local LastFound t_lastFound;

// Fresh words: user1 names a slot, user2 is the tag of the install that
// holds it, unique among the slot's installs (0 never), so that the words
// of a recorder gone never find the one that took its slot after it. A
// lookup reads the tag on both sides of the recorder: a slot changed in
// between does not match. When every slot is taken, fresh words come from
// g_nextUser and go in the map.
constexpr uint32_t kSlots = 1024;
constexpr uint32_t kSlotWord = 0x5B000000; // user1 of a slot: this, its index in the low bits
struct Slot {
    std::atomic<uint32_t> tag{0};
    std::atomic<Recorder *> rec{nullptr};
    uint32_t installs = 0; // the tags given, touched only by the slot's holder
};
Slot g_slots[kSlots];
uint32_t g_freeSlots[kSlots]; // under g_mutex: g_freeCount of them, then the never used
uint32_t g_freeCount = 0, g_usedSlots = 0;

void FreeSlot(int32_t slot) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_freeSlots[g_freeCount++] = static_cast<uint32_t>(slot);
}

// A thread keeps the last slot it gave up for its next install, so that a
// worker that installs a recorder for every file takes no lock for it.
struct SpareSlot {
    int32_t slot = -1;
    ~SpareSlot() {
        if (slot >= 0) FreeSlot(slot);
    }
};
thread_local SpareSlot t_spare;

int32_t TakeSlot() {
    if (const int32_t slot = t_spare.slot; slot >= 0) {
        t_spare.slot = -1;
        return slot;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_freeCount != 0) return static_cast<int32_t>(g_freeSlots[--g_freeCount]);
    if (g_usedSlots < kSlots) return static_cast<int32_t>(g_usedSlots++);
    return -1;
}

void GiveSlot(int32_t slot) {
    if (t_spare.slot < 0)
        t_spare.slot = slot;
    else
        FreeSlot(slot);
}

template <typename Fn>
SoRtn AsRtn(Fn fn) {
    return reinterpret_cast<SoRtn>(fn);
}
} // namespace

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
    if (fixedWords_) return Install(f, proc, wordsGiven1_, wordsGiven2_);
    Uninstall();
    const int32_t slot = TakeSlot();
    if (slot < 0) {
        uint32_t u;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            u = g_nextUser++;
        }
        return Install(f, proc, u, ~u);
    }
    Slot &s = g_slots[slot];
    if (++s.installs == 0) ++s.installs;
    s.rec.store(this);
    s.tag.store(s.installs);
    slot_ = slot;
    Attach(f, proc, kSlotWord | static_cast<uint32_t>(slot), s.installs);
}

void Recorder::SetWords(uint32_t user1, uint32_t user2) {
    fixedWords_ = true;
    wordsGiven1_ = user1;
    wordsGiven2_ = user2;
}

void Recorder::Install(const Filter &f, FilterProc *proc, uint32_t user1, uint32_t user2) {
    Uninstall();
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Registry()[{user1, user2}] = this;
        g_generation.fetch_add(1, std::memory_order_release);
    }
    Attach(f, proc, user1, user2);
}

void Recorder::Attach(const Filter &f, FilterProc *proc, uint32_t user1, uint32_t user2) {
    registered_ = true;
    proc_ = proc;
    user1_ = user1;
    user2_ = user2;
    const FilterRtns &r = f.rtns();
    r.VwSetSoRtn(SO_BOUNDARY, AsRtn(&Recorder::SoBoundary), proc);
    r.VwSetSoRtn(SO_SECTIONKIND, AsRtn(&Recorder::SoSectionKind), proc);
    r.VwSetSoRtn(SO_FAIL, AsRtn(&Recorder::SoFail), proc);
    r.VwSetSoRtn(SO_IMAGEDESC, AsRtn(&Recorder::SoImageDesc), proc);
    r.VwSetSoRtn(SO_LINEOUT, AsRtn(&Recorder::SoLineOut), proc);
    r.VwSetUser(user1, user2, proc);
}

void Recorder::Uninstall() {
    if (!registered_) return;
    registered_ = false;
    if (slot_ >= 0) {
        Slot &s = g_slots[slot_];
        s.tag.store(0);
        s.rec.store(nullptr);
        GiveSlot(slot_);
        slot_ = -1;
        return;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = Registry().find({user1_, user2_});
    if (it != Registry().end() && it->second == this) Registry().erase(it);
    g_generation.fetch_add(1, std::memory_order_release);
}

Recorder *Recorder::Find(uint32_t u1, uint32_t u2) {
    if ((u1 & ~(kSlots - 1)) == kSlotWord && u2 != 0) {
        const Slot &s = g_slots[u1 & (kSlots - 1)];
        if (s.tag.load() == u2) {
            Recorder *r = s.rec.load();
            if (r != nullptr && s.tag.load() == u2) return r;
        }
    }
    LastFound &last = t_lastFound;
    const uint32_t generation = g_generation.load(std::memory_order_acquire);
    if (last.rec != nullptr && last.generation == generation && last.user1 == u1 && last.user2 == u2)
        return last.rec;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = Registry().find({u1, u2});
    Recorder *r = it != Registry().end() ? it->second : nullptr;
    last = {u1, u2, g_generation.load(std::memory_order_relaxed), r};
    return r;
}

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
        r->fails.push_back(code);
        r->Add({SO_FAIL, {code}, u1, u2, {}});
    }
    return 0;
}

int32_t Recorder::SoImageDesc(const ImageDesc *desc, uint32_t u1, uint32_t u2) {
    if (Recorder *r = Find(u1, u2)) {
        std::memcpy(&r->desc, desc, sizeof(ImageDesc)); // valid only during this call
        r->described = true;
        const auto *p = reinterpret_cast<const uint8_t *>(desc);
        if (r->keepCalls) r->Add({SO_IMAGEDESC, {}, u1, u2, std::vector<uint8_t>(p, p + sizeof(ImageDesc))});
    }
    return 0;
}

int32_t Recorder::SoLineOut(const uint8_t *line, uint32_t u1, uint32_t u2) {
    Recorder *r = Find(u1, u2);
    if (r == nullptr) return 0;
    const uint32_t n = r->proc_ != nullptr ? r->proc_->ProcData.dwLineBytes : 0;
    if (r->onLine) r->onLine(line, n);
    if (r->keepLines) r->lines.emplace_back(line, line + n);
    if (r->keepCalls) r->Add({SO_LINEOUT, {}, u1, u2, std::vector<uint8_t>(line, line + n)});
    return 0;
}

} // namespace vshost
