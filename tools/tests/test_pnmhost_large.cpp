// Files past 4 GiB through the built pnmhost. The interface's positions are
// 32-bit; the host's are not, and every line past the boundary must be the
// file's own, in a straight decode and across restarts.
//
// The images are sparse files. In the pixel map, rows at the start, around
// the boundary and at the end carry their own row number; the rest are holes
// that read as zero. A read from the wrong place shows as a wrong row in
// info's CRC-32, which the test works out from the same rows without reading
// the file. In the plain grey map a comment of 4 GiB of NUL bytes (a hole)
// carries the lines past the boundary.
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

// 1 x 5 P2 whose lines from 1 on follow a comment of 4 GiB of NUL bytes: a
// stop after line 2 saves a 32-bit position that names the header's last
// byte. No raw image stops there: no line length and count within the limits
// make 2^32 - 1 bytes, or that and a multiple of 4 GiB.
constexpr char kPlainHeader[] = "P2 1 5 255\n";
const std::string kPlainHead = std::string(kPlainHeader) + "7\n#";
constexpr uint64_t kPlainTailAt = (1ull << 32) + 5;
const std::string kPlainTail = "\n5 8 9 6\n";
const Bytes kPlainSamples = {7, 5, 8, 9, 6};
static_assert(kPlainTailAt + sizeof "\n5 8 " - 1 == (1ull << 32) + sizeof kPlainHeader - 2,
              "after line 2 the low 32 bits of the position name the header's last byte");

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

// Writes the pieces where they lie in a file of size bytes, the rest holes:
// false when a write fails, else the bytes the file takes in blocks.
bool WriteSparse(const std::string &path, uint64_t size, const std::vector<std::pair<uint64_t, Bytes>> &pieces,
                 uint64_t *stored) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, off_t(size)) == 0;
    for (const auto &[at, bytes] : pieces)
        ok = ok && pwrite(fd, bytes.data(), bytes.size(), off_t(at)) == ssize_t(bytes.size());
    struct stat st {};
    ok = ok && fstat(fd, &st) == 0;
    *stored = uint64_t(st.st_blocks) * 512;
    return close(fd) == 0 && ok;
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
            GTEST_SKIP() << "need 64 MB free beside " << scratch_.path() << " for sparse files of 4.9 and 4.3 GB";
        path_ = scratch_ / "big.ppm";
        plainPath_ = scratch_ / "far.pgm";
        std::vector<std::pair<uint64_t, Bytes>> rows{{0, vshost::ToBytes(kHeader)}};
        for (uint32_t row = 0; row < kHeight; ++row)
            if (Numbered(row)) rows.emplace_back(kHeader.size() + row * kLineBytes, NumberedRow(row));
        uint64_t stored = 0, plainStored = 0;
        ASSERT_TRUE(WriteSparse(path_, kHeader.size() + kLineBytes * kHeight, rows, &stored)) << strerror(errno);
        ASSERT_TRUE(WriteSparse(plainPath_, kPlainTailAt + kPlainTail.size(),
                                {{0, vshost::ToBytes(kPlainHead)}, {kPlainTailAt, vshost::ToBytes(kPlainTail)}},
                                &plainStored))
            << strerror(errno);
        if (stored + plainStored > (64u << 20))
            GTEST_SKIP() << scratch_.path() << " keeps no holes: the files would take 9.2 GB";
    }

    Scratch scratch_{SparseParent()};
    std::string path_, plainPath_;
};

// A straight decode, a stop that saves a position whose low bits name a
// header byte, stops past 4 GiB, and a stop whose position's low bits name
// the header's last byte: all give the file's rows. The four run at once.
TEST_F(PastFourGiB, InfoGivesTheFilesRowsStraightAndAcrossRestarts) {
    char crc[9], plainCrc[9];
    std::snprintf(crc, sizeof crc, "%08x", ExpectedCrc());
    std::snprintf(plainCrc, sizeof plainCrc, "%08x",
                  static_cast<uint32_t>(crc32_z(0, kPlainSamples.data(), kPlainSamples.size())));
    const struct {
        const std::string &path;
        std::vector<std::string> options;
        std::string tail;
    } kRuns[] = {
        {path_, {}, "; 25000 lines, crc32 " + std::string(crc) + "\n"},
        {path_, {"--stop-every", std::to_string(kLinesToBoundary)}, "; 25000 lines, crc32 " + std::string(crc) + ", 1 restarts\n"},
        {path_, {"--stop-every", "1000"}, "; 25000 lines, crc32 " + std::string(crc) + ", 25 restarts\n"},
        {plainPath_, {"--stop-every", "1"}, "; 5 lines, crc32 " + std::string(plainCrc) + ", 5 restarts\n"},
    };
    std::vector<std::unique_ptr<ToolProcess>> runs;
    for (const auto &run : kRuns) {
        std::vector<std::string> args{"info", run.path};
        args.insert(args.end(), run.options.begin(), run.options.end());
        runs.push_back(std::make_unique<ToolProcess>(args));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const ToolRun r = runs[i]->Wait();
        SCOPED_TRACE(kRuns[i].path + (kRuns[i].options.empty() ? " straight" : " --stop-every " + kRuns[i].options[1]));
        EXPECT_EQ(r.exit, 0) << r.err;
        const std::string &want = kRuns[i].tail;
        EXPECT_TRUE(r.out.size() >= want.size() && r.out.compare(r.out.size() - want.size(), want.size(), want) == 0)
            << "have " << r.out << "want the line to end " << want;
    }
}

} // namespace
