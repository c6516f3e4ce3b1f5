// reading_model.h - the filter's reading of a PNM file as docs/compatibility.md
// and the filter's documentation state it, written the plain way (one byte
// at a time, no buffering, no fast paths), and the places where that reading
// parts from netpbm's.
//
// Each row of docs/compatibility.md is a class here. While the model reads a
// file it notes an event at every byte where the filter's reading of the
// bytes so far stops being netpbm's (a "#" that the filter takes for a digit,
// a sample it clamps, data after the raster, ...), and at the places where the
// two read alike only by the rule of a row (16-bit samples, truncating
// scales, ...). Up to the first deviation both readers have read the same
// tokens; after it netpbm may read anything, so a disagreement between them
// is that first deviation's, and the deviation's row says what netpbm does
// there (refuse, read the first image only, or anything).
#pragma once

#include "support.h"

#include <cstdint>
#include <string>
#include <vector>

namespace conf {

// What netpbm does on a file whose first deviation belongs to a row.
enum class NetpbmSide : uint8_t {
    kAlike,      // no deviation: netpbm reads as the filter does
    kRefuses,    // netpbm refuses the file
    kFirstImage, // netpbm reads the first image as the filter does, then fails on what follows
    kAny,        // netpbm reads other tokens from here on: any outcome
};

// The rows of docs/compatibility.md, in the table's order.
enum class Row : uint8_t {
    kFormfeedSeparator,
    kFormfeedInHeader,
    kVtabBetweenSamples,
    kHashAfterDigits,
    kHashAfterMagic,
    kCommentBetweenBits,
    kLetterInWidth,
    kLetterAsWidth,
    kLetterInSample,
    kGreyMaxval1RunTogether,
    kGreyMaxval1Separated,
    kCommentBeforeMagic,
    kSpaceBeforeMagic,
    kLowerCaseMagic,
    kLeadingZeroFormat,
    kSpaceAfterP,
    kCommentAfterP,
    kAboveMaxvalPlainGrey,
    kAboveMaxvalPlainColour,
    kAboveMaxvalRawGrey,
    kAboveMaxvalRawColour,
    kAboveMaxval4bit,
    kBitmapDigit2,
    kSamplePast2To32,
    kTruncatingScale8bit,
    kTruncatingScale4bit,
    kLastSampleNoWhitespaceGrey,
    kLastSampleNoWhitespaceColour,
    kTrailingByte,
    kShortRaster,
    kReadFailsInsideNumber,
    kCrlfAfterRawHeader,
    kRaw16bitMsbFirst,
    kMaxval0,
    kRawMaxvalAbove65535,
    kPlainMaxvalAbove65535,
    kPlainMaxval2To32Minus1,
    kWidthAbove65535,
    kHeightAbove65535,
    kWidth0,
    kHeight0,
    kHeaderNumberPast2To32,
    kMaxvalPast2To32,
    kFormat7,
    kNumbersRunTogether,
    kCount
};

struct RowRule {
    const char *id;     // the row's name in docs/compatibility.md
    NetpbmSide netpbm;  // what netpbm does where this row's deviation comes first
};
const RowRule &RuleOf(Row r);
constexpr unsigned kRowCount = static_cast<unsigned>(Row::kCount);

struct Event {
    uint32_t pos; // byte offset where the reading meets the row
    Row row;
};

// The filter's outcome on one file, as a host sees it.
struct Outcome {
    int32_t open = -1;
    std::vector<uint32_t> fails;  // SoFail codes
    uint32_t bitsPerPixel = 0;    // after a good open
    uint32_t width = 0, height = 0;
    uint32_t lineBytes = 0;
    std::vector<std::vector<uint8_t>> lines;
    bool complete = false;        // the end notice came
};
bool operator==(const Outcome &a, const Outcome &b);
inline bool operator!=(const Outcome &a, const Outcome &b) { return !(a == b); }
std::string Describe(const Outcome &o);

struct Reading {
    Outcome outcome;
    std::vector<Event> events; // in byte order
};

// The model's reading of bytes. failAtEnd: the host's read fails where the
// bytes end (otherwise that is the end of the data).
Reading ReadAsFilter(const std::vector<uint8_t> &bytes, bool failAtEnd);

} // namespace conf
