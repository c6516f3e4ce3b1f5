// The differential against libnetpbm: generated valid files of all six
// formats and mutations of them, read by both builds of the filter and by
// libnetpbm; every disagreement must belong to a row of
// docs/compatibility.md (see differential.h). The run is split into shards
// that ctest runs side by side. Each shard also writes a digest of every
// file and of the filter's outcome on it; the i386 suite compares its own
// outcomes with the x86_64 suite's digests, file by file.
//
// VS_PBM_DIFF_FILES sets the number of files (default kFiles), VS_PBM_DIFF_SEED
// the run's seed; conformance/README.md has the command for longer runs.
// Under valgrind each shard reads only the head of its range: the memory
// checker needs the code paths, not the count.
#include "differential.h"

#include <gtest/gtest.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

namespace {

constexpr uint64_t kSeed = 20240613;
constexpr uint64_t kFiles = 80000;
constexpr unsigned kShards = 8;
constexpr size_t kShown = 5; // unexplained files printed in full

uint64_t EnvOr(const char *name, uint64_t fallback) {
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 0) : fallback;
}

uint64_t Files() { return EnvOr("VS_PBM_DIFF_FILES", kFiles); }
uint64_t Seed() { return EnvOr("VS_PBM_DIFF_SEED", kSeed); }

struct Range {
    uint64_t first, count;
};
constexpr uint64_t kValgrindShare = 300;

Range ShardRange(unsigned shard) {
    const uint64_t n = Files();
    const uint64_t first = n * shard / kShards, next = n * (shard + 1) / kShards;
    const uint64_t count = next - first;
    return {first, RUNNING_ON_VALGRIND ? std::min(count, kValgrindShare) : count};
}

std::string DigestPath(const std::string &dir, unsigned shard) {
    return dir + "/digests_" + std::to_string(shard) + ".txt";
}

// The first line of a digest file names the run it belongs to.
std::string RunLine() {
    return "seed " + std::to_string(Seed()) + " files " + std::to_string(Files()) + " shards " +
           std::to_string(kShards);
}

std::string DigestLine(const conf::FileResult &r) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%llu %016llx %016llx", static_cast<unsigned long long>(r.index),
                  static_cast<unsigned long long>(r.fileDigest),
                  static_cast<unsigned long long>(r.outcomeDigest));
    return buf;
}

class DifferentialShard : public ::testing::TestWithParam<unsigned> {};

TEST_P(DifferentialShard, EveryDisagreementHasItsRow) {
    CONF_REQUIRE_TOOLS(VS_PBM_NETPBM_READER);
    conf::Differential diff(conf::Filters(), VS_PBM_NETPBM_READER);
    ASSERT_TRUE(diff.ok()) << VS_PBM_NETPBM_READER << ": have no server, want one";
    const Range range = ShardRange(GetParam());
    conf::Run("mkdir -p " VS_PBM_DIFF_DIGEST_DIR);
    std::ofstream digests(DigestPath(VS_PBM_DIFF_DIGEST_DIR, GetParam()));
    digests << RunLine() << "\n";
    conf::Tally tally;
    for (uint64_t i = range.first; i < range.first + range.count; ++i) {
        conf::DiffCase c;
        const conf::FileResult r = diff.Run(Seed(), i, &c);
        tally.Add(r, c, kShown);
        digests << DigestLine(r) << "\n";
    }
    ASSERT_TRUE(digests.flush()) << DigestPath(VS_PBM_DIFF_DIGEST_DIR, GetParam()) << ": not written";
    std::string shown;
    for (const std::string &e : tally.examples) shown += "  " + e + "\n";
    EXPECT_EQ(tally.unexplained, 0u) << "unexplained disagreements: have " << tally.unexplained
                                     << ", want 0\n" << shown << tally.Report();
    EXPECT_EQ(tally.files, range.count);
    std::printf("%s", tally.Report().c_str());
}

INSTANTIATE_TEST_SUITE_P(Shards, DifferentialShard, ::testing::Range(0u, kShards));

#if UINTPTR_MAX == 0xFFFFFFFFu
// The i386 build against the x86_64 build's digests of the same files.
class AbiDigests : public ::testing::TestWithParam<unsigned> {};

TEST_P(AbiDigests, SameOutcomesAsTheNativeBuild) {
    const std::string path = DigestPath(VS_PBM_NATIVE_DIGEST_DIR, GetParam());
    std::ifstream native(path);
    if (!native) {
        if (std::getenv("CI") != nullptr) FAIL() << path << ": have no file, want the x86_64 digests";
        GTEST_SKIP() << path << " is missing: run the default preset's tests first (make test does)";
    }
    std::string line;
    std::getline(native, line);
    ASSERT_EQ(line, RunLine()) << path << ": digests of another run; rerun the default preset's tests";
    const Range range = ShardRange(GetParam());
    size_t shown = 0;
    uint64_t differ = 0;
    for (uint64_t i = range.first; i < range.first + range.count; ++i) {
        ASSERT_TRUE(std::getline(native, line)) << path << ": have no line for file " << i;
        const conf::DiffCase c = conf::MakeCase(Seed(), i);
        const conf::Outcome have = conf::DecodeCase(*conf::Filters().front(), c);
        conf::FileResult r;
        r.index = i;
        r.fileDigest = conf::FileDigest(c);
        r.outcomeDigest = conf::DigestOf(have);
        const std::string mine = DigestLine(r);
        if (mine == line) continue;
        ++differ;
        if (shown++ < kShown)
            ADD_FAILURE() << "file " << i << " (" << c.mutation << "): have " << mine << " (" << conf::Describe(have)
                          << "), want " << line << " as on x86_64\n    bytes: \"" << conf::ShowBytes(c.bytes)
                          << "\"";
    }
    EXPECT_EQ(differ, 0u) << "files whose outcome differs from x86_64: have " << differ << ", want 0";
}

INSTANTIATE_TEST_SUITE_P(Shards, AbiDigests, ::testing::Range(0u, kShards));
#endif

// Every row of docs/compatibility.md is a rule of the model, in the table's order.
TEST(DifferentialRules, OneRuleForEveryRowOfTheTable) {
    std::vector<std::string> documented, ruled;
    ASSERT_TRUE(conf::CompatibilityRows(VS_PBM_SOURCE_DIR "/docs/compatibility.md", &documented))
        << "docs/compatibility.md: have no file, want the table";
    for (unsigned i = 0; i < conf::kRowCount; ++i) ruled.push_back(conf::RuleOf(static_cast<conf::Row>(i)).id);
    const std::set<std::string> inDoc(documented.begin(), documented.end()), inModel(ruled.begin(), ruled.end());
    for (const std::string &id : ruled)
        EXPECT_TRUE(inDoc.count(id)) << id << ": have a rule, want a row in the table";
    for (const std::string &id : documented)
        EXPECT_TRUE(inModel.count(id)) << id << ": have a row in the table, want a rule";
    if (inDoc == inModel) {
        EXPECT_EQ(ruled, documented) << "rules: have another order than the table's";
    }
}

} // namespace
