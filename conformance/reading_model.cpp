// reading_model.cpp - the filter's documented reading, byte by byte, with the
// events where it meets a row of docs/compatibility.md.
#include "reading_model.h"

#include <algorithm>
#include <sstream>

namespace conf {

namespace {

using N = NetpbmSide;

// RuleOf indexes this table with the numeric value of a Row, so entry k must describe the k-th
// row. The assertion below catches a missing or extra entry but not two swapped ones; a new row
// has to be inserted at the same place in both lists.
constexpr RowRule kRules[] = {
    {"formfeed_separator", N::kAny},
    {"formfeed_in_header", N::kAny},
    {"vtab_between_samples", N::kRefuses},
    {"hash_after_digits", N::kAny},
    {"hash_after_magic", N::kAny},
    {"comment_between_bits", N::kAlike},
    {"letter_in_width", N::kAny},
    {"letter_as_width", N::kRefuses},
    {"letter_in_sample", N::kAny},
    {"grey_maxval1_run_together", N::kAny},
    {"grey_maxval1_separated", N::kAlike},
    {"comment_before_magic", N::kRefuses},
    {"space_before_magic", N::kRefuses},
    {"lower_case_magic", N::kRefuses},
    {"leading_zero_format", N::kRefuses},
    {"space_after_p", N::kRefuses},
    {"comment_after_p", N::kRefuses},
    {"above_maxval_plain_grey", N::kRefuses},
    {"above_maxval_plain_colour", N::kRefuses},
    {"above_maxval_raw_grey", N::kRefuses},
    {"above_maxval_raw_colour", N::kRefuses},
    {"above_maxval_4bit", N::kRefuses},
    {"bitmap_digit_2", N::kRefuses},
    {"sample_past_2_32", N::kRefuses},
    {"truncating_scale_8bit", N::kAlike},
    {"truncating_scale_4bit", N::kAlike},
    {"last_sample_no_whitespace_grey", N::kRefuses},
    {"last_sample_no_whitespace_colour", N::kRefuses},
    {"trailing_byte", N::kFirstImage},
    {"short_raster", N::kRefuses},
    {"read_fails_inside_number", N::kRefuses},
    {"crlf_after_raw_header", N::kAlike},
    {"raw_16bit_msb_first", N::kAlike},
    {"maxval_0", N::kRefuses},
    {"raw_maxval_above_65535", N::kRefuses},
    {"plain_maxval_above_65535", N::kRefuses},
    {"plain_maxval_2_32_minus_1", N::kRefuses},
    {"width_above_65535", N::kAny},
    {"height_above_65535", N::kAny},
    {"width_0", N::kRefuses},
    {"height_0", N::kRefuses},
    {"header_number_past_2_32", N::kRefuses},
    {"maxval_past_2_32", N::kRefuses},
    {"format_7", N::kRefuses},
    {"numbers_run_together", N::kAny},
};
static_assert(sizeof(kRules) / sizeof(kRules[0]) == kRowCount, "one rule per row");

// These tests take an int so that the -1 of At and Get can be passed straight in; it matches none
// of them. Formfeed and vertical tab are left out here, so in the model they become part of a
// number instead of ending it.
constexpr bool IsWhite(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool IsDigit(int c) { return c >= '0' && c <= '9'; }
constexpr bool IsFormfeedOrVtab(int c) { return c == '\f' || c == '\v'; }
// What netpbm skips between images (C's isspace).
constexpr bool IsNetpbmSpace(int c) { return IsWhite(c) || IsFormfeedOrVtab(c); }

// The documented limits, written out here rather than taken from vs_pbm.h:
// the model reads as the documentation says, independently of the filter,
// so that a change of the filter's limits shows up as disagreements.
constexpr uint32_t kMaxDimension = 65535;
// Exceeding this refuses a raw file. A plain file above it is still read, and only the event is
// noted.
constexpr uint32_t kMaxRawMaxval = 65535;

// One number as the filter's scanner reads it, and where its bytes lie.
struct Number {
    // The whitespace that ends the number is consumed but lies outside the range. When nothing was
    // read, both are the position at the end of the data.
    uint32_t start = 0, end = 0; // its characters, [start, end)
    // Each byte adds its code minus '0', digit or not: "2#5" gives 2, then 20 - 13 = 7, then 75.
    uint32_t value = 0;          // modulo 2^32, as the scanner returns it
    bool missing = false;        // the data ended (or failed) before a first character
    // Needed because the wrapped value alone can look harmless: 4294967297 leaves value 1.
    bool outOfRange = false;     // the value computed without wrap left 0..2^32-1
    bool endedByEof = false;     // the data ended right after its last character
    bool failedInside = false;   // the host's read failed after its first character
};

// Reads a file once. Read moves the result out, so an instance serves for one call, and it keeps a
// reference to the bytes, which must outlive it.
class Model {
public:
    Model(const std::vector<uint8_t> &b, bool failAtEnd) : b_(b), failAtEnd_(failAtEnd) {}

    Reading Read() {
        // The header is parsed first; open_ stays false when it is refused, and the raster is then
        // not touched.
        ReadHeader();
        if (open_) ReadRaster();
        // Events are noted out of file order, since the header's numbers are examined only after
        // the last of them is read. The stable sort keeps events at one position in the order they
        // were noted.
        std::stable_sort(r_.events.begin(), r_.events.end(),
                         [](const Event &x, const Event &y) { return x.pos < y.pos; });
        return std::move(r_);
    }

private:
    uint32_t Size() const { return static_cast<uint32_t>(b_.size()); }
    // Peeks without moving or recording a failed read. Any index past the end gives -1, including
    // the wrapped index of pos_ - 1 at position 0.
    int At(uint32_t i) const { return i < b_.size() ? b_[i] : -1; }
    void Note(uint32_t pos, Row row) { r_.events.push_back({pos, row}); }

    // At the end the position stays put, so further calls keep returning -1. The failure is
    // recorded only when something tries to read past the last byte.
    int Get() {
        if (pos_ < b_.size()) return b_[pos_++];
        if (failAtEnd_) failed_ = true;
        return -1;
    }

    // Whitespace and comments, then one more character (-1 at the end).
    int SkipToToken() {
        for (;;) {
            int c = Get();
            if (IsWhite(c)) continue;
            if (c != '#') return c;
            // A comment ends at the first CR or LF, which is consumed with it. If the data ends
            // inside the comment, the outer loop calls Get again, receives -1 once more and
            // returns it.
            do c = Get(); while (c != '\n' && c != '\r' && c >= 0);
        }
    }

    Number ReadNumber(bool oneChar) {
        Number n;
        int c = SkipToToken();
        // Once the data has ended, every later number also lands here, so ReadHeader can ask for
        // all its numbers in a row and test error_ once.
        if (c < 0) {
            error_ = true;
            n.missing = true;
            n.start = n.end = pos_;
            return n;
        }
        n.start = pos_ - 1;
        n.value = static_cast<uint32_t>(c) - '0';
        int64_t wide = c - '0';
        // A first character below '0' makes the number negative: "-" is 45 - 48 = -3, stored in
        // value as 4294967293.
        n.outOfRange = wide < 0;
        n.end = pos_;
        if (oneChar) return n;
        while (!error_) {
            c = Get();
            if (c < 0) {
                // A number cut off by a plain end of data is complete and keeps its value; one cut
                // off by a failed read sets the sticky error.
                if (failed_) {
                    error_ = true;
                    n.failedInside = true;
                } else {
                    n.endedByEof = true;
                }
                break;
            }
            // Exactly one whitespace byte is consumed, so after the last header number pos_ is on
            // the first raster byte. A "#" does not stop the number.
            if (IsWhite(c)) break;
            n.end = pos_;
            n.value = n.value * 10 + (static_cast<uint32_t>(c) - '0');
            // Stopping at the first excursion makes the flag permanent and keeps wide far from the
            // limits of int64_t, however many digits follow.
            if (!n.outOfRange) {
                wide = wide * 10 + (c - '0');
                n.outOfRange = wide < 0 || wide > int64_t{0xFFFFFFFF};
            }
        }
        return n;
    }

    // netpbm reads a header number as digits up to the first other byte,
    // which it consumes (a "#" with its comment). The filter's number runs
    // on to whitespace: the first byte that is no digit is where they part.
    void NoteHeaderChars(const Number &n) {
        // At most one event per number, at the first byte that is no digit: a width "1x2" is noted
        // at the "x".
        const int c0 = At(n.start);
        if (!IsDigit(c0)) {
            Note(n.start, IsFormfeedOrVtab(c0) ? Row::kFormfeedInHeader : Row::kLetterAsWidth);
            return;
        }
        for (uint32_t i = n.start + 1; i < n.end; ++i) {
            const int c = At(i);
            if (IsDigit(c)) continue;
            Note(i, c == '#'                 ? Row::kHashAfterDigits
                    : IsFormfeedOrVtab(c)    ? Row::kFormfeedInHeader
                                             : Row::kLetterInWidth);
            return;
        }
    }

    // netpbm's magic is the file's first two bytes, "P" and a digit 1..7;
    // its width is read from the byte after that digit on.
    void NoteMagic(uint32_t letter, const Number &fmt) {
        // At most one event comes from here. A format number not directly behind the letter means
        // whitespace or a comment was skipped; otherwise its first two characters decide. "P64" is
        // format 64 to the filter, but P6 with a width starting at 4 to netpbm, so the event lies
        // on the "4".
        if (fmt.missing) return;
        if (fmt.start != letter + 1) {
            Note(letter + 1, IsWhite(At(letter + 1)) ? Row::kSpaceAfterP : Row::kCommentAfterP);
            return;
        }
        const int c0 = At(fmt.start);
        const bool longer = fmt.end > fmt.start + 1;
        if (c0 == '0' && longer) {
            Note(fmt.start, Row::kLeadingZeroFormat);
        } else if (!IsDigit(c0)) {
            Note(fmt.start, IsFormfeedOrVtab(c0) ? Row::kFormfeedInHeader : Row::kLetterAsWidth);
        } else if (longer && c0 >= '1' && c0 <= '7') {
            const int c1 = At(fmt.start + 1);
            Note(fmt.start + 1, c1 == '#'               ? Row::kHashAfterMagic
                                : IsDigit(c1)           ? Row::kNumbersRunTogether
                                : IsFormfeedOrVtab(c1)  ? Row::kFormfeedInHeader
                                                        : Row::kLetterInWidth);
        } else if (!longer && c0 == '7') {
            Note(fmt.end, Row::kFormat7);
        }
    }

    void ReadHeader() {
        if (!b_.empty() && b_[0] != 'P' && b_[0] != 'p') {
            if (IsWhite(b_[0])) Note(0, Row::kSpaceBeforeMagic);
            else if (b_[0] == '#') Note(0, Row::kCommentBeforeMagic);
        }
        const int c = SkipToToken();
        // Unlike a bad format number, this leaves the list of fails empty, and the two refusals
        // compare as different.
        if (c != 'P' && c != 'p') return; // refused, no report
        const uint32_t letter = pos_ - 1;
        if (c == 'p') Note(letter, Row::kLowerCaseMagic);
        const Number fmt = ReadNumber(false);
        NoteMagic(letter, fmt);
        // Only the low 16 bits count: 65541 is 65536 + 5 and passes as format 5. A missing number
        // has value 0 and is refused here.
        const int16_t n = static_cast<int16_t>(fmt.value);
        if (n < 1 || n > 6) {
            r_.outcome.fails.push_back(1); // SoFail(1): not a format number
            return;
        }
        format_ = static_cast<uint32_t>(n);
        const bool bitmap = format_ == 1 || format_ == 4;
        const bool raw = format_ >= 4;
        // All numbers are read before any is judged, so a bad width does not hide events in the
        // height or maximum value.
        const Number w = ReadNumber(false);
        const Number h = ReadNumber(false);
        Number m;
        // Bitmaps carry no maximum value in the file; 1 stands in for it in the raster code and
        // the image.
        m.value = 1;
        if (!bitmap) m = ReadNumber(false);
        bool overflow = false;
        std::vector<const Number *> read = {&fmt, &w, &h};
        if (!bitmap) read.push_back(&m);
        for (const Number *t : read) {
            if (t->failedInside) Note(Size(), Row::kReadFailsInsideNumber);
            // The format number was already handled by NoteMagic. A missing number has no first
            // character, and without this test it would be noted as a letter.
            if (t != &fmt && !t->missing) NoteHeaderChars(*t);
            if (t->outOfRange) {
                overflow = true;
                Note(t->end, t == &m ? Row::kMaxvalPast2To32 : Row::kHeaderNumberPast2To32);
            }
        }
        // This must come after the loop above, or a read that failed inside a header number would
        // leave no event. The refusal adds no SoFail.
        if (error_) return;
        width_ = w.value;
        height_ = h.value;
        maxval_ = m.value;
        bool refused = overflow;
        // 65535 passes and 65536 is refused. The value is the wrapped one, so a width of 2^32 + 1
        // passes this test as 1 and is refused through overflow instead.
        if (width_ > kMaxDimension) refused = true, Note(w.end, Row::kWidthAbove65535);
        if (height_ > kMaxDimension) refused = true, Note(h.end, Row::kHeightAbove65535);
        // A zero dimension is noted but does not refuse: height 0 yields no rows, width 0 yields
        // empty ones, and the raster is complete either way.
        if (width_ == 0) Note(w.end, Row::kWidth0);
        if (height_ == 0) Note(h.end, Row::kHeight0);
        if (!bitmap) {
            if (maxval_ == 0) refused = true, Note(m.end, Row::kMaxval0);
            if (raw && maxval_ > kMaxRawMaxval) refused = true, Note(m.end, Row::kRawMaxvalAbove65535);
            if (!raw && maxval_ > kMaxRawMaxval)
                Note(m.end, maxval_ == 0xFFFFFFFFu ? Row::kPlainMaxval2To32Minus1
                                                   : Row::kPlainMaxvalAbove65535);
        }
        if (refused) return;
        open_ = true;
        // Colour is always 8 bits. Grey depends on the maximum value: 1 gives 1 bit, 2 to 15 give
        // 4, and 16 upwards give 8.
        bits_ = format_ == 3 || format_ == 6 ? 8 : bitmap ? 1 : maxval_ >= 16 ? 8 : maxval_ >= 2 ? 4 : 1;
        if (!bitmap && maxval_ != 255 && bits_ == 8) Note(m.end, Row::kTruncatingScale8bit);
        if (bits_ == 4 && maxval_ != 15) Note(m.end, Row::kTruncatingScale4bit);
        if (raw && !bitmap && maxval_ > 255) Note(m.end, Row::kRaw16bitMsbFirst);
        // Noted for every such file, whatever its samples look like; ReadGreyCharRow adds its own
        // event where samples touch.
        if (format_ == 2 && maxval_ == 1) Note(m.end, Row::kGreyMaxval1Separated);
        // One whitespace byte ends a raw header; a CR there leaves an LF as raster.
        if (raw && width_ != 0 && height_ != 0 && At(pos_ - 1) == '\r' && At(pos_) == '\n')
            Note(pos_, Row::kCrlfAfterRawHeader);
    }

    // The filter clamps a sample to the maximum value; netpbm refuses it.
    Row AboveMaxvalRow() const {
        // The order matters: raw grey keeps its own row even at 4 bits, so the 4-bit row is for
        // plain grey alone.
        if (format_ == 3) return Row::kAboveMaxvalPlainColour;
        if (format_ == 6) return Row::kAboveMaxvalRawColour;
        if (format_ == 5) return Row::kAboveMaxvalRawGrey;
        return bits_ == 4 ? Row::kAboveMaxval4bit : Row::kAboveMaxvalPlainGrey;
    }

    // P1: one character per pixel, "0" white and anything else black.
    bool ReadBitmapTextRow(std::vector<uint32_t> &row) {
        for (uint32_t x = 0; x < width_; ++x) {
            // Looks before the skip, because SkipToToken would swallow the "#". Only a comment
            // that touches the preceding pixel counts, as in "1#x"; at the raster's start the byte
            // before belongs to the header.
            if (At(pos_) == '#' && pos_ > rasterStart_ && !IsWhite(At(pos_ - 1)))
                Note(pos_, Row::kCommentBetweenBits);
            const int c = SkipToToken();
            if (c < 0) return false;
            if (c != '0' && c != '1') Note(pos_ - 1, Row::kBitmapDigit2);
            row.push_back(c == '0' ? 1 : 0); // PAM: 1 is white
        }
        return true;
    }

    // P2 with maximum value 1: one character per sample; netpbm reads
    // whole numbers, so a sample run into the next one reads otherwise.
    bool ReadGreyCharRow(std::vector<uint32_t> &row, bool lastRow) {
        for (uint32_t x = 0; x < width_; ++x) {
            const int c = SkipToToken();
            if (c < 0) return false;
            const uint32_t at = pos_ - 1;
            if (!IsDigit(c)) Note(at, IsFormfeedOrVtab(c) ? Row::kVtabBetweenSamples : Row::kLetterInSample);
            else if (c > '1') Note(at, AboveMaxvalRow());
            // Stored as read, not clamped: "7" goes in as 7 although the maximum value is 1.
            row.push_back(static_cast<uint32_t>(c) - '0');
            const int next = At(pos_);
            const bool last = lastRow && x + 1 == width_;
            // After the last sample only a digit counts as run together; another stray byte there
            // is left to the trailing-byte check in ReadRaster. In "10" with two samples, the
            // event lies on the "0".
            if (next >= 0 && !IsWhite(next) && next != '#' && (!last || IsDigit(next)))
                Note(pos_, Row::kGreyMaxval1RunTogether);
            if (last && next < 0) Note(pos_, Row::kLastSampleNoWhitespaceGrey);
        }
        return true;
    }

    // P2, P3: whole numbers; netpbm reads digits up to any other byte.
    bool ReadNumberRow(std::vector<uint32_t> &row, bool lastRow) {
        const uint32_t perPixel = format_ == 3 ? 3 : 1;
        for (uint32_t x = 0; x < width_ * perPixel; ++x) {
            const Number n = ReadNumber(false);
            if (n.missing) return false;
            const int c0 = At(n.start);
            bool digits = IsDigit(c0);
            if (!digits) Note(n.start, IsFormfeedOrVtab(c0) ? Row::kVtabBetweenSamples : Row::kLetterInSample);
            // Clearing digits ends the loop, so a sample gets one character event. For "12\f34" it
            // lies on the formfeed, while the filter's value runs on through 84 and 843 to 8434.
            for (uint32_t i = n.start + 1; digits && i < n.end; ++i) {
                const int c = At(i);
                if (IsDigit(c)) continue;
                Note(i, c == '#'              ? Row::kHashAfterDigits
                        : IsFormfeedOrVtab(c) ? Row::kFormfeedSeparator
                                              : Row::kLetterInSample);
                digits = false;
            }
            // The cut-off number is not stored and its row counts as incomplete, so ReadRaster
            // adds the short-raster event at the same position.
            if (n.failedInside) {
                Note(Size(), Row::kReadFailsInsideNumber);
                return false;
            }
            // Range is tested first because the wrapped value may be small: 4294967297 is stored
            // as 1 and would not exceed the maximum.
            if (n.outOfRange) Note(n.end, Row::kSamplePast2To32);
            else if (n.value > maxval_) Note(n.end, AboveMaxvalRow());
            if (n.endedByEof && lastRow && x + 1 == width_ * perPixel)
                Note(n.end, format_ == 3 ? Row::kLastSampleNoWhitespaceColour
                                         : Row::kLastSampleNoWhitespaceGrey);
            row.push_back(n.value);
        }
        return true;
    }

    // P4: whole bytes per row, the first pixel in the high bit, fill bits dropped.
    bool ReadBitmapRawRow(std::vector<uint32_t> &row) {
        const uint32_t bytes = (width_ + 7) / 8;
        // pos_ never exceeds Size(), so the subtraction cannot wrap. Testing the whole row here is
        // what keeps the indexing below inside the data.
        if (Size() - pos_ < bytes) {
            pos_ = Size();
            return false;
        }
        // P4 stores black as 1 and the image white as 1, hence the flip. With a width of 10 a row
        // takes 2 bytes, and pixel 9 is bit 6 of the second.
        for (uint32_t x = 0; x < width_; ++x) row.push_back(((b_[pos_ + x / 8] >> (7 - x % 8)) & 1) ^ 1);
        pos_ += bytes;
        return true;
    }

    // P5, P6: one byte per sample, or two (most significant first) above 255.
    bool ReadRawRow(std::vector<uint32_t> &row) {
        const uint32_t bytes = maxval_ > 255 ? 2 : 1;
        const uint32_t n = width_ * (format_ == 6 ? 3 : 1);
        for (uint32_t i = 0; i < n; ++i) {
            // Raw rows compare sizes instead of calling Get, so data that ends here is treated
            // alike whether or not the host's read failed.
            if (Size() - pos_ < bytes) {
                pos_ = Size();
                return false;
            }
            // The bytes 0x01 0x2C give 256 + 44 = 300.
            const uint32_t v = bytes == 2 ? uint32_t{b_[pos_]} << 8 | b_[pos_ + 1] : b_[pos_];
            if (v > maxval_) Note(pos_, AboveMaxvalRow());
            pos_ += bytes;
            row.push_back(v);
        }
        return true;
    }

    void ReadRaster() {
        Image img;
        img.width = width_;
        img.depth = format_ == 3 || format_ == 6 ? 3 : 1;
        img.maxval = maxval_;
        img.tupltype = format_ == 1 || format_ == 4 ? "BLACKANDWHITE" : img.depth == 3 ? "RGB" : "GRAYSCALE";
        // Must be set before the first row, since ReadBitmapTextRow compares against it.
        rasterStart_ = pos_;
        bool complete = true;
        for (uint32_t y = 0; y < height_ && complete; ++y) {
            std::vector<uint32_t> row;
            const bool last = y + 1 == height_;
            switch (format_) {
            case 1: complete = ReadBitmapTextRow(row); break;
            case 2: complete = maxval_ <= 1 ? ReadGreyCharRow(row, last) : ReadNumberRow(row, last); break;
            case 3: complete = ReadNumberRow(row, last); break;
            case 4: complete = ReadBitmapRawRow(row); break;
            default: complete = ReadRawRow(row); break;
            }
            // Leaving before the insert drops the samples of a partial row, so samples and
            // img.height always describe whole rows.
            if (!complete) break;
            img.samples.insert(img.samples.end(), row.begin(), row.end());
            ++img.height;
        }
        const Expected e = PredictLines(img);
        Outcome &o = r_.outcome;
        o.open = 0;
        o.bitsPerPixel = e.bitsPerPixel;
        o.width = width_;
        // The height announced by the header, while the predicted lines come from the rows
        // actually read; after short data the two can differ.
        o.height = height_;
        o.lineBytes = e.lineBytes;
        o.lines = e.lines;
        o.complete = complete;
        if (!complete) {
            o.fails.push_back(2); // SoFail(2): short data
            Note(Size(), Row::kShortRaster);
            return;
        }
        // netpbm reads on for a further image unless only whitespace follows.
        for (uint32_t i = pos_; i < Size(); ++i) {
            // Formfeed and vertical tab count as space here, unlike in the filter's own scanning.
            // One event is enough, so the loop stops at the first other byte.
            if (IsNetpbmSpace(b_[i])) continue;
            Note(i, Row::kTrailingByte);
            break;
        }
    }

    const std::vector<uint8_t> &b_;
    const bool failAtEnd_;
    uint32_t pos_ = 0;
    bool failed_ = false; // the host's read has failed
    bool error_ = false;  // the scanner's sticky error
    bool open_ = false;
    uint32_t format_ = 0, width_ = 0, height_ = 0, maxval_ = 0, bits_ = 0;
    uint32_t rasterStart_ = 0;
    Reading r_;
};

} // namespace

const RowRule &RuleOf(Row r) { return kRules[static_cast<unsigned>(r)]; }

// Two refusals are equal when their open codes and fails match; the remaining fields are not
// compared, as they describe an image that was never opened.
bool operator==(const Outcome &a, const Outcome &b) {
    if (a.open != b.open || a.fails != b.fails) return false;
    if (a.open != 0) return true;
    return a.bitsPerPixel == b.bitsPerPixel && a.width == b.width && a.height == b.height &&
           a.lineBytes == b.lineBytes && a.lines == b.lines && a.complete == b.complete;
}

// Prints only the first SoFail, so outcomes that differ in later ones can look the same here and
// still compare unequal.
std::string Describe(const Outcome &o) {
    std::ostringstream s;
    if (o.open != 0) {
        s << "refused";
        if (!o.fails.empty()) s << ", SoFail " << o.fails[0];
        return s.str();
    }
    s << o.width << "x" << o.height << " " << o.bitsPerPixel << " bpp, " << o.lines.size()
      << " lines of " << o.lineBytes << " bytes";
    if (!o.fails.empty()) s << ", then SoFail " << o.fails[0];
    else if (!o.complete) s << ", no end notice";
    return s.str();
}

// With failAtEnd the end of the bytes is a failed read instead of end of file, which matters for a
// number still being read. "P2 1 1 15 7" is complete with sample 7 at end of file, but ends in
// SoFail 2 when the read fails after the 7.
Reading ReadAsFilter(const std::vector<uint8_t> &bytes, bool failAtEnd) {
    return Model(bytes, failAtEnd).Read();
}

} // namespace conf
