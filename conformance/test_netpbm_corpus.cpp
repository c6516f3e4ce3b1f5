// Differential test against netpbm: a corpus made at test time by netpbm's
// own generators, in all six formats and every maximum-value class, read by
// netpbm (pamtopam) and by both builds of the filter. The filter's lines must
// be netpbm's samples scaled and packed as the filter delivers them.
#include "corpus.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

using conf::Corpus;
using conf::CorpusFile;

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
    CONF_REQUIRE_TOOLS("pamtopam", CONF_CORPUS_TOOLS);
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
    // Read straight through, and stopped every 7 lines with the position
    // carried over to a brand-new instance, as a host that pages does.
    vshost::DecodeOptions paged;
    paged.stopEvery = 7;
    paged.restartInstance = true;
    for (const vshost::Filter *f : conf::Filters()) {
        for (const vshost::DecodeOptions &opt : {vshost::DecodeOptions{}, paged}) {
            vshost::MemoryFile file(gen.out);
            const vshost::DecodeResult have = vshost::Decode(*f, file, opt);
            EXPECT_EQ(conf::CompareDecode(have, want), "")
                << f->path() << " on " << cf.name << (opt.stopEvery ? ", stopping every 7 lines" : "");
            if (opt.stopEvery != 0 && want.lines.size() > 7) {
                EXPECT_GT(have.restarts, 0u) << "restarts: have 0, want at least one";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, NetpbmCorpusFile, ::testing::ValuesIn(Corpus()),
                         [](const ::testing::TestParamInfo<CorpusFile> &i) { return i.param.name; });

} // namespace
