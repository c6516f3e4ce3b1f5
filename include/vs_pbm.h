/*
 * vs_pbm.h - host interface of libvs_pbm, a filter that reads PNM images
 * (P1 to P6: bitmaps, grey maps and pixel maps, plain and raw).
 *
 * Usable from C and C++. Every name here has C linkage. The records are laid
 * out as the host expects them on 32-bit x86 (i386); on x86_64 the records
 * that hold pointers grow with them, everything else keeps its size. All
 * multi-byte values are little-endian (the machine's order).
 *
 * The host lends the filter a file object and output routines; the filter
 * identifies the file as the file type the host asks for, describes its one
 * image and delivers it one packed scan line at a time, top line first. The
 * host may stop after any line and resume later, also on a new instance,
 * from an 8-byte position. Lifecycle, in calling order (entry points below
 * in the same order, each with what it returns, calls, needs and leaves):
 *
 *   1. after loading:  VwGetRtns, VwGetInfo (any number of times)
 *   2. per file:       VwAllocProc, VwLocalUp, then VwSetSoRtn..., VwSetUser
 *   3. per stream:     VwStreamOpen, VwStreamSection, VwStreamRead...;
 *                      VwStreamTell and VwGetData to save a position,
 *                      VwSetData and VwStreamSeek to restore one;
 *                      VwStreamClose
 *   4. release:        VwLocalDown, VwFreeProc
 *
 * Rules that hold throughout:
 *   - Selectors (the VwGetRtns level, the VwGetInfo type, the VwSetSoRtn id,
 *     the VwStreamOpen file type) count in their low 16 bits only; one out
 *     of range is ignored (or refused) without a report.
 *   - Nothing unwinds, exits or jumps out of the filter. Failures travel in
 *     the 0 / -1 results, in SoFail, and in ProcData.wError.
 *   - Memory is malloc and free, three blocks a file: the instance
 *     (VwAllocProc to VwFreeProc), its reader (VwLocalUp to VwLocalDown)
 *     and a line buffer (VwStreamOpen to VwStreamClose). Reading allocates
 *     nothing.
 *   - Threads: the library keeps no state of its own (PbmOverlayId is only
 *     read), so VwGetRtns, VwGetInfo and PbmOverlayId may be used from any
 *     thread at any time. Each instance keeps all its state in its record
 *     and its reader: instances on different threads need no locking, and
 *     the calls on one instance, with its file object, come one at a time.
 *     Output routines run on the calling thread, inside the entry point
 *     that needs them.
 *   - Pointers are not checked unless an entry point says so.
 *
 * docs/host-guide.md answers the questions a host's writer meets first,
 * with examples; README.md has a complete host in C.
 */
#ifndef VS_PBM_H
#define VS_PBM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VS_PBM_BUILD)
#define VW_EXPORT __attribute__((visibility("default")))
#else
#define VW_EXPORT
#endif

/* ------------------------------------------------------------------------
 * File types
 *
 * A host opens a stream as one of three file types. The filter does not
 * choose: a file of another type is refused. A host that does not know the
 * type identifies it from the file's magic first (docs/host-guide.md).
 * ------------------------------------------------------------------------ */

enum {
    VW_FILETYPE_PBM = 1588, /* P1, P4: bitmap, name "Pbm" */
    VW_FILETYPE_PGM = 1589, /* P2, P5: grey map, name "Pgm" */
    VW_FILETYPE_PPM = 1590  /* P3, P6: pixel map, name "Ppm" */
};

#define VW_TYPE_NAME_SIZE 41

/* One entry of PbmOverlayId: 44 bytes. */
typedef struct PbmOverlayEntry {
    uint16_t wFileId;                   /* file type id */
    uint8_t  bFlag;                     /* 4 in every entry; the filter never reads it */
    char     szName[VW_TYPE_NAME_SIZE]; /* zero-terminated, zero-filled */
} PbmOverlayEntry;

#define VW_OVERLAY_COUNT 3

/* ------------------------------------------------------------------------
 * Host services: the file object (BlockHandle)
 *
 * A record of the host's that begins with its operations, one function
 * pointer per slot; the host's own data may follow, since the filter hands
 * the record's address back to every operation. Each operation returns 0
 * for success, anything else for failure. The filter calls only IoRead,
 * IoSeek and IoTell, only from its reader, and never closes the object.
 *
 * The reader reads through a 2048-byte buffer. Per refill it calls IoTell,
 * then IoSeek(VW_IO_SEEK_SET, p) only when the told position is not its
 * own position p (or the tell failed), then IoRead of 2048 bytes; a
 * VwStreamSeek outside the buffer adds one IoSeek(VW_IO_SEEK_SET, p). So a
 * new reader starts at byte 0 wherever the object stands, and the host may
 * use the object between calls: the next refill puts it back.
 *
 *   IoRead  places up to wWanted bytes at pBuf, stores how many in *pdwRead
 *           (never more than wWanted: a count above it is taken as a
 *           failed read, since the bytes past wWanted were never placed)
 *           and returns 0. Success with 0 bytes
 *           is end of data, not an error: the next refill asks again at the
 *           same position, so a file that has grown is read on. A failure
 *           hands out no bytes; the stream then fails where it needed data,
 *           and also inside a plain number or a comment, which end of data
 *           would merely end.
 *   IoSeek  makes dwOffset, an unsigned offset from the start (wOrigin is
 *           VW_IO_SEEK_SET in every call the filter makes), the place the
 *           next read starts. A seek past the end may succeed; the read
 *           there gives 0 bytes.
 *   IoTell  stores the current position in *pdwPos.
 *
 * Positions are unsigned 32-bit byte offsets and wrap modulo 2^32. A host
 * serves a file past 4 GiB by answering IoTell with the low 32 bits of its
 * own 64-bit position and taking IoSeek to the 64-bit position with those
 * low 32 bits that lies nearest its current one. Reading on is then exact,
 * and so is a resume on a new instance done as docs/host-guide.md shows.
 * ------------------------------------------------------------------------ */

typedef struct BlockObject BlockObject;
typedef BlockObject *BlockHandle;

typedef int32_t (*IoReadFn)(BlockHandle hBlock, uint8_t *pBuf, uint16_t wWanted,
                            uint32_t *pdwRead);
typedef int32_t (*IoSeekFn)(BlockHandle hBlock, uint16_t wOrigin, uint32_t dwOffset);
typedef int32_t (*IoTellFn)(BlockHandle hBlock, uint32_t *pdwPos);
typedef void (*IoOtherFn)(void);

enum { VW_IO_SEEK_SET = 0, VW_IO_SEEK_CUR = 1, VW_IO_SEEK_END = 2 };

struct BlockObject {
    IoOtherFn pfnSlot0; /* the host's; never called by the filter */
    IoReadFn  IoRead;   /* slot 1 */
    IoOtherFn pfnSlot2; /* the host's; never called by the filter */
    IoSeekFn  IoSeek;   /* slot 3 */
    IoTellFn  IoTell;   /* slot 4 */
    /* the host's own data may follow */
};

/* The filter's character reader over a file object; opaque to the host. */
typedef struct CharObject *CharHandle;

/* ------------------------------------------------------------------------
 * Host services: output routines
 *
 * Installed by id with VwSetSoRtn, after VwLocalUp. Each is called through
 * the function type of its id below (the host casts its routine to SoRtn
 * to install it), and every call passes the instance's user words dwUser1
 * and dwUser2 last. The filter calls these five ids; a slot never
 * installed, or holding null or SODummy, is not called, and a routine
 * installed for any other id is kept and never called. Only SoBoundary's
 * result is read.
 *
 *   SoSectionKind(SO_SECTION_IMAGE, 0, 0)  first in VwStreamSection
 *   SoImageDesc(&desc)        next in VwStreamSection; desc is valid only
 *                             during the call
 *   SoFail(code)              SO_FAIL_BADFORMAT from VwStreamOpen,
 *                             SO_FAIL_SHORTDATA from VwStreamRead
 *   SoLineOut(line)           once per delivered line, in VwStreamRead
 *   SoBoundary(kind, 0)       SO_BOUNDARY_LINE right after each SoLineOut,
 *                             once the line is counted: an answer whose low
 *                             16 bits are SO_BOUNDARY_STOP ends the
 *                             VwStreamRead with 0; SO_BOUNDARY_END when a
 *                             VwStreamRead finds no line left
 *
 * Inside a routine the host may call VwStreamTell and VwGetData (to save a
 * position), VwSetSoRtn and VwSetUser on the same instance; other calls on
 * that instance wait until the entry point has returned.
 *
 * The scan line handed to SoLineOut is exactly ProcData.dwLineBytes bytes,
 * ceil(w * b / 8) for w pixels of b bits (ImageDesc dwWidth and
 * dwBitsPerPixel), with no padding:
 *   b 1   eight pixels a byte, the first in the most significant bit; 1 is
 *         the file's sample 1: black in a bitmap (VW_IMG_BLACK_IS_1),
 *         white in a grey map of maximum value 1
 *   b 4   two pixels a byte, the first in the high nibble
 *   b 8   one byte a pixel
 *   b 24  three bytes a pixel, red, green, blue (the file's sample order)
 * Bits after the last pixel are 0. A sample v of a file with maximum value
 * m arrives as min(v, m) * (2^bits - 1) / m, truncated (bits 8 for colour).
 * The line belongs to the filter and is valid only during the call: the
 * next line overwrites it and VwStreamClose frees it.
 * ------------------------------------------------------------------------ */

enum {
    SO_BOUNDARY    = 5,  /* SoBoundary(kind, 0): 1 after a line means stop */
    SO_SECTIONKIND = 18, /* SoSectionKind(4, 0, 0) */
    SO_FAIL        = 20, /* SoFail(code) */
    SO_IMAGEDESC   = 26, /* SoImageDesc(&ImageDesc) */
    SO_LINEOUT     = 30  /* SoLineOut(line) */
};

#define SO_RTN_COUNT 118 /* routine ids 1 to 118, one slot each */

enum {
    SO_BOUNDARY_END   = 2, /* no line left: the image is complete */
    SO_BOUNDARY_LINE  = 8, /* a scan line has been delivered and counted */
    SO_BOUNDARY_STOP  = 1, /* answer after SO_BOUNDARY_LINE: return now */
    SO_SECTION_IMAGE  = 4, /* the one section kind: a raster image */
    SO_FAIL_BADFORMAT = 1, /* the header's format number is not 1 to 6 */
    SO_FAIL_SHORTDATA = 2  /* the raster ended or failed inside a line */
};

struct ImageDesc;
typedef void (*SoRtn)(void); /* how a slot holds any routine */

typedef int32_t (*SoBoundaryFn)(uint32_t dwKind, uint32_t dwInfo, uint32_t dwUser1,
                                uint32_t dwUser2);
typedef int32_t (*SoSectionKindFn)(uint32_t dwKind, uint32_t dwInfo1, uint32_t dwInfo2,
                                   uint32_t dwUser1, uint32_t dwUser2);
typedef int32_t (*SoFailFn)(uint32_t dwCode, uint32_t dwUser1, uint32_t dwUser2);
typedef int32_t (*SoImageDescFn)(const struct ImageDesc *pDesc, uint32_t dwUser1,
                                 uint32_t dwUser2);
typedef int32_t (*SoLineOutFn)(const uint8_t *pLine, uint32_t dwUser1, uint32_t dwUser2);

/* ------------------------------------------------------------------------
 * Records to the host
 * ------------------------------------------------------------------------ */

/* The host's record, filled by a successful VwStreamOpen: bytes 0 to 11
 * (the name with its NUL); the rest is left as it was, and a refused open
 * writes nothing. dwKind and dwFlags are constants for the host's own use,
 * the same for every file and type; the filter gives them no meaning. */
typedef struct FileInfo {
    uint32_t dwKind;                        /* 4 */
    uint32_t dwFlags;                       /* 0x30100 */
    char     szTypeName[VW_TYPE_NAME_SIZE]; /* "Pbm", "Pgm" or "Ppm" */
} FileInfo;

/* Image flags of ImageDesc.dwFlags. */
enum {
    VW_IMG_GREY       = 0x02, /* grey map at 4 or 8 bits */
    VW_IMG_ONEBIT     = 0x04, /* one bit per pixel, 1 is the file's sample 1 */
    VW_IMG_RGB        = 0x10, /* 24-bit colour, red byte first */
    VW_IMG_BLACK_IS_1 = 0x40  /* with VW_IMG_ONEBIT: a PBM bitmap, 1 is black */
};

/* The image of an open stream, handed to SoImageDesc by VwStreamSection;
 * the filter's, valid only during that call. 52 bytes. The flags are 0x44
 * for a bitmap, 0x04 for a grey map of maximum value 1, 0x02 for other
 * grey maps, 0x10 for a pixel map. */
typedef struct ImageDesc {
    uint32_t dwSize;         /* 52 */
    uint32_t dwFlags;        /* VW_IMG_... */
    uint32_t dwWidth;        /* pixels in a line */
    uint32_t dwHeight;       /* lines */
    uint32_t dwWidth2;       /* pixels in a line again */
    uint32_t dwOne1;         /* 1 */
    uint32_t dwBitsPerPixel; /* 1, 4 or 8 (grey maps by maximum value), 24 */
    uint32_t dwOne2;         /* 1 */
    uint32_t dwZero1;        /* 0 */
    uint32_t dwZero2;        /* 0 */
    uint8_t  abZero[12];     /* zero */
} ImageDesc;

/* ------------------------------------------------------------------------
 * The instance record
 * ------------------------------------------------------------------------ */

/* The resumable position: the first 8 bytes of ProcData, which the host
 * copies out (VwGetData) and back (VwSetData) and may store anywhere. It
 * is a position in the file it was taken from, opened as the same type;
 * VwSetData checks nothing (another file's bytes are read from there, or
 * the stream fails or completes early, never out of bounds). */
typedef struct SaveData {
    uint32_t dwSavePos;  /* reader offset recorded by VwStreamTell */
    uint16_t wLinesDone; /* scan lines delivered */
    uint16_t wReserved;  /* zero after an open; copied as it stands */
} SaveData;

/* The filter's state; 60 bytes on i386, 80 on x86_64 (VW_INFO_PROCSIZE).
 * Cleared by VwStreamOpen before it reads a header. A host may read any
 * field between calls and from inside output routines, with the meanings
 * given here; it writes only the SaveData head, through VwSetData. */
typedef struct ProcData {
    uint32_t   dwSavePos; /* position at the last VwStreamTell; 0 after an open */
    uint16_t   wLinesDone; /* lines delivered; the next VwStreamRead starts at this line */
    uint16_t   wReserved;
    uint16_t   wFileId;   /* the file type the stream was opened as */
    CharHandle hChar;     /* the reader all input comes through: the open's first
                             argument; the other stream calls use it, not theirs */
    uint16_t   wError;    /* sticky: 1 once the header was bad or cut or the raster
                             failed; cleared only by the next VwStreamOpen */
    uint32_t   dwFormat;  /* 1 to 6 for P1 to P6 */
    uint32_t   dwWidth;   /* as the header says; at most 65535 once open */
    uint32_t   dwHeight;  /* as the header says; at most 65535 once open */
    uint32_t   dwMaxVal;  /* the header's maximum sample value; 1 for P1, P4 */
    uint32_t   dwOutMax;  /* (1 << wBits) - 1 */
    uint16_t   wBits;     /* output bits per sample: 1, 4 or 8 */
    uint8_t    bMask;     /* 255 >> (8 - wBits) */
    uint32_t   dwLineBytes; /* bytes in a delivered line */
    void      *hLineBuf;  /* the line buffer as allocated; null while no stream is open */
    uint8_t   *pLineBuf;  /* the same buffer, handed to SoLineOut */
    uint16_t   wBitsLeft; /* bits of bCurByte not yet used (P4); 0 at every line */
    uint8_t    bCurByte;  /* the P4 byte being split into pixels */
} ProcData;

/* One instance per file, allocated and cleared by VwAllocProc and passed
 * last to every call made on the file; 548 bytes on i386. The host sets
 * the routine slots through VwSetSoRtn only (ids map to slots there) and
 * the user words through VwSetUser. The filter passes dwUser1 and dwUser2
 * unchanged, dwUser1 first, as the last two arguments of every output
 * routine call. They are 32-bit: a host on x86_64 splits a context pointer
 * into its low half (dwUser1) and high half (dwUser2), or passes an index.
 * Nothing reads or writes abReserved. */
typedef struct FilterProc {
    struct ProcData ProcData; /* the filter state; SaveData is its head */
    SoRtn    SoRtnTable[SO_RTN_COUNT]; /* by slot; VwSetSoRtn maps ids to slots */
    uint32_t dwUser1;
    uint32_t dwUser2;
    uint8_t  abReserved[8];
} FilterProc;

/* ------------------------------------------------------------------------
 * Limits and refusals
 *
 * VwStreamOpen refuses a file (returns -1) for one of the reasons of
 * VwRefusal; VwOpenRefusal tells a host which one from what the refused
 * open leaves in ProcData. Neither adds an entry point.
 * ------------------------------------------------------------------------ */

/* Width and height at most: pixels in a line and lines delivered are
 * counted in 16 bits. */
#define VW_MAX_DIMENSION 65535u

/* Maximum value of a raw grey map or pixel map (P5, P6) at most: a raw
 * sample is one byte, or two up to this value. Plain maps (P2, P3) may
 * declare any maximum value but 0; bitmaps (P1, P4) have none. */
#define VW_MAX_RAW_MAXVAL 65535u

/* A header number (format, width, height, maximum value) is read digit by
 * digit: the running value times 10 plus the byte's code less '0', for
 * every byte up to whitespace. When that value, computed without wrap,
 * ever leaves 0..VW_MAX_HEADER_NUMBER, the file is refused, even where the
 * value modulo 2^32 (what dwGetInt returns and GetPbmHeader stores) would
 * pass the other limits. */
#define VW_MAX_HEADER_NUMBER 4294967295u

/* Why VwStreamOpen returned -1: the first reason that applies, in the order
 * below. No refusal calls a host routine but VW_REFUSAL_FORMAT_NUMBER, which
 * calls SoFail(SO_FAIL_BADFORMAT). */
typedef enum VwRefusal {
    VW_REFUSAL_NONE = 0,      /* not refused: the open succeeded */
    VW_REFUSAL_FILE_ID,       /* dwFileId (its low 16 bits) is not 1588..1590;
                                 nothing read, ProcData untouched */
    VW_REFUSAL_NO_READER,     /* hChar is null: VwLocalUp had no memory for
                                 the reader; nothing read, ProcData untouched */
    VW_REFUSAL_NOT_PNM,       /* the first byte after whitespace and comments
                                 is not 'P' or 'p' (or there is none) */
    VW_REFUSAL_FORMAT_NUMBER, /* the number after 'P' is not 1 to 6 */
    VW_REFUSAL_HEADER_CUT,    /* the data ended, or a host read failed, inside
                                 the header's numbers */
    VW_REFUSAL_WRONG_TYPE,    /* the format is not of the file type asked
                                 (P1/P4 1588, P2/P5 1589, P3/P6 1590) */
    VW_REFUSAL_WIDTH,         /* width above VW_MAX_DIMENSION */
    VW_REFUSAL_HEIGHT,        /* height above VW_MAX_DIMENSION */
    VW_REFUSAL_MAXVAL_ZERO,   /* a grey map's or pixel map's maximum value is 0 */
    VW_REFUSAL_RAW_MAXVAL,    /* a raw map's maximum value is above
                                 VW_MAX_RAW_MAXVAL */
    VW_REFUSAL_HEADER_NUMBER, /* a header number left 0..VW_MAX_HEADER_NUMBER */
    VW_REFUSAL_NO_LINE_BLOCK  /* no memory for the line buffer */
} VwRefusal;

/* The limits on the fields of a complete header (ProcData after a
 * GetPbmHeader that left wError 0, wFileId the file type asked):
 * VW_REFUSAL_WRONG_TYPE to VW_REFUSAL_RAW_MAXVAL, or VW_REFUSAL_NONE when
 * the header is within them. VwStreamOpen applies exactly these. */
static inline VwRefusal VwHeaderRefusal(const ProcData *pData)
{
    const uint32_t dwFormat = pData->dwFormat;
    const int bBitmap = dwFormat == 1 || dwFormat == 4;
    if (VW_FILETYPE_PBM + (dwFormat - 1) % 3 != pData->wFileId) return VW_REFUSAL_WRONG_TYPE;
    if (pData->dwWidth > VW_MAX_DIMENSION) return VW_REFUSAL_WIDTH;
    if (pData->dwHeight > VW_MAX_DIMENSION) return VW_REFUSAL_HEIGHT;
    if (!bBitmap && pData->dwMaxVal == 0) return VW_REFUSAL_MAXVAL_ZERO;
    if (!bBitmap && dwFormat >= 4 && pData->dwMaxVal > VW_MAX_RAW_MAXVAL)
        return VW_REFUSAL_RAW_MAXVAL;
    return VW_REFUSAL_NONE;
}

/* Why the VwStreamOpen just made on this instance returned -1, from its
 * arguments, the ProcData it left, and whether the host's SoFail routine
 * was called with SO_FAIL_BADFORMAT during it (bFormatFailSeen: 0 or 1);
 * VW_REFUSAL_NONE after an open that succeeded. The reasons tell apart
 * because a refused open leaves pLineBuf null and, past the file id and
 * reader reasons, clears ProcData and reads the header into it as
 * GetPbmHeader does: wError marks the header reasons, the fields the limits
 * of VwHeaderRefusal. It sets bMask (never 0 once set) only for a header
 * that passed every check, header numbers included, just before it
 * allocates the line buffer: bMask 0 is the header-number refusal, bMask
 * set a failed allocation. */
static inline VwRefusal VwOpenRefusal(uint32_t dwFileId, CharHandle hChar, const ProcData *pData,
                                      int bFormatFailSeen)
{
    const uint16_t wFileId = (uint16_t)dwFileId;
    VwRefusal eHeader;
    if (wFileId < VW_FILETYPE_PBM || wFileId > VW_FILETYPE_PPM) return VW_REFUSAL_FILE_ID;
    if (hChar == 0) return VW_REFUSAL_NO_READER;
    if (pData->pLineBuf != 0) return VW_REFUSAL_NONE;
    if (pData->wError != 0) {
        if (pData->dwFormat != 0) return VW_REFUSAL_HEADER_CUT;
        return bFormatFailSeen ? VW_REFUSAL_FORMAT_NUMBER : VW_REFUSAL_NOT_PNM;
    }
    eHeader = VwHeaderRefusal(pData);
    if (eHeader != VW_REFUSAL_NONE) return eHeader;
    return pData->bMask == 0 ? VW_REFUSAL_HEADER_NUMBER : VW_REFUSAL_NO_LINE_BLOCK;
}

/* ------------------------------------------------------------------------
 * 1. After loading: the library, no instance
 * ------------------------------------------------------------------------ */

typedef struct FilterRtns FilterRtns;

/* Fills the host's entry table (struct FilterRtns below) for the level L,
 * the low 16 bits of dwLevel: the level the host's table was made for.
 * Slots 0 to 17 always; slot 18 when L is above 18; 19 to 21 (null) above
 * 21; 22 to 31 (null) above 28. Slots it does not reach keep the host's
 * contents, so the table needs 18 slots up to level 18, 19 up to 21, 22 up
 * to 28 and 32 above. No state, no other effect. */
VW_EXPORT void     VwGetRtns(FilterRtns *pRtns, uint32_t dwLevel);

/* Writes the answer to info type dwInfoType (low 16 bits, 1 to 13; see
 * VW_INFO_... below) at pDest, which needs room for it (at most 12 bytes),
 * and returns 1; any other type writes nothing and returns 0. No state. */
VW_EXPORT uint16_t VwGetInfo(void *pDest, uint32_t dwInfoType);

/* The three file types, in the order of their ids. The filter reads it at
 * each call (VW_INFO_TYPEIDS, the FileInfo name) and never writes it; it
 * is not const, but hosts only read it. */
VW_EXPORT extern PbmOverlayEntry PbmOverlayId[VW_OVERLAY_COUNT];

/* Empty routines: accept any arguments and do nothing. SODummy returns 0;
 * it fills every routine slot until the host installs its own, so an
 * instance without a SoBoundary never stops. */
VW_EXPORT void    VwStreamReadRecord(void);
VW_EXPORT void    VwDoSpecial(void);
VW_EXPORT void    VwGetSectionDataFunc(void);
VW_EXPORT void    VwSetSectionDataFunc(void);
VW_EXPORT int32_t SODummy(void);

/* ------------------------------------------------------------------------
 * 2. Per file: the instance, its reader, its routines
 * ------------------------------------------------------------------------ */

/* A new instance record, cleared: no routine installed, user words 0,
 * ProcData 0, so any call on it finds null buffers. Null when memory is
 * short. */
VW_EXPORT FilterProc *VwAllocProc(void);

/* Creates the instance's reader over the host's file object and stores
 * its handle in *phChar: null when memory is short, which VwStreamOpen
 * then refuses. Then puts SODummy in every routine slot: routines
 * installed before VwLocalUp are lost, so VwSetSoRtn comes after it.
 * ProcData and the user words are kept; the file object is not called.
 * The reader starts at byte 0 (see the file object). The host passes this
 * handle first to every stream call; one reader per instance at a time. */
VW_EXPORT void VwLocalUp(BlockHandle hBlock, CharHandle *phChar, FilterProc *pProc);

/* Installs pRtn for routine id dwId, whose low 16 bits, read as a signed
 * number, must be 1 to 118 (other ids change nothing, without a report);
 * a null pRtn installs SODummy. A later install replaces an earlier one.
 * Changes take effect at the next routine call, also when made from
 * inside a routine. */
VW_EXPORT void VwSetSoRtn(uint32_t dwId, SoRtn pRtn, FilterProc *pProc);

/* Stores the two words that end every output routine call. Kept by
 * VwLocalUp; may change at any time. */
VW_EXPORT void VwSetUser(uint32_t dwUser1, uint32_t dwUser2, FilterProc *pProc);

/* ------------------------------------------------------------------------
 * 3. Per stream: open, describe, deliver, save and restore, close
 *
 * Every stream call takes the reader handle first and the instance last;
 * only VwStreamOpen reads the handle and keeps it in ProcData.hChar, the
 * others use hChar.
 * ------------------------------------------------------------------------ */

/* Opens a stream: reads the PNM header through hChar and checks it against
 * the file type dwFileId (low 16 bits, VW_FILETYPE_...). dwUnused is not
 * read; pass 0. Returns 0 when the stream is open, -1 when refused.
 *
 * Refused with nothing read and the instance and *pInfo untouched: an id
 * other than the three file types, or a null hChar.
 *
 * Otherwise ProcData is cleared first (a stream still open loses its line
 * buffer: close it before opening again), hChar and wFileId are kept, and
 * the header is read from wherever the reader stands (a new reader: byte
 * 0). Then refused, with *pInfo untouched and no line buffer (hLineBuf and
 * pLineBuf null, so VwStreamClose has nothing to free and may be skipped),
 * and wError 1 for a bad header:
 *   - no "P" or "p" first after whitespace and comments;
 *   - a format number other than 1 to 6, reported by
 *     SoFail(SO_FAIL_BADFORMAT), the only routine an open calls;
 *   - the data end before the last header number has begun, or a host read
 *     fails inside the header (data that end right after its digits open;
 *     the first line then reports short data);
 * or wError 0 for a header the stream does not take:
 *   - a format of another file type: P1 and P4 are VW_FILETYPE_PBM, P2 and
 *     P5 VW_FILETYPE_PGM, P3 and P6 VW_FILETYPE_PPM;
 *   - a width or height above 65535, a maximum value of 0 (P2, P3, P5, P6)
 *     or a raw maximum value above 65535;
 *   - a header number past VW_MAX_HEADER_NUMBER;
 *   - no memory for the line buffer.
 * "Limits and refusals" above gives the limits, and VwOpenRefusal which of
 * these reasons refused an open.
 * The reader has consumed the header, or part of it, and dwSavePos is 0:
 * VwStreamSeek takes the reader back to byte 0 for another open, as
 * another type for instance.
 *
 * On success *pInfo bytes 0 to 11 are written; ProcData holds the header's
 * values, dwLineBytes and the line buffer; SaveData is 0; the reader stands
 * on the first raster byte (after the one whitespace character that ends
 * the header, raw formats) or after the last header number and its
 * terminator (plain). Width 0 and height 0 open. */
VW_EXPORT int32_t VwStreamOpen(CharHandle hChar, uint32_t dwFileId, uint32_t dwUnused,
                               FileInfo *pInfo, FilterProc *pProc);

/* Describes the open stream's image: SoSectionKind(SO_SECTION_IMAGE, 0, 0),
 * then SoImageDesc with an ImageDesc valid during that call. Returns 0.
 * Reads nothing of the file and changes nothing, so it may be called any
 * number of times while the stream is open, or not at all (a resume on a
 * new instance need not describe again). Call it on an open stream only. */
VW_EXPORT int32_t VwStreamSection(CharHandle hChar, FilterProc *pProc);

/* Delivers scan lines from line wLinesDone on: for each, SoLineOut(line),
 * wLinesDone + 1, SoBoundary(SO_BOUNDARY_LINE, 0); a stop answer returns 0
 * at once. With no line left: SoBoundary(SO_BOUNDARY_END, 0) and 0. When a
 * pixel cannot be read (the raster ends, or a host read fails):
 * SoFail(SO_FAIL_SHORTDATA) and -1; the lines before stay delivered and
 * counted, the partial line is dropped.
 *
 * One call thus makes (SoLineOut, SoBoundary(LINE)) any number of times,
 * then nothing (stopped, 0), SoBoundary(END) (complete, 0) or
 * SoFail(SHORTDATA) (failed, -1). The result 0 does not tell a stop from
 * the end; the end notice does, or wLinesDone against the height.
 *   - Complete: every later call sends SoBoundary(END) again and returns
 *     0, until a restore takes wLinesDone back. A stop answered after the
 *     last line returns without the end notice; the next call sends it.
 *   - Failed: sticky. Every later call reads on at most a pixel, sends
 *     SoFail(SHORTDATA) and returns -1, until the next VwStreamOpen;
 *     VwSetData and VwStreamSeek do not clear it.
 *   - No line buffer (never opened, refused, closed): -1, no routine
 *     called, nothing read. */
VW_EXPORT int32_t VwStreamRead(CharHandle hChar, FilterProc *pProc);

/* Records in dwSavePos the reader's position: the offset of the next byte
 * it hands out. Returns 0; calls nothing. Without a reader, changes
 * nothing. A position is saved with VwStreamTell, then VwGetData, at a
 * line boundary: inside SoBoundary(SO_BOUNDARY_LINE) (the line is counted
 * by then) or after VwStreamRead has returned; not inside SoLineOut, where
 * the line is not yet counted. Right after an open it gives the first
 * raster byte and 0 lines: a restore there starts the image again. */
VW_EXPORT int32_t VwStreamTell(CharHandle hChar, FilterProc *pProc);

/* Copy the 8 bytes of SaveData out of the instance, and back in (VwSetData
 * checks nothing). A restore is VwSetData, then VwStreamSeek; the next
 * VwStreamRead goes on with line wLinesDone.
 *
 * To resume on a new instance, also in another process: VwAllocProc,
 * VwLocalUp over a file object with the same bytes, VwSetSoRtn...,
 * VwSetUser, VwStreamOpen as the same type (it reads the header again; the
 * ImageDesc is the same, so VwStreamSection may be skipped), then
 * VwSetData and VwStreamSeek, then VwStreamRead. */
VW_EXPORT void VwGetData(void *pSave, FilterProc *pProc);
VW_EXPORT void VwSetData(const void *pSave, FilterProc *pProc);

/* Moves the reader to dwSavePos, an offset from the start of the file.
 * Returns 0, or -1 when the host's IoSeek failed (the reader is at the
 * target all the same and its next refill seeks again); -1 also without a
 * reader. A target inside the reader's buffer costs no host call. Changes
 * nothing else: wLinesDone is what SaveData held, wError stays. */
VW_EXPORT int32_t VwStreamSeek(CharHandle hChar, FilterProc *pProc);

/* Frees the line buffer and nulls hLineBuf and pLineBuf; VwStreamRead then
 * returns -1. The reader stays (VwLocalDown frees it); no routine is
 * called. Safe on a fresh instance, after a refused open, and twice. */
VW_EXPORT void    VwStreamClose(CharHandle hChar, FilterProc *pProc);

/* ------------------------------------------------------------------------
 * 4. Release
 * ------------------------------------------------------------------------ */

/* Frees the reader and stores in *phBlock the file object it was made
 * over, not closed, wherever the reader's last refill or seek left it. A
 * null hChar (a failed VwLocalUp) stores null. Close the stream first;
 * afterwards the instance takes no stream call until a new VwLocalUp and
 * VwStreamOpen. */
VW_EXPORT void VwLocalDown(CharHandle hChar, BlockHandle *phBlock);

/* Frees the instance record (null: nothing). It frees neither the reader
 * nor the line buffer: VwStreamClose and VwLocalDown come first. */
VW_EXPORT void VwFreeProc(FilterProc *pProc);

/* ------------------------------------------------------------------------
 * Steps of the open and the read, exported for tests and tools
 *
 * A host that decodes images needs none of these. They work on ProcData;
 * those that read (the header and number scanners, dwGetPixel) go through
 * ProcData.hChar and move the reader, so that a call on an open stream
 * changes what VwStreamRead delivers next.
 * ------------------------------------------------------------------------ */

VW_EXPORT void    InitProcData(FilterProc *pProc); /* ProcData to 0; an open line buffer is lost */
VW_EXPORT void    InitSaveData(FilterProc *pProc); /* wLinesDone to 0, nothing else */

/* GetPbmHeader reads the header into ProcData, failure in wError (and
 * SoFail(SO_FAIL_BADFORMAT) for a bad format number). iGetFirstNonWS skips
 * whitespace (space, tab, line feed, carriage return) and "#" comments and
 * returns the next character, or -1. dwGetInt reads one decimal number
 * (one character when wBits is 1) and its terminator; any byte that is not
 * whitespace counts as a digit, and the value wraps modulo 2^32 (the
 * open, not these steps, refuses a header number that wrapped). dwGetPixel returns the next pixel, scaled,
 * colour red in bits 0 to 7, green 8 to 15, blue 16 to 23.
 * dwCalcBytesPerLine gives the line size for dwWidth, wBits and dwFormat. */
VW_EXPORT void     GetPbmHeader(FilterProc *pProc);
VW_EXPORT int      iGetFirstNonWS(FilterProc *pProc);
VW_EXPORT uint32_t dwGetInt(FilterProc *pProc);
VW_EXPORT uint32_t dwGetPixel(FilterProc *pProc);
VW_EXPORT uint32_t dwCalcBytesPerLine(FilterProc *pProc);

/* ------------------------------------------------------------------------
 * The host's entry table, filled by VwGetRtns up to the level it passes:
 * slots 0 to 17 always, 18 above level 18, 19 to 21 above 21, 22 to 31
 * above 28. Slots the level does not reach keep the host's contents.
 * ------------------------------------------------------------------------ */

typedef void (*VwRtn)(void);

struct FilterRtns {
    int32_t (*VwStreamOpen)(CharHandle, uint32_t, uint32_t, FileInfo *, FilterProc *); /* 0 */
    int32_t (*VwStreamSection)(CharHandle, FilterProc *);                   /* 1 */
    int32_t (*VwStreamRead)(CharHandle, FilterProc *);                      /* 2 */
    int32_t (*VwStreamTell)(CharHandle, FilterProc *);                      /* 3 */
    int32_t (*VwStreamSeek)(CharHandle, FilterProc *);                      /* 4 */
    uint16_t (*VwGetInfo)(void *, uint32_t);                                /* 5 */
    void (*VwGetData)(void *, FilterProc *);                                /* 6 */
    void (*VwSetData)(const void *, FilterProc *);                          /* 7 */
    void (*VwLocalUp)(BlockHandle, CharHandle *, FilterProc *);             /* 8 */
    void (*VwLocalDown)(CharHandle, BlockHandle *);                         /* 9 */
    FilterProc *(*VwAllocProc)(void);                                       /* 10 */
    void (*VwFreeProc)(FilterProc *);                                       /* 11 */
    void (*VwSetUser)(uint32_t, uint32_t, FilterProc *);                    /* 12 */
    void (*VwSetSoRtn)(uint32_t, SoRtn, FilterProc *);                      /* 13 */
    void (*VwStreamClose)(CharHandle, FilterProc *);                        /* 14 */
    VwRtn pfnNull15;                                                        /* 15: null */
    VwRtn pfnNull16;                                                        /* 16: null */
    void (*VwStreamReadRecord)(void);                                       /* 17 */
    void (*VwDoSpecial)(void);                                              /* 18 */
    VwRtn apfnNull[13];                                                     /* 19 to 31: null */
};

#define VW_RTNS_SLOTS 32

/* VwGetInfo info types. Types 3, 4, 5, 10, 11 and 13 are constants for
 * the host's own use. */
enum {
    VW_INFO_SAVESIZE  = 1,  /* 16-bit: 8, the size of SaveData */
    VW_INFO_PROCSIZE  = 2,  /* 16-bit: the size of ProcData, 60 on i386, 80 on x86_64 */
    VW_INFO_3         = 3,  /* 16-bit: 0 */
    VW_INFO_4         = 4,  /* 16-bit: 400 */
    VW_INFO_5         = 5,  /* 16-bit: 440 */
    VW_INFO_NTYPES    = 6,  /* 16-bit: 3 */
    VW_INFO_TYPEIDS   = 7,  /* 3 x 16-bit: 1588, 1589, 1590 */
    VW_INFO_DATE      = 8,  /* 12 bytes: "Mmm dd yyyy" and NUL, the build's date */
    VW_INFO_TIME      = 9,  /* 9 bytes: "hh:mm:ss" and NUL, the build's time */
    VW_INFO_10        = 10, /* 16-bit: 0 */
    VW_INFO_11        = 11, /* 16-bit: 0 */
    VW_INFO_MAGIC     = 12, /* 32-bit: 0x12345678 */
    VW_INFO_13        = 13  /* 32-bit: 0 */
};

#ifdef __cplusplus
}
#endif

#endif /* VS_PBM_H */
