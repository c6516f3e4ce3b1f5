// hostfile.h - host file objects (BlockHandle) over memory, over a file
// descriptor that can seek, and over one that cannot (a pipe). Each logs
// every call the filter makes and can be told to read short, to fail a read,
// a seek or a tell, and (memory) to grow later.
//
// Positions are 64-bit on the host side; the interface's are 32-bit. IoTell
// answers the low 32 bits, and a seek goes to the 64-bit position with the
// 32 bits asked for that lies nearest the object's position, so a filter
// that reads forward and seeks back a little stays right past 4 GiB.
#pragma once

#include "vs_pbm.h"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vshost {

struct IoCall {
    enum Op : uint8_t { kRead, kSeek, kTell } op;
    uint32_t a = 0;       // read: bytes wanted; seek: origin
    uint32_t b = 0;       // read: bytes placed; seek: offset; tell: position reported
    uint64_t pos = 0;     // the object's position before the call
    int32_t result = 0;   // what the operation returned
    bool operator==(const IoCall &o) const {
        return op == o.op && a == o.a && b == o.b && pos == o.pos && result == o.result;
    }
};
std::string ToString(const IoCall &c);

// What a file object does wrong, by call number (0-based, per operation).
struct IoFaults {
    std::function<uint32_t(uint32_t call, uint32_t wanted)> readLimit; // bytes at most; short reads
    std::function<bool(uint32_t call)> failRead;
    std::function<bool(uint32_t call)> failSeek;
    std::function<bool(uint32_t call)> failTell;
};

// The 64-bit position with the low 32 bits `low` nearest `anchor`, never
// below 0; of two at the same distance, the lower.
uint64_t NearestPosition(uint32_t low, uint64_t anchor);

class HostFile {
public:
    HostFile();
    virtual ~HostFile() = default;
    HostFile(const HostFile &) = delete;
    HostFile &operator=(const HostFile &) = delete;

    BlockHandle handle() { return &block_.obj; }
    static HostFile *FromHandle(BlockHandle h);

    std::vector<IoCall> log;  // every call, in order
    IoFaults faults;
    bool logging = true;      // off for benchmarks
    uint64_t position() const { return pos_; }
    void set_position(uint64_t p) { pos_ = p; } // moves the object behind the filter's back
    // Reads the head of the file as a host does before it picks a file type:
    // no call is logged or counted, the position does not move.
    // A failure shows in readErrno().
    size_t Peek(uint8_t *buf, size_t n) {
        const int64_t got = ReadAt(0, buf, static_cast<uint32_t>(n));
        if (got < 0) readErrno_ = errno;
        return got > 0 ? static_cast<size_t>(got) : 0;
    }
    uint32_t reads() const { return nRead_; }
    uint32_t seeks() const { return nSeek_; }
    uint32_t tells() const { return nTell_; }
    // The system's error number of the last read that failed, 0 if none did.
    int readErrno() const { return readErrno_; }
    // The host will read nothing in [keepHead, before) again: an object that
    // keeps what it has read may drop it. Others ignore this.
    virtual void Release(uint64_t keepHead, uint64_t before) {
        (void)keepHead;
        (void)before;
    }

protected:
    virtual uint64_t Size() = 0;
    // Copies up to n bytes at pos; returns the count, or -1 for an I/O error
    // (with errno set).
    virtual int64_t ReadAt(uint64_t pos, uint8_t *buf, uint32_t n) = 0;

private:
    static int32_t IoRead(BlockHandle h, uint8_t *buf, uint16_t wanted, uint32_t *read);
    static int32_t IoSeek(BlockHandle h, uint16_t origin, uint32_t offset);
    static int32_t IoTell(BlockHandle h, uint32_t *pos);
    void Log(const IoCall &c) {
        if (logging) log.push_back(c);
    }

    struct Block {
        BlockObject obj; // first: the filter sees &obj as the BlockHandle
        HostFile *self;
    } block_;
    uint64_t pos_ = 0;
    uint32_t nRead_ = 0, nSeek_ = 0, nTell_ = 0;
    int readErrno_ = 0;
};

class MemoryFile final : public HostFile {
public:
    explicit MemoryFile(std::vector<uint8_t> data = {}) : data_(std::move(data)) {}
    explicit MemoryFile(const std::string &text) : data_(text.begin(), text.end()) {}
    void Append(const std::vector<uint8_t> &more) { data_.insert(data_.end(), more.begin(), more.end()); }
    void Append(const std::string &more) { data_.insert(data_.end(), more.begin(), more.end()); }
    const std::vector<uint8_t> &data() const { return data_; }

protected:
    uint64_t Size() override { return data_.size(); }
    int64_t ReadAt(uint64_t pos, uint8_t *buf, uint32_t n) override;

private:
    std::vector<uint8_t> data_;
};

// Reads an open descriptor with pread; the descriptor stays the caller's.
// With readAhead, each pread takes that many bytes at once and later reads
// inside them are copies: the filter asks for 2 KB at a time.
class FdFile final : public HostFile {
public:
    explicit FdFile(int fd, uint32_t readAhead = 0) : fd_(fd), ahead_(readAhead) {}
    int fd() const { return fd_; }

protected:
    uint64_t Size() override;
    int64_t ReadAt(uint64_t pos, uint8_t *buf, uint32_t n) override;

private:
    int64_t Pread(uint8_t *buf, uint32_t n, uint64_t pos);
    int fd_;
    uint32_t ahead_;
    std::unique_ptr<uint8_t[]> cache_; // cacheLen_ bytes at cacheAt_, from the last pread
    uint32_t cacheLen_ = 0;
    uint64_t cacheAt_ = 0;
};

// Reads a descriptor that cannot seek (a pipe, a terminal, a socket) as a
// file the filter may seek in: the bytes read so far are kept, in memory up
// to memoryLimit and beyond that in an unlinked temporary file in tempDir,
// except those the host has released. The descriptor stays the caller's.
class StreamFile final : public HostFile {
public:
    explicit StreamFile(int fd, size_t memoryLimit = kDefaultMemoryLimit, std::string tempDir = "");
    ~StreamFile() override;
    static constexpr size_t kDefaultMemoryLimit = size_t(32) << 20;

    void Release(uint64_t keepHead, uint64_t before) override;
    bool spilled() const { return tempFd_ >= 0; } // the bytes went to a temporary file
    uint64_t kept() const;                        // bytes held now, head included

protected:
    uint64_t Size() override; // reads to the end of the stream
    int64_t ReadAt(uint64_t pos, uint8_t *buf, uint32_t n) override;

private:
    bool FillTo(uint64_t end); // reads until end bytes are in or the stream ends
    bool Append(const uint8_t *p, size_t n);
    bool Spill();
    bool CopyOut(uint64_t pos, uint8_t *buf, size_t n);
    void Compact();

    int fd_;
    size_t memoryLimit_;
    std::string tempDir_;
    bool ended_ = false;
    int streamErrno_ = 0;
    uint64_t end_ = 0;             // bytes read from the stream
    std::vector<uint8_t> head_;    // bytes [0, head_.size()), kept for good
    uint64_t windowAt_ = 0;        // the first kept byte after the head
    std::vector<uint8_t> memory_;  // bytes [memoryAt_, end_) while not spilled
    uint64_t memoryAt_ = 0;
    int tempFd_ = -1;              // spilled: byte p at offset p - tempAt_
    uint64_t tempAt_ = 0;
    uint64_t punchedTo_ = 0;       // temporary-file bytes before this are given back
};

} // namespace vshost
