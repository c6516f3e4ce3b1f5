// pnm_magic.h - the head of a PNM file as the filter reads it, read by the
// host before it picks a file type: whitespace and "#" comments, then "P"
// or "p", then the format number read as every header number is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vshost {

struct Magic {
    bool letter = false;   // a "P" or "p" came first
    int16_t number = 0;    // the format number as the filter counts it (see ReadMagic)
    uint32_t format = 0;   // 1 to 6 for P1 to P6; 0 when the number is none of them
    uint16_t fileType = 0; // VW_FILETYPE_PBM, _PGM or _PPM for the format; 0 when none
    std::string word;      // the first word, for messages: at most 12 bytes, "?" for unprintable ones
};

// Reads the head of a file, data[0, size): whitespace (space, tab, CR, LF)
// and comments ("#" up to CR or LF) are skipped, then the letter; the
// number after it may follow more whitespace and comments, and every byte
// up to the next whitespace counts as a digit worth its code less '0', the
// value wrapping modulo 2^32 and its low 16 bits, signed, being the format
// number: "P06" and "P 5" name formats 6 and 5, "P65542" format 6.
Magic ReadMagic(const uint8_t *data, size_t size);

// The file type of the format the magic names: ReadMagic(data, size).fileType.
uint16_t IdentifyFileType(const uint8_t *data, size_t size);

// The file type a host opens a file as: its format's; for a letter with no
// format number from 1 to 6, the bitmap's, so that the filter judges the
// number and reports it; 0 for a file that is no PNM file at all.
uint16_t FileTypeToOpen(const Magic &m);

} // namespace vshost
