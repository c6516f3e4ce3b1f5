// Promises of the host interface that a host builds on and that the other
// suites do not show: a file object past 4 GiB served with 32-bit positions
// (tell gives the low 32 bits, a seek goes to the nearest position with
// those low bits), and a reader reused for another open once it is back at
// byte 0. The host here is written as the header tells a host to be: its
// own file object, and output routines that find their context through the
// two 32-bit user words, which on x86_64 carry a pointer in two halves.
#include "loaded_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// A file object whose bytes are a header and then a pattern computed from
// each byte's 64-bit position, so that a file of many GiB needs no storage
// and bytes 4 GiB apart differ.
struct VirtualFile {
    BlockObject ops;
    std::string header;
    uint64_t size = 0;
    uint64_t pos = 0;         // the host's own 64-bit position
    bool otherOrigin = false; // a seek not from the start, which the filter never makes

    uint8_t At(uint64_t p) const {
        if (p < header.size()) return static_cast<uint8_t>(header[p]);
        return static_cast<uint8_t>((p * 0x9E3779B97F4A7C15u) >> 56);
    }

    static VirtualFile *Of(BlockHandle h) { return reinterpret_cast<VirtualFile *>(h); }
    static int32_t Read(BlockHandle h, uint8_t *buf, uint16_t wanted, uint32_t *got) {
        VirtualFile *f = Of(h);
        const uint64_t n = f->pos >= f->size ? 0 : std::min<uint64_t>(wanted, f->size - f->pos);
        for (uint64_t i = 0; i < n; ++i) buf[i] = f->At(f->pos + i);
        f->pos += n;
        *got = static_cast<uint32_t>(n);
        return 0;
    }
    // The 64-bit position with these low 32 bits that lies nearest the current one.
    static int32_t Seek(BlockHandle h, uint16_t origin, uint32_t offset) {
        VirtualFile *f = Of(h);
        if (origin != VW_IO_SEEK_SET) {
            f->otherOrigin = true;
            return -1;
        }
        const uint64_t span = uint64_t{1} << 32;
        const uint64_t here = (f->pos & ~(span - 1)) | offset;
        auto distance = [f](uint64_t c) { return c > f->pos ? c - f->pos : f->pos - c; };
        uint64_t best = here;
        if (here >= span && distance(here - span) < distance(best)) best = here - span;
        if (distance(here + span) < distance(best)) best = here + span;
        f->pos = best;
        return 0;
    }
    static int32_t Tell(BlockHandle h, uint32_t *pos) {
        *pos = static_cast<uint32_t>(Of(h)->pos);
        return 0;
    }

    VirtualFile(std::string head, uint64_t rasterBytes)
        : ops{nullptr, Read, nullptr, Seek, Tell}, header(std::move(head)),
          size(header.size() + rasterBytes) {}
};

// What the output routines saw, reached through the user words.
struct Seen {
    std::vector<std::vector<uint8_t>> lines;
    uint32_t lineBytes = 0;
    uint32_t stopEvery = 0; // answer 1 after every this many lines; 0 never
    unsigned ends = 0;
    unsigned fails = 0;
};

Seen *SeenOf(uint32_t user1, uint32_t user2) {
    return reinterpret_cast<Seen *>(static_cast<uintptr_t>(user1 | uint64_t{user2} << 32));
}
int32_t OnDesc(const ImageDesc *d, uint32_t u1, uint32_t u2) {
    SeenOf(u1, u2)->lineBytes = (d->dwWidth * d->dwBitsPerPixel + 7) / 8;
    return 0;
}
int32_t OnLine(const uint8_t *line, uint32_t u1, uint32_t u2) {
    Seen *s = SeenOf(u1, u2);
    s->lines.emplace_back(line, line + s->lineBytes);
    return 0;
}
int32_t OnBoundary(uint32_t kind, uint32_t, uint32_t u1, uint32_t u2) {
    Seen *s = SeenOf(u1, u2);
    if (kind == SO_BOUNDARY_END) ++s->ends;
    return kind == SO_BOUNDARY_LINE && s->stopEvery != 0 && s->lines.size() % s->stopEvery == 0;
}
int32_t OnFail(uint32_t, uint32_t u1, uint32_t u2) {
    ++SeenOf(u1, u2)->fails;
    return 0;
}

// One instance over a file object, its routines installed after VwLocalUp.
class Host {
public:
    Host(const FilterRtns &r, BlockHandle file) : r_(r), proc_(r.VwAllocProc()) {
        r_.VwLocalUp(file, &hChar_, proc_);
        r_.VwSetSoRtn(SO_IMAGEDESC, reinterpret_cast<SoRtn>(OnDesc), proc_);
        r_.VwSetSoRtn(SO_LINEOUT, reinterpret_cast<SoRtn>(OnLine), proc_);
        r_.VwSetSoRtn(SO_BOUNDARY, reinterpret_cast<SoRtn>(OnBoundary), proc_);
        r_.VwSetSoRtn(SO_FAIL, reinterpret_cast<SoRtn>(OnFail), proc_);
        const uint64_t p = reinterpret_cast<uintptr_t>(&seen);
        r_.VwSetUser(static_cast<uint32_t>(p), static_cast<uint32_t>(p >> 32), proc_);
    }
    ~Host() {
        BlockHandle back = nullptr;
        r_.VwStreamClose(hChar_, proc_);
        r_.VwLocalDown(hChar_, &back);
        r_.VwFreeProc(proc_);
    }
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    int32_t Open(uint16_t type) {
        FileInfo info{};
        const int32_t rc = r_.VwStreamOpen(hChar_, type, 0, &info, proc_);
        if (rc == 0) r_.VwStreamSection(hChar_, proc_);
        return rc;
    }
    int32_t Read() { return r_.VwStreamRead(hChar_, proc_); }
    SaveData Tell() {
        SaveData s{};
        r_.VwStreamTell(hChar_, proc_);
        r_.VwGetData(&s, proc_);
        return s;
    }
    SaveData Data() {
        SaveData s{};
        r_.VwGetData(&s, proc_);
        return s;
    }
    int32_t SeekSaved() { return r_.VwStreamSeek(hChar_, proc_); }
    int32_t Seek(const SaveData &s) {
        r_.VwSetData(&s, proc_);
        return SeekSaved();
    }
    void Close() { r_.VwStreamClose(hChar_, proc_); }

    Seen seen;

private:
    const FilterRtns &r_;
    FilterProc *proc_;
    CharHandle hChar_ = nullptr;
};

class HostContract : public testing::TestWithParam<const char *> {
protected:
    const FilterRtns &R() const { return LoadedFilter(GetParam()).rtns(); }
};

// The host's restore past 4 GiB on a new instance, as docs/host-guide.md
// gives it: after the open, a first restore half a span away only empties
// the reader's buffer (whose header bytes could otherwise pass for the
// target's low 32 bits); then the file object goes back to the host's own
// 64-bit position of the save, and the saved position is restored.
int32_t RestorePast4GiB(Host &host, VirtualFile &file, const SaveData &saved, uint64_t hostPos) {
    SaveData away = saved;
    away.dwSavePos ^= 0x80000000u;
    if (host.Seek(away) != 0) return -1;
    file.pos = hostPos;
    return host.Seek(saved);
}

// Raw pixel maps of about 6 GB, whose lines are the file's bytes as they
// stand, resumed on a new instance every few lines from where the last one
// stopped, with the host's 64-bit position kept beside the SaveData.
TEST_P(HostContract, FilePast4GiBDecodesAcrossTheBoundaryAndResumesBeyondIt) {
    struct Case {
        uint32_t width;
        uint64_t first;    // the first line delivered; the first resume is there
        uint32_t perStop;  // lines between stops
        const char *what;
    };
    const uint64_t span = uint64_t{1} << 32;
    const Case cases[] = {
        // Line 21845 starts below 2^32 and ends above it; the second resume
        // is at line 21847, wholly past it.
        {65535, 21844, 3, "lines across 2^32, then a resume past it"},
        // Line 21846 starts at 2^32 + 15: its low 32 bits lie in the bytes
        // the new reader's header read placed in its buffer.
        {65534, 21845, 1, "a resume whose low 32 bits fall in the header's buffer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t height = 30000, lineBytes = 3 * c.width;
        VirtualFile file("P6 " + std::to_string(c.width) + " 30000 255\n", uint64_t{lineBytes} * height);
        const uint64_t start = file.header.size();
        auto lineAt = [&](uint64_t k) {
            std::vector<uint8_t> v(lineBytes);
            for (uint32_t i = 0; i < lineBytes; ++i) v[i] = file.At(start + k * lineBytes + i);
            return v;
        };
        uint64_t hostPos = start + c.first * lineBytes;
        SaveData at{static_cast<uint32_t>(hostPos), static_cast<uint16_t>(c.first), 0};
        for (uint64_t first = c.first; first < c.first + 2 * c.perStop; first += c.perStop) {
            SCOPED_TRACE("resume at line " + std::to_string(first));
            Host host(R(), reinterpret_cast<BlockHandle>(&file));
            file.pos = 0;
            ASSERT_EQ(host.Open(VW_FILETYPE_PPM), 0);
            ASSERT_EQ(RestorePast4GiB(host, file, at, hostPos), 0);
            host.seen.stopEvery = c.perStop;
            ASSERT_EQ(host.Read(), 0);
            ASSERT_EQ(host.seen.lines.size(), c.perStop)
                << "lines: have " << host.seen.lines.size() << ", want " << c.perStop;
            for (uint64_t i = 0; i < c.perStop; ++i)
                EXPECT_TRUE(host.seen.lines[i] == lineAt(first + i))
                    << "line " << first + i << ": have other bytes, want the file's";
            EXPECT_EQ(host.seen.ends, 0u);
            EXPECT_EQ(host.seen.fails, 0u);
            at = host.Tell();
            const uint64_t next = start + (first + c.perStop) * lineBytes;
            EXPECT_EQ(at.dwSavePos, static_cast<uint32_t>(next))
                << "saved position: have " << at.dwSavePos << ", want the low 32 bits of " << next;
            EXPECT_EQ(at.wLinesDone, first + c.perStop);
            hostPos = file.pos;
        }
        EXPECT_GT(hostPos, span) << "the last resume ended below 4 GiB: the case tests nothing";
        EXPECT_FALSE(file.otherOrigin) << "a seek from the current position or the end: want from the start only";
    }
}

// A reader stands wherever the last open left it. Brought back to byte 0
// (a refused open leaves the saved position 0; after a close the host
// restores 8 zero bytes), it serves another open, as another type or again.
TEST_P(HostContract, ReaderBackAtByte0ServesAnotherOpen) {
    const std::string bytes = "P5\n# four lines\n3 4\n255\n\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c";
    const std::vector<std::vector<uint8_t>> want = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}};
    for (const bool afterClose : {false, true}) {
        SCOPED_TRACE(afterClose ? "after a close" : "after a refused open");
        VirtualFile file(bytes, 0);
        Host host(R(), reinterpret_cast<BlockHandle>(&file));
        if (afterClose) {
            host.seen.stopEvery = 2;
            ASSERT_EQ(host.Open(VW_FILETYPE_PGM), 0);
            ASSERT_EQ(host.Read(), 0);
            host.Close();
            host.seen = Seen{};
            ASSERT_EQ(host.Seek(SaveData{0, 0, 0}), 0);
        } else {
            ASSERT_EQ(host.Open(VW_FILETYPE_PPM), -1) << "a grey map opened as a pixel map";
            const SaveData saved = host.Data();
            ASSERT_EQ(saved.dwSavePos, 0u) << "saved position after a refused open: have "
                                           << saved.dwSavePos << ", want 0";
            ASSERT_EQ(host.SeekSaved(), 0);
        }
        ASSERT_EQ(host.Open(VW_FILETYPE_PGM), 0);
        ASSERT_EQ(host.Read(), 0);
        EXPECT_EQ(host.seen.lines, want);
        EXPECT_EQ(host.seen.ends, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, HostContract,
                         testing::Values(VS_PBM_LIBRARY_PATH, VS_PBM_REF_LIBRARY_PATH),
                         [](const auto &info) { return info.index == 0 ? "fast" : "reference"; });

} // namespace
