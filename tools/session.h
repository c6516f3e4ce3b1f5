// session.h - the host side of one filter instance, as a worker of pnmhost
// drives it: open a file, identify it, decode it line by line into a sink,
// and (with stopEvery) stop, tear the instance down and resume.
#pragma once

#include "loader.h"
#include "progress.h"
#include "vs_pbm.h"

#include <cstdint>
#include <string>
#include <vector>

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

// One worker's filter instance. It lives across files: each file gets its
// own reader (VwLocalUp/VwLocalDown) on the same FilterProc, unless a stop
// tears the instance down, and then the next file uses the new one.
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
    struct Run; // the state of one file's decode, reached from the output routines
    bool Attach(Run &run);
    void Detach(Run &run);
    bool Restart(Run &run, std::string *why);
    bool Open(Run &run, Outcome &out);
    void ReadAll(Run &run, Outcome &out);

    static Run *FromUser(uint32_t u1, uint32_t u2);
    static int32_t SoBoundary(uint32_t kind, uint32_t info, uint32_t u1, uint32_t u2);
    static int32_t SoSectionKind(uint32_t kind, uint32_t i1, uint32_t i2, uint32_t u1, uint32_t u2);
    static int32_t SoFail(uint32_t code, uint32_t u1, uint32_t u2);
    static int32_t SoImageDesc(const ImageDesc *desc, uint32_t u1, uint32_t u2);
    static int32_t SoLineOut(const uint8_t *line, uint32_t u1, uint32_t u2);

    const FilterRtns &r_;
    FilterProc *proc_ = nullptr;
};

} // namespace pnmhost
