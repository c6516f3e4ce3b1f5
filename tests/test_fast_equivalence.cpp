// The fast line paths against the per-pixel reference build: both libraries
// decode the same generated files under the same host behaviour (short and
// failing reads, failing tells, stops, saves from inside SoBoundary and
// after a return, restores, restarts on a new instance), and everything a
// host can observe must be the same: every output routine call with its
// bytes, every file object call, every result, every SaveData, and the
// filter's state and line buffer after each call.
#include "loaded_filter.h"
#include "pnm_generator.h"
#include "recorder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace vshost;

namespace {

constexpr uint32_t kUser1 = 0x0F0F1234, kUser2 = 0xCAFE0001;

// ---- Generated files ---------------------------------------------------------

struct GenFile {
    std::vector<uint8_t> bytes;
    std::string what; // for failure messages
};

uint32_t Pick(std::mt19937 &rng, uint32_t lo, uint32_t hi) {
    return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
}
bool Chance(std::mt19937 &rng, unsigned percent) { return Pick(rng, 0, 99) < percent; }

// Every format and scaling class, half of the widths putting pixel and line
// ends on and around the 2048-byte refills, plain samples with non-digit
// bytes too; some files cut short.
GenFile MakeFile(uint32_t seed) {
    PnmGenerator gen(seed);
    PnmShape shape;
    shape.format = gen.Pick(1, 6);
    shape.width = gen.Chance(0.5) ? gen.Pick(0, 40) : gen.PickRefillWidth();
    shape.height = gen.Pick(0, shape.width > 1000 ? 3 : 6);
    shape.maxVal = gen.PickMaxVal(shape.format);
    PnmStyle style;
    style.oddSamples = 0.03;
    const PnmFile p = gen.Make(shape, style);
    GenFile f{p.Data(), p.Describe()};
    if (gen.Chance(0.3) && !f.bytes.empty()) {
        f.bytes.resize(gen.Pick(0, static_cast<uint32_t>(f.bytes.size() - 1)));
        f.what += ", cut to " + std::to_string(f.bytes.size());
    }
    return f;
}

// ---- One host run, fully recorded -----------------------------------------------

// The filter's state after a call, without the pointers.
struct StateSnap {
    ProcData d{};
    std::vector<uint8_t> lineBuf;
    bool operator==(const StateSnap &o) const {
        return d.dwSavePos == o.d.dwSavePos && d.wLinesDone == o.d.wLinesDone &&
               d.wFileId == o.d.wFileId && d.wError == o.d.wError && d.dwFormat == o.d.dwFormat &&
               d.dwWidth == o.d.dwWidth && d.dwHeight == o.d.dwHeight &&
               d.dwMaxVal == o.d.dwMaxVal && d.dwOutMax == o.d.dwOutMax && d.wBits == o.d.wBits &&
               d.bMask == o.d.bMask && d.dwLineBytes == o.d.dwLineBytes &&
               d.wBitsLeft == o.d.wBitsLeft && d.bCurByte == o.d.bCurByte && lineBuf == o.lineBuf;
    }
};

std::string Describe(const StateSnap &s) {
    std::ostringstream o;
    o << "pos " << s.d.dwSavePos << " lines " << s.d.wLinesDone << " err " << s.d.wError
      << " bitsLeft " << s.d.wBitsLeft << " curByte " << unsigned(s.d.bCurByte) << " buf["
      << s.lineBuf.size() << "]";
    return o.str();
}

struct Trace {
    std::vector<std::string> events; // results and SaveData, in order
    std::vector<StateSnap> states;
    std::vector<RoutineCall> calls;
    std::vector<IoCall> io;
};

std::string SaveText(const SaveData &s) {
    return "save(" + std::to_string(s.dwSavePos) + "," + std::to_string(s.wLinesDone) + ")";
}

// Drives one filter over one file. Every choice comes from rng, so two runs
// with equal seeds make the same choices as long as the filters agree.
class HostRun {
public:
    HostRun(const Filter &f, const GenFile &g, uint32_t seed) : f_(f), file_(g.bytes), rng_(seed) {
        faultRng_ = seed * 2654435761u;
        const unsigned mode = Pick(rng_, 0, 9);
        if (mode < 5) {
            const uint32_t k = faultRng_;
            file_.faults.readLimit = [k, mode](uint32_t call, uint32_t wanted) -> uint32_t {
                const uint32_t h = (call + 1) * 2246822519u ^ k;
                if (mode == 0 && h % 97 == 0) return 0; // a read that places nothing
                return h % 3 == 0 ? 1 + (h >> 8) % wanted : wanted;
            };
        }
        if (mode == 5) file_.faults.failTell = [](uint32_t call) { return call % 3 == 1; };
        if (mode == 6) {
            const uint32_t bad = Pick(rng_, 0, 40);
            file_.faults.failRead = [bad](uint32_t call) { return call == bad; };
        }
        stopPercent_ = Pick(rng_, 0, 3) * 20;
    }

    Trace Run() {
        fileType_ = IdentifyFileType(file_.data().data(), file_.data().size());
        if (fileType_ == 0) fileType_ = VW_FILETYPE_PGM;
        NewInstance();
        const int32_t rc = inst_->Open(fileType_);
        Event("open " + std::to_string(rc));
        if (rc == 0) {
            inst_->Section();
            Deliver();
        }
        Harvest();
        trace_.io = file_.log;
        return std::move(trace_);
    }

private:
    void NewInstance() {
        if (inst_) Harvest();
        inst_.reset(); // the old recorder leaves the user words free first
        inst_ = std::make_unique<Instance>(f_, file_);
        Recorder &rec = inst_->rec();
        rec.Install(f_, inst_->proc(), kUser1, kUser2);
        rec.keepCalls = true;
        rec.boundary = [this](uint32_t kind, uint32_t) -> int32_t {
            if (kind != SO_BOUNDARY_LINE) return 0;
            if (Chance(rng_, 20)) Save("in-boundary"); // a host may save from inside
            return Chance(rng_, stopPercent_) ? SO_BOUNDARY_STOP : 0;
        };
    }

    void Save(const char *where) {
        const SaveData s = inst_->Tell();
        saves_.push_back(s);
        Event(std::string(where) + " " + SaveText(s));
    }

    // The line buffer is compared only after a call that built a line in it
    // (delivered or failed); before that it holds whatever malloc gave.
    void Snapshot(bool built) {
        const ProcData &d = inst_->proc()->ProcData;
        StateSnap s;
        s.d = d;
        if (built && d.pLineBuf != nullptr) s.lineBuf.assign(d.pLineBuf, d.pLineBuf + d.dwLineBytes);
        trace_.states.push_back(std::move(s));
    }

    void Deliver() {
        const uint32_t height = inst_->proc()->ProcData.dwHeight;
        for (uint32_t n = 0; n < 3 * height + 8; ++n) {
            const size_t linesBefore = inst_->rec().lines.size();
            const int32_t rc = inst_->Read();
            Event("read " + std::to_string(rc));
            Snapshot(rc != 0 || inst_->rec().lines.size() != linesBefore);
            Save("after-return");
            const bool done = inst_->rec().endNotices != 0 || rc != 0;
            if (done && !Chance(rng_, 30)) return;
            if (Chance(rng_, 10) && !saves_.empty()) Restore();
            else if (Chance(rng_, 5)) Restart();
        }
    }

    // Back to an earlier saved position on the same instance.
    void Restore() {
        const SaveData s = saves_[Pick(rng_, 0, saves_.size() - 1)];
        Event("seek " + SaveText(s) + " " + std::to_string(inst_->Seek(s)));
    }

    // The host's save, a brand-new instance, open, restore, go on.
    void Restart() {
        const SaveData s = inst_->Tell();
        NewInstance();
        const int32_t rc = inst_->Open(fileType_);
        Event("reopen " + std::to_string(rc) + " seek " + std::to_string(inst_->Seek(s)));
    }

    void Harvest() {
        for (RoutineCall &c : inst_->rec().calls) trace_.calls.push_back(std::move(c));
        inst_->rec().calls.clear();
    }

    void Event(std::string e) { trace_.events.push_back(std::move(e)); }

    const Filter &f_;
    MemoryFile file_;
    std::mt19937 rng_;
    uint32_t faultRng_ = 0;
    unsigned stopPercent_ = 0;
    uint16_t fileType_ = 0;
    std::unique_ptr<Instance> inst_;
    std::vector<SaveData> saves_;
    Trace trace_;
};

// The first difference between two traces, or empty.
template <typename T, typename Show>
std::string FirstDifference(const char *what, const std::vector<T> &have, const std::vector<T> &want,
                            Show show) {
    const size_t n = std::min(have.size(), want.size());
    for (size_t i = 0; i < n; ++i)
        if (!(have[i] == want[i]))
            return std::string(what) + " #" + std::to_string(i) + ": have " + show(have[i]) +
                   ", want " + show(want[i]);
    if (have.size() != want.size())
        return std::string(what) + ": have " + std::to_string(have.size()) + ", want " +
               std::to_string(want.size());
    return {};
}

// Where two recorded lines part, for a routine call difference.
std::string FirstByteDifference(const std::vector<RoutineCall> &have,
                                const std::vector<RoutineCall> &want) {
    for (size_t i = 0; i < std::min(have.size(), want.size()); ++i) {
        const std::vector<uint8_t> &a = have[i].bytes, &b = want[i].bytes;
        for (size_t k = 0; k < std::min(a.size(), b.size()); ++k)
            if (a[k] != b[k])
                return "; byte " + std::to_string(k) + ": have " + std::to_string(a[k]) +
                       ", want " + std::to_string(b[k]);
    }
    return {};
}

std::string Compare(const Trace &have, const Trace &want) {
    std::string d = FirstDifference("event", have.events, want.events, [](const std::string &s) { return s; });
    if (d.empty()) {
        d = FirstDifference("routine call", have.calls, want.calls,
                            [](const RoutineCall &c) { return ToString(c); });
        if (!d.empty()) d += FirstByteDifference(have.calls, want.calls);
    }
    if (d.empty())
        d = FirstDifference("file call", have.io, want.io, [](const IoCall &c) { return ToString(c); });
    if (d.empty()) d = FirstDifference("state", have.states, want.states, Describe);
    return d;
}

class FastEquivalence : public ::testing::Test {
protected:
    void SetUp() override {
        fast_ = &LoadedFilter(VS_PBM_LIBRARY_PATH);
        ref_ = &LoadedFilter(VS_PBM_REF_LIBRARY_PATH);
    }
    const Filter *fast_ = nullptr, *ref_ = nullptr;
};

void ExpectSameObservations(const Filter &fast, const Filter &ref, const GenFile &g, uint32_t seed) {
    const Trace have = HostRun(fast, g, seed).Run();
    const Trace want = HostRun(ref, g, seed).Run();
    const std::string d = Compare(have, want);
    EXPECT_TRUE(d.empty()) << "seed " << seed << ", " << g.what << ": " << d;
}

TEST_F(FastEquivalence, RandomFilesUnderRandomHostsMatchThePerPixelPath) {
    constexpr uint32_t kCases = 6000;
    unsigned failures = 0;
    for (uint32_t seed = 1; seed <= kCases && failures < 5; ++seed) {
        const GenFile g = MakeFile(seed);
        ExpectSameObservations(*fast_, *ref_, g, seed);
        if (HasFailure()) ++failures;
    }
}

// Every raw maximum value class at once over lines that straddle refills at
// every pixel offset: the scaling tables and reciprocals of each maximum
// value, clamped samples included.
TEST_F(FastEquivalence, EveryRawSampleValueScalesAsThePerPixelPath) {
    const uint32_t kMaxVals[] = {1, 2, 3, 7, 15, 16, 17, 100, 128, 254, 255, 256, 257, 300, 1000,
                                 1023, 4095, 32767, 32768, 40000, 65534, 65535};
    for (uint32_t format : {5u, 6u}) {
        for (uint32_t maxVal : kMaxVals) {
            const bool wide = maxVal > 255;
            const uint32_t samples = format == 6 ? 3 : 1;
            // Every sample value at odd offsets, in images large enough for
            // the filter's pair tables (the random files are smaller).
            const uint32_t width = 1021, height = 140;
            std::string s = "P" + std::to_string(format) + "\n" + std::to_string(width) + " " +
                            std::to_string(height) + "\n" + std::to_string(maxVal) + "\n";
            for (uint32_t i = 0; i < width * height * samples; ++i) {
                const uint32_t v = wide ? (i * 13u) & 0xFFFF : i & 0xFF;
                if (wide) s += char(v >> 8);
                s += char(v & 0xFF);
            }
            GenFile g{std::vector<uint8_t>(s.begin(), s.end()),
                      "P" + std::to_string(format) + " maxval " + std::to_string(maxVal)};
            ExpectSameObservations(*fast_, *ref_, g, maxVal * 7 + format);
        }
    }
}

// Every one-byte maximum value: the per-open lane recipe, or its fallback,
// must give the per-pixel result for every sample value, the clamped ones
// above the maximum included, in 8-bit and 4-bit lines.
TEST_F(FastEquivalence, EveryOneByteMaximumValueScalesAsThePerPixelPath) {
    for (uint32_t format : {5u, 6u}) {
        for (uint32_t maxVal = 1; maxVal <= 255; ++maxVal) {
            const uint32_t samples = format == 6 ? 3 : 1;
            const uint32_t width = 259, height = 3; // odd: runs end off the lane width
            std::string s = "P" + std::to_string(format) + "\n" + std::to_string(width) + " " +
                            std::to_string(height) + "\n" + std::to_string(maxVal) + "\n";
            for (uint32_t i = 0; i < width * height * samples; ++i) s += char((i * 7u) & 0xFF);
            GenFile g{std::vector<uint8_t>(s.begin(), s.end()),
                      "P" + std::to_string(format) + " maxval " + std::to_string(maxVal)};
            ExpectSameObservations(*fast_, *ref_, g, maxVal * 11 + format);
        }
    }
}

} // namespace
