// Differential test against netpbm: a corpus made at test time by netpbm's
// own generators, in all six formats and every maximum-value class, read by
// netpbm (pamtopam) and by both builds of the filter. The filter's lines must
// be netpbm's samples scaled and packed as the filter delivers them.
#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

struct CorpusFile {
    std::string name;
    std::string command; // writes the file to standard output, run in a scratch directory
    int format;          // the magic the command must produce: 1..6 for P1..P6
    uint32_t maxval;     // the header's maximum value the command must produce
};

// gtest prints the parameter of a failing case by this.
void PrintTo(const CorpusFile &f, std::ostream *os) { *os << f.name << ": " << f.command; }

std::string Dims(uint32_t w, uint32_t h) { return std::to_string(w) + " " + std::to_string(h); }

// Colour noise at any maximum value: three independent grey noises as the channels.
std::string ColourNoise(uint32_t maxval, uint32_t w, uint32_t h, uint32_t seed) {
    std::string c;
    for (const char *ch : {"r", "g", "b"})
        c += "pgmnoise -randomseed=" + std::to_string(seed++) + " -maxval=" +
             std::to_string(maxval) + " " + Dims(w, h) + " >" + ch + ".pgm && ";
    return c + "rgb3toppm r.pgm g.pgm b.pgm";
}

// Sizes: odd and even widths, bitmap widths on and off a multiple of 8.
struct Size {
    uint32_t w, h;
};
constexpr Size kSizes[] = {{1, 1}, {7, 3}, {8, 5}, {9, 4}, {16, 2}, {17, 9}, {64, 33}, {101, 50}};

// Maximum values: 1, 2..15, 16..255, 256..65535, with the class edges.
constexpr uint32_t kMaxvals[] = {1, 2, 7, 15, 16, 100, 255, 256, 1000, 4095, 65535};

std::vector<CorpusFile> MakeCorpus() {
    std::vector<CorpusFile> c;
    // Each file also in plain form: the last program's -plain option.
    auto both = [&](const std::string &name, const std::string &cmd, int rawFormat,
                    uint32_t maxval) {
        c.push_back({name + "_raw", cmd, rawFormat, maxval});
        c.push_back({name + "_plain", cmd + " -plain", rawFormat - 3, maxval});
    };
    unsigned seed = 1;
    for (const Size &s : kSizes) {
        const std::string wh = std::to_string(s.w) + "x" + std::to_string(s.h);
        both("pbmnoise_" + wh, "pbmnoise -randomseed=" + std::to_string(seed++) + " " + Dims(s.w, s.h), 4, 1);
        both("pbmgray_" + wh, "pbmmake -gray " + Dims(s.w, s.h), 4, 1);
    }
    for (uint32_t m : kMaxvals) {
        for (const Size &s : {kSizes[1], kSizes[3], kSizes[7]}) {
            const std::string tag = std::to_string(m) + "_" + std::to_string(s.w) + "x" + std::to_string(s.h);
            both("pgmnoise_" + tag,
                 "pgmnoise -randomseed=" + std::to_string(seed++) + " -maxval=" + std::to_string(m) +
                     " " + Dims(s.w, s.h), 5, m);
            both("ppmnoise_" + tag, ColourNoise(m, s.w, s.h, seed), 6, m);
            seed += 3;
        }
        // Ramps and patterns brought to the maximum value by netpbm's depth change.
        both("pgmramp_" + std::to_string(m), "pgmramp -lr 37 5 | pamdepth " + std::to_string(m), 5, m);
        both("ppmrainbow_" + std::to_string(m),
             "ppmrainbow -width=33 -height=4 red green blue | pamdepth " + std::to_string(m), 6, m);
    }
    both("ppmpat_camo", "ppmpat -camo -randomseed=7 61 19", 6, 255);
    both("ppmpat_madras", "ppmpat -madras 40 11", 6, 255);
    // A few megapixels, raw and plain.
    c.push_back({"big_pbm_3001x2000", "pbmnoise -randomseed=11 3001 2000", 4, 1});
    c.push_back({"big_pgm_2000x1500", "pgmnoise -randomseed=12 2000 1500", 5, 255});
    c.push_back({"big_pgm16_1200x1000", "pgmnoise -randomseed=13 -maxval=65535 1200 1000", 5, 65535});
    c.push_back({"big_ppm_1601x1200", "ppmpat -camo -randomseed=14 1601 1200", 6, 255});
    c.push_back({"big_ppm16_1024x1024", ColourNoise(65535, 1024, 1024, 15), 6, 65535});
    c.push_back({"big_plain_pgm_1000x1000", "pgmnoise -randomseed=18 1000 1000 -plain", 2, 255});
    c.push_back({"big_plain_ppm12_1001x700", ColourNoise(4095, 1001, 700, 19) + " -plain", 3, 4095});
    c.push_back({"big_plain_pbm_2001x1000", "pbmnoise -randomseed=22 2001 1000 -plain", 1, 1});
    return c;
}

const std::vector<CorpusFile> &Corpus() {
    static const std::vector<CorpusFile> corpus = MakeCorpus();
    return corpus;
}

// The maximum-value class as the filter sees it: 0 for 1, 1 for 2..15, 2 for
// 16..255, 3 for 256..65535.
int MaxvalClass(uint32_t m) { return m <= 1 ? 0 : m <= 15 ? 1 : m <= 255 ? 2 : 3; }

// The magic and maximum value of a generated file, read from its header text.
void ParseHead(const std::vector<uint8_t> &f, int *format, uint32_t *maxval) {
    std::string head(f.begin(), f.begin() + std::min<size_t>(f.size(), 64));
    unsigned w = 0, h = 0, m = 1;
    *format = head.size() > 2 && head[0] == 'P' ? head[1] - '0' : 0;
    const int fields = std::sscanf(head.c_str() + 2, "%u %u %u", &w, &h, &m);
    *maxval = (*format == 1 || *format == 4 || fields < 3) ? 1 : m;
}

TEST(NetpbmCorpus, CoversEveryFormatAndMaxvalClass) {
    std::set<std::pair<int, int>> seen;
    for (const CorpusFile &f : Corpus()) seen.insert({f.format, MaxvalClass(f.maxval)});
    for (int format = 1; format <= 6; ++format) {
        const bool bitmap = format == 1 || format == 4;
        for (int cls = 0; cls < 4; ++cls) {
            if (bitmap && cls != 0) continue;
            EXPECT_TRUE(seen.count({format, cls}))
                << "P" << format << " maxval class " << cls << ": have no file, want one";
        }
    }
}

class NetpbmCorpusFile : public ::testing::TestWithParam<CorpusFile> {};

TEST_P(NetpbmCorpusFile, FilterLinesEqualNetpbmSamples) {
    CONF_REQUIRE_TOOLS("pamtopam", "pbmnoise", "pbmmake", "pgmnoise", "pgmramp", "ppmpat",
                       "ppmrainbow", "pamdepth", "rgb3toppm");
    const CorpusFile &cf = GetParam();
    conf::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const conf::CommandResult gen = conf::Run(cf.command, dir.path());
    ASSERT_EQ(gen.status, 0) << cf.command << ": " << gen.err;
    const std::string path = dir / (cf.name + ".pnm");
    ASSERT_TRUE(conf::WriteFile(path, gen.out));

    int format = 0;
    uint32_t maxval = 0;
    ParseHead(gen.out, &format, &maxval);
    ASSERT_EQ(format, cf.format) << "magic of " << cf.command << ": have P" << format << ", want P" << cf.format;
    ASSERT_EQ(maxval, cf.maxval) << "maxval of " << cf.command << ": have " << maxval << ", want " << cf.maxval;

    conf::Image img;
    std::string why;
    ASSERT_TRUE(conf::ReadWithNetpbm(path, &img, &why)) << "netpbm refused " << cf.name << ": " << why;
    const conf::Expected want = conf::PredictLines(img);
    for (const vshost::Filter *f : conf::Filters()) {
        vshost::MemoryFile file(gen.out);
        const vshost::DecodeResult have = vshost::Decode(*f, file);
        EXPECT_EQ(conf::CompareDecode(have, want), "") << f->path() << " on " << cf.name;
    }
}

INSTANTIATE_TEST_SUITE_P(All, NetpbmCorpusFile, ::testing::ValuesIn(Corpus()),
                         [](const ::testing::TestParamInfo<CorpusFile> &i) { return i.param.name; });

} // namespace
