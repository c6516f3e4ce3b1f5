// Many instances at once: threads decode different files with both builds
// at the same time, with stops, restarts on new instances and short reads,
// and each must get what a lone decode of its file gets. Instances share
// nothing but the loaded library; run under ThreadSanitizer this also shows
// that the filter touches no shared writable memory.
#include "testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace vshost;

namespace {

// File k of the set: every format in turn, sizes and samples varying with k.
std::vector<uint8_t> MakeFile(unsigned k) {
    const unsigned w = 3 + k % 41, h = 2 + k % 13, fmt = 1 + k % 6;
    const unsigned maxval = fmt == 1 || fmt == 4 ? 1 : (k % 3 == 0 ? 15 : k % 3 == 1 ? 255 : 1000);
    std::string s = "P" + std::to_string(fmt) + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
    if (maxval != 1) s += std::to_string(maxval) + "\n";
    const unsigned samples = fmt == 3 || fmt == 6 ? 3 : 1;
    std::vector<uint8_t> f = ToBytes(s);
    if (fmt <= 3) {
        std::string body;
        for (unsigned i = 0; i < w * h * samples; ++i)
            body += std::to_string((i * 31 + k) % (maxval + 1)) + (i % 9 ? " " : "\n");
        const std::vector<uint8_t> b = ToBytes(body);
        f.insert(f.end(), b.begin(), b.end());
    } else if (fmt == 4) {
        for (unsigned i = 0; i < (w + 7) / 8 * h; ++i) f.push_back(static_cast<uint8_t>(i * 77 + k));
    } else {
        const unsigned width = maxval > 255 ? 2 : 1;
        for (unsigned i = 0; i < w * h * samples * width; ++i) f.push_back(static_cast<uint8_t>(i * 13 + k));
    }
    return f;
}

// How file k is read: with or without stops and restarts and short reads.
DecodeResult DecodeFile(const Filter &f, unsigned k, const std::vector<uint8_t> &bytes) {
    MemoryFile file(bytes);
    if (k % 2) file.faults.readLimit = [k](uint32_t call, uint32_t) { return 1 + (call * 7 + k) % 50; };
    DecodeOptions o;
    o.stopEvery = k % 4;
    o.restartInstance = k % 3 == 0;
    return Decode(f, file, o);
}

TEST(Threads, ConcurrentInstancesDecodeAsOneAtATime) {
    std::string err;
    const std::unique_ptr<Filter> fast = Filter::Load(VS_PBM_LIBRARY_PATH, &err);
    ASSERT_TRUE(fast) << err;
    const std::unique_ptr<Filter> ref = Filter::Load(VS_PBM_REF_LIBRARY_PATH, &err);
    ASSERT_TRUE(ref) << err;
    const Filter *builds[] = {fast.get(), ref.get()};

    constexpr unsigned kFiles = 48, kThreads = 16, kRounds = 40;
    std::vector<std::vector<uint8_t>> files;
    std::vector<DecodeResult> alone;
    for (unsigned k = 0; k < kFiles; ++k) {
        files.push_back(MakeFile(k));
        alone.push_back(DecodeFile(*builds[k % 2], k, files[k]));
        ASSERT_TRUE(alone[k].complete) << "file " << k << " alone";
    }

    // Thread t decodes files t, t + kThreads, ... in every round, so that
    // different files and both builds run side by side.
    std::atomic<unsigned> mismatches{0}, decodes{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (unsigned round = 0; round < kRounds; ++round)
                for (unsigned k = (t + round) % kThreads; k < kFiles; k += kThreads) {
                    const DecodeResult r = DecodeFile(*builds[k % 2], k, files[k]);
                    const DecodeResult &want = alone[k];
                    if (r.lines != want.lines || r.complete != want.complete ||
                        r.readResult != want.readResult || r.fails != want.fails ||
                        r.restarts != want.restarts)
                        ++mismatches;
                    ++decodes;
                }
        });
    go = true;
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0u) << "concurrent decodes unlike the lone ones: have " << mismatches.load() << ", want 0";
    EXPECT_EQ(decodes.load(), kFiles * kRounds);
}

} // namespace
