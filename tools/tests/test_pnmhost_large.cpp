// Files past 4 GiB through the built pnmhost. The interface's positions are
// 32-bit; the host's are not, and every line past the boundary must be the
// file's own, in a straight decode and across restarts.
//
// The image is a sparse file: rows at the start, around the boundary and at
// the end carry their own row number; the rest are holes that read as zero.
// A read from the wrong place shows as a wrong row in info's CRC-32, which
// the test works out from the same rows without reading the file.
#include "tool_test.h"

#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <zlib.h>

#include <linux/magic.h>

namespace {

using namespace tooltest;

// 65534 x 25000 P6: 196602 bytes a line, 4.9 GB. After 21846 lines the
// position is 4 GiB - 4 past the header, so a stop there saves a 32-bit
// position 4 bytes before the header's end: a byte a reopened reader has
// just read, which it must not hand out as the next line's.
constexpr uint32_t kWidth = 65534, kHeight = 25000;
constexpr uint64_t kLineBytes = 3ull * kWidth;
constexpr uint32_t kLinesToBoundary = 21846;
const std::string kHeader = "P6\n65534 25000\n255\n";
static_assert(kLinesToBoundary * kLineBytes == (1ull << 32) - 4, "the stop lands 4 bytes short of 4 GiB");

struct RowRange {
    uint32_t first, last;
};
constexpr RowRange kNumberedRows[] = {{0, 7}, {21838, 21860}, {24990, kHeight - 1}};

bool Numbered(uint32_t row) {
    for (const RowRange &r : kNumberedRows)
        if (row >= r.first && row <= r.last) return true;
    return false;
}

// Row r: its number in three bytes, then the column, pixel after pixel.
Bytes NumberedRow(uint32_t row) {
    Bytes b(kLineBytes);
    for (uint32_t x = 0; x < kWidth; ++x) {
        b[3 * x] = uint8_t(row >> 8);
        b[3 * x + 1] = uint8_t(row);
        b[3 * x + 2] = uint8_t(x * 7 + row);
    }
    return b;
}

// The CRC-32 of the raster, holes included, as info reports it.
uint32_t ExpectedCrc() {
    const Bytes zero(kLineBytes, 0);
    const uLong zeroCrc = crc32_z(0, zero.data(), zero.size());
    uLong crc = crc32_z(0, nullptr, 0);
    for (uint32_t row = 0; row < kHeight; ++row) {
        if (Numbered(row)) {
            const Bytes b = NumberedRow(row);
            crc = crc32_z(crc, b.data(), b.size());
        } else {
            crc = crc32_combine(crc, zeroCrc, static_cast<z_off_t>(kLineBytes));
        }
    }
    return static_cast<uint32_t>(crc);
}

// A file system whose holes cost neither disk nor memory when read: tmpfs
// maps them to the zero page. Elsewhere the reads fill the page cache.
std::string SparseParent() {
    struct statfs fs {};
    struct statvfs vfs {};
    if (statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && access("/dev/shm", W_OK) == 0 &&
        statvfs("/dev/shm", &vfs) == 0 && uint64_t(vfs.f_bavail) * vfs.f_frsize > (64u << 20))
        return "/dev/shm";
    const char *tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

class PastFourGiB : public testing::Test {
protected:
    void SetUp() override {
        struct statvfs vfs {};
        if (scratch_.path().empty() || statvfs(scratch_.path().c_str(), &vfs) != 0 ||
            uint64_t(vfs.f_bavail) * vfs.f_frsize < (64u << 20))
            GTEST_SKIP() << "need 64 MB free beside " << scratch_.path() << " for a sparse 4.9 GB file";
        path_ = scratch_ / "big.ppm";
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        bool ok = pwrite(fd, kHeader.data(), kHeader.size(), 0) == ssize_t(kHeader.size()) &&
                  ftruncate(fd, off_t(kHeader.size() + kLineBytes * kHeight)) == 0;
        for (uint32_t row = 0; ok && row < kHeight; ++row) {
            if (!Numbered(row)) continue;
            const Bytes b = NumberedRow(row);
            ok = pwrite(fd, b.data(), b.size(), off_t(kHeader.size() + row * kLineBytes)) == ssize_t(b.size());
        }
        struct stat st {};
        fstat(fd, &st);
        close(fd);
        ASSERT_TRUE(ok) << strerror(errno);
        if (uint64_t(st.st_blocks) * 512 > (64u << 20))
            GTEST_SKIP() << scratch_.path() << " keeps no holes: the file would take 4.9 GB";
    }

    Scratch scratch_{SparseParent()};
    std::string path_;
};

// A straight decode, a stop that saves a position whose low bits name a
// header byte, and stops past 4 GiB: all give the file's rows. The three
// run at once.
TEST_F(PastFourGiB, InfoGivesTheFilesRowsStraightAndAcrossRestarts) {
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", ExpectedCrc());
    const struct {
        std::vector<std::string> options;
        std::string tail;
    } kRuns[] = {
        {{}, "; 25000 lines, crc32 " + std::string(crc) + "\n"},
        {{"--stop-every", std::to_string(kLinesToBoundary)}, "; 25000 lines, crc32 " + std::string(crc) + ", 1 restarts\n"},
        {{"--stop-every", "1000"}, "; 25000 lines, crc32 " + std::string(crc) + ", 25 restarts\n"},
    };
    std::vector<std::unique_ptr<ToolProcess>> runs;
    for (const auto &run : kRuns) {
        std::vector<std::string> args{"info", path_};
        args.insert(args.end(), run.options.begin(), run.options.end());
        runs.push_back(std::make_unique<ToolProcess>(args));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const ToolRun r = runs[i]->Wait();
        SCOPED_TRACE(kRuns[i].options.empty() ? "straight" : "--stop-every " + kRuns[i].options[1]);
        EXPECT_EQ(r.exit, 0) << r.err;
        const std::string &want = kRuns[i].tail;
        EXPECT_TRUE(r.out.size() >= want.size() && r.out.compare(r.out.size() - want.size(), want.size(), want) == 0)
            << "have " << r.out << "want the line to end " << want;
    }
}

} // namespace
