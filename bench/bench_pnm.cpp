// bench_pnm - decodes the same in-memory PNM files through the filter (dlopen,
// driven as a host drives it), stb_image, netpbm's row reader and a line-copy
// baseline, and prints the filter's rate against each of them.
//
//   bench_pnm [--pnm_scale=N] [--pnm_filter=PATH] [--pnm_files=A,B] [google benchmark flags]
//
// --pnm_scale=N divides both image dimensions by N (the CI smoke run uses a
// large N so that it takes a moment); --pnm_filter names the library to load;
// --pnm_files=P5_255,P1 generates only the files named.
#include "hostfile.h"
#include "loader.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <netpbm/pam.h>
}
#include <stb/stb_image.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// ---- The files ------------------------------------------------------------------

struct ImageShape {
    const char *name;
    int format;      // 1..6
    uint32_t maxVal; // 1 for bitmaps
    uint32_t width, height;
};

// Noise images: every format at 255, the raw scaling classes, and one tall
// image to show that cost stays linear in the height.
const ImageShape kShapes[] = {
    {"P1", 1, 1, 4000, 3000},           {"P2_255", 2, 255, 4000, 3000},
    {"P3_255", 3, 255, 4000, 3000},     {"P4", 4, 1, 4000, 3000},
    {"P5_255", 5, 255, 4000, 3000},     {"P6_255", 6, 255, 4000, 3000},
    {"P5_1", 5, 1, 4000, 3000},         {"P5_15", 5, 15, 4000, 3000},
    {"P5_100", 5, 100, 4000, 3000},     {"P5_65535", 5, 65535, 4000, 3000},
    {"P6_15", 6, 15, 4000, 3000},       {"P6_65535", 6, 65535, 4000, 3000},
    {"P5_255_tall", 5, 255, 4000, 30000},
};

struct PnmFile {
    ImageShape shape;
    size_t headerBytes = 0;
    std::unique_ptr<vshost::MemoryFile> file; // the bytes live here, read by every peer
    const std::vector<uint8_t> &bytes() const { return file->data(); }
    double pixels() const { return double(shape.width) * shape.height; }
};

// xorshift: fast, fixed noise.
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

// Plain samples as netpbm writes them: separated by spaces, lines of at most
// 70 characters; bitmap pixels without separators.
void AppendPlainRaster(std::string &s, const ImageShape &f, Noise &rnd) {
    const uint64_t n = uint64_t(f.width) * f.height * (f.format == 3 ? 3 : 1);
    size_t col = 0;
    char num[16];
    for (uint64_t i = 0; i < n; ++i) {
        const int len = f.format == 1 ? snprintf(num, sizeof num, "%u", rnd.Below(2))
                                      : snprintf(num, sizeof num, "%u", rnd.Below(f.maxVal + 1));
        const bool sep = f.format != 1 && col != 0;
        if (col + len + (sep ? 1 : 0) > 70) {
            s += '\n';
            col = 0;
        } else if (sep) {
            s += ' ';
            ++col;
        }
        s.append(num, len);
        col += len;
    }
    s += '\n';
}

void AppendRawRaster(std::string &s, const ImageShape &f, Noise &rnd) {
    const uint32_t samples = f.format == 6 ? 3 : 1;
    if (f.format == 4) {
        const uint64_t n = uint64_t(f.width + 7) / 8 * f.height;
        for (uint64_t i = 0; i < n; ++i) s += char(rnd.Next());
        return;
    }
    const uint64_t n = uint64_t(f.width) * f.height * samples;
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t v = rnd.Below(f.maxVal + 1);
        if (f.maxVal > 255) s += char(v >> 8);
        s += char(v);
    }
}

PnmFile MakeFile(const ImageShape &shape) {
    PnmFile p;
    p.shape = shape;
    Noise rnd;
    std::string s = "P" + std::to_string(shape.format) + "\n" + std::to_string(shape.width) + " " +
                    std::to_string(shape.height) + "\n";
    if (shape.format != 1 && shape.format != 4) s += std::to_string(shape.maxVal) + "\n";
    p.headerBytes = s.size();
    if (shape.format <= 3) AppendPlainRaster(s, shape, rnd);
    else AppendRawRaster(s, shape, rnd);
    p.file = std::make_unique<vshost::MemoryFile>(std::vector<uint8_t>(s.begin(), s.end()));
    p.file->logging = false;
    return p;
}

// ---- The peers --------------------------------------------------------------------

// Host output routines: SoLineOut takes in each line (the first and last
// byte, as a host that hands lines on would touch it); SoBoundary goes on.
struct Sink {
    uint32_t lineBytes = 0;
    uint32_t lines = 0;
    uint32_t check = 0;
};
Sink *g_sink = nullptr; // one benchmark runs at a time

int32_t LineOut(const uint8_t *line, uint32_t, uint32_t) {
    g_sink->check += line[0] + line[g_sink->lineBytes - 1];
    ++g_sink->lines;
    return 0;
}
int32_t GoOn(uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }

// One whole decode as a host does it; false if the filter did not deliver the image.
bool DecodeWithFilter(const vshost::Filter &f, PnmFile &p, Sink &sink) {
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
        sink.lineBytes = proc->ProcData.dwLineBytes;
        sink.lines = 0;
        g_sink = &sink;
        r.VwStreamSection(hChar, proc);
        ok = r.VwStreamRead(hChar, proc) == 0 && sink.lines == p.shape.height;
    }
    r.VwStreamClose(hChar, proc);
    BlockHandle back = nullptr;
    r.VwLocalDown(hChar, &back);
    r.VwFreeProc(proc);
    return ok;
}

bool DecodeWithStb(const PnmFile &p, uint32_t &check) {
    int w = 0, h = 0, comp = 0;
    stbi_uc *img = stbi_load_from_memory(p.bytes().data(), static_cast<int>(p.bytes().size()), &w,
                                         &h, &comp, 0);
    if (img == nullptr) return false;
    check += img[0];
    stbi_image_free(img);
    return uint32_t(w) == p.shape.width && uint32_t(h) == p.shape.height;
}

bool DecodeWithNetpbm(const PnmFile &p, uint32_t &check) {
    FILE *fp = fmemopen(const_cast<uint8_t *>(p.bytes().data()), p.bytes().size(), "rb");
    if (fp == nullptr) return false;
    struct pam pam;
    pnm_readpaminit(fp, &pam, PAM_STRUCT_SIZE(tuple_type));
    tuple *row = pnm_allocpamrow(&pam);
    for (int y = 0; y < pam.height; ++y) {
        pnm_readpamrow(&pam, row);
        check += row[0][0];
    }
    pnm_freepamrow(row);
    fclose(fp);
    return uint32_t(pam.width) == p.shape.width && uint32_t(pam.height) == p.shape.height;
}

// The practical limit: the raster copied line by line into one reused buffer
// (a plain raster in as many equal pieces as it has lines).
void CopyLines(const PnmFile &p, std::vector<uint8_t> &line, uint32_t &check) {
    const uint8_t *src = p.bytes().data() + p.headerBytes;
    const size_t raster = p.bytes().size() - p.headerBytes;
    const size_t n = p.shape.height != 0 ? raster / p.shape.height : raster;
    line.resize(n + 1);
    for (uint32_t y = 0; y < p.shape.height; ++y, src += n) {
        memcpy(line.data(), src, n);
        benchmark::DoNotOptimize(line.data());
        check += line[0];
    }
}

void SetCounters(benchmark::State &state, const PnmFile &p) {
    using benchmark::Counter;
    state.counters["MB/s"] =
        Counter(double(p.bytes().size()) / 1e6, Counter::kIsIterationInvariantRate);
    state.counters["Mpixel/s"] = Counter(p.pixels() / 1e6, Counter::kIsIterationInvariantRate);
}

// ---- The summary ------------------------------------------------------------------

const char *const kPeers[] = {"filter", "stb", "netpbm", "linecopy"};

// Keeps every run's input rate while printing as usual; with repetitions
// the median stands for the benchmark.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::map<std::string, double>> rate; // file -> peer -> MB/s
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.error_occurred || (r.run_type != Run::RT_Iteration && !median)) continue;
            const std::string name = r.run_name.function_name;
            const size_t slash = name.find('/');
            const auto it = r.counters.find("MB/s");
            if (slash == std::string::npos || it == r.counters.end()) continue;
            const std::string file = name.substr(slash + 1), peer = name.substr(0, slash);
            if (median || !medianSeen_[name]) rate[file][peer] = it->second.value;
            if (median) medianSeen_[name] = true;
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    std::map<std::string, bool> medianSeen_;
};

void PrintSummary(const SummaryReporter &rep, const std::vector<PnmFile> &files) {
    printf("\nInput MB/s per reader, and the filter's rate as a multiple of each peer's\n");
    printf("%-13s %9s %9s %9s %9s   %8s %8s %8s\n", "file", "filter", "stb", "netpbm", "linecopy",
           "x stb", "x netpbm", "x copy");
    for (const PnmFile &p : files) {
        const auto it = rep.rate.find(p.shape.name);
        if (it == rep.rate.end()) continue;
        const std::map<std::string, double> &r = it->second;
        auto get = [&](const char *peer) {
            const auto k = r.find(peer);
            return k != r.end() ? k->second : 0.0;
        };
        auto cell = [](double v) {
            static char buf[4][16];
            static int i = 0;
            char *b = buf[i++ % 4];
            if (v > 0) snprintf(b, 16, "%9.1f", v);
            else snprintf(b, 16, "%9s", "-");
            return b;
        };
        auto ratio = [](double a, double b) {
            static char buf[4][16];
            static int i = 0;
            char *s = buf[i++ % 4];
            if (a > 0 && b > 0) snprintf(s, 16, "%8.2f", a / b);
            else snprintf(s, 16, "%8s", "-");
            return s;
        };
        const double f = get("filter");
        printf("%-13s %s %s %s %s", p.shape.name, cell(f), cell(get("stb")), cell(get("netpbm")),
               cell(get("linecopy")));
        printf("   %s %s %s\n", ratio(f, get("stb")), ratio(f, get("netpbm")),
               ratio(f, get("linecopy")));
    }
}

// Takes --pnm_NAME=VALUE out of argv before Google Benchmark sees the rest.
std::string TakeFlag(int &argc, char **argv, const char *name, const std::string &fallback) {
    const std::string prefix = std::string("--pnm_") + name + "=";
    std::string value = fallback;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) value = argv[i] + prefix.size();
        else argv[out++] = argv[i];
    }
    argc = out;
    return value;
}

} // namespace

int main(int argc, char **argv) {
    pm_init("bench_pnm", 0);
    const uint32_t scale = static_cast<uint32_t>(std::max(1, atoi(TakeFlag(argc, argv, "scale", "1").c_str())));
    const std::string libPath = TakeFlag(argc, argv, "filter", vshost::DefaultLibraryPath());
    const std::string only = "," + TakeFlag(argc, argv, "files", "") + ",";
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

    std::string err;
    std::unique_ptr<vshost::Filter> filter = vshost::Filter::Load(libPath, &err);
    if (!filter) {
        fprintf(stderr, "bench_pnm: %s\n", err.c_str());
        return 1;
    }

    std::vector<PnmFile> files;
    for (ImageShape s : kShapes) {
        if (only != ",," && only.find(std::string(",") + s.name + ",") == std::string::npos) continue;
        s.width = std::max(1u, s.width / scale);
        s.height = std::max(1u, s.height / scale);
        files.push_back(MakeFile(s));
    }

    for (PnmFile &p : files) {
        PnmFile *pp = &p;
        const vshost::Filter *pf = filter.get();
        const std::string n = p.shape.name;
        benchmark::RegisterBenchmark(("filter/" + n).c_str(), [pp, pf](benchmark::State &st) {
            Sink sink;
            for (auto _ : st)
                if (!DecodeWithFilter(*pf, *pp, sink)) st.SkipWithError("the filter did not deliver the image");
            benchmark::DoNotOptimize(sink.check);
            SetCounters(st, *pp);
        })->Unit(benchmark::kMillisecond);
        if (p.shape.format == 5 || p.shape.format == 6)
            benchmark::RegisterBenchmark(("stb/" + n).c_str(), [pp](benchmark::State &st) {
                uint32_t check = 0;
                for (auto _ : st)
                    if (!DecodeWithStb(*pp, check)) st.SkipWithError("stb_image failed");
                benchmark::DoNotOptimize(check);
                SetCounters(st, *pp);
            })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("netpbm/" + n).c_str(), [pp](benchmark::State &st) {
            uint32_t check = 0;
            for (auto _ : st)
                if (!DecodeWithNetpbm(*pp, check)) st.SkipWithError("netpbm failed");
            benchmark::DoNotOptimize(check);
            SetCounters(st, *pp);
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("linecopy/" + n).c_str(), [pp](benchmark::State &st) {
            std::vector<uint8_t> line;
            uint32_t check = 0;
            for (auto _ : st) CopyLines(*pp, line, check);
            benchmark::DoNotOptimize(check);
            SetCounters(st, *pp);
        })->Unit(benchmark::kMillisecond);
    }

    SummaryReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    PrintSummary(rep, files);
    benchmark::Shutdown();
    return 0;
}
