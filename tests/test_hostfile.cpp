// The host's file objects past the interface's 32-bit positions, and the
// object that reads a pipe for a filter that seeks: through the operations
// the filter calls, and through the filter itself.
#define _FILE_OFFSET_BITS 64 // the sparse files here are past 4 GiB on i386 too
#include "driver.h"
#include "hostfile.h"
#include "loaded_filter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using vshost::FdFile;
using vshost::HostFile;
using vshost::MemoryFile;
using vshost::StreamFile;

constexpr uint64_t k4G = uint64_t(1) << 32;

const vshost::Filter &F() { return LoadedFilter(VS_PBM_LIBRARY_PATH); }

// A sparse file of `size` bytes in TMPDIR with `marker` at `at`, removed
// with the object; -1 as its descriptor if the file system cannot hold it.
class SparseFile {
public:
    SparseFile(uint64_t size, uint64_t at, const std::string &marker) {
        const char *tmp = std::getenv("TMPDIR");
        path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/hostfile_test.XXXXXX";
        fd_ = mkstemp(path_.data());
        if (fd_ < 0) return;
        unlink(path_.c_str());
        if (ftruncate(fd_, off_t(size)) != 0 ||
            pwrite(fd_, marker.data(), marker.size(), off_t(at)) != ssize_t(marker.size())) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~SparseFile() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }

private:
    std::string path_;
    int fd_ = -1;
};

int32_t Seek(HostFile &f, uint16_t origin, uint32_t offset) { return f.handle()->IoSeek(f.handle(), origin, offset); }

uint32_t Tell(HostFile &f) {
    uint32_t pos = 0xdeadbeef;
    EXPECT_EQ(f.handle()->IoTell(f.handle(), &pos), 0);
    return pos;
}

std::string Read(HostFile &f, uint16_t n) {
    std::string s(n, '\0');
    uint32_t got = 0;
    if (f.handle()->IoRead(f.handle(), reinterpret_cast<uint8_t *>(s.data()), n, &got) != 0) return "<failed>";
    s.resize(got);
    return s;
}

TEST(Nearest, PositionWithTheLowBitsNearestTheAnchor) {
    const struct {
        uint32_t low;
        uint64_t anchor, want;
    } kCases[] = {
        {5, 0, 5},                            // below 4 GiB nothing changes
        {0xfffffff0u, 16, 0xfffffff0u},       // no position below 0: up
        {7, k4G + 100, k4G + 7},              // back a little, past 4 GiB
        {0xffffff00u, k4G + 100, k4G - 256},  // back across the boundary
        {100, k4G - 256, k4G + 100},          // forward across it
        {0, 3 * k4G + (k4G >> 1), 3 * k4G},   // a tie: the lower
        {1, 3 * k4G + (k4G >> 1) + 2, 4 * k4G + 1},
    };
    for (const auto &c : kCases)
        EXPECT_EQ(vshost::NearestPosition(c.low, c.anchor), c.want) << "low " << c.low << " anchor " << c.anchor;
}

// What the filter sees: the low 32 bits; what it sets: the nearest position
// with the bits it gave, counted from where the object stands (or the end).
TEST(Positions, TellAndSeekPastFourGiB) {
    const uint64_t size = 5 * (k4G >> 2) + 12345; // 5 GiB and a little
    SparseFile sparse(size, k4G + 3, "MARK");
    if (sparse.fd() < 0) GTEST_SKIP() << "no sparse 5 GiB file in TMPDIR: " << strerror(errno);
    const struct {
        const char *name;
        uint64_t start;
        uint16_t origin;
        uint32_t offset;
        uint64_t want;
    } kCases[] = {
        {"set_back", k4G + 2048, VW_IO_SEEK_SET, 3, k4G + 3},
        {"set_across", k4G + 10, VW_IO_SEEK_SET, 0xfffffff8u, k4G - 8},
        {"current_back", k4G + 10, VW_IO_SEEK_CUR, uint32_t(-20), k4G - 10},
        {"current_forward", k4G - 10, VW_IO_SEEK_CUR, 20, k4G + 10},
        {"end", 0, VW_IO_SEEK_END, uint32_t(-12345), 5 * (k4G >> 2)},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        FdFile f(sparse.fd());
        f.set_position(c.start);
        EXPECT_EQ(Tell(f), uint32_t(c.start));
        ASSERT_EQ(Seek(f, c.origin, c.offset), 0);
        EXPECT_EQ(f.position(), c.want);
        EXPECT_EQ(Tell(f), uint32_t(c.want));
    }
    for (const uint32_t ahead : {0u, 4096u}) {
        SCOPED_TRACE("read ahead " + std::to_string(ahead));
        FdFile f(sparse.fd(), ahead);
        f.set_position(k4G + 2048);
        ASSERT_EQ(Seek(f, VW_IO_SEEK_SET, 3), 0);
        EXPECT_EQ(Read(f, 4), "MARK");
        EXPECT_EQ(Tell(f), 7u);
        EXPECT_EQ(f.position(), k4G + 7);
    }
}

std::string NoiseP5(uint32_t width, uint32_t height) {
    std::string s = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    std::mt19937 rng(5);
    for (uint64_t i = 0; i < uint64_t(width) * height; ++i) s += char(rng() & 0xff);
    return s;
}

// A pipe with data written into it by a thread, closed when all is written.
class Pipe {
public:
    explicit Pipe(std::string data) : data_(std::move(data)) {
        if (pipe2(fds_, O_CLOEXEC) != 0) return;
        writer_ = std::thread([this] {
            for (size_t done = 0; done < data_.size();) {
                const ssize_t w = write(fds_[1], data_.data() + done, data_.size() - done);
                if (w <= 0) break;
                done += size_t(w);
            }
            close(fds_[1]);
        });
    }
    ~Pipe() {
        close(fds_[0]); // a writer still waiting fails now
        if (writer_.joinable()) writer_.join();
    }
    int readEnd() const { return fds_[0]; }

private:
    std::string data_;
    int fds_[2] = {-1, -1};
    std::thread writer_;
};

// The filter through a pipe, torn down and rebuilt every few lines: each
// reopen rereads the header and seeks back, and what it reads is what the
// stream held, though most of it went to the temporary file.
TEST(Stream, FilterWithRestartsReadsAPipeAsAFile) {
    const std::string data = NoiseP5(300, 200);
    MemoryFile memory(data);
    memory.logging = false;
    const vshost::DecodeResult want = vshost::Decode(F(), memory);
    ASSERT_TRUE(want.complete);
    for (const size_t limit : {size_t(4096), StreamFile::kDefaultMemoryLimit}) {
        SCOPED_TRACE("memory limit " + std::to_string(limit));
        Pipe pipe(data);
        StreamFile stream(pipe.readEnd(), limit);
        stream.logging = false;
        vshost::DecodeOptions opt;
        opt.stopEvery = 7;
        opt.restartInstance = true;
        const vshost::DecodeResult have = vshost::Decode(F(), stream, opt);
        EXPECT_TRUE(have.complete);
        EXPECT_GT(have.restarts, 20u);
        EXPECT_EQ(have.lines, want.lines);
        EXPECT_EQ(stream.spilled(), limit < data.size());
    }
}

// Released bytes are gone, except the head; the rest reads on, and what is
// kept shrinks.
TEST(Stream, ReleasedBytesAreGoneButTheHead) {
    std::string data;
    for (int i = 0; i < 20000; ++i) data += std::to_string(i % 10);
    for (const size_t limit : {size_t(1000), StreamFile::kDefaultMemoryLimit}) {
        SCOPED_TRACE("memory limit " + std::to_string(limit));
        Pipe pipe(data);
        StreamFile f(pipe.readEnd(), limit);
        f.set_position(19990);
        EXPECT_EQ(Read(f, 10), data.substr(19990, 10));
        const uint64_t before = f.kept();
        f.Release(4, 19000);
        if (!f.spilled()) {
            EXPECT_LT(f.kept(), before) << "kept: have as much as before the release";
        }
        f.set_position(1);
        EXPECT_EQ(Read(f, 100), data.substr(1, 3)) << "a read into released bytes stops at the head's end";
        f.set_position(4);
        EXPECT_EQ(Read(f, 10), "<failed>");
        EXPECT_EQ(f.readErrno(), ESPIPE);
        f.set_position(19000);
        EXPECT_EQ(Read(f, 20), data.substr(19000, 20));
        EXPECT_EQ(Read(f, 2000), data.substr(19020));
        EXPECT_EQ(Read(f, 10), "") << "the end of the stream";
    }
}

} // namespace
