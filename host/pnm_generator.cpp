/*
 * Builds a random PNM file by appending to one byte string and noting offsets as it goes. Make
 * writes the header, then hands over to the plain or the raw raster writer. Offsets stay right
 * because bytes are only ever added at the end. All choices draw from one seeded engine, so
 * adding, dropping or reordering a draw changes what a given seed produces from there on.
 */
#include "pnm_generator.h"

namespace vshost {

namespace {

// The picks from this array use the fixed range 0 to 3, so a change in its length must be made
// there too.
constexpr char kWhite[] = {' ', '\t', '\n', '\r'};

// Widths around which lines and pixels straddle the 2048-byte refills.
constexpr uint32_t kRefillEdges[] = {1,    7,    8,    9,    15,   16,   17,   341,  342,  512, 682,
                                     683,  1023, 1024, 1025, 2047, 2048, 2049, 4095, 4096, 4097};

// Plain samples that are no decimal numbers: non-digits read as digits, and
// (as one character) a "#" that opens a comment.
constexpr const char kOddNumbers[] = "1#2\f3\v4";
constexpr const char kOddChars[] = "x29#\f\v";

} // namespace

std::string PnmFile::Describe() const {
    return "P" + std::to_string(shape.format) + " " + std::to_string(shape.width) + "x" +
           std::to_string(shape.height) + " max " + std::to_string(shape.maxVal) + ", " +
           std::to_string(bytes.size()) + " bytes";
}

uint32_t PnmGenerator::PickMaxVal(uint32_t format) {
    if (IsBitmapFormat(format)) return 1;
    // Only plain formats can draw 6, the case beyond 65535: a raw sample has at most two bytes.
    switch (Pick(0, IsPlainFormat(format) ? 6 : 5)) {
    case 0: return 1;
    case 1: return Pick(2, 15);
    case 2: return Pick(16, 254);
    case 3: return 255;
    case 4: return Pick(256, 65535);
    case 5: return Chance(0.5) ? 65535 : Pick(256, 1023);
    default:
        switch (Pick(0, 2)) {
        case 0: return 4294967295u;
        case 1: return Pick(65536, 100000000);
        default: return Pick(65536, 4294967295u);
        }
    }
}

uint32_t PnmGenerator::PickRefillWidth() {
    // Lands on an edge or one to either side: 2048 gives 2047, 2048 or 2049. The entry 1 can give
    // width 0, an image with no samples.
    return kRefillEdges[Pick(0, sizeof kRefillEdges / sizeof kRefillEdges[0] - 1)] + Pick(0, 2) - 1;
}

PnmToken PnmGenerator::Number(std::string &s, const std::string &digits) {
    PnmToken t{static_cast<uint32_t>(s.size()), 0};
    s += digits;
    t.end = static_cast<uint32_t>(s.size());
    return t;
}

// Whitespace and comments between numbers: at least one whitespace byte
// first (a "#" right after digits would be a digit), unless the numbers are
// one character each, where a gap may be empty.
std::string PnmGenerator::Gap(bool mayBeEmpty) {
    std::string g;
    if (mayBeEmpty && Chance(0.5)) {
        // A comment may follow a one-character sample directly, with no whitespace before it.
        if (Chance(0.1)) g += Comment();
        return g;
    }
    const uint32_t n = Chance(style_.longWhite) ? Pick(4, 300) : Pick(1, 3);
    for (uint32_t i = 0; i < n; ++i) g += kWhite[Pick(0, 3)];
    if (Chance(style_.comment)) {
        g += Comment();
        // Optional, since the comment's own CR or LF already separates it from what follows.
        if (Chance(0.5)) g += kWhite[Pick(0, 3)];
    }
    return g;
}

std::string PnmGenerator::Comment() {
    std::string c = "#";
    const uint32_t n = Pick(0, 8);
    // The text may hold digits, "P" or another "#", all of which a reader has to skip.
    for (uint32_t i = 0; i < n; ++i) c += static_cast<char>(Pick(32, 126));
    c += Chance(0.5) ? "\n" : "\r";
    return c;
}

// A sample as written: mostly within the maximum value, sometimes above.
uint32_t PnmGenerator::SampleValue(uint32_t limit, uint32_t maxVal) {
    // The test against limit keeps the range from being empty and maxVal + 1 from wrapping. With
    // maxVal 1000 and limit 65535, a sample above the maximum is 1001 to 65535.
    if (maxVal < limit && Chance(style_.aboveMax)) return Pick(maxVal + 1, limit);
    return Pick(0, maxVal < limit ? maxVal : limit);
}

std::string PnmGenerator::OneCharSample() {
    // The index stops at sizeof - 2, the last real character, so the terminating NUL is not
    // picked.
    if (Chance(style_.oddSamples)) return std::string(1, kOddChars[Pick(0, sizeof kOddChars - 2)]);
    const uint32_t v = Chance(style_.aboveMax) ? Pick(2, 9) : Pick(0, 1);
    return std::string(1, static_cast<char>('0' + v));
}

std::string PnmGenerator::NumberSample(uint32_t maxVal) {
    // Starts at 0, 2 or 4 and takes three characters: "1#2", "2\f3" or "3\v4". Each piece begins
    // and ends with a digit.
    if (Chance(style_.oddSamples)) return std::string(kOddNumbers).substr(Pick(0, 2) * 2, 3);
    const std::string zeros(Chance(style_.leadingZeros) ? Pick(1, 7) : 0, '0');
    return zeros + std::to_string(SampleValue(4294967295u, maxVal));
}

void PnmGenerator::PlainRaster(PnmFile &p) {
    std::string &s = p.bytes;
    const bool oneChar = HasOneCharSamples(p.shape);
    // Decided once for the whole raster, and only for one-character samples: longer numbers
    // without gaps would run together.
    const bool dense = oneChar && Chance(style_.denseBits);
    const uint32_t n = p.shape.width * p.shape.height * SamplesPerPixel(p.shape.format);
    // The header's last number is read whole: it needs its terminator.
    s += Gap(false);
    p.samples.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        const bool gap = !dense || Chance(0.03);
        if (i > 0 && gap) s += Gap(oneChar);
        p.samples.push_back(Number(s, oneChar ? OneCharSample() : NumberSample(p.shape.maxVal)));
    }
    // Left out at times, so that the last number can run up to the end of the image. When written,
    // this gap counts as part of the image.
    if (n > 0 && Chance(0.7)) s += Gap(false);
    p.imageEnd = static_cast<uint32_t>(s.size());
}

void PnmGenerator::RawRaster(PnmFile &p) {
    std::string &s = p.bytes;
    // Exactly one byte ends a raw header.
    const bool crlf = Chance(style_.crlfAfterRaw);
    s += crlf ? '\r' : kWhite[Pick(0, 3)];
    p.rasterStart = static_cast<uint32_t>(s.size());
    // The image size does not grow for this byte: in a P5 file of 2x1 the LF and the first sample
    // make up the image, and the second sample lies past imageEnd.
    if (crlf) s += '\n';
    const PnmShape &sh = p.shape;
    const bool wide = sh.maxVal > 255;
    const uint32_t samples = sh.width * sh.height * SamplesPerPixel(sh.format);
    // P4 packs eight pixels to a byte and pads each row: width 9 and height 2 take 2 * 2 = 4
    // bytes. The others take one byte a sample, or two above 255.
    const uint32_t bytes = sh.format == 4 ? (sh.width + 7) / 8 * sh.height : samples * (wide ? 2 : 1);
    p.imageEnd = p.rasterStart + bytes;
    s.reserve(s.size() + bytes);
    if (sh.format == 4) {
        for (uint32_t i = 0; i < bytes; ++i) s += static_cast<char>(Pick(0, 255));
        return;
    }
    for (uint32_t i = 0; i < samples; ++i) {
        const uint32_t v = SampleValue(wide ? 65535 : 255, sh.maxVal);
        // High byte first: 1000 is written as 0x03, 0xE8.
        if (wide) s += static_cast<char>(v >> 8);
        s += static_cast<char>(v & 0xFF);
    }
}

PnmFile PnmGenerator::Make(const PnmShape &shape, const PnmStyle &style) {
    // Kept in the object because Gap and the sample writers read it from there.
    style_ = style;
    PnmFile p;
    p.shape = shape;
    if (IsBitmapFormat(shape.format)) p.shape.maxVal = 1;
    std::string &s = p.bytes;
    if (Chance(style.gapBeforeLetter)) s += Gap(false);
    p.letter = static_cast<uint32_t>(s.size());
    s += Chance(style.lowerCaseLetter) ? "p" : "P";
    if (Chance(style.gapAfterLetter)) s += Gap(false);
    p.format = Number(s, (Chance(style.zeroBeforeFormat) ? "0" : "") + std::to_string(shape.format));
    s += Gap(false);
    p.width = Number(s, std::to_string(shape.width));
    s += Gap(false);
    p.height = Number(s, std::to_string(shape.height));
    if (!IsBitmapFormat(shape.format)) {
        s += Gap(false);
        p.maxVal = Number(s, std::to_string(shape.maxVal));
    }
    // No gap is written before this point, as each raster writer ends the header in its own way.
    if (IsPlainFormat(shape.format))
        PlainRaster(p);
    else
        RawRaster(p);
    // Ended off from a last plain number, so that it stays as it is.
    if (Chance(style.trailing)) s += (IsPlainFormat(shape.format) ? "\n" : "") + std::string(Pick(1, 5), 'z');
    return p;
}

} // namespace vshost
