// Allocation failure at every allocation the filter makes. This program
// interposes malloc and free (the filter calls the C library's through its
// PLT, and the program's definitions come first in symbol lookup) and counts
// only the calls made from inside a filter library; a countdown makes one of
// them return null. Every failure must surface as a null instance or a -1
// result, never as a crash, and leave no block of the filter's behind.
//
// Sanitizer run-times and valgrind bring their own malloc, which an
// interposer here would displace or be displaced by: under them this program
// has nothing to test and skips. It keeps its own count of the filter's
// blocks instead of a leak checker's.
#include "driver.h"

#include <gtest/gtest.h>

#include <link.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VS_PBM_OWN_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VS_PBM_OWN_MALLOC 0
#endif
#endif
#ifndef VS_PBM_OWN_MALLOC
#define VS_PBM_OWN_MALLOC 1
#endif

using namespace vshost;

namespace {

// Address ranges of the loaded filter libraries; the interposer asks whether
// its caller lies inside one. Plain arrays: nothing here may allocate.
struct Range {
    uintptr_t lo = 0, hi = 0;
};
constexpr unsigned kMaxRanges = 16, kMaxLive = 64;
Range g_ranges[kMaxRanges];
unsigned g_rangeCount = 0;
long g_failAt = -1;      // the filter allocation (0-based) that returns null; -1 none
long g_filterMallocs = 0; // filter allocations seen, failed ones included
[[maybe_unused]] void *g_live[kMaxLive]; // the filter's blocks not yet freed
unsigned g_liveCount = 0;
// Set around the entry points that allocate and call no host routine: their
// allocation may be a tail call, which returns straight to the host.
bool g_inAllocatingEntry = false;
unsigned long g_interposed = 0; // calls that reached the interposer at all

[[maybe_unused]] bool FromFilter(const void *ra) {
    if (g_inAllocatingEntry) return true;
    const uintptr_t a = reinterpret_cast<uintptr_t>(ra);
    for (unsigned i = 0; i < g_rangeCount; ++i)
        if (a >= g_ranges[i].lo && a < g_ranges[i].hi) return true;
    return false;
}

int AddRanges(dl_phdr_info *info, size_t, void *wanted) {
    if (info->dlpi_name == nullptr || std::strcmp(info->dlpi_name, static_cast<const char *>(wanted)) != 0)
        return 0;
    for (int i = 0; i < info->dlpi_phnum && g_rangeCount < kMaxRanges; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        g_ranges[g_rangeCount++] = {info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz};
    }
    return 1;
}

} // namespace

#if VS_PBM_OWN_MALLOC
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void __libc_free(void *);

namespace {
// A filter allocation: counted, perhaps refused, remembered until freed.
void *FilterBlock(void *p) {
    if (p != nullptr && g_liveCount < kMaxLive) g_live[g_liveCount++] = p;
    return p;
}
} // namespace

extern "C" void *malloc(size_t n) {
    ++g_interposed;
    if (!FromFilter(__builtin_return_address(0))) return __libc_malloc(n);
    if (g_filterMallocs++ == g_failAt) return nullptr;
    return FilterBlock(__libc_malloc(n));
}

// The compiler may fuse malloc and a clearing memset into calloc.
extern "C" void *calloc(size_t n, size_t size) {
    if (!FromFilter(__builtin_return_address(0))) return __libc_calloc(n, size);
    if (g_filterMallocs++ == g_failAt) return nullptr;
    return FilterBlock(__libc_calloc(n, size));
}

extern "C" void free(void *p) {
    for (unsigned i = 0; i < g_liveCount; ++i)
        if (g_live[i] == p) {
            g_live[i] = g_live[--g_liveCount];
            break;
        }
    __libc_free(p);
}
#endif

namespace {

class AllocFailure : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        if (!VS_PBM_OWN_MALLOC) GTEST_SKIP() << "a sanitizer run-time owns malloc here";
        // A memory checker (valgrind) may replace this program's malloc too.
        const unsigned long before = g_interposed;
        void *volatile probe = malloc(1);
        free(probe);
        if (g_interposed == before) GTEST_SKIP() << "malloc is not this program's here";
        std::string err;
        filter_ = Filter::Load(GetParam(), &err);
        ASSERT_TRUE(filter_) << err;
        g_rangeCount = 0;
        dl_iterate_phdr(AddRanges, const_cast<char *>(GetParam()));
        ASSERT_GT(g_rangeCount, 0u) << "the library's segments were not found";
    }
    void TearDown() override {
        g_rangeCount = 0;
        g_failAt = -1;
    }
    const FilterRtns &r() const { return filter_->rtns(); }
    const Filter &f() const { return *filter_; }

    // The whole calling order for one file, the way a careful host goes on
    // after each failure; returns what it saw.
    struct Seen {
        bool proc = false, reader = false;
        int32_t open = 0, read = 0;
        VwRefusal refusal = VW_REFUSAL_NONE; // as a host tells it after the open
        size_t lines = 0;
        long readMallocs = 0; // filter allocations made while reading
    };
    Seen Run(MemoryFile &file, uint16_t type) {
        Seen s;
        file.logging = false; // the log would allocate inside the open; the counters do not
        g_inAllocatingEntry = true;
        FilterProc *proc = r().VwAllocProc();
        g_inAllocatingEntry = false;
        s.proc = proc != nullptr;
        if (proc == nullptr) return s;
        CharHandle hChar = nullptr;
        g_inAllocatingEntry = true;
        r().VwLocalUp(file.handle(), &hChar, proc);
        g_inAllocatingEntry = false;
        s.reader = hChar != nullptr;
        Recorder rec;
        rec.Install(f(), proc);
        FileInfo info{};
        g_inAllocatingEntry = true; // the samples are well formed: no SoFail from the open
        s.open = r().VwStreamOpen(hChar, type, 0, &info, proc);
        g_inAllocatingEntry = false;
        s.refusal = VwOpenRefusal(type, hChar, &proc->ProcData, 0);
        if (s.open == 0) r().VwStreamSection(hChar, proc);
        const long before = g_filterMallocs;
        s.read = r().VwStreamRead(hChar, proc);
        s.readMallocs = g_filterMallocs - before;
        s.lines = rec.lines.size();
        r().VwStreamClose(hChar, proc);
        rec.Uninstall();
        BlockHandle back = nullptr;
        r().VwLocalDown(hChar, &back);
        EXPECT_EQ(back, hChar != nullptr ? file.handle() : nullptr) << "VwLocalDown's file object";
        r().VwFreeProc(proc);
        return s;
    }

private:
    std::unique_ptr<Filter> filter_;
};

INSTANTIATE_TEST_SUITE_P(Builds, AllocFailure,
                         ::testing::Values(VS_PBM_LIBRARY_PATH, VS_PBM_REF_LIBRARY_PATH),
                         [](const auto &info) { return info.index == 0 ? "fast" : "reference"; });

struct Sample {
    const char *text;
    uint16_t type;
    size_t lines;
};
const Sample kSamples[] = {
    {"P1 3 2 101 010 ", VW_FILETYPE_PBM, 2},
    {"P2 2 2 15 1 2 3 4 ", VW_FILETYPE_PGM, 2},
    {"P3 1 2 255 1 2 3 4 5 6 ", VW_FILETYPE_PPM, 2},
    {"P4 9 1 \xff\x80", VW_FILETYPE_PBM, 1},
    {"P5 3 1 65535 \x01\x02\x03\x04\x05\x06", VW_FILETYPE_PGM, 1},
    {"P6 0 3 255 ", VW_FILETYPE_PPM, 3},
};

// Three blocks per file (instance, reader, line buffer), none while reading,
// and all of them freed by the calls that own their release.
TEST_P(AllocFailure, TheFilterAllocatesThreeBlocksPerFileAndFreesThem) {
    for (const Sample &smp : kSamples) {
        SCOPED_TRACE(smp.text);
        MemoryFile file{std::string(smp.text)};
        g_filterMallocs = 0;
        const Seen s = Run(file, smp.type);
        EXPECT_EQ(s.open, 0);
        EXPECT_EQ(s.refusal, VW_REFUSAL_NONE);
        EXPECT_EQ(s.read, 0);
        EXPECT_EQ(s.lines, smp.lines);
        EXPECT_EQ(g_filterMallocs, 3) << "filter allocations: have " << g_filterMallocs << ", want 3";
        EXPECT_EQ(s.readMallocs, 0) << "allocations while reading: have " << s.readMallocs << ", want 0";
        EXPECT_EQ(g_liveCount, 0u) << "filter blocks left: have " << g_liveCount << ", want 0";
    }
}

// The instance, the reader and the line buffer each fail in turn: a null
// instance, no reader and a refused open, a refused open; reads then fail
// with -1 and deliver nothing, and every block that was made is freed.
TEST_P(AllocFailure, EachAllocationFailingGivesNullOrMinusOneAndNoLeak) {
    for (const Sample &smp : kSamples) {
        for (long n = 0; n < 3; ++n) {
            SCOPED_TRACE(std::string(smp.text) + ", allocation " + std::to_string(n) + " fails");
            MemoryFile file{std::string(smp.text)};
            g_filterMallocs = 0;
            g_failAt = n;
            const Seen s = Run(file, smp.type);
            g_failAt = -1;
            EXPECT_EQ(s.proc, n != 0) << "VwAllocProc";
            if (n == 0) {
                EXPECT_EQ(g_filterMallocs, 1);
                continue;
            }
            EXPECT_EQ(s.reader, n != 1) << "VwLocalUp's reader";
            EXPECT_EQ(s.open, -1) << "open: have " << s.open << ", want -1";
            const VwRefusal why = n == 1 ? VW_REFUSAL_NO_READER : VW_REFUSAL_NO_LINE_BLOCK;
            EXPECT_EQ(s.refusal, why) << "VwOpenRefusal: have " << s.refusal << ", want " << why;
            EXPECT_EQ(s.read, -1) << "read: have " << s.read << ", want -1";
            EXPECT_EQ(s.lines, 0u);
            EXPECT_EQ(g_liveCount, 0u) << "filter blocks left: have " << g_liveCount << ", want 0";
            if (n == 1) {
                EXPECT_EQ(file.reads() + file.seeks() + file.tells(), 0u)
                    << "an open without a reader called the file object";
            }
        }
    }
}

// After a failed line buffer the same instance opens again once memory is
// back (the host rewinds the reader first) and decodes the file.
TEST_P(AllocFailure, AnOpenRefusedForMemoryCanBeRepeated) {
    MemoryFile file{std::string("P5 3 2 255 abcdef")};
    Instance in(f(), file);
    ASSERT_TRUE(in.ok());
    g_filterMallocs = 0;
    g_failAt = 0; // the next filter allocation: the line buffer
    EXPECT_EQ(in.Open(VW_FILETYPE_PGM), -1);
    g_failAt = -1;
    EXPECT_EQ(in.Read(), -1);
    EXPECT_EQ(in.Seek(SaveData{}), 0);
    ASSERT_EQ(in.Open(VW_FILETYPE_PGM), 0);
    in.Section();
    EXPECT_EQ(in.Read(), 0);
    EXPECT_EQ(in.rec().lines, (std::vector<std::vector<uint8_t>>{{'a', 'b', 'c'}, {'d', 'e', 'f'}}));
}

} // namespace
