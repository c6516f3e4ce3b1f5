// The host's reading of a file's magic (ReadMagic) against the filter's:
// the file type a host picks from the head of a file must be the one the
// filter then opens it as, whatever comes before and inside the format
// number, on both builds.
#include "loaded_filter.h"
#include "driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace vshost;

namespace {

struct MagicCase {
    const char *name;
    std::string head;
    bool letter;
    int16_t number;
    uint16_t fileType;
    std::string word;
    bool past32Bits = false; // the format number leaves 32 bits: the filter refuses the file
};

const MagicCase kCases[] = {
    {"P5", "P5", true, 5, VW_FILETYPE_PGM, "P5"},
    {"lower_case_letter", "p2", true, 2, VW_FILETYPE_PGM, "p2"},
    {"leading_zero", "P06", true, 6, VW_FILETYPE_PPM, "P06"},
    {"many_leading_zeros", "P0000001", true, 1, VW_FILETYPE_PBM, "P0000001"},
    {"whitespace_and_comments_first", " \t\r\n# a comment\n#\rP4", true, 4, VW_FILETYPE_PBM, "P4"},
    {"nul_inside_a_comment", std::string("#\0x\nP3", 6), true, 3, VW_FILETYPE_PPM, "P3"},
    {"space_before_the_number", "P 5", true, 5, VW_FILETYPE_PGM, "P"},
    {"comment_before_the_number", "P#c\n3", true, 3, VW_FILETYPE_PPM, "P#c"},
    {"sixteen_bits_count", "P65542", true, 6, VW_FILETYPE_PPM, "P65542"},
    {"thirty_two_bits_wrap", "P4294967302", true, 6, VW_FILETYPE_PPM, "P4294967302", true},
    {"all_sixteen_bits_set", "P65535", true, -1, 0, "P65535"},
    {"a_letter_is_a_digit", "P5x", true, 5 * 10 + ('x' - '0'), 0, "P5x"},
    {"format_7", "P7", true, 7, 0, "P7"},
    {"format_0", "P0", true, 0, 0, "P0"},
    {"letter_alone", "P", true, 0, 0, "P"},
    {"empty", "", false, 0, 0, ""},
    {"only_a_comment", "# P5", false, 0, 0, ""},
    {"another_format", "GIF89a", false, 0, 0, "GIF89a"},
    {"unprintable_first", "\x01P5", false, 0, 0, "?P5"},
    {"long_word", "P5ABCDEFGHIJKLMNOP", true, 0, 0, "P5ABCDEFGHIJ"},
};

class MagicOfHead : public testing::TestWithParam<MagicCase> {};

TEST_P(MagicOfHead, ReadsAsTheFilterReads) {
    const MagicCase &c = GetParam();
    const Magic m = ReadMagic(reinterpret_cast<const uint8_t *>(c.head.data()), c.head.size());
    EXPECT_EQ(m.letter, c.letter) << "letter: have " << m.letter << ", want " << c.letter;
    if (c.fileType != 0 || c.number != 0) {
        EXPECT_EQ(m.number, c.number) << "number: have " << m.number << ", want " << c.number;
    }
    EXPECT_EQ(m.fileType, c.fileType) << "file type: have " << m.fileType << ", want " << c.fileType;
    EXPECT_EQ(m.format, c.fileType != 0 ? static_cast<uint32_t>(c.number) : 0u);
    EXPECT_EQ(m.word, c.word) << "word: have \"" << m.word << "\", want \"" << c.word << "\"";
}

INSTANTIATE_TEST_SUITE_P(Cases, MagicOfHead, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<MagicCase> &i) { return i.param.name; });

// Each head completed into a whole file: the filter opens it as exactly the
// type the host read and no other, and reports a bad format number exactly
// when the host found the letter but no format.
class MagicAgainstFilter : public testing::TestWithParam<const char *> {};

TEST_P(MagicAgainstFilter, OpensAsTheTypeTheHostRead) {
    const Filter &f = LoadedFilter(GetParam());
    for (const MagicCase &c : kCases) {
        const std::string text = c.head + "\n1 1 255\n\x01\x01\x01 1 1 1\n";
        const Magic m = ReadMagic(reinterpret_cast<const uint8_t *>(text.data()), text.size());
        for (uint16_t type = VW_FILETYPE_PBM; type <= VW_FILETYPE_PPM; ++type) {
            MemoryFile file(text);
            Instance in(f, file);
            const int32_t rc = in.Open(type);
            const int32_t want = type == m.fileType && !c.past32Bits ? 0 : -1;
            EXPECT_EQ(rc, want) << c.name << " as " << type << ": have " << rc << ", want " << want;
            if (type == m.fileType && c.past32Bits) {
                const VwRefusal why = VwOpenRefusal(type, in.hChar(), &in.proc()->ProcData, 0);
                EXPECT_EQ(why, VW_REFUSAL_HEADER_NUMBER) << c.name << ": refused for " << why;
            }
            if (rc == 0) {
                EXPECT_EQ(in.proc()->ProcData.dwFormat, m.format) << c.name;
            }
            const bool badFormat = std::count(in.rec().fails.begin(), in.rec().fails.end(),
                                              uint32_t{SO_FAIL_BADFORMAT}) != 0;
            const bool wantBad = m.letter && m.format == 0;
            EXPECT_EQ(badFormat, wantBad) << c.name << " as " << type << ": bad format reported "
                                          << badFormat << ", want " << wantBad;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, MagicAgainstFilter,
                         testing::Values(VS_PBM_LIBRARY_PATH, VS_PBM_REF_LIBRARY_PATH),
                         [](const testing::TestParamInfo<const char *> &i) {
                             return i.index == 0 ? "fast" : "reference";
                         });

} // namespace
