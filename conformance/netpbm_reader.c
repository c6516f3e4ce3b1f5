/* netpbm_reader.c - libnetpbm's reading of PNM files, for the differential.
 *
 * netpbm ends the process on any error (pm_error exits), so every file is
 * read in a forked worker: the server reads requests from standard input,
 * forks one worker per file, and answers on standard output with what the
 * worker wrote and how it ended. The worker reads as pamtopam does: the
 * first image, then every further image up to end of file.
 *
 * Request:  u32 length, then that many bytes (the file).
 * Answer:   u32 exit status (128 + signal for a killed worker), u32 length,
 *           then the worker's records:
 *   'I' u32 width, height, depth, maxval, u8 tupltype length, tupltype,
 *       width * height * depth samples as u16 (the first image, complete)
 *   'R' u32 count   every image after the first was read as well
 *   'E' u16 length, message   netpbm's error message
 * All numbers little-endian. A file that netpbm refuses has an 'E' record
 * and a non-zero status; 'I' comes only for a first image read whole.
 *
 * Without arguments and with a file on standard input, the worker runs once
 * in this process (for trying files by hand); the records go to standard
 * output.
 */
#include <netpbm/pam.h>

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static FILE *gOut; /* where the worker's records go */

static void PutU16(FILE *f, uint32_t v) {
    const unsigned char b[2] = {(unsigned char)v, (unsigned char)(v >> 8)};
    fwrite(b, 1, 2, f);
}

static void PutU32(FILE *f, uint32_t v) {
    const unsigned char b[4] = {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16),
                                (unsigned char)(v >> 24)};
    fwrite(b, 1, 4, f);
}

/* netpbm calls this instead of printing; the exit that follows flushes it. */
static void RecordError(const char *msg) {
    size_t n = strlen(msg);
    if (n > 65535) n = 65535;
    fputc('E', gOut);
    PutU16(gOut, (uint32_t)n);
    fwrite(msg, 1, n, gOut);
    fflush(gOut);
}

/* One image from the stream's position: its samples, or netpbm exits. */
static uint16_t *ReadImage(FILE *in, struct pam *pam, size_t *count) {
    pnm_readpaminit(in, pam, PAM_STRUCT_SIZE(tuple_type));
    tuple *row = pnm_allocpamrow(pam);
    const size_t perRow = (size_t)pam->width * pam->depth;
    uint16_t *samples = malloc((perRow * pam->height + 1) * sizeof *samples);
    if (samples == NULL) pm_error("out of memory for %u rows", (unsigned)pam->height);
    size_t n = 0;
    for (int y = 0; y < pam->height; ++y) {
        pnm_readpamrow(pam, row);
        for (int x = 0; x < pam->width; ++x)
            for (unsigned c = 0; c < pam->depth; ++c) samples[n++] = (uint16_t)row[x][c];
    }
    pnm_freepamrow(row);
    *count = n;
    return samples;
}

static void Work(FILE *in) {
    struct pam pam;
    size_t n = 0;
    uint16_t *samples = ReadImage(in, &pam, &n);
    fputc('I', gOut);
    PutU32(gOut, (uint32_t)pam.width);
    PutU32(gOut, (uint32_t)pam.height);
    PutU32(gOut, (uint32_t)pam.depth);
    PutU32(gOut, (uint32_t)pam.maxval);
    const size_t t = strlen(pam.tuple_type);
    fputc((int)t, gOut);
    fwrite(pam.tuple_type, 1, t, gOut);
    for (size_t i = 0; i < n; ++i) PutU16(gOut, samples[i]);
    free(samples);
    fflush(gOut);
    /* As pamtopam: whatever follows the first image must be further images. */
    uint32_t more = 0;
    for (int eof = 0;;) {
        pnm_nextimage(in, &eof);
        if (eof) break;
        free(ReadImage(in, &pam, &n));
        ++more;
    }
    fputc('R', gOut);
    PutU32(gOut, more);
    fflush(gOut);
}

static int ReadFull(int fd, void *buf, size_t n) {
    unsigned char *p = buf;
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        p += r;
        n -= (size_t)r;
    }
    return 0;
}

static uint32_t U32(const unsigned char *b) {
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

/* One request: fork a worker over the file's bytes, collect its records. */
static int Serve(const unsigned char *file, size_t size) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        close(fds[0]);
        gOut = fdopen(fds[1], "wb");
        /* fmemopen of an empty buffer is refused; a zero-byte file reads as /dev/null. */
        FILE *in = size > 0 ? fmemopen((void *)file, size, "rb") : fopen("/dev/null", "rb");
        if (gOut == NULL || in == NULL) _exit(126);
        alarm(30); /* a hung reader ends as a signal, never blocks the run */
        Work(in);
        fclose(gOut);
        _exit(0);
    }
    close(fds[1]);
    size_t len = 0, cap = 4096;
    unsigned char *buf = malloc(cap);
    for (;;) {
        if (len == cap) buf = realloc(buf, cap *= 2);
        const ssize_t r = read(fds[0], buf + len, cap - len);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        len += (size_t)r;
    }
    close(fds[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    const uint32_t status = WIFEXITED(st) ? (uint32_t)WEXITSTATUS(st) : 128u + (uint32_t)WTERMSIG(st);
    PutU32(stdout, status);
    PutU32(stdout, (uint32_t)len);
    fwrite(buf, 1, len, stdout);
    fflush(stdout);
    free(buf);
    return 0;
}

int main(int argc, char **argv) {
    pm_init(argv[0], 0);
    pm_setusererrormsgfn(RecordError);
    if (argc > 1 && strcmp(argv[1], "--serve") == 0) {
        signal(SIGPIPE, SIG_DFL);
        unsigned char head[4];
        while (ReadFull(0, head, 4) == 0) {
            const size_t size = U32(head);
            unsigned char *file = malloc(size + 1);
            if (file == NULL || ReadFull(0, file, size) != 0) return 1;
            if (Serve(file, size) != 0) return 1;
            free(file);
        }
        return 0;
    }
    gOut = stdout;
    Work(stdin);
    return 0;
}
