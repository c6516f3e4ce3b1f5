// The fast line paths against the per-pixel reference build: both libraries
// decode the same generated files under the same host behaviour (short and
// failing reads, failing tells, stops, saves from inside SoBoundary and
// after a return, restores, restarts on a new instance), and everything a
// host can observe must be the same: every output routine call with its
// bytes, every file object call, every result, every SaveData, and the
// filter's state and line buffer after each call.
#include "loaded_filter.h"
#include "pnm_generator.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <algorithm>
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

std::string ToString(const StateSnap &s) {
    std::ostringstream o;
    o << "pos " << s.d.dwSavePos << " lines " << s.d.wLinesDone << " err " << s.d.wError
      << " bitsLeft " << s.d.wBitsLeft << " curByte " << unsigned(s.d.bCurByte) << " buf["
      << s.lineBuf.size() << "]";
    return o.str();
}

struct Trace {
    std::vector<Step> steps; // every entry point's result, SaveData and routine calls
    std::vector<StateSnap> states;
    std::vector<IoCall> io;
};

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
        DriverOptions opt;
        opt.fileType = IdentifyFileType(file_.data().data(), file_.data().size());
        if (opt.fileType == 0) opt.fileType = VW_FILETYPE_PGM;
        opt.fixedUserWords = true;
        opt.user1 = kUser1;
        opt.user2 = kUser2;
        opt.keepTranscript = true;
        Driver d(f_, file_, opt);
        d.hooks.answer = [&](uint32_t kind, uint32_t) -> int32_t {
            if (kind != SO_BOUNDARY_LINE) return 0;
            if (Chance(rng_, 20)) d.Save(); // a host may save from inside
            return Chance(rng_, stopPercent_) ? SO_BOUNDARY_STOP : 0;
        };
        // The line buffer is compared only after a read that built a line in
        // it (delivered or failed); before that it holds whatever malloc gave.
        d.hooks.observe = [&](const Step &s) {
            if (s.call == Call::kRead) Snapshot(d, s.result != 0 || s.linesAfter != s.linesBefore);
        };
        bool ended = false; // the stream completed on this instance
        d.hooks.next = [&](ReadEnd e) {
            d.Save();
            ended = ended || e == ReadEnd::kComplete;
            const bool done = ended || e == ReadEnd::kFailed;
            if (done && !Chance(rng_, 30)) return Move::kEnd;
            if (d.reads() >= 3 * d.rec().desc.dwHeight + 8) return Move::kEnd;
            if (Chance(rng_, 10) && !d.saves().empty()) {
                // Back to an earlier saved position on the same instance.
                d.Restore(d.saves()[Pick(rng_, 0, static_cast<uint32_t>(d.saves().size() - 1))]);
            } else if (Chance(rng_, 5)) {
                // The host's save, a brand-new instance, open, restore, go on.
                const SaveData s = d.Save();
                if (d.Restart(s)) ended = false;
            }
            return Move::kGoOn;
        };
        d.Run();
        d.Down();
        Trace t;
        t.steps = std::move(d.transcript());
        t.states = std::move(states_);
        t.io = file_.log;
        return t;
    }

private:
    void Snapshot(Driver &d, bool built) {
        const ProcData &pd = d.instance()->proc()->ProcData;
        StateSnap s;
        s.d = pd;
        if (built && pd.pLineBuf != nullptr) s.lineBuf.assign(pd.pLineBuf, pd.pLineBuf + pd.dwLineBytes);
        states_.push_back(std::move(s));
    }

    const Filter &f_;
    MemoryFile file_;
    std::mt19937 rng_;
    uint32_t faultRng_ = 0;
    unsigned stopPercent_ = 0;
    std::vector<StateSnap> states_;
};

// Where two steps' routine calls part, down to the byte of a line.
std::string FirstByteDifference(const std::vector<Step> &have, const std::vector<Step> &want) {
    for (size_t i = 0; i < std::min(have.size(), want.size()); ++i)
        for (size_t j = 0; j < std::min(have[i].calls.size(), want[i].calls.size()); ++j) {
            const std::vector<uint8_t> &a = have[i].calls[j].bytes, &b = want[i].calls[j].bytes;
            for (size_t k = 0; k < std::min(a.size(), b.size()); ++k)
                if (a[k] != b[k])
                    return "; call " + std::to_string(j) + " byte " + std::to_string(k) + ": have " +
                           std::to_string(a[k]) + ", want " + std::to_string(b[k]);
        }
    return {};
}

std::string Compare(const Trace &have, const Trace &want) {
    std::string d = FirstDifference("step", have.steps, want.steps);
    if (!d.empty()) return d + FirstByteDifference(have.steps, want.steps);
    d = FirstDifference("file call", have.io, want.io);
    return d.empty() ? FirstDifference("state", have.states, want.states) : d;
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

// Any byte that is not whitespace counts as a digit of a plain number, worth
// its code less '0' (the value wraps modulo 2^32); the fast scanner takes
// only runs of true digits whole and must leave every other byte to that
// rule. Each byte value comes first in a number or after one to seven
// digits, so that it falls on every place of an eight-byte word, then ends
// the number or is followed by one more digit ("#" first would open a
// comment). Both builds must deliver the rule's values, clamped and scaled:
// up to 255 as themselves, larger maximum values by their high bits.
TEST_F(FastEquivalence, EveryByteInsidePlainNumbersReadsAsTheRuleSays) {
    std::vector<std::string> numbers;
    for (unsigned c = 0; c < 256; ++c) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        for (unsigned k = c == '#' ? 1 : 0; k <= 7; ++k)
            for (const char *tail : {"", "7"})
                numbers.push_back(std::string("1234567").substr(0, k) + char(c) + tail);
    }
    while (numbers.size() % 3 != 0) numbers.push_back("0"); // whole P3 pixels
    std::string raster;
    for (const std::string &n : numbers) raster += n + " ";
    for (uint32_t maxVal : {255u, 65535u, 4294967295u}) {
        std::vector<uint8_t> want;
        for (const std::string &n : numbers) {
            uint32_t v = 0;
            for (char c : n) v = v * 10 + (static_cast<uint32_t>(static_cast<uint8_t>(c)) - '0');
            want.push_back(static_cast<uint8_t>(uint64_t{std::min(v, maxVal)} * 255 / maxVal));
        }
        for (const char *format : {"P2", "P3"}) {
            const size_t width = numbers.size() / (std::strcmp(format, "P3") == 0 ? 3 : 1);
            const std::string s = std::string(format) + "\n" + std::to_string(width) + " 1\n" +
                                  std::to_string(maxVal) + "\n" + raster;
            const std::string what = std::string(format) + " maxval " + std::to_string(maxVal);
            for (const Filter *f : {fast_, ref_}) {
                MemoryFile file(s);
                const DecodeResult r = Decode(*f, file);
                ASSERT_EQ(r.lines.size(), 1u) << what << ", " << f->path() << ": have "
                                              << r.lines.size() << " lines, want 1";
                const std::vector<uint8_t> &have = r.lines[0];
                ASSERT_EQ(have.size(), want.size()) << what;
                for (size_t i = 0; i < want.size(); ++i)
                    ASSERT_EQ(have[i], want[i]) << what << ", " << f->path() << ", number \""
                                                << numbers[i] << "\": have " << int(have[i])
                                                << ", want " << int(want[i]);
            }
            GenFile g{std::vector<uint8_t>(s.begin(), s.end()), what};
            ExpectSameObservations(*fast_, *ref_, g, maxVal % 1000 + format[1]);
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

// Every two-byte maximum value. A scaling recipe that never decreases as
// the sample grows gives the per-pixel result for every sample up to the
// maximum when it does so where that result steps up and just below; so
// each line holds, for every result r, the least sample scaled to r and
// the sample before it, then 0, the maximum and samples above it. The
// expectation is the per-pixel formula, min(v, max) * 255 / max truncated
// (the per-pixel build is compared with it in the pixel tests).
TEST(TwoByteScaling, EveryMaximumValueGivesThePerPixelResultAtEveryStep) {
    const Filter &fast = LoadedFilter(VS_PBM_LIBRARY_PATH);
    unsigned failures = 0;
    for (uint32_t maxVal = 256; maxVal <= 65535 && failures < 5; ++maxVal) {
        std::vector<uint32_t> samples = {0, maxVal, 65535, maxVal + (65535 - maxVal) / 2};
        for (uint32_t r = 1; r <= 255; ++r) {
            const uint32_t v = (r * maxVal + 254) / 255; // the least v scaled to at least r
            samples.push_back(v);
            samples.push_back(v - 1);
        }
        std::string s = "P5\n" + std::to_string(samples.size()) + " 1\n" + std::to_string(maxVal) + "\n";
        std::vector<uint8_t> want;
        for (uint32_t v : samples) {
            s += char(v >> 8);
            s += char(v & 0xFF);
            want.push_back(static_cast<uint8_t>(std::min(v, maxVal) * 255 / maxVal));
        }
        MemoryFile file(s);
        file.logging = false;
        const DecodeResult r = Decode(fast, file);
        const bool ok = r.complete && r.lines.size() == 1 && r.lines[0] == want;
        EXPECT_TRUE(ok) << "max " << maxVal << ": have " << (r.lines.empty() ? std::string("no line") : Hex(r.lines[0]))
                        << ", want " << Hex(want);
        if (!ok) ++failures;
    }
}

// Plain numbers in the shapes the SIMD scan reads in windows: long lines of
// many numbers (a window holds several, numbers cross windows and refills),
// every digit count up to and past the five that two-byte lanes hold,
// values past the maximum and past 65535, and the things the scan leaves
// to the scalar scanner (comments, non-digit bytes, leading zeros, long
// runs of whitespace) now rare, now common, under the random hosts.
// Plain samples as netpbm writes them: one space between, lines of at most
// 70 characters (bitmaps: no space), every value from 0 to beyond the
// maximum in turn.
GenFile NetpbmPlainFile(uint32_t format, uint32_t width, uint32_t height, uint32_t maxVal) {
    std::string s = "P" + std::to_string(format) + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
    if (format != 1) s += std::to_string(maxVal) + "\n";
    const uint64_t n = uint64_t{width} * height * (format == 3 ? 3 : 1);
    const uint64_t span = std::min<uint64_t>(uint64_t{maxVal} + 2, 100000);
    size_t col = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const std::string v = std::to_string((i * 7919) % span);
        const bool sep = format != 1 && col != 0;
        if (col + v.size() + (sep ? 1 : 0) > 70) {
            s += '\n';
            col = 0;
        } else if (sep) {
            s += ' ';
            ++col;
        }
        s += v;
        col += v.size();
    }
    s += '\n';
    return GenFile{std::vector<uint8_t>(s.begin(), s.end()),
                   "P" + std::to_string(format) + " " + std::to_string(width) + "x" + std::to_string(height) +
                       " max " + std::to_string(maxVal) + " as netpbm writes it"};
}

TEST_F(FastEquivalence, PlainNumbersInLongLinesMatchThePerPixelPath) {
    const uint32_t kMaxVals[] = {1, 2, 15, 16, 100, 254, 255, 256, 1000, 4095, 65535, 65536, 4294967295u};
    uint32_t seed = 1;
    for (uint32_t format : {1u, 2u, 3u})
        for (uint32_t width : {1u, 999u, 2047u, 3001u})
            ExpectSameObservations(*fast_, *ref_, NetpbmPlainFile(format, width, 3, 255), seed++);
    for (uint32_t format : {2u, 3u}) {
        for (uint32_t maxVal : kMaxVals) {
            ExpectSameObservations(*fast_, *ref_, NetpbmPlainFile(format, 1500, 2, maxVal), seed++);
            for (int busy = 0; busy < 2; ++busy, ++seed) {
                PnmGenerator gen(seed * 7919);
                PnmShape shape;
                shape.format = format;
                shape.width = gen.Pick(700, 2100);
                shape.height = 3;
                shape.maxVal = maxVal;
                PnmStyle style;
                style.comment = busy ? 0.05 : 0.001;
                style.longWhite = busy ? 0.03 : 0.002;
                style.leadingZeros = busy ? 0.05 : 0.002;
                style.aboveMax = 0.1;
                style.oddSamples = busy ? 0.02 : 0.001;
                const PnmFile p = gen.Make(shape, style);
                ExpectSameObservations(*fast_, *ref_, GenFile{p.Data(), p.Describe()}, seed);
            }
        }
    }
}

// One-character samples (bitmaps, and grey maps of maximum value 1) packed,
// spaced and mixed, with comments and other bytes, over lines that cross
// windows and refills at every bit offset.
TEST_F(FastEquivalence, OneCharacterSamplesInLongLinesMatchThePerPixelPath) {
    uint32_t seed = 1;
    for (uint32_t format : {1u, 2u}) {
        for (double dense : {0.0, 0.5, 1.0}) {
            for (int busy = 0; busy < 2; ++busy, ++seed) {
                PnmGenerator gen(seed * 104729);
                PnmShape shape;
                shape.format = format;
                shape.width = gen.Pick(1500, 5000);
                shape.height = 3;
                shape.maxVal = 1;
                PnmStyle style;
                style.denseBits = dense;
                style.comment = busy ? 0.02 : 0.0005;
                style.longWhite = busy ? 0.02 : 0.001;
                style.oddSamples = busy ? 0.02 : 0.0005;
                const PnmFile p = gen.Make(shape, style);
                ExpectSameObservations(*fast_, *ref_, GenFile{p.Data(), p.Describe()}, seed);
            }
        }
    }
}

// A raw line that crosses a refill is decoded in runs: the pixels before the
// refill, the one read across it, then a run that starts wherever that
// leaves, at any bit of an output byte. Header padding of 0 to 15 spaces
// moves the refills over every place in the line; each line is checked
// against the scaling rule, min(v, max) * outmax / max, packed first pixel
// high.
TEST_F(FastEquivalence, RawRunsStartingAnywhereInALineDecodeAsTheRuleSays) {
    for (uint32_t maxVal : {1u, 3u, 15u, 100u, 255u, 1000u}) {
        for (uint32_t format : {5u, 6u}) {
            const uint32_t samples = format == 6 ? 3 : 1, sampleBytes = maxVal > 255 ? 2 : 1;
            const uint32_t bits = format == 6 || maxVal >= 16 ? 8 : maxVal >= 2 ? 4 : 1;
            const uint32_t outMax = (1u << bits) - 1;
            const uint32_t width = 37, height = 3 * 2048 / (width * samples * sampleBytes) + 2;
            const uint32_t lineSamples = width * samples;
            for (uint32_t pad = 0; pad < 16; ++pad) {
                std::string s = "P" + std::to_string(format) + std::string(pad + 1, ' ') +
                                std::to_string(width) + " " + std::to_string(height) + " " +
                                std::to_string(maxVal) + "\n";
                std::vector<std::vector<uint8_t>> want(height);
                for (uint32_t y = 0; y < height; ++y) {
                    want[y].assign((lineSamples * bits + 7) / 8, 0);
                    for (uint32_t i = 0; i < lineSamples; ++i) {
                        const uint32_t k = y * lineSamples + i;
                        // Values up to one above the maximum, where a sample can hold it.
                        const uint32_t v = (k * 7919u) % std::min(maxVal + 2, 1u << (8 * sampleBytes));
                        if (sampleBytes == 2) s += char(v >> 8);
                        s += char(v & 0xFF);
                        const uint32_t scaled = std::min(v, maxVal) * outMax / maxVal;
                        want[y][i * bits / 8] |= static_cast<uint8_t>(scaled << (8 - bits - i * bits % 8));
                    }
                }
                const std::string what = "P" + std::to_string(format) + " maxval " +
                                         std::to_string(maxVal) + ", header padding " +
                                         std::to_string(pad);
                for (const Filter *f : {fast_, ref_}) {
                    MemoryFile file(s);
                    const DecodeResult r = Decode(*f, file);
                    ASSERT_EQ(r.lines.size(), want.size()) << what << ", " << f->path();
                    for (uint32_t y = 0; y < height; ++y)
                        for (size_t b = 0; b < want[y].size(); ++b)
                            ASSERT_EQ(r.lines[y][b], want[y][b])
                                << what << ", " << f->path() << ", line " << y << " byte " << b
                                << ": have " << int(r.lines[y][b]) << ", want " << int(want[y][b]);
                }
            }
        }
    }
}

} // namespace
