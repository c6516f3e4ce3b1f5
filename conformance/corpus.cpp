// corpus.cpp - the command lines of the netpbm-made corpus.
#include "corpus.h"

namespace conf {

void PrintTo(const CorpusFile &f, std::ostream *os) { *os << f.name << ": " << f.command; }

namespace {

std::string Dims(uint32_t w, uint32_t h) { return std::to_string(w) + " " + std::to_string(h); }

// Colour noise at any maximum value: three independent grey noises as the channels.
std::string ColourNoise(uint32_t maxval, uint32_t w, uint32_t h, uint32_t seed) {
    std::string c;
    for (const char *ch : {"r", "g", "b"})
        c += "pgmnoise -randomseed=" + std::to_string(seed++) + " -maxval=" +
             std::to_string(maxval) + " " + Dims(w, h) + " >" + ch + ".pgm && ";
    return c + "rgb3toppm r.pgm g.pgm b.pgm";
}

// Sizes: odd and even widths, bitmap widths on and off a multiple of 8.
struct Size {
    uint32_t w, h;
};
constexpr Size kSizes[] = {{1, 1}, {7, 3}, {8, 5}, {9, 4}, {16, 2}, {17, 9}, {64, 33}, {101, 50}};

// Maximum values: 1, 2..15, 16..255, 256..65535, with the class edges.
constexpr uint32_t kMaxvals[] = {1, 2, 7, 15, 16, 100, 255, 256, 1000, 4095, 65535};

std::vector<CorpusFile> MakeCorpus() {
    std::vector<CorpusFile> c;
    // Each file also in plain form: the last program's -plain option.
    auto both = [&](const std::string &name, const std::string &cmd, int rawFormat,
                    uint32_t maxval) {
        c.push_back({name + "_raw", cmd, rawFormat, maxval});
        c.push_back({name + "_plain", cmd + " -plain", rawFormat - 3, maxval});
    };
    unsigned seed = 1;
    for (const Size &s : kSizes) {
        const std::string wh = std::to_string(s.w) + "x" + std::to_string(s.h);
        both("pbmnoise_" + wh, "pbmnoise -randomseed=" + std::to_string(seed++) + " " + Dims(s.w, s.h), 4, 1);
        both("pbmgray_" + wh, "pbmmake -gray " + Dims(s.w, s.h), 4, 1);
    }
    for (uint32_t m : kMaxvals) {
        for (const Size &s : {kSizes[1], kSizes[3], kSizes[7]}) {
            const std::string tag = std::to_string(m) + "_" + std::to_string(s.w) + "x" + std::to_string(s.h);
            both("pgmnoise_" + tag,
                 "pgmnoise -randomseed=" + std::to_string(seed++) + " -maxval=" + std::to_string(m) +
                     " " + Dims(s.w, s.h), 5, m);
            both("ppmnoise_" + tag, ColourNoise(m, s.w, s.h, seed), 6, m);
            seed += 3;
        }
        // Ramps and patterns brought to the maximum value by netpbm's depth change.
        both("pgmramp_" + std::to_string(m), "pgmramp -lr 37 5 | pamdepth " + std::to_string(m), 5, m);
        both("ppmrainbow_" + std::to_string(m),
             "ppmrainbow -width=33 -height=4 red green blue | pamdepth " + std::to_string(m), 6, m);
    }
    both("ppmpat_camo", "ppmpat -camo -randomseed=7 61 19", 6, 255);
    both("ppmpat_madras", "ppmpat -madras 40 11", 6, 255);
    // A few megapixels, raw and plain.
    c.push_back({"big_pbm_3001x2000", "pbmnoise -randomseed=11 3001 2000", 4, 1});
    c.push_back({"big_pgm_2000x1500", "pgmnoise -randomseed=12 2000 1500", 5, 255});
    c.push_back({"big_pgm16_1200x1000", "pgmnoise -randomseed=13 -maxval=65535 1200 1000", 5, 65535});
    c.push_back({"big_ppm_1601x1200", "ppmpat -camo -randomseed=14 1601 1200", 6, 255});
    c.push_back({"big_ppm16_1024x1024", ColourNoise(65535, 1024, 1024, 15), 6, 65535});
    c.push_back({"big_plain_pgm_1000x1000", "pgmnoise -randomseed=18 1000 1000 -plain", 2, 255});
    c.push_back({"big_plain_ppm12_1001x700", ColourNoise(4095, 1001, 700, 19) + " -plain", 3, 4095});
    c.push_back({"big_plain_pbm_2001x1000", "pbmnoise -randomseed=22 2001 1000 -plain", 1, 1});
    return c;
}

} // namespace

const std::vector<CorpusFile> &Corpus() {
    static const std::vector<CorpusFile> corpus = MakeCorpus();
    return corpus;
}

} // namespace conf
