// The host's moves at a stop, made by the host driver on both builds: after
// a line a host may save, restore the last or the first save on the same
// instance, restart on a brand-new instance, reopen on the same one, or let
// a held-back tail of the file arrive; whatever it does, every line the
// filter delivers is the line a straight decode delivers at that position,
// and the image ends complete. One record may also serve file after file.
#include "loaded_filter.h"
#include "pnm_generator.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace vshost;

namespace {

// The stops after which the host makes its move; at the others it saves.
constexpr uint32_t kStopEvery = 3;
bool MovesAt(uint32_t stop) { return stop == 2 || stop == 5; }
// The file's head holds the lines up to here; the rest is held back.
constexpr uint32_t kLinesPresent = kStopEvery * 2 + 1;

struct MoveCase {
    const char *name;
    Move move;
    uint32_t restarts; // instances the moves make
    uint32_t again;    // lines delivered a second time
};

// Back to the last save is back to the stop before; back to the first is
// back to line 0, after 6 lines and then after 9 more.
const MoveCase kMoves[] = {
    {"go_on", Move::kGoOn, 0, 0},
    {"save", Move::kSave, 0, 0},
    {"restore_last", Move::kRestoreLast, 0, 2 * kStopEvery},
    {"restore_first", Move::kRestoreFirst, 0, 2 * kStopEvery + 3 * kStopEvery},
    {"restart_here", Move::kRestartHere, 2, 0},
    {"restart_first", Move::kRestartFirst, 2, 2 * kStopEvery + 3 * kStopEvery},
    {"grow", Move::kGrow, 0, 0},
    {"reopen", Move::kReopen, 0, 0},
};

// One image of each format and scaling class, 20 lines.
std::vector<PnmFile> Images() {
    const PnmShape shapes[] = {{1, 13, 20, 1},  {2, 9, 20, 15},   {3, 5, 20, 1000},
                               {4, 29, 20, 1},  {5, 31, 20, 255}, {6, 7, 20, 65535},
                               {5, 11, 20, 1},  {2, 6, 20, 70000}};
    std::vector<PnmFile> v;
    PnmGenerator gen(11);
    PnmStyle style;
    style.trailing = 0;
    for (const PnmShape &s : shapes) v.push_back(gen.Make(s, style));
    return v;
}

// Where the file's head ends: after line kLinesPresent and, for a plain
// file, the byte that ends its last number.
size_t HeadEnd(const PnmFile &p) {
    const PnmShape &s = p.shape;
    if (IsPlainFormat(s.format)) {
        const size_t samples = static_cast<size_t>(kLinesPresent) * s.width * SamplesPerPixel(s.format);
        return p.samples[samples - 1].end + 1;
    }
    const uint32_t bytesPerSample = s.maxVal > 255 ? 2 : 1;
    const uint32_t row = s.format == 4 ? (s.width + 7) / 8 : s.width * SamplesPerPixel(s.format) * bytesPerSample;
    return p.rasterStart + static_cast<size_t>(kLinesPresent) * row;
}

class DriverMoves : public testing::TestWithParam<const char *> {
protected:
    const Filter &F() const { return LoadedFilter(GetParam()); }
};

TEST_P(DriverMoves, EveryMoveKeepsTheLinesOfAStraightDecode) {
    for (const PnmFile &img : Images()) {
        MemoryFile straight(img.Data());
        const DecodeResult want = Decode(F(), straight);
        ASSERT_TRUE(want.complete) << img.Describe();
        ASSERT_EQ(want.lines.size(), 20u);
        for (const MoveCase &m : kMoves) {
            SCOPED_TRACE(img.Describe() + ", move " + m.name);
            const Bytes bytes = img.Data();
            const bool holdBack = m.move == Move::kGrow;
            const size_t head = holdBack ? HeadEnd(img) : bytes.size();
            MemoryFile file(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(head)));
            DriverOptions opt;
            opt.keepTranscript = true;
            Driver d(F(), file, opt);
            d.hooks.answer = [](uint32_t kind, uint32_t seen) {
                return kind == SO_BOUNDARY_LINE && seen % kStopEvery == 0 ? SO_BOUNDARY_STOP : 0;
            };
            uint32_t stops = 0, moves = 0;
            d.hooks.opened = [&d] {
                d.Save(); // the first raster byte, line 0
                return true;
            };
            d.hooks.next = [&](ReadEnd e) {
                if (e != ReadEnd::kStopped) return Move::kEnd;
                if (!MovesAt(++stops)) return Move::kSave;
                ++moves;
                return m.move;
            };
            d.hooks.grow = [&] {
                file.Append(Bytes(bytes.begin() + static_cast<long>(head), bytes.end()));
                return true;
            };
            EXPECT_EQ(d.Run(), ReadEnd::kComplete);
            EXPECT_EQ(moves, 2u) << "moves made: have " << moves << ", want 2";
            EXPECT_EQ(d.restarts(), m.restarts);
            uint32_t delivered = 0;
            for (const Step &s : d.transcript()) {
                if (s.call != Call::kRead) continue;
                uint32_t k = s.linesBefore;
                for (const RoutineCall &c : s.calls) {
                    if (c.id != SO_LINEOUT) continue;
                    ASSERT_LT(k, want.lines.size());
                    EXPECT_EQ(c.bytes, want.lines[k]) << "line " << k << ": have " << Hex(c.bytes)
                                                      << ", want " << Hex(want.lines[k]);
                    ++k;
                    ++delivered;
                }
            }
            EXPECT_EQ(delivered, 20u + m.again) << "lines delivered: have " << delivered << ", want "
                                                << 20 + m.again;
        }
    }
}

// A host that keeps one record across files, as a worker of a host program
// does: each file gets its own reader on the record the last one handed
// back, and decodes as it does on a fresh record, stops with restarts on new
// records included.
TEST_P(DriverMoves, OneRecordServesFileAfterFile) {
    FilterProc *proc = nullptr;
    for (const PnmFile &img : Images())
        for (uint32_t stopEvery : {0u, 4u}) {
            SCOPED_TRACE(img.Describe() + ", stop every " + std::to_string(stopEvery));
            MemoryFile straight(img.Data());
            const DecodeResult want = Decode(F(), straight);
            MemoryFile file(img.Data());
            DriverOptions opt;
            opt.adopt = proc;
            Driver d(F(), file, opt);
            d.hooks.answer = [stopEvery](uint32_t kind, uint32_t seen) {
                return kind == SO_BOUNDARY_LINE && stopEvery != 0 && seen % stopEvery == 0 ? SO_BOUNDARY_STOP : 0;
            };
            d.hooks.next = [](ReadEnd e) { return e == ReadEnd::kStopped ? Move::kRestartHere : Move::kEnd; };
            EXPECT_EQ(d.Run(), ReadEnd::kComplete);
            EXPECT_EQ(d.rec().lines, want.lines);
            proc = d.Release();
            ASSERT_NE(proc, nullptr);
            EXPECT_EQ(d.handedBack(), file.handle()) << "VwLocalDown handed back another file object";
        }
    F().rtns().VwFreeProc(proc);
}

// A file of many GiB that takes no storage: pieces of bytes where they are
// put, and between them either NUL bytes or bytes computed from their 64-bit
// position, so that bytes 4 GiB apart differ.
class ComputedFile final : public HostFile {
public:
    using Pieces = std::map<uint64_t, std::string>;
    ComputedFile(Pieces pieces, bool pattern, uint64_t size)
        : pieces_(std::move(pieces)), pattern_(pattern), size_(size) {}
    uint8_t At(uint64_t p) const {
        auto it = pieces_.upper_bound(p);
        if (it != pieces_.begin() && p - (--it)->first < it->second.size())
            return static_cast<uint8_t>(it->second[p - it->first]);
        return pattern_ ? static_cast<uint8_t>((p * 0x9E3779B97F4A7C15u) >> 56) : 0;
    }

protected:
    uint64_t Size() override { return size_; }
    int64_t ReadAt(uint64_t pos, uint8_t *buf, uint32_t n) override {
        const uint64_t k = pos >= size_ ? 0 : std::min<uint64_t>(n, size_ - pos);
        for (uint64_t i = 0; i < k; ++i) buf[i] = At(pos + i);
        return static_cast<int64_t>(k);
    }

private:
    Pieces pieces_;
    bool pattern_;
    uint64_t size_;
};

constexpr uint64_t k4GiB = uint64_t(1) << 32;

// A resume past 4 GiB whose 32-bit position names a header byte: the reader
// a move reopens holds that byte in its buffer, and must not hand it out.
struct FarResume {
    const char *what;
    ComputedFile::Pieces pieces; // the header at 0
    bool pattern;
    uint64_t size;
    uint32_t lineBytes;          // raw: line k is the bytes at header end + k * lineBytes
    Lines plainLines;            // plain: the lines from `first` on
    uint16_t first;              // the line a host resumes at, from an earlier run's save
    uint64_t firstAt;            // and the 64-bit position it kept beside the save
    uint32_t stops;              // a stop after every line, a move at each
    uint32_t headerByte;         // the low 32 bits of a move's save
};

const FarResume kFarResumes[] = {
    // 19 + 21846 * 196602 = 2^32 + 15.
    {"raw lines, a save on header byte 15",
     {{0, "P6 65534 30000 255\n"}}, true, 19 + 30000ull * 196602, 196602, {}, 21845,
     19 + 21845ull * 196602, 3, 15},
    // A comment of 4 GiB of NUL bytes, then the lines from 1 on: the save
    // after line 2 ("8 ") is on the header's last byte, the one after line
    // 3 on the comment's first.
    {"plain lines, a save on the header's last byte",
     {{0, "P2 1 5 255\n"}, {11, "7\n#"}, {k4GiB + 5, "\n5 8 9 6\n"}}, false, k4GiB + 14, 0,
     {{8}, {9}, {6}}, 2, k4GiB + 8, 3, 10},
};

TEST_P(DriverMoves, ResumesPast4GiBOnAHeaderByteGiveTheFilesLines) {
    for (const FarResume &c : kFarResumes)
        for (const Move move : {Move::kRestartHere, Move::kReopen}) {
            SCOPED_TRACE(std::string(c.what) + (move == Move::kReopen ? ", reopen" : ", restart"));
            ComputedFile file(c.pieces, c.pattern, c.size);
            Driver d(F(), file);
            d.hooks.answer = [](uint32_t kind, uint32_t) { return kind == SO_BOUNDARY_LINE ? SO_BOUNDARY_STOP : 0; };
            ASSERT_TRUE(d.Up());
            ASSERT_EQ(d.Open(), 0);
            file.set_position(c.firstAt);
            ASSERT_TRUE(d.Restart(SaveData{static_cast<uint32_t>(c.firstAt), c.first, 0}));
            ASSERT_EQ(d.lastSeek(), 0);
            for (uint32_t i = 0; i < c.stops; ++i) {
                if (i != 0) {
                    ASSERT_TRUE(d.Do(move));
                }
                ASSERT_EQ(d.Read(), ReadEnd::kStopped) << "read " << i;
            }
            Lines want = c.plainLines;
            const uint64_t rasterStart = c.pieces.begin()->second.size();
            for (uint64_t k = c.first; c.lineBytes != 0 && k < c.first + c.stops; ++k) {
                Line line(c.lineBytes);
                for (uint32_t i = 0; i < c.lineBytes; ++i) line[i] = file.At(rasterStart + k * c.lineBytes + i);
                want.push_back(std::move(line));
            }
            const Lines &have = d.rec().lines;
            ASSERT_EQ(have.size(), want.size());
            for (size_t k = 0; k < have.size(); ++k)
                EXPECT_TRUE(have[k] == want[k]) << "line " << c.first + k << ": have "
                                                << Hex(have[k].data(), std::min<size_t>(have[k].size(), 8))
                                                << "..., want " << Hex(want[k].data(), std::min<size_t>(want[k].size(), 8));
            bool onHeaderByte = false;
            for (const SaveData &s : d.saves()) onHeaderByte = onHeaderByte || s.dwSavePos == c.headerByte;
            EXPECT_TRUE(onHeaderByte) << "no save on header byte " << c.headerByte << ": the case tests nothing";
        }
}

INSTANTIATE_TEST_SUITE_P(Builds, DriverMoves, testing::Values(VS_PBM_LIBRARY_PATH, VS_PBM_REF_LIBRARY_PATH),
                         [](const testing::TestParamInfo<const char *> &i) {
                             return i.index == 0 ? "fast" : "reference";
                         });

} // namespace
