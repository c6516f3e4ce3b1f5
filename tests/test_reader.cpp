// The character reader, seen from outside: the host calls it makes (through
// the file object's log) and the bytes, positions and -1s it hands out.
//
// The reader is private to the library. It is reached through an instance
// opened on a grey map whose header "P5\n1 1\n255\n" leaves it at byte 11:
// dwGetPixel then hands out one raw byte per call (wError marks -1),
// iGetFirstNonWS returns -1 at end of data, and VwStreamTell / VwStreamSeek
// (with SaveData set by VwSetData) tell and seek absolutely.
#include "loaded_filter.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace vshost;

namespace {

const std::string kHeader = "P5\n1 1\n255\n";
constexpr uint32_t kHeaderSize = 11;
constexpr uint32_t kBufSize = 2048;

// header + n bytes of data that include 0, 255 and everything between.
Bytes FileOf(uint32_t total) {
    Bytes d(kHeader.begin(), kHeader.end());
    uint32_t x = 12345;
    while (d.size() < total) {
        x = x * 1103515245u + 12345u;
        d.push_back(d.size() % 7 == 0 ? 0xFF : static_cast<uint8_t>(x >> 16));
    }
    return d;
}

// The log entries of one host call, as HostFile records them.
IoCall Tell(uint32_t pos) { return {IoCall::kTell, 0, pos, pos, 0}; }
IoCall FailedTell(uint32_t pos) { return {IoCall::kTell, 0, 0, pos, -1}; }
IoCall Seek(uint32_t from, uint32_t to, int32_t result = 0) {
    return {IoCall::kSeek, VW_IO_SEEK_SET, to, from, result};
}
IoCall Read(uint32_t pos, uint32_t got) { return {IoCall::kRead, kBufSize, got, pos, 0}; }
IoCall FailedRead(uint32_t pos) { return {IoCall::kRead, kBufSize, 0, pos, -1}; }

std::string LogText(const std::vector<IoCall> &log) {
    std::string s;
    for (const IoCall &c : log) s += "\n  " + ToString(c);
    return s.empty() ? " (none)" : s;
}

std::vector<IoCall> Tail(const std::vector<IoCall> &log, size_t from) {
    return std::vector<IoCall>(log.begin() + static_cast<long>(std::min(from, log.size())),
                               log.end());
}

#define EXPECT_LOG(have, want)                                                                \
    EXPECT_EQ(have, want) << "host calls: have" << LogText(have) << "\nwant" << LogText(want)

// An instance whose reader is driven byte by byte.
class Probe {
public:
    Probe(const Filter &f, HostFile &file) : f_(f), in_(f, file) {}
    bool ok() const { return in_.ok(); }
    int32_t Open() { return in_.Open(VW_FILETYPE_PGM); }
    // The next byte, 0..255, or -1.
    int Byte() {
        ProcData &d = in_.proc()->ProcData;
        d.wError = 0;
        const uint32_t v = f_.x().dwGetPixel(in_.proc());
        return d.wError != 0 ? -1 : static_cast<int>(v);
    }
    int NonWS() { return f_.x().iGetFirstNonWS(in_.proc()); }
    uint32_t Tell() { return in_.Tell().dwSavePos; }
    // Before any open the record does not hold the reader yet; a host that
    // puts it there can ask where a fresh reader stands.
    uint32_t TellFresh() {
        in_.proc()->ProcData.hChar = in_.hChar();
        return Tell();
    }
    int32_t SeekTo(uint32_t pos) { return in_.Seek(SaveData{pos, 0, 0}); }
    BlockHandle LocalDown() { return in_.LocalDown(); }

private:
    const Filter &f_;
    Instance in_;
};

class Reader : public ::testing::Test {
protected:
    static const Filter &F() { return LoadedFilter(VS_PBM_LIBRARY_PATH); }
};

// Every refill is one tell and one read of 2048 at the reader's position;
// the host never moved, so there is no seek. A short read is not the end:
// the next refill asks again after the bytes it got. Only a read of 0 is.
TEST_F(Reader, EachRefillIsOneTellAndOneReadOf2048) {
    struct Case {
        uint32_t size;      // whole file, header included
        uint32_t readLimit; // bytes the host places per read at most; 0: all asked
    };
    const Case kCases[] = {
        {kHeaderSize, 0}, {2047, 0}, {2048, 0}, {2049, 0}, {4196, 0},
        {40, 1},          {3000, 700}, {5000, 2047},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " limit " + std::to_string(c.readLimit));
        const Bytes data = FileOf(c.size);
        MemoryFile file(data);
        if (c.readLimit != 0) file.faults.readLimit = [&c](uint32_t, uint32_t) { return c.readLimit; };
        Probe p(F(), file);
        ASSERT_TRUE(p.ok());
        ASSERT_EQ(p.Open(), 0);
        for (uint32_t pos = kHeaderSize; pos < c.size; ++pos) {
            const int b = p.Byte();
            ASSERT_EQ(b, data[pos]) << "byte " << pos << ": have " << b << ", want " << int(data[pos]);
        }
        EXPECT_EQ(p.Byte(), -1) << "after the last byte";

        std::vector<IoCall> want;
        const uint32_t step = c.readLimit != 0 ? c.readLimit : kBufSize;
        for (uint32_t pos = 0;;) {
            const uint32_t got = std::min(step, c.size - pos);
            want.push_back(Tell(pos));
            want.push_back(Read(pos, got));
            if (got == 0) break;
            pos += got;
        }
        EXPECT_LOG(file.log, want);
    }
}

TEST_F(Reader, EmptyFileGivesMinusOneAtOnce) {
    MemoryFile file;
    Probe p(F(), file);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.Open(), -1);
    EXPECT_LOG(file.log, (std::vector<IoCall>{Tell(0), Read(0, 0)}));
    EXPECT_EQ(p.NonWS(), -1);
    EXPECT_LOG(file.log, (std::vector<IoCall>{Tell(0), Read(0, 0), Tell(0), Read(0, 0)}));
}

// A new reader starts at byte 0 wherever the host object stood; it seeks
// only when the host reports another position (or reports none).
TEST_F(Reader, NewReaderStartsAtByteZero) {
    struct Case {
        uint32_t hostStart;
        bool failTell;
        std::vector<IoCall> want;
    };
    const Case kCases[] = {
        {0, false, {Tell(0), Read(0, kBufSize)}},
        {7, false, {Tell(7), Seek(7, 0), Read(0, kBufSize)}},
        {100000, false, {Tell(100000), Seek(100000, 0), Read(0, kBufSize)}},
        {0, true, {FailedTell(0), Seek(0, 0), Read(0, kBufSize)}},
    };
    const Bytes data = FileOf(3000);
    for (const Case &c : kCases) {
        SCOPED_TRACE("host at " + std::to_string(c.hostStart) + (c.failTell ? ", tell fails" : ""));
        MemoryFile file(data);
        file.set_position(c.hostStart);
        if (c.failTell) file.faults.failTell = [](uint32_t call) { return call == 0; };
        Probe p(F(), file);
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(p.TellFresh(), 0u);
        EXPECT_TRUE(file.log.empty()) << "a fresh reader called the file object";
        ASSERT_EQ(p.Open(), 0);
        EXPECT_LOG(file.log, c.want);
        EXPECT_EQ(p.Tell(), kHeaderSize);
        EXPECT_EQ(p.Byte(), data[kHeaderSize]);
    }
}

// Whatever moved the host object between refills, the next refill seeks it
// back to the reader's position; otherwise no seek.
TEST_F(Reader, RefillSeeksOnlyWhenTheHostMoved) {
    const Bytes data = FileOf(5000);
    MemoryFile file(data);
    Probe p(F(), file);
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p.Open(), 0);
    for (uint32_t pos = kHeaderSize; pos < kBufSize; ++pos) ASSERT_EQ(p.Byte(), data[pos]);
    EXPECT_EQ(file.log.size(), 2u) << "bytes inside the buffer made host calls";

    file.set_position(3);
    size_t mark = file.log.size();
    EXPECT_EQ(p.Byte(), data[kBufSize]);
    EXPECT_LOG(Tail(file.log, mark),
               (std::vector<IoCall>{Tell(3), Seek(3, kBufSize), Read(kBufSize, kBufSize)}));

    for (uint32_t pos = kBufSize + 1; pos < 2 * kBufSize; ++pos) ASSERT_EQ(p.Byte(), data[pos]);
    mark = file.log.size();
    EXPECT_EQ(p.Byte(), data[2 * kBufSize]);
    EXPECT_LOG(Tail(file.log, mark),
               (std::vector<IoCall>{Tell(2 * kBufSize), Read(2 * kBufSize, 5000 - 2 * kBufSize)}));
}

// A failed host read is end of data for that read only.
TEST_F(Reader, FailedReadGivesMinusOneThenReadingGoesOn) {
    const Bytes data = FileOf(3000);
    MemoryFile file(data);
    file.faults.failRead = [](uint32_t call) { return call == 1; };
    Probe p(F(), file);
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p.Open(), 0);
    for (uint32_t pos = kHeaderSize; pos < kBufSize; ++pos) ASSERT_EQ(p.Byte(), data[pos]);
    const size_t mark = file.log.size();
    EXPECT_EQ(p.Byte(), -1);
    EXPECT_EQ(p.Byte(), data[kBufSize]);
    EXPECT_EQ(p.Tell(), kBufSize + 1);
    EXPECT_LOG(Tail(file.log, mark),
               (std::vector<IoCall>{Tell(kBufSize), FailedRead(kBufSize), Tell(kBufSize),
                                    Read(kBufSize, 3000 - kBufSize)}));
}

// At end of data every read gives -1 and asks the host again (one tell, one
// read); nothing stale comes out however long it goes on. The tell reports
// the end plus the count of -1 reads, a count the reader holds at 32767.
// When the file grows, reading resumes right at the end.
TEST_F(Reader, EndOfDataStaysMinusOneAndResumesWhenTheFileGrows) {
    constexpr uint32_t kEnd = kHeaderSize + 5;
    constexpr uint32_t kMostCounted = 32767;
    constexpr uint32_t kReads = 100000;
    const uint32_t kTellAt[] = {1, 2, 1000, 32766, 32767, 32768, 32769, 65535, 65536, 65537, kReads};
    const Bytes data = FileOf(kEnd);
    MemoryFile file(data);
    Probe p(F(), file);
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p.Open(), 0);
    for (uint32_t pos = kHeaderSize; pos < kEnd; ++pos) ASSERT_EQ(p.Byte(), data[pos]);

    file.logging = false;
    const uint32_t reads0 = file.reads(), tells0 = file.tells(), seeks0 = file.seeks();
    const uint32_t *nextTell = kTellAt;
    for (uint32_t k = 1; k <= kReads; ++k) {
        const int c = p.NonWS();
        ASSERT_EQ(c, -1) << "read " << k << " at end of data: have " << c << ", want -1";
        if (k == *nextTell) {
            ++nextTell;
            const uint32_t want = kEnd + std::min(k, kMostCounted);
            EXPECT_EQ(p.Tell(), want) << "after " << k << " reads at end of data";
        }
    }
    EXPECT_EQ(file.reads() - reads0, kReads);
    EXPECT_EQ(file.tells() - tells0, kReads);
    EXPECT_EQ(file.seeks() - seeks0, 0u);

    file.logging = true;
    const Bytes more = FileOf(kHeaderSize + 3000);
    file.Append(Bytes(more.begin() + kHeaderSize, more.end()));
    const size_t mark = file.log.size();
    const Bytes &grown = file.data();
    for (uint32_t pos = kEnd; pos < grown.size(); ++pos) {
        const int b = p.Byte();
        ASSERT_EQ(b, grown[pos]) << "byte " << pos << " after growth: have " << b << ", want "
                                 << int(grown[pos]);
    }
    EXPECT_EQ(p.Tell(), grown.size());
    EXPECT_EQ(p.Byte(), -1);
    EXPECT_LOG(Tail(file.log, mark),
               (std::vector<IoCall>{Tell(kEnd), Read(kEnd, kBufSize), Tell(kEnd + kBufSize),
                                    Read(kEnd + kBufSize, 3000 - kBufSize), Tell(kEnd + 3000),
                                    Read(kEnd + 3000, 0)}));
}

// A seek inside the buffer (from its first byte to its last valid one)
// makes no host call; any other target, the first byte after the buffer and
// beyond the end included, drops the buffer with one host seek, and the next
// read refills there.
TEST_F(Reader, SeekInsideTheBufferIsFreeOutsideItSeeksTheHost) {
    constexpr uint32_t kSize = 6511; // buffers at 0, 2048, 4096 and a short one at 6144
    struct Case {
        uint32_t consumed; // bytes read after the header before the seek
        uint32_t target;
        bool inside;
    };
    const Case kCases[] = {
        {0, 0, true},          {0, kHeaderSize, true}, {0, 1000, true},     {0, 2047, true},
        {0, 2048, false},      {0, 5000, false},       {0, 100000, false},
        {2100, 2048, true},    {2100, 4095, true},     {2100, 2047, false}, {2100, 4096, false},
        {2100, 0, false},      {6200, 6144, true},     {6200, 6510, true},  {6200, kSize, false},
    };
    const Bytes data = FileOf(kSize);
    for (const Case &c : kCases) {
        SCOPED_TRACE("seek to " + std::to_string(c.target) + " after " +
                     std::to_string(c.consumed) + " bytes");
        MemoryFile file(data);
        Probe p(F(), file);
        ASSERT_TRUE(p.ok());
        ASSERT_EQ(p.Open(), 0);
        for (uint32_t i = 0; i < c.consumed; ++i) ASSERT_EQ(p.Byte(), data[kHeaderSize + i]);
        const uint32_t hostPos = file.position();
        const size_t mark = file.log.size();

        EXPECT_EQ(p.SeekTo(c.target), 0);
        EXPECT_EQ(p.Tell(), c.target);
        std::vector<IoCall> want;
        if (!c.inside) want.push_back(Seek(hostPos, c.target));
        EXPECT_LOG(Tail(file.log, mark), want);

        const int wantByte = c.target < kSize ? data[c.target] : -1;
        const int b = p.Byte();
        EXPECT_EQ(b, wantByte) << "byte at " << c.target << ": have " << b << ", want " << wantByte;
        if (!c.inside) {
            const uint32_t got = c.target < kSize ? std::min(kBufSize, kSize - c.target) : 0;
            want.push_back(Tell(c.target));
            want.push_back(Read(c.target, got));
        }
        EXPECT_LOG(Tail(file.log, mark), want);
    }
}

// A failed host seek: -1, the tell reports the target all the same, and the
// next refill finds the host elsewhere and seeks again.
TEST_F(Reader, FailedSeekLeavesTheReaderAtTheTarget) {
    constexpr uint32_t kTarget = 3000;
    const Bytes data = FileOf(5000);
    MemoryFile file(data);
    file.faults.failSeek = [](uint32_t call) { return call == 0; };
    Probe p(F(), file);
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p.Open(), 0);
    const size_t mark = file.log.size();
    const int32_t r = p.SeekTo(kTarget);
    EXPECT_EQ(r, -1) << "have " << r << ", want -1";
    EXPECT_EQ(p.Tell(), kTarget);
    EXPECT_EQ(p.Byte(), data[kTarget]);
    EXPECT_LOG(Tail(file.log, mark),
               (std::vector<IoCall>{Seek(kBufSize, kTarget, -1), Tell(kBufSize),
                                    Seek(kBufSize, kTarget), Read(kTarget, 5000 - kTarget)}));
}

// VwLocalDown hands back the very object, uncalled and where the last
// refill left it (not at the reader's logical position).
TEST_F(Reader, LocalDownReturnsTheFileObject) {
    MemoryFile file(FileOf(3000));
    Probe p(F(), file);
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p.Open(), 0);
    ASSERT_EQ(p.Tell(), kHeaderSize);
    const size_t calls = file.log.size();
    EXPECT_EQ(p.LocalDown(), file.handle());
    EXPECT_EQ(file.log.size(), calls) << "VwLocalDown called the file object";
    EXPECT_EQ(file.position(), kBufSize);
}

} // namespace
