// Randomized decoding: many small generated PNM files of all six formats,
// with random sizes, maximum values (1, 2..15, 16..255, 256..65535 and, for
// the plain formats, far beyond), samples above the maximum, random
// whitespace and comments, and cuts at random points. The generator keeps
// the offsets of every number it writes, and the expectation is worked out
// from those alone: which numbers a cut leaves whole or shortens, the
// header's fields, each sample clamped and scaled (min(v, max) * outmax /
// max, truncated) and packed, the reader's position after each line.
//
// Each file is read by the library and by its per-pixel reference build
// through the same host (short reads, stops after random lines, one saved
// position restored at the end); both must match the expectation, and each
// other in every host file call and output routine call.
//
// VS_PBM_RANDOM_SEED picks the run's seed (it is printed either way), and
// VS_PBM_RANDOM_FILES the number of files.
#include "loaded_filter.h"
#include "pnm_generator.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace vshost;

namespace {

// ---------------------------------------------------------------- generator

// Mostly small images, some wider ones, a few of width or height 0.
PnmFile MakeFile(PnmGenerator &gen) {
    PnmShape s;
    s.format = gen.Pick(1, 6);
    const bool large = gen.Chance(0.15);
    s.width = large ? gen.Pick(1, 400) : gen.Chance(0.06) ? 0 : gen.Pick(1, 12);
    s.height = large ? gen.Pick(1, 6) : gen.Chance(0.06) ? 0 : gen.Pick(1, 5);
    s.maxVal = gen.PickMaxVal(s.format);
    return gen.Make(s);
}

// ---------------------------------------------------------------- expectation

struct Outcome {
    int32_t open = -1;
    std::vector<uint32_t> fails;
    uint32_t width = 0, height = 0, bits = 0, flags = 0, bpp = 0; // after a good open
    Lines lines;
    std::vector<uint32_t> positions; // reader position after each delivered line
    bool complete = false;
    int32_t lastRead = 0;
    // The saved position restored after the first pass: what came then.
    bool restored = false;
    Lines linesAfterRestore;
    std::vector<uint32_t> failsAfterRestore;
    bool completeAfterRestore = false;
};

// What a number reads as when the file ends at cut: absent when the cut
// comes before its first character, else the digits that are left.
struct Read {
    bool present;
    uint32_t value;
};

Read ReadNumber(const std::string &b, const PnmToken &t, uint32_t cut) {
    if (cut <= t.start) return {false, 0};
    uint32_t v = 0;
    for (uint32_t i = t.start; i < t.end && i < cut; ++i) v = v * 10 + (uint8_t(b[i]) - 48u);
    return {true, v};
}

uint32_t Scaled(uint64_t v, uint64_t maxVal, uint64_t outMax) {
    return static_cast<uint32_t>((v < maxVal ? v : maxVal) * outMax / maxVal);
}

uint32_t BitsFor(uint32_t format, uint32_t maxVal) {
    if (IsColourFormat(format)) return 8;
    if (IsBitmapFormat(format)) return 1;
    return maxVal >= 16 ? 8 : maxVal >= 2 ? 4 : 1;
}

// Packs one line of scaled samples (three per pixel for colour).
Line Pack(const std::vector<uint32_t> &s, uint32_t format, uint32_t bits, uint32_t width) {
    if (IsColourFormat(format)) return Line(s.begin(), s.end());
    Line out((width * bits + 7) / 8, 0);
    for (uint32_t x = 0; x < width; ++x)
        out[x * bits / 8] |= static_cast<uint8_t>(s[x] << (8 - bits - x * bits % 8));
    return out;
}

Outcome Expect(const PnmFile &p, uint32_t cut) {
    Outcome o;
    const std::string &b = p.bytes;
    // Header.
    const Read fmt = ReadNumber(b, p.format, cut);
    const int16_t f = static_cast<int16_t>(fmt.value); // the format number counts in 16 bits
    if (cut <= p.letter) return o; // no "P": refused without a report
    if (f < 1 || f > 6) {
        o.fails.push_back(SO_FAIL_BADFORMAT);
        return o;
    }
    const Read w = ReadNumber(b, p.width, cut), h = ReadNumber(b, p.height, cut);
    const Read m = IsBitmapFormat(p.shape.format) ? Read{true, 1} : ReadNumber(b, p.maxVal, cut);
    if (!w.present || !h.present || !m.present) return o;
    if (!IsBitmapFormat(p.shape.format) && m.value == 0) return o;
    o.open = 0;
    o.width = w.value;
    o.height = h.value;
    o.bits = BitsFor(p.shape.format, m.value);
    o.bpp = IsColourFormat(p.shape.format) ? 24 : o.bits;
    o.flags = IsBitmapFormat(p.shape.format) ? 0x44 : IsColourFormat(p.shape.format) ? 0x10 : o.bits == 1 ? 0x04 : 0x02;
    const uint32_t outMax = (1u << o.bits) - 1;
    const PnmToken &last = IsBitmapFormat(p.shape.format) ? p.height : p.maxVal;
    const uint32_t headerEnd = (last.end < cut ? last.end : cut) + 1;
    const uint32_t spp = IsColourFormat(p.shape.format) ? 3 : 1;

    for (uint32_t y = 0; y < o.height; ++y) {
        std::vector<uint32_t> samples;
        uint32_t pos = headerEnd;
        bool ok = true;
        if (IsPlainFormat(p.shape.format)) {
            const bool oneChar = o.bits == 1;
            for (uint32_t i = 0; i < o.width * spp && ok; ++i) {
                const PnmToken &t = p.samples[(y * o.width) * spp + i];
                const Read r = ReadNumber(b, t, cut);
                ok = r.present;
                samples.push_back(Scaled(r.value, m.value, outMax));
                pos = (t.end < cut ? t.end : cut) + (oneChar ? 0 : 1);
            }
        } else if (p.shape.format == 4) {
            const uint32_t rowBytes = (o.width + 7) / 8;
            const uint32_t at = p.rasterStart + y * rowBytes;
            ok = rowBytes == 0 || at + rowBytes <= cut;
            for (uint32_t x = 0; x < o.width && ok; ++x)
                samples.push_back((uint8_t(b[at + x / 8]) >> (7 - x % 8)) & 1);
            pos = at + rowBytes;
        } else {
            const uint32_t bps = m.value > 255 ? 2 : 1;
            const uint32_t rowBytes = o.width * spp * bps;
            const uint32_t at = p.rasterStart + y * rowBytes;
            ok = rowBytes == 0 || at + rowBytes <= cut;
            for (uint32_t i = 0; i < o.width * spp && ok; ++i) {
                const uint32_t v = bps == 2 ? uint8_t(b[at + 2 * i]) << 8 | uint8_t(b[at + 2 * i + 1])
                                            : uint8_t(b[at + i]);
                samples.push_back(Scaled(v, m.value, outMax));
            }
            pos = at + rowBytes;
        }
        if (!ok) {
            o.fails.push_back(SO_FAIL_SHORTDATA);
            o.lastRead = -1;
            return o;
        }
        o.lines.push_back(Pack(samples, p.shape.format, o.bits, o.width));
        o.positions.push_back(o.width == 0 ? headerEnd : pos);
    }
    o.complete = true;
    return o;
}

// ---------------------------------------------------------------- host

struct Session {
    Outcome out;
    std::vector<IoCall> io;
    std::vector<Step> steps;
};

// How the host behaves with one file: short reads, where it stops, which
// line it saves after. The same for both builds.
struct HostPlan {
    uint32_t readLimit = 0; // 0: whole reads
    uint64_t stopBits = 0;  // bit k: stop after line k+1
    uint32_t saveAfter = 0; // 0: no save
};

constexpr uint32_t kUser1 = 0x0BADF11E, kUser2 = 0x5EED0001;

// Reads the file to its end or failure (the position saved after every
// line), then restores the chosen line's position on the same instance and
// reads on from there.
Session RunHost(const Filter &f, const PnmFile &p, uint32_t cut, const HostPlan &plan) {
    Session s;
    MemoryFile file(std::vector<uint8_t>(p.bytes.begin(), p.bytes.begin() + cut));
    if (plan.readLimit != 0) {
        const uint32_t limit = plan.readLimit;
        file.faults.readLimit = [limit](uint32_t call, uint32_t wanted) {
            const uint32_t n = (call * 2654435761u >> 7) % limit + 1;
            return n < wanted ? n : wanted;
        };
    }
    DriverOptions opt;
    opt.fileType = static_cast<uint16_t>(VW_FILETYPE_PBM + (p.shape.format - 1) % 3);
    opt.fixedUserWords = true;
    opt.user1 = kUser1;
    opt.user2 = kUser2;
    opt.keepTranscript = true;
    Driver d(f, file, opt);
    Recorder &rec = d.rec();
    Outcome &o = s.out;
    SaveData saved{};
    bool restored = false;
    uint32_t passEnd = 0; // the reads the current pass may make
    d.hooks.answer = [&](uint32_t kind, uint32_t seen) {
        if (kind != SO_BOUNDARY_LINE || restored) return 0;
        const SaveData here = d.Save();
        o.positions.push_back(here.dwSavePos);
        if (seen == plan.saveAfter) saved = here;
        return seen <= 64 && (plan.stopBits >> (seen - 1) & 1) ? 1 : 0;
    };
    d.hooks.next = [&](ReadEnd e) {
        if (passEnd == 0) passEnd = rec.desc.dwHeight + 3;
        if (e == ReadEnd::kStopped && d.reads() < passEnd) return Move::kGoOn;
        if (restored) return Move::kEnd;
        o.lastRead = d.lastRead();
        o.lines = rec.lines;
        o.fails = rec.fails;
        o.complete = rec.endNotices != 0;
        if (saved.wLinesDone == 0) return Move::kEnd;
        rec.Clear();
        restored = true;
        passEnd = d.reads() + 3;
        return d.Restore(saved) == 0 ? Move::kGoOn : Move::kEnd;
    };
    d.Run();
    o.open = d.openResult();
    if (o.open != 0) {
        o.fails = rec.fails;
    } else {
        o.width = rec.desc.dwWidth;
        o.height = rec.desc.dwHeight;
        o.flags = rec.desc.dwFlags;
        o.bpp = rec.desc.dwBitsPerPixel;
        o.bits = d.instance()->proc()->ProcData.wBits;
    }
    if (restored) {
        o.restored = true;
        o.linesAfterRestore = rec.lines;
        o.failsAfterRestore = rec.fails;
        o.completeAfterRestore = rec.endNotices != 0;
    }
    d.Down();
    s.steps = std::move(d.transcript());
    s.io = file.log;
    return s;
}

// The expectation of the restore step, from the first pass's.
void ExpectRestore(Outcome &o, const HostPlan &plan) {
    if (o.open != 0 || plan.saveAfter == 0 || plan.saveAfter > o.lines.size()) return;
    o.restored = true;
    if (o.complete) {
        o.linesAfterRestore.assign(o.lines.begin() + plan.saveAfter, o.lines.end());
        o.completeAfterRestore = true;
    } else {
        o.failsAfterRestore = {SO_FAIL_SHORTDATA}; // the failure is sticky
    }
}

// ---------------------------------------------------------------- report

std::string Escape(const std::string &b, uint32_t cut) {
    std::string s;
    for (uint32_t i = 0; i < cut && i < b.size(); ++i) {
        const uint8_t c = uint8_t(b[i]);
        if (c >= 32 && c < 127 && c != '\\') {
            s += static_cast<char>(c);
        } else {
            char e[8];
            std::snprintf(e, sizeof e, "\\x%02x", c);
            s += e;
        }
        if (s.size() > 600) return s + "...";
    }
    return s;
}

// The first difference between two outcomes, or "".
std::string Diff(const Outcome &have, const Outcome &want) {
    std::ostringstream m;
    auto lines = [&](const char *what, const Lines &h, const Lines &w) {
        if (h == w) return;
        m << what << ": have " << h.size() << " lines, want " << w.size() << "; ";
        for (size_t i = 0; i < h.size() && i < w.size(); ++i)
            if (h[i] != w[i]) {
                m << "line " << i << ": have " << Hex(h[i]) << ", want " << Hex(w[i]) << "; ";
                break;
            }
    };
    auto codes = [](const std::vector<uint32_t> &v) {
        std::string s;
        for (uint32_t c : v) s += std::to_string(c) + " ";
        return s;
    };
    if (have.open != want.open) m << "open: have " << have.open << ", want " << want.open << "; ";
    if (have.fails != want.fails)
        m << "SoFail codes: have [" << codes(have.fails) << "], want [" << codes(want.fails) << "]; ";
    if (have.open == 0 && want.open == 0) {
        if (have.width != want.width || have.height != want.height || have.flags != want.flags ||
            have.bpp != want.bpp || have.bits != want.bits)
            m << "description: have " << have.width << "x" << have.height << " flags " << have.flags
              << " bpp " << have.bpp << " bits " << have.bits << ", want " << want.width << "x"
              << want.height << " flags " << want.flags << " bpp " << want.bpp << " bits "
              << want.bits << "; ";
        lines("lines", have.lines, want.lines);
        if (have.positions != want.positions) {
            for (size_t i = 0; i < have.positions.size() && i < want.positions.size(); ++i)
                if (have.positions[i] != want.positions[i]) {
                    m << "position after line " << i << ": have " << have.positions[i]
                      << ", want " << want.positions[i] << "; ";
                    break;
                }
            if (have.positions.size() != want.positions.size())
                m << "positions: have " << have.positions.size() << ", want "
                  << want.positions.size() << "; ";
        }
        if (have.complete != want.complete)
            m << "complete: have " << have.complete << ", want " << want.complete << "; ";
        if (have.lastRead != want.lastRead)
            m << "last read: have " << have.lastRead << ", want " << want.lastRead << "; ";
        if (have.restored != want.restored)
            m << "restored: have " << have.restored << ", want " << want.restored << "; ";
        lines("lines after restore", have.linesAfterRestore, want.linesAfterRestore);
        if (have.failsAfterRestore != want.failsAfterRestore)
            m << "SoFail after restore: have [" << codes(have.failsAfterRestore) << "], want ["
              << codes(want.failsAfterRestore) << "]; ";
        if (have.completeAfterRestore != want.completeAfterRestore)
            m << "complete after restore: have " << have.completeAfterRestore << ", want "
              << want.completeAfterRestore << "; ";
    }
    return m.str();
}

uint64_t EnvOr(const char *name, uint64_t fallback) {
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 0) : fallback;
}

TEST(RandomDecode, MatchesIndependentExpectationOnBothBuilds) {
    const Filter *fast = &LoadedFilter(VS_PBM_LIBRARY_PATH);
    const Filter *ref = &LoadedFilter(VS_PBM_REF_LIBRARY_PATH);
    const uint64_t seed = EnvOr(
        "VS_PBM_RANDOM_SEED",
        static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    const uint64_t files = EnvOr("VS_PBM_RANDOM_FILES", 20000);
    std::printf("VS_PBM_RANDOM_SEED=%llu VS_PBM_RANDOM_FILES=%llu\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(files));
    PnmGenerator gen(seed);
    uint32_t opened = 0, cutShort = 0, failedHeaders = 0;
    for (uint64_t i = 0; i < files; ++i) {
        const PnmFile p = MakeFile(gen);
        const uint32_t size = static_cast<uint32_t>(p.bytes.size());
        const uint32_t cut = gen.Chance(0.35) ? gen.Pick(0, size) : size;
        HostPlan plan;
        if (gen.Chance(0.3)) plan.readLimit = gen.Pick(1, 64);
        plan.stopBits = gen.Chance(0.5) ? (uint64_t{gen.Pick(0, 0xFFFFFFFFu)} << 32 | gen.Pick(0, 0xFFFFFFFFu)) : 0;
        plan.saveAfter = gen.Chance(0.5) && p.shape.height > 0 ? gen.Pick(1, p.shape.height) : 0;

        Outcome want = Expect(p, cut);
        ExpectRestore(want, plan);
        const Session a = RunHost(*fast, p, cut, plan);
        const Session b = RunHost(*ref, p, cut, plan);
        opened += want.open == 0;
        cutShort += want.open == 0 && !want.complete;
        failedHeaders += want.open != 0;

        std::string why;
        const std::string da = Diff(a.out, want), db = Diff(b.out, want);
        if (!da.empty()) why += "library: " + da + "\n";
        if (!db.empty()) why += "reference build: " + db + "\n";
        // The library against its reference build.
        for (const std::string &d : {FirstDifference("host file call", a.io, b.io),
                                     FirstDifference("host step", a.steps, b.steps)})
            if (!d.empty()) why += d + "\n";
        if (!why.empty()) {
            FAIL() << "seed " << seed << ", file " << i << " (P" << p.shape.format << " " << p.shape.width << "x"
                   << p.shape.height << " max " << p.shape.maxVal << ", " << size << " bytes cut at " << cut
                   << ", read limit " << plan.readLimit << ", stops 0x" << std::hex << plan.stopBits
                   << std::dec << ", save after " << plan.saveAfter << ")\n"
                   << why << "file: \"" << Escape(p.bytes, cut) << "\"";
        }
    }
    // The generator must reach every outcome, or the test proves little.
    if (files < 1000) return;
    EXPECT_GT(opened, files / 2);
    EXPECT_GT(cutShort, files / 50);
    EXPECT_GT(failedHeaders, files / 100);
}

} // namespace
