// session.h - the host side of one filter instance, as a worker of pnmhost
// drives it through the host driver: open a file, identify it, decode it
// line by line into a sink, and (with stopEvery) stop, tear the instance
// down and resume.
#pragma once

#include "loader.h"
#include "progress.h"
#include "vs_pbm.h"

#include <cstdint>
#include <string>

namespace pnmhost {

// Where delivered scan lines go. Begin comes once, after the image
// description and before the first line; Line once per delivered line.
// A false result ends the decode; the sink's error() then says why.
class LineSink {
public:
    virtual ~LineSink() = default;
    virtual bool Begin(const ImageDesc &desc, uint32_t lineBytes) = 0;
    virtual bool Line(const uint8_t *line) = 0;
    // After the last line of a complete image: finish the output.
    virtual bool Finish() { return true; }
    const std::string &error() const { return error_; }

protected:
    bool Fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

private:
    std::string error_;
};

struct DecodeOptions {
    uint16_t forcedType = 0; // 0: identify from the magic
    uint32_t stopEvery = 0;  // stop, tear down and resume after every N lines
    bool headerOnly = false; // stop after the image description: no line is decoded
};

// The name that stands for standard input.
constexpr const char kStandardInput[] = "-";

struct Outcome {
    bool ok = false;
    std::string error;      // one line, without the file name
    bool described = false; // the fields below the file type are the header's
    uint16_t fileType = 0;  // the type the file was opened as
    uint32_t format = 0;    // the header's PNM format number, 1 to 6
    uint32_t maxVal = 0;    // the header's maximum sample value (1 for a bitmap)
    FileInfo info{};
    ImageDesc desc{};
    uint32_t lineBytes = 0;
    uint32_t lines = 0;     // lines delivered
    uint32_t restarts = 0;  // instances torn down and rebuilt on the way
};

// The type name a host uses for a file type id: "pbm", "pgm", "ppm", or "".
const char *TypeOption(uint16_t fileType);
// A type as a user gives it: the name in any case, or the numeric id; 0 if
// it is neither.
uint16_t TypeFromOption(const std::string &name);

// One worker's filter instance record. It lives across files: each file is
// driven by the host driver on the same record with a reader of its own,
// unless a stop tears the instance down, and then the next file takes the
// new one.
class Session {
public:
    explicit Session(const vshost::Filter &filter);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // path "-" is standard input. A file that cannot seek (a pipe) is read
    // through a buffer that keeps what the filter may go back to.
    Outcome Decode(const std::string &path, const DecodeOptions &opt, LineSink &sink,
                   Progress::Share share = {});

private:
    struct Run; // one file's decode: the driver's hooks and the outcome made of them
    void Drive(Run &run);

    const vshost::Filter &filter_;
    FilterProc *proc_ = nullptr; // the record kept between files
};

} // namespace pnmhost
