// make_seeds.cpp - generated starting seeds for the fuzz target: PNM files
// of every format and scaling class from the shared generator (random
// whitespace, comments, letter case, leading zeros), each behind the eight
// control bytes of a random host, each no longer than the default input
// length. make_corpus.py writes the hand-picked ones.
//
//   pnm_fuzz_seeds DIR [COUNT [SEED]]     (default 200 seeds, seed 1)
#include "pnm_generator.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace vshost;

namespace {

constexpr size_t kControlBytes = 8;
constexpr size_t kMaxInput = 1024;

// Mostly identified file types and stops, every behaviour sometimes.
std::string Controls(PnmGenerator &gen) {
    std::string c(kControlBytes, '\0');
    for (char &b : c) b = static_cast<char>(gen.Pick(0, 255));
    if (gen.Chance(0.7)) c[0] = static_cast<char>(c[0] & ~7);
    if (gen.Chance(0.3)) c[3] = 0; // no fault
    if (gen.Chance(0.5)) c[4] = 0; // the whole file at once
    return c;
}

PnmFile SmallFile(PnmGenerator &gen, uint32_t format) {
    for (;;) {
        PnmShape s;
        s.format = format;
        s.width = gen.Chance(0.1) ? 0 : gen.Pick(1, 24);
        s.height = gen.Chance(0.1) ? 0 : gen.Pick(1, 12);
        s.maxVal = gen.PickMaxVal(format);
        PnmFile p = gen.Make(s);
        if (p.bytes.size() + kControlBytes <= kMaxInput) return p;
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIR [COUNT [SEED]]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const unsigned count = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 0)) : 200;
    PnmGenerator gen(argc > 3 ? std::strtoull(argv[3], nullptr, 0) : 1);
    for (unsigned i = 0; i < count; ++i) {
        const uint32_t format = 1 + i % 6;
        const std::string data = Controls(gen) + SmallFile(gen, format).bytes;
        const std::string path = dir + "/gen_p" + std::to_string(format) + "_" + std::to_string(i);
        FILE *f = std::fopen(path.c_str(), "wb");
        bool written = f != nullptr && std::fwrite(data.data(), 1, data.size(), f) == data.size();
        if (f != nullptr) written = std::fclose(f) == 0 && written;
        if (!written) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], path.c_str());
            return 1;
        }
    }
    std::printf("wrote %u seeds to %s\n", count, dir.c_str());
    return 0;
}
