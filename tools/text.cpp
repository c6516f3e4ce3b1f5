/*
 * Turns arbitrary byte strings into JSON strings or one-line display text. Both writers walk the
 * input with the same decoder, which either measures one valid UTF-8 sequence or returns 0. A
 * valid sequence is escaped or copied whole; a bad byte is escaped alone and decoding resumes at
 * the next one. No state is kept between calls.
 */
#include "text.h"

#include <cstdint>
#include <cstdio>

namespace pnmhost {

namespace {

// The length of the valid UTF-8 sequence at p (1 to 4), its code point in
// *cp; 0 if the bytes there are not one (overlong forms, surrogates and
// values above U+10FFFF are not).
size_t Utf8At(const unsigned char *p, size_t n, uint32_t *cp) {
    const unsigned char b = p[0];
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    // By lead byte: sequence length and the range of the second byte.
    struct Lead {
        unsigned char first, last;
        size_t length;
        unsigned char lo, hi;
    };
    static constexpr Lead kLeads[] = {
        {0xc2, 0xdf, 2, 0x80, 0xbf}, {0xe0, 0xe0, 3, 0xa0, 0xbf}, {0xe1, 0xec, 3, 0x80, 0xbf},
        {0xed, 0xed, 3, 0x80, 0x9f}, {0xee, 0xef, 3, 0x80, 0xbf}, {0xf0, 0xf0, 4, 0x90, 0xbf},
        {0xf1, 0xf3, 4, 0x80, 0xbf}, {0xf4, 0xf4, 4, 0x80, 0x8f},
    };
    for (const Lead &l : kLeads) {
        if (b < l.first || b > l.last) continue;
        // The length test comes first so that a sequence cut off by the end of input is rejected
        // before p[1] is read. Bytes 0x80 to 0xc1 and 0xf5 up match no row and reach the final
        // return 0.
        if (n < l.length || p[1] < l.lo || p[1] > l.hi) return 0;
        // The mask keeps the lead byte's payload: 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4. For
        // c3 a9, v starts as 3, then 3 << 6 | 0x29 gives 0xe9.
        uint32_t v = b & (0x7f >> l.length);
        for (size_t i = 1; i < l.length; ++i) {
            if (i > 1 && (p[i] & 0xc0) != 0x80) return 0;
            v = v << 6 | (p[i] & 0x3f);
        }
        *cp = v;
        return l.length;
    }
    return 0;
}

std::string Hex2(const char *form, unsigned v) {
    char s[8];
    std::snprintf(s, sizeof s, form, v);
    return s;
}

} // namespace

std::string JsonString(const std::string &s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const size_t n = s.size();
    std::string j = "\"";
    for (size_t i = 0; i < n;) {
        uint32_t cp = 0;
        const size_t len = Utf8At(p + i, n - i, &cp);
        if (len == 0) {
            j += Hex2("\\udc%02x", p[i++]);
            continue;
        }
        switch (cp) {
        case '"': j += "\\\""; break;
        case '\\': j += "\\\\"; break;
        case '\b': j += "\\b"; break;
        case '\f': j += "\\f"; break;
        case '\n': j += "\\n"; break;
        case '\r': j += "\\r"; break;
        case '\t': j += "\\t"; break;
        default:
            if (cp < 0x20)
                j += Hex2("\\u%04x", cp);
            else
                j.append(s, i, len);
        }
        i += len;
    }
    return j + "\"";
}

std::string Printable(const std::string &s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const size_t n = s.size();
    std::string t;
    t.reserve(n);
    for (size_t i = 0; i < n;) {
        uint32_t cp = 0;
        const size_t len = Utf8At(p + i, n - i, &cp);
        if (len == 0) {
            t += Hex2("\\x%02x", p[i++]);
            continue;
        }
        if (cp == '\\')
            t += "\\\\";
        else if (cp == '\n')
            t += "\\n";
        else if (cp == '\r')
            t += "\\r";
        else if (cp == '\t')
            t += "\\t";
        else if (cp < 0x20 || cp == 0x7f)
            t += Hex2("\\x%02x", cp);
        else if (cp >= 0x80 && cp < 0xa0)
            t += Hex2("\\u%04x", cp);
        else
            t.append(s, i, len);
        i += len;
    }
    return t;
}

} // namespace pnmhost
