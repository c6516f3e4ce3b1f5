/*
 * Keeps one status line on standard error while workers decode, showing how much of the batch has
 * been read. Each worker reports file positions to its own Share, which passes them on in larger
 * steps to shared atomic counters, and the same call then tries to redraw. One mutex guards the
 * drawing state and the messages, so a message erases the bar first and a redraw never waits for
 * the lock. Shares point back at the Progress, which must outlive them.
 */
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pnmhost {

namespace {
using Clock = std::chrono::steady_clock;
constexpr int kMaxBarWidth = 40;
constexpr int kMinBarWidth = 8;     // below this the bar is left out, the figures stay
constexpr int kDefaultColumns = 80; // when standard error does not say
constexpr uint64_t kShareFlushBytes = uint64_t(64) << 10;
constexpr char kErase[] = "\r\033[K";

// Whether a bar is on the terminal, for a signal handler to erase it.
std::atomic<bool> g_barShown{false};

// Asked again at each draw, so a resized terminal is followed.
int TerminalColumns() {
    struct winsize ws {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return kDefaultColumns;
}

std::string Megabytes(uint64_t bytes) {
    char s[32];
    std::snprintf(s, sizeof s, "%.1f MB", double(bytes) / 1e6);
    return s;
}
} // namespace

Progress::Progress(bool enabled, const std::vector<uint64_t> &sizes, std::chrono::milliseconds showAfter,
                   std::chrono::milliseconds redrawEvery)
    : enabled_(enabled), sizes_(sizes), start_(Clock::now()), showAfter_(showAfter),
      redrawEvery_(redrawEvery), lastDraw_(start_ - redrawEvery) {
    for (uint64_t s : sizes_)
        if (s != kUnknownSize) total_ += s;
}

Progress::~Progress() { Finish(); }

Progress::Share Progress::ShareOf(size_t file) {
    Share s;
    // An empty Share ignores every report, so a disabled bar costs neither counting nor clock
    // reads.
    if (!enabled_ || file >= sizes_.size()) return s;
    s.progress_ = this;
    s.size_ = sizes_[file];
    return s;
}

// The bytes reached are passed on in steps, so that workers on many short
// lines do not all write the same counters for each one.
void Progress::Share::Count(uint64_t pos) {
    const uint64_t step = kShareFlushBytes;
    if (size_ == kUnknownSize) {
        if (pos - counted_ < step) return;
        progress_->Add(0, pos - counted_);
        counted_ = pos;
        return;
    }
    const uint64_t p = std::min(pos, size_);
    // With a size of 100000, position 65535 is held back, 65536 passes, and 100000 passes although
    // only 34464 further, because it is the end.
    if (p <= counted_ || (p - counted_ < step && p < size_)) return;
    progress_->Add(p - counted_, 0);
    counted_ = p;
}

void Progress::Share::Done() {
    if (progress_ == nullptr) return;
    // A file that failed early or was skipped still adds its unread rest, so the total can be
    // reached.
    if (size_ != kUnknownSize && counted_ < size_) progress_->Add(size_ - counted_, 0);
    counted_ = size_;
    progress_->FileDone();
    // A second call then does nothing.
    progress_ = nullptr;
}

void Progress::Add(uint64_t known, uint64_t streamed) {
    // Relaxed order is enough: the counters are only displayed, and no other data depends on them.
    if (known != 0) done_.fetch_add(known, std::memory_order_relaxed);
    if (streamed != 0) streamed_.fetch_add(streamed, std::memory_order_relaxed);
    Draw();
}

void Progress::FileDone() {
    filesDone_.fetch_add(1, std::memory_order_relaxed);
    Draw();
}

// "[####....]  42%  3/5 files", as wide as the terminal allows and never
// so wide that it wraps: the last column stays free. A narrow terminal gets
// the figures without the bar, then shorter figures.
std::string Progress::Text(int columns) const {
    const uint64_t done = std::min(done_.load(std::memory_order_relaxed), total_);
    std::string share;
    // Zero when every input is a stream or empty; this branch also keeps the division from
    // dividing by zero.
    if (total_ > 0) {
        char p[8];
        std::snprintf(p, sizeof p, "%3d%%", int(done * 100 / total_));
        share = p;
    } else {
        share = Megabytes(streamed_.load(std::memory_order_relaxed)) + " read";
    }
    const std::string count = std::to_string(filesDone_.load(std::memory_order_relaxed)) + "/" +
                              std::to_string(sizes_.size());
    const std::string figures = share + "  " + count + " files";
    const size_t room = size_t(std::max(columns - 1, 0));
    // The 3 is for "[" and "] ". With 15 characters of figures, 30 columns leave a bar of 11,
    // while 26 leave 7, too few to show.
    const int barWidth = std::min(kMaxBarWidth, int(room) - int(figures.size()) - 3);
    if (total_ > 0 && barWidth >= kMinBarWidth) {
        const int full = int(double(done) / double(total_) * barWidth);
        std::string line = "[";
        line.append(size_t(full), '#');
        line.append(size_t(barWidth - full), '.');
        return line + "] " + figures;
    }
    for (const std::string &shorter : {figures, share + " " + count, share})
        if (shorter.size() <= room) return shorter;
    return share.substr(0, room);
}

void Progress::Draw() {
    const auto now = Clock::now();
    if (now - start_ < showAfter_) return;
    std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
    // lastDraw_ is read only once the lock is held.
    if (!lock.owns_lock() || now - lastDraw_ < redrawEvery_) return; // another worker draws
    lastDraw_ = now;
    const std::string line = kErase + Text(TerminalColumns());
    // Set before the write, so a signal arriving halfway through still erases the bar.
    g_barShown.store(true);
    shown_ = true;
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void Progress::EraseLocked() {
    if (!shown_) return;
    std::fputs(kErase, stderr);
    std::fflush(stderr);
    shown_ = false;
    g_barShown.store(false);
}

// Call it after the workers' last reports, since a later count could draw again.
void Progress::Finish() {
    if (!enabled_) return;
    std::lock_guard<std::mutex> lock(mu_);
    EraseLocked();
}

bool Progress::Print(FILE *f, const std::string &text) {
    std::lock_guard<std::mutex> lock(mu_);
    EraseLocked();
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    const int writeErrno = errno;
    const bool flushed = std::fflush(f) == 0;
    // The flush may have overwritten errno, and the first failure is the one to report.
    if (!written) errno = writeErrno;
    return written && flushed;
}

// Takes no lock, as the interrupted thread may be holding it.
void Progress::EraseFromSignal() {
    if (g_barShown.load()) {
        const ssize_t ignored = ::write(STDERR_FILENO, kErase, sizeof kErase - 1);
        (void)ignored;
    }
}

} // namespace pnmhost
