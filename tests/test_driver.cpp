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

#include <string>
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
            d.hooks.next = [&d](ReadEnd e) { return e == ReadEnd::kStopped ? Move::kRestartHere : Move::kEnd; };
            EXPECT_EQ(d.Run(), ReadEnd::kComplete);
            EXPECT_EQ(d.rec().lines, want.lines);
            proc = d.Release();
            ASSERT_NE(proc, nullptr);
            EXPECT_EQ(d.handedBack(), file.handle()) << "VwLocalDown handed back another file object";
        }
    F().rtns().VwFreeProc(proc);
}

INSTANTIATE_TEST_SUITE_P(Builds, DriverMoves, testing::Values(VS_PBM_LIBRARY_PATH, VS_PBM_REF_LIBRARY_PATH),
                         [](const testing::TestParamInfo<const char *> &i) {
                             return i.index == 0 ? "fast" : "reference";
                         });

} // namespace
