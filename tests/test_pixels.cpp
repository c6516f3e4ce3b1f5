// The pixel decoder and the line size: dwGetPixel called pixel by pixel on
// an opened stream, per format, with scaling (min(v, max) * outmax / max,
// truncated), red-first packing, two-byte raw samples and P4 bits; and
// dwCalcBytesPerLine against the open's dwLineBytes.
#include "loaded_filter.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace vshost;

namespace {

const Filter &Lib() { return LoadedFilter(VS_PBM_LIBRARY_PATH); }

constexpr uint32_t Rgb(uint32_t r, uint32_t g, uint32_t b) { return r | g << 8 | b << 16; }

struct PixelCase {
    const char *name;
    std::string file;
    std::vector<uint32_t> pixels; // dwGetPixel results, in order, with wError clear after each
};

const PixelCase kPixelCases[] = {
    {"P1_characters", "P1 4 1\n0110\n", {0, 1, 1, 0}},
    {"P1_spaced_with_comment", "P1 3 1\n1 #c\n0\t1", {1, 0, 1}},
    {"P1_digit_above_1_clamps", "P1 2 1\n50", {1, 0}},
    {"P2_max_10_four_bits", "P2 5 1 10\n5 10 0 11 4294967295\n", {7, 15, 0, 15, 15}},
    {"P2_max_1_one_character_each", "P2 3 1 1\n07\n1", {0, 1, 1}},
    {"P2_last_sample_runs_into_end_of_data", "P2 2 1 15\n3 4", {3, 4}},
    {"P2_max_65536_plain", "P2 2 1 65536\n65536 32768\n", {255, 127}},
    // Products above 2^32: the scaling is exact, not modulo 2^32.
    {"P2_max_20000000", "P2 3 1 20000000\n20000000 10000000 30000000\n", {255, 127, 255}},
    // 16843010 * 255 is the least such product: 2^32 + 254.
    {"P2_max_16843010", "P2 2 1 16843010\n16843010 8421505\n", {255, 127}},
    {"P2_max_4294967295", "P2 4 1 4294967295\n4294967295 2147483648 16843009 1\n",
     {255, 127, 1, 0}},
    {"P3_red_alone_then_blue_alone", "P3 2 1 255\n255 0 0 0 0 255\n", {0xFFu, 0xFF0000u}},
    {"P3_channels_clamp_separately", "P3 1 1 100\n300 50 1000\n", {Rgb(255, 127, 255)}},
    {"P3_blue_runs_into_end_of_data", "P3 1 1 255\n1 2 3", {Rgb(1, 2, 3)}},
    {"P4_byte_165", "P4 8 1\n" + Raw({165}), {1, 0, 1, 0, 0, 1, 0, 1}},
    {"P5_max_100", "P5 5 1 100\n" + Raw({50, 100, 0, 101, 200}), {127, 255, 0, 255, 255}},
    {"P5_max_15_four_bits", "P5 3 1 15\n" + Raw({7, 15, 16}), {7, 15, 15}},
    {"P5_max_1_one_bit", "P5 3 1 1\n" + Raw({0, 1, 9}), {0, 1, 1}},
    // Two bytes per sample, most significant first, when the maximum value is above 255.
    {"P5_max_65535_two_bytes", "P5 4 1 65535\n" + Raw({0x12, 0x34, 0xFF, 0xFF, 0x80, 0, 1, 0}),
     {18, 255, 127, 0}},
    {"P5_max_1000_two_bytes_clamped", "P5 4 1 1000\n" + Raw({3, 0xE8, 1, 0xF4, 4, 0, 0, 4}),
     {255, 127, 255, 1}},
    {"P5_max_256_two_bytes", "P5 3 1 256\n" + Raw({1, 0, 0, 0x80, 0xFF, 0xFF}), {255, 127, 255}},
    {"P6_bytes_10_20_30", "P6 1 1 255\n" + Raw({10, 20, 30}), {Rgb(10, 20, 30)}},
    {"P6_max_15", "P6 2 1 15\n" + Raw({7, 15, 0, 15, 15, 15}), {Rgb(119, 255, 0), 0xFFFFFFu}},
    {"P6_max_100_clamped", "P6 1 1 100\n" + Raw({255, 50, 101}), {Rgb(255, 127, 255)}},
    {"P6_max_65535_six_bytes", "P6 1 1 65535\n" + Raw({0xFF, 0xFF, 0, 0, 0x80, 0}),
     {Rgb(255, 0, 127)}},
};

class Pixels : public testing::TestWithParam<PixelCase> {};

TEST_P(Pixels, ScaledValuesInOrder) {
    const PixelCase &c = GetParam();
    Rig rig(Lib(), c.file);
    ASSERT_EQ(rig.Open(), 0);
    for (size_t i = 0; i < c.pixels.size(); ++i) {
        const uint32_t v = rig.Pixel();
        EXPECT_EQ(v, c.pixels[i]) << "pixel " << i << ": have 0x" << std::hex << v << ", want 0x"
                                  << c.pixels[i];
        ASSERT_EQ(rig.d().wError, 0) << "pixel " << i << " set wError";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Pixels, testing::ValuesIn(kPixelCases),
                         [](const testing::TestParamInfo<PixelCase> &i) { return i.param.name; });

// A pixel cut short takes all of its bytes (each refill that finds no data
// is one host read), sets wError, and a colour pixel then reads as 0.
struct ShortCase {
    const char *name;
    std::string file;
    uint32_t goodPixels;  // read before the cut one
    uint32_t emptyReads;  // host reads the cut pixel makes at end of data
    bool zeroResult;      // the cut pixel's value must be 0
};

const ShortCase kShortCases[] = {
    {"P6_one_byte_of_three", "P6 1 1 255\n" + Raw({10}), 0, 2, true},
    {"P6_two_byte_samples_one_byte_of_six", "P6 1 1 65535\n" + Raw({10}), 0, 5, true},
    {"P6_two_byte_samples_five_bytes_of_six", "P6 1 1 300\n" + Raw({1, 2, 3, 4, 5}), 0, 1, true},
    {"P5_two_byte_sample_one_byte", "P5 2 1 1000\n" + Raw({0, 5, 1}), 1, 1, true},
    {"P5_no_byte", "P5 2 1 255\n" + Raw({9}), 1, 1, true},
    {"P4_no_byte", "P4 9 1\n" + Raw({0xFF}), 8, 1, false},
    {"P2_no_sample", "P2 2 1 15\n3 ", 1, 1, false},
    {"P1_no_character", "P1 2 1\n1\n", 1, 1, false},
    // P3 reads all three numbers whatever the first two found.
    {"P3_blue_missing", "P3 1 1 255\n1 2 ", 0, 1, false},
};

class ShortPixel : public testing::TestWithParam<ShortCase> {};

TEST_P(ShortPixel, TakesItsBytesAndSetsError) {
    const ShortCase &c = GetParam();
    Rig rig(Lib(), c.file);
    ASSERT_EQ(rig.Open(), 0);
    for (uint32_t i = 0; i < c.goodPixels; ++i) rig.Pixel();
    ASSERT_EQ(rig.d().wError, 0);
    const uint32_t readsBefore = rig.file.reads();
    const uint32_t v = rig.Pixel();
    EXPECT_EQ(rig.d().wError, 1) << "have wError 0, want 1";
    const uint32_t reads = rig.file.reads() - readsBefore;
    EXPECT_EQ(reads, c.emptyReads) << "host reads at end of data: have " << reads << ", want "
                                   << c.emptyReads;
    if (c.zeroResult) {
        EXPECT_EQ(v, 0u) << "have " << v << ", want 0";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ShortPixel, testing::ValuesIn(kShortCases),
                         [](const testing::TestParamInfo<ShortCase> &i) { return i.param.name; });

// With no format the decoder reads nothing and returns 0.
TEST(PixelFormat, ZeroReadsNothing) {
    Rig rig(Lib(), "123 45 6");
    rig.HalfOpen();
    EXPECT_EQ(rig.Pixel(), 0u);
    EXPECT_EQ(rig.d().wError, 0);
    EXPECT_TRUE(rig.file.log.empty()) << "have " << rig.file.log.size() << " host calls, want 0";
    EXPECT_EQ(rig.inst.Tell().dwSavePos, 0u);
}

// A maximum value of 0 is refused at open; a host that reads such a header
// itself (InitProcData, hChar, GetPbmHeader) and asks for pixels gets 0 for
// every sample, never more than dwOutMax.
TEST(PixelMaxValZero, EverySampleIsZero) {
    const std::string files[] = {"P2\n1 1\n0\n5\n", "P5\n1 1\n0\n" + Raw({5}),
                                 "P3\n1 1\n0\n5 6 7\n", "P6\n1 1\n0\n" + Raw({5, 6, 7})};
    for (const std::string &f : files) {
        Rig rig(Lib(), f);
        rig.HalfOpen(); // InitProcData and the reader in hChar
        Lib().x().GetPbmHeader(rig.inst.proc());
        ASSERT_EQ(rig.d().wError, 0) << f;
        ASSERT_EQ(rig.d().dwMaxVal, 0u) << f;
        const uint32_t v = rig.Pixel();
        EXPECT_EQ(v, 0u) << f << ": have 0x" << std::hex << v << ", want 0";
        EXPECT_LE(v & 0xFF, rig.d().dwOutMax) << f << ": above dwOutMax";
        EXPECT_EQ(rig.d().wError, 0) << f;
    }
}

// P4 rows are whole bytes: the fill bits at the end of a row are skipped,
// and set fill bits never reach the next row or the delivered line.
TEST(PixelP4, RowsStartOnFreshBytes) {
    struct Case {
        std::string raster;
        std::vector<std::vector<uint8_t>> lines;
    };
    const Case cases[] = {
        {Raw({160, 64}), {{0xA0}, {0x40}}},
        {Raw({0xBF, 0x5F}), {{0xA0}, {0x40}}},
    };
    for (const Case &c : cases) {
        MemoryFile file("P4 3 2\n" + c.raster);
        const DecodeResult r = Decode(Lib(), file);
        ASSERT_EQ(r.openResult, 0);
        EXPECT_EQ(r.lines, c.lines) << "raster " << int(uint8_t(c.raster[0])) << ","
                                    << int(uint8_t(c.raster[1]));
        EXPECT_TRUE(r.complete);
    }
    // Width 10: two input bytes per row, the 6 fill bits skipped.
    MemoryFile wide("P4 10 2\n" + Raw({0xFF, 0xFF, 0x00, 0x7F}));
    const DecodeResult r = Decode(Lib(), wide);
    ASSERT_EQ(r.openResult, 0);
    EXPECT_EQ(r.lines, (std::vector<std::vector<uint8_t>>{{0xFF, 0xC0}, {0x00, 0x40}}));
}

// Line size by depth and format; the open sizes its buffer by it.
TEST(LineBytes, ByDepthAndFormat) {
    struct Case {
        const char *header;
        uint32_t bytes;
    };
    const Case cases[] = {
        {"P1 0 1\n", 0},          {"P4 0 1\n", 0},          {"P2 0 1 15\n", 0},
        {"P5 0 1 255\n", 0},      {"P3 0 1 255\n", 0},      {"P6 0 1 1\n", 0},
        {"P4 9 1\n", 2},          {"P2 9 1 1\n", 2},        {"P2 9 1 15\n", 5},
        {"P5 9 1 255\n", 9},      {"P3 9 1 255\n", 27},     {"P6 9 1 1\n", 27},
        {"P1 8 1\n", 1},          {"P4 16 1\n", 2},         {"P4 17 1\n", 3},
        {"P5 8 1 2\n", 4},        {"P5 1 1 2\n", 1},        {"P5 65535 1 255\n", 65535},
        {"P4 65535 1\n", 8192},   {"P2 65535 1 15\n", 32768}, {"P6 65535 1 65535\n", 196605},
    };
    for (const Case &c : cases) {
        Rig rig(Lib(), c.header);
        ASSERT_EQ(rig.Open(), 0) << c.header;
        const uint32_t have = Lib().x().dwCalcBytesPerLine(rig.inst.proc());
        EXPECT_EQ(have, c.bytes) << c.header << ": have " << have << ", want " << c.bytes;
        EXPECT_EQ(rig.d().dwLineBytes, c.bytes) << c.header << ": dwLineBytes";
    }
}

} // namespace
