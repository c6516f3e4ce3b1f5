// diff_input.cpp - valid files and their mutations for the differential.
#include "diff_input.h"

#include <algorithm>

namespace conf {

namespace {

constexpr char kWhite[] = {' ', '\t', '\n', '\r'};

bool IsPlain(uint32_t f) { return f <= 3; }
bool IsBitmap(uint32_t f) { return f == 1 || f == 4; }
bool IsColour(uint32_t f) { return f == 3 || f == 6; }

// ---------------------------------------------------------------- valid files

class Writer {
public:
    explicit Writer(Rng &rng) : rng_(rng) {}

    ValidFile Make() {
        ValidFile v;
        v.format = static_cast<uint32_t>(rng_.Pick(1, 6));
        v.width = Dimension();
        v.height = Dimension();
        v.maxval = IsBitmap(v.format) ? 1 : Maxval();
        std::string &s = v.bytes;
        v.letter = 0;
        s = "P";
        v.header[0] = Token(s, std::to_string(v.format));
        s += Gap();
        v.header[1] = Token(s, std::to_string(v.width));
        s += Gap();
        v.header[2] = Token(s, std::to_string(v.height));
        if (!IsBitmap(v.format)) {
            s += Gap();
            v.header[3] = Token(s, std::to_string(v.maxval));
        } else {
            v.header[3] = {v.header[2].end, v.header[2].end};
        }
        if (IsPlain(v.format)) {
            s += Gap();
            v.rasterStart = static_cast<uint32_t>(s.size());
            PlainRaster(v);
        } else {
            s += kWhite[rng_.Pick(0, 3)]; // one whitespace byte ends a raw header
            v.rasterStart = static_cast<uint32_t>(s.size());
            RawRaster(v);
        }
        return v;
    }

private:
    // Mostly small images; a few up to 300 x 300.
    uint32_t Dimension() {
        const uint64_t tier = rng_.Pick(0, 99);
        if (tier < 60) return static_cast<uint32_t>(rng_.Pick(1, 8));
        if (tier < 90) return static_cast<uint32_t>(rng_.Pick(1, 40));
        if (tier < 98) return static_cast<uint32_t>(rng_.Pick(1, 120));
        return static_cast<uint32_t>(rng_.Pick(1, 300));
    }

    // Every class of maximum value the filter treats apart, and their edges.
    uint32_t Maxval() {
        switch (rng_.Pick(0, 9)) {
        case 0: return 1;
        case 1: return static_cast<uint32_t>(rng_.Pick(2, 15));
        case 2: return rng_.Chance(50) ? 15 : 16;
        case 3:
        case 4: return static_cast<uint32_t>(rng_.Pick(16, 255));
        case 5: return 255;
        case 6: return rng_.Chance(50) ? 256 : static_cast<uint32_t>(rng_.Pick(256, 4095));
        case 7: return static_cast<uint32_t>(rng_.Pick(256, 65535));
        default: return 65535;
        }
    }

    Span Token(std::string &s, const std::string &text) {
        Span t{static_cast<uint32_t>(s.size()), 0};
        s += text;
        t.end = static_cast<uint32_t>(s.size());
        return t;
    }

    std::string Comment() {
        std::string c = "#";
        for (uint64_t i = rng_.Pick(0, 12); i > 0; --i) {
            char ch;
            do ch = static_cast<char>(rng_.Pick(0, 255)); while (ch == '\n' || ch == '\r');
            c += ch;
        }
        return c + (rng_.Chance(70) ? "\n" : "\r");
    }

    // Whitespace, sometimes comments, between header numbers: it starts with
    // whitespace, since a "#" right after digits would be part of the number.
    std::string Gap() {
        std::string g(1, kWhite[rng_.Pick(0, 3)]);
        for (uint64_t i = rng_.Pick(0, 2); i > 0; --i) g += kWhite[rng_.Pick(0, 3)];
        while (rng_.Chance(15)) {
            g += Comment();
            if (rng_.Chance(50)) g += kWhite[rng_.Pick(0, 3)];
        }
        return g;
    }

    std::string SampleGap(bool mayBeEmpty) {
        if (mayBeEmpty && rng_.Chance(50)) return rng_.Chance(3) ? Comment() : "";
        if (rng_.Chance(3)) return Gap();
        return std::string(1, rng_.Chance(80) ? ' ' : kWhite[rng_.Pick(0, 3)]);
    }

    uint32_t Sample(uint32_t maxval) {
        if (rng_.Chance(10)) return rng_.Chance(50) ? 0 : maxval;
        return static_cast<uint32_t>(rng_.Pick(0, maxval));
    }

    void PlainRaster(ValidFile &v) {
        std::string &s = v.bytes;
        const uint64_t n = uint64_t{v.width} * v.height * (IsColour(v.format) ? 3 : 1);
        for (uint64_t i = 0; i < n; ++i) {
            if (i > 0) s += SampleGap(v.format == 1);
            const std::string text = v.format == 1 ? std::string(1, rng_.Chance(50) ? '1' : '0')
                                                   : std::to_string(Sample(v.maxval));
            v.samples.push_back(Token(s, text));
        }
        // netpbm wants a terminator after the last sample.
        s += rng_.Chance(80) ? "\n" : std::string(1, kWhite[rng_.Pick(0, 3)]);
    }

    void RawRaster(ValidFile &v) {
        std::string &s = v.bytes;
        if (v.format == 4) {
            const uint64_t n = uint64_t{(v.width + 7) / 8} * v.height;
            for (uint64_t i = 0; i < n; ++i) s += static_cast<char>(rng_.Pick(0, 255));
            return;
        }
        const bool wide = v.maxval > 255;
        const uint64_t n = uint64_t{v.width} * v.height * (IsColour(v.format) ? 3 : 1);
        for (uint64_t i = 0; i < n; ++i) {
            const uint32_t x = Sample(v.maxval);
            if (wide) s += static_cast<char>(x >> 8);
            s += static_cast<char>(x & 0xFF);
        }
    }

    Rng &rng_;
};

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
    Mutator(Rng &rng, const ValidFile &v) : rng_(rng), v_(v) {}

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

    const Span &AnyHeaderNumber() {
        const uint32_t last = IsBitmap(v_.format) ? 2 : 3;
        return v_.header[rng_.Pick(1, last)];
    }

    Edit Magic() {
        const uint32_t p = v_.letter, d = v_.header[0].start;
        switch (rng_.Pick(0, 9)) {
        case 0: return {p, p + 1, "p", "lower-case magic"};
        case 1: return {0, 0, rng_.Chance(50) ? " \n" : "\n", "whitespace before magic"};
        case 2: return {0, 0, "# c\n", "comment before magic"};
        case 3: return {d, d, rng_.Chance(50) ? " " : "\n\t", "whitespace after P"};
        case 4: return {d, d, "#c\n", "comment after P"};
        case 5: return {d, d, std::string(rng_.Pick(1, 3), '0'), "leading zeros in format"};
        case 6: return {d, d + 1, std::string(1, "0789"[rng_.Pick(0, 3)]), "other format digit"};
        case 7: return {d + 1, d + 1, "#c", "comment right after format digit"};
        case 8: return {d + 1, v_.header[1].start, "", "format digit run into width"};
        default: return {d, d + 1, std::to_string(rng_.Pick(1, 6)), "format digit changed"};
        }
    }

    Edit HeaderNumber() {
        const Span &t = AnyHeaderNumber();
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

    Edit HeaderChar() {
        const Span &t = rng_.Chance(20) ? v_.header[0] : AnyHeaderNumber();
        const uint32_t at = static_cast<uint32_t>(rng_.Pick(t.start, t.end));
        return {at, at, OddChar(), "byte inside header number"};
    }

    // The whitespace after a header number: run together, or an odd separator.
    Edit HeaderGap() {
        const uint32_t i = static_cast<uint32_t>(rng_.Pick(0, IsBitmap(v_.format) ? 2 : 3));
        const uint32_t from = v_.header[i].end;
        const uint32_t to = i < 3 && v_.header[i + 1].start > from ? v_.header[i + 1].start : from + 1;
        const std::string with[] = {"", "\f", "\v", "#c\n", "\r\n", " #c\n"};
        return {from, std::min(to, Size()), with[rng_.Pick(0, 5)], "separator after header number"};
    }

    std::string BigSample() {
        const uint32_t m = v_.maxval;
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
        const Span &t = v_.samples[rng_.Pick(0, v_.samples.size() - 1)];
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
            const Span &last = v_.samples.back();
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
        const std::string with[] = {"", "\f", "\v", "#c\n", " #c\n", "\v "};
        return {from, to, with[rng_.Pick(0, 5)], "separator between samples"};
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
            Rng again(rng_.Next());
            c.bytes += Writer(again).Make().bytes;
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
    const ValidFile &v_;
};

} // namespace

ValidFile MakeValidFile(Rng &rng) { return Writer(rng).Make(); }

DiffCase MakeCase(uint64_t runSeed, uint64_t index) {
    Rng rng(runSeed ^ (index * 0xD1B54A32D192ED03ull));
    rng.Next();
    const ValidFile v = MakeValidFile(rng);
    return Mutator(rng, v).Make();
}

} // namespace conf
