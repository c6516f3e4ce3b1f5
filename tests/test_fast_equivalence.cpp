// The fast line paths against the per-pixel reference build: both libraries
// decode the same generated files under the same host behaviour (short and
// failing reads, failing tells, stops, saves from inside SoBoundary and
// after a return, restores, restarts on a new instance), and everything a
// host can observe must be the same: every output routine call with its
// bytes, every file object call, every result, every SaveData, and the
// filter's state and line buffer after each call.
#include "loaded_filter.h"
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

// Maximum values from every scaling class: 1, 4-bit, 8-bit, 255, two-byte,
// and (plain only) beyond two bytes.
uint32_t PickMaxVal(std::mt19937 &rng, bool raw) {
    switch (Pick(rng, 0, raw ? 5 : 6)) {
    case 0: return 1;
    case 1: return Pick(rng, 2, 15);
    case 2: return Pick(rng, 16, 254);
    case 3: return 255;
    case 4: return Pick(rng, 256, 65535);
    case 5: return Chance(rng, 50) ? 65535 : Pick(rng, 256, 1023);
    default: return Chance(rng, 50) ? 4294967295u : Pick(rng, 65536, 100000000);
    }
}

// Widths that put pixel and line ends on and around the 2048-byte refills.
uint32_t PickWidth(std::mt19937 &rng) {
    static const uint32_t kEdges[] = {1, 7, 8, 9, 15, 16, 17, 341, 342, 512, 682, 683, 1023,
                                      1024, 1025, 2047, 2048, 2049, 4095, 4096, 4097};
    if (Chance(rng, 50)) return Pick(rng, 0, 40);
    return kEdges[Pick(rng, 0, sizeof(kEdges) / sizeof(kEdges[0]) - 1)] + Pick(rng, 0, 2) - 1;
}

void AppendWhite(std::mt19937 &rng, std::string &s, bool mayBeEmpty) {
    static const char kWhite[] = {' ', '\t', '\n', '\r'};
    const uint32_t n = mayBeEmpty ? Pick(rng, 0, 2) : Pick(rng, 1, Chance(rng, 5) ? 300 : 3);
    for (uint32_t i = 0; i < n; ++i) s += kWhite[Pick(rng, 0, 3)];
    if (Chance(rng, 4)) s += "# note " + std::to_string(Pick(rng, 0, 999)) + (Chance(rng, 50) ? "\n" : "\r");
}

// A sample mostly within the maximum value, sometimes above it (clamped).
uint32_t PickSample(std::mt19937 &rng, uint32_t maxVal, uint32_t limit) {
    if (Chance(rng, 5)) return Pick(rng, 0, limit);
    return Pick(rng, 0, std::min(maxVal, limit));
}

std::string PlainSample(std::mt19937 &rng, uint32_t maxVal, bool oneChar) {
    if (oneChar) {
        if (Chance(rng, 3)) return std::string(1, "x29#\f\v"[Pick(rng, 0, 5)]);
        return std::to_string(PickSample(rng, maxVal, 1));
    }
    // "#" after digits is part of the number; form feed and vertical tab are
    // not whitespace.
    if (Chance(rng, 2)) return std::string("1#2\f3\v4").substr(Pick(rng, 0, 2) * 2, 3);
    const std::string zeros(Chance(rng, 3) ? Pick(rng, 1, 7) : 0, '0'); // leading zeros
    return zeros + std::to_string(PickSample(rng, maxVal, 4294967295u));
}

GenFile MakeFile(std::mt19937 &rng) {
    const uint32_t format = Pick(rng, 1, 6);
    const bool raw = format >= 4;
    const bool bitmap = format == 1 || format == 4;
    const uint32_t samples = format == 3 || format == 6 ? 3 : 1;
    const uint32_t width = PickWidth(rng);
    const uint32_t height = Pick(rng, 0, width > 1000 ? 3 : 6);
    const uint32_t maxVal = bitmap ? 1 : PickMaxVal(rng, raw);
    std::string s;
    if (Chance(rng, 10)) AppendWhite(rng, s, true);
    s += "P" + std::to_string(format);
    AppendWhite(rng, s, false);
    s += std::to_string(width);
    AppendWhite(rng, s, false);
    s += std::to_string(height);
    if (!bitmap) {
        AppendWhite(rng, s, false);
        s += std::to_string(maxVal);
    }
    s += Chance(rng, 10) ? "\r\n" : "\n"; // the LF of a CR LF is raster
    const bool oneChar = bitmap || maxVal <= 1;
    const bool dense = oneChar && Chance(rng, 50); // long runs of "0" and "1" as netpbm writes them
    if (!raw) {
        for (uint32_t i = 0; i < width * height * samples; ++i) {
            s += PlainSample(rng, maxVal, oneChar);
            if (!dense || Chance(rng, 3)) AppendWhite(rng, s, oneChar);
        }
    } else if (format == 4) {
        for (uint32_t i = 0; i < (width + 7) / 8 * height; ++i) s += char(Pick(rng, 0, 255));
    } else {
        const bool wide = maxVal > 255;
        for (uint32_t i = 0; i < width * height * samples; ++i) {
            const uint32_t v = PickSample(rng, maxVal, wide ? 65535 : 255);
            if (wide) s += char(v >> 8);
            s += char(v & 0xFF);
        }
    }
    GenFile f;
    f.bytes.assign(s.begin(), s.end());
    if (Chance(rng, 30) && !f.bytes.empty()) f.bytes.resize(Pick(rng, 0, f.bytes.size() - 1));
    else if (Chance(rng, 10)) f.bytes.insert(f.bytes.end(), 5, 'z');
    std::ostringstream what;
    what << "P" << format << " " << width << "x" << height << " maxval " << maxVal << ", "
         << f.bytes.size() << " bytes";
    f.what = what.str();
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
        std::mt19937 rng(seed);
        const GenFile g = MakeFile(rng);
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
