// Files written by other programs: this tree's tests/fixtures (ImageMagick,
// Pillow, headers with other tools' comments and CR LF line ends; see
// make_fixtures.sh there) and the shared fixtures of other projects. Each file
// is decoded by both builds of the filter and checked against an independent
// reader, or, for the files that are not valid images, against the refusal.
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Fixture {
    std::string path;   // absolute
    std::string reader; // "netpbm", "pillow", or "refused" (no reader takes it)
    uint16_t fileType;  // what a host asks for, from the file's name
    std::vector<uint32_t> fails; // for "refused": the SoFail codes the open sends
    bool shared = false; // from the shared fixtures, which a checkout may lack
};

void PrintTo(const Fixture &f, std::ostream *os) { *os << f.path << " (" << f.reader << ")"; }

uint16_t FileTypeOfName(const std::string &path) {
    const std::string ext = path.substr(path.size() - 4);
    return ext == ".pbm" ? VW_FILETYPE_PBM : ext == ".pgm" ? VW_FILETYPE_PGM : VW_FILETYPE_PPM;
}

std::vector<Fixture> OwnFixtures() {
    std::vector<Fixture> v;
    std::ifstream index(VS_PBM_TEST_FIXTURES_DIR "/index.txt");
    for (std::string line; std::getline(index, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string name, reader;
        in >> name >> reader;
        const std::string path = VS_PBM_TEST_FIXTURES_DIR "/" + name;
        v.push_back({path, reader, FileTypeOfName(path), {}});
    }
    return v;
}

std::vector<Fixture> SharedFixtures() {
    const std::string d = VS_PBM_FIXTURES_DIR;
    std::vector<Fixture> v;
    for (const char *name :
         {"pngsuite/basi0g16.pgm", "pngsuite/basi2c16.ppm", "pngsuite/cdfn2c08.ppm",
          "pngsuite/cdun2c08.ppm", "pngsuite/comment.pgm", "pngsuite/ctfn0g04.pgm",
          "pillow/16_bit_binary.pgm", "pillow/hopper_16bit.pgm", "pillow/hopper_16bit_plain.pgm",
          "pillow/hopper_1bit.pbm", "pillow/hopper_1bit_plain.pbm", "pillow/hopper_8bit.pgm",
          "pillow/hopper_8bit.ppm", "pillow/hopper_8bit_plain.pgm", "pillow/hopper_8bit_plain.ppm"})
        v.push_back({d + "/" + name, "netpbm", FileTypeOfName(name), {}, true});
    // Numbers run together: the format number reads as 632, reported as a bad format.
    v.push_back({d + "/pillow/negative_size.ppm", "refused", VW_FILETYPE_PPM, {SO_FAIL_BADFORMAT}, true});
    // A PNG named .pbm: its first byte is not "P"; refused without a report.
    v.push_back({d + "/pillow/courB08.pbm", "refused", VW_FILETYPE_PBM, {}, true});
    return v;
}

std::string CaseName(const std::string &path) {
    std::string base = path.substr(path.rfind('/') + 1);
    for (char &c : base)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return base;
}

class OtherWriter : public ::testing::TestWithParam<Fixture> {};

TEST_P(OtherWriter, FilterAgreesWithIndependentReader) {
    const Fixture &fx = GetParam();
    if (fx.shared && !std::filesystem::is_directory(VS_PBM_FIXTURES_DIR))
        GTEST_SKIP() << "shared fixtures not found in " VS_PBM_FIXTURES_DIR
                        " (set VS_PBM_FIXTURES_DIR when configuring to use them)";
    if (fx.reader == "pillow") CONF_REQUIRE_TOOLS(VS_PBM_PYTHON, "pamtopam");
    else CONF_REQUIRE_TOOLS("pamtopam");
    const std::vector<uint8_t> bytes = conf::ReadFile(fx.path);
    ASSERT_FALSE(bytes.empty()) << fx.path << ": have no bytes, want the fixture";

    conf::Image img;
    std::string why;
    if (fx.reader == "refused") {
        EXPECT_FALSE(conf::ReadWithNetpbm(fx.path, &img, &why)) << "netpbm: have an image, want a refusal";
    } else {
        const bool ok = fx.reader == "pillow" ? conf::ReadWithPillow(fx.path, &img, &why)
                                              : conf::ReadWithNetpbm(fx.path, &img, &why);
        ASSERT_TRUE(ok) << fx.reader << " refused " << fx.path << ": " << why;
    }
    for (const vshost::Filter *f : conf::Filters()) {
        vshost::MemoryFile file(bytes);
        vshost::DecodeOptions opt;
        opt.fileType = fx.fileType;
        const vshost::DecodeResult have = vshost::Decode(*f, file, opt);
        if (fx.reader == "refused") {
            EXPECT_EQ(have.openResult, -1) << f->path() << ": open have " << have.openResult << ", want -1";
            EXPECT_EQ(have.fails, fx.fails) << f->path() << ": SoFail codes differ (have " << have.fails.size()
                                            << " codes, want " << fx.fails.size() << ")";
        } else {
            EXPECT_EQ(conf::CompareDecode(have, conf::PredictLines(img)), "") << f->path();
        }
    }
}

auto NameOf = [](const ::testing::TestParamInfo<Fixture> &i) { return CaseName(i.param.path); };

INSTANTIATE_TEST_SUITE_P(Own, OtherWriter, ::testing::ValuesIn(OwnFixtures()), NameOf);
INSTANTIATE_TEST_SUITE_P(Shared, OtherWriter, ::testing::ValuesIn(SharedFixtures()), NameOf);

// The index was read, and every file it names is there.
TEST(OtherWriterIndex, ListsEveryFixture) {
    const std::vector<Fixture> own = OwnFixtures();
    ASSERT_FALSE(own.empty()) << VS_PBM_TEST_FIXTURES_DIR "/index.txt: have no entries, want one per file";
    for (const Fixture &f : own)
        EXPECT_FALSE(conf::ReadFile(f.path).empty()) << f.path << ": have no file, want the fixture";
}

} // namespace
