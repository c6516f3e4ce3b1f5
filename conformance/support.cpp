// support.cpp - runs the independent readers and predicts the filter's lines.
#include "loaded_filter.h"
#include "support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace conf {

namespace {

// Wraps s in single quotes, inside which the shell expands nothing. An embedded quote closes the
// string, adds an escaped quote and reopens it, so a'b becomes 'a'\''b'.
std::string Quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string ReadText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

// Standard output comes back through the pipe and standard error through a temporary file, which
// keeps the two apart without reading two pipes at once. If the temporary file cannot be made, the
// command never runs and status stays -1.
CommandResult Run(const std::string &command, const std::string &dir,
                  const std::string &stdinPath) {
    CommandResult r;
    char errPath[] = "/tmp/vs_pbm_conf_err_XXXXXX";
    const int errFd = mkstemp(errPath);
    if (errFd < 0) return r;
    close(errFd);
    // The parentheses make the redirections cover the whole command. In a pipeline such as
    // "pamdepth 255 | pamtopam" the input would otherwise go to the last program. They are also
    // opened before the cd, so a relative stdinPath is resolved against the caller's directory,
    // not dir.
    std::string sh = "(";
    if (!dir.empty()) sh += "cd " + Quote(dir) + " && ";
    sh += command + ") <" + Quote(stdinPath.empty() ? "/dev/null" : stdinPath) + " 2>" +
          Quote(errPath);
    FILE *p = popen(sh.c_str(), "r");
    if (p != nullptr) {
        uint8_t buf[65536];
        // Reads to the end before pclose, so a command with much output cannot block on a full
        // pipe while it is being waited for.
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.insert(r.out.end(), buf, buf + n);
        const int st = pclose(p);
        // An end by signal has no exit status and is reported as -1, like a command that could not
        // run.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    r.err = ReadText(errPath);
    unlink(errPath);
    return r;
}

// Names starting with a slash are tested as executable files, others are looked up by the shell.
// Stops at the first one missing and leaves *missing untouched when all are found. Names must not
// be empty.
bool HaveTools(const std::vector<std::string> &tools, std::string *missing) {
    for (const std::string &t : tools) {
        const std::string probe = t.front() == '/' ? "test -x " + Quote(t)
                                                   : "command -v " + Quote(t) + " >/dev/null";
        if (Run(probe).status != 0) {
            *missing = t;
            return false;
        }
    }
    return true;
}

// PAM: "P7\n", then "KEY value" lines up to ENDHDR, then samples of one byte
// (maxval up to 255) or two bytes most significant first.
bool ParsePam(const std::vector<uint8_t> &pam, Image *img, std::string *why) {
    *img = Image{};
    size_t pos = 0;
    // Takes the text up to the next LF and moves pos past it. Without an LF it changes neither pos
    // nor *out, so once ENDHDR is read, pos is the first raster byte.
    auto line = [&](std::string *out) {
        const auto nl = std::find(pam.begin() + pos, pam.end(), '\n');
        if (nl == pam.end()) return false;
        out->assign(pam.begin() + pos, nl);
        pos = nl - pam.begin() + 1;
        return true;
    };
    std::string l;
    if (!line(&l) || l != "P7") {
        *why = "not a PAM stream";
        return false;
    }
    // Unknown keys are skipped. If the data ends early, l still holds the last line read, which
    // the ENDHDR check below then refuses.
    while (line(&l) && l != "ENDHDR") {
        std::istringstream in(l);
        std::string key;
        in >> key;
        if (key == "WIDTH") in >> img->width;
        else if (key == "HEIGHT") in >> img->height;
        else if (key == "DEPTH") in >> img->depth;
        else if (key == "MAXVAL") in >> img->maxval;
        else if (key == "TUPLTYPE") in >> img->tupltype;
    }
    // PredictLines divides by maxval, so zero must not get through. A width or height of 0 is
    // accepted and gives an empty raster.
    if (l != "ENDHDR" || img->maxval == 0 || img->depth == 0) {
        *why = "incomplete PAM header";
        return false;
    }
    const size_t n = size_t(img->width) * img->height * img->depth;
    const size_t bytes = img->maxval > 255 ? 2 : 1;
    // Only too few bytes is an error; bytes after the first raster are ignored.
    if (pam.size() - pos < n * bytes) {
        *why = "PAM raster is short";
        return false;
    }
    img->samples.resize(n);
    // Two-byte samples are joined most significant first: 0x12 0x34 gives 4660.
    const uint8_t *p = pam.data() + pos;
    for (size_t i = 0; i < n; ++i, p += bytes)
        img->samples[i] = bytes == 2 ? uint32_t(p[0]) << 8 | p[1] : p[0];
    return true;
}

namespace {

bool ReadThrough(const std::string &command, const std::string &path, Image *img,
                 std::string *why) {
    const CommandResult r = Run(command, {}, path);
    if (r.status != 0) {
        *why = r.err.empty() ? "exit status " + std::to_string(r.status) : r.err;
        while (!why->empty() && why->back() == '\n') why->pop_back();
        return false;
    }
    return ParsePam(r.out, img, why);
}

} // namespace

bool ReadWithNetpbm(const std::string &path, Image *img, std::string *why) {
    return ReadThrough("pamtopam", path, img, why);
}

bool ReadWithPillow(const std::string &path, Image *img, std::string *why) {
    return ReadThrough(Quote(VS_PBM_PYTHON) + " " + Quote(VS_PBM_CONFORMANCE_DIR "/pil_to_pam.py"),
                       path, img, why);
}

namespace {

// The tuple type is tested before maxval, so a bitmap gets 1 bit whatever its maxval. For grey,
// maxval 255 gives 8 bits, 10 gives 4 and 1 gives 1.
uint32_t FilterBits(const Image &img) {
    if (img.depth == 3) return 24;
    if (img.tupltype.rfind("BLACKANDWHITE", 0) == 0) return 1;
    if (img.maxval >= 16) return 8;
    if (img.maxval >= 2) return 4;
    return 1;
}

} // namespace

Expected PredictLines(const Image &img) {
    Expected e;
    e.bitsPerPixel = FilterBits(img);
    const bool bitmap = img.tupltype.rfind("BLACKANDWHITE", 0) == 0;
    const uint32_t bits = e.bitsPerPixel == 24 ? 8 : e.bitsPerPixel;
    const uint32_t outmax = (1u << bits) - 1;
    auto scaled = [&](uint32_t v) {
        if (bitmap) return v == 0 ? 1u : 0u; // PAM white is 1; the filter's PBM black is 1
        // Clamping comes first, so the result never exceeds outmax, and the 64-bit product cannot
        // overflow for large maxvals. The division truncates: 50 of 100 at 8 bits is 12750 / 100 =
        // 127, and 5 of 10 at 4 bits is 75 / 10 = 7.
        v = std::min(v, img.maxval);
        return uint32_t(uint64_t(v) * outmax / img.maxval);
    };
    const uint32_t perByte = e.bitsPerPixel == 24 ? 1 : 8 / bits;
    // Rounds up to whole bytes: 5 pixels at 4 bits take (5 + 1) / 2 = 3 bytes. For colour perByte
    // is 1, leaving width * 3.
    e.lineBytes = (img.width + perByte - 1) / perByte * (e.bitsPerPixel == 24 ? 3 : 1);
    const uint32_t *s = img.samples.data();
    for (uint32_t y = 0; y < img.height; ++y) {
        std::vector<uint8_t> line(e.lineBytes, 0);
        for (uint32_t x = 0; x < img.width; ++x) {
            if (e.bitsPerPixel == 24) {
                for (uint32_t c = 0; c < 3; ++c) line[3 * x + c] = uint8_t(scaled(*s++));
            } else {
                // The first pixel takes the high bits: at 4 bits the shifts are 4, then 0. Pixels
                // are ORed into a zeroed line, so unused bits at its end stay 0.
                const uint32_t shift = 8 - bits - (x % perByte) * bits;
                line[x / perByte] |= uint8_t(scaled(s[0]) << shift);
                // Steps over the whole tuple, so only its first sample counts when depth is above
                // 1.
                s += img.depth;
            }
        }
        e.lines.push_back(std::move(line));
    }
    return e;
}

// Checks run from the open result down to single bytes and only the first difference is reported,
// since a wrong depth or line size would make the later ones meaningless.
std::string CompareDecode(const vshost::DecodeResult &have, const Expected &want) {
    std::ostringstream m;
    if (have.openResult != 0) {
        m << "open: have " << have.openResult << ", want 0";
    } else if (have.desc.dwBitsPerPixel != want.bitsPerPixel) {
        m << "bits per pixel: have " << have.desc.dwBitsPerPixel << ", want " << want.bitsPerPixel;
    } else if (have.lineBytes != want.lineBytes) {
        m << "line bytes: have " << have.lineBytes << ", want " << want.lineBytes;
    } else if (!have.fails.empty()) {
        m << "SoFail: have code " << have.fails[0] << " after " << have.lines.size()
          << " lines, want none";
    } else if (have.lines.size() != want.lines.size() || !have.complete) {
        m << "lines: have " << have.lines.size() << (have.complete ? "" : " (no end notice)")
          << ", want " << want.lines.size();
    } else {
        for (size_t y = 0; y < want.lines.size(); ++y) {
            if (have.lines[y] == want.lines[y]) continue;
            size_t x = 0;
            while (have.lines[y][x] == want.lines[y][x]) ++x;
            m << "line " << y << " byte " << x << ": have " << int(have.lines[y][x]) << ", want "
              << int(want.lines[y][x]);
            break;
        }
    }
    return m.str();
}

bool CompatibilityRows(const std::string &path, std::vector<std::string> *ids) {
    std::ifstream doc(path);
    if (!doc) return false;
    // Matches table lines whose first cell is a name in backquotes; headings and separator lines
    // do not match.
    const std::regex rowId(R"(^\| `([a-z0-9_]+)` \|)");
    for (std::string line; std::getline(doc, line);) {
        std::smatch m;
        if (std::regex_search(line, m, rowId)) ids->push_back(m[1]);
    }
    return true;
}

std::vector<uint8_t> ReadFile(const std::string &path) {
    const std::string s = ReadText(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

bool WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

// The parent directory is made first because mkdtemp creates only the last component. It fills in
// the XXXXXX in place; on failure path_ stays empty and the destructor removes nothing.
TempDir::TempDir() {
    std::string tmpl = VS_PBM_CONFORMANCE_TMP "/run_XXXXXX";
    Run("mkdir -p " + Quote(VS_PBM_CONFORMANCE_TMP));
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
    if (!path_.empty()) Run("rm -rf " + Quote(path_));
}

// Loaded on the first call and kept for the whole program. The library comes before the reference
// build, and the i386 digest test relies on that order by taking front().
const std::vector<const vshost::Filter *> &Filters() {
    static const std::vector<const vshost::Filter *> filters = {
        &LoadedFilter(VS_PBM_LIBRARY_PATH), &LoadedFilter(VS_PBM_REF_LIBRARY_PATH)};
    return filters;
}

} // namespace conf
