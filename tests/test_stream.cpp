// The stream driver through the host's calling order: open refusals and the
// FileInfo bytes, the ImageDesc of each kind, line packing, the stop and end
// notices, short data, saving and resuming, and calls on instances that are
// not open. Every test runs on the library and on its per-pixel reference
// build, so a faster delivery path must give the same lines, host calls and
// positions.
#include "loaded_filter.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace vshost;

namespace {

const Filter &Load(const std::string &path) { return LoadedFilter(path); }

// n bytes of a fixed pseudo-random pattern, so that every line differs.
std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (char &c : s) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return s;
}

// The host calls of a stretch of a stream, one word each: "L" and the line's
// bytes in hex, "B8", "B2", "F2", "K4,0,0" (section kind), "D" (description).
std::vector<std::string> Render(const std::vector<RoutineCall> &calls) {
    std::vector<std::string> out;
    for (const RoutineCall &c : calls) {
        std::string s;
        switch (c.id) {
        case SO_LINEOUT: s = "L" + Hex(c.bytes); break;
        case SO_BOUNDARY: s = "B" + std::to_string(c.args[0]) + (c.args[1] ? "?" : ""); break;
        case SO_FAIL: s = "F" + std::to_string(c.args[0]); break;
        case SO_SECTIONKIND:
            s = "K" + std::to_string(c.args[0]) + "," + std::to_string(c.args[1]) + "," +
                std::to_string(c.args[2]);
            break;
        case SO_IMAGEDESC: s = "D"; break;
        default: s = ToString(c);
        }
        out.push_back(s);
    }
    return out;
}

std::string Join(const std::vector<std::string> &v) {
    std::string s;
    for (const std::string &w : v) s += (s.empty() ? "" : " ") + w;
    return s;
}

class Stream : public testing::TestWithParam<const char *> {
protected:
    const Filter &F() const { return Load(GetParam()); }
};

// The calls since the last Take, rendered, and forgotten.
std::string Take(Rig &rig) {
    const std::string s = Join(Render(rig.rec().calls));
    rig.rec().Clear();
    return s;
}

// ---------------------------------------------------------------- open

// A refused file type, or a null reader, leaves the instance, the FileInfo
// and the reader exactly as they were.
TEST_P(Stream, RefusedTypeOrNullReaderTouchesNothing) {
    const uint32_t ids[] = {0, 1587, 1591, 65535, 0x10000, 0x10000 + 1587};
    for (int nullReader = 0; nullReader < 2; ++nullReader)
        for (uint32_t id : nullReader ? std::vector<uint32_t>{VW_FILETYPE_PGM}
                                      : std::vector<uint32_t>(std::begin(ids), std::end(ids))) {
            Rig rig(F(), "P5 1 1 255\n\x01");
            ProcData &d = rig.d();
            d.dwSavePos = 1234;
            d.wLinesDone = 7;
            d.wBits = 1;
            d.dwWidth = 99;
            d.wError = 1;
            uint8_t before[sizeof(ProcData)];
            std::memcpy(before, &d, sizeof before);
            uint8_t info[64];
            std::memset(info, 0xAA, sizeof info);
            const CharHandle h = nullReader ? nullptr : rig.inst.hChar();
            const int32_t rc = F().rtns().VwStreamOpen(h, id, 0, reinterpret_cast<FileInfo *>(info),
                                                       rig.inst.proc());
            EXPECT_EQ(rc, -1) << "id " << id << " null reader " << nullReader;
            EXPECT_EQ(std::memcmp(before, &d, sizeof before), 0) << "id " << id << ": ProcData changed";
            for (uint8_t b : info) ASSERT_EQ(b, 0xAA) << "id " << id << ": FileInfo changed";
            EXPECT_TRUE(rig.file.log.empty()) << "id " << id << ": the reader was used";
            EXPECT_TRUE(rig.rec().calls.empty()) << "id " << id << ": a host routine was called";
        }
}

// The filter writes bytes 0 to 11 of the host's FileInfo; only the low 16
// bits of the type id count.
TEST_P(Stream, FileInfoBytesForEachType) {
    struct Case {
        std::string file;
        uint32_t id;
        const char *name;
    };
    const Case cases[] = {
        {"P1 1 1\n1", VW_FILETYPE_PBM, "Pbm"},
        {"P4 1 1\n\x80", VW_FILETYPE_PBM + 0x10000, "Pbm"},
        {"P5 1 1 255\n\x01", VW_FILETYPE_PGM, "Pgm"},
        {"P2 1 1 255\n1\n", VW_FILETYPE_PGM + 0x30000, "Pgm"},
        {"P6 1 1 255\n\x01\x02\x03", VW_FILETYPE_PPM, "Ppm"},
    };
    for (const Case &c : cases) {
        Rig rig(F(), c.file);
        uint8_t info[64];
        std::memset(info, 0xAA, sizeof info);
        ASSERT_EQ(F().rtns().VwStreamOpen(rig.inst.hChar(), c.id, 0,
                                          reinterpret_cast<FileInfo *>(info), rig.inst.proc()),
                  0)
            << c.file;
        uint32_t kind, flags;
        std::memcpy(&kind, info, 4);
        std::memcpy(&flags, info + 4, 4);
        EXPECT_EQ(kind, 4u) << "have " << kind << ", want 4";
        EXPECT_EQ(flags, 0x30100u) << "have 0x" << std::hex << flags << ", want 0x30100";
        EXPECT_EQ(std::memcmp(info + 8, c.name, 4), 0)
            << "have \"" << std::string(reinterpret_cast<char *>(info + 8), 3) << "\", want \""
            << c.name << "\" and its NUL";
        for (size_t i = 12; i < sizeof info; ++i)
            EXPECT_EQ(info[i], 0xAA) << "byte " << i << " of FileInfo was written";
        EXPECT_EQ(rig.d().wFileId, static_cast<uint16_t>(c.id));
        EXPECT_TRUE(rig.rec().calls.empty()) << "the open calls no host routine";
        F().rtns().VwStreamClose(rig.inst.hChar(), rig.inst.proc());
    }
}

// Each format opens only as its own file type; a refusal reports nothing and
// holds no line buffer, and the same file opens afresh as its own type.
TEST_P(Stream, FormatMustMatchFileType) {
    const std::pair<std::string, uint16_t> files[] = {
        {"P1 1 1\n1", VW_FILETYPE_PBM},         {"P4 1 1\n\x80", VW_FILETYPE_PBM},
        {"P2 1 1 255\n1\n", VW_FILETYPE_PGM},   {"P5 1 1 255\n\x01", VW_FILETYPE_PGM},
        {"P3 1 1 255\n1 2 3\n", VW_FILETYPE_PPM}, {"P6 1 1 255\n\x01\x02\x03", VW_FILETYPE_PPM},
    };
    for (const auto &[text, own] : files)
        for (uint16_t id = VW_FILETYPE_PBM; id <= VW_FILETYPE_PPM; ++id) {
            Rig rig(F(), text);
            const int32_t rc = rig.inst.Open(id);
            const int32_t want = id == own ? 0 : -1;
            EXPECT_EQ(rc, want) << text.substr(0, 2) << " as " << id << ": have " << rc
                                << ", want " << want;
            EXPECT_TRUE(rig.rec().fails.empty()) << text.substr(0, 2) << " as " << id;
            EXPECT_EQ(rig.d().wError, 0);
            if (rc != 0) {
                EXPECT_EQ(rig.d().hLineBuf, nullptr);
                EXPECT_EQ(rig.d().pLineBuf, nullptr);
                EXPECT_EQ(rig.inst.Read(), -1) << "a refused stream reads nothing";
                EXPECT_TRUE(rig.rec().calls.empty());
            }
        }
}

// Sizes the driver cannot count, and maximum values it cannot scale or
// read, are refused at open without a report; the limits themselves open.
TEST_P(Stream, HeaderLimits) {
    struct Case {
        std::string header;
        int32_t open;
    };
    const Case cases[] = {
        {"P2 1 1 0\n", -1},          {"P3 1 1 0\n", -1},
        {"P5 1 1 0\n", -1},          {"P6 1 1 0\n", -1},
        {"P4 65536 1\n", -1},        {"P1 1 65536\n", -1},
        {"P6 65536 1 255\n", -1},    {"P5 1 4294967295 255\n", -1},
        {"P5 1 1 65536\n", -1},      {"P6 1 1 70000\n", -1},
        {"P5 65535 1 255\n", 0},     {"P4 1 65535\n", 0},
        {"P5 1 1 65535\n", 0},       {"P2 1 1 65536\n", 0},
        {"P3 1 1 4294967295\n", 0},  {"P6 0 1 255\n", 0},
        {"P5 3 0 255\n", 0},
        // A header number past 2^32 - 1 is refused although it wraps into the limits.
        {"P5\n4294967297 1\n255\n\x07", -1},   {"P5\n1 1\n4294967551\n\x07", -1},
        {"P5\n1 4294967298\n255\n\x07", -1},   {"P2\n1 1\n12345678901234567890\n0\n", -1},
        {"P4\n8589934600 1\n\xff", -1},         {"P5 +\xcf 1 255\n", -1},
        {"P5 1 1 00000000000000000000255\n\x07", 0},
    };
    for (const Case &c : cases) {
        Rig rig(F(), c.header);
        const int32_t rc = rig.Open();
        EXPECT_EQ(rc, c.open) << c.header << ": have " << rc << ", want " << c.open;
        EXPECT_TRUE(rig.rec().calls.empty()) << c.header << ": a host routine was called";
        if (rc != 0) {
            EXPECT_EQ(rig.d().hLineBuf, nullptr) << c.header;
        } else {
            // Width 0 still has a buffer to hand out: a line of 0 bytes.
            EXPECT_NE(rig.d().pLineBuf, nullptr) << c.header;
            EXPECT_EQ(rig.d().hLineBuf, rig.d().pLineBuf) << c.header;
            EXPECT_EQ(rig.d().wLinesDone, 0);
            EXPECT_EQ(rig.d().dwSavePos, 0u);
            EXPECT_EQ(rig.d().wBitsLeft, 0);
            EXPECT_EQ(rig.d().bCurByte, 0);
            EXPECT_EQ(rig.d().bMask, static_cast<uint8_t>(255u >> (8 - rig.d().wBits)));
        }
    }
}

// Every reason an open is refused, told apart by VwOpenRefusal from what the
// refused open leaves (the allocation failures are in the allocation test).
TEST_P(Stream, OpenRefusalNamesTheReason) {
    struct Case {
        std::string file;
        uint32_t id;
        bool nullReader;
        VwRefusal want;
    };
    const Case cases[] = {
        {"P5 1 1 255\n\x01", 1587, false, VW_REFUSAL_FILE_ID},
        {"P5 1 1 255\n\x01", 0x10000 + 1591, false, VW_REFUSAL_FILE_ID},
        {"P5 1 1 255\n\x01", VW_FILETYPE_PGM, true, VW_REFUSAL_NO_READER},
        {"", VW_FILETYPE_PGM, false, VW_REFUSAL_NOT_PNM},
        {"# a comment and nothing else\n", VW_FILETYPE_PGM, false, VW_REFUSAL_NOT_PNM},
        {"Q5 1 1 255\n", VW_FILETYPE_PGM, false, VW_REFUSAL_NOT_PNM},
        {"P7 1 1 255\n", VW_FILETYPE_PGM, false, VW_REFUSAL_FORMAT_NUMBER},
        {"P0 1 1 255\n", VW_FILETYPE_PBM, false, VW_REFUSAL_FORMAT_NUMBER},
        {"P", VW_FILETYPE_PBM, false, VW_REFUSAL_FORMAT_NUMBER},
        {"P5 1", VW_FILETYPE_PGM, false, VW_REFUSAL_HEADER_CUT},
        {"P5 1 1 2", VW_FILETYPE_PGM, false, VW_REFUSAL_NONE}, // the number ends with the data
        {"P5 1 1 # comment", VW_FILETYPE_PGM, false, VW_REFUSAL_HEADER_CUT},
        {"P4 8", VW_FILETYPE_PBM, false, VW_REFUSAL_HEADER_CUT},
        {"P5 1 1 255\n\x01", VW_FILETYPE_PPM, false, VW_REFUSAL_WRONG_TYPE},
        {"P3 1 1 255\n1 2 3\n", VW_FILETYPE_PBM, false, VW_REFUSAL_WRONG_TYPE},
        {"P4 65536 1\n", VW_FILETYPE_PBM, false, VW_REFUSAL_WIDTH},
        {"P6 65536 65536 0\n", VW_FILETYPE_PPM, false, VW_REFUSAL_WIDTH},
        {"P1 1 65536\n", VW_FILETYPE_PBM, false, VW_REFUSAL_HEIGHT},
        {"P2 1 1 0\n", VW_FILETYPE_PGM, false, VW_REFUSAL_MAXVAL_ZERO},
        {"P6 1 1 0\n", VW_FILETYPE_PPM, false, VW_REFUSAL_MAXVAL_ZERO},
        {"P5 1 1 65536\n", VW_FILETYPE_PGM, false, VW_REFUSAL_RAW_MAXVAL},
        {"P2 1 1 65536\n0\n", VW_FILETYPE_PGM, false, VW_REFUSAL_NONE},
        {"P3 1 1 4294967295\n0 0 0\n", VW_FILETYPE_PPM, false, VW_REFUSAL_NONE},
        {"P5\n4294967297 1\n255\n\x07", VW_FILETYPE_PGM, false, VW_REFUSAL_HEADER_NUMBER},
        {"P5\n1 1\n4294967551\n\x07", VW_FILETYPE_PGM, false, VW_REFUSAL_HEADER_NUMBER},
        {"P5\n1 4294967298\n255\n\x07", VW_FILETYPE_PGM, false, VW_REFUSAL_HEADER_NUMBER},
        {"P2\n1 1\n12345678901234567890\n0\n", VW_FILETYPE_PGM, false, VW_REFUSAL_HEADER_NUMBER},
        {"P4\n8589934600 1\n\xff", VW_FILETYPE_PBM, false, VW_REFUSAL_HEADER_NUMBER},
        {"P4294967301 1 1 255\n\x07", VW_FILETYPE_PGM, false, VW_REFUSAL_HEADER_NUMBER},
        // Below 0 and back: "+" is worth -5, then -50 + 207.
        {"P5 +\xcf 1 255\n", VW_FILETYPE_PGM, false, VW_REFUSAL_HEADER_NUMBER},
        // Below 0 at its only byte: "/" is worth -1, which wraps to a maximum
        // value a plain file could declare.
        {"P2 1 1 /\n0\n", VW_FILETYPE_PGM, false, VW_REFUSAL_HEADER_NUMBER},
        // The limits come first: 2^32 + 70000 wraps to a width above them.
        {"P5 4295037296 1 255\n", VW_FILETYPE_PGM, false, VW_REFUSAL_WIDTH},
        {"P5 1 1 00000000000000000000255\n\x07", VW_FILETYPE_PGM, false, VW_REFUSAL_NONE},
    };
    for (const Case &c : cases) {
        Rig rig(F(), c.file);
        FileInfo info{};
        const CharHandle h = c.nullReader ? nullptr : rig.inst.hChar();
        const int32_t rc = F().rtns().VwStreamOpen(h, c.id, 0, &info, rig.inst.proc());
        const bool formatFail = std::find(rig.rec().fails.begin(), rig.rec().fails.end(),
                                          SO_FAIL_BADFORMAT) != rig.rec().fails.end();
        const VwRefusal have = VwOpenRefusal(c.id, h, &rig.d(), formatFail);
        EXPECT_EQ(have, c.want) << c.file << " as " << c.id << ": have " << have << ", want " << c.want;
        EXPECT_EQ(rc, c.want == VW_REFUSAL_NONE ? 0 : -1) << c.file << ": open result " << rc;
        EXPECT_EQ(formatFail, c.want == VW_REFUSAL_FORMAT_NUMBER) << c.file << ": SoFail(1)";
        if (rc == 0) F().rtns().VwStreamClose(h, rig.inst.proc());
    }
}

// A string literal with its NUL bytes, without the terminating one.
template <size_t N>
std::string Text(const char (&s)[N]) {
    return std::string(s, N - 1);
}

// A comment runs to the end of its line: a NUL byte inside it is part of
// the comment, in the header and in plain data alike.
TEST_P(Stream, NulByteInsideACommentDoesNotEndIt) {
    struct Case {
        std::string file;
        Lines lines;
    };
    const Case cases[] = {
        {Text("P1\n#\0001\n1 1\n0\n"), {{0x00}}},
        {Text("P1\n1 1\n#\0001\n0\n"), {{0x00}}},
        {Text("P2\n2 1\n255\n#\000 9\n7 8\n"), {{7, 8}}},
        {Text("P3\n1 1\n255\n1 #\0002\n3 4\n"), {{1, 3, 4}}},
    };
    for (const Case &c : cases) {
        Rig rig(F(), c.file);
        ASSERT_EQ(rig.Open(), 0) << c.file;
        rig.inst.Section();
        EXPECT_EQ(rig.inst.Read(), 0) << c.file;
        EXPECT_EQ(rig.rec().lines, c.lines) << c.file << ": have " << Join(Render(rig.rec().calls));
    }
}

// InitProcData clears exactly ProcData; InitSaveData clears only the count.
TEST_P(Stream, InitProcDataAndInitSaveData) {
    Rig rig(F(), "P5 1 1 255\n\x01");
    FilterProc *proc = rig.inst.proc();
    const SaveData pattern{0x01020304, 0x0506, 0x0708};
    F().rtns().VwSetData(&pattern, proc);
    F().x().InitSaveData(proc);
    SaveData after{};
    F().rtns().VwGetData(&after, proc);
    EXPECT_EQ(after.dwSavePos, pattern.dwSavePos);
    EXPECT_EQ(after.wLinesDone, 0) << "have " << after.wLinesDone << ", want 0";
    EXPECT_EQ(after.wReserved, pattern.wReserved);

    std::memset(&proc->ProcData, 0x5A, sizeof(ProcData));
    const auto *routines = reinterpret_cast<const uint8_t *>(proc->SoRtnTable);
    const std::vector<uint8_t> rest(routines, routines + sizeof proc->SoRtnTable + 8);
    F().x().InitProcData(proc);
    const auto *bytes = reinterpret_cast<const uint8_t *>(&proc->ProcData);
    for (size_t i = 0; i < sizeof(ProcData); ++i) ASSERT_EQ(bytes[i], 0) << "ProcData byte " << i;
    EXPECT_EQ(std::vector<uint8_t>(routines, routines + rest.size()), rest)
        << "InitProcData wrote past ProcData";
}

// ---------------------------------------------------------------- section

TEST_P(Stream, ImageDescForEachKind) {
    struct Case {
        std::string header;
        std::vector<uint32_t> words; // the ten 32-bit fields; twelve zero bytes follow
    };
    const Case cases[] = {
        {"P6 10 3 255\n", {52, 0x10, 10, 3, 10, 1, 24, 1, 0, 0}},
        {"P3 2 5 1\n", {52, 0x10, 2, 5, 2, 1, 24, 1, 0, 0}},
        {"P1 7 2\n", {52, 0x44, 7, 2, 7, 1, 1, 1, 0, 0}},
        {"P4 9 1\n", {52, 0x44, 9, 1, 9, 1, 1, 1, 0, 0}},
        {"P2 4 4 1\n", {52, 0x04, 4, 4, 4, 1, 1, 1, 0, 0}},
        {"P5 4 4 1\n", {52, 0x04, 4, 4, 4, 1, 1, 1, 0, 0}},
        {"P2 4 4 15\n", {52, 0x02, 4, 4, 4, 1, 4, 1, 0, 0}},
        {"P5 4 4 2\n", {52, 0x02, 4, 4, 4, 1, 4, 1, 0, 0}},
        {"P5 4 4 255\n", {52, 0x02, 4, 4, 4, 1, 8, 1, 0, 0}},
        {"P2 4 4 65535\n", {52, 0x02, 4, 4, 4, 1, 8, 1, 0, 0}},
        {"P6 0 0 255\n", {52, 0x10, 0, 0, 0, 1, 24, 1, 0, 0}},
    };
    for (const Case &c : cases) {
        Rig rig(F(), c.header);
        ASSERT_EQ(rig.Open(), 0) << c.header;
        rig.file.log.clear();
        Line want(52, 0);
        std::memcpy(want.data(), c.words.data(), 40);
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(rig.inst.Section(), 0);
            const auto &calls = rig.rec().calls;
            ASSERT_EQ(calls.size(), 2u) << c.header;
            EXPECT_EQ(Join(Render(calls)), "K4,0,0 D") << c.header << ": section kind first";
            EXPECT_EQ(calls[1].bytes, want) << c.header << ": ImageDesc bytes differ";
            Take(rig);
        }
        EXPECT_TRUE(rig.file.log.empty()) << c.header << ": the section read the file";
        EXPECT_EQ(rig.inst.Tell().dwSavePos, static_cast<uint32_t>(c.header.size()));
    }
}

// ---------------------------------------------------------------- lines

TEST_P(Stream, PackingByDepth) {
    struct Case {
        const char *name;
        std::string file;
        Lines lines;
    };
    const Case cases[] = {
        // Width 10 at one bit: pixels 1-8 in bits 7-0, 9 and 10 in bits 7 and 6.
        {"P1_width_10", "P1 10 1\n1 0 1 1 0 0 1 1 1 1\n", {{0xB3, 0xC0}}},
        {"P2_max_1_width_10", "P2 10 1 1\n1011001111", {{0xB3, 0xC0}}},
        {"P5_max_1_width_10", "P5 10 1 1\n" + Raw({1, 0, 1, 1, 0, 0, 1, 1, 1, 1}), {{0xB3, 0xC0}}},
        {"P4_width_10", "P4 10 1\n" + Raw({0xB3, 0xFF}), {{0xB3, 0xC0}}},
        // Width 3 at four bits: pixel 1 high, pixel 2 low, pixel 3 high of byte 2.
        {"P2_max_15_width_3", "P2 3 2 15\n1 2 3\n15 0 9\n", {{0x12, 0x30}, {0xF0, 0x90}}},
        {"P5_max_15_width_3", "P5 3 1 15\n" + Raw({15, 0, 9}), {{0xF0, 0x90}}},
        {"P5_max_255_width_3", "P5 3 1 255\n" + Raw({1, 0x80, 0xFF}), {{1, 0x80, 0xFF}}},
        {"P2_max_255_width_3", "P2 3 1 255\n1 128 255\n", {{1, 0x80, 0xFF}}},
        {"P3_red_first", "P3 2 1 255\n1 2 3 4 5 6\n", {{1, 2, 3, 4, 5, 6}}},
        {"P6_max_255_as_the_raster_stands", "P6 2 2 255\n" + Raw({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
         {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}},
    };
    for (const Case &c : cases) {
        MemoryFile file(c.file);
        const DecodeResult r = Decode(F(), file);
        ASSERT_EQ(r.openResult, 0) << c.name;
        EXPECT_EQ(r.lines, c.lines) << c.name;
        EXPECT_TRUE(r.complete) << c.name;
        EXPECT_TRUE(r.fails.empty()) << c.name;
    }
}

// Which notices a host sees, by how it answers SoBoundary.
TEST_P(Stream, StopAndEndNotices) {
    struct Case {
        const char *name;
        std::string file;
        std::vector<uint32_t> stopAfter; // lines after which the host answers 1
        std::vector<std::string> reads;  // the calls each VwStreamRead makes, in turn
    };
    const std::string three = "P5 1 3 255\n" + Raw({1, 2, 3});
    const Case cases[] = {
        {"height_0", "P5 4 0 255\n", {}, {"B2", "B2"}},
        {"width_0", "P5 0 2 255\n", {}, {"L B8 L B8 B2", "B2"}},
        {"never_stops", three, {}, {"L01 B8 L02 B8 L03 B8 B2", "B2", "B2"}},
        {"stops_after_every_line", three, {1, 2, 3}, {"L01 B8", "L02 B8", "L03 B8", "B2", "B2"}},
        {"stops_after_the_last_line", three, {3}, {"L01 B8 L02 B8 L03 B8", "B2"}},
        {"stops_after_the_first_line", three, {1}, {"L01 B8", "L02 B8 L03 B8 B2"}},
    };
    for (const Case &c : cases) {
        Rig rig(F(), c.file);
        ASSERT_EQ(rig.Open(), 0) << c.name;
        const std::vector<uint32_t> stops = c.stopAfter;
        rig.rec().boundary = [stops](uint32_t kind, uint32_t seen) {
            for (uint32_t s : stops)
                if (kind == SO_BOUNDARY_LINE && seen == s) return 1;
            return 0;
        };
        for (size_t i = 0; i < c.reads.size(); ++i) {
            EXPECT_EQ(rig.inst.Read(), 0) << c.name << " read " << i;
            const std::string have = Take(rig);
            EXPECT_EQ(have, c.reads[i]) << c.name << " read " << i << ": have \"" << have
                                        << "\", want \"" << c.reads[i] << "\"";
        }
    }
}

// The answer counts in its low 16 bits: 0x10001 stops, 0x10000 and 2 go on.
// Every call carries the user words.
TEST_P(Stream, BoundaryAnswerIsSixteenBitsAndUserWordsArePassed) {
    Rig rig(F(), "P5 1 3 255\n" + Raw({1, 2, 3}));
    rig.rec().Install(F(), rig.inst.proc(), 7, 9);
    ASSERT_EQ(rig.Open(), 0);
    rig.inst.Section();
    rig.rec().boundary = [](uint32_t, uint32_t seen) {
        return seen == 1 ? 0x10000 : seen == 2 ? 0x10001 : 2;
    };
    EXPECT_EQ(rig.inst.Read(), 0);
    EXPECT_EQ(rig.inst.Read(), 0);
    for (const RoutineCall &c : rig.rec().calls)
        EXPECT_TRUE(c.user1 == 7 && c.user2 == 9)
            << ToString(c) << ": have " << c.user1 << ", " << c.user2 << ", want 7, 9";
    EXPECT_EQ(Take(rig), "K4,0,0 D L01 B8 L02 B8 L03 B8 B2");
}

// ---------------------------------------------------------------- short data

// A raster cut short: the complete lines are delivered and counted, then
// SoFail 2 and -1 on every later call; restoring an earlier position, even
// with the rest of the data now there, does not help. Restoring a count at
// the height makes the stream complete whatever the error flag holds.
TEST_P(Stream, TruncatedRasterFailsStickily) {
    struct Case {
        const char *name;
        std::string file;
        std::string rest; // the data the cut took away
        uint32_t complete; // lines before the cut
        uint32_t height;
    };
    const Case cases[] = {
        {"P5_inside_line_2", "P5 4 3 255\n" + Raw({1, 2, 3, 4, 5, 6}), Raw({7, 8, 9, 10, 11, 12}), 1, 3},
        {"P5_at_line_end", "P5 2 3 255\n" + Raw({1, 2, 3, 4}), Raw({5, 6}), 2, 3},
        {"P6_inside_a_pixel", "P6 2 2 255\n" + Raw({1, 2, 3, 4, 5, 6, 7, 8}), Raw({9, 10, 11, 12}), 1, 2},
        {"P6_two_byte_samples", "P6 1 2 65535\n" + Pattern(9, 1), Pattern(3, 2), 1, 2},
        {"P5_two_byte_samples_odd_byte", "P5 2 2 300\n" + Raw({0, 1, 0, 2, 1}), Raw({0, 0, 4}), 1, 2},
        {"P4_row_2_missing", "P4 10 3\n" + Raw({0xFF, 0xC0}), Raw({1, 2, 3, 4}), 1, 3},
        {"P2_no_sample", "P2 2 2 15\n1 2\n3 ", "4\n", 1, 2},
        {"P3_blue_missing", "P3 1 2 255\n1 2 3\n4 5 ", "6\n", 1, 2},
        {"P1_no_character", "P1 3 2\n101\n1", "01", 1, 2},
        {"P5_header_then_end_of_data", "P5 2 2 255", Raw({1, 2, 3, 4}), 0, 2},
    };
    for (const Case &c : cases) {
        Rig rig(F(), c.file);
        ASSERT_EQ(rig.Open(), 0) << c.name;
        const SaveData atOpen = rig.inst.Tell();
        EXPECT_EQ(rig.inst.Read(), -1) << c.name;
        EXPECT_EQ(rig.rec().lines.size(), c.complete) << c.name << ": complete lines";
        EXPECT_EQ(rig.rec().fails, std::vector<uint32_t>{SO_FAIL_SHORTDATA}) << c.name;
        EXPECT_EQ(rig.d().wLinesDone, c.complete) << c.name;
        const std::string calls = Take(rig);
        EXPECT_EQ(calls.substr(calls.size() - 2), "F2") << c.name << ": have " << calls;
        EXPECT_EQ(calls.find("B2"), std::string::npos) << c.name << ": have " << calls;
        for (int again = 0; again < 2; ++again) {
            EXPECT_EQ(rig.inst.Read(), -1) << c.name;
            EXPECT_EQ(Take(rig), "F2") << c.name << ": the failure is sticky";
        }
        rig.file.Append(c.rest);
        ASSERT_EQ(rig.inst.Seek(atOpen), 0) << c.name;
        EXPECT_EQ(rig.inst.Read(), -1) << c.name;
        EXPECT_EQ(Take(rig), "F2") << c.name << ": restoring does not clear the failure";
        SaveData done = atOpen;
        done.wLinesDone = static_cast<uint16_t>(c.height);
        ASSERT_EQ(rig.inst.Seek(done), 0);
        EXPECT_EQ(rig.inst.Read(), 0) << c.name;
        EXPECT_EQ(Take(rig), "B2") << c.name << ": a count at the height is complete";
    }
}

// A failed host read is end of data: the same short-data failure.
TEST_P(Stream, FailedHostReadIsShortData) {
    Rig rig(F(), "P5 3 2 255\n" + Raw({1, 2, 3, 4, 5, 6}));
    rig.file.faults.readLimit = [](uint32_t call, uint32_t wanted) { return call == 0 ? 15u : wanted; };
    rig.file.faults.failRead = [](uint32_t call) { return call >= 1; };
    ASSERT_EQ(rig.Open(), 0);
    EXPECT_EQ(rig.inst.Read(), -1);
    EXPECT_EQ(Take(rig), "L010203 B8 F2");
}

// ---------------------------------------------------------------- save and resume

struct ResumeCase {
    const char *name;
    std::string file;
    uint32_t height;
};

std::vector<ResumeCase> ResumeCases() {
    return {
        {"P5", "P5 7 10 255\n" + Pattern(70, 3), 10},
        {"P5_beyond_one_buffer", "P5 300 10 200\n" + Pattern(3000, 4), 10},
        {"P6_two_byte_samples", "P6 3 10 1000\n" + Pattern(180, 5), 10},
        {"P4", "P4 13 10\n" + Pattern(20, 6), 10},
        {"P2", [] {
             std::string s = "P2 4 10 99\n";
             for (int i = 0; i < 40; ++i) s += std::to_string(i * 37 % 100) + (i % 4 == 3 ? "\n" : " ");
             return s;
         }(), 10},
        {"P1_packed", "P1 3 10\n" + std::string("101001110111000010100111011100001010"), 10},
        {"P3_with_comments", [] {
             std::string s = "P3 2 10 255\n";
             for (int i = 0; i < 60; ++i) s += std::to_string(i * 41 % 256) + (i % 6 == 5 ? " # row\n" : "\t");
             return s;
         }(), 10},
    };
}

// Reads the whole stream with a host that saves after line 5 (from inside
// SoBoundary, or after the read that stopped there returned) and returns the
// lines and the saved position.
struct FirstPass {
    Lines lines;
    SaveData saved{};
};

FirstPass ReadSavingAfter5(Rig &rig, bool insideBoundary) {
    FirstPass p;
    Instance &inst = rig.inst;
    rig.rec().boundary = [&](uint32_t kind, uint32_t seen) {
        if (kind != SO_BOUNDARY_LINE || seen != 5) return 0;
        if (!insideBoundary) return 1;
        p.saved = inst.Tell();
        return 0;
    };
    while (rig.rec().endNotices == 0) {
        if (inst.Read() != 0) break;
        if (!insideBoundary && rig.rec().linesSeen == 5 && p.saved.wLinesDone == 0) p.saved = inst.Tell();
    }
    p.lines = rig.rec().lines;
    rig.rec().boundary = nullptr;
    Take(rig);
    return p;
}

TEST_P(Stream, SaveAfterLine5ReadOnRestoreGivesLine6Again) {
    for (const ResumeCase &c : ResumeCases())
        for (bool inside : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (inside ? " saved inside SoBoundary" : " saved after return"));
            Rig rig(F(), c.file);
            ASSERT_EQ(rig.Open(), 0);
            const FirstPass first = ReadSavingAfter5(rig, inside);
            ASSERT_EQ(first.lines.size(), c.height);
            EXPECT_EQ(first.saved.wLinesDone, 5);
            ASSERT_EQ(rig.inst.Seek(first.saved), 0);
            rig.rec().boundary = [](uint32_t kind, uint32_t) { return kind == SO_BOUNDARY_LINE ? 1 : 0; };
            EXPECT_EQ(rig.inst.Read(), 0);
            ASSERT_EQ(rig.rec().lines.size(), 1u);
            EXPECT_EQ(rig.rec().lines[0], first.lines[5]) << "line 6 differs";
            rig.rec().boundary = nullptr;
            EXPECT_EQ(rig.inst.Read(), 0);
            EXPECT_EQ(rig.rec().lines, Lines(first.lines.begin() + 5, first.lines.end()));
            EXPECT_EQ(rig.rec().endNotices, 1u);
        }
}

// The saved 8 bytes are all a new instance needs: a new instance on the
// same file, opened and restored, goes on with line 6.
TEST_P(Stream, ResumeOnABrandNewInstance) {
    for (const ResumeCase &c : ResumeCases()) {
        SCOPED_TRACE(c.name);
        FirstPass first;
        {
            Rig rig(F(), c.file);
            ASSERT_EQ(rig.Open(), 0);
            first = ReadSavingAfter5(rig, true);
        }
        MemoryFile file(c.file);
        Instance fresh(F(), file);
        ASSERT_EQ(fresh.Open(IdentifyFileType(file.data().data(), file.data().size())), 0);
        ASSERT_EQ(fresh.Seek(first.saved), 0);
        EXPECT_EQ(fresh.Read(), 0);
        EXPECT_EQ(fresh.rec().lines, Lines(first.lines.begin() + 5, first.lines.end()));
        EXPECT_EQ(fresh.rec().endNotices, 1u);
        // The same through the host-side driver, restarting at every stop.
        MemoryFile again(c.file);
        const DecodeResult r = Decode(F(), again, DecodeOptions{0, 3, true, false});
        EXPECT_EQ(r.lines, first.lines);
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.restarts, 3u);
    }
}

// The library and its per-pixel reference build make the same host file
// calls and the same output routine calls, and report the same positions,
// for a host that stops after every line, saves there, reads short and
// finally restores line 6 (a seek inside or outside the reader's buffer).
TEST(BothBuilds, SameHostCallsAndPositions) {
    struct Trace {
        std::vector<IoCall> io;
        std::vector<std::string> calls;
        std::vector<uint32_t> positions;
    };
    auto trace = [](const Filter &f, const std::string &text, uint32_t readLimit) {
        Trace t;
        MemoryFile file(text);
        if (readLimit != 0)
            file.faults.readLimit = [readLimit](uint32_t call, uint32_t wanted) {
                return std::min(wanted, call % readLimit + 1);
            };
        {
            Instance inst(f, file);
            inst.Open(IdentifyFileType(file.data().data(), file.data().size()));
            SaveData at5{};
            inst.rec().boundary = [&](uint32_t kind, uint32_t seen) {
                if (kind != SO_BOUNDARY_LINE) return 0;
                const SaveData here = inst.Tell();
                t.positions.push_back(here.dwSavePos);
                if (seen == 5) at5 = here;
                return 1;
            };
            while (inst.rec().endNotices == 0 && inst.Read() == 0) {
            }
            inst.Seek(at5);
            inst.rec().boundary = nullptr;
            inst.Read();
            t.calls = Render(inst.rec().calls);
        }
        t.io = file.log;
        return t;
    };
    for (const ResumeCase &c : ResumeCases())
        for (uint32_t readLimit : {0u, 7u, 300u}) {
            SCOPED_TRACE(std::string(c.name) + " read limit " + std::to_string(readLimit));
            const Trace a = trace(Load(VS_PBM_LIBRARY_PATH), c.file, readLimit);
            const Trace b = trace(Load(VS_PBM_REF_LIBRARY_PATH), c.file, readLimit);
            EXPECT_EQ(a.positions, b.positions);
            EXPECT_EQ(a.calls, b.calls);
            ASSERT_EQ(a.io.size(), b.io.size()) << "host file calls: have " << a.io.size()
                                                << ", reference " << b.io.size();
            for (size_t i = 0; i < a.io.size(); ++i)
                ASSERT_EQ(a.io[i], b.io[i]) << "host file call " << i << ": have "
                                            << ToString(a.io[i]) << ", reference " << ToString(b.io[i]);
        }
}

// Before any tell the saved position is 0: a seek goes to the first byte of
// the file, whose header text then reads as raster.
TEST_P(Stream, SeekBeforeAnyTellGoesToByte0) {
    Rig rig(F(), "P5 2 2 255\n" + Raw({1, 2, 3, 4}));
    ASSERT_EQ(rig.Open(), 0);
    EXPECT_EQ(F().rtns().VwStreamSeek(rig.inst.hChar(), rig.inst.proc()), 0);
    EXPECT_EQ(rig.inst.Read(), 0);
    EXPECT_EQ(Take(rig), "L5035 B8 L2032 B8 B2") << "\"P5\" then \" 2\"";
}

// ---------------------------------------------------------------- not open

// Read, Tell, Seek and Close on an instance without an open stream.
TEST_P(Stream, CallsWithoutAnOpenStream) {
    enum State { kNeverOpened, kRefusedType, kRefusedHeader, kClosed };
    const char *const names[] = {"never opened", "refused type", "refused header", "closed"};
    for (State s : {kNeverOpened, kRefusedType, kRefusedHeader, kClosed}) {
        SCOPED_TRACE(names[s]);
        Rig rig(F(), s == kRefusedHeader ? "P9 1 1\n" : "P5 2 2 255\n\x01\x02\x03\x04");
        if (s == kRefusedType) {
            EXPECT_EQ(rig.inst.Open(1591), -1);
        }
        if (s == kRefusedHeader) {
            EXPECT_EQ(rig.inst.Open(VW_FILETYPE_PGM), -1);
        }
        if (s == kClosed) {
            ASSERT_EQ(rig.Open(), 0);
            rig.inst.Close();
        }
        Take(rig);
        rig.file.log.clear();
        const bool hasReader = s == kRefusedHeader || s == kClosed;
        const SaveData pattern{0x01020304, 0x0506, 0x0708};
        F().rtns().VwSetData(&pattern, rig.inst.proc());

        EXPECT_EQ(rig.inst.Read(), -1);
        EXPECT_EQ(Take(rig), "") << "a read without a line buffer calls no host routine";
        EXPECT_TRUE(rig.file.log.empty()) << "a read without a line buffer reads nothing";

        // Before any header is read the record holds no format: its
        // description names no kind of image and no size.
        if (!hasReader) {
            EXPECT_EQ(rig.inst.Section(), 0);
            const auto &calls = rig.rec().calls;
            ASSERT_EQ(calls.size(), 2u);
            const uint32_t words[] = {52, 0, 0, 0, 0, 1, 0, 1, 0, 0};
            Line want(52, 0);
            std::memcpy(want.data(), words, sizeof words);
            EXPECT_EQ(calls[1].bytes, want)
                << "ImageDesc: have " << Hex(calls[1].bytes, " ") << ", want " << Hex(want, " ");
            Take(rig);
        }

        EXPECT_EQ(F().rtns().VwStreamTell(rig.inst.hChar(), rig.inst.proc()), 0);
        SaveData after{};
        F().rtns().VwGetData(&after, rig.inst.proc());
        if (!hasReader) {
            EXPECT_EQ(std::memcmp(&after, &pattern, sizeof after), 0)
                << "a tell without a reader changed SaveData";
        }
        EXPECT_EQ(after.wLinesDone, pattern.wLinesDone);

        const int32_t seek = F().rtns().VwStreamSeek(rig.inst.hChar(), rig.inst.proc());
        EXPECT_EQ(seek, hasReader ? 0 : -1);

        // Closing twice, or after a refusal, frees nothing (a double free would abort).
        F().rtns().VwStreamClose(rig.inst.hChar(), rig.inst.proc());
        F().rtns().VwStreamClose(rig.inst.hChar(), rig.inst.proc());
        EXPECT_EQ(rig.d().hLineBuf, nullptr);
        EXPECT_EQ(rig.d().pLineBuf, nullptr);
    }
}

// A second file on the same instance, after LocalDown and a new LocalUp,
// starts from cleared state: the first file's one-bit depth does not make
// the second header read one character per number.
TEST_P(Stream, SecondFileOnTheSameInstanceStartsCleared) {
    const FilterRtns &r = F().rtns();
    FilterProc *proc = r.VwAllocProc();
    ASSERT_NE(proc, nullptr);
    MemoryFile first("P1 3 1\n101\n");
    MemoryFile second("P2 12 3 255\n" + [] {
        std::string s;
        for (int i = 0; i < 36; ++i) s += std::to_string(i * 7) + " ";
        return s;
    }());
    Lines want(3);
    for (int i = 0; i < 36; ++i) want[i / 12].push_back(static_cast<uint8_t>(i * 7));

    CharHandle h = nullptr;
    BlockHandle back = nullptr;
    {
        Recorder rec;
        r.VwLocalUp(first.handle(), &h, proc);
        rec.Install(F(), proc);
        FileInfo info{};
        ASSERT_EQ(r.VwStreamOpen(h, VW_FILETYPE_PBM, 0, &info, proc), 0);
        EXPECT_EQ(r.VwStreamRead(h, proc), 0);
        EXPECT_EQ(rec.lines, Lines{{0xA0}});
        EXPECT_EQ(proc->ProcData.wBits, 1);
        r.VwStreamClose(h, proc);
        r.VwLocalDown(h, &back);
        EXPECT_EQ(back, first.handle());
    }
    {
        Recorder rec;
        r.VwLocalUp(second.handle(), &h, proc);
        rec.Install(F(), proc);
        FileInfo info{};
        ASSERT_EQ(r.VwStreamOpen(h, VW_FILETYPE_PGM, 0, &info, proc), 0);
        EXPECT_EQ(proc->ProcData.dwWidth, 12u);
        EXPECT_EQ(proc->ProcData.dwHeight, 3u);
        EXPECT_EQ(proc->ProcData.dwMaxVal, 255u);
        EXPECT_EQ(r.VwStreamRead(h, proc), 0);
        EXPECT_EQ(rec.lines, want);
        EXPECT_EQ(rec.endNotices, 1u);
        r.VwStreamClose(h, proc);
        r.VwLocalDown(h, &back);
        EXPECT_EQ(back, second.handle());
    }
    r.VwFreeProc(proc);
}

INSTANTIATE_TEST_SUITE_P(Builds, Stream, testing::Values(VS_PBM_LIBRARY_PATH, VS_PBM_REF_LIBRARY_PATH),
                         [](const testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param).find("_ref") != std::string::npos ? "ref" : "fast";
                         });

} // namespace
