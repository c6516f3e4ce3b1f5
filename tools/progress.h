// progress.h - the progress bar on standard error and the one lock that
// keeps it and the tool's messages from running into each other.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace pnmhost {

class Progress {
public:
    // Disabled, the bar is never drawn and the line counts cost nothing.
    // Enabled, it shows once a batch has run for showAfter.
    Progress(bool enabled, size_t files, std::chrono::milliseconds showAfter);

    void AddLines(uint64_t height); // a file's line count is known
    void Line() {                   // one delivered line, from any worker
        if (enabled_ && (done_.fetch_add(1, std::memory_order_relaxed) & kDrawMask) == 0) Draw();
    }
    void FileDone();
    void Finish(); // erase the bar for good

    // Writes text to f with the bar out of the way.
    void Print(FILE *f, const std::string &text);

private:
    static constexpr uint64_t kDrawMask = 63; // look at the clock every 64 lines
    void Draw();
    void EraseLocked();

    const bool enabled_;
    const size_t files_;
    std::atomic<uint64_t> total_{0}, done_{0};
    std::atomic<size_t> filesDone_{0};
    std::mutex mu_;
    bool shown_ = false;
    const std::chrono::steady_clock::time_point start_;
    const std::chrono::milliseconds showAfter_;
    std::chrono::steady_clock::time_point lastDraw_;
};

} // namespace pnmhost
