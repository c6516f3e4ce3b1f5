// support.h - the independent side of the conformance tests: other programs
// (netpbm's tools, Pillow) read a file, their reading comes back as a PAM
// stream, and the filter's lines are predicted from it.
//
// Everything independent runs as a separate process, so an i386 test program
// needs nothing of these tools but their executables.
#pragma once

#include "driver.h"

#include <cstdint>
#include <string>
#include <vector>

namespace conf {

struct CommandResult {
    int status = -1;          // exit status; -1 when the command could not run
    std::vector<uint8_t> out; // standard output, byte for byte
    std::string err;          // standard error, as text
};

// Runs `sh -c command` in directory dir (empty: the current one) with the
// file stdinPath (empty: /dev/null) as standard input.
CommandResult Run(const std::string &command, const std::string &dir = {},
                  const std::string &stdinPath = {});

// True when every program is found on PATH.
bool HaveTools(const std::vector<std::string> &tools, std::string *missing);

// Skip outside CI when a tool is missing; in CI (env CI set) the same is a failure.
#define CONF_REQUIRE_TOOLS(...)                                                               \
    do {                                                                                      \
        std::string missing_;                                                                 \
        if (!conf::HaveTools({__VA_ARGS__}, &missing_)) {                                     \
            if (std::getenv("CI") != nullptr)                                                 \
                FAIL() << "CI is set and " << missing_ << " is not installed";                \
            GTEST_SKIP() << missing_ << " is not installed (CI unset): install netpbm, "       \
                                        "python3-pil and imagemagick, or run `make deps`";    \
        }                                                                                     \
    } while (0)

// One image as another reader saw it: a PAM header and its samples, row by
// row, tuple by tuple. BLACKANDWHITE samples are 1 for white, as in PAM.
struct Image {
    uint32_t width = 0, height = 0, depth = 0, maxval = 0;
    std::string tupltype;
    std::vector<uint32_t> samples;
};

// Parses the first image of a PAM (P7) stream. False with a reason on a bad stream.
bool ParsePam(const std::vector<uint8_t> &pam, Image *img, std::string *why);

// netpbm's reading of a file: `pamtopam` on it. False with netpbm's message
// when netpbm refuses the file.
bool ReadWithNetpbm(const std::string &path, Image *img, std::string *why);

// Pillow's reading, through pil_to_pam.py. Exact only where Pillow keeps the
// file's samples: maxval 255 and 65535, and bitmaps.
bool ReadWithPillow(const std::string &path, Image *img, std::string *why);

// The filter's reading of the same samples: its depth choice (1, 4, 8 bits
// or 24-bit colour), scaled(v) = min(v, maxval) * outmax / maxval truncated,
// packed first pixel high (or red, green, blue), PBM black as 1.
struct Expected {
    uint32_t bitsPerPixel = 0;
    uint32_t lineBytes = 0;
    std::vector<std::vector<uint8_t>> lines;
};
Expected PredictLines(const Image &img);

// "" when the decode delivered exactly the predicted lines and completed;
// otherwise what differs, as "have X, want Y".
std::string CompareDecode(const vshost::DecodeResult &have, const Expected &want);

// The row names of the tables of docs/compatibility.md (at path), in their
// order. False when the document cannot be read.
bool CompatibilityRows(const std::string &path, std::vector<std::string> *ids);

std::vector<uint8_t> ReadFile(const std::string &path);
bool WriteFile(const std::string &path, const std::vector<uint8_t> &bytes);

// A fresh directory under the build tree's temporary area, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Both builds of the filter, loaded once per program: the library and its
// per-pixel reference; every comparison runs on each.
const std::vector<const vshost::Filter *> &Filters();

} // namespace conf
