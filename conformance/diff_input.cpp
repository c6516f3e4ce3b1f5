// diff_input.cpp - valid files and their mutations for the differential.
#include "diff_input.h"

#include <algorithm>

namespace conf {

namespace {

constexpr char kWhite[] = {' ', '\t', '\n', '\r'};

// ---------------------------------------------------------------- valid files

// Mostly small images; a few up to 300 x 300.
uint32_t Dimension(Rng &rng) {
    const uint64_t tier = rng.Pick(0, 99);
    if (tier < 60) return static_cast<uint32_t>(rng.Pick(1, 8));
    if (tier < 90) return static_cast<uint32_t>(rng.Pick(1, 40));
    if (tier < 98) return static_cast<uint32_t>(rng.Pick(1, 120));
    return static_cast<uint32_t>(rng.Pick(1, 300));
}

// Every class of maximum value the filter treats apart, and their edges.
uint32_t Maxval(Rng &rng) {
    switch (rng.Pick(0, 9)) {
    case 0: return 1;
    case 1: return static_cast<uint32_t>(rng.Pick(2, 15));
    case 2: return rng.Chance(50) ? 15 : 16;
    case 3:
    case 4: return static_cast<uint32_t>(rng.Pick(16, 255));
    case 5: return 255;
    case 6: return rng.Chance(50) ? 256 : static_cast<uint32_t>(rng.Pick(256, 4095));
    case 7: return static_cast<uint32_t>(rng.Pick(256, 65535));
    default: return 65535;
    }
}

// What both readers take alike: comments and runs of whitespace between
// numbers, leading zeros, P1 bits run together. What netpbm does not take is
// off: anything before or inside the magic, samples above the maximum value,
// data after the image (a CR LF after a raw header leaves its last byte
// there).
vshost::PnmStyle ValidStyle() {
    vshost::PnmStyle style;
    style.gapBeforeLetter = 0;
    style.lowerCaseLetter = 0;
    style.gapAfterLetter = 0;
    style.zeroBeforeFormat = 0;
    style.aboveMax = 0;
    style.trailing = 0;
    style.crlfAfterRaw = 0;
    return style;
}

// netpbm reads every grey map sample as a whole number and wants whitespace
// after the last plain sample, but the generator may run one-character
// samples together (the filter reads those one by one) and may end the image
// on a sample or on a comment (netpbm takes a "#" there for the start of a
// further image). Grey map samples of maximum value 1 get a space between
// them where there was nothing, and a plain image ends in a line feed.
void EndLikeNetpbm(vshost::PnmFile &f) {
    if (!vshost::IsPlainFormat(f.shape.format) || f.samples.empty()) return;
    const bool spaced = f.shape.format == 2;
    std::string out = f.bytes.substr(0, f.samples.front().start);
    uint32_t from = f.samples.front().start;
    for (size_t i = 0; i < f.samples.size(); ++i) {
        vshost::PnmToken &t = f.samples[i];
        out.append(f.bytes, from, t.start - from); // the gap as written
        if (spaced && i > 0 && t.start == from) out += ' ';
        const uint32_t start = static_cast<uint32_t>(out.size());
        out.append(f.bytes, t.start, t.end - t.start);
        from = t.end;
        t.start = start;
        t.end = static_cast<uint32_t>(out.size());
    }
    out += '\n';
    f.bytes = std::move(out);
    f.imageEnd = static_cast<uint32_t>(f.bytes.size());
}

// ---------------------------------------------------------------- mutations

// A replacement of bytes [start, end) of the valid file.
struct Edit {
    uint32_t start, end;
    std::string text;
    const char *what;
};

// Numbers that cross the limits of either reader.
const char *const kEdgeNumbers[] = {
    "0", "1", "2", "15", "16", "255", "256", "65535", "65536", "70000", "2147483647",
    "2147483648", "4294967295", "4294967296", "4294967297", "4294967551", "8589934600",
    "18446744073709551615", "000000000001", "99999999999999999999999",
};

class Mutator {
public:
    Mutator(Rng &rng, const vshost::PnmFile &v)
        : rng_(rng), v_(v), header_{v.format, v.width, v.height, v.maxVal}, format_(v.shape.format),
          maxval_(v.shape.maxVal) {}

    DiffCase Make() {
        DiffCase c;
        c.bytes = v_.bytes;
        if (rng_.Chance(15)) {
            c.mutation = "none";
            return c;
        }
        std::vector<Edit> edits;
        for (uint64_t n = rng_.Pick(1, 2); n > 0; --n) edits.push_back(Pick());
        // Applied from the back, and only where they do not overlap.
        std::sort(edits.begin(), edits.end(), [](const Edit &a, const Edit &b) { return a.start > b.start; });
        uint32_t limit = UINT32_MAX;
        for (const Edit &e : edits) {
            if (e.end > limit || e.end > c.bytes.size()) continue;
            c.bytes.replace(e.start, e.end - e.start, e.text);
            limit = e.start;
            Label(c, e.what);
        }
        if (rng_.Chance(12)) Noise(c);
        if (rng_.Chance(15)) Tail(c);
        if (rng_.Chance(6)) {
            c.failRead = true;
            Label(c, "read fails at end");
        }
        if (c.mutation.empty()) c.mutation = "none";
        return c;
    }

private:
    static void Label(DiffCase &c, const std::string &what) {
        c.mutation += (c.mutation.empty() ? "" : ", ") + what;
    }

    uint32_t Size() const { return static_cast<uint32_t>(v_.bytes.size()); }

    Edit Pick() {
        switch (rng_.Pick(0, 9)) {
        case 0: return Magic();
        case 1:
        case 2: return HeaderNumber();
        case 3: return HeaderChar();
        case 4: return HeaderGap();
        case 5:
        case 6: return Sample();
        case 7: return SampleGap();
        case 8: return Cut();
        default: return Bytes();
        }
    }

    const vshost::PnmToken &AnyHeaderNumber() {
        return header_[rng_.Pick(1, vshost::IsBitmapFormat(format_) ? 2 : 3)];
    }

    Edit Magic() {
        const uint32_t p = v_.letter, d = header_[0].start;
        switch (rng_.Pick(0, 9)) {
        case 0: return {p, p + 1, "p", "lower-case magic"};
        case 1: return {0, 0, rng_.Chance(50) ? " \n" : "\n", "whitespace before magic"};
        case 2: return {0, 0, "# c\n", "comment before magic"};
        case 3: return {d, d, rng_.Chance(50) ? " " : "\n\t", "whitespace after P"};
        case 4: return {d, d, "#c\n", "comment after P"};
        case 5: return {d, d, std::string(rng_.Pick(1, 3), '0'), "leading zeros in format"};
        case 6: return {d, d + 1, std::string(1, "0789"[rng_.Pick(0, 3)]), "other format digit"};
        case 7: return {d + 1, d + 1, "#c", "comment right after format digit"};
        case 8: return {d + 1, header_[1].start, "", "format digit run into width"};
        default: return {d, d + 1, std::to_string(rng_.Pick(1, 6)), "format digit changed"};
        }
    }

    Edit HeaderNumber() {
        const vshost::PnmToken &t = AnyHeaderNumber();
        return {t.start, t.end, kEdgeNumbers[rng_.Pick(0, sizeof kEdgeNumbers / sizeof *kEdgeNumbers - 1)],
                "header number replaced"};
    }

    std::string OddChar() {
        switch (rng_.Pick(0, 5)) {
        case 0: return "#";
        case 1: return "\f";
        case 2: return "\v";
        case 3: return std::string(1, static_cast<char>(rng_.Pick('0', '9')));
        case 4: return std::string(1, "x+-.!/:"[rng_.Pick(0, 6)]);
        default: return std::string(1, static_cast<char>(rng_.Pick(0, 255)));
        }
    }

    // A comment of bytes that end nothing but may look as if they did: NUL,
    // form feed, vertical tab, "#", bytes above 127.
    std::string OddComment() {
        static const char kOdd[] = {'\0', '\f', '\v', '#', 'x', '\x80', '\xff'};
        std::string c = "#";
        for (uint64_t n = rng_.Pick(1, 6); n > 0; --n) c += kOdd[rng_.Pick(0, sizeof kOdd - 1)];
        return c + (rng_.Chance(50) ? "\n" : "\r");
    }

    Edit HeaderChar() {
        const vshost::PnmToken &t = rng_.Chance(20) ? header_[0] : AnyHeaderNumber();
        const uint32_t at = static_cast<uint32_t>(rng_.Pick(t.start, t.end));
        return {at, at, OddChar(), "byte inside header number"};
    }

    // The whitespace after a header number: run together, or an odd separator.
    Edit HeaderGap() {
        const uint32_t last = vshost::IsBitmapFormat(format_) ? 2 : 3;
        const uint32_t i = static_cast<uint32_t>(rng_.Pick(0, last));
        const uint32_t from = header_[i].end;
        const uint32_t to = i < last ? header_[i + 1].start : from + 1;
        const std::string with[] = {"", "\f", "\v", "#c\n", "\r\n", " #c\n", " " + OddComment()};
        return {from, std::min(to, Size()), with[rng_.Pick(0, 6)], "separator after header number"};
    }

    std::string BigSample() {
        const uint32_t m = maxval_;
        switch (rng_.Pick(0, 4)) {
        case 0: return std::to_string(uint64_t{m} + 1);
        case 1: return std::to_string(rng_.Pick(uint64_t{m} + 1, uint64_t{m} * 4 + 300));
        case 2: return kEdgeNumbers[rng_.Pick(0, sizeof kEdgeNumbers / sizeof *kEdgeNumbers - 1)];
        case 3: return "0000" + std::to_string(rng_.Pick(0, m));
        default: return std::to_string(rng_.Pick(4294967296ull, 99999999999ull));
        }
    }

    Edit Sample() {
        if (v_.samples.empty()) return RawSample();
        const vshost::PnmToken &t = v_.samples[rng_.Pick(0, v_.samples.size() - 1)];
        switch (rng_.Pick(0, 4)) {
        case 0:
        case 1: return {t.start, t.end, BigSample(), "sample replaced"};
        case 2: {
            const uint32_t at = static_cast<uint32_t>(rng_.Pick(t.start, t.end));
            return {at, at, OddChar(), "byte inside sample"};
        }
        case 3: return {t.start, t.end, std::string(1, "\v\fx2"[rng_.Pick(0, 3)]), "odd sample"};
        default: {
            // The file ends right after the last sample.
            const vshost::PnmToken &last = v_.samples.back();
            return {last.end, Size(), "", "no terminator after last sample"};
        }
        }
    }

    Edit RawSample() {
        if (v_.rasterStart >= Size()) return Cut();
        const uint32_t at = static_cast<uint32_t>(rng_.Pick(v_.rasterStart, Size() - 1));
        return {at, at + 1, std::string(1, static_cast<char>(rng_.Pick(0, 255))), "raster byte changed"};
    }

    Edit SampleGap() {
        if (v_.samples.size() < 2) return HeaderGap();
        const uint64_t i = rng_.Pick(0, v_.samples.size() - 2);
        const uint32_t from = v_.samples[i].end, to = v_.samples[i + 1].start;
        const std::string with[] = {"", "\f", "\v", "#c\n", " #c\n", "\v ", " " + OddComment()};
        return {from, to, with[rng_.Pick(0, 6)], "separator between samples"};
    }

    Edit Cut() {
        const uint32_t at = rng_.Chance(50) ? static_cast<uint32_t>(rng_.Pick(0, Size()))
                                            : Size() - static_cast<uint32_t>(rng_.Pick(0, std::min(3u, Size())));
        return {at, Size(), "", "cut short"};
    }

    Edit Bytes() {
        const uint32_t at = static_cast<uint32_t>(rng_.Pick(0, Size()));
        const std::string b(1, static_cast<char>(rng_.Pick(0, 255)));
        if (at == Size() || rng_.Chance(40)) return {at, at, b, "byte inserted"};
        if (rng_.Chance(50)) return {at, at + 1, "", "byte deleted"};
        return {at, at + 1, b, "byte replaced"};
    }

    void Noise(DiffCase &c) {
        for (uint64_t n = rng_.Pick(1, 3); n > 0 && !c.bytes.empty(); --n) {
            const uint64_t at = rng_.Pick(0, c.bytes.size() - 1);
            c.bytes[at] = static_cast<char>(c.bytes[at] ^ (1u << rng_.Pick(0, 7)));
        }
        Label(c, "bits flipped");
    }

    void Tail(DiffCase &c) {
        switch (rng_.Pick(0, 3)) {
        case 0: c.bytes += std::string(rng_.Pick(1, 4), kWhite[rng_.Pick(0, 3)]); Label(c, "whitespace appended"); break;
        case 1: c.bytes += static_cast<char>(rng_.Pick(0, 255)); Label(c, "byte appended"); break;
        case 2: {
            c.bytes += MakeValidFile(rng_).bytes;
            Label(c, "second image appended");
            break;
        }
        default:
            c.bytes.resize(c.bytes.size() - std::min<size_t>(c.bytes.size(), rng_.Pick(1, 8)));
            Label(c, "last bytes cut");
            break;
        }
    }

    Rng &rng_;
    const vshost::PnmFile &v_;
    const vshost::PnmToken header_[4]; // format, width, height, maximum value (empty for bitmaps)
    const uint32_t format_, maxval_;
};

} // namespace

vshost::PnmFile MakeValidFile(Rng &rng) {
    vshost::PnmShape shape;
    shape.format = static_cast<uint32_t>(rng.Pick(1, 6));
    shape.width = Dimension(rng);
    shape.height = Dimension(rng);
    if (rng.Chance(1)) {
        // Now and then more pixels in a line, or more lines, than the filter
        // counts; netpbm reads them.
        shape.format = rng.Chance(50) ? 4 : 5;
        const bool wide = rng.Chance(50);
        shape.width = static_cast<uint32_t>(wide ? rng.Pick(65536, 70000) : rng.Pick(1, 3));
        shape.height = static_cast<uint32_t>(wide ? rng.Pick(1, 2) : rng.Pick(65536, 70000));
    }
    shape.maxVal = vshost::IsBitmapFormat(shape.format) ? 1 : Maxval(rng);
    vshost::PnmFile f = vshost::PnmGenerator(rng.Next()).Make(shape, ValidStyle());
    EndLikeNetpbm(f);
    return f;
}

DiffCase MakeCase(uint64_t runSeed, uint64_t index) {
    Rng rng(runSeed ^ (index * 0xD1B54A32D192ED03ull));
    rng.Next();
    const vshost::PnmFile v = MakeValidFile(rng);
    return Mutator(rng, v).Make();
}

} // namespace conf
