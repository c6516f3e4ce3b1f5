/*
 * A minimal host of libvs_pbm in C99: it links the installed library, takes
 * the entry table from VwGetRtns, asks VwGetInfo a few questions and decodes
 * a 3x2 plain grey map from memory through the table, with its own file
 * object and output routines. Prints one line and exits 0 when all holds.
 */
#include <vs_pbm.h>

#include <stdio.h>
#include <string.h>

/* Mismatches are counted instead of ending the run, so later checks still get their turn; main
   turns a nonzero count into exit status 1. */
static int failures;

/* Each value is evaluated exactly once, so a call with side effects such as VwStreamOpen can stand
   as an argument. Both sides become unsigned long, so a result of -1 is reported as the largest
   unsigned long. */
#define EXPECT_EQ(what, have, want)                                                      \
    do {                                                                                 \
        unsigned long have_ = (unsigned long)(have), want_ = (unsigned long)(want);      \
        if (have_ != want_) {                                                            \
            fprintf(stderr, "%s: have %lu, want %lu\n", what, have_, want_);             \
            ++failures;                                                                  \
        }                                                                                \
    } while (0)

/* The host's file object: the operations first, then the bytes it reads. */
typedef struct MemoryFile {
    /* Must stay the first member: the library is handed &file.ops, and the routines below cast
       that handle straight back to MemoryFile. */
    BlockObject ops;
    const uint8_t *data;
    uint32_t size;
    uint32_t pos;
} MemoryFile;

/* The end of the data is a success with a count of 0, not an error. With 51 bytes, pos 40 and
   wanted 512, n is clipped to 11. The subtraction relies on pos never passing size, which MemSeek
   ensures. */
static int32_t MemRead(BlockHandle h, uint8_t *buf, uint16_t wanted, uint32_t *got) {
    MemoryFile *f = (MemoryFile *)h;
    uint32_t n = f->size - f->pos;
    if (n > wanted) n = wanted;
    memcpy(buf, f->data + f->pos, n);
    f->pos += n;
    *got = n;
    return 0;
}

static int32_t MemSeek(BlockHandle h, uint16_t origin, uint32_t offset) {
    MemoryFile *f = (MemoryFile *)h;
    uint32_t base = origin == VW_IO_SEEK_CUR ? f->pos : origin == VW_IO_SEEK_END ? f->size : 0;
    /* The sum is unsigned and wraps, so a negative distance works: base 10 plus 0xFFFFFFFE gives
       8. Landing exactly on size is allowed, and a refused seek leaves pos as it was. */
    if (base + offset > f->size) return -1;
    f->pos = base + offset;
    return 0;
}

static int32_t MemTell(BlockHandle h, uint32_t *pos) {
    *pos = ((MemoryFile *)h)->pos;
    return 0;
}

/* What the output routines saw. */
static uint8_t lines[2][3];
/* Nothing resets these, so the totals checked in Decode hold for one decode per process. */
static unsigned nLines, nEnds, nFails, badUser;
static ImageDesc desc;

/* The two words differ so that swapped arguments are noticed as well as lost ones. */
enum { kUser1 = 0x11111111u, kUser2 = 0x22222222u };

static void CheckUser(uint32_t u1, uint32_t u2) {
    if (u1 != kUser1 || u2 != kUser2) ++badUser;
}

static int32_t OnBoundary(uint32_t kind, uint32_t info, uint32_t u1, uint32_t u2) {
    (void)info;
    CheckUser(u1, u2);
    if (kind == SO_BOUNDARY_END) ++nEnds;
    return 0;
}

static int32_t OnFail(uint32_t code, uint32_t u1, uint32_t u2) {
    (void)code;
    CheckUser(u1, u2);
    ++nFails;
    return 0;
}

static int32_t OnImageDesc(const ImageDesc *d, uint32_t u1, uint32_t u2) {
    CheckUser(u1, u2);
    /* Copied by value, so the checks in Decode don't depend on how long the caller's record lives. */
    desc = *d;
    return 0;
}

static int32_t OnLineOut(const uint8_t *line, uint32_t u1, uint32_t u2) {
    CheckUser(u1, u2);
    /* The bound protects the array while the count goes on: a third line would store nothing but
       still make nLines 3 and fail the check. */
    if (nLines < 2) memcpy(lines[nLines], line, 3);
    ++nLines;
    return 0;
}

static void CheckInfo(const FilterRtns *rtns) {
    uint32_t magic = 0;
    uint16_t saveSize = 0, ids[3] = {0, 0, 0};
    rtns->VwGetInfo(&magic, VW_INFO_MAGIC);
    rtns->VwGetInfo(&saveSize, VW_INFO_SAVESIZE);
    rtns->VwGetInfo(ids, VW_INFO_TYPEIDS);
    EXPECT_EQ("VwGetInfo magic", magic, 0x12345678u);
    EXPECT_EQ("VwGetInfo SaveData size", saveSize, sizeof(SaveData));
    EXPECT_EQ("VwGetInfo type id 0", ids[0], VW_FILETYPE_PBM);
    EXPECT_EQ("VwGetInfo type id 2", ids[2], VW_FILETYPE_PPM);
}

static void Decode(const FilterRtns *rtns) {
    static const char pgm[] = "P2\n# two lines of three\n3 2\n255\n0 128 255\n10 20 30\n";
    /* The size leaves out the string's terminating zero, giving 51 bytes; the operations this host
       doesn't supply are null. */
    MemoryFile file = {{0, MemRead, 0, MemSeek, MemTell}, (const uint8_t *)pgm, sizeof pgm - 1, 0};
    static const uint8_t want[2][3] = {{0, 128, 255}, {10, 20, 30}};
    FilterProc *proc = rtns->VwAllocProc();
    CharHandle hChar = 0;
    BlockHandle back = 0;
    FileInfo info;

    if (proc == 0) {
        fprintf(stderr, "VwAllocProc: have null, want an instance\n");
        ++failures;
        return;
    }
    /* The reader, the output routines and the user words are all in place before the open, so a
       callback made from any later call finds them. */
    rtns->VwLocalUp(&file.ops, &hChar, proc);
    rtns->VwSetSoRtn(SO_BOUNDARY, (SoRtn)OnBoundary, proc);
    rtns->VwSetSoRtn(SO_FAIL, (SoRtn)OnFail, proc);
    rtns->VwSetSoRtn(SO_IMAGEDESC, (SoRtn)OnImageDesc, proc);
    rtns->VwSetSoRtn(SO_LINEOUT, (SoRtn)OnLineOut, proc);
    rtns->VwSetUser(kUser1, kUser2, proc);

    /* Cleared first so that strcmp below meets a terminated string even if the open fills in
       nothing. */
    memset(&info, 0, sizeof info);
    EXPECT_EQ("VwStreamOpen", rtns->VwStreamOpen(hChar, VW_FILETYPE_PGM, 0, &info, proc), 0);
    EXPECT_EQ("FileInfo name is Pgm", strcmp(info.szTypeName, "Pgm"), 0);
    EXPECT_EQ("VwStreamSection", rtns->VwStreamSection(hChar, proc), 0);
    EXPECT_EQ("ImageDesc width", desc.dwWidth, 3);
    EXPECT_EQ("ImageDesc height", desc.dwHeight, 2);
    EXPECT_EQ("ImageDesc bits", desc.dwBitsPerPixel, 8);
    EXPECT_EQ("VwStreamRead", rtns->VwStreamRead(hChar, proc), 0);
    /* Teardown runs in the reverse order of setup; the checks after it touch only this host's own
       variables, not the freed instance. */
    rtns->VwStreamClose(hChar, proc);
    rtns->VwLocalDown(hChar, &back);
    rtns->VwFreeProc(proc);

    EXPECT_EQ("lines", nLines, 2);
    EXPECT_EQ("end boundaries", nEnds, 1);
    EXPECT_EQ("fails", nFails, 0);
    EXPECT_EQ("calls with wrong user words", badUser, 0);
    EXPECT_EQ("line 0", memcmp(lines[0], want[0], 3), 0);
    EXPECT_EQ("line 1", memcmp(lines[1], want[1], 3), 0);
    EXPECT_EQ("file object handed back", back == &file.ops, 1);
}

int main(void) {
    FilterRtns rtns;
    /* Slots the library leaves unwritten stay null, which is what the test for an incomplete table
       depends on. */
    memset(&rtns, 0, sizeof rtns);
    VwGetRtns(&rtns, 32);
    if (rtns.VwStreamOpen == 0 || rtns.VwGetInfo == 0 || rtns.VwSetSoRtn == 0) {
        fprintf(stderr, "VwGetRtns: have an incomplete table, want every entry point\n");
        return 1;
    }
    CheckInfo(&rtns);
    Decode(&rtns);
    if (failures != 0) return 1;
    printf("decoded 3x2 Pgm: %u %u %u / %u %u %u\n", lines[0][0], lines[0][1], lines[0][2],
           lines[1][0], lines[1][1], lines[1][2]);
    return 0;
}
