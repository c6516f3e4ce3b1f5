#include "progress.h"

namespace pnmhost {

namespace {
using Clock = std::chrono::steady_clock;
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
constexpr int kBarWidth = 40;
} // namespace

Progress::Progress(bool enabled, size_t files, std::chrono::milliseconds showAfter)
    : enabled_(enabled), files_(files), start_(Clock::now()), showAfter_(showAfter),
      lastDraw_(start_ - kRedrawEvery) {}

void Progress::AddLines(uint64_t height) {
    if (enabled_) total_.fetch_add(height, std::memory_order_relaxed);
}

void Progress::FileDone() {
    if (!enabled_) return;
    filesDone_.fetch_add(1, std::memory_order_relaxed);
    Draw();
}

void Progress::Draw() {
    const auto now = Clock::now();
    if (now - start_ < showAfter_) return;
    std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || now - lastDraw_ < kRedrawEvery) return; // another worker draws
    lastDraw_ = now;
    const uint64_t total = total_.load(std::memory_order_relaxed);
    const uint64_t done = done_.load(std::memory_order_relaxed);
    const double frac = total == 0 ? 0.0 : done >= total ? 1.0 : double(done) / double(total);
    char bar[kBarWidth + 1];
    const int full = int(frac * kBarWidth);
    for (int i = 0; i < kBarWidth; ++i) bar[i] = i < full ? '#' : '.';
    bar[kBarWidth] = '\0';
    std::fprintf(stderr, "\r[%s] %3d%%  %zu/%zu files", bar, int(frac * 100), filesDone_.load(),
                 files_);
    std::fflush(stderr);
    shown_ = true;
}

void Progress::EraseLocked() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
}

void Progress::Finish() {
    std::lock_guard<std::mutex> lock(mu_);
    EraseLocked();
}

void Progress::Print(FILE *f, const std::string &text) {
    std::lock_guard<std::mutex> lock(mu_);
    EraseLocked();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
}

} // namespace pnmhost
