#include "pnm_magic.h"

#include "vs_pbm.h"

namespace vshost {

namespace {

constexpr bool IsWhite(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool EndsComment(uint8_t c) { return c == '\n' || c == '\r'; }

// The file type of each format number, P1 to P6.
constexpr uint16_t kTypeOfFormat[] = {0, VW_FILETYPE_PBM, VW_FILETYPE_PGM, VW_FILETYPE_PPM,
                                      VW_FILETYPE_PBM, VW_FILETYPE_PGM, VW_FILETYPE_PPM};
constexpr size_t kWordBytes = 12;

// The offset of the first byte after whitespace and comments from i on.
size_t SkipFill(const uint8_t *p, size_t n, size_t i) {
    while (i < n) {
        if (IsWhite(p[i])) {
            ++i;
        } else if (p[i] == '#') {
            while (i < n && !EndsComment(p[i])) ++i;
        } else {
            break;
        }
    }
    return i;
}

std::string WordAt(const uint8_t *p, size_t n, size_t i) {
    std::string w;
    for (; i < n && !IsWhite(p[i]) && w.size() < kWordBytes; ++i)
        w += p[i] >= 0x20 && p[i] < 0x7f ? static_cast<char>(p[i]) : '?';
    return w;
}

} // namespace

Magic ReadMagic(const uint8_t *data, size_t size) {
    Magic m;
    size_t i = SkipFill(data, size, 0);
    m.word = WordAt(data, size, i);
    m.letter = i < size && (data[i] == 'P' || data[i] == 'p');
    if (!m.letter) return m;
    // No number at all reads as 0, which is no format.
    uint32_t v = 0;
    for (i = SkipFill(data, size, i + 1); i < size && !IsWhite(data[i]); ++i)
        v = v * 10 + (uint32_t{data[i]} - '0');
    m.number = static_cast<int16_t>(v);
    if (m.number >= 1 && m.number <= 6) {
        m.format = static_cast<uint32_t>(m.number);
        m.fileType = kTypeOfFormat[m.format];
    }
    return m;
}

uint16_t IdentifyFileType(const uint8_t *data, size_t size) { return ReadMagic(data, size).fileType; }

uint16_t FileTypeToOpen(const Magic &m) {
    if (m.fileType != 0) return m.fileType;
    return m.letter ? uint16_t{VW_FILETYPE_PBM} : uint16_t{0};
}

} // namespace vshost
