// hostfile.h - host file objects (BlockHandle) over memory and over a file
// descriptor. Each logs every call the filter makes and can be told to read
// short, to fail a read, a seek or a tell, and (memory) to grow later.
#pragma once

#include "vs_pbm.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vshost {

struct IoCall {
    enum Op : uint8_t { kRead, kSeek, kTell } op;
    uint32_t a = 0;       // read: bytes wanted; seek: origin
    uint32_t b = 0;       // read: bytes placed; seek: offset; tell: position reported
    uint32_t pos = 0;     // the object's position before the call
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
    uint32_t position() const { return pos_; }
    void set_position(uint32_t p) { pos_ = p; } // moves the object behind the filter's back
    // Reads the head of the file as a host does before it picks a file type:
    // no call is logged or counted, the position does not move.
    size_t Peek(uint8_t *buf, size_t n) {
        const int64_t got = ReadAt(0, buf, static_cast<uint32_t>(n));
        return got > 0 ? static_cast<size_t>(got) : 0;
    }
    uint32_t reads() const { return nRead_; }
    uint32_t seeks() const { return nSeek_; }
    uint32_t tells() const { return nTell_; }

protected:
    virtual uint64_t Size() = 0;
    // Copies up to n bytes at pos; returns the count, or -1 for an I/O error.
    virtual int64_t ReadAt(uint32_t pos, uint8_t *buf, uint32_t n) = 0;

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
    uint32_t pos_ = 0;
    uint32_t nRead_ = 0, nSeek_ = 0, nTell_ = 0;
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
    int64_t ReadAt(uint32_t pos, uint8_t *buf, uint32_t n) override;

private:
    std::vector<uint8_t> data_;
};

// Reads an open descriptor with pread; the descriptor stays the caller's.
class FdFile final : public HostFile {
public:
    explicit FdFile(int fd) : fd_(fd) {}
    int fd() const { return fd_; }

protected:
    uint64_t Size() override;
    int64_t ReadAt(uint32_t pos, uint8_t *buf, uint32_t n) override;

private:
    int fd_;
};

} // namespace vshost
