// progress.h - the progress bar on standard error and the one lock that
// keeps it and the tool's messages from running into each other.
//
// The bar measures the batch in input bytes: its total is the sum of the
// input sizes, known before the first decode, and each file's part is the
// bytes the filter has read of it (all of it once the file is done, however
// it ended). So the share shown only grows, whatever order and speed the
// workers take the files in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace pnmhost {

class Progress {
public:
    // sizes: the bytes of each input (kUnknownSize for a stream). Disabled,
    // the bar is never drawn and the counts cost nothing. Enabled, it shows
    // once the batch has run for showAfter and is redrawn at most once per
    // redrawEvery.
    static constexpr uint64_t kUnknownSize = UINT64_MAX;
    Progress(bool enabled, const std::vector<uint64_t> &sizes, std::chrono::milliseconds showAfter,
             std::chrono::milliseconds redrawEvery);
    ~Progress(); // erases the bar
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    // One input's part of the batch, reported by the worker that decodes it.
    class Share {
    public:
        Share() = default;
        void Reached(uint64_t pos) { // the filter has read the file up to pos
            if (progress_ != nullptr && pos > counted_) Count(pos);
        }
        void Done(); // the file is finished: all of it counts

    private:
        friend class Progress;
        void Count(uint64_t pos);
        Progress *progress_ = nullptr;
        uint64_t size_ = 0, counted_ = 0;
    };
    Share ShareOf(size_t file);

    void Finish(); // erase the bar for good

    // Writes text to f with the bar out of the way; false if the write or
    // the flush failed (errno says why).
    bool Print(FILE *f, const std::string &text);

    // From a signal handler: erase a bar that is showing (only write(2)).
    static void EraseFromSignal();

private:
    static constexpr uint64_t kCheckMask = 63; // look at the clock every 64 counts
    void Add(uint64_t known, uint64_t streamed);
    void FileDone();
    void Draw();
    void EraseLocked();
    std::string Text(int columns) const;

    const bool enabled_;
    std::vector<uint64_t> sizes_;
    uint64_t total_ = 0; // bytes of the inputs of known size
    std::atomic<uint64_t> done_{0}, streamed_{0}, counts_{0};
    std::atomic<size_t> filesDone_{0};
    std::mutex mu_;
    bool shown_ = false;
    const std::chrono::steady_clock::time_point start_;
    const std::chrono::milliseconds showAfter_, redrawEvery_;
    std::chrono::steady_clock::time_point lastDraw_;
};

} // namespace pnmhost
