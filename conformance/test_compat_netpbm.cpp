// Where the filter's reading differs from netpbm's, by design, and where the
// two agree on files that look odd. Each row runs netpbm and the filter on
// the same bytes and records both outcomes; docs/compatibility.md is the
// table of these rows, and a test keeps the two lists the same.
#include "support.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Row {
    std::string id;      // the row's name in docs/compatibility.md
    std::string bytes;   // the file
    std::string netpbm;  // netpbm's outcome: "refused" or "WxH maxval M: samples"
    std::string filter;  // the filter's outcome: "refused" or "WxH <depth>: lines"
    std::string command = "pamtopam"; // how netpbm reads the file (standard input)
    uint16_t fileType = 0; // what the host asks for; 0: what the magic names, as a host sniffs it
    bool failRead = false; // the host's read fails where the bytes end (netpbm sees their end)
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.id; }

// Samples in the outcome strings: at most this many, then "...".
constexpr size_t kShown = 12;

std::string Join(const std::vector<std::string> &items, const char *sep) {
    std::string s;
    for (size_t i = 0; i < items.size() && i < kShown; ++i) s += (i ? sep : "") + items[i];
    if (items.size() > kShown) s += std::string(sep) + "...";
    return s;
}

// netpbm's reading: bitmap samples as the file's bits (1 is black), colour as r,g,b.
std::string DescribeNetpbm(const conf::Image &img) {
    const bool bitmap = img.tupltype.rfind("BLACKANDWHITE", 0) == 0;
    std::vector<std::string> px;
    for (size_t i = 0; i < img.samples.size(); i += img.depth) {
        std::string p;
        for (uint32_t c = 0; c < img.depth; ++c)
            p += (c ? "," : "") + std::to_string(bitmap ? 1 - img.samples[i + c] : img.samples[i + c]);
        px.push_back(p);
    }
    std::ostringstream s;
    s << img.width << "x" << img.height << (bitmap ? " pbm" : " maxval " + std::to_string(img.maxval))
      << ": " << Join(px, " ");
    return s.str();
}

// The filter's lines unpacked to pixel values, lines separated by " / ".
std::string DescribeFilter(const vshost::DecodeResult &r) {
    if (r.openResult != 0)
        return r.fails.empty() ? "refused" : "refused, SoFail " + std::to_string(r.fails[0]);
    const uint32_t bpp = r.desc.dwBitsPerPixel;
    std::vector<std::string> lines;
    for (const auto &l : r.lines) {
        std::vector<std::string> px;
        for (uint32_t x = 0; x < r.desc.dwWidth; ++x) {
            if (bpp == 24) {
                px.push_back(std::to_string(l[3 * x]) + "," + std::to_string(l[3 * x + 1]) + "," +
                             std::to_string(l[3 * x + 2]));
            } else {
                const uint32_t per = 8 / bpp, shift = 8 - bpp - (x % per) * bpp;
                px.push_back(std::to_string((l[x / per] >> shift) & ((1u << bpp) - 1)));
            }
        }
        lines.push_back(Join(px, " "));
    }
    std::ostringstream s;
    s << r.desc.dwWidth << "x" << r.desc.dwHeight << " " << (bpp == 24 ? "rgb" : std::to_string(bpp) + "-bit")
      << ": " << Join(lines, " / ");
    if (!r.fails.empty()) s << " | short data (SoFail " << r.fails[0] << ")";
    else if (!r.complete) s << " | no end notice";
    return s.str();
}

std::string Bin(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += char(c);
    return s;
}

const std::vector<Row> &Rows() {
    static const std::vector<Row> rows = {
        // Whitespace: space, tab, LF and CR only.
        {"formfeed_separator", "P2\n2 1\n255\n0\f255\n", "2x1 maxval 255: 0 255",
         "2x1 8-bit:  | short data (SoFail 2)"},
        {"formfeed_in_header", "P2\f2 1\f255\f0 255\n", "refused", "refused, SoFail 1"},
        {"vtab_between_samples", "P2\n2 1\n255\n7 \v 9\n", "refused", "2x1 8-bit: 7 255"},
        // "#" starts a comment only where a number starts.
        {"hash_after_digits", "P2\n2 1\n255\n10#x\n20\n", "2x1 maxval 255: 10 20", "2x1 8-bit: 255 20"},
        {"hash_after_magic", "P6#c\n1 1\n255\n" + Bin({1, 2, 3}), "1x1 maxval 255: 1,2,3",
         "refused, SoFail 1"},
        {"comment_between_bits", "P1\n2 1\n1#c\n0\n", "2x1 pbm: 1 0", "2x1 1-bit: 1 0"},
        // Any other byte inside a number counts as a digit too; netpbm ends the number there.
        {"letter_in_width", "P5\n1x 1\n255\n\x07" + std::string(81, '\n'), "1x1 maxval 255: 7",
         "82x1 8-bit: 7 10 10 10 10 10 10 10 10 10 10 10 ..."},
        {"letter_as_width", "P5\nx 1\n255\n" + std::string(72, '\x07'), "refused",
         "72x1 8-bit: 7 7 7 7 7 7 7 7 7 7 7 7 ..."},
        {"letter_in_sample", "P2\n2 1\n255\n1x 2\n", "2x1 maxval 255: 1 2", "2x1 8-bit: 82 2"},
        // Grey maps with maximum value 1 read one character per sample.
        {"grey_maxval1_run_together", "P2\n4 1\n1\n0110\n", "refused", "4x1 1-bit: 0 1 1 0"},
        {"grey_maxval1_separated", "P2\n4 1\n1\n0 1 1 0\n", "4x1 maxval 1: 0 1 1 0", "4x1 1-bit: 0 1 1 0"},
        // What may stand before and in the magic.
        {"comment_before_magic", "# c\n\nP2\n1 1\n255\n7\n", "refused", "1x1 8-bit: 7"},
        {"space_before_magic", " \nP5\n1 1\n255\n\x07", "refused", "1x1 8-bit: 7"},
        {"lower_case_magic", "p5\n1 1\n255\n\x07", "refused", "1x1 8-bit: 7"},
        {"leading_zero_format", "P06\n1 1\n255\n" + Bin({1, 2, 3}), "refused", "1x1 rgb: 1,2,3",
         "pamtopam", VW_FILETYPE_PPM},
        {"space_after_p", "P 5\n1 1\n255\n\x07", "refused", "1x1 8-bit: 7"},
        {"comment_after_p", "P#c\n5\n1 1\n255\n\x07", "refused", "1x1 8-bit: 7"},
        // Samples above the maximum value are clamped to it.
        {"above_maxval_plain_grey", "P2\n2 1\n100\n50 200\n", "refused", "2x1 8-bit: 127 255"},
        {"above_maxval_plain_colour", "P3\n1 1\n100\n50 200 7\n", "refused", "1x1 rgb: 127,255,17"},
        {"above_maxval_raw_grey", "P5\n2 1\n100\n" + Bin({50, 200}), "refused", "2x1 8-bit: 127 255"},
        {"above_maxval_raw_colour", "P6\n1 1\n100\n" + Bin({50, 200, 7}), "refused", "1x1 rgb: 127,255,17"},
        {"above_maxval_4bit", "P2\n2 1\n10\n5 12\n", "refused", "2x1 4-bit: 7 15"},
        {"bitmap_digit_2", "P1\n3 1\n0 2 1\n", "refused", "3x1 1-bit: 0 1 1"},
        // A plain sample is taken modulo 2^32, then clamped.
        {"sample_past_2_32", "P2\n2 1\n255\n4294967297 4294967552\n", "refused", "2x1 8-bit: 1 255"},
        // Scaling truncates; netpbm's own depth change rounds.
        {"truncating_scale_8bit", "P2\n3 1\n100\n50 99 1\n", "3x1 maxval 255: 128 252 3",
         "3x1 8-bit: 127 252 2", "pamdepth 255 | pamtopam"},
        {"truncating_scale_4bit", "P2\n1 1\n10\n5\n", "1x1 maxval 15: 8", "1x1 4-bit: 7",
         "pamdepth 15 | pamtopam"},
        // End of data right after the last sample ends it.
        {"last_sample_no_whitespace_grey", "P2\n2 1\n255\n1 2", "refused", "2x1 8-bit: 1 2"},
        {"last_sample_no_whitespace_colour", "P3\n1 1\n255\n1 2 3", "refused", "1x1 rgb: 1,2,3"},
        // Data after the raster: netpbm reads it as a second image.
        {"trailing_byte", "P5\n1 1\n255\n" + Bin({7, 8}), "refused", "1x1 8-bit: 7"},
        {"short_raster", "P5\n2 2\n255\n" + Bin({1, 2, 3}), "refused",
         "2x2 8-bit: 1 2 | short data (SoFail 2)"},
        // A failed host read inside a number does not end it, as the end of data does.
        {"read_fails_inside_number", "P2\n2 1\n255\n1 2", "refused", "2x1 8-bit:  | short data (SoFail 2)",
         "pamtopam", 0, true},
        // Read alike: the CR of a CR LF ends the header and the LF is raster; 16-bit samples.
        {"crlf_after_raw_header", "P5\r\n# CREATOR: x\r\n2 1\r\n255\r\n\x07", "2x1 maxval 255: 10 7",
         "2x1 8-bit: 10 7"},
        {"raw_16bit_msb_first", "P5\n2 1\n65535\n" + Bin({0x12, 0x34, 0xff, 0xff}),
         "2x1 maxval 65535: 4660 65535", "2x1 8-bit: 18 255"},
        // Refused at open, by one reader or both.
        {"maxval_0", "P2\n1 1\n0\n0\n", "refused", "refused"},
        {"raw_maxval_above_65535", "P5\n1 1\n70000\n" + Bin({0, 0, 0}), "refused", "refused"},
        {"plain_maxval_above_65535", "P2\n1 1\n70000\n69999\n", "refused", "1x1 8-bit: 254"},
        {"plain_maxval_2_32_minus_1", "P2\n1 1\n4294967295\n4294967295\n", "refused", "1x1 8-bit: 255"},
        {"width_above_65535", "P5\n70000 1\n255\n" + std::string(70000, '\0'),
         "70000x1 maxval 255: 0 0 0 0 0 0 0 0 0 0 0 0 ...", "refused"},
        {"height_above_65535", "P4\n1 70000\n" + std::string(70000, '\0'),
         "1x70000 pbm: 0 0 0 0 0 0 0 0 0 0 0 0 ...", "refused"},
        {"width_0", "P5\n0 1\n255\n", "refused", "0x1 8-bit: "},
        {"height_0", "P5\n1 0\n255\n", "refused", "1x0 8-bit: "},
        // A header number past 2^32 - 1: netpbm finds it too large, the filter refuses it
        // rather than read it wrapped.
        {"header_number_past_2_32", "P5\n4294967297 1\n255\n\x07", "refused", "refused"},
        {"maxval_past_2_32", "P5\n1 1\n4294967551\n\x07", "refused", "refused"},
        {"format_7", "P7\n1 1\n255\n\x07", "refused", "refused, SoFail 1", "pamtopam", VW_FILETYPE_PGM},
        {"numbers_run_together", "P632 358888888863 2!\n", "refused", "refused, SoFail 1"},
    };
    return rows;
}

class CompatRow : public ::testing::TestWithParam<Row> {};

TEST_P(CompatRow, BothReadersAsRecorded) {
    CONF_REQUIRE_TOOLS("pamtopam", "pamdepth");
    const Row &row = GetParam();
    conf::TempDir dir;
    const std::string path = dir / "file.pnm";
    ASSERT_TRUE(conf::WriteFile(path, std::vector<uint8_t>(row.bytes.begin(), row.bytes.end())));

    const conf::CommandResult nb = conf::Run(row.command, {}, path);
    conf::Image img;
    std::string why;
    const std::string haveNetpbm =
        nb.status == 0 && conf::ParsePam(nb.out, &img, &why) ? DescribeNetpbm(img) : "refused";
    EXPECT_EQ(haveNetpbm, row.netpbm) << "netpbm (" << row.command << "): have " << haveNetpbm
                                      << ", want " << row.netpbm << "; netpbm said: " << nb.err;

    for (const vshost::Filter *f : conf::Filters()) {
        vshost::MemoryFile file(row.bytes);
        if (row.failRead) {
            const uint32_t end = static_cast<uint32_t>(row.bytes.size());
            file.faults.failRead = [&file, end](uint32_t) { return file.position() >= end; };
        }
        vshost::DecodeOptions opt;
        opt.fileType = row.fileType;
        const std::string haveFilter = DescribeFilter(vshost::Decode(*f, file, opt));
        EXPECT_EQ(haveFilter, row.filter)
            << f->path() << ": have " << haveFilter << ", want " << row.filter;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CompatRow, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row> &i) { return i.param.id; });

// Every row of the document's table is one of the rows above, and back.
TEST(CompatTable, DocumentListsExactlyTheTestedRows) {
    std::vector<std::string> rows;
    ASSERT_TRUE(conf::CompatibilityRows(VS_PBM_SOURCE_DIR "/docs/compatibility.md", &rows))
        << "docs/compatibility.md: have no file, want the table";
    const std::set<std::string> documented(rows.begin(), rows.end());
    std::set<std::string> tested;
    for (const Row &r : Rows()) tested.insert(r.id);
    for (const std::string &id : tested)
        EXPECT_TRUE(documented.count(id)) << id << ": have a test, want a row in the table";
    for (const std::string &id : documented)
        EXPECT_TRUE(tested.count(id)) << id << ": have a row in the table, want a test";
}

} // namespace
