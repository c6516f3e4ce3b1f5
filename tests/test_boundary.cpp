// The host boundary without an instance: the entry table VwGetRtns fills at
// each level, the thirteen VwGetInfo answers byte for byte, the exported
// file-type table and the empty routines. All reached through dlopen.
#include "loaded_filter.h"
#include "testing.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace vshost;

namespace {

class Boundary : public ::testing::Test {
protected:
    static const Filter &F() { return LoadedFilter(VS_PBM_LIBRARY_PATH); }
    static void *Sym(const char *name) { return F().Symbol(name); }
};

// ---------------------------------------------------------------------------
// VwGetRtns
// ---------------------------------------------------------------------------

// What each of the 32 slots receives: a routine by its exported name, or null.
constexpr const char *kSlotNames[VW_RTNS_SLOTS] = {
    "VwStreamOpen", "VwStreamSection", "VwStreamRead", "VwStreamTell", "VwStreamSeek",
    "VwGetInfo",    "VwGetData",       "VwSetData",    "VwLocalUp",    "VwLocalDown",
    "VwAllocProc",  "VwFreeProc",      "VwSetUser",    "VwSetSoRtn",   "VwStreamClose",
    nullptr,        nullptr,           "VwStreamReadRecord", "VwDoSpecial",
};

struct LevelCase {
    uint32_t dwLevel;
    unsigned nWritten; // slots 0..nWritten-1 are written, the rest keep the host's contents
};

// The host's table is longer than 32 slots here so that a write past the
// last slot would show too.
constexpr unsigned kTableSlots = VW_RTNS_SLOTS + 8;

void *Sentinel(unsigned slot) { return reinterpret_cast<void *>(uintptr_t{0xA5A50000u} + slot); }

TEST_F(Boundary, GetRtnsWritesTheSlotsOfEachLevelAndKeepsTheRest) {
    // The slots are compared with the symbols a host finds by name.
    for (const char *name : kSlotNames) {
        if (name == nullptr) continue;
        ASSERT_NE(Sym(name), nullptr) << name << " is not exported";
    }
    const LevelCase kCases[] = {
        {0, 18},           {1, 18},       {18, 18},          {19, 19},          {21, 19},
        {22, 22},          {28, 22},      {29, 32},          {0xFFFF, 32},      {0x10000u + 19, 19},
        {0x10000u, 18},    {0x10000u + 29, 32}, {0xFFFFFFFFu, 32}, {0xFFFF0012u, 18},
        {0x100u + 18, 32},
    };
    for (const LevelCase &c : kCases) {
        void *table[kTableSlots];
        for (unsigned i = 0; i < kTableSlots; ++i) table[i] = Sentinel(i);
        F().x().VwGetRtns(reinterpret_cast<FilterRtns *>(table), c.dwLevel);
        for (unsigned i = 0; i < kTableSlots; ++i) {
            void *want = Sentinel(i);
            if (i < c.nWritten) want = kSlotNames[i] != nullptr ? Sym(kSlotNames[i]) : nullptr;
            EXPECT_EQ(table[i], want) << "level " << c.dwLevel << " slot " << i << ": have "
                                      << table[i] << ", want " << want << " ("
                                      << (i < c.nWritten ? (kSlotNames[i] ? kSlotNames[i] : "null")
                                                         : "the host's contents")
                                      << ")";
        }
    }
}

// ---------------------------------------------------------------------------
// VwGetInfo
// ---------------------------------------------------------------------------

constexpr uint8_t kUntouched = 0xCC;
constexpr size_t kDestSize = 24;

struct InfoCase {
    uint32_t dwType;
    uint16_t wResult;
    Bytes answer; // exactly the bytes written; the rest of the destination stays
};

// The two ProcData sizes: 60 on i386; the wider layout reports its own size.
const uint16_t kProcDataSize = sizeof(ProcData);

std::vector<InfoCase> InfoCases() {
    const uint8_t lo = kProcDataSize & 0xFF, hi = kProcDataSize >> 8;
    return {
        {1, 1, {8, 0}},
        {2, 1, {lo, hi}},
        {3, 1, {0, 0}},
        {4, 1, {0x90, 0x01}}, // 400
        {5, 1, {0xB8, 0x01}}, // 440
        {6, 1, {3, 0}},
        {7, 1, {0x34, 0x06, 0x35, 0x06, 0x36, 0x06}},
        {10, 1, {0, 0}},
        {11, 1, {0, 0}},
        {12, 1, {0x78, 0x56, 0x34, 0x12}},
        {13, 1, {0, 0, 0, 0}},
        // Only the low 16 bits of the type count; out of range writes nothing.
        {0x10000u + 1, 1, {8, 0}},
        {0x10000u + 7, 1, {0x34, 0x06, 0x35, 0x06, 0x36, 0x06}},
        {0, 0, {}},
        {14, 0, {}},
        {0xFFFF, 0, {}},
        {0x10000u, 0, {}},
        {0xFFFFFFFFu, 0, {}},
        {0x10000u + 14, 0, {}},
        {0x100u + 1, 0, {}},
    };
}

TEST_F(Boundary, GetInfoWritesExactlyEachAnswer) {
#if defined(__i386__)
    ASSERT_EQ(kProcDataSize, 60);
#endif
    for (const InfoCase &c : InfoCases()) {
        // Twice: the answers never change.
        for (int round = 0; round < 2; ++round) {
            uint8_t dest[kDestSize];
            std::memset(dest, kUntouched, sizeof dest);
            const uint16_t r = F().x().VwGetInfo(dest, c.dwType);
            EXPECT_EQ(r, c.wResult) << "type " << c.dwType << ": have " << r << ", want "
                                    << c.wResult;
            Bytes want = c.answer;
            want.resize(kDestSize, kUntouched);
            const Bytes have(dest, dest + kDestSize);
            EXPECT_EQ(have, want) << "type " << c.dwType << ": have " << Hex(have, " ") << ", want "
                                  << Hex(want, " ");
        }
    }
}

bool IsDigitOrSpace(char c) { return c == ' ' || std::isdigit(static_cast<unsigned char>(c)); }
int TwoDigits(const char *p) { return (p[0] == ' ' ? 0 : p[0] - '0') * 10 + (p[1] - '0'); }

// The build stamps: "Mmm dd yyyy" (day padded with a space) and "hh:mm:ss",
// each with its terminating zero and nothing written after it.
TEST_F(Boundary, GetInfoWritesTheBuildStamps) {
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char date[kDestSize], time[kDestSize];
    std::memset(date, kUntouched, sizeof date);
    std::memset(time, kUntouched, sizeof time);
    ASSERT_EQ(F().x().VwGetInfo(date, VW_INFO_DATE), 1);
    ASSERT_EQ(F().x().VwGetInfo(time, VW_INFO_TIME), 1);

    EXPECT_EQ(date[11], '\0') << "date: have byte 11 " << int(date[11]) << ", want 0";
    for (size_t i = 12; i < kDestSize; ++i)
        EXPECT_EQ(uint8_t(date[i]), kUntouched) << "date byte " << i << " written";
    const std::string d(date, 11);
    bool monthOk = false;
    for (const char *m : kMonths) monthOk = monthOk || d.compare(0, 3, m) == 0;
    const int day = TwoDigits(date + 4);
    EXPECT_TRUE(monthOk && date[3] == ' ' && IsDigitOrSpace(date[4]) && std::isdigit(date[5]) &&
                day >= 1 && day <= 31 && date[6] == ' ' && std::isdigit(date[7]) &&
                std::isdigit(date[8]) && std::isdigit(date[9]) && std::isdigit(date[10]))
        << "date: have \"" << d << "\", want \"Mmm dd yyyy\"";

    EXPECT_EQ(time[8], '\0') << "time: have byte 8 " << int(time[8]) << ", want 0";
    for (size_t i = 9; i < kDestSize; ++i)
        EXPECT_EQ(uint8_t(time[i]), kUntouched) << "time byte " << i << " written";
    const std::string t(time, 8);
    const bool digits = std::isdigit(time[0]) && std::isdigit(time[1]) && std::isdigit(time[3]) &&
                        std::isdigit(time[4]) && std::isdigit(time[6]) && std::isdigit(time[7]);
    EXPECT_TRUE(digits && time[2] == ':' && time[5] == ':' && TwoDigits(time) <= 23 &&
                TwoDigits(time + 3) <= 59 && TwoDigits(time + 6) <= 60)
        << "time: have \"" << t << "\", want \"hh:mm:ss\"";
}

// ---------------------------------------------------------------------------
// PbmOverlayId
// ---------------------------------------------------------------------------

Bytes OverlayEntry(uint16_t id, const char *name) {
    Bytes e(44, 0);
    e[0] = id & 0xFF;
    e[1] = id >> 8;
    e[2] = 4;
    std::memcpy(&e[3], name, std::strlen(name));
    return e;
}

TEST_F(Boundary, OverlayTableIs132BytesOfThreeEntries) {
    const void *p = Sym("PbmOverlayId");
    ASSERT_NE(p, nullptr);
    Bytes want;
    for (const Bytes &e : {OverlayEntry(1588, "Pbm"), OverlayEntry(1589, "Pgm"),
                           OverlayEntry(1590, "Ppm")})
        want.insert(want.end(), e.begin(), e.end());
    ASSERT_EQ(want.size(), 132u);
    const Bytes have(static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + 132);
    EXPECT_EQ(have, want) << "have " << Hex(have, " ") << ", want " << Hex(want, " ");

    // The symbol's own size, as the dynamic symbol table records it.
    Dl_info info{};
    void *extra = nullptr;
    ASSERT_NE(dladdr1(p, &info, &extra, RTLD_DL_SYMENT), 0);
    const auto *sym = static_cast<const ElfW(Sym) *>(extra);
    ASSERT_NE(sym, nullptr);
    EXPECT_EQ(sym->st_size, 132u) << "have a symbol of " << sym->st_size << " bytes, want 132";
    EXPECT_EQ(ELF32_ST_TYPE(sym->st_info), STT_OBJECT) << "PbmOverlayId is data";
}

// ---------------------------------------------------------------------------
// The empty routines
// ---------------------------------------------------------------------------

// Called with arguments, as a host may call them through any type (the
// caller cleans up the stack on both targets). Nothing observable changes:
// an instance record passed to them, its file object, the file-type table.
TEST_F(Boundary, EmptyRoutinesChangeNothing) {
    using AnyArgs = int32_t (*)(void *, uint32_t, void *, uint32_t, void *);
    const char *const kEmpty[] = {"SODummy", "VwStreamReadRecord", "VwDoSpecial",
                                  "VwGetSectionDataFunc", "VwSetSectionDataFunc"};
    const FilterRtns &r = F().rtns();
    MemoryFile file(std::string("P5\n1 1\n255\n\x07", 12));
    FilterProc *proc = r.VwAllocProc();
    ASSERT_NE(proc, nullptr);
    CharHandle hChar = nullptr;
    r.VwLocalUp(file.handle(), &hChar, proc);
    r.VwSetUser(7, 9, proc);
    const Bytes procBefore(reinterpret_cast<uint8_t *>(proc),
                           reinterpret_cast<uint8_t *>(proc) + sizeof(FilterProc));
    const auto *overlay = static_cast<const uint8_t *>(Sym("PbmOverlayId"));
    const Bytes overlayBefore(overlay, overlay + 132);

    for (const char *name : kEmpty) {
        void *p = Sym(name);
        ASSERT_NE(p, nullptr) << name;
        AnyArgs fn;
        std::memcpy(&fn, &p, sizeof fn);
        const int32_t result = fn(proc, 0xFFFFFFFFu, file.handle(), 5, hChar);
        if (std::strcmp(name, "SODummy") == 0) {
            EXPECT_EQ(result, 0) << "SODummy: have " << result << ", want 0";
        }
        EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(proc),
                        reinterpret_cast<uint8_t *>(proc) + sizeof(FilterProc)),
                  procBefore)
            << name << " changed the instance record";
        EXPECT_EQ(Bytes(overlay, overlay + 132), overlayBefore) << name << " changed PbmOverlayId";
        EXPECT_TRUE(file.log.empty()) << name << " called the file object";
    }
    BlockHandle back = nullptr;
    r.VwLocalDown(hChar, &back);
    r.VwFreeProc(proc);
}

} // namespace
