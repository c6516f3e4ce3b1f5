// differential.h - the filter against libnetpbm on generated and mutated
// files, every disagreement attributed to a row of docs/compatibility.md.
//
// For each file: both builds of the filter decode it through the host's
// calling order (they must agree with each other and with the model of the
// filter's documented reading, reading_model.h); libnetpbm reads it in a
// child process (netpbm_reader.c); netpbm's samples are scaled and packed as
// the filter delivers them. Where the two outcomes differ, the model's first
// deviation names the row, and the row says what netpbm must have done there.
#pragma once

#include "diff_input.h"
#include "reading_model.h"
#include "support.h"

#include "loader.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace conf {

// libnetpbm's reading of one file.
struct NetpbmReading {
    bool ran = false;       // the reader answered
    int status = -1;        // its exit status: 0 when netpbm read the whole file
    bool firstImage = false; // the first image was read whole
    Image image;            // that image
    std::string message;    // netpbm's error message
    bool ok() const { return ran && status == 0 && firstImage; }
};
std::string Describe(const NetpbmReading &n);

// A long-lived netpbm_reader --serve child: one request and answer per file.
class NetpbmServer {
public:
    explicit NetpbmServer(const std::string &program);
    ~NetpbmServer();
    NetpbmServer(const NetpbmServer &) = delete;
    NetpbmServer &operator=(const NetpbmServer &) = delete;
    bool ok() const { return pid_ > 0; }
    NetpbmReading Read(const std::string &bytes);

private:
    void Start();
    void Stop();
    std::string program_;
    int pid_ = -1;
    FILE *to_ = nullptr, *from_ = nullptr;
};

enum class Verdict : uint8_t {
    kAgree,       // netpbm read the file and the filter delivered its image
    kBothRefuse,  // netpbm refused it and the filter refused to open it
    kExplained,   // a disagreement the first deviation's row accounts for
    kUnexplained, // anything else
};

struct FileResult {
    uint64_t index = 0;
    Verdict verdict = Verdict::kUnexplained;
    Row row = Row::kCount;        // kExplained: the row
    std::string why;              // kUnexplained: what does not fit
    uint64_t fileDigest = 0;      // the bytes (and the host's read failure)
    uint64_t outcomeDigest = 0;   // the filter's outcome
    std::vector<Row> rowsSeen;    // every row the model met in the file
};

// Runs files against the builds of the filter and one netpbm server.
class Differential {
public:
    Differential(std::vector<const vshost::Filter *> filters, const std::string &netpbmReader);
    bool ok() const { return netpbm_.ok(); }
    // File `index` of the run `seed`: generated, decoded by all, judged.
    FileResult Run(uint64_t seed, uint64_t index, DiffCase *out = nullptr);

private:
    std::vector<const vshost::Filter *> filters_;
    NetpbmServer netpbm_;
};

// The run's figures: counts per verdict and per row, and the first few
// unexplained files in full.
struct Tally {
    uint64_t files = 0, agree = 0, bothRefuse = 0, explained = 0, unexplained = 0;
    std::array<uint64_t, kRowCount> byRow{};   // disagreements attributed
    std::array<uint64_t, kRowCount> seen{};    // files in which the model met the row
    std::vector<std::string> examples;         // unexplained, described
    void Add(const FileResult &r, const DiffCase &c, size_t keep);
    void Merge(const Tally &o, size_t keep);
    std::string Serialize() const;             // one line, for a parent process
    static bool Parse(const std::string &line, Tally *t);
    std::string Report() const;                // the figures as a table
};

// A file's bytes shown for a report: printable as is, others escaped, cut
// after `limit` bytes.
std::string ShowBytes(const std::string &bytes, size_t limit = 160);

// FNV-1a, 64 bits.
uint64_t Digest(const void *data, size_t n, uint64_t h = 0xCBF29CE484222325ull);
uint64_t DigestOf(const Outcome &o);

// One build's outcome on a file, opened as the type a host picks from its
// magic (host/pnm_magic.h); what the digests cover.
Outcome DecodeCase(const vshost::Filter &f, const DiffCase &c);
uint64_t FileDigest(const DiffCase &c);

} // namespace conf
