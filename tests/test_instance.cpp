// The instance record through its entry points: allocation, the id-to-slot
// table of SoRtnTable, VwLocalUp / VwLocalDown, the user words and the
// 8-byte SaveData copies. All reached through dlopen.
#include "loaded_filter.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace vshost;

namespace {

Bytes RecordBytes(const FilterProc *p) {
    const auto *b = reinterpret_cast<const uint8_t *>(p);
    return Bytes(b, b + sizeof(FilterProc));
}

// Routine ids and the SoRtnTable slots that hold them: runs in which ids
// and slots rise together.
struct IdRun {
    unsigned firstId, lastId, firstSlot;
};
constexpr IdRun kIdRuns[] = {
    {1, 30, 0},    {113, 113, 30}, {109, 112, 31}, {31, 35, 35},    {104, 104, 40},
    {36, 75, 41},  {114, 114, 81}, {76, 103, 82},  {105, 108, 110}, {115, 118, 114},
};

int SlotOfId(unsigned id) {
    for (const IdRun &r : kIdRuns)
        if (id >= r.firstId && id <= r.lastId) return static_cast<int>(r.firstSlot + id - r.firstId);
    return -1;
}

// The five ids the filter calls.
const std::set<unsigned> kCalledIds = {SO_BOUNDARY, SO_SECTIONKIND, SO_FAIL, SO_IMAGEDESC,
                                       SO_LINEOUT};

// Host routines that must never run: each counts its calls.
int g_trapCalls = 0;
int32_t TrapAny() { return ++g_trapCalls, SO_BOUNDARY_STOP; }
int32_t TrapBoundary(uint32_t, uint32_t, uint32_t, uint32_t) { return TrapAny(); }
int32_t TrapSectionKind(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return TrapAny(); }
int32_t TrapFail(uint32_t, uint32_t, uint32_t) { return TrapAny(); }
int32_t TrapImageDesc(const ImageDesc *, uint32_t, uint32_t) { return TrapAny(); }
int32_t TrapLineOut(const uint8_t *, uint32_t, uint32_t) { return TrapAny(); }

template <typename Fn>
SoRtn AsRtn(Fn fn) {
    return reinterpret_cast<SoRtn>(fn);
}

// A grey map of two lines whose second line is cut short: one stream runs
// all five routines (section kind, description, a line, its boundary, the
// failure).
const std::string kCutGreyMap = std::string("P5\n2 2\n255\n") + std::string("\x01\x02\x03", 3);
const std::string kGreyMap3 = std::string("P5\n2 3\n255\n") + std::string(6, '\x40');

class InstanceTest : public ::testing::Test {
protected:
    void SetUp() override { g_trapCalls = 0; }
    static const Filter &F() { return LoadedFilter(VS_PBM_LIBRARY_PATH); }
    static const FilterRtns &R() { return F().rtns(); }
    static SoRtn Dummy() { return reinterpret_cast<SoRtn>(F().x().SODummy); }

    // Open, describe and read once: the cut grey map ends in a failure.
    static void RunCutGreyMap(Instance &in) {
        ASSERT_EQ(in.Open(VW_FILETYPE_PGM), 0);
        in.Section();
        const int32_t r = in.Read();
        ASSERT_EQ(r, -1) << "have " << r << ", want -1 for a cut raster";
    }
};

// glibc hands a freed chunk of this size back to the next malloc of it, so
// the second record would show the first one's bytes unless it is cleared.
// Nothing else is allocated in between: it would take that chunk instead.
TEST_F(InstanceTest, AllocProcClearsTheRecord) {
    for (int round = 0; round < 4; ++round) {
        FilterProc *p = R().VwAllocProc();
        ASSERT_NE(p, nullptr);
        const auto *b = reinterpret_cast<const uint8_t *>(p);
        const size_t nonZero = sizeof(FilterProc) - std::count(b, b + sizeof(FilterProc), 0);
        EXPECT_EQ(nonZero, 0u) << "round " << round << ": have " << nonZero
                               << " bytes not zero, want none";
        std::memset(p, 0xAB, sizeof(FilterProc));
        R().VwFreeProc(p);
    }
    // A cleared record holds no line buffer: close and read on it are harmless.
    FilterProc *p = R().VwAllocProc();
    ASSERT_NE(p, nullptr);
    R().VwStreamClose(nullptr, p);
    const int32_t r = R().VwStreamRead(nullptr, p);
    EXPECT_EQ(r, -1) << "read on a fresh record: have " << r << ", want -1";
    R().VwFreeProc(p);
    R().VwFreeProc(nullptr); // does nothing
}

TEST_F(InstanceTest, EveryIdInstallsIntoItsOwnSlot) {
    MemoryFile file;
    Instance in(F(), file);
    ASSERT_TRUE(in.ok());
    FilterProc *p = in.proc();
    for (SoRtn &slot : p->SoRtnTable) slot = Dummy();
    const SoRtn mark = AsRtn(&TrapAny);
    std::set<int> slotsUsed;
    for (unsigned id = 1; id <= SO_RTN_COUNT; ++id) {
        const Bytes before = RecordBytes(p);
        R().VwSetSoRtn(id, mark, p);
        std::vector<int> changed;
        for (int s = 0; s < SO_RTN_COUNT; ++s)
            if (p->SoRtnTable[s] != Dummy()) changed.push_back(s);
        const int want = SlotOfId(id);
        ASSERT_EQ(changed, std::vector<int>{want}) << "id " << id << ": want slot " << want;
        EXPECT_EQ(p->SoRtnTable[want], mark);
        slotsUsed.insert(want);
        // A null routine puts the empty default back; nothing else moved.
        R().VwSetSoRtn(id, nullptr, p);
        EXPECT_EQ(RecordBytes(p), before) << "id " << id << ": a null routine left the record changed";
    }
    EXPECT_EQ(slotsUsed.size(), size_t{SO_RTN_COUNT}) << "ids sharing a slot";
}

// Only the low 16 bits of the id count, as a signed number 1..118.
TEST_F(InstanceTest, SetSoRtnReducesTheIdAndIgnoresOutOfRange) {
    struct Case {
        uint32_t dwId;
        int slot; // -1: no slot changes
    };
    const Case kCases[] = {
        {0, -1},           {0xFFFFFFFFu, -1},        {119, -1},          {0xFFFF, -1},
        {0x8005, -1},      {0x10000u, -1},           {0x10000u + 119, -1}, {0x100u + 5, -1},
        {0x10000u + 5, 4}, {0x10000u + 118, 117},    {0xFFFF0001u, 0},   {0x20000u + 104, 40},
    };
    MemoryFile file;
    Instance in(F(), file);
    ASSERT_TRUE(in.ok());
    FilterProc *p = in.proc();
    for (const Case &c : kCases) {
        for (SoRtn &slot : p->SoRtnTable) slot = Dummy();
        const Bytes before = RecordBytes(p);
        R().VwSetSoRtn(c.dwId, AsRtn(&TrapAny), p);
        Bytes want = before;
        if (c.slot >= 0) {
            FilterProc expect;
            std::memcpy(&expect, before.data(), sizeof expect);
            expect.SoRtnTable[c.slot] = AsRtn(&TrapAny);
            want = RecordBytes(&expect);
        }
        EXPECT_EQ(RecordBytes(p), want) << "id " << c.dwId << ": want "
                                        << (c.slot < 0 ? std::string("no slot changed")
                                                       : "slot " + std::to_string(c.slot));
    }
}

TEST_F(InstanceTest, NullBoundaryRoutineNeverStops) {
    MemoryFile file(kGreyMap3);
    Instance in(F(), file);
    ASSERT_TRUE(in.ok());
    in.rec().boundary = [](uint32_t, uint32_t) { return SO_BOUNDARY_STOP; };
    R().VwSetSoRtn(SO_BOUNDARY, nullptr, in.proc());
    EXPECT_EQ(in.proc()->SoRtnTable[SlotOfId(SO_BOUNDARY)], Dummy());
    ASSERT_EQ(in.Open(VW_FILETYPE_PGM), 0);
    in.Section();
    EXPECT_EQ(in.Read(), 0);
    EXPECT_EQ(in.rec().lines.size(), 3u) << "one read: have " << in.rec().lines.size()
                                         << " lines, want all 3";
    EXPECT_EQ(in.rec().linesSeen, 0u) << "the recorder's boundary routine was called";
}

// A host may leave out any of the five routines (its slot keeps SODummy,
// gets it back through a null install, or holds a null pointer the host
// wrote into its own record): only that call is skipped. The
// other routines see the same calls, arguments and bytes as with all five
// installed, on a stream that runs all five and on an open refused for its
// format number, whose SoFail is then its only call.
TEST_F(InstanceTest, EachRoutineMayBeLeftOut) {
    const std::string kBadFormat = "P7\n1 1\n";
    auto run = [](const std::string &data, unsigned leftOut, bool nullSlot = false) {
        MemoryFile file(data);
        Instance in(F(), file);
        EXPECT_TRUE(in.ok());
        in.rec().keepCalls = true;
        in.rec().Install(F(), in.proc(), 7, 9);
        if (leftOut != 0) R().VwSetSoRtn(leftOut, nullptr, in.proc());
        if (nullSlot) in.proc()->SoRtnTable[SlotOfId(leftOut)] = nullptr;
        if (in.Open(IdentifyFileType(file.data().data(), file.data().size())) == 0) {
            in.Section();
            in.Read();
        }
        return in.rec().calls;
    };
    auto show = [](const std::vector<RoutineCall> &calls) {
        std::string s;
        for (const RoutineCall &c : calls) s += "\n  " + ToString(c);
        return s.empty() ? std::string(" none") : s;
    };
    for (const std::string &data : {kCutGreyMap, kBadFormat}) {
        const std::vector<RoutineCall> all = run(data, 0);
        for (unsigned id : kCalledIds) {
            std::vector<RoutineCall> want;
            for (const RoutineCall &c : all)
                if (c.id != id) want.push_back(c);
            for (bool nullSlot : {false, true}) {
                const std::vector<RoutineCall> have = run(data, id, nullSlot);
                EXPECT_TRUE(have == want)
                    << "routine " << id << (nullSlot ? " left out as a null slot" : " left out")
                    << ", file " << data.substr(0, 2) << ": have" << show(have) << "\nwant" << show(want);
            }
        }
    }
}

// A later install replaces an earlier one; routines for ids the filter does
// not call are kept in their slots and never run.
TEST_F(InstanceTest, LaterInstallWinsAndUncalledIdsStayQuiet) {
    MemoryFile file(kCutGreyMap);
    Instance in(F(), file);
    ASSERT_TRUE(in.ok());
    FilterProc *p = in.proc();
    R().VwSetSoRtn(SO_BOUNDARY, AsRtn(&TrapBoundary), p);
    R().VwSetSoRtn(SO_SECTIONKIND, AsRtn(&TrapSectionKind), p);
    R().VwSetSoRtn(SO_FAIL, AsRtn(&TrapFail), p);
    R().VwSetSoRtn(SO_IMAGEDESC, AsRtn(&TrapImageDesc), p);
    R().VwSetSoRtn(SO_LINEOUT, AsRtn(&TrapLineOut), p);
    for (unsigned id = 1; id <= SO_RTN_COUNT; ++id)
        if (!kCalledIds.count(id)) R().VwSetSoRtn(id, AsRtn(&TrapAny), p);
    in.rec().keepCalls = true;
    in.rec().Install(F(), p); // the later install of the five
    RunCutGreyMap(in);

    EXPECT_EQ(g_trapCalls, 0) << "have " << g_trapCalls << " calls of replaced or uncalled routines, want 0";
    std::set<unsigned> seen;
    for (const RoutineCall &c : in.rec().calls) seen.insert(c.id);
    EXPECT_EQ(seen, kCalledIds) << "the later routines were not all called";
    for (unsigned id = 1; id <= SO_RTN_COUNT; ++id) {
        if (kCalledIds.count(id)) continue;
        EXPECT_EQ(p->SoRtnTable[SlotOfId(id)], AsRtn(&TrapAny)) << "id " << id << " not kept";
    }
}

TEST_F(InstanceTest, UserWordsEndEveryRoutineCall) {
    MemoryFile file(kCutGreyMap);
    Instance in(F(), file);
    ASSERT_TRUE(in.ok());
    in.rec().keepCalls = true;
    in.rec().Install(F(), in.proc(), 7, 9);
    RunCutGreyMap(in);
    std::set<unsigned> seen;
    for (const RoutineCall &c : in.rec().calls) {
        seen.insert(c.id);
        EXPECT_TRUE(c.user1 == 7 && c.user2 == 9)
            << ToString(c) << ": have " << c.user1 << ", " << c.user2 << ", want 7, 9";
    }
    // The recorder only hears calls that carry its words: all five arrived.
    EXPECT_EQ(seen, kCalledIds);
}

// A recorder taken off a record leaves its words there; the recorder
// installed next (which takes the place in the routing it gave up) never
// hears the calls that still carry them.
TEST_F(InstanceTest, WordsOfARecorderGoneReachNoOther) {
    MemoryFile firstFile(kCutGreyMap), nextFile(kCutGreyMap);
    Instance first(F(), firstFile);
    ASSERT_TRUE(first.ok());
    first.rec().Uninstall();
    Instance next(F(), nextFile);
    ASSERT_TRUE(next.ok());
    RunCutGreyMap(first);
    const std::vector<RoutineCall> &heard = next.rec().calls;
    EXPECT_TRUE(heard.empty()) << "have " << heard.size() << " calls with the words of the recorder gone"
                               << (heard.empty() ? "" : ", first " + ToString(heard[0])) << ", want none";
    EXPECT_TRUE(first.rec().calls.empty()) << "have " << first.rec().calls.size()
                                           << " calls heard by the recorder gone, want none";
    RunCutGreyMap(next);
    std::set<unsigned> seen;
    for (const RoutineCall &c : heard) seen.insert(c.id);
    EXPECT_EQ(seen, kCalledIds) << "the recorder installed next does not hear its own record";
}

// VwLocalUp resets every slot; the user words, ProcData and the reserved
// bytes stay, and the new file object is not called.
TEST_F(InstanceTest, LocalUpResetsTheRoutinesOnly) {
    MemoryFile first, second;
    FilterProc *p = R().VwAllocProc();
    ASSERT_NE(p, nullptr);
    const auto kNoReader = reinterpret_cast<CharHandle>(uintptr_t{0x5A5A5A50});
    CharHandle h1 = kNoReader, h2 = kNoReader;
    R().VwLocalUp(first.handle(), &h1, p);
    ASSERT_NE(h1, kNoReader);
    ASSERT_NE(h1, nullptr);
    R().VwSetUser(7, 9, p);
    for (unsigned id = 1; id <= SO_RTN_COUNT; ++id) R().VwSetSoRtn(id, AsRtn(&TrapAny), p);
    std::memset(&p->ProcData, 0x5A, sizeof(ProcData));
    std::memset(p->abReserved, 0xA5, sizeof p->abReserved);

    FilterProc want;
    std::memcpy(&want, p, sizeof want);
    for (SoRtn &slot : want.SoRtnTable) slot = Dummy();
    R().VwLocalUp(second.handle(), &h2, p);
    EXPECT_NE(h2, kNoReader);
    EXPECT_NE(h2, nullptr);
    EXPECT_EQ(RecordBytes(p), RecordBytes(&want)) << "have " << Hex(RecordBytes(p), " ") << ",\nwant "
                                                  << Hex(RecordBytes(&want), " ");
    EXPECT_TRUE(first.log.empty() && second.log.empty()) << "a file object was called";

    // Each reader hands back the very object it was made over, uncalled.
    BlockHandle back1 = nullptr, back2 = nullptr;
    R().VwLocalDown(h2, &back2);
    R().VwLocalDown(h1, &back1);
    EXPECT_EQ(back1, first.handle());
    EXPECT_EQ(back2, second.handle());
    EXPECT_TRUE(first.log.empty() && second.log.empty()) << "a file object was called";
    R().VwFreeProc(p);
}

TEST_F(InstanceTest, LocalDownOfANullReaderStoresNull) {
    BlockHandle back = reinterpret_cast<BlockHandle>(uintptr_t{0x5A5A5A50});
    R().VwLocalDown(nullptr, &back);
    EXPECT_EQ(back, nullptr);
}

TEST_F(InstanceTest, GetDataAfterOpenIsEightZeroBytes) {
    MemoryFile file(kGreyMap3);
    Instance in(F(), file);
    ASSERT_TRUE(in.ok());
    const uint8_t kStale[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    R().VwSetData(kStale, in.proc()); // the open clears what was there
    ASSERT_EQ(in.Open(VW_FILETYPE_PGM), 0);
    Bytes have(12, 0xCC);
    R().VwGetData(have.data(), in.proc());
    Bytes want(8, 0);
    want.resize(12, 0xCC);
    EXPECT_EQ(have, want) << "have " << Hex(have, " ") << ", want " << Hex(want, " ");
}

// SetData copies 8 bytes in as they stand (reserved ones included), GetData
// copies the same 8 out; neither touches a byte beyond them.
TEST_F(InstanceTest, SetDataAndGetDataCopyEightBytes) {
    const Bytes kPatterns[] = {
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
        {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
        {0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0x34, 0x12},
        {0, 0, 0, 0, 0, 0, 0, 0},
    };
    MemoryFile file(kGreyMap3);
    Instance in(F(), file);
    ASSERT_TRUE(in.ok());
    ASSERT_EQ(in.Open(VW_FILETYPE_PGM), 0);
    FilterProc *p = in.proc();
    for (const Bytes &pattern : kPatterns) {
        Bytes want = RecordBytes(p);
        std::copy(pattern.begin(), pattern.end(), want.begin());
        R().VwSetData(pattern.data(), p);
        EXPECT_EQ(RecordBytes(p), want) << "SetData " << Hex(pattern, " ") << " changed more than 8 bytes";
        Bytes out(12, 0xCC);
        R().VwGetData(out.data(), p);
        Bytes wantOut = pattern;
        wantOut.resize(12, 0xCC);
        EXPECT_EQ(out, wantOut) << "have " << Hex(out, " ") << ", want " << Hex(wantOut, " ");
    }
}

} // namespace
