// png_sink.h - writes delivered scan lines as a PNG at the depth the filter
// delivers them, rows passed to libpng as they come. The image goes to a
// temporary file beside the target, renamed over it only when complete, or
// straight to standard output.
#pragma once

#include "session.h"

#include <cstdio>
#include <string>

struct png_struct_def;
struct png_info_def;

namespace pnmhost {

class PngSink final : public LineSink {
public:
    // path "-" is standard output, written as the rows come. Otherwise the
    // image goes to a temporary file beside path, renamed over it once
    // complete; name is what messages call the target.
    PngSink(std::string path, std::string name);
    ~PngSink() override; // an unfinished image leaves nothing behind
    PngSink(const PngSink &) = delete;
    PngSink &operator=(const PngSink &) = delete;

    bool Begin(const ImageDesc &desc, uint32_t lineBytes) override;
    bool Line(const uint8_t *line) override;
    bool Finish() override;

    // Mode bits for the finished file (0666 less the umask; read once at start).
    static void SetFileMode(unsigned mode);
    // From a signal handler: remove every temporary file still open (only unlink(2)).
    static void RemoveTemporariesFromSignal();

private:
    static void OnError(png_struct_def *png, const char *message);
    static void OnWarning(png_struct_def *, const char *) {}
    static void OnWrite(png_struct_def *png, unsigned char *data, size_t n);
    static void OnFlush(png_struct_def *png);
    bool OpenTemporary();
    bool WriteHeader(uint32_t width, uint32_t height, int bitDepth, int colourType);
    bool Cannot(const std::string &why);
    std::string Reason() const; // the system's reason for a failed write, else libpng's
    void Discard();

    std::string path_, name_, temp_;
    bool toStandardOutput_ = false;
    FILE *fp_ = nullptr;
    png_struct_def *png_ = nullptr;
    png_info_def *info_ = nullptr;
    std::string pngError_;
    int writeErrno_ = 0;
    int slot_ = -1; // in the signal handler's table of temporaries
};

} // namespace pnmhost
