// bench_pnm - input rates of PNM readers on the same in-memory noise images.
// One runner of its own, built alike for x86_64 and i386, so that both ABIs
// print the same tables. The readers:
//
//   read      the host's own IoRead of the whole file in 2048-byte pieces,
//             through the file object the filter reads: the floor of this
//             interface, since no decoder can be faster than the reads it needs
//   filter    each build named by --filter, loaded with dlopen side by side
//   linecopy  the raster copied line by line into one reused buffer
//   stb       stb_image (P5 and P6), compiled in from Debian's header
//   netpbm    netpbm's row reader over an fmemopen stream, where the target
//             has the library
//
// Each file is made, measured by every reader and dropped before the next, so
// that memory stays at one file. The readers take turns in rounds (the order
// rotating each round), so that machine noise falls on all of them alike; a
// reader's rate is the median of its rounds.
//
//   bench_pnm [--filter=[LABEL=]PATH]... [--files=A,B|all] [--readers=A,B]
//             [--scale=N] [--time=SECONDS] [--rounds=N] [--wall] [--tsv=FILE] [--once]
#include "hostfile.h"
#include "loader.h"

#ifdef VS_PBM_BENCH_NETPBM
extern "C" {
#include <netpbm/pam.h>
}
#endif
#ifdef VS_PBM_BENCH_STB
#include <stb/stb_image.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

// What the optimiser may not drop: the value is taken as used, and memory as
// read and written.
template <typename T>
inline void KeepAlive(const T &value) {
    asm volatile("" : : "r,m"(value) : "memory");
}

// ---- The files ----------------------------------------------------------------------

struct ImageShape {
    const char *name;
    int format;      // 1..6
    uint32_t maxVal; // 1 for bitmaps
    bool separated;  // plain samples with a space between them (P1 may go without)
    uint32_t width, height;
    bool byDefault;  // in the set run when --files names none
};

// The raw and plain scaling classes of every format, at 4000 x 3000, and one
// tall image (run when named) to show that cost stays linear in the height.
const ImageShape kShapes[] = {
    {"P5_255", 5, 255, true, 4000, 3000, true},
    {"P6_255", 6, 255, true, 4000, 3000, true},
    {"P4", 4, 1, true, 4000, 3000, true},
    {"P5_1", 5, 1, true, 4000, 3000, true},
    {"P5_15", 5, 15, true, 4000, 3000, true},
    {"P5_100", 5, 100, true, 4000, 3000, true},
    {"P6_1", 6, 1, true, 4000, 3000, true},
    {"P6_15", 6, 15, true, 4000, 3000, true},
    {"P6_100", 6, 100, true, 4000, 3000, true},
    {"P5_1000", 5, 1000, true, 4000, 3000, true},
    {"P6_1000", 6, 1000, true, 4000, 3000, true},
    {"P5_65535", 5, 65535, true, 4000, 3000, true},
    {"P6_65535", 6, 65535, true, 4000, 3000, true},
    {"P2_1", 2, 1, true, 4000, 3000, true},
    {"P2_15", 2, 15, true, 4000, 3000, true},
    {"P2_100", 2, 100, true, 4000, 3000, true},
    {"P2_255", 2, 255, true, 4000, 3000, true},
    {"P3_1", 3, 1, true, 4000, 3000, true},
    {"P3_15", 3, 15, true, 4000, 3000, true},
    {"P3_100", 3, 100, true, 4000, 3000, true},
    {"P3_255", 3, 255, true, 4000, 3000, true},
    {"P2_1000", 2, 1000, true, 4000, 3000, true},
    {"P3_1000", 3, 1000, true, 4000, 3000, true},
    {"P2_65535", 2, 65535, true, 4000, 3000, true},
    {"P3_65535", 3, 65535, true, 4000, 3000, true},
    {"P1_spaced", 1, 1, true, 4000, 3000, true},
    {"P1_packed", 1, 1, false, 4000, 3000, true},
    {"P5_255_tall", 5, 255, true, 4000, 30000, false},
};

bool IsPlain(const ImageShape &s) { return s.format <= 3; }
uint32_t SamplesPerPixel(const ImageShape &s) { return s.format == 3 || s.format == 6 ? 3 : 1; }

struct PnmFile {
    ImageShape shape;
    size_t headerBytes = 0;
    std::unique_ptr<vshost::MemoryFile> file; // the bytes every reader reads
    const std::vector<uint8_t> &bytes() const { return file->data(); }
    double pixels() const { return double(shape.width) * shape.height; }
};

// xorshift: fast, fixed noise, the same on both ABIs.
struct Noise {
    uint64_t s = 0x9E3779B97F4A7C15ull;
    uint32_t Next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint32_t>(s >> 16);
    }
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>((uint64_t(Next()) * n) >> 32); }
};

// Plain samples as netpbm writes them: lines of at most 70 characters, a
// space between samples unless the shape packs its bitmap pixels.
void AppendPlainRaster(std::vector<uint8_t> &out, const ImageShape &s, Noise &rnd) {
    const uint64_t n = uint64_t(s.width) * s.height * SamplesPerPixel(s);
    const uint32_t top = s.format == 1 ? 2 : s.maxVal + 1;
    out.reserve(out.size() + n * (std::to_string(top - 1).size() + 1) + 1);
    size_t col = 0;
    char digits[10];
    for (uint64_t i = 0; i < n; ++i) {
        uint32_t v = rnd.Below(top);
        size_t len = 0;
        do digits[len++] = char('0' + v % 10); while ((v /= 10) != 0);
        const size_t sep = s.separated && col != 0 ? 1 : 0;
        if (col + sep + len > 70) {
            out.push_back('\n');
            col = 0;
        } else if (sep != 0) {
            out.push_back(' ');
            ++col;
        }
        col += len;
        while (len != 0) out.push_back(uint8_t(digits[--len]));
    }
    out.push_back('\n');
}

void AppendRawRaster(std::vector<uint8_t> &out, const ImageShape &s, Noise &rnd) {
    if (s.format == 4) {
        const uint64_t n = uint64_t(s.width + 7) / 8 * s.height;
        out.reserve(out.size() + n);
        for (uint64_t i = 0; i < n; ++i) out.push_back(uint8_t(rnd.Next()));
        return;
    }
    const uint64_t n = uint64_t(s.width) * s.height * SamplesPerPixel(s);
    out.reserve(out.size() + n * (s.maxVal > 255 ? 2 : 1));
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t v = rnd.Below(s.maxVal + 1);
        if (s.maxVal > 255) out.push_back(uint8_t(v >> 8));
        out.push_back(uint8_t(v));
    }
}

PnmFile MakeFile(const ImageShape &shape) {
    PnmFile p;
    p.shape = shape;
    std::string header = "P" + std::to_string(shape.format) + "\n" + std::to_string(shape.width) +
                         " " + std::to_string(shape.height) + "\n";
    if (shape.format != 1 && shape.format != 4) header += std::to_string(shape.maxVal) + "\n";
    p.headerBytes = header.size();
    std::vector<uint8_t> bytes(header.begin(), header.end());
    Noise rnd;
    if (IsPlain(shape)) AppendPlainRaster(bytes, shape, rnd);
    else AppendRawRaster(bytes, shape, rnd);
    p.file = std::make_unique<vshost::MemoryFile>(std::move(bytes));
    p.file->logging = false;
    return p;
}

// ---- The readers --------------------------------------------------------------------

// What a decode leaves behind: a little of what it delivered, so that no
// work can be dropped, and when digest is set an FNV-1a hash of every line,
// by which builds of the filter are compared.
struct Tally {
    uint32_t lineBytes = 0;
    uint32_t lines = 0;
    uint32_t check = 0;
    bool digest = false;
    uint64_t hash = 0xcbf29ce484222325ull;
};
Tally *g_tally = nullptr; // one decode runs at a time

// SoLineOut touches the first and last byte, as a host that hands lines on.
int32_t LineOut(const uint8_t *line, uint32_t, uint32_t) {
    Tally &t = *g_tally;
    t.check += line[0] + line[t.lineBytes - 1];
    ++t.lines;
    if (t.digest)
        for (uint32_t i = 0; i < t.lineBytes; ++i) t.hash = (t.hash ^ line[i]) * 0x100000001b3ull;
    return 0;
}
int32_t GoOn(uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }

// One whole decode in the host's calling order; false if the filter did not
// deliver the image. This is a bare loop on purpose, not the shared host
// driver: the benchmark measures the filter, and a driver's hooks and
// bookkeeping at every stop would be host work counted as the filter's.
// Not inlined, here and in ReadWholeFile, so that callgrind can count one
// decode (--toggle-collect, --dump-after).
[[gnu::noinline]] bool DecodeWithFilter(const vshost::Filter &f, PnmFile &p, Tally &t) {
    const FilterRtns &r = f.rtns();
    p.file->set_position(0);
    FilterProc *proc = r.VwAllocProc();
    CharHandle hChar = nullptr;
    r.VwLocalUp(p.file->handle(), &hChar, proc);
    r.VwSetSoRtn(SO_LINEOUT, reinterpret_cast<SoRtn>(&LineOut), proc);
    r.VwSetSoRtn(SO_BOUNDARY, reinterpret_cast<SoRtn>(&GoOn), proc);
    r.VwSetUser(1, 2, proc);
    FileInfo info{};
    const uint32_t type = VW_FILETYPE_PBM + (p.shape.format - 1) % 3;
    bool ok = r.VwStreamOpen(hChar, type, 0, &info, proc) == 0;
    if (ok) {
        t.lineBytes = proc->ProcData.dwLineBytes;
        t.lines = 0;
        g_tally = &t;
        r.VwStreamSection(hChar, proc);
        ok = r.VwStreamRead(hChar, proc) == 0 && t.lines == p.shape.height;
    }
    r.VwStreamClose(hChar, proc);
    BlockHandle back = nullptr;
    r.VwLocalDown(hChar, &back);
    r.VwFreeProc(proc);
    return ok;
}

// The size of the filter's own reads.
constexpr uint16_t kReadPiece = 2048;

[[gnu::noinline]] bool ReadWholeFile(PnmFile &p, Tally &t) {
    p.file->set_position(0);
    BlockHandle h = p.file->handle();
    uint8_t piece[kReadPiece];
    uint64_t total = 0;
    for (;;) {
        uint32_t got = 0;
        if (h->IoRead(h, piece, kReadPiece, &got) != 0) return false;
        if (got == 0) break;
        total += got;
        t.check += piece[0];
    }
    return total == p.bytes().size();
}

// A plain raster is copied in as many equal pieces as the image has lines.
bool CopyLines(PnmFile &p, Tally &t) {
    static std::vector<uint8_t> line;
    const uint8_t *src = p.bytes().data() + p.headerBytes;
    const size_t raster = p.bytes().size() - p.headerBytes;
    const size_t n = raster / p.shape.height;
    line.resize(n + 1);
    for (uint32_t y = 0; y < p.shape.height; ++y, src += n) {
        memcpy(line.data(), src, n);
        KeepAlive(line.data());
        t.check += line[0];
    }
    return true;
}

#ifdef VS_PBM_BENCH_STB
bool DecodeWithStb(PnmFile &p, Tally &t) {
    int w = 0, h = 0, comp = 0;
    stbi_uc *img = stbi_load_from_memory(p.bytes().data(), static_cast<int>(p.bytes().size()), &w,
                                         &h, &comp, 0);
    if (img == nullptr) return false;
    t.check += img[0];
    stbi_image_free(img);
    return uint32_t(w) == p.shape.width && uint32_t(h) == p.shape.height;
}
#endif

#ifdef VS_PBM_BENCH_NETPBM
bool DecodeWithNetpbm(PnmFile &p, Tally &t) {
    FILE *fp = fmemopen(const_cast<uint8_t *>(p.bytes().data()), p.bytes().size(), "rb");
    if (fp == nullptr) return false;
    struct pam pam;
    pnm_readpaminit(fp, &pam, PAM_STRUCT_SIZE(tuple_type));
    tuple *row = pnm_allocpamrow(&pam);
    for (int y = 0; y < pam.height; ++y) {
        pnm_readpamrow(&pam, row);
        t.check += row[0][0];
    }
    pnm_freepamrow(row);
    fclose(fp);
    return uint32_t(pam.width) == p.shape.width && uint32_t(pam.height) == p.shape.height;
}
#endif

struct Reader {
    enum Kind { kRead, kFilter, kLineCopy, kStb, kNetpbm } kind;
    std::string label;
    std::unique_ptr<vshost::Filter> filter; // kFilter only
};

// The readers' names for --readers; filter stands for every build.
const char *const kKindNames[] = {"read", "filter", "linecopy", "stb", "netpbm"};

bool Applies(const Reader &r, const ImageShape &s) {
    return r.kind != Reader::kStb || s.format == 5 || s.format == 6;
}

bool Decode(const Reader &r, PnmFile &p, Tally &t) {
    switch (r.kind) {
    case Reader::kRead: return ReadWholeFile(p, t);
    case Reader::kFilter: return DecodeWithFilter(*r.filter, p, t);
    case Reader::kLineCopy: return CopyLines(p, t);
#ifdef VS_PBM_BENCH_STB
    case Reader::kStb: return DecodeWithStb(p, t);
#endif
#ifdef VS_PBM_BENCH_NETPBM
    case Reader::kNetpbm: return DecodeWithNetpbm(p, t);
#endif
    default: return false;
    }
}

// ---- Measuring ----------------------------------------------------------------------

// Seconds on the chosen clock: the thread's CPU time by default, so that
// time the scheduler gives other programs on a busy machine is not counted
// as the reader's; or the wall clock.
double Now(bool wall) {
    timespec ts{};
    clock_gettime(wall ? CLOCK_MONOTONIC : CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 != 0 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct Options {
    uint32_t scale = 1;
    double seconds = 0.3; // per reader and file, shared out over the rounds
    uint32_t rounds = 9;
    bool once = false;
    bool wall = false;
    std::string tsvPath;
};

// One reader on one file.
struct Outcome {
    bool applies = false;
    bool failed = false;
    uint64_t hash = 0;           // of a build's lines
    std::vector<double> rounds;  // input MB/s in each round
    bool usable() const { return applies && !failed && !rounds.empty(); }
    double rate() const { return usable() ? Median(rounds) : 0.0; }
};

// The median over the rounds of a's rate over b's in the same round: noise
// that lasts longer than a round falls on both and cancels.
double PairedRatio(const Outcome &a, const Outcome &b) {
    if (!a.usable() || !b.usable()) return 0;
    std::vector<double> r;
    for (size_t i = 0; i < std::min(a.rounds.size(), b.rounds.size()); ++i)
        r.push_back(a.rounds[i] / b.rounds[i]);
    return Median(r);
}

// Every reader on one file: a first decode, which checks the delivery and
// times one decode; with several builds one more that hashes their lines;
// then the rounds in turn. A file whose slowest decode outlasts a round's
// share of the time gets fewer rounds, down to kMinRounds, each reader at
// least one decode a round.
constexpr uint32_t kMinRounds = 3;

std::vector<Outcome> Measure(const std::vector<Reader> &readers, PnmFile &p, const Options &o) {
    std::vector<Outcome> out(readers.size());
    std::vector<double> took(readers.size(), 0.0);
    const bool compare =
        std::count_if(readers.begin(), readers.end(), [](const Reader &r) { return r.kind == Reader::kFilter; }) > 1;
    for (size_t i = 0; i < readers.size(); ++i) {
        Outcome &oc = out[i];
        oc.applies = Applies(readers[i], p.shape);
        if (!oc.applies) continue;
        Tally t;
        const double t0 = Now(o.wall);
        oc.failed = !Decode(readers[i], p, t);
        took[i] = std::max(Now(o.wall) - t0, 1e-6);
        if (!oc.failed && compare && !o.once && readers[i].kind == Reader::kFilter) {
            Tally lines;
            lines.digest = true;
            oc.failed = !Decode(readers[i], p, lines);
            oc.hash = lines.hash;
        }
    }
    if (o.once) return out;
    const double slowest = *std::max_element(took.begin(), took.end());
    const uint32_t rounds = std::clamp(uint32_t(o.seconds / slowest), std::min(kMinRounds, o.rounds), o.rounds);
    const double mb = double(p.bytes().size()) / 1e6;
    for (uint32_t round = 0; round < rounds; ++round)
        for (size_t k = 0; k < readers.size(); ++k) {
            const size_t i = (k + round) % readers.size();
            if (!out[i].applies || out[i].failed) continue;
            const uint32_t batch = uint32_t(std::clamp(std::ceil(o.seconds / rounds / took[i]), 1.0, 1e6));
            Tally t;
            const double t0 = Now(o.wall);
            for (uint32_t n = 0; n < batch && !out[i].failed; ++n) out[i].failed = !Decode(readers[i], p, t);
            out[i].rounds.push_back(mb * batch / std::max(Now(o.wall) - t0, 1e-9));
            KeepAlive(t.check);
        }
    return out;
}

// ---- Reporting ----------------------------------------------------------------------

const char *AbiName() { return sizeof(void *) == 8 ? "x86_64" : "i386"; }

std::string FirstLine(const char *path) {
    std::string s;
    if (FILE *f = fopen(path, "r")) {
        char buf[256];
        if (fgets(buf, sizeof buf, f) != nullptr) s = buf;
        fclose(f);
    }
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The 1, 5 and 15 minute load averages: how busy the machine was.
std::string LoadAverage() {
    const std::string s = FirstLine("/proc/loadavg");
    size_t end = 0;
    for (int fields = 0; fields < 3 && end != std::string::npos; ++fields)
        end = s.find(' ', end + (fields != 0 ? 1 : 0));
    return s.substr(0, end);
}

// The model name with family, model and stepping, which name the part when
// a virtual machine shortens its name.
std::string CpuName() {
    std::string model, family, number, stepping;
    if (FILE *f = fopen("/proc/cpuinfo", "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, f) != nullptr && buf[0] != '\n') {
            const char *colon = strchr(buf, ':');
            if (colon == nullptr) continue;
            std::string key(buf, size_t(colon - buf)), value(colon + 1);
            while (!key.empty() && (key.back() == '\t' || key.back() == ' ')) key.pop_back();
            const size_t b = value.find_first_not_of(' ');
            value = b == std::string::npos ? "" : value.substr(b);
            if (!value.empty() && value.back() == '\n') value.pop_back();
            if (key == "model name") model = value;
            else if (key == "cpu family") family = value;
            else if (key == "model") number = value;
            else if (key == "stepping") stepping = value;
        }
        fclose(f);
    }
    if (model.empty()) return "unknown";
    return model + " (family " + family + " model " + number + " stepping " + stepping + ")";
}

// A rate with the given decimals, or a ratio with 3; "-" where there is none.
std::string Cell(double v, int width, int decimals) {
    char buf[32];
    if (v > 0) snprintf(buf, sizeof buf, "%*.*f", width, decimals, v);
    else snprintf(buf, sizeof buf, "%*s", width, "-");
    return buf;
}

std::string Heading(const std::string &h, int width) {
    char buf[128];
    snprintf(buf, sizeof buf, "%*s", width, h.c_str());
    return buf;
}

int Width(const std::string &label) { return std::max(9, int(label.size()) + 1); }

// The second table's columns: each build's share of the read floor, each
// later build against the first, and with one build its rate against the
// other readers. Every one a paired ratio of two readers.
struct RatioColumn {
    std::string heading, tsvKind, tsvLabel; // no line in the TSV if tsvKind is empty
    size_t a, b;
};

class Report {
public:
    Report(const std::vector<Reader> &readers, const Options &o) : readers_(readers), o_(o) {
        std::vector<size_t> builds;
        int floor = -1;
        for (size_t i = 0; i < readers.size(); ++i) {
            if (readers[i].kind == Reader::kFilter) builds.push_back(i);
            else if (readers[i].kind == Reader::kRead) floor = int(i);
        }
        for (size_t b : builds)
            if (floor >= 0)
                columns_.push_back({readers[b].label + "/read", "share", readers[b].label, b, size_t(floor)});
        for (size_t k = 1; k < builds.size(); ++k) {
            const std::string &later = readers[builds[k]].label, &first = readers[builds[0]].label;
            columns_.push_back({later + "/" + first, "ratio", later, builds[k], builds[0]});
        }
        if (builds.size() == 1)
            for (size_t i = 0; i < readers.size(); ++i)
                if (readers[i].kind >= Reader::kLineCopy)
                    columns_.push_back({readers[builds[0]].label + "/" + readers[i].label, "", "", builds[0], i});
        builds_ = builds;
        if (!o.tsvPath.empty() && (tsv_ = fopen(o.tsvPath.c_str(), "w")) == nullptr)
            fprintf(stderr, "bench_pnm: cannot write %s\n", o.tsvPath.c_str());
    }
    ~Report() {
        if (tsv_ != nullptr) fclose(tsv_);
    }
    Report(const Report &) = delete;
    Report &operator=(const Report &) = delete;

    void Start(const std::vector<ImageShape> &shapes) {
        printf("bench_pnm %s: input MB/s, noise images of %ux%u", AbiName(), shapes[0].width,
               shapes[0].height);
        if (!o_.once)
            printf(", the median of up to %u rounds of %.3g s (%s) for each reader and file", o_.rounds,
                   o_.seconds / o_.rounds, o_.wall ? "wall clock" : "thread CPU time");
        printf("\ncpu: %s\nload average at start: %s\n", CpuName().c_str(), LoadAverage().c_str());
        for (size_t b : builds_)
            printf("build %s: %s\n", readers_[b].label.c_str(), readers_[b].filter->path().c_str());
        if (tsv_ != nullptr) {
            fprintf(tsv_, "# abi\t%s\n# cpu\t%s\n# clock\t%s\n# load_start\t%s\n", AbiName(),
                    CpuName().c_str(), o_.wall ? "wall" : "cpu", LoadAverage().c_str());
            for (size_t b : builds_)
                fprintf(tsv_, "# build\t%s\t%s\n", readers_[b].label.c_str(),
                        readers_[b].filter->path().c_str());
        }
        printf("\n%-12s", "file");
        if (o_.once) printf(" %12s", "pixels");
        else
            for (const Reader &r : readers_) printf("%s", Heading(r.label, Width(r.label)).c_str());
        printf("\n");
        fflush(stdout);
    }

    // One file's rates as soon as they are in.
    void Add(const PnmFile &p, std::vector<Outcome> outcome) {
        printf("%-12s", p.shape.name);
        if (o_.once) printf(" %12.0f", p.pixels());
        for (size_t i = 0; i < readers_.size() && !o_.once; ++i) {
            const Outcome &oc = outcome[i];
            const double rate = oc.rate();
            const int w = Width(readers_[i].label);
            printf("%s", oc.failed ? Heading("failed", w).c_str() : Cell(rate, w, rate >= 100 ? 0 : 1).c_str());
            if (tsv_ != nullptr && oc.usable())
                fprintf(tsv_, "%s\trate\t%s\t%.3f\n", p.shape.name, readers_[i].label.c_str(), rate);
        }
        printf("\n");
        fflush(stdout);
        for (const RatioColumn &c : columns_)
            if (tsv_ != nullptr && !c.tsvKind.empty() && outcome[c.a].usable() && outcome[c.b].usable())
                fprintf(tsv_, "%s\t%s\t%s\t%.4f\n", p.shape.name, c.tsvKind.c_str(), c.tsvLabel.c_str(),
                        PairedRatio(outcome[c.a], outcome[c.b]));
        for (size_t i = 0; i < readers_.size(); ++i)
            if (outcome[i].failed) Note(readers_[i].label + " did not deliver " + p.shape.name);
        for (size_t k = 1; k < builds_.size() && !o_.once; ++k) {
            const Outcome &first = outcome[builds_[0]], &later = outcome[builds_[k]];
            if (!first.failed && !later.failed && first.hash != later.hash)
                Note(readers_[builds_[k]].label + " delivers other lines than " +
                     readers_[builds_[0]].label + " in " + p.shape.name);
        }
        rows_.push_back({p.shape.name, std::move(outcome)});
    }

    void Finish() {
        if (!o_.once && !columns_.empty()) {
            printf("\nShares of the read floor and ratios of rates: the median over the rounds of\n"
                   "one reader's MB/s over the other's in the same round\n%-12s", "file");
            for (const RatioColumn &c : columns_) printf("%s", Heading(c.heading, Width(c.heading)).c_str());
            printf("\n");
            for (const Row &row : rows_) {
                printf("%-12s", row.name);
                for (const RatioColumn &c : columns_)
                    printf("%s", Cell(PairedRatio(row.outcome[c.a], row.outcome[c.b]), Width(c.heading), 3).c_str());
                printf("\n");
            }
        }
        printf("\nload average at end: %s\n", LoadAverage().c_str());
        if (tsv_ != nullptr) fprintf(tsv_, "# load_end\t%s\n", LoadAverage().c_str());
        for (const std::string &n : notes_) printf("bench_pnm: %s\n", n.c_str());
        fflush(stdout);
    }

    bool failed() const { return !notes_.empty(); }

private:
    struct Row {
        const char *name;
        std::vector<Outcome> outcome;
    };
    void Note(const std::string &n) { notes_.push_back(n); }

    const std::vector<Reader> &readers_;
    const Options &o_;
    std::vector<size_t> builds_;
    std::vector<RatioColumn> columns_;
    std::vector<Row> rows_;
    std::vector<std::string> notes_; // each a failure, printed at the end
    FILE *tsv_ = nullptr;
};

// ---- Options ------------------------------------------------------------------------

const char kUsage[] =
    "usage: bench_pnm [--filter=[LABEL=]PATH]... [--files=A,B|all] [--readers=A,B]\n"
    "                 [--scale=N] [--time=SECONDS] [--rounds=N] [--wall] [--tsv=FILE] [--once]\n"
    "  --filter    a build of the filter to load (repeatable; the first is the one\n"
    "              the others are compared with); default: the build beside this\n"
    "              program, or $VS_PBM_LIBRARY\n"
    "  --files     the files to make and run (default: all but P5_255_tall)\n"
    "  --readers   of read, filter, linecopy, stb, netpbm (default: all)\n"
    "  --scale     divides both image dimensions by N\n"
    "  --time      seconds for each reader and file, shared out over the rounds (0.3)\n"
    "  --rounds    rounds in which the readers take turns (9; at least 3 for slow files)\n"
    "  --wall      times on the wall clock instead of the thread's CPU time\n"
    "  --tsv       also writes the figures to FILE, one per line: file, kind, label, value\n"
    "  --once      each reader decodes each file once, untimed (for callgrind)\n";

bool InList(const std::string &list, const std::string &name) {
    return ("," + list + ",").find("," + name + ",") != std::string::npos;
}

// The first name of a comma-separated list that is not in known; empty if none.
std::string Unknown(const std::string &list, const std::vector<std::string> &known) {
    size_t b = 0;
    while (b <= list.size()) {
        const size_t e = std::min(list.find(',', b), list.size());
        const std::string name = list.substr(b, e - b);
        if (std::find(known.begin(), known.end(), name) == known.end()) return name.empty() ? "(empty)" : name;
        b = e + 1;
    }
    return "";
}

// --NAME=VALUE: the value, or null if arg is not that option.
const char *Value(const char *arg, const char *name) {
    const size_t n = strlen(name);
    return strncmp(arg, "--", 2) == 0 && strncmp(arg + 2, name, n) == 0 && arg[2 + n] == '='
               ? arg + 3 + n
               : nullptr;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    std::vector<std::string> builds;
    std::string files, kinds;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i], *v = nullptr;
        if ((v = Value(a, "filter"))) builds.push_back(v);
        else if ((v = Value(a, "files"))) files = v;
        else if ((v = Value(a, "readers"))) kinds = v;
        else if ((v = Value(a, "scale"))) o.scale = uint32_t(std::max(1, atoi(v)));
        else if ((v = Value(a, "time"))) o.seconds = std::max(0.0, atof(v));
        else if ((v = Value(a, "rounds"))) o.rounds = uint32_t(std::max(1, atoi(v)));
        else if ((v = Value(a, "tsv"))) o.tsvPath = v;
        else if (strcmp(a, "--once") == 0) o.once = true;
        else if (strcmp(a, "--wall") == 0) o.wall = true;
        else {
            fprintf(stderr, "%s", kUsage);
            return strcmp(a, "--help") == 0 ? 0 : 2;
        }
    }
    if (builds.empty()) builds.push_back("filter=" + vshost::DefaultLibraryPath());
    std::vector<std::string> fileNames{"all"};
    for (const ImageShape &s : kShapes) fileNames.push_back(s.name);
    const std::string badFile = files.empty() ? "" : Unknown(files, fileNames);
    const std::string badKind =
        kinds.empty() ? "" : Unknown(kinds, {std::begin(kKindNames), std::end(kKindNames)});
    if (!badFile.empty() || !badKind.empty()) {
        fprintf(stderr, "bench_pnm: no %s named %s\n%s", badFile.empty() ? "reader" : "file",
                (badFile.empty() ? badKind : badFile).c_str(), kUsage);
        return 2;
    }

#ifdef VS_PBM_BENCH_NETPBM
    pm_init("bench_pnm", 0);
#endif
    std::vector<Reader> readers;
    auto wanted = [&](Reader::Kind k) { return kinds.empty() || InList(kinds, kKindNames[k]); };
    if (wanted(Reader::kRead)) readers.push_back({Reader::kRead, "read", nullptr});
    for (const std::string &b : wanted(Reader::kFilter) ? builds : std::vector<std::string>{}) {
        const size_t eq = b.find('=');
        Reader r{Reader::kFilter, eq == std::string::npos ? "filter" : b.substr(0, eq), nullptr};
        const std::string path = eq == std::string::npos ? b : b.substr(eq + 1);
        // A label names a column and a TSV line: one build each, none a peer's name.
        const bool taken = std::any_of(readers.begin(), readers.end(),
                                       [&](const Reader &o) { return o.label == r.label; }) ||
                           (r.label != "filter" && InList("read,linecopy,stb,netpbm", r.label));
        if (r.label.empty() || taken) {
            fprintf(stderr, "bench_pnm: --filter=%s: each build needs a label of its own\n", b.c_str());
            return 2;
        }
        std::string err;
        if (!(r.filter = vshost::Filter::Load(path, &err))) {
            fprintf(stderr, "bench_pnm: %s\n", err.c_str());
            return 1;
        }
        readers.push_back(std::move(r));
    }
    if (wanted(Reader::kLineCopy)) readers.push_back({Reader::kLineCopy, "linecopy", nullptr});
#ifdef VS_PBM_BENCH_STB
    if (wanted(Reader::kStb)) readers.push_back({Reader::kStb, "stb", nullptr});
#endif
#ifdef VS_PBM_BENCH_NETPBM
    if (wanted(Reader::kNetpbm)) readers.push_back({Reader::kNetpbm, "netpbm", nullptr});
#endif

    std::vector<ImageShape> shapes;
    for (ImageShape s : kShapes) {
        if (files.empty() ? !s.byDefault : files != "all" && !InList(files, s.name)) continue;
        s.width = std::max(1u, s.width / o.scale);
        s.height = std::max(1u, s.height / o.scale);
        shapes.push_back(s);
    }

    Report report(readers, o);
    report.Start(shapes);
    for (const ImageShape &s : shapes) {
        PnmFile p = MakeFile(s);
        report.Add(p, Measure(readers, p, o));
    }
    report.Finish();
    return report.failed() ? 1 : 0;
}
