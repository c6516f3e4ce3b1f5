// The netpbm corpus through the host tool: `pnmhost convert` writes a PNG at
// the depth the filter delivers, and Pillow, reading that PNG, must see the
// image netpbm reads from the PNM file, at the filter's depth. Native only
// (the host tool links the native libpng).
#include "corpus.h"
#include "support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using conf::Corpus;
using conf::CorpusFile;

// PNG colour types, as IHDR stores them.
constexpr int kPngGrey = 0, kPngRgb = 2, kPngPalette = 3;

struct PngForm {
    int bitDepth = -1, colourType = -1;
    bool operator==(const PngForm &o) const { return bitDepth == o.bitDepth && colourType == o.colourType; }
};

// The form the PNG must have: PBM bitmaps as a two-colour palette, grey at the
// delivered 1, 4 or 8 bits, colour as 8-bit RGB.
PngForm WantForm(const conf::Image &netpbm) {
    const uint32_t bpp = conf::PredictLines(netpbm).bitsPerPixel;
    if (bpp == 24) return {8, kPngRgb};
    if (netpbm.tupltype.rfind("BLACKANDWHITE", 0) == 0) return {1, kPngPalette};
    return {int(bpp), kPngGrey};
}

// IHDR is the first chunk: bit depth at byte 24, colour type at byte 25.
PngForm HaveForm(const std::vector<uint8_t> &png) {
    if (png.size() < 26) return {};
    return {png[24], png[25]};
}

// What a viewer shows, as 8-bit samples: the filter's delivered values
// brought to 0..255 (exact: 1 and 15 divide 255), bitmaps black and white.
std::vector<uint32_t> Shown(const conf::Image &img, bool fromFilterDepth) {
    const bool bitmap = img.tupltype.rfind("BLACKANDWHITE", 0) == 0;
    std::vector<uint32_t> v(img.samples.size());
    if (!fromFilterDepth) { // Pillow's reading: already 0..255, or 0/1 for mode "1"
        for (size_t i = 0; i < v.size(); ++i) v[i] = bitmap ? img.samples[i] * 255 : img.samples[i];
        return v;
    }
    const conf::Expected e = conf::PredictLines(img);
    const uint32_t bits = e.bitsPerPixel == 24 ? 8 : e.bitsPerPixel;
    const uint32_t outmax = (1u << bits) - 1;
    for (size_t i = 0; i < v.size(); ++i) {
        if (bitmap) {
            v[i] = img.samples[i] * 255; // PAM white is 1
            continue;
        }
        const uint32_t s = std::min(img.samples[i], img.maxval);
        v[i] = uint32_t(uint64_t(s) * outmax / img.maxval) * (255 / outmax);
    }
    return v;
}

class PnmhostPng : public ::testing::TestWithParam<CorpusFile> {};

TEST_P(PnmhostPng, PillowSeesNetpbmsImage) {
    CONF_REQUIRE_TOOLS("pamtopam", VS_PBM_PYTHON, CONF_CORPUS_TOOLS);
    const CorpusFile &cf = GetParam();
    conf::TempDir dir;
    const conf::CommandResult gen = conf::Run(cf.command, dir.path());
    ASSERT_EQ(gen.status, 0) << cf.command << ": " << gen.err;
    const std::string pnm = dir / (cf.name + ".pnm"), png = dir / (cf.name + ".png");
    ASSERT_TRUE(conf::WriteFile(pnm, gen.out));

    const conf::CommandResult conv =
        conf::Run("'" VS_PBM_PNMHOST "' convert -q '" + pnm + "' -o '" + png + "'");
    ASSERT_EQ(conv.status, 0) << "pnmhost convert: have exit " << conv.status << ", want 0: " << conv.err;

    conf::Image netpbm, pillow;
    std::string why;
    ASSERT_TRUE(conf::ReadWithNetpbm(pnm, &netpbm, &why)) << why;
    ASSERT_TRUE(conf::ReadWithPillow(png, &pillow, &why)) << "Pillow on the PNG: " << why;

    const PngForm have = HaveForm(conf::ReadFile(png)), want = WantForm(netpbm);
    EXPECT_TRUE(have == want) << "PNG bit depth/colour type: have " << have.bitDepth << "/" << have.colourType
                              << ", want " << want.bitDepth << "/" << want.colourType;
    ASSERT_EQ(pillow.width, netpbm.width);
    ASSERT_EQ(pillow.height, netpbm.height);
    ASSERT_EQ(pillow.depth, netpbm.depth) << "channels: have " << pillow.depth << ", want " << netpbm.depth;
    const std::vector<uint32_t> seen = Shown(pillow, false), wanted = Shown(netpbm, true);
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (seen[i] == wanted[i]) continue;
        const size_t px = i / netpbm.depth;
        ADD_FAILURE() << "pixel (" << px % netpbm.width << "," << px / netpbm.width << ") channel "
                      << i % netpbm.depth << ": have " << seen[i] << ", want " << wanted[i];
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, PnmhostPng, ::testing::ValuesIn(Corpus()),
                         [](const ::testing::TestParamInfo<CorpusFile> &i) { return i.param.name; });

} // namespace
