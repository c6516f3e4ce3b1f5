// routines.h - the host's output routines: they record the filter's calls
// (arguments, user words, copies of lines and image descriptions), hand
// lines on, and answer SoBoundary through a hook.
#pragma once

#include "loader.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace vshost {

// A routine's arguments before the user words: at most three, held in place
// (a recording of a tall image holds two calls a line).
class RoutineArgs {
public:
    RoutineArgs() = default;
    RoutineArgs(std::initializer_list<uint32_t> v) : n_(static_cast<uint8_t>(std::min<size_t>(v.size(), 3))) {
        std::copy_n(v.begin(), n_, v_);
    }
    const uint32_t *begin() const { return v_; }
    const uint32_t *end() const { return v_ + n_; }
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    uint32_t operator[](size_t i) const { return v_[i]; }
    bool operator==(const RoutineArgs &o) const { return n_ == o.n_ && std::equal(begin(), end(), o.begin()); }
    bool operator!=(const RoutineArgs &o) const { return !(*this == o); }

private:
    uint32_t v_[3] = {};
    uint8_t n_ = 0;
};

struct RoutineCall {
    uint32_t id = 0;             // SO_BOUNDARY, SO_SECTIONKIND, SO_FAIL, SO_IMAGEDESC, SO_LINEOUT
    RoutineArgs args;            // the arguments before the user words
    uint32_t user1 = 0, user2 = 0;
    std::vector<uint8_t> bytes;  // SoLineOut: the line; SoImageDesc: the 52-byte record
    bool operator==(const RoutineCall &o) const {
        return id == o.id && args == o.args && user1 == o.user1 && user2 == o.user2 &&
               bytes == o.bytes;
    }
};
std::string ToString(const RoutineCall &c);

// Routes the filter's calls by the user words it passes back: each recorder
// owns one (user1, user2) pair while installed. Fresh words name a slot and
// the install's tag, found without a lock however many threads install and
// uninstall; words given by the host are looked up in a shared map.
class Recorder {
public:
    Recorder() = default;
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // VwSetSoRtn for the five routines the filter calls, then VwSetUser.
    // The words are the ones given, else those of SetWords, else a fresh
    // unique pair.
    void Install(const Filter &f, FilterProc *proc);
    void Install(const Filter &f, FilterProc *proc, uint32_t user1, uint32_t user2);
    void Uninstall();
    // The words every later Install without words takes.
    void SetWords(uint32_t user1, uint32_t user2);

    // The answer to SoBoundary(kind): called with the kind and the count of
    // SO_BOUNDARY_LINE notices so far (this one included). It may call back
    // into the filter (VwStreamTell, VwGetData) as a host may. Default 0.
    std::function<int32_t(uint32_t kind, uint32_t linesSeen)> boundary;
    // Each delivered line, while SoLineOut runs: the filter's buffer, valid
    // only during the call.
    std::function<void(const uint8_t *line, uint32_t bytes)> onLine;

    std::vector<RoutineCall> calls; // every call, in order (with keepCalls)
    std::vector<std::vector<uint8_t>> lines; // every delivered line (with keepLines)
    std::vector<uint32_t> fails;    // SoFail codes
    ImageDesc desc{};               // the last image description
    bool described = false;
    uint32_t linesSeen = 0;
    uint32_t endNotices = 0;        // SoBoundary(SO_BOUNDARY_END)
    bool keepCalls = true;
    bool keepLines = true;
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
    void Attach(const Filter &f, FilterProc *proc, uint32_t user1, uint32_t user2);
    void Add(RoutineCall c);
    FilterProc *proc_ = nullptr;
    uint32_t user1_ = 0, user2_ = 0;
    bool registered_ = false;
    int32_t slot_ = -1; // fresh words: the slot they name; -1 for words in the map
    bool fixedWords_ = false;
    uint32_t wordsGiven1_ = 0, wordsGiven2_ = 0;
};

} // namespace vshost
