#include "hostfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <algorithm>
#include <cstring>

namespace vshost {

std::string ToString(const IoCall &c) {
    static const char *const kOps[] = {"read", "seek", "tell"};
    return std::string(kOps[c.op]) + "(a=" + std::to_string(c.a) + " b=" + std::to_string(c.b) +
           " pos=" + std::to_string(c.pos) + ") -> " + std::to_string(c.result);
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
        c.result = -1;
        f->Log(c);
        return -1;
    }
    *read = static_cast<uint32_t>(got);
    f->pos_ += static_cast<uint32_t>(got);
    c.b = static_cast<uint32_t>(got);
    f->Log(c);
    return 0;
}

int32_t HostFile::IoSeek(BlockHandle h, uint16_t origin, uint32_t offset) {
    HostFile *f = FromHandle(h);
    const uint32_t call = f->nSeek_++;
    IoCall c{IoCall::kSeek, origin, offset, f->pos_, 0};
    if ((f->faults.failSeek && f->faults.failSeek(call)) || origin > 2) {
        c.result = -1;
        f->Log(c);
        return -1;
    }
    const uint32_t base = origin == VW_IO_SEEK_SET   ? 0
                          : origin == VW_IO_SEEK_CUR ? f->pos_
                                                     : static_cast<uint32_t>(f->Size());
    f->pos_ = base + offset; // modulo 2^32, as the 32-bit offsets of the interface
    f->Log(c);
    return 0;
}

int32_t HostFile::IoTell(BlockHandle h, uint32_t *pos) {
    HostFile *f = FromHandle(h);
    const uint32_t call = f->nTell_++;
    IoCall c{IoCall::kTell, 0, f->pos_, f->pos_, 0};
    if (f->faults.failTell && f->faults.failTell(call)) {
        c.result = -1;
        c.b = 0;
        f->Log(c);
        return -1;
    }
    *pos = f->pos_;
    f->Log(c);
    return 0;
}

int64_t MemoryFile::ReadAt(uint32_t pos, uint8_t *buf, uint32_t n) {
    if (pos >= data_.size()) return 0;
    const size_t k = std::min<size_t>(n, data_.size() - pos);
    std::memcpy(buf, data_.data() + pos, k);
    return static_cast<int64_t>(k);
}

uint64_t FdFile::Size() {
    struct stat st;
    if (fstat(fd_, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

int64_t FdFile::ReadAt(uint32_t pos, uint8_t *buf, uint32_t n) {
    for (;;) {
        const ssize_t r = pread(fd_, buf, n, static_cast<off_t>(pos));
        if (r >= 0) return r;
        if (errno != EINTR) return -1;
    }
}

} // namespace vshost
