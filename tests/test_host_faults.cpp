// Faults of the host's file object, on both builds of the filter: short
// reads, a read that fails at a given call, a seek that fails, and a file
// that grows after its data ran out. What a host sees is checked against a
// plain decode of the same file with whole reads.
#include "testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace vshost;

namespace {

// A raw image with a recognisable raster: byte i is (i * 7 + i / 251) & 255.
std::vector<uint8_t> RawImage(const char *magic, uint32_t w, uint32_t h, uint32_t bytesPerPixel) {
    std::vector<uint8_t> f = ToBytes(std::string(magic) + "\n" + std::to_string(w) + " " +
                                   std::to_string(h) + (magic[1] == '4' ? "\n" : "\n255\n"));
    const uint32_t n = magic[1] == '4' ? (w + 7) / 8 * h : w * h * bytesPerPixel;
    for (uint32_t i = 0; i < n; ++i) f.push_back(static_cast<uint8_t>(i * 7 + i / 251));
    return f;
}

// A plain image whose numbers have 1 to 3 digits and straddle refills;
// with comments, one between every few samples straddles them as well.
std::vector<uint8_t> PlainImage(const char *magic, uint32_t w, uint32_t h, uint32_t samples,
                                bool comments = false) {
    std::string s = std::string(magic) + "\n# plain\n" + std::to_string(w) + " " + std::to_string(h) +
                    (magic[1] == '1' ? "\n" : "\n255\n");
    for (uint32_t i = 0; i < w * h * samples; ++i) {
        s += std::to_string(magic[1] == '1' ? i % 3 % 2 : i * 37 % 256) + (i % 17 ? " " : "\n");
        if (comments && i % 5 == 0) s += "# 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20\n";
    }
    return ToBytes(s);
}

struct Image {
    const char *name;
    std::vector<uint8_t> bytes;
};

// Every format, each larger than several 2048-byte refills.
const std::vector<Image> &Images() {
    static const std::vector<Image> kImages = {
        {"P1", PlainImage("P1", 61, 70, 1)},   {"P2", PlainImage("P2", 33, 40, 1)},
        {"P3", PlainImage("P3", 21, 30, 3)},   {"P2 commented", PlainImage("P2", 33, 40, 1, true)},
        {"P4", RawImage("P4", 203, 300, 0)},
        {"P5", RawImage("P5", 257, 31, 1)},    {"P6", RawImage("P6", 101, 29, 3)},
    };
    return kImages;
}

// Both builds: the fast delivery paths and the per-pixel reference.
class HostFaults : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        std::string err;
        filter_ = Filter::Load(GetParam(), &err);
        ASSERT_TRUE(filter_) << err;
    }
    const Filter &f() const { return *filter_; }

    DecodeResult Whole(const std::vector<uint8_t> &bytes) {
        MemoryFile file(bytes);
        return Decode(f(), file);
    }

private:
    std::unique_ptr<Filter> filter_;
};

INSTANTIATE_TEST_SUITE_P(Builds, HostFaults,
                         ::testing::Values(VS_PBM_LIBRARY_PATH, VS_PBM_REF_LIBRARY_PATH),
                         [](const auto &info) { return info.index == 0 ? "fast" : "reference"; });

// Reads of 1 byte, of random lengths, and alternating whole and 1-byte reads
// deliver the image of whole reads, with and without stops after each line.
TEST_P(HostFaults, ShortReadsGiveTheImageOfWholeReads) {
    std::mt19937 rng(7);
    const std::vector<std::pair<const char *, IoFaults>> kReaders = [&] {
        std::vector<std::pair<const char *, IoFaults>> v(3);
        v[0].first = "1-byte";
        v[0].second.readLimit = [](uint32_t, uint32_t) { return 1u; };
        v[1].first = "random";
        v[1].second.readLimit = [&rng](uint32_t, uint32_t w) {
            return std::uniform_int_distribution<uint32_t>(1, w)(rng);
        };
        v[2].first = "alternating";
        v[2].second.readLimit = [](uint32_t call, uint32_t w) { return call % 2 ? 1u : w; };
        return v;
    }();
    for (const Image &img : Images()) {
        const DecodeResult want = Whole(img.bytes);
        ASSERT_TRUE(want.complete) << img.name;
        for (const auto &[readerName, faults] : kReaders) {
            for (uint32_t stopEvery : {0u, 1u}) {
                MemoryFile file(img.bytes);
                file.faults = faults;
                DecodeOptions o;
                o.stopEvery = stopEvery;
                o.restartInstance = stopEvery != 0;
                const DecodeResult have = Decode(f(), file, o);
                SCOPED_TRACE(std::string(img.name) + " " + readerName + " stop " +
                             std::to_string(stopEvery));
                EXPECT_TRUE(have.complete);
                EXPECT_EQ(have.lines.size(), want.lines.size()) << "lines: have " << have.lines.size() << ", want " << want.lines.size();
                EXPECT_TRUE(have.lines == want.lines) << "line bytes differ from whole reads";
                for (const IoCall &c : file.log) {
                    if (c.op == IoCall::kRead) {
                        ASSERT_EQ(c.a, 2048u) << "read wants: have " << c.a << ", want 2048";
                    }
                }
            }
        }
    }
}

// The lines that fit wholly into the bytes before the failing read.
size_t LinesWithin(size_t available, size_t header, size_t lineBytes, size_t height) {
    if (available < header) return 0;
    return std::min(height, (available - header) / lineBytes);
}

// A read failing at call N of whole or 1-byte reads: the complete lines before
// it are delivered as they are, then SoFail(2) and -1, and nothing more.
TEST_P(HostFaults, ReadFailingAtCallNDeliversTheLinesBeforeIt) {
    for (const Image &c : Images()) {
        if (c.name[1] < '4') continue;
        const DecodeResult want = Whole(c.bytes);
        const size_t height = want.lines.size(), lineBytes = want.lineBytes;
        const size_t header = c.bytes.size() - height * lineBytes;
        for (uint32_t chunk : {2048u, 1u}) {
            const uint32_t calls = static_cast<uint32_t>((c.bytes.size() + chunk - 1) / chunk);
            const uint32_t step = chunk == 1 ? 97 : 1;
            for (uint32_t n = 0; n < calls; n += step) {
                MemoryFile file(c.bytes);
                file.faults.readLimit = [chunk](uint32_t, uint32_t) { return chunk; };
                file.faults.failRead = [n](uint32_t call) { return call == n; };
                const DecodeResult have = Decode(f(), file);
                SCOPED_TRACE(std::string(c.name) + " reads of " + std::to_string(chunk) +
                             ", read " + std::to_string(n) + " fails");
                const size_t before = size_t(n) * chunk;
                if (before < header) {
                    EXPECT_EQ(have.openResult, -1) << "open: have " << have.openResult << ", want -1";
                    continue;
                }
                ASSERT_EQ(have.openResult, 0);
                const size_t lines = LinesWithin(before, header, lineBytes, height);
                EXPECT_EQ(have.lines.size(), lines) << "lines delivered: have " << have.lines.size() << ", want " << lines;
                EXPECT_TRUE(std::equal(have.lines.begin(), have.lines.end(), want.lines.begin()));
                EXPECT_EQ(have.readResult, -1);
                EXPECT_EQ(have.fails, std::vector<uint32_t>{SO_FAIL_SHORTDATA});
                EXPECT_FALSE(have.complete);
            }
        }
    }
}

// A failing read on a plain file: a prefix of the image, then SoFail(2) and -1.
TEST_P(HostFaults, ReadFailingInsidePlainDataEndsTheStream) {
    for (const Image &img : Images()) {
        if (img.name[1] > '3') continue;
        const DecodeResult want = Whole(img.bytes);
        for (uint32_t n = 1; n * 2048 < img.bytes.size(); ++n) {
            MemoryFile file(img.bytes);
            file.faults.failRead = [n](uint32_t call) { return call == n; };
            const DecodeResult have = Decode(f(), file);
            SCOPED_TRACE(std::string(img.name) + " read " + std::to_string(n) + " fails");
            ASSERT_EQ(have.openResult, 0);
            EXPECT_LT(have.lines.size(), want.lines.size());
            EXPECT_TRUE(std::equal(have.lines.begin(), have.lines.end(), want.lines.begin()));
            EXPECT_EQ(have.readResult, -1);
            EXPECT_EQ(have.fails, std::vector<uint32_t>{SO_FAIL_SHORTDATA});
        }
    }
}

// A file object that, at one read call, reports more bytes than it was asked
// for, after placing what it has as an honest read would.
class OverReportingFile final : public HostFile {
public:
    OverReportingFile(std::vector<uint8_t> data, uint32_t call, uint32_t extra)
        : data_(std::move(data)), call_(call), extra_(extra) {}

protected:
    uint64_t Size() override { return data_.size(); }
    int64_t ReadAt(uint64_t pos, uint8_t *buf, uint32_t n) override {
        const uint32_t call = reads() - 1; // counted before the bytes are read
        uint64_t k = 0;
        if (pos < data_.size()) {
            k = std::min<uint64_t>(n, data_.size() - pos);
            std::memcpy(buf, data_.data() + pos, static_cast<size_t>(k));
        }
        if (call == call_) return int64_t{n} + extra_;
        return static_cast<int64_t>(k);
    }

private:
    std::vector<uint8_t> data_;
    uint32_t call_, extra_;
};

// A count above the one asked is no count at all: the read fails, exactly as
// a read the host reports failed at the same call, whatever the excess (and
// no byte past the reader's buffer is handed out, which the sanitizer build
// checks).
TEST_P(HostFaults, ReadReportingMoreThanAskedIsAFailedRead) {
    const uint32_t kExtras[] = {1, 2, 7, 2047, 2048, 2049, 32767, 32768, 65535, 0xFFFFFFFFu - 2048};
    for (const Image &img : Images()) {
        MemoryFile whole(img.bytes);
        Decode(f(), whole);
        const uint32_t reads = whole.reads();
        for (uint32_t call : {0u, 1u, reads / 2, reads - 1}) {
            MemoryFile failing(img.bytes);
            failing.faults.failRead = [call](uint32_t c) { return c == call; };
            const DecodeResult want = Decode(f(), failing);
            for (uint32_t extra : kExtras) {
                SCOPED_TRACE(std::string(img.name) + ": read " + std::to_string(call) + " reports " +
                             std::to_string(extra) + " bytes more than asked");
                OverReportingFile file(img.bytes, call, extra);
                const DecodeResult have = Decode(f(), file);
                EXPECT_EQ(have.openResult, want.openResult)
                    << "open: have " << have.openResult << ", want " << want.openResult;
                EXPECT_EQ(have.lines.size(), want.lines.size())
                    << "lines: have " << have.lines.size() << ", want " << want.lines.size();
                EXPECT_TRUE(have.lines == want.lines) << "line bytes differ from a failed read's";
                EXPECT_EQ(have.fails, want.fails);
                EXPECT_EQ(have.readResult, want.readResult)
                    << "read: have " << have.readResult << ", want " << want.readResult;
                EXPECT_EQ(have.complete, want.complete);
            }
        }
    }
}

// Reads lines until `count` have been delivered, stopping after each.
void ReadLines(Instance &in, uint32_t count) {
    in.rec().boundary = [](uint32_t kind, uint32_t) { return kind == SO_BOUNDARY_LINE ? 1 : 0; };
    while (in.rec().lines.size() < count) ASSERT_EQ(in.Read(), 0);
}

// A host seek that fails makes VwStreamSeek return -1; the next read seeks
// there again and delivery goes on at the saved line, on a new instance and
// on the same one.
TEST_P(HostFaults, FailingSeekIsRetriedByTheNextRead) {
    const std::vector<uint8_t> bytes = RawImage("P5", 257, 31, 1);
    const DecodeResult want = Whole(bytes);
    for (bool sameInstance : {false, true}) {
        SCOPED_TRACE(sameInstance ? "same instance" : "new instance");
        MemoryFile file(bytes);
        SaveData save{};
        auto first = std::make_unique<Instance>(f(), file);
        ASSERT_EQ(first->Open(VW_FILETYPE_PGM), 0);
        first->Section();
        ReadLines(*first, 10); // line 10 ends at byte 14 + 2570: past the first buffer
        save = first->Tell();
        ASSERT_EQ(save.wLinesDone, 10);
        if (sameInstance) ReadLines(*first, 20); // the buffer has moved on past the saved byte
        std::unique_ptr<Instance> second;
        Instance *in = first.get();
        if (!sameInstance) {
            first.reset();
            second = std::make_unique<Instance>(f(), file);
            in = second.get();
            ASSERT_EQ(in->Open(VW_FILETYPE_PGM), 0);
            in->Section();
        }
        const uint32_t failing = file.seeks();
        file.faults.failSeek = [failing](uint32_t call) { return call == failing; };
        const size_t logBefore = file.log.size();
        const int32_t rc = in->Seek(save);
        EXPECT_EQ(rc, -1) << "VwStreamSeek: have " << rc << ", want -1";
        ASSERT_GT(file.log.size(), logBefore);
        EXPECT_EQ(file.log.back().op, IoCall::kSeek);
        EXPECT_EQ(file.log.back().result, -1);

        in->rec().lines.clear();
        in->rec().boundary = nullptr;
        EXPECT_EQ(in->Read(), 0);
        // The refill found the host elsewhere and sought the saved byte again.
        bool retried = false;
        for (size_t i = logBefore + 1; i < file.log.size(); ++i)
            if (file.log[i].op == IoCall::kSeek && file.log[i].b == save.dwSavePos && file.log[i].result == 0)
                retried = true;
        EXPECT_TRUE(retried) << "no successful seek to " << save.dwSavePos << " after the failed one";
        ASSERT_EQ(in->rec().lines.size(), want.lines.size() - 10) << "lines after the restore";
        EXPECT_TRUE(std::equal(in->rec().lines.begin(), in->rec().lines.end(), want.lines.begin() + 10));
        EXPECT_EQ(in->rec().endNotices, 1u);
    }
}

// Data that end exactly at a line boundary, then grow: a host that stopped
// there reads on with the same instance (end of data is not sticky in the
// reader), and a host whose read ran into the end restores its last save on
// a new instance after the growth. Both get the whole image.
TEST_P(HostFaults, FileThatGrowsAfterEndOfDataResumes) {
    for (const char *magic : {"P5", "P6", "P4"}) {
        const std::vector<uint8_t> bytes = RawImage(magic, 257, 31, magic[1] == '6' ? 3 : 1);
        const DecodeResult want = Whole(bytes);
        const size_t lineBytes = want.lineBytes;
        const size_t header = bytes.size() - want.lines.size() * lineBytes;
        const uint16_t type = IdentifyFileType(bytes.data(), bytes.size());
        for (uint32_t presentLines : {0u, 5u, 17u}) {
            SCOPED_TRACE(std::string(magic) + " with " + std::to_string(presentLines) + " lines present");
            const size_t cut = header + presentLines * lineBytes;
            const std::vector<uint8_t> head(bytes.begin(), bytes.begin() + long(cut));
            const std::vector<uint8_t> tail(bytes.begin() + long(cut), bytes.end());

            // Stopped at the end of the present data, then the file grows.
            MemoryFile file(head);
            Instance in(f(), file);
            ASSERT_EQ(in.Open(type), 0);
            in.Section();
            if (presentLines > 0) ReadLines(in, presentLines);
            file.Append(tail);
            in.rec().boundary = nullptr;
            EXPECT_EQ(in.Read(), 0);
            EXPECT_TRUE(in.rec().lines == want.lines) << "same instance: lines differ";
            EXPECT_EQ(in.rec().endNotices, 1u);

            // A read that ran into the end failed; after the growth a new
            // instance resumes from the last save.
            MemoryFile grow(head);
            auto a = std::make_unique<Instance>(f(), grow);
            ASSERT_EQ(a->Open(type), 0);
            a->Section();
            SaveData save = a->Tell();
            a->rec().boundary = [&](uint32_t kind, uint32_t) {
                if (kind == SO_BOUNDARY_LINE) save = a->Tell();
                return 0;
            };
            EXPECT_EQ(a->Read(), -1);
            EXPECT_EQ(a->rec().fails, std::vector<uint32_t>{SO_FAIL_SHORTDATA});
            std::vector<std::vector<uint8_t>> lines = a->rec().lines;
            EXPECT_EQ(lines.size(), presentLines);
            EXPECT_EQ(save.wLinesDone, presentLines);
            a.reset();
            grow.Append(tail);
            Instance b(f(), grow);
            ASSERT_EQ(b.Open(type), 0);
            b.Section();
            ASSERT_EQ(b.Seek(save), 0);
            EXPECT_EQ(b.Read(), 0);
            lines.insert(lines.end(), b.rec().lines.begin(), b.rec().lines.end());
            EXPECT_TRUE(lines == want.lines) << "new instance: lines differ";
            EXPECT_EQ(b.rec().endNotices, 1u);
        }
    }
}

} // namespace
