/*
 * vs_pbm.h - host interface of libvs_pbm, a filter that reads PNM images
 * (P1 to P6: bitmaps, grey maps and pixel maps, plain and raw).
 *
 * Usable from C and C++. Every name here has C linkage. The records are laid
 * out as the host expects them on 32-bit x86 (i386); on x86_64 the records
 * that hold pointers grow with them, everything else keeps its size.
 *
 * Lifecycle, in calling order:
 *   1. after loading:  VwGetRtns, VwGetInfo (any number of times)
 *   2. per file:       VwAllocProc, VwLocalUp, VwSetSoRtn..., VwSetUser
 *   3. per stream:     VwStreamOpen, VwStreamSection, VwStreamRead...,
 *                      VwStreamTell/VwGetData and VwSetData/VwStreamSeek to
 *                      stop and resume, VwStreamClose
 *   4. release:        VwLocalDown, VwFreeProc
 *
 * All multi-byte values are little-endian (the machine's order).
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
    uint8_t  bFlag;                     /* 4 in every entry; for the host */
    char     szName[VW_TYPE_NAME_SIZE]; /* zero-terminated, zero-filled */
} PbmOverlayEntry;

#define VW_OVERLAY_COUNT 3

/* ------------------------------------------------------------------------
 * Host services: the file object (BlockHandle)
 *
 * The object begins with its operations, one function pointer per slot.
 * Each returns 0 for success, anything else for failure. The filter calls
 * IoRead, IoSeek and IoTell only, and never closes the object.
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
 * Installed by id with VwSetSoRtn. Every call passes the instance's user
 * words dwUser1 and dwUser2 last. The filter calls these five; a routine
 * installed for any other id is kept and never called.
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

/* Filled by a successful VwStreamOpen: bytes 0 to 11 (the name with its NUL). */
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

/* Handed to SoImageDesc; valid only during that call. 52 bytes. */
typedef struct ImageDesc {
    uint32_t dwSize;         /* 52 */
    uint32_t dwFlags;        /* VW_IMG_... */
    uint32_t dwWidth;        /* pixels in a line */
    uint32_t dwHeight;       /* lines */
    uint32_t dwWidth2;       /* pixels in a line again */
    uint32_t dwOne1;         /* 1 */
    uint32_t dwBitsPerPixel; /* 1, 4, 8 or 24 */
    uint32_t dwOne2;         /* 1 */
    uint32_t dwZero1;        /* 0 */
    uint32_t dwZero2;        /* 0 */
    uint8_t  abZero[12];     /* zero */
} ImageDesc;

/* ------------------------------------------------------------------------
 * The instance record
 * ------------------------------------------------------------------------ */

/* The resumable position: the first 8 bytes of ProcData. */
typedef struct SaveData {
    uint32_t dwSavePos;  /* reader offset recorded by VwStreamTell */
    uint16_t wLinesDone; /* scan lines delivered */
    uint16_t wReserved;  /* zero after an open; copied as it stands */
} SaveData;

/* The filter's state; 60 bytes on i386. */
typedef struct ProcData {
    uint32_t   dwSavePos;
    uint16_t   wLinesDone;
    uint16_t   wReserved;
    uint16_t   wFileId;   /* the file type the stream was opened as */
    CharHandle hChar;     /* the reader all input comes through */
    uint16_t   wError;    /* sticky: 1 once the data ended or the header was bad */
    uint32_t   dwFormat;  /* 1 to 6 for P1 to P6 */
    uint32_t   dwWidth;
    uint32_t   dwHeight;
    uint32_t   dwMaxVal;  /* the header's maximum sample value; 1 for P1, P4 */
    uint32_t   dwOutMax;  /* (1 << wBits) - 1 */
    uint16_t   wBits;     /* output bits per sample: 1, 4 or 8 */
    uint8_t    bMask;     /* 255 >> (8 - wBits) */
    uint32_t   dwLineBytes;
    void      *hLineBuf;  /* the line buffer as allocated */
    uint8_t   *pLineBuf;  /* the same buffer, handed to SoLineOut */
    uint16_t   wBitsLeft; /* bits of bCurByte not yet used (P4) */
    uint8_t    bCurByte;  /* the P4 byte being split into pixels */
} ProcData;

typedef struct FilterProc {
    struct ProcData ProcData; /* the filter state; SaveData is its head */
    SoRtn    SoRtnTable[SO_RTN_COUNT]; /* by slot; VwSetSoRtn maps ids to slots */
    uint32_t dwUser1;
    uint32_t dwUser2;
    uint8_t  abReserved[8];
} FilterProc;

/* ------------------------------------------------------------------------
 * Entry points
 * ------------------------------------------------------------------------ */

/* Host boundary: information, no instance. */
typedef struct FilterRtns FilterRtns;
VW_EXPORT void     VwGetRtns(FilterRtns *pRtns, uint32_t dwLevel);
VW_EXPORT uint16_t VwGetInfo(void *pDest, uint32_t dwInfoType);
VW_EXPORT extern PbmOverlayEntry PbmOverlayId[VW_OVERLAY_COUNT];

/* Empty routines: accept any arguments and do nothing. SODummy returns 0. */
VW_EXPORT void    VwStreamReadRecord(void);
VW_EXPORT void    VwDoSpecial(void);
VW_EXPORT void    VwGetSectionDataFunc(void);
VW_EXPORT void    VwSetSectionDataFunc(void);
VW_EXPORT int32_t SODummy(void);

/* Instance lifecycle. */
VW_EXPORT FilterProc *VwAllocProc(void);
VW_EXPORT void VwFreeProc(FilterProc *pProc);
VW_EXPORT void VwLocalUp(BlockHandle hBlock, CharHandle *phChar, FilterProc *pProc);
VW_EXPORT void VwLocalDown(CharHandle hChar, BlockHandle *phBlock);
VW_EXPORT void VwSetSoRtn(uint32_t dwId, SoRtn pRtn, FilterProc *pProc);
VW_EXPORT void VwSetUser(uint32_t dwUser1, uint32_t dwUser2, FilterProc *pProc);
VW_EXPORT void VwGetData(void *pSave, FilterProc *pProc);
VW_EXPORT void VwSetData(const void *pSave, FilterProc *pProc);

/* Stream driver. */
VW_EXPORT int32_t VwStreamOpen(CharHandle hChar, uint32_t dwFileId, uint32_t dwUnused,
                               FileInfo *pInfo, FilterProc *pProc);
VW_EXPORT int32_t VwStreamSection(CharHandle hChar, FilterProc *pProc);
VW_EXPORT int32_t VwStreamRead(CharHandle hChar, FilterProc *pProc);
VW_EXPORT int32_t VwStreamTell(CharHandle hChar, FilterProc *pProc);
VW_EXPORT int32_t VwStreamSeek(CharHandle hChar, FilterProc *pProc);
VW_EXPORT void    VwStreamClose(CharHandle hChar, FilterProc *pProc);
VW_EXPORT void    InitProcData(FilterProc *pProc);
VW_EXPORT void    InitSaveData(FilterProc *pProc);

/* PNM decoding, on an open instance. */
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

/* VwGetInfo info types. */
enum {
    VW_INFO_SAVESIZE  = 1,  /* 16-bit: 8, the size of SaveData */
    VW_INFO_PROCSIZE  = 2,  /* 16-bit: the size of ProcData */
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
