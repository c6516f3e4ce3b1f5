// driver.h - the host's side of the filter: one instance (VwAllocProc to
// VwFreeProc, with its reader and output routines), and a driver that runs
// the host's calling order over instances of it,
//
//   VwAllocProc, VwLocalUp, VwSetSoRtn..., VwSetUser,
//   VwStreamOpen, VwStreamSection, VwStreamRead...,
//   VwStreamClose, VwLocalDown, VwFreeProc,
//
// with hooks for the SoBoundary answer and for what the host does after each
// read: save (VwStreamTell, VwGetData), restore on the same instance
// (VwSetData, VwStreamSeek) or on a new one after a full teardown and
// reopen, reopen on the same instance, let the file grow. Tests, the fuzz
// target, pnmhost's sessions and Decode drive the filter through it; the
// benchmark keeps a bare loop of its own, so that it measures the filter
// and not the host.
//
// Past 4 GiB the driver serves the interface's 32-bit positions as a host
// must: a reopen reads the header from byte 0 of the file whatever span the
// object stood in, and a restore after a reopen resolves to the 64-bit
// position nearest where the object stood before it, never to a header byte
// the new reader holds.
#pragma once

#include "hostfile.h"
#include "loader.h"
#include "pnm_magic.h"
#include "routines.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vshost {

// One instance, alive from VwAllocProc to VwFreeProc, with its reader and
// the routines of a recorder: its own, or one shared with whoever made it.
// An instance may also take over a record allocated before (adopt) and hand
// it back without freeing it (Release), for a host that keeps one record
// across files.
class Instance {
public:
    Instance(const Filter &f, HostFile &file, Recorder *shared = nullptr, FilterProc *adopt = nullptr);
    ~Instance(); // VwStreamClose if open, VwLocalDown, VwFreeProc
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;

    bool ok() const { return proc_ != nullptr && hChar_ != nullptr; }
    bool open() const { return open_; } // opened (even refused) and not closed since
    FilterProc *proc() const { return proc_; }
    CharHandle hChar() const { return hChar_; }
    Recorder &rec() { return *rec_; }
    const FilterRtns &r() const { return f_.rtns(); }

    // The id's low 16 bits are the file type; the rest only tests what the
    // filter makes of them.
    int32_t Open(uint32_t fileId, FileInfo *info = nullptr);
    int32_t Section() { return r().VwStreamSection(hChar_, proc_); }
    int32_t Read() { return r().VwStreamRead(hChar_, proc_); }
    SaveData Tell(); // VwStreamTell then VwGetData
    int32_t Seek(const SaveData &s); // VwSetData then VwStreamSeek
    void Close();
    BlockHandle LocalDown(); // the file object handed back
    // Close and VwLocalDown, then the record handed to the caller, not freed.
    FilterProc *Release();

private:
    const Filter &f_;
    FilterProc *proc_ = nullptr;
    CharHandle hChar_ = nullptr;
    bool open_ = false;
    bool down_ = false;
    Recorder own_;
    Recorder *rec_;
};

// The entry points a driver step calls, as a transcript names them.
enum class Call : uint8_t { kOpen, kSection, kRead, kTell, kSeek, kClose, kLocalDown };
const char *NameOf(Call c);

// One step of a transcript: an entry point's result and the output routines
// the filter called during it.
struct Step {
    Call call = Call::kRead;
    int32_t result = 0;
    SaveData save{};          // kTell: VwGetData's copy; kSeek: the position restored
    uint16_t linesBefore = 0; // wLinesDone before the call
    uint16_t linesAfter = 0;  // and after it
    std::vector<RoutineCall> calls;
    bool operator==(const Step &o) const;
};
std::string ToString(const Step &s);

// How a VwStreamRead ended.
enum class ReadEnd : uint8_t {
    kStopped,  // 0 without the end notice: the host answered stop after a line
    kComplete, // 0 with SoBoundary(SO_BOUNDARY_END)
    kFailed,   // -1
};

// What the host does after a read.
enum class Move : uint8_t {
    kGoOn,         // reads on
    kSave,         // VwStreamTell and VwGetData, kept in saves()
    kRestoreLast,  // VwSetData and VwStreamSeek of the last save, on this instance
    kRestoreFirst, // the same with the first save
    kRestartHere,  // saves, tears the instance down, makes a new one, opens and restores
    kRestartFirst, // the same, restoring the first save
    kGrow,         // the file grows (the grow hook)
    kReopen,       // saves, seeks byte 0, closes, opens again on this instance, restores
    kEnd,          // drives no further
};

struct DriverOptions {
    uint16_t fileType = 0;     // 0: the type the file's magic names (FileTypeToOpen)
    uint32_t idHighBits = 0;   // added to the id VwStreamOpen gets: only its low 16 bits count
    bool fixedUserWords = false; // every instance gets user1, user2; else a fresh pair each
    uint32_t user1 = 0, user2 = 0;
    bool keepCalls = false;    // record the output routine calls
    bool keepLines = true;     // keep copies of the delivered lines
    bool keepTranscript = false; // keep every step; each then takes the calls made during it
    bool describeEveryOpen = false; // VwStreamSection after every open, not only the first
    uint32_t maxReads = 1000000; // VwStreamRead calls in Run at most
    FilterProc *adopt = nullptr; // the record the first instance takes over
};

struct DriverHooks {
    // The answer to SoBoundary: the kind and the count of line notices so
    // far, this one included. Default 0: read on.
    std::function<int32_t(uint32_t kind, uint32_t linesSeen)> answer;
    // In Run, after the first open and its description, before any read:
    // false ends the run there.
    std::function<bool()> opened;
    // After each read in Run, what the host does next. Default: read on
    // after a stop, end after completion or failure.
    std::function<Move(ReadEnd)> next;
    // After each step, nested ones (a save from inside SoBoundary) included.
    std::function<void(const Step &)> observe;
    // Move::kGrow: lets the file grow; false when it cannot.
    std::function<bool()> grow;
};

class Driver {
public:
    Driver(const Filter &f, HostFile &file, const DriverOptions &opt = {});
    ~Driver(); // tears the instance down
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;

    DriverHooks hooks;

    // The whole calling order up to the end: Up, Open, Section, hooks.opened,
    // then Read and the move hooks.next chooses, until it chooses kEnd, a
    // move cannot be made or maxReads is reached. The instance stays up
    // (Down or the destructor tears it down). The last read's end; kFailed
    // when the open was refused, kStopped when hooks.opened said no.
    ReadEnd Run();

    // The steps, each the host's calls in order.
    bool Up();                          // a new instance with the routines installed
    int32_t Open();                     // VwStreamOpen as the chosen type
    int32_t Section();                  // VwStreamSection
    ReadEnd Read();                     // VwStreamRead
    SaveData Save();                    // VwStreamTell, VwGetData; kept in saves()
    int32_t Restore(const SaveData &s); // VwSetData, VwStreamSeek
    // Down, Up, Open (and Section with describeEveryOpen), Restore: false
    // when the new instance cannot be made or refuses the open; the seek's
    // result is lastSeek(). The saved 32-bit position stands for the 64-bit
    // one nearest where the file object stood before the teardown, as a
    // restore on the old instance would take it (see RestoreAfterOpen).
    bool Restart(const SaveData &s);
    // Restore byte 0, Close, Open (and Section with describeEveryOpen) on
    // this instance, Restore s: false when the open is refused. Past 4 GiB
    // as Restart.
    bool Reopen(const SaveData &s);
    void Close();                       // VwStreamClose, after any open
    void Down();                        // Close, VwLocalDown, VwFreeProc
    // Close and VwLocalDown, the record handed to the caller (not freed).
    FilterProc *Release();
    // One move: false when it cannot be made (no save to restore, no growth,
    // a restart or reopen whose open is refused).
    bool Do(Move m);

    // What the driver holds and saw.
    const Filter &filter() const { return f_; }
    Instance *instance() { return inst_.get(); }
    Recorder &rec() { return rec_; }
    uint16_t fileType() const { return fileType_; }
    int32_t openResult() const { return openResult_; } // of the first open
    const FileInfo &info() const { return info_; }     // of the last open that succeeded
    uint32_t lineBytes() const { return lineBytes_; }  // likewise
    int32_t lastRead() const { return lastRead_; }
    int32_t lastSeek() const { return lastSeek_; }
    uint32_t reads() const { return reads_; }
    uint32_t restarts() const { return restarts_; }
    BlockHandle handedBack() const { return handedBack_; } // by the last VwLocalDown
    uint16_t LinesDone();               // wLinesDone, through VwGetData
    const std::vector<SaveData> &saves() const { return saves_; }
    std::vector<Step> &transcript() { return transcript_; }

private:
    // Runs one entry point as a step of the transcript.
    template <typename Fn>
    int32_t Track(Call c, const SaveData &save, Fn &&fn);
    bool OpenAndDescribe(bool describe);
    void RewindFile();
    void RestoreAfterOpen(const SaveData &s, uint64_t stood);
    bool OpenAgainAt(const SaveData &s, uint64_t stood);

    const Filter &f_;
    HostFile &file_;
    DriverOptions opt_;
    Recorder rec_;
    std::unique_ptr<Instance> inst_;
    uint16_t fileType_ = 0;
    FileInfo info_{};
    int32_t openResult_ = -1;
    uint32_t lineBytes_ = 0;
    int32_t lastRead_ = 0, lastSeek_ = 0;
    uint32_t reads_ = 0, restarts_ = 0, opens_ = 0;
    BlockHandle handedBack_ = nullptr;
    ReadEnd lastEnd_ = ReadEnd::kFailed;
    std::vector<SaveData> saves_;
    std::vector<Step> transcript_;
};

struct DecodeOptions {
    uint16_t fileType = 0;       // 0: identify from the data's magic
    uint32_t stopEvery = 0;      // SoBoundary answers stop after every N lines
    bool restartInstance = false; // at each stop: save, tear down, new instance, reopen, restore
    bool keepCalls = false;
    uint32_t maxReads = 1000000; // VwStreamRead calls at most (a guard for tests)
};

struct DecodeResult {
    uint16_t fileType = 0;
    int32_t openResult = -1;
    FileInfo info{};
    ImageDesc desc{};
    uint32_t lineBytes = 0;
    std::vector<std::vector<uint8_t>> lines;
    std::vector<uint32_t> fails;   // SoFail codes, in order
    std::vector<RoutineCall> calls; // with keepCalls
    int32_t readResult = 0;        // the last VwStreamRead result; -1 when a restart failed
    bool complete = false;         // the end notice came
    uint32_t restarts = 0;
};

// One file decoded by the driver and everything recorded: stops every
// stopEvery lines, each followed by a restart on a new instance with
// restartInstance.
DecodeResult Decode(const Filter &f, HostFile &file, const DecodeOptions &opt = {});

} // namespace vshost
