#include "driver.h"

#include <iterator>
#include <utility>

namespace vshost {

// ---------------------------------------------------------------- instance

Instance::Instance(const Filter &f, HostFile &file, Recorder *shared, FilterProc *adopt)
    : f_(f), rec_(shared != nullptr ? shared : &own_) {
    proc_ = adopt != nullptr ? adopt : r().VwAllocProc();
    if (proc_ == nullptr) return;
    // Routines go in after VwLocalUp, which clears what the record held.
    r().VwLocalUp(file.handle(), &hChar_, proc_);
    rec_->Install(f, proc_);
}

Instance::~Instance() {
    rec_->Uninstall();
    if (proc_ == nullptr) return;
    Close();
    LocalDown();
    r().VwFreeProc(proc_);
}

int32_t Instance::Open(uint32_t fileId, FileInfo *info) {
    FileInfo local{};
    const int32_t rc = r().VwStreamOpen(hChar_, fileId, 0, info ? info : &local, proc_);
    open_ = true; // a close is safe after any open, refused ones included
    return rc;
}

SaveData Instance::Tell() {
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
    if (down_) return nullptr;
    down_ = true;
    BlockHandle h = nullptr;
    r().VwLocalDown(hChar_, &h);
    hChar_ = nullptr;
    return h;
}

FilterProc *Instance::Release() {
    rec_->Uninstall();
    if (proc_ == nullptr) return nullptr;
    Close();
    LocalDown();
    FilterProc *p = proc_;
    proc_ = nullptr;
    return p;
}

// ---------------------------------------------------------------- steps

const char *NameOf(Call c) {
    static constexpr const char *kNames[] = {"VwStreamOpen",  "VwStreamSection", "VwStreamRead",
                                             "VwStreamTell",  "VwStreamSeek",    "VwStreamClose",
                                             "VwLocalDown"};
    return kNames[static_cast<unsigned>(c)];
}

bool Step::operator==(const Step &o) const {
    return call == o.call && result == o.result && save.dwSavePos == o.save.dwSavePos &&
           save.wLinesDone == o.save.wLinesDone && save.wReserved == o.save.wReserved &&
           linesBefore == o.linesBefore && linesAfter == o.linesAfter && calls == o.calls;
}

std::string ToString(const Step &s) {
    std::string t = std::string(NameOf(s.call)) + " = " + std::to_string(s.result) + ", lines " +
                    std::to_string(s.linesBefore) + " to " + std::to_string(s.linesAfter);
    if (s.call == Call::kTell || s.call == Call::kSeek)
        t += ", position " + std::to_string(s.save.dwSavePos) + " line " +
             std::to_string(s.save.wLinesDone) + " reserved " + std::to_string(s.save.wReserved);
    for (const RoutineCall &c : s.calls) t += "; " + ToString(c);
    return t;
}

// ---------------------------------------------------------------- driver

Driver::Driver(const Filter &f, HostFile &file, const DriverOptions &opt)
    : f_(f), file_(file), opt_(opt), fileType_(opt.fileType) {
    if (fileType_ == 0) {
        // A host looks at the head of the file itself before it picks a type.
        uint8_t head[4096];
        fileType_ = FileTypeToOpen(ReadMagic(head, file.Peek(head, sizeof head)));
    }
    rec_.keepCalls = opt.keepCalls || opt.keepTranscript;
    rec_.keepLines = opt.keepLines;
    if (opt.fixedUserWords) rec_.SetWords(opt.user1, opt.user2);
    rec_.boundary = [this](uint32_t kind, uint32_t seen) { return hooks.answer ? hooks.answer(kind, seen) : 0; };
}

Driver::~Driver() { Down(); }

uint16_t Driver::LinesDone() {
    if (!inst_ || inst_->proc() == nullptr) return 0;
    SaveData s{};
    f_.rtns().VwGetData(&s, inst_->proc());
    return s.wLinesDone;
}

template <typename Fn>
int32_t Driver::Track(Call c, const SaveData &save, Fn &&fn) {
    if (!opt_.keepTranscript && !hooks.observe) {
        Step ignored;
        return fn(ignored);
    }
    const size_t mark = rec_.calls.size();
    Step s;
    s.call = c;
    s.save = save;
    s.linesBefore = LinesDone();
    s.result = fn(s);
    s.linesAfter = LinesDone();
    // The calls made during this step; a nested one has taken its own.
    if (mark == 0) {
        s.calls.swap(rec_.calls);
    } else if (mark < rec_.calls.size()) {
        s.calls.assign(std::make_move_iterator(rec_.calls.begin() + static_cast<long>(mark)),
                       std::make_move_iterator(rec_.calls.end()));
        rec_.calls.resize(mark);
    }
    const int32_t rc = s.result;
    if (hooks.observe) hooks.observe(s);
    if (opt_.keepTranscript) {
        transcript_.push_back(std::move(s));
    } else if (mark == 0) {
        // The recording's room serves the next step again.
        s.calls.clear();
        rec_.calls.swap(s.calls);
    }
    return rc;
}

bool Driver::Up() {
    inst_.reset();
    FilterProc *adopt = opt_.adopt;
    opt_.adopt = nullptr; // the first instance only
    inst_ = std::make_unique<Instance>(f_, file_, &rec_, adopt);
    return inst_->ok();
}

int32_t Driver::Open() {
    if (!inst_) return -1;
    // What the open gave is kept before an observer sees the step.
    return Track(Call::kOpen, {}, [&](Step &) {
        FileInfo info{};
        const int32_t rc = inst_->Open(fileType_ | opt_.idHighBits, &info);
        if (++opens_ == 1) openResult_ = rc;
        if (rc == 0) {
            info_ = info;
            lineBytes_ = inst_->proc()->ProcData.dwLineBytes;
        }
        return rc;
    });
}

int32_t Driver::Section() {
    if (!inst_) return -1;
    return Track(Call::kSection, {}, [&](Step &) { return inst_->Section(); });
}

ReadEnd Driver::Read() {
    const uint32_t endsBefore = rec_.endNotices;
    lastRead_ = inst_ ? Track(Call::kRead, {}, [&](Step &) { return inst_->Read(); }) : -1;
    ++reads_;
    lastEnd_ = lastRead_ != 0                     ? ReadEnd::kFailed
               : rec_.endNotices != endsBefore ? ReadEnd::kComplete
                                                  : ReadEnd::kStopped;
    return lastEnd_;
}

SaveData Driver::Save() {
    SaveData s{};
    if (!inst_) return s;
    Track(Call::kTell, {}, [&](Step &st) {
        const int32_t rc = f_.rtns().VwStreamTell(inst_->hChar(), inst_->proc());
        f_.rtns().VwGetData(&s, inst_->proc());
        st.save = s;
        return rc;
    });
    saves_.push_back(s);
    return s;
}

int32_t Driver::Restore(const SaveData &s) {
    if (!inst_) return -1;
    lastSeek_ = Track(Call::kSeek, s, [&](Step &) { return inst_->Seek(s); });
    return lastSeek_;
}

bool Driver::OpenAndDescribe(bool describe) {
    if (Open() != 0) return false;
    if (describe) Section();
    return true;
}

// An open reads the header from byte 0, and the reader's refill seeks the
// file object there when it stands elsewhere; from beyond 2 GiB that seek's
// nearest position with low bits 0 is 4 GiB on, so the host takes its
// object to byte 0 itself.
void Driver::RewindFile() {
    if (NearestPosition(0, file_.position()) != 0) file_.set_position(0);
}

// Restores s on a reader that has just read the header. The saved 32-bit
// position stands for the 64-bit one nearest stood, where the file object
// stood when the host made its move. Below 4 GiB they are the same. Beyond,
// the low 32 bits may name a byte the reader holds from the header, which
// VwStreamSeek would hand out as the file's without a host seek: a restore
// half a 4 GiB span away first, which only empties the buffer (a seek
// outside it); then the object goes back to where it stood, and the real
// restore's host seek resolves to the position near it.
void Driver::RestoreAfterOpen(const SaveData &s, uint64_t stood) {
    constexpr uint64_t kSpan = uint64_t(1) << 32;
    if (NearestPosition(s.dwSavePos, stood) >= kSpan) {
        SaveData away = s;
        away.dwSavePos ^= 0x80000000u;
        if (Restore(away) != 0) return;
        file_.set_position(stood);
    }
    Restore(s);
}

// The header read again on the current instance, then s restored.
bool Driver::OpenAgainAt(const SaveData &s, uint64_t stood) {
    RewindFile();
    if (!OpenAndDescribe(opt_.describeEveryOpen)) return false;
    RestoreAfterOpen(s, stood);
    return true;
}

bool Driver::Restart(const SaveData &s) {
    const uint64_t stood = file_.position();
    Down();
    if (!Up()) return false;
    ++restarts_;
    return OpenAgainAt(s, stood);
}

bool Driver::Reopen(const SaveData &s) {
    const uint64_t stood = file_.position();
    // An open reads the header where the reader stands: back to byte 0 first.
    Restore(SaveData{});
    Close();
    return OpenAgainAt(s, stood);
}

void Driver::Close() {
    if (!inst_ || !inst_->open()) return;
    Track(Call::kClose, {}, [&](Step &) {
        inst_->Close();
        return 0;
    });
}

void Driver::Down() {
    if (!inst_) return;
    Close();
    Track(Call::kLocalDown, {}, [&](Step &) {
        handedBack_ = inst_->LocalDown();
        return 0;
    });
    inst_.reset();
}

FilterProc *Driver::Release() {
    if (!inst_) return nullptr;
    Close();
    Track(Call::kLocalDown, {}, [&](Step &) {
        handedBack_ = inst_->LocalDown();
        return 0;
    });
    FilterProc *p = inst_->Release();
    inst_.reset();
    return p;
}

bool Driver::Do(Move m) {
    switch (m) {
    case Move::kGoOn: return true;
    case Move::kSave: Save(); return true;
    case Move::kRestoreLast:
    case Move::kRestoreFirst: {
        if (saves_.empty()) return false;
        const SaveData s = m == Move::kRestoreLast ? saves_.back() : saves_.front();
        Restore(s);
        return true;
    }
    case Move::kRestartHere: return Restart(Save());
    case Move::kRestartFirst: {
        if (saves_.empty()) return false;
        const SaveData s = saves_.front();
        return Restart(s);
    }
    case Move::kGrow: return hooks.grow && hooks.grow();
    case Move::kReopen: return Reopen(Save());
    case Move::kEnd: return false;
    }
    return false;
}

ReadEnd Driver::Run() {
    if (!Up() || !OpenAndDescribe(true)) return ReadEnd::kFailed;
    if (hooks.opened && !hooks.opened()) return ReadEnd::kStopped;
    while (reads_ < opt_.maxReads) {
        const ReadEnd e = Read();
        const Move m = hooks.next ? hooks.next(e) : e == ReadEnd::kStopped ? Move::kGoOn : Move::kEnd;
        if (!Do(m)) break;
    }
    return lastEnd_;
}

// ---------------------------------------------------------------- decode

DecodeResult Decode(const Filter &f, HostFile &file, const DecodeOptions &opt) {
    DriverOptions o;
    o.fileType = opt.fileType;
    o.keepCalls = opt.keepCalls;
    o.maxReads = opt.maxReads;
    Driver d(f, file, o);
    if (opt.stopEvery != 0)
        d.hooks.answer = [every = opt.stopEvery](uint32_t kind, uint32_t seen) {
            return kind == SO_BOUNDARY_LINE && seen % every == 0 ? SO_BOUNDARY_STOP : 0;
        };
    DecodeResult res;
    bool broken = false;
    uint32_t linesBefore = 0;
    d.hooks.next = [&](ReadEnd e) {
        if (e != ReadEnd::kStopped) return Move::kEnd;
        const uint32_t seen = d.rec().linesSeen;
        const bool progressed = seen != linesBefore;
        linesBefore = seen;
        if (!opt.restartInstance || !progressed) return Move::kGoOn;
        if (!d.Restart(d.Save()) || d.lastSeek() != 0) {
            broken = true;
            return Move::kEnd;
        }
        ++res.restarts;
        return Move::kGoOn;
    };
    d.Run();
    Recorder &rec = d.rec();
    res.fileType = d.fileType();
    res.openResult = d.openResult();
    res.info = d.info();
    if (res.openResult == 0) res.lineBytes = d.lineBytes();
    res.desc = rec.desc;
    res.lines = std::move(rec.lines);
    res.fails = std::move(rec.fails);
    res.calls = std::move(rec.calls);
    res.readResult = broken ? -1 : d.lastRead();
    res.complete = rec.endNotices != 0;
    return res;
}

} // namespace vshost
