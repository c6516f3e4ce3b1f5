// png_sink.h - writes delivered scan lines as a PNG at the depth the filter
// delivers them, rows passed to libpng as they come. The image goes to a
// temporary file beside the target, renamed over it only when complete.
#pragma once

#include "session.h"

#include <cstdio>
#include <string>

struct png_struct_def;
struct png_info_def;

namespace pnmhost {

class PngSink final : public LineSink {
public:
    explicit PngSink(std::string target);
    ~PngSink() override; // an unfinished image leaves nothing behind
    PngSink(const PngSink &) = delete;
    PngSink &operator=(const PngSink &) = delete;

    bool Begin(const ImageDesc &desc, uint32_t lineBytes) override;
    bool Line(const uint8_t *line) override;
    bool Finish() override;

    // Mode bits for the finished file (0666 less the umask; read once at start).
    static void SetFileMode(unsigned mode);
    // SIGINT, SIGTERM, SIGHUP remove every temporary file still open.
    static void RemoveTemporariesOnSignals();

private:
    static void OnError(png_struct_def *png, const char *message);
    static void OnWarning(png_struct_def *, const char *) {}
    bool WriteHeader(uint32_t width, uint32_t height, int bitDepth, int colourType);
    bool Cannot(const std::string &why);
    void Discard();

    std::string target_, temp_;
    FILE *fp_ = nullptr;
    png_struct_def *png_ = nullptr;
    png_info_def *info_ = nullptr;
    std::string pngError_;
    int slot_ = -1; // in the signal handler's table of temporaries
};

} // namespace pnmhost
