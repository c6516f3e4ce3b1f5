// recorder.h - records the filter's output routine calls (arguments, user
// words, copies of lines and image descriptions) with scriptable
// SoBoundary answers, and drives the host's calling order for one file.
#pragma once

#include "hostfile.h"
#include "loader.h"
#include "pnm_magic.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vshost {

struct RoutineCall {
    uint32_t id = 0;             // SO_BOUNDARY, SO_SECTIONKIND, SO_FAIL, SO_IMAGEDESC, SO_LINEOUT
    std::vector<uint32_t> args;  // the arguments before the user words
    uint32_t user1 = 0, user2 = 0;
    std::vector<uint8_t> bytes;  // SoLineOut: the line; SoImageDesc: the 52-byte record
    bool operator==(const RoutineCall &o) const {
        return id == o.id && args == o.args && user1 == o.user1 && user2 == o.user2 &&
               bytes == o.bytes;
    }
};
std::string ToString(const RoutineCall &c);

// Routes the filter's calls by the user words it passes back: each recorder
// owns one (user1, user2) pair while installed.
class Recorder {
public:
    Recorder() = default;
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // VwSetUser(user1, user2) and VwSetSoRtn for the five routines the filter
    // calls. With no words given a fresh unique pair is taken.
    void Install(const Filter &f, FilterProc *proc);
    void Install(const Filter &f, FilterProc *proc, uint32_t user1, uint32_t user2);
    void Uninstall();

    // The answer to SoBoundary(kind): called with the kind and the count of
    // SO_BOUNDARY_LINE notices so far (this one included). It may call back
    // into the filter (VwStreamTell, VwGetData) as a host may. Default 0.
    std::function<int32_t(uint32_t kind, uint32_t linesSeen)> boundary;

    std::vector<RoutineCall> calls;          // every call, in order (unless keepCalls is off)
    std::vector<std::vector<uint8_t>> lines; // every delivered line
    std::vector<uint32_t> fails;             // SoFail codes
    uint32_t linesSeen = 0;
    uint32_t endNotices = 0;                 // SoBoundary(SO_BOUNDARY_END)
    bool keepCalls = true;
    FilterProc *proc() const { return proc_; }
    // Forgets the calls, lines, failures and end notices recorded so far;
    // the line count goes on.
    void Clear();

    // Output routines, as typed by the interface header.
    static int32_t SoBoundary(uint32_t kind, uint32_t info, uint32_t u1, uint32_t u2);
    static int32_t SoSectionKind(uint32_t kind, uint32_t i1, uint32_t i2, uint32_t u1, uint32_t u2);
    static int32_t SoFail(uint32_t code, uint32_t u1, uint32_t u2);
    static int32_t SoImageDesc(const ImageDesc *desc, uint32_t u1, uint32_t u2);
    static int32_t SoLineOut(const uint8_t *line, uint32_t u1, uint32_t u2);

private:
    static Recorder *Find(uint32_t u1, uint32_t u2);
    void Add(RoutineCall c);
    FilterProc *proc_ = nullptr;
    uint32_t user1_ = 0, user2_ = 0;
    bool registered_ = false;
};

// One instance, alive from VwAllocProc to VwFreeProc, with its reader.
class Instance {
public:
    Instance(const Filter &f, HostFile &file);
    ~Instance(); // VwStreamClose if open, VwLocalDown, VwFreeProc
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;

    bool ok() const { return proc_ != nullptr && hChar_ != nullptr; }
    FilterProc *proc() const { return proc_; }
    CharHandle hChar() const { return hChar_; }
    Recorder &rec() { return rec_; }
    const FilterRtns &r() const { return f_.rtns(); }

    int32_t Open(uint16_t fileType, FileInfo *info = nullptr);
    int32_t Section() { return r().VwStreamSection(hChar_, proc_); }
    int32_t Read() { return r().VwStreamRead(hChar_, proc_); }
    SaveData Tell(); // VwStreamTell then VwGetData
    int32_t Seek(const SaveData &s); // VwSetData then VwStreamSeek
    void Close();
    BlockHandle LocalDown(); // the file object handed back

private:
    const Filter &f_;
    HostFile &file_;
    FilterProc *proc_ = nullptr;
    CharHandle hChar_ = nullptr;
    bool open_ = false;
    bool down_ = false;
    Recorder rec_;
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
    int32_t readResult = 0;        // the last VwStreamRead result
    bool complete = false;         // the end notice came
    uint32_t restarts = 0;
};

DecodeResult Decode(const Filter &f, HostFile &file, const DecodeOptions &opt = {});

} // namespace vshost
