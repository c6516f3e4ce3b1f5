// pnm_generator.h - random PNM files of all six formats, written with random
// whitespace and comments, with a record of where every number lies: a test
// works out from it what a reader must make of the file or of any cut of it,
// and a mutator knows where to strike.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vshost {

// A number as written: its characters are bytes [start, end) of the file.
struct PnmToken {
    uint32_t start = 0, end = 0;
    bool empty() const { return start == end; }
};

// The image a file holds.
struct PnmShape {
    uint32_t format = 1; // 1 to 6 for P1 to P6
    uint32_t width = 0, height = 0;
    uint32_t maxVal = 1; // the header's maximum value; 1 for bitmaps, which have none
};

constexpr bool IsPlainFormat(uint32_t f) { return f >= 1 && f <= 3; }
constexpr bool IsBitmapFormat(uint32_t f) { return f == 1 || f == 4; }
constexpr bool IsColourFormat(uint32_t f) { return f == 3 || f == 6; }
constexpr uint32_t SamplesPerPixel(uint32_t f) { return IsColourFormat(f) ? 3 : 1; }
// Plain samples the filter reads one character each: bitmaps, and grey maps
// of maximum value 1.
constexpr bool HasOneCharSamples(const PnmShape &s) {
    return s.format == 1 || (s.format == 2 && s.maxVal <= 1);
}

// How a file is written: each field is the chance of its feature at each
// place it may stand. Every file reads as its tokens say unless oddSamples
// is set.
struct PnmStyle {
    double gapBeforeLetter = 0.2;  // whitespace and comments before the magic
    double lowerCaseLetter = 0.5;  // "p" for "P"
    double gapAfterLetter = 0.1;   // whitespace and comments between the letter and the format
    double zeroBeforeFormat = 0.1; // "P06"
    double comment = 0.12;         // a comment in a gap between numbers
    double longWhite = 0.03;       // a gap of up to 300 whitespace bytes
    double leadingZeros = 0.03;    // a plain sample written with leading zeros
    double denseBits = 0.3;        // one-character samples written with no gaps between them
    double aboveMax = 0.1;         // a sample above the maximum value, which readers clamp
    double crlfAfterRaw = 0.1;     // a raw header ended by CR LF, whose LF is the first raster byte
    double trailing = 0.1;         // bytes after the image, which no reader takes
    // Plain samples with bytes that are not digits: letters and form feeds,
    // which the filter reads as digits, "#" inside a number and, as a
    // one-character sample, a "#" that opens a comment. The tokens then give
    // the bytes written, not how they read.
    double oddSamples = 0;
};

// A generated file and where its parts lie.
struct PnmFile {
    std::string bytes;
    PnmShape shape;
    uint32_t letter = 0;           // the offset of the "P" or "p"
    PnmToken format, width, height, maxVal; // maxVal empty for bitmaps
    std::vector<PnmToken> samples; // plain formats: every sample, in file order
    uint32_t rasterStart = 0;      // raw formats: the first raster byte
    uint32_t imageEnd = 0;         // where the image ends: the bytes after it are no reader's
    std::vector<uint8_t> Data() const { return {bytes.begin(), bytes.end()}; }
    std::string Describe() const;  // "P5 3x4 max 255, 23 bytes"
};

class PnmGenerator {
public:
    explicit PnmGenerator(uint64_t seed) : rng_(seed) {}

    PnmFile Make(const PnmShape &shape, const PnmStyle &style = {});

    // Random choices for the callers' own picks of shapes and host behaviour.
    uint32_t Pick(uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng_); }
    bool Chance(double p) { return p > 0 && std::bernoulli_distribution(p)(rng_); }
    // A maximum value of any scaling class: 1, 2 to 15, 16 to 254, 255, two
    // bytes, and for plain formats beyond two bytes; 1 for a bitmap.
    uint32_t PickMaxVal(uint32_t format);
    // A width whose lines end on and around the reader's 2048-byte refills.
    uint32_t PickRefillWidth();

private:
    PnmToken Number(std::string &s, const std::string &digits);
    std::string Gap(bool mayBeEmpty);
    std::string Comment();
    uint32_t SampleValue(uint32_t limit, uint32_t maxVal);
    std::string OneCharSample();
    std::string NumberSample(uint32_t maxVal);
    void PlainRaster(PnmFile &p);
    void RawRaster(PnmFile &p);

    std::mt19937_64 rng_;
    PnmStyle style_;
};

} // namespace vshost
