// The header and number scanner, seen through the instance record: the
// fields an open leaves in ProcData, the host reports it makes, and where it
// leaves the reader. The single scanner functions are driven on a
// half-opened instance (cleared state with the reader in hChar, which is
// how the open calls them).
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

struct HeaderCase {
    const char *name;
    std::string text;
    uint16_t fileType;
    int32_t open;   // VwStreamOpen result
    uint16_t error; // wError afterwards
    uint32_t format, width, height, maxVal;
    uint16_t bits;
    uint32_t outMax;
    std::vector<uint32_t> fails; // SoFail codes during the open
    int32_t pos;                 // reader position after the open; -1: not looked at
};

const uint16_t kPbm = VW_FILETYPE_PBM, kPgm = VW_FILETYPE_PGM, kPpm = VW_FILETYPE_PPM;

const HeaderCase kHeaderCases[] = {
    {"P6_each_number_on_its_line", "P6\n3\n2\n255\n" + std::string(18, 'x'), kPpm, 0, 0, 6, 3, 2,
     255, 8, 255, {}, 11},
    {"blank_and_comment_lines_then_lower_case_p5", "\n\r\n# one\n\t# two\r\n  p5\n1 1\n255\n\x07",
     kPgm, 0, 0, 5, 1, 1, 255, 8, 255, {}, 30},
    {"comment_ended_by_cr_lf", "P2\n# note\r\n2 1 15\n1 2\n", kPgm, 0, 0, 2, 2, 1, 15, 4, 15, {},
     18},
    {"tab_cr_lf_space_separate", "P2\t2\r1\n15 1 2\n", kPgm, 0, 0, 2, 2, 1, 15, 4, 15, {}, 10},
    {"comment_between_p_and_digit", "P # c\n 5 1 1 255\n\x01", kPgm, 0, 0, 5, 1, 1, 255, 8, 255,
     {}, 17},
    {"leading_zero_P06", "P06 1 1 255\n\x01\x02\x03", kPpm, 0, 0, 6, 1, 1, 255, 8, 255, {}, 12},
    // The format number is held in 16 bits: 65542 is 6.
    {"format_number_in_16_bits", "P65542 1 1 255\n\x01\x02\x03", kPpm, 0, 0, 6, 1, 1, 255, 8,
     255, {}, 15},
    // The LF of a CR LF after a raw header is the first raster byte.
    {"raw_header_ended_by_cr_lf", "P5 1 1 255\r\n", kPgm, 0, 0, 5, 1, 1, 255, 8, 255, {}, 11},
    // "#" right after digits is a digit worth -13: 25, then 250-13, then *10+5.
    {"hash_after_digits_is_part_of_number", "P2 1 1 25#5\n7\n", kPgm, 0, 0, 2, 1, 1, 2375, 8,
     255, {}, 12},
    // Form feed is a digit worth -36: "3\f2" is (30-36)*10+2, modulo 2^32, too wide to open.
    {"form_feed_is_a_digit", "P2 3\f2 15 255\n", kPgm, -1, 0, 2, 4294967238u, 15, 255, 8, 255,
     {}, 14},
    // Vertical tab is a digit worth -37: "5\v1" is 131, no format.
    {"vertical_tab_is_a_digit", "P5\v1 1 255\n", kPgm, -1, 1, 0, 0, 0, 0, 0, 0, {1}, -1},
    {"P7_reports_bad_format", "P7\n1 1\n255\n", kPgm, -1, 1, 0, 0, 0, 0, 0, 0, {1}, -1},
    {"P0_reports_bad_format", "P0\n1 1\n255\n", kPgm, -1, 1, 0, 0, 0, 0, 0, 0, {1}, -1},
    {"P_then_end_of_data_reports_bad_format", "P", kPgm, -1, 1, 0, 0, 0, 0, 0, 0, {1}, -1},
    // The comment swallows into the format number: 6*10-13, then *10+('c'-48).
    {"P6_directly_followed_by_comment", "P6#c\n1 1 255\n", kPpm, -1, 1, 0, 0, 0, 0, 0, 0, {1},
     -1},
    {"Q_is_refused_without_report", "Q6 1 1 255\n", kPpm, -1, 1, 0, 0, 0, 0, 0, 0, {}, -1},
    {"empty_file_is_refused_without_report", "", kPbm, -1, 1, 0, 0, 0, 0, 0, 0, {}, -1},
    {"comment_running_into_end_of_data", "P2 2 1 # cut", kPgm, -1, 1, 2, 2, 1, 0, 1, 1, {}, -1},
    // End of data before a number's first character: the later numbers are 0,
    // the depth is chosen all the same.
    {"P2_cut_after_width", "P2 3", kPgm, -1, 1, 2, 3, 0, 0, 1, 1, {}, -1},
    {"P4_cut_before_height", "P4 8 ", kPbm, -1, 1, 4, 8, 0, 1, 1, 1, {}, -1},
    // End of data after a number's first character ends it without an error.
    {"P4_height_runs_into_end_of_data", "P4 8 2", kPbm, 0, 0, 4, 8, 2, 1, 1, 1, {}, -1},
    {"P5_maxval_runs_into_end_of_data", "P5 2 2 25", kPgm, 0, 0, 5, 2, 2, 25, 8, 255, {}, -1},
    // Depth by format and maximum value.
    {"P2_max_1_one_bit", "P2 1 1 1\n", kPgm, 0, 0, 2, 1, 1, 1, 1, 1, {}, 9},
    {"P2_max_2_four_bits", "P2 1 1 2\n", kPgm, 0, 0, 2, 1, 1, 2, 4, 15, {}, 9},
    {"P2_max_15_four_bits", "P2 1 1 15\n", kPgm, 0, 0, 2, 1, 1, 15, 4, 15, {}, 10},
    {"P2_max_16_eight_bits", "P2 1 1 16\n", kPgm, 0, 0, 2, 1, 1, 16, 8, 255, {}, 10},
    {"P2_max_4294967295_eight_bits", "P2 1 1 4294967295\n", kPgm, 0, 0, 2, 1, 1, 4294967295u, 8,
     255, {}, 18},
    {"P5_max_1_one_bit", "P5 1 1 1\n", kPgm, 0, 0, 5, 1, 1, 1, 1, 1, {}, 9},
    {"P5_max_15_four_bits", "P5 1 1 15\n", kPgm, 0, 0, 5, 1, 1, 15, 4, 15, {}, 10},
    {"P5_max_16_eight_bits", "P5 1 1 16\n", kPgm, 0, 0, 5, 1, 1, 16, 8, 255, {}, 10},
    {"P3_max_1_eight_bits", "P3 1 1 1\n", kPpm, 0, 0, 3, 1, 1, 1, 8, 255, {}, 9},
    {"P6_max_1_eight_bits", "P6 1 1 1\n", kPpm, 0, 0, 6, 1, 1, 1, 8, 255, {}, 9},
    {"P1_reads_no_maxval", "P1 2 1\n1 0", kPbm, 0, 0, 1, 2, 1, 1, 1, 1, {}, 7},
    // A header number past 2^32 - 1 is kept modulo 2^32, and the open refuses it.
    {"width_past_2_32_is_refused", "P5\n4294967297 1\n255\n\x07", kPgm, -1, 0, 5, 1, 1, 255, 8,
     255, {}, -1},
    {"maxval_past_2_32_is_refused", "P5\n1 1\n4294967551\n\x07", kPgm, -1, 0, 5, 1, 1, 255, 8,
     255, {}, -1},
    {"leading_zeros_are_no_overflow", "P5 1 1 00000000000000000000255\n\x07", kPgm, 0, 0, 5, 1,
     1, 255, 8, 255, {}, 31},
    {"P4_reads_no_maxval", "P4 2 1\n\x80", kPbm, 0, 0, 4, 2, 1, 1, 1, 1, {}, 7},
};

class Header : public testing::TestWithParam<HeaderCase> {};

TEST_P(Header, FieldsReportsAndPosition) {
    const HeaderCase &c = GetParam();
    Rig rig(Lib(), c.text);
    ASSERT_TRUE(rig.inst.ok());
    const int32_t rc = rig.inst.Open(c.fileType);
    const ProcData &d = rig.d();
    EXPECT_EQ(rc, c.open) << "open: have " << rc << ", want " << c.open;
    EXPECT_EQ(d.wError, c.error) << "wError: have " << d.wError << ", want " << c.error;
    EXPECT_EQ(d.dwFormat, c.format) << "dwFormat: have " << d.dwFormat << ", want " << c.format;
    EXPECT_EQ(d.dwWidth, c.width) << "dwWidth: have " << d.dwWidth << ", want " << c.width;
    EXPECT_EQ(d.dwHeight, c.height) << "dwHeight: have " << d.dwHeight << ", want " << c.height;
    EXPECT_EQ(d.dwMaxVal, c.maxVal) << "dwMaxVal: have " << d.dwMaxVal << ", want " << c.maxVal;
    EXPECT_EQ(d.wBits, c.bits) << "wBits: have " << d.wBits << ", want " << c.bits;
    EXPECT_EQ(d.dwOutMax, c.outMax) << "dwOutMax: have " << d.dwOutMax << ", want " << c.outMax;
    EXPECT_EQ(rig.inst.rec().fails, c.fails) << "SoFail codes differ";
    // Nothing but SoFail may be called while the header is read.
    for (const RoutineCall &call : rig.inst.rec().calls)
        EXPECT_EQ(call.id, uint32_t{SO_FAIL}) << "have " << ToString(call) << ", want no call";
    if (c.pos >= 0) {
        const uint32_t pos = rig.Pos();
        EXPECT_EQ(pos, static_cast<uint32_t>(c.pos))
            << "reader position: have " << pos << ", want " << c.pos;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Header, testing::ValuesIn(kHeaderCases),
                         [](const testing::TestParamInfo<HeaderCase> &i) { return i.param.name; });

// GetPbmHeader called by a host stores header numbers past 2^32 - 1 modulo
// 2^32 and sets no error: only the open refuses them.
TEST(GetPbmHeader, StoresNumbersPast32BitsWrapped) {
    struct Case {
        std::string text;
        uint32_t format, width, height, maxVal;
    };
    const Case cases[] = {
        {"P5\n4294967297 1\n255\n", 5, 1, 1, 255},
        {"P5\n1 1\n4294967551\n", 5, 1, 1, 255},
        {"P5\n1 4294967298\n255\n", 5, 1, 2, 255},
        {"P2\n1 1\n12345678901234567890\n", 2, 1, 1, 3944680146u},
        {"P4\n8589934600 1\n", 4, 8, 1, 1},
        {"P4294967301 1 1 255\n", 5, 1, 1, 255},
    };
    for (const Case &c : cases) {
        Rig rig(Lib(), c.text);
        rig.HalfOpen(0);
        Lib().x().GetPbmHeader(rig.inst.proc());
        const ProcData &d = rig.d();
        EXPECT_EQ(d.wError, 0) << c.text;
        EXPECT_EQ(d.dwFormat, c.format) << c.text << ": format: have " << d.dwFormat << ", want " << c.format;
        EXPECT_EQ(d.dwWidth, c.width) << c.text << ": width: have " << d.dwWidth << ", want " << c.width;
        EXPECT_EQ(d.dwHeight, c.height) << c.text << ": height: have " << d.dwHeight << ", want " << c.height;
        EXPECT_EQ(d.dwMaxVal, c.maxVal) << c.text << ": maximum: have " << d.dwMaxVal << ", want " << c.maxVal;
    }
}

// In one-character mode (wBits 1) every character is a number; otherwise the
// whole number is read and its terminator consumed.
TEST(GetIntMode, OneCharacterAgainstWholeNumbers) {
    Rig one(Lib(), "0110\n");
    one.HalfOpen(1);
    std::vector<uint32_t> have;
    for (int i = 0; i < 4; ++i) have.push_back(Lib().x().dwGetInt(one.inst.proc()));
    EXPECT_EQ(have, (std::vector<uint32_t>{0, 1, 1, 0}));
    EXPECT_EQ(one.Pos(), 4u) << "one-character mode takes no terminator";

    Rig whole(Lib(), "0110\n");
    whole.HalfOpen(8);
    const uint32_t v = Lib().x().dwGetInt(whole.inst.proc());
    EXPECT_EQ(v, 110u) << "have " << v << ", want 110";
    EXPECT_EQ(whole.Pos(), 5u) << "the line feed is consumed";
    EXPECT_EQ(whole.d().wError, 0);
}

struct IntCase {
    const char *name;
    std::string text;
    uint16_t errorBefore; // wError when dwGetInt is called
    uint32_t value;
    uint16_t error;
    uint32_t pos;
};

const IntCase kIntCases[] = {
    {"skips_whitespace_and_comments", " \t\r\n# c\r\n 42 9", 0, 42, 0, 13},
    {"any_byte_is_a_digit", "x ", 0, 72, 0, 2},
    {"hash_inside_number", "1#2 ", 0, 4294967268u, 0, 4},
    {"wraps_modulo_2_32", "4294967297 ", 0, 1, 0, 11},
    {"twenty_digits_wrap", "12345678901234567890 ", 0, 3944680146u, 0, 21},
    {"largest_number", "4294967295 ", 0, 4294967295u, 0, 11},
    {"end_of_data_after_digits_is_no_error", "12", 0, 12, 0, 3},
    {"end_of_data_before_first_char_is_an_error", "  ", 0, 0, 1, 3},
    {"end_of_data_inside_leading_comment", "# c", 0, 0, 1, 5},
    // The loop runs only while wError is clear: a failed instance reads one character.
    {"error_already_set_reads_one_character", "12 ", 1, 1, 1, 1},
};

class GetInt : public testing::TestWithParam<IntCase> {};

TEST_P(GetInt, ValueErrorAndPosition) {
    const IntCase &c = GetParam();
    Rig rig(Lib(), c.text);
    rig.HalfOpen(0);
    rig.d().wError = c.errorBefore;
    const uint32_t v = Lib().x().dwGetInt(rig.inst.proc());
    EXPECT_EQ(v, c.value) << "have " << v << ", want " << c.value;
    EXPECT_EQ(rig.d().wError, c.error) << "wError: have " << rig.d().wError << ", want " << c.error;
    const uint32_t pos = rig.Pos();
    EXPECT_EQ(pos, c.pos) << "position: have " << pos << ", want " << c.pos;
}

INSTANTIATE_TEST_SUITE_P(Cases, GetInt, testing::ValuesIn(kIntCases),
                         [](const testing::TestParamInfo<IntCase> &i) { return i.param.name; });

// A host read that fails inside a number is no end of data: the digits
// beyond the gap may be the same number's, so the stream fails (wError 1)
// and the value is what came before the gap. The number "1234" is cut by
// the refill after "12".
TEST(GetIntReadFault, FailedReadInsideANumberFailsTheStream) {
    Rig rig(Lib(), std::string(2046, ' ') + "1234 ");
    rig.file.faults.failRead = [](uint32_t call) { return call == 1; };
    rig.HalfOpen(0);
    const uint32_t v = Lib().x().dwGetInt(rig.inst.proc());
    EXPECT_EQ(v, 12u) << "have " << v << ", want 12";
    EXPECT_EQ(rig.d().wError, 1) << "wError: have " << rig.d().wError << ", want 1";
}

struct NonWsCase {
    const char *name;
    std::string text;
    int want;
    uint32_t pos;
};

const NonWsCase kNonWsCases[] = {
    {"skips_the_four_whitespace_bytes", " \t\r\nX", 'X', 5},
    {"comment_ended_by_cr_then_lf_skipped", "#c\r\nZ", 'Z', 5},
    {"comments_in_a_row", "# a\n# b\r\n\xff", 255, 10},
    {"form_feed_is_not_whitespace", "\f", 12, 1},
    {"vertical_tab_is_not_whitespace", "\v", 11, 1},
    {"comment_into_end_of_data", "#c", -1, 4},
    {"nothing_at_all", "", -1, 1},
};

class FirstNonWS : public testing::TestWithParam<NonWsCase> {};

TEST_P(FirstNonWS, ReturnsAndConsumes) {
    const NonWsCase &c = GetParam();
    Rig rig(Lib(), c.text);
    rig.HalfOpen(0);
    const int have = Lib().x().iGetFirstNonWS(rig.inst.proc());
    EXPECT_EQ(have, c.want) << "have " << have << ", want " << c.want;
    EXPECT_EQ(rig.d().wError, 0) << "iGetFirstNonWS sets no error";
    const uint32_t pos = rig.Pos();
    EXPECT_EQ(pos, c.pos) << "position: have " << pos << ", want " << c.pos;
}

INSTANTIATE_TEST_SUITE_P(Cases, FirstNonWS, testing::ValuesIn(kNonWsCases),
                         [](const testing::TestParamInfo<NonWsCase> &i) { return i.param.name; });

} // namespace
