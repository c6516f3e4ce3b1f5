// diff_input.h - the files of the differential: valid PNM files of all six
// formats, and mutations of them aimed at every place where the filter's
// reading and netpbm's may part. File i of a run is a function of the run's
// seed and i alone, the same on every target.
#pragma once

#include "pnm_generator.h"

#include <cstdint>
#include <string>
#include <vector>

namespace conf {

// A small generator whose sequence is the same on every ABI: SplitMix64 and
// integer arithmetic only.
class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t Next() {
        uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t Pick(uint64_t lo, uint64_t hi) { return lo + Next() % (hi - lo + 1); } // lo..hi
    bool Chance(unsigned percent) { return Next() % 100 < percent; }

private:
    uint64_t s_;
};

// A file that netpbm and the filter read alike, from the shared generator
// (host/pnm_generator.h): the shape picked here, every feature of the file
// that netpbm reads otherwise turned off (the mutations bring them back);
// one in a hundred is wider or taller than the filter opens.
vshost::PnmFile MakeValidFile(Rng &rng);

// One file of the differential.
struct DiffCase {
    std::string bytes;
    bool failRead = false;  // the host's read fails where the bytes end
    std::string mutation;   // what was done to the valid file, for reports
};
DiffCase MakeCase(uint64_t runSeed, uint64_t index);

} // namespace conf
