/*
 * Answers a filter's read, seek and tell calls, which arrive through function pointers in a block,
 * from memory, a seekable descriptor or a stream. The static callbacks recover the object from the
 * handle, number the call, apply injected faults, move the 64-bit position and log the outcome,
 * while the bytes come from the virtual ReadAt. The stream source fills on demand into one store,
 * which starts in memory and may move once to a temporary file. Release saves the head before it
 * advances the window, since bytes between the two can't be read afterwards.
 */
#include "hostfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace vshost {

namespace {
constexpr uint64_t kLow32 = 0xffffffffu;
constexpr uint64_t kSpan32 = uint64_t(1) << 32;
} // namespace

std::string ToString(const IoCall &c) {
    // Indexed by IoCall::Op, so the order must match the enum.
    static const char *const kOps[] = {"read", "seek", "tell"};
    return std::string(kOps[c.op]) + "(a=" + std::to_string(c.a) + " b=" + std::to_string(c.b) +
           " pos=" + std::to_string(c.pos) + ") -> " + std::to_string(c.result);
}

uint64_t NearestPosition(uint32_t low, uint64_t anchor) {
    const uint64_t same = (anchor & ~kLow32) | low;
    uint64_t best = same;
    const auto distance = [anchor](uint64_t p) { return p > anchor ? p - anchor : anchor - p; };
    // With anchor 0x100000010 and low 0xfffffff0, same is 0x1fffffff0, but one span lower,
    // 0xfffffff0, is only 0x20 away and wins. The first test keeps the subtraction from wrapping
    // below 0, and <= gives a tie to the lower position.
    if (same >= kSpan32 && distance(same - kSpan32) <= distance(best)) best = same - kSpan32;
    if (same <= UINT64_MAX - kSpan32 && distance(same + kSpan32) < distance(best)) best = same + kSpan32;
    return best;
}

HostFile::HostFile() {
    block_.obj.pfnSlot0 = nullptr;
    block_.obj.IoRead = &HostFile::IoRead;
    block_.obj.pfnSlot2 = nullptr;
    block_.obj.IoSeek = &HostFile::IoSeek;
    block_.obj.IoTell = &HostFile::IoTell;
    block_.self = this;
}

HostFile *HostFile::FromHandle(BlockHandle h) {
    // BlockObject is the first member of the standard-layout Block.
    return reinterpret_cast<Block *>(h)->self;
}

int32_t HostFile::IoRead(BlockHandle h, uint8_t *buf, uint16_t wanted, uint32_t *read) {
    HostFile *f = FromHandle(h);
    // Counted before any fault is applied, so failed calls use up a number too.
    const uint32_t call = f->nRead_++;
    IoCall c{IoCall::kRead, wanted, 0, f->pos_, 0};
    if (f->faults.failRead && f->faults.failRead(call)) {
        c.result = -1;
        f->Log(c);
        return -1;
    }
    uint32_t n = wanted;
    if (f->faults.readLimit) n = std::min(n, f->faults.readLimit(call, wanted));
    const int64_t got = f->ReadAt(f->pos_, buf, n);
    if (got < 0) {
        f->readErrno_ = errno;
        c.result = -1;
        f->Log(c);
        return -1;
    }
    *read = static_cast<uint32_t>(got);
    // Advances by the bytes placed, not those wanted. At the end of the file got is 0, and the
    // call still succeeds with *read at 0.
    f->pos_ += static_cast<uint64_t>(got);
    c.b = static_cast<uint32_t>(got);
    f->Log(c);
    return 0;
}

int32_t HostFile::IoSeek(BlockHandle h, uint16_t origin, uint32_t offset) {
    HostFile *f = FromHandle(h);
    const uint32_t call = f->nSeek_++;
    IoCall c{IoCall::kSeek, origin, offset, f->pos_, 0};
    // A refused seek leaves pos_ where it was.
    if ((f->faults.failSeek && f->faults.failSeek(call)) || origin > 2) {
        c.result = -1;
        f->Log(c);
        return -1;
    }
    // The offset is taken modulo 2^32, as the interface's 32-bit positions
    // are; the 64-bit position is the one nearest where the object stands
    // (for an offset from the end, nearest the end).
    const uint64_t anchor = origin == VW_IO_SEEK_END ? f->Size() : f->pos_;
    // The sum below wraps, which lets an unsigned offset go backwards: from position 10, offset
    // 0xfffffffe gives 8.
    const uint32_t base = origin == VW_IO_SEEK_SET ? 0 : static_cast<uint32_t>(anchor);
    f->pos_ = NearestPosition(base + offset, anchor);
    f->Log(c);
    return 0;
}

int32_t HostFile::IoTell(BlockHandle h, uint32_t *pos) {
    HostFile *f = FromHandle(h);
    const uint32_t call = f->nTell_++;
    const uint32_t low = static_cast<uint32_t>(f->pos_);
    IoCall c{IoCall::kTell, 0, low, f->pos_, 0};
    if (f->faults.failTell && f->faults.failTell(call)) {
        c.result = -1;
        c.b = 0;
        f->Log(c);
        return -1;
    }
    *pos = low;
    f->Log(c);
    return 0;
}

int64_t MemoryFile::ReadAt(uint64_t pos, uint8_t *buf, uint32_t n) {
    // Must come before the subtraction below, which would wrap for a position past the end.
    if (pos >= data_.size()) return 0;
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, data_.size() - pos));
    std::memcpy(buf, data_.data() + pos, k);
    return static_cast<int64_t>(k);
}

// ---------------------------------------------------------------- FdFile

uint64_t FdFile::Size() {
    struct stat st;
    if (fstat(fd_, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

int64_t FdFile::Pread(uint8_t *buf, uint32_t n, uint64_t pos) {
    for (;;) {
        const ssize_t r = pread(fd_, buf, n, static_cast<off_t>(pos));
        if (r >= 0) return r;
        if (errno != EINTR) return -1;
    }
}

int64_t FdFile::ReadAt(uint64_t pos, uint8_t *buf, uint32_t n) {
    // A request at least as large as the cache gains nothing from it and leaves it untouched.
    if (ahead_ == 0 || n >= ahead_) return Pread(buf, n, pos);
    // A request must lie wholly inside the cache to be a hit. With 8192 bytes cached at 0, 2048
    // bytes at 7000 end at 9048, so the cache is refilled from 7000.
    if (pos < cacheAt_ || pos + n > cacheAt_ + cacheLen_) {
        // A short cache ended at the end of the file then; it may have grown.
        if (!cache_) cache_.reset(new uint8_t[ahead_]);
        const int64_t got = Pread(cache_.get(), ahead_, pos);
        // A failed pread has to empty the cache, or a later read could take its contents for valid
        // bytes.
        cacheLen_ = got > 0 ? static_cast<uint32_t>(got) : 0;
        cacheAt_ = pos;
        if (got < 0) return -1;
    }
    // Near the end of the file the refilled cache may hold fewer than n bytes, or none, and the
    // count returned shrinks with it.
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, cacheAt_ + cacheLen_ - pos));
    std::memcpy(buf, cache_.get() + (pos - cacheAt_), k);
    return static_cast<int64_t>(k);
}

// ---------------------------------------------------------------- StreamFile

namespace {
constexpr size_t kStreamChunk = size_t(64) << 10;  // one read of the stream
constexpr uint64_t kPunchGrain = uint64_t(1) << 20; // temporary-file space given back in these
} // namespace

StreamFile::StreamFile(int fd, size_t memoryLimit, std::string tempDir)
    : fd_(fd), memoryLimit_(memoryLimit), tempDir_(std::move(tempDir)) {}

StreamFile::~StreamFile() {
    if (tempFd_ >= 0) ::close(tempFd_);
}

uint64_t StreamFile::kept() const {
    // punchedTo_ is an offset in the temporary file, not a stream position, hence tempAt_ is taken
    // off as well.
    const uint64_t inTemp = tempFd_ >= 0 ? end_ - tempAt_ - punchedTo_ : 0;
    return head_.size() + memory_.size() + inTemp;
}

uint64_t StreamFile::Size() {
    // No stream reaches this target, so the loop runs until the stream ends or fails; a seek from
    // the end therefore pulls in everything.
    FillTo(UINT64_MAX);
    return end_;
}

bool StreamFile::FillTo(uint64_t end) {
    uint8_t chunk[kStreamChunk];
    while (end_ < end && !ended_) {
        const ssize_t r = ::read(fd_, chunk, sizeof chunk);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            // End and error are both final: the descriptor isn't read again. The saved errno lets
            // ReadAt still deliver the bytes that came before the error and report it only past
            // them.
            ended_ = true;
            if (r < 0) streamErrno_ = errno;
            break;
        }
        if (!Append(chunk, static_cast<size_t>(r))) {
            ended_ = true;
            streamErrno_ = errno;
        }
    }
    return end_ >= end;
}

bool StreamFile::Append(const uint8_t *p, size_t n) {
    // Dropping released bytes is tried first, and spilling only if the new chunk still doesn't
    // fit.
    if (tempFd_ < 0 && memory_.size() + n > memoryLimit_) {
        Compact();
        if (memory_.size() + n > memoryLimit_ && !Spill()) return false;
    }
    if (tempFd_ < 0) {
        memory_.insert(memory_.end(), p, p + n);
        end_ += n;
        return true;
    }
    for (size_t done = 0; done < n;) {
        const ssize_t w = ::pwrite(tempFd_, p + done, n - done, static_cast<off_t>(end_ - tempAt_));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(w);
        // Moves with each partial write, because the next write's file offset is computed from
        // end_.
        end_ += static_cast<uint64_t>(w);
    }
    return true;
}

// From here on the kept bytes live in an unlinked temporary file: nothing
// is left behind however the program ends.
bool StreamFile::Spill() {
    std::string dir = tempDir_;
    if (dir.empty()) {
        const char *env = std::getenv("TMPDIR");
        dir = env != nullptr && *env != '\0' ? env : "/tmp";
    }
    // O_TMPFILE makes a file that never has a name; where that fails, a named one is created and
    // unlinked at once.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string pattern = dir + "/.pnm-stream.XXXXXX";
        fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) return false;
        ::unlink(pattern.c_str());
    }
    for (size_t done = 0; done < memory_.size();) {
        const ssize_t w = ::pwrite(fd, memory_.data() + done, memory_.size() - done, static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // Saved because close may overwrite errno.
            const int e = w == 0 ? ENOSPC : errno;
            ::close(fd);
            errno = e;
            return false;
        }
        done += static_cast<size_t>(w);
    }
    // The switch happens only after every byte is copied, so a failed spill leaves the memory
    // store intact.
    tempFd_ = fd;
    tempAt_ = memoryAt_;
    // Swapping with an empty vector gives the memory back, whereas clear would keep the capacity.
    std::vector<uint8_t>().swap(memory_);
    return true;
}

// The caller must ensure that [pos, pos + n) is still kept and already read from the stream.
bool StreamFile::CopyOut(uint64_t pos, uint8_t *buf, size_t n) {
    if (tempFd_ < 0) {
        std::memcpy(buf, memory_.data() + (pos - memoryAt_), n);
        return true;
    }
    for (size_t done = 0; done < n;) {
        const ssize_t r = ::pread(tempFd_, buf + done, n - done, static_cast<off_t>(pos + done - tempAt_));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(r);
    }
    return true;
}

void StreamFile::Release(uint64_t keepHead, uint64_t before) {
    keepHead = std::min(keepHead, end_);
    // The head can grow only while it reaches the window. With a head of 100 bytes and a window at
    // 5000, bytes from 100 on are released, so a keepHead of 200 changes nothing.
    if (keepHead > head_.size() && head_.size() >= windowAt_) {
        const size_t had = head_.size();
        head_.resize(static_cast<size_t>(keepHead));
        if (!CopyOut(had, head_.data() + had, head_.size() - had)) head_.resize(had);
    }
    // The window only moves forward, and never past what has been read.
    windowAt_ = std::max(windowAt_, std::min(before, end_));
    Compact();
}

// Gives back what lies before the window: memory once it is half the
// buffer, temporary-file space a megabyte at a time.
void StreamFile::Compact() {
    if (tempFd_ < 0) {
        const uint64_t drop = windowAt_ > memoryAt_ ? windowAt_ - memoryAt_ : 0;
        // Erasing shifts the remaining bytes down, so small drops wait: with 3 MiB held, 512 KiB
        // is under both half the buffer and 1 MiB.
        if (drop == 0 || (drop < memory_.size() / 2 && drop < kPunchGrain)) return;
        memory_.erase(memory_.begin(), memory_.begin() + static_cast<ptrdiff_t>(drop));
        memoryAt_ = windowAt_;
        return;
    }
    // Rounds down to whole grains: a window 2.5 MiB into the file allows punching up to 2 MiB.
    const uint64_t upTo = windowAt_ > tempAt_ ? (windowAt_ - tempAt_) / kPunchGrain * kPunchGrain : 0;
    if (upTo <= punchedTo_) return;
    // KEEP_SIZE and the hole leave later offsets valid. On failure punchedTo_ stays, so the next
    // Release tries the range again.
    if (::fallocate(tempFd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(punchedTo_),
                    static_cast<off_t>(upTo - punchedTo_)) == 0)
        punchedTo_ = upTo;
}

int64_t StreamFile::ReadAt(uint64_t pos, uint8_t *buf, uint32_t n) {
    FillTo(pos + n);
    if (pos >= end_) {
        if (streamErrno_ == 0) return 0;
        errno = streamErrno_;
        return -1;
    }
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, end_ - pos));
    if (pos < head_.size()) {
        // A read that starts in the head stops at its end, as the bytes after it may be released:
        // with a 100-byte head, a read at 90 gets at most 10.
        k = std::min(k, head_.size() - static_cast<size_t>(pos));
        std::memcpy(buf, head_.data() + pos, k);
        return static_cast<int64_t>(k);
    }
    // Decided by the window alone, even if Compact hasn't dropped the bytes yet.
    if (pos < windowAt_) {
        errno = ESPIPE; // released: the stream cannot go back there
        return -1;
    }
    if (!CopyOut(pos, buf, k)) return -1;
    return static_cast<int64_t>(k);
}

} // namespace vshost
