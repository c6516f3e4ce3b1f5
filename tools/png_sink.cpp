/*
 * Writes one decoded image as a PNG, to standard output or to a temporary file that is renamed
 * over the target at the end. The calls go in the order Begin, Line for each row, Finish; a
 * failure in any of them after the output is opened goes through Cannot, which drops what was
 * written so far. libpng reports errors by calling OnError, which jumps back into the method that
 * made the call. Temporary names are also kept in a global table, so that a signal handler can
 * remove them.
 */
#include "png_sink.h"

#include "outputs.h" // DirOf, BaseOf

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pnmhost {

namespace {

// mkostemp creates files with mode 0600, so OpenTemporary applies this one with fchmod. The umask
// has no effect on fchmod: the bits are used as they stand.
unsigned g_fileMode = 0644;

// Temporary files in progress, for the signal handler: it may only unlink.
constexpr int kTempSlots = 256;
// A null entry is a free slot, and static storage starts out null.
std::atomic<char *> g_temps[kTempSlots];

int RegisterTemp(const std::string &path) {
    char *copy = strdup(path.c_str());
    for (int i = 0; i < kTempSlots; ++i) {
        char *expected = nullptr;
        // Claims the slot in one atomic step, so two threads registering at once cannot both get
        // it.
        if (g_temps[i].compare_exchange_strong(expected, copy)) return i;
    }
    std::free(copy); // table full: the file is still removed on every other path
    return -1;
}

// Takes -1, the value for no slot, so callers need not check.
void UnregisterTemp(int slot) {
    if (slot >= 0) std::free(g_temps[slot].exchange(nullptr));
}

// How each delivered form is stored: bit depth and colour type.
struct PngForm {
    uint32_t flags;
    uint32_t bitsPerPixel;
    int bitDepth;
    int colourType;
};
// Rows of samples go to libpng unchanged, so each form must match the delivered bits. Where 1 is
// black, a two-colour palette gives that meaning without inverting the data.
constexpr PngForm kForms[] = {
    {VW_IMG_ONEBIT | VW_IMG_BLACK_IS_1, 1, 1, PNG_COLOR_TYPE_PALETTE}, // index 1 black
    {VW_IMG_ONEBIT, 1, 1, PNG_COLOR_TYPE_GRAY},                        // 1 is white
    {VW_IMG_GREY, 4, 4, PNG_COLOR_TYPE_GRAY},
    {VW_IMG_GREY, 8, 8, PNG_COLOR_TYPE_GRAY},
    {VW_IMG_RGB, 24, 8, PNG_COLOR_TYPE_RGB},
};

const PngForm *FormOf(const ImageDesc &d) {
    // Flags are compared as a whole, not bit by bit: one extra flag means no form.
    for (const PngForm &f : kForms)
        if (f.flags == d.dwFlags && f.bitsPerPixel == d.dwBitsPerPixel) return &f;
    return nullptr;
}

} // namespace

void PngSink::SetFileMode(unsigned mode) { g_fileMode = mode; }

void PngSink::RemoveTemporariesFromSignal() {
    for (auto &t : g_temps)
        if (char *p = t.load()) ::unlink(p);
}

PngSink::PngSink(std::string path, std::string name)
    : path_(std::move(path)), name_(std::move(name)), toStandardOutput_(path_ == "-") {}

PngSink::~PngSink() { Discard(); }

// Must not return to libpng. The jump goes to the latest setjmp, so each method that calls libpng
// sets its own first.
void PngSink::OnError(png_struct_def *png, const char *message) {
    auto *self = static_cast<PngSink *>(png_get_error_ptr(png));
    self->pngError_ = message;
    std::longjmp(png_jmpbuf(png), 1);
}

// libpng's own writer says only "Write Error": this one keeps errno.
void PngSink::OnWrite(png_struct_def *png, unsigned char *data, size_t n) {
    auto *self = static_cast<PngSink *>(png_get_io_ptr(png));
    if (std::fwrite(data, 1, n, self->fp_) != n) {
        // Saved before png_error, as the jump and the clean-up after it may change errno.
        self->writeErrno_ = errno;
        png_error(png, "write error");
    }
}

void PngSink::OnFlush(png_struct_def *png) {
    auto *self = static_cast<PngSink *>(png_get_io_ptr(png));
    if (std::fflush(self->fp_) != 0) {
        self->writeErrno_ = errno;
        png_error(png, "write error");
    }
}

std::string PngSink::Reason() const {
    // The system's reason says more than libpng's: "No space left on device" rather than "write
    // error".
    return writeErrno_ != 0 ? std::strerror(writeErrno_) : pngError_;
}

bool PngSink::Cannot(const std::string &why) {
    Discard();
    return Fail((toStandardOutput_ ? std::string("cannot write standard output") : "cannot write " + name_) +
                ": " + why);
}

// Can be called at any point and more than once, since each member is reset after its release. The
// destructor relies on this after Finish or an earlier failure.
void PngSink::Discard() {
    if (png_ != nullptr) png_destroy_write_struct(&png_, &info_);
    png_ = nullptr;
    info_ = nullptr;
    // Standard output belongs to the process and stays open.
    if (fp_ != nullptr && !toStandardOutput_) std::fclose(fp_);
    fp_ = nullptr;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
    UnregisterTemp(slot_);
    slot_ = -1;
}

bool PngSink::OpenTemporary() {
    // The temporary lies in the target's own directory because rename cannot cross file systems:
    // out/x.png is written as out/.x.png.XXXXXX.
    std::string pattern = DirOf(path_) + "/." + BaseOf(path_) + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Cannot(std::strerror(errno));
    temp_ = name.data();
    slot_ = RegisterTemp(temp_);
    ::fchmod(fd, g_fileMode);
    fp_ = ::fdopen(fd, "wb");
    if (fp_ == nullptr) {
        ::close(fd);
        return Cannot(std::strerror(errno));
    }
    return true;
}

bool PngSink::Begin(const ImageDesc &desc, uint32_t) {
    const PngForm *form = FormOf(desc);
    if (form == nullptr)
        return Fail("no PNG form for image flags " + std::to_string(desc.dwFlags) + " at " +
                    std::to_string(desc.dwBitsPerPixel) + " bits per pixel");
    // Checked before anything is opened, so a refused size leaves no temporary behind.
    if (desc.dwWidth == 0 || desc.dwHeight == 0)
        return Cannot("a PNG cannot be " + std::to_string(desc.dwWidth) + " x " + std::to_string(desc.dwHeight));
    if (toStandardOutput_)
        fp_ = stdout;
    else if (!OpenTemporary())
        return false;
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, this, &PngSink::OnError,
                                   &PngSink::OnWarning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
    // info_ is still null if either create call failed, so one test covers both.
    if (info_ == nullptr) return Cannot("out of memory");
    return WriteHeader(desc.dwWidth, desc.dwHeight, form->bitDepth, form->colourType) ||
           Cannot(Reason());
}

// The frames that call libpng hold no object with a destructor: an error
// leaves them by longjmp.
bool PngSink::WriteHeader(uint32_t width, uint32_t height, int bitDepth, int colourType) {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_set_write_fn(png_, this, &PngSink::OnWrite, &PngSink::OnFlush);
    png_set_IHDR(png_, info_, width, height, bitDepth, colourType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (colourType == PNG_COLOR_TYPE_PALETTE) {
        static const png_color kWhiteBlack[2] = {{255, 255, 255}, {0, 0, 0}};
        png_set_PLTE(png_, info_, kWhiteBlack, 2);
    }
    png_write_info(png_, info_);
    return true;
}

bool PngSink::Line(const uint8_t *line) {
    // png_ is null before Begin and after a failure, so later rows are refused and the first error
    // stands.
    if (png_ == nullptr) return false;
    if (setjmp(png_jmpbuf(png_))) return Cannot(Reason());
    // Reads a full packed row: at 1 bit per pixel, a width of 10 takes 2 bytes.
    png_write_row(png_, line);
    return true;
}

bool PngSink::Finish() {
    if (png_ == nullptr) return false;
    if (setjmp(png_jmpbuf(png_))) return Cannot(Reason());
    png_write_end(png_, info_);
    png_destroy_write_struct(&png_, &info_);
    png_ = nullptr;
    info_ = nullptr;
    const bool flushed = std::fflush(fp_) == 0;
    // Kept at once, because fclose below may overwrite errno.
    const int flushErrno = errno;
    if (toStandardOutput_) {
        fp_ = nullptr;
        return flushed || Cannot(std::strerror(flushErrno));
    }
    const bool closed = std::fclose(fp_) == 0;
    // fclose ends the stream even when it fails, so the pointer is dropped before Cannot could
    // close it again.
    fp_ = nullptr;
    // Buffered data may fail to reach the file only now. Renaming after both checks keeps a
    // truncated PNG from replacing the target.
    if (!flushed || !closed) return Cannot(std::strerror(flushed ? errno : flushErrno));
    if (::rename(temp_.c_str(), path_.c_str()) != 0) return Cannot(std::strerror(errno));
    temp_.clear(); // it is the target now
    // Comes after the rename: a signal in between finds only a name that is gone, while the other
    // order could leave the temporary behind.
    UnregisterTemp(slot_);
    slot_ = -1;
    return true;
}

} // namespace pnmhost
