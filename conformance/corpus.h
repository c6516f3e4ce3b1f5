// corpus.h - the netpbm-made corpus: each file is the standard output of a
// command line of netpbm's generators, run in a scratch directory.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace conf {

struct CorpusFile {
    std::string name;
    std::string command; // writes the file to standard output, run in a scratch directory
    int format;          // the magic the command must produce: 1..6 for P1..P6
    uint32_t maxval;     // the header's maximum value the command must produce
};

// gtest prints the parameter of a failing case by this.
void PrintTo(const CorpusFile &f, std::ostream *os);

// All six formats, maximum values 1, 2..15, 16..255 and 256..65535, plain and
// raw, odd and even widths, a few files of some megapixels.
const std::vector<CorpusFile> &Corpus();

// The tools the corpus commands use.
#define CONF_CORPUS_TOOLS "pbmnoise", "pbmmake", "pgmnoise", "pgmramp", "ppmpat", "ppmrainbow", \
                          "pamdepth", "rgb3toppm"

} // namespace conf
