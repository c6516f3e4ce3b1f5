// testing.h - small aids shared by the test programs, the fuzz target and
// the conformance tests: bytes written as numbers, bytes shown in hex, and
// one file on one instance held as a host holds it.
#pragma once

#include "driver.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vshost {

using Bytes = std::vector<uint8_t>;
using Line = std::vector<uint8_t>;
using Lines = std::vector<Line>;

// Raster bytes by value, to follow a header: "P5 2 1 255\n" + Raw({1, 200}).
inline std::string Raw(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

inline Bytes ToBytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Two hex digits a byte, with sep between bytes: Hex(p, 2) is "0aff".
inline std::string Hex(const uint8_t *p, size_t n, const char *sep = "") {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i != 0) s += sep;
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}
inline std::string Hex(const Bytes &v, const char *sep = "") { return Hex(v.data(), v.size(), sep); }

// Where two sequences first part: "what #i: have X, want Y" with each
// element shown by its ToString, or "" when they are equal.
template <typename T>
std::string FirstDifference(const char *what, const std::vector<T> &have, const std::vector<T> &want) {
    const size_t n = have.size() < want.size() ? have.size() : want.size();
    for (size_t i = 0; i < n; ++i)
        if (!(have[i] == want[i]))
            return std::string(what) + " #" + std::to_string(i) + ": have " + ToString(have[i]) +
                   ", want " + ToString(want[i]);
    if (have.size() != want.size())
        return std::string(what) + "s: have " + std::to_string(have.size()) + ", want " +
               std::to_string(want.size());
    return {};
}

// One file in memory on one instance, as a host holds it.
struct Rig {
    Rig(const Filter &filter, const std::string &text) : f(filter), file(text), inst(filter, file) {}
    const Filter &f;
    MemoryFile file;
    Instance inst;

    ProcData &d() { return inst.proc()->ProcData; }
    Recorder &rec() { return inst.rec(); }
    // Opened as the type its magic names.
    int32_t Open() { return inst.Open(IdentifyFileType(file.data().data(), file.data().size())); }
    // The state an open gives the header scanner: everything zero, the
    // reader in hChar, and wBits as given.
    void HalfOpen(uint16_t bits = 0) {
        f.x().InitProcData(inst.proc());
        d().hChar = inst.hChar();
        d().wBits = bits;
    }
    uint32_t Pos() { return inst.Tell().dwSavePos; }
    uint32_t Pixel() { return f.x().dwGetPixel(inst.proc()); }
};

} // namespace vshost
