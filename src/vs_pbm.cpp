// vs_pbm.cpp - the PNM filter, one unit. Its sections follow the data from
// the host's file object to the delivered scan line:
//   1. host boundary   entry table, information answers, the instance record,
//                      calls into the host's output routines
//   2. reader          the character reader over the host's file object:
//                      vxgetc, refill, tell and seek; VwLocalUp / VwLocalDown
//   3. PNM decoding    3a the header and its numbers (whitespace, comments);
//                      3b one pixel at a time, and the size of a line
//   4. line decoders   one scan line: the per-pixel loop, the fast decoders,
//                      and their preparation at open
//   5. stream driver   open (limits, refusals), section, scan-line delivery,
//                      tell / seek, close
//
// Nothing here can unwind, exit or jump out: errors travel in the sticky
// wError flag and in the 0 / -1 results. There is no writable global state
// except the exported file-type table, which the filter only reads.

#define VS_PBM_BUILD 1
#include "vs_pbm.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// --------------------------------------------------------------------------
// Record layout. The host was built against the i386 layout; on wider
// targets only the pointer members grow.
// --------------------------------------------------------------------------

static_assert(sizeof(SaveData) == 8, "SaveData is the 8 bytes the host stores");
static_assert(offsetof(ProcData, dwSavePos) == 0 && offsetof(ProcData, wLinesDone) == 4 &&
                  offsetof(ProcData, wReserved) == 6,
              "SaveData is the head of ProcData");
static_assert(sizeof(ImageDesc) == 52, "ImageDesc is 52 bytes");
static_assert(sizeof(PbmOverlayEntry) == 44, "a file-type entry is 44 bytes");
static_assert(offsetof(PbmOverlayEntry, szName) == 3, "the name follows the flag byte");
static_assert(offsetof(FileInfo, szTypeName) == 8, "the type name is at offset 8");
static_assert(offsetof(FilterProc, ProcData) == 0, "ProcData opens the instance");
#if defined(__i386__)
static_assert(sizeof(ProcData) == 60, "ProcData is 60 bytes on i386");
static_assert(offsetof(ProcData, wFileId) == 8 && offsetof(ProcData, hChar) == 12 &&
                  offsetof(ProcData, wError) == 16 && offsetof(ProcData, dwFormat) == 20 &&
                  offsetof(ProcData, dwWidth) == 24 && offsetof(ProcData, dwHeight) == 28 &&
                  offsetof(ProcData, dwMaxVal) == 32 && offsetof(ProcData, dwOutMax) == 36 &&
                  offsetof(ProcData, wBits) == 40 && offsetof(ProcData, bMask) == 42 &&
                  offsetof(ProcData, dwLineBytes) == 44 && offsetof(ProcData, hLineBuf) == 48 &&
                  offsetof(ProcData, pLineBuf) == 52 && offsetof(ProcData, wBitsLeft) == 56 &&
                  offsetof(ProcData, bCurByte) == 58,
              "ProcData field offsets on i386");
static_assert(sizeof(FilterProc) == 548, "FilterProc is 548 bytes on i386");
static_assert(offsetof(FilterProc, SoRtnTable) == 60 && offsetof(FilterProc, dwUser1) == 532 &&
                  offsetof(FilterProc, dwUser2) == 536 && offsetof(FilterProc, abReserved) == 540,
              "FilterProc member offsets on i386");
static_assert(sizeof(FilterRtns) == 32 * 4, "FilterRtns has 32 slots");
#endif
static_assert(sizeof(FilterRtns) == VW_RTNS_SLOTS * sizeof(VwRtn), "FilterRtns is slots only");
static_assert(offsetof(FilterRtns, VwStreamReadRecord) == 17 * sizeof(VwRtn) &&
                  offsetof(FilterRtns, VwDoSpecial) == 18 * sizeof(VwRtn),
              "FilterRtns slot numbers");
static_assert(offsetof(BlockObject, IoRead) == 1 * sizeof(IoOtherFn) &&
                  offsetof(BlockObject, IoSeek) == 3 * sizeof(IoOtherFn) &&
                  offsetof(BlockObject, IoTell) == 4 * sizeof(IoOtherFn),
              "file object slot numbers");

// ==========================================================================
// 1. Host boundary
// ==========================================================================

extern "C" {

// Read by the host through its name; the filter never writes it.
PbmOverlayEntry PbmOverlayId[VW_OVERLAY_COUNT] = {
    {VW_FILETYPE_PBM, 4, "Pbm"},
    {VW_FILETYPE_PGM, 4, "Pgm"},
    {VW_FILETYPE_PPM, 4, "Ppm"},
};

void VwStreamReadRecord(void) {}
void VwDoSpecial(void) {}
void VwGetSectionDataFunc(void) {}
void VwSetSectionDataFunc(void) {}
int32_t SODummy(void) { return 0; }

} // extern "C"

namespace {

constexpr char kBuildDate[] = __DATE__; // "Mmm dd yyyy"
constexpr char kBuildTime[] = __TIME__; // "hh:mm:ss"
static_assert(sizeof(kBuildDate) == 12 && sizeof(kBuildTime) == 9, "stamp widths");

// The numeric answers of VwGetInfo; a width of 0 marks the types that copy text or ids.
struct InfoAnswer {
    uint8_t  bWidth;
    uint32_t dwValue;
};
constexpr InfoAnswer kInfoAnswers[] = {
    {0, 0},                    // 0: not a type
    {2, sizeof(SaveData)},     // 1
    {2, sizeof(ProcData)},     // 2
    {2, 0},                    // 3
    {2, 400},                  // 4
    {2, 440},                  // 5
    {2, VW_OVERLAY_COUNT},     // 6
    {0, 0},                    // 7: the file type ids
    {0, 0},                    // 8: the build date
    {0, 0},                    // 9: the build time
    {2, 0},                    // 10
    {2, 0},                    // 11
    {4, 0x12345678},           // 12
    {4, 0},                    // 13
};
constexpr unsigned kInfoTypes = sizeof(kInfoAnswers) / sizeof(kInfoAnswers[0]) - 1;
static_assert(kInfoTypes == 13, "thirteen info types");

// Routine ids 1..118 and their slots in SoRtnTable: runs in which ids and
// slots rise together.
struct IdRun {
    uint8_t bFirstId, bLastId, bFirstSlot;
};
constexpr IdRun kIdRuns[] = {
    {1, 30, 0},     {113, 113, 30}, {109, 112, 31}, {31, 35, 35},   {104, 104, 40},
    {36, 75, 41},   {114, 114, 81}, {76, 103, 82},  {105, 108, 110}, {115, 118, 114},
};

struct SlotTable {
    uint8_t abSlot[SO_RTN_COUNT + 1]; // by id; entry 0 unused
};

constexpr SlotTable MakeSlotTable() {
    SlotTable t{};
    for (const IdRun &r : kIdRuns)
        for (unsigned id = r.bFirstId; id <= r.bLastId; ++id)
            t.abSlot[id] = static_cast<uint8_t>(r.bFirstSlot + (id - r.bFirstId));
    return t;
}
constexpr SlotTable kSlotOfId = MakeSlotTable();

// Every id has exactly one slot and every slot exactly one id.
constexpr bool SlotTableIsBijective() {
    bool seen[SO_RTN_COUNT] = {};
    unsigned n = 0;
    for (const IdRun &r : kIdRuns)
        n += r.bLastId - r.bFirstId + 1u;
    if (n != SO_RTN_COUNT) return false;
    for (unsigned id = 1; id <= SO_RTN_COUNT; ++id) {
        const unsigned s = kSlotOfId.abSlot[id];
        if (s >= SO_RTN_COUNT || seen[s]) return false;
        seen[s] = true;
    }
    return true;
}
static_assert(SlotTableIsBijective(), "the id-to-slot table is a bijection");
static_assert(kSlotOfId.abSlot[SO_BOUNDARY] == 4 && kSlotOfId.abSlot[SO_SECTIONKIND] == 17 &&
                  kSlotOfId.abSlot[SO_FAIL] == 19 && kSlotOfId.abSlot[SO_IMAGEDESC] == 25 &&
                  kSlotOfId.abSlot[SO_LINEOUT] == 29,
              "the five routines the filter calls");

inline SoRtn DummyRtn() { return reinterpret_cast<SoRtn>(&SODummy); }

// The host routine installed for an id, or null while the slot holds the
// empty default. SODummy is never called through another routine type:
// a slot that still holds it simply answers 0.
template <typename Fn>
inline Fn HostRoutine(const FilterProc *pProc, unsigned id) {
    const SoRtn r = pProc->SoRtnTable[kSlotOfId.abSlot[id]];
    if (r == nullptr || r == DummyRtn()) return nullptr;
    return reinterpret_cast<Fn>(r);
}

inline uint16_t CallBoundary(const FilterProc *pProc, uint32_t dwKind) {
    const auto fn = HostRoutine<SoBoundaryFn>(pProc, SO_BOUNDARY);
    return fn ? static_cast<uint16_t>(fn(dwKind, 0, pProc->dwUser1, pProc->dwUser2)) : 0;
}

inline void CallSectionKind(const FilterProc *pProc) {
    if (const auto fn = HostRoutine<SoSectionKindFn>(pProc, SO_SECTIONKIND))
        fn(SO_SECTION_IMAGE, 0, 0, pProc->dwUser1, pProc->dwUser2);
}

inline void CallFail(const FilterProc *pProc, uint32_t dwCode) {
    if (const auto fn = HostRoutine<SoFailFn>(pProc, SO_FAIL))
        fn(dwCode, pProc->dwUser1, pProc->dwUser2);
}

inline void CallImageDesc(const FilterProc *pProc, const ImageDesc *pDesc) {
    if (const auto fn = HostRoutine<SoImageDescFn>(pProc, SO_IMAGEDESC))
        fn(pDesc, pProc->dwUser1, pProc->dwUser2);
}

inline void CallLineOut(const FilterProc *pProc, const uint8_t *pLine) {
    if (const auto fn = HostRoutine<SoLineOutFn>(pProc, SO_LINEOUT))
        fn(pLine, pProc->dwUser1, pProc->dwUser2);
}

} // namespace

extern "C" {

void VwGetRtns(FilterRtns *pRtns, uint32_t dwLevel) {
    const uint16_t wLevel = static_cast<uint16_t>(dwLevel);
    pRtns->VwStreamOpen = VwStreamOpen;
    pRtns->VwStreamSection = VwStreamSection;
    pRtns->VwStreamRead = VwStreamRead;
    pRtns->VwStreamTell = VwStreamTell;
    pRtns->VwStreamSeek = VwStreamSeek;
    pRtns->VwGetInfo = VwGetInfo;
    pRtns->VwGetData = VwGetData;
    pRtns->VwSetData = VwSetData;
    pRtns->VwLocalUp = VwLocalUp;
    pRtns->VwLocalDown = VwLocalDown;
    pRtns->VwAllocProc = VwAllocProc;
    pRtns->VwFreeProc = VwFreeProc;
    pRtns->VwSetUser = VwSetUser;
    pRtns->VwSetSoRtn = VwSetSoRtn;
    pRtns->VwStreamClose = VwStreamClose;
    pRtns->pfnNull15 = nullptr;
    pRtns->pfnNull16 = nullptr;
    pRtns->VwStreamReadRecord = VwStreamReadRecord;
    // Each higher level writes what the lower ones write and more; the
    // host's table is only as long as its level says.
    if (wLevel > 18) pRtns->VwDoSpecial = VwDoSpecial;
    if (wLevel > 21)
        for (unsigned i = 0; i < 3; ++i) pRtns->apfnNull[i] = nullptr;
    if (wLevel > 28)
        for (unsigned i = 3; i < 13; ++i) pRtns->apfnNull[i] = nullptr;
}

uint16_t VwGetInfo(void *pDest, uint32_t dwInfoType) {
    const uint16_t wType = static_cast<uint16_t>(dwInfoType);
    if (wType < 1 || wType > kInfoTypes) return 0;
    uint8_t *pOut = static_cast<uint8_t *>(pDest);
    switch (wType) {
    case VW_INFO_TYPEIDS:
        for (unsigned i = 0; i < VW_OVERLAY_COUNT; ++i)
            memcpy(pOut + 2 * i, &PbmOverlayId[i].wFileId, 2);
        return 1;
    case VW_INFO_DATE:
        memcpy(pOut, kBuildDate, sizeof(kBuildDate));
        return 1;
    case VW_INFO_TIME:
        memcpy(pOut, kBuildTime, sizeof(kBuildTime));
        return 1;
    default: {
        const InfoAnswer &a = kInfoAnswers[wType];
        if (a.bWidth == 2) {
            const uint16_t w = static_cast<uint16_t>(a.dwValue);
            memcpy(pOut, &w, 2);
        } else {
            memcpy(pOut, &a.dwValue, 4);
        }
        return 1;
    }
    }
}

// The record is cleared so that any call on a fresh instance finds null
// buffers and a cleared state rather than whatever malloc left.
FilterProc *VwAllocProc(void) {
    void *p = malloc(sizeof(FilterProc));
    if (p != nullptr) memset(p, 0, sizeof(FilterProc));
    return static_cast<FilterProc *>(p);
}

void VwFreeProc(FilterProc *pProc) {
    if (pProc != nullptr) free(pProc);
}

void VwSetSoRtn(uint32_t dwId, SoRtn pRtn, FilterProc *pProc) {
    const int16_t id = static_cast<int16_t>(static_cast<uint16_t>(dwId));
    if (id < 1 || id > SO_RTN_COUNT) return;
    pProc->SoRtnTable[kSlotOfId.abSlot[id]] = pRtn != nullptr ? pRtn : DummyRtn();
}

void VwSetUser(uint32_t dwUser1, uint32_t dwUser2, FilterProc *pProc) {
    pProc->dwUser1 = dwUser1;
    pProc->dwUser2 = dwUser2;
}

void VwGetData(void *pSave, FilterProc *pProc) {
    memcpy(pSave, &pProc->ProcData, sizeof(SaveData));
}

void VwSetData(const void *pSave, FilterProc *pProc) {
    memcpy(&pProc->ProcData, pSave, sizeof(SaveData));
}

} // extern "C"

// ==========================================================================
// 2. Reader
// ==========================================================================

namespace {
constexpr uint32_t kReaderBufSize = 2048;

// Per-open scaling for the fast line paths, kept in the reader record so
// that nothing is allocated while reading: one-byte samples through a
// table, two-byte samples through an exact reciprocal multiply.
struct LineScale {
    uint8_t  abTable[256];   // scaled(v) for v = 0..255, clamp included
    uint64_t qwWideFactor;   // two-byte samples: outmax * ceil(2^bWideShift / max)
    uint8_t  bWideShift;
    bool     bLanes;         // one-byte samples: the 16-bit lane triple below is exact
    uint8_t  bLanePre;       // scaled(v) == (min(v, max) << bLanePre) * wLaneMul >> 16 >> bLanePost
    uint8_t  bLanePost;
    uint16_t wLaneMul;
    bool     bPairs;         // awPair is filled: the image repays 64K entries
    uint16_t awPair[65536];  // by the native 16-bit load of two raster bytes: the
                             // scaled two-byte sample, the two 4-bit pixels packed,
                             // or the two scaled bytes as a native 16-bit store
};
}

// One allocation: the fields, then the buffer. Invariant while dwValid > 0
// and wAvail >= 0: pCur == abBuf + dwValid - wAvail. The reported position
// is always dwBufPos + dwValid - wAvail.
struct CharObject {
    int16_t        wAvail;   // bytes not yet handed out; below 0 once spent
    uint32_t       dwValid;  // bytes the last refill placed, 0..2048
    uint32_t       dwBufPos; // stream position of abBuf[0]
    const uint8_t *pCur;     // the next byte to hand out
    BlockHandle    hBlock;   // the host's file object; never closed here
    bool           bReadFailed; // the last refill's host read reported failure
    uint8_t        abBuf[kReaderBufSize];
    LineScale      scale;    // set by VwStreamOpen, read by the fast line paths
};

namespace {

// At end of data every vxgetc lowers wAvail once more. It is held at this
// floor so that the next decrement still leaves it negative and can never
// wrap to a count of bytes that are not there.
constexpr int16_t kAvailFloor = -32767;

// Refill: reads 2048 bytes from dwBufPos and hands out buffer byte 0, or -1.
__attribute__((noinline)) int32_t vxfilbuf(CharObject *h) {
    h->dwBufPos += h->dwValid;
    const BlockHandle hBlock = h->hBlock;
    // The host object may have been moved since the last refill; a tell that
    // fails reports no position, so the seek is made then too.
    uint32_t dwHostPos = 0;
    if (hBlock->IoTell(hBlock, &dwHostPos) != 0 || dwHostPos != h->dwBufPos)
        hBlock->IoSeek(hBlock, VW_IO_SEEK_SET, h->dwBufPos);
    uint32_t dwRead = 0;
    h->bReadFailed = hBlock->IoRead(hBlock, h->abBuf, kReaderBufSize, &dwRead) != 0;
    if (h->bReadFailed) dwRead = 0;
    h->dwValid = dwRead;
    if (dwRead == 0) {
        if (h->wAvail < kAvailFloor) h->wAvail = kAvailFloor;
        return -1;
    }
    h->wAvail = static_cast<int16_t>(dwRead - 1);
    h->pCur = h->abBuf + 1;
    return h->abBuf[0];
}

// The get-character step, expanded at every read site: 0..255 or -1.
__attribute__((always_inline)) inline int32_t vxgetc(CharObject *h) {
    if (--h->wAvail < 0) return static_cast<int16_t>(vxfilbuf(h));
    return *h->pCur++;
}

uint32_t VwCharTell(const CharObject *h) {
    return h->dwBufPos + h->dwValid - static_cast<uint32_t>(static_cast<int32_t>(h->wAvail));
}

int16_t VwCharSeek(CharObject *h, uint32_t dwOffset, uint16_t wOrigin) {
    const BlockHandle hBlock = h->hBlock;
    uint32_t dwTarget = dwOffset;
    if (wOrigin == VW_IO_SEEK_CUR) {
        dwTarget = VwCharTell(h) + dwOffset; // modulo 2^32: backward is negative
    } else if (wOrigin == VW_IO_SEEK_END) {
        if (hBlock->IoSeek(hBlock, VW_IO_SEEK_END, dwOffset) != 0) return -1;
        if (hBlock->IoTell(hBlock, &dwTarget) != 0) return -1;
    }
    const uint32_t dwInto = dwTarget - h->dwBufPos;
    if (dwTarget >= h->dwBufPos && dwInto < h->dwValid) {
        // Inside the buffer: no host call, the buffer stays.
        h->wAvail = static_cast<int16_t>(h->dwValid - dwInto);
        h->pCur = h->abBuf + dwInto;
        return 0;
    }
    h->dwValid = 0;
    h->wAvail = 0;
    const int32_t r = hBlock->IoSeek(hBlock, VW_IO_SEEK_SET, dwTarget);
    h->dwBufPos = dwTarget; // the next refill seeks here again if this one failed
    return r != 0 ? -1 : 0;
}

} // namespace

extern "C" {

void VwLocalUp(BlockHandle hBlock, CharHandle *phChar, FilterProc *pProc) {
    // Null when memory is short; the open refuses a null reader.
    CharObject *h = static_cast<CharObject *>(malloc(sizeof(CharObject)));
    if (h != nullptr) {
        h->wAvail = 0;
        h->dwValid = 0;
        h->dwBufPos = 0; // a new reader starts at byte 0 wherever the host stands
        h->pCur = h->abBuf;
        h->hBlock = hBlock;
        h->bReadFailed = false;
    }
    *phChar = h;
    for (SoRtn &slot : pProc->SoRtnTable) slot = DummyRtn();
}

void VwLocalDown(CharHandle hChar, BlockHandle *phBlock) {
    BlockHandle hBlock = nullptr;
    if (hChar != nullptr) {
        hBlock = hChar->hBlock;
        free(hChar);
    }
    *phBlock = hBlock;
}

} // extern "C"

// ==========================================================================
// 3. PNM decoding
// ==========================================================================

// ---- 3a. The header and its numbers ----------------------------------------

namespace {

// Whitespace is exactly space, tab, line feed and carriage return; form
// feed and vertical tab are ordinary characters.
constexpr bool IsWhite(int32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool EndsComment(int32_t c) { return c == '\n' || c == '\r' || c < 0; }

constexpr bool IsBitmapFormat(uint32_t f) { return f == 1 || f == 4; }
constexpr bool IsColourFormat(uint32_t f) { return f == 3 || f == 6; }
constexpr bool IsRawFormat(uint32_t f) { return f >= 4 && f <= 6; }

// Output bits per sample for a header's format and maximum value.
constexpr uint16_t ChooseBits(uint32_t dwFormat, uint32_t dwMaxVal) {
    if (IsColourFormat(dwFormat)) return 8;
    if (IsBitmapFormat(dwFormat)) return 1;
    if (dwMaxVal >= 16) return 8;
    if (dwMaxVal >= 2) return 4;
    return 1;
}

} // namespace

extern "C" {

int iGetFirstNonWS(FilterProc *pProc) {
    CharObject *h = pProc->ProcData.hChar;
    for (;;) {
        int32_t c = vxgetc(h);
        if (IsWhite(c)) continue;
        if (c != '#') return c;
        do c = vxgetc(h); while (!EndsComment(c));
        // A failed host read does not end the comment: reading on after the
        // gap would take the rest of the comment for data.
        if (c < 0 && h->bReadFailed) return c;
    }
}

// Any byte that is not whitespace counts as a digit worth its code less '0'
// ("#" after digits is part of the number); the value wraps modulo 2^32.
// End of data after the first character simply ends the number.
uint32_t dwGetInt(FilterProc *pProc) {
    ProcData &d = pProc->ProcData;
    int32_t c = iGetFirstNonWS(pProc);
    if (c < 0) {
        d.wError = 1;
        return 0;
    }
    uint32_t v = static_cast<uint32_t>(c) - '0';
    if (d.wBits == 1) return v; // one-character samples: no terminator is taken
    CharObject *h = d.hChar;
    while (d.wError == 0) {
        c = vxgetc(h);
        // A failed host read is no end of data: the number may go on where
        // the host could not read, so the stream fails rather than split it.
        if (c < 0) {
            if (h->bReadFailed) d.wError = 1;
            break;
        }
        if (IsWhite(c)) break; // the terminator is consumed
        v = v * 10 + (static_cast<uint32_t>(c) - '0');
    }
    return v;
}

void GetPbmHeader(FilterProc *pProc) {
    ProcData &d = pProc->ProcData;
    const int c = iGetFirstNonWS(pProc);
    if (c != 'P' && c != 'p') {
        d.wError = 1;
        return;
    }
    const int16_t n = static_cast<int16_t>(dwGetInt(pProc));
    if (n < 1 || n > 6) {
        d.wError = 1;
        CallFail(pProc, SO_FAIL_BADFORMAT);
        return;
    }
    d.dwFormat = static_cast<uint32_t>(n);
    // A cut header still fills every field; only wError tells it apart.
    d.dwWidth = dwGetInt(pProc);
    d.dwHeight = dwGetInt(pProc);
    d.dwMaxVal = IsBitmapFormat(d.dwFormat) ? 1 : dwGetInt(pProc);
    d.wBits = ChooseBits(d.dwFormat, d.dwMaxVal);
    d.dwOutMax = (1u << d.wBits) - 1;
}

} // extern "C"

// ---- 3b. Pixels ------------------------------------------------------------

namespace {

// scaled(v) = min(v, max) * outmax / max, truncated; never above outmax.
// The product is formed in 64 bits only where 32 could wrap (plain files
// may declare any maximum value).
inline uint32_t Scale(const ProcData &d, uint32_t v) {
    const uint32_t dwMax = d.dwMaxVal;
    if (dwMax == 0) return 0; // refused at open; no division by zero here
    if (v > dwMax) v = dwMax;
    if (dwMax <= UINT32_MAX / 255u) return v * d.dwOutMax / dwMax;
    return static_cast<uint32_t>(static_cast<uint64_t>(v) * d.dwOutMax / dwMax);
}

// One raw sample: a byte, or two bytes most significant first when the
// maximum value is above 255. Both bytes are always taken. -1 at end of data.
inline int32_t ReadRawSample(const ProcData &d, CharObject *h) {
    const int32_t hi = vxgetc(h);
    if (d.dwMaxVal <= 255) return hi;
    const int32_t lo = vxgetc(h);
    if (hi < 0 || lo < 0) return -1;
    return hi << 8 | lo;
}

inline uint32_t PackRgb(uint32_t r, uint32_t g, uint32_t b) {
    return (r & 0xFF) | (g & 0xFF) << 8 | (b & 0xFF) << 16;
}

} // namespace

extern "C" {

uint32_t dwGetPixel(FilterProc *pProc) {
    ProcData &d = pProc->ProcData;
    CharObject *h = d.hChar;
    switch (d.dwFormat) {
    case 1:
    case 2:
        return Scale(d, dwGetInt(pProc));
    case 3: {
        const uint32_t r = Scale(d, dwGetInt(pProc));
        const uint32_t g = Scale(d, dwGetInt(pProc));
        const uint32_t b = Scale(d, dwGetInt(pProc));
        return PackRgb(r, g, b);
    }
    case 4: {
        if (d.wBitsLeft == 0) {
            const int32_t c = vxgetc(h);
            if (c < 0) d.wError = 1;
            d.bCurByte = static_cast<uint8_t>(c);
            d.wBitsLeft = 8;
        }
        const uint16_t s = static_cast<uint16_t>(d.wBitsLeft - d.wBits);
        d.wBitsLeft = s;
        return Scale(d, (d.bCurByte & (d.bMask << s)) >> s);
    }
    case 5: {
        const int32_t v = ReadRawSample(d, h);
        if (v < 0) {
            d.wError = 1;
            return 0;
        }
        return Scale(d, static_cast<uint32_t>(v));
    }
    case 6: {
        const int32_t r = ReadRawSample(d, h);
        const int32_t g = ReadRawSample(d, h);
        const int32_t b = ReadRawSample(d, h);
        if (r < 0 || g < 0 || b < 0) {
            d.wError = 1;
            return 0;
        }
        return PackRgb(Scale(d, static_cast<uint32_t>(r)), Scale(d, static_cast<uint32_t>(g)),
                       Scale(d, static_cast<uint32_t>(b)));
    }
    default:
        return 0;
    }
}

// ceil(width / samples-per-byte) without forming width * bits; three times
// that for colour.
uint32_t dwCalcBytesPerLine(FilterProc *pProc) {
    const ProcData &d = pProc->ProcData;
    const uint32_t k = d.wBits == 1 ? 8 : d.wBits == 4 ? 2 : 1;
    uint32_t n = d.dwWidth / k + (d.dwWidth % k != 0 ? 1 : 0);
    if (IsColourFormat(d.dwFormat)) n *= 3;
    return n;
}

} // extern "C"

// ==========================================================================
// 4. Line decoders
// ==========================================================================

namespace {

// One scan line through the per-pixel decoder: every pixel from dwGetPixel,
// packed first-pixel-high (or as three bytes, red first). False when a
// pixel could not be read; the partial line is then dropped.
bool DecodeLinePerPixel(FilterProc *pProc) {
    ProcData &d = pProc->ProcData;
    uint8_t *pOut = d.pLineBuf;
    memset(pOut, 0, d.dwLineBytes);
    d.wBitsLeft = 0; // every P4 row starts on a fresh byte: fill bits are dropped
    const bool bColour = IsColourFormat(d.dwFormat);
    const unsigned nBits = d.wBits;
    unsigned nShift = 8 - nBits;
    for (uint32_t x = 0; x < d.dwWidth; ++x) {
        const uint32_t v = dwGetPixel(pProc);
        if (d.wError != 0) return false;
        if (bColour) {
            pOut[0] = static_cast<uint8_t>(v);
            pOut[1] = static_cast<uint8_t>(v >> 8);
            pOut[2] = static_cast<uint8_t>(v >> 16);
            pOut += 3;
        } else {
            *pOut |= static_cast<uint8_t>((v & 0xFF) << nShift);
            if (nShift > 0) {
                nShift -= nBits;
            } else {
                nShift = 8 - nBits;
                ++pOut;
            }
        }
    }
    return true;
}

#if VS_PBM_PER_PIXEL_ONLY

inline bool DecodeLine(FilterProc *pProc) { return DecodeLinePerPixel(pProc); }
inline void PrepareFastPaths(ProcData &) {}

#else

// ---- Fast per-line delivery ------------------------------------------------
// Each path below consumes only whole pixels (or whole plain numbers) that
// lie entirely inside the reader's buffer, moving pCur and wAvail exactly as
// that many vxgetc calls would. A pixel that would need a refill, and every
// line of a stream that has already failed, goes through dwGetPixel instead,
// so the host sees the same calls, the reader the same positions, and a cut
// file fails at the same pixel with the same state.

// Bytes of the reader's buffer that can be handed out without a refill.
inline uint32_t BufferedBytes(const CharObject *h) {
    return h->wAvail > 0 ? static_cast<uint32_t>(h->wAvail) : 0;
}

inline void ConsumeBuffered(CharObject *h, uint32_t n) {
    h->pCur += n;
    h->wAvail = static_cast<int16_t>(h->wAvail - static_cast<int32_t>(n));
}

// Output bytes of one pixel in an 8-bit line (grey or colour).
inline uint32_t OutBytesPerPixel(const ProcData &d) { return IsColourFormat(d.dwFormat) ? 3 : 1; }

// Stores pixel x as the per-pixel loop would: three bytes red first, one
// byte, or OR-ed in at its bit position (first pixel in the high bits) of a
// line that was cleared first.
inline void PutPixel(const ProcData &d, uint32_t x, uint32_t v) {
    uint8_t *pOut = d.pLineBuf;
    if (IsColourFormat(d.dwFormat)) {
        pOut += 3 * x;
        pOut[0] = static_cast<uint8_t>(v);
        pOut[1] = static_cast<uint8_t>(v >> 8);
        pOut[2] = static_cast<uint8_t>(v >> 16);
    } else if (d.wBits == 8) {
        pOut[x] = static_cast<uint8_t>(v);
    } else if (d.wBits == 4) {
        pOut[x >> 1] |= static_cast<uint8_t>((v & 0xFF) << (x & 1 ? 0 : 4));
    } else {
        pOut[x >> 3] |= static_cast<uint8_t>((v & 0xFF) << (7 - (x & 7)));
    }
}

// 8-bit lines are not cleared up front (every byte is written); when a pixel
// fails, the rest of the line is cleared so that the buffer holds what the
// per-pixel loop would have left in it.
inline bool FailLineAt(const ProcData &d, uint32_t x) {
    if (d.wBits == 8) {
        const uint32_t nDone = x * OutBytesPerPixel(d);
        memset(d.pLineBuf + nDone, 0, d.dwLineBytes - nDone);
    }
    return false;
}

// One pixel through the per-pixel decoder, for pixels that straddle a refill.
inline bool DecodePixelSlow(FilterProc *pProc, uint32_t x) {
    ProcData &d = pProc->ProcData;
    const uint32_t v = dwGetPixel(pProc);
    if (d.wError != 0) return FailLineAt(d, x);
    PutPixel(d, x, v);
    return true;
}

// Raw P5/P6 lines: runs of whole pixels of nIn bytes each go to run(src,
// first pixel, count); the straddling pixel goes to the per-pixel decoder.
template <typename Run>
bool DecodeRawLine(FilterProc *pProc, uint32_t nIn, Run run) {
    ProcData &d = pProc->ProcData;
    CharObject *h = d.hChar;
    const uint32_t w = d.dwWidth;
    for (uint32_t x = 0; x < w;) {
        uint32_t n = BufferedBytes(h) / nIn;
        if (n > w - x) n = w - x;
        if (n == 0) {
            if (!DecodePixelSlow(pProc, x)) return false;
            ++x;
            continue;
        }
        run(h->pCur, x, n);
        ConsumeBuffered(h, n * nIn);
        x += n;
    }
    return true;
}

// Two raster bytes as one native 16-bit load: the index of the two-byte
// table, which is filled through the same load whatever the byte order.
inline uint16_t LoadPair(const uint8_t *p) {
    uint16_t w;
    memcpy(&w, p, 2);
    return w;
}

// Two-byte sample, clamped and scaled: with k = 24 + ceil(log2 max),
// n * ceil(2^k / max) >> k equals n / max truncated for every n = v * outmax
// below 2^24, because the rounding of the reciprocal adds less than
// n / 2^k < 1 / max to the quotient. The two factors are folded into one:
// v * (outmax * reciprocal) is the same product, below 2^49. It fills the
// pair table at open and serves images too small for that table.
struct WideScale {
    uint32_t dwMax;
    uint64_t qwFactor; // outmax * ceil(2^nShift / max)
    unsigned nShift;
    uint8_t operator()(const uint8_t *p) const {
        uint32_t v = static_cast<uint32_t>(p[0]) << 8 | p[1];
        if (v > dwMax) v = dwMax;
        return static_cast<uint8_t>(v * qwFactor >> nShift);
    }
};

// Eight one-byte samples of maximum value 1 as one output byte: a byte
// becomes 1 when it is not 0 (clamp), the first sample in the high bit.
inline uint8_t PackEightNonZero(const uint8_t *p) {
    uint64_t q;
    memcpy(&q, p, 8);
    const uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    const uint64_t nz = (((q & kLow7) + kLow7) | q) & ~kLow7; // bit 7 of each byte
    // Bit 8k (sample k) moves to bit 63 - k; the partial products never meet.
    return static_cast<uint8_t>(((nz >> 7) * 0x8040201008040201ull) >> 56);
}

#if defined(__SSE2__)
// One-byte samples sixteen at a time in 16-bit lanes, through the triple of
// the reader record (clamp with an unsigned byte minimum first).
struct LaneScale {
    __m128i max, mul, pre, post;
    explicit LaneScale(const LineScale &s, uint32_t dwMax)
        : max(_mm_set1_epi8(static_cast<char>(dwMax))), mul(_mm_set1_epi16(static_cast<short>(s.wLaneMul))),
          pre(_mm_cvtsi32_si128(s.bLanePre)), post(_mm_cvtsi32_si128(s.bLanePost)) {}
    __m128i Lanes(__m128i v) const {
        return _mm_srl_epi16(_mm_mulhi_epu16(_mm_sll_epi16(v, pre), mul), post);
    }
    __m128i Sixteen(const uint8_t *p) const {
        const __m128i v = _mm_min_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), max);
        const __m128i z = _mm_setzero_si128();
        return _mm_packus_epi16(Lanes(_mm_unpacklo_epi8(v, z)), Lanes(_mm_unpackhi_epi8(v, z)));
    }
    // Sixteen samples as eight 4-bit output bytes in 16-bit lanes: a lane's
    // low byte is the first sample of the pair, its scaled value goes high.
    __m128i NibblePairs(const uint8_t *p) const {
        const __m128i v = _mm_min_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), max);
        const __m128i first = Lanes(_mm_and_si128(v, _mm_set1_epi16(0xFF)));
        const __m128i second = Lanes(_mm_srli_epi16(v, 8));
        return _mm_or_si128(_mm_slli_epi16(first, 4), second);
    }
};

// Scales whole groups of sixteen samples into bytes; the count done.
inline uint32_t ScaleBytesInLanes(const ProcData &d, const uint8_t *pIn, uint8_t *pOut, uint32_t m) {
    const LineScale &s = d.hChar->scale;
    if (!s.bLanes) return 0;
    const LaneScale k(s, d.dwMaxVal);
    uint32_t i = 0;
    for (; i + 16 <= m; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pOut + i), k.Sixteen(pIn + i));
    return i;
}

// The same for 4-bit pixels: sixteen samples into eight bytes, the first of
// each pair in the high nibble; the count of samples done.
inline uint32_t PackNibblesInLanes(const ProcData &d, const uint8_t *pIn, uint8_t *pOut, uint32_t m) {
    const LineScale &s = d.hChar->scale;
    if (!s.bLanes) return 0;
    const LaneScale k(s, d.dwMaxVal);
    uint32_t i = 0;
    for (; i + 32 <= m; i += 32)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pOut + i / 2),
                         _mm_packus_epi16(k.NibblePairs(pIn + i), k.NibblePairs(pIn + i + 16)));
    if (i + 16 <= m) {
        const __m128i w = k.NibblePairs(pIn + i);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(pOut + i / 2), _mm_packus_epi16(w, w));
        i += 16;
    }
    return i;
}
#else
inline uint32_t ScaleBytesInLanes(const ProcData &, const uint8_t *, uint8_t *, uint32_t) { return 0; }
inline uint32_t PackNibblesInLanes(const ProcData &, const uint8_t *, uint8_t *, uint32_t) { return 0; }
#endif

bool DecodeRawLineFast(FilterProc *pProc) {
    ProcData &d = pProc->ProcData;
    uint8_t *const pLine = d.pLineBuf;
    const LineScale &s = d.hChar->scale;
    const uint16_t *const pPair = s.awPair;
    const uint32_t nSamples = OutBytesPerPixel(d); // samples per pixel
    if (d.dwMaxVal > 255) {
        if (s.bPairs)
            return DecodeRawLine(pProc, 2 * nSamples, [=](const uint8_t *pIn, uint32_t x, uint32_t n) {
                uint8_t *pOut = pLine + x * nSamples;
#pragma GCC unroll 4
                for (uint32_t i = 0; i < n * nSamples; ++i)
                    pOut[i] = static_cast<uint8_t>(pPair[LoadPair(pIn + 2 * i)]);
            });
        const WideScale scale{d.dwMaxVal, s.qwWideFactor, s.bWideShift};
        return DecodeRawLine(pProc, 2 * nSamples, [=](const uint8_t *pIn, uint32_t x, uint32_t n) {
            uint8_t *pOut = pLine + x * nSamples;
            for (uint32_t i = 0; i < n * nSamples; ++i) pOut[i] = scale(pIn + 2 * i);
        });
    }
    if (d.wBits == 8) {
        if (d.dwMaxVal == 255) // scaled(v) == v: the raster is the line
            return DecodeRawLine(pProc, nSamples, [&](const uint8_t *pIn, uint32_t x, uint32_t n) {
                memcpy(pLine + x * nSamples, pIn, n * nSamples);
            });
        return DecodeRawLine(pProc, nSamples, [&](const uint8_t *pIn, uint32_t x, uint32_t n) {
            uint8_t *pOut = pLine + x * nSamples;
            const uint32_t m = n * nSamples;
            uint32_t i = ScaleBytesInLanes(d, pIn, pOut, m);
            if (s.bPairs) {
#pragma GCC unroll 4
                for (; i + 1 < m; i += 2) {
                    const uint16_t w = pPair[LoadPair(pIn + i)];
                    memcpy(pOut + i, &w, 2);
                }
            }
#pragma GCC unroll 8
            for (; i < m; ++i) pOut[i] = s.abTable[pIn[i]];
        });
    }
    memset(pLine, 0, d.dwLineBytes); // 1- and 4-bit pixels are OR-ed in
    // Raw 1-bit output means a maximum value of 1 (0 is refused at open).
    if (d.wBits == 4)
        return DecodeRawLine(pProc, 1, [&](const uint8_t *pIn, uint32_t x, uint32_t n) {
            uint32_t i = 0;
            if (x & 1) pLine[x++ >> 1] |= s.abTable[pIn[i++]];
            {
                const uint32_t k = PackNibblesInLanes(d, pIn + i, pLine + (x >> 1), n - i);
                i += k;
                x += k;
            }
            if (s.bPairs) {
                // x is even here: whole output bytes, indexed from 0 for the loop
                const uint8_t *pI = pIn + i;
                uint8_t *pO = pLine + (x >> 1);
                const size_t nPairs = (n - i) / 2;
#pragma GCC unroll 4
                for (size_t k = 0; k < nPairs; ++k) pO[k] = static_cast<uint8_t>(pPair[LoadPair(pI + 2 * k)]);
                i += static_cast<uint32_t>(2 * nPairs);
                x += static_cast<uint32_t>(2 * nPairs);
            }
            for (; i + 1 < n; i += 2, x += 2)
                pLine[x >> 1] = static_cast<uint8_t>(s.abTable[pIn[i]] << 4 | s.abTable[pIn[i + 1]]);
            if (i < n) pLine[x >> 1] = static_cast<uint8_t>(s.abTable[pIn[i]] << 4);
        });
    return DecodeRawLine(pProc, 1, [&](const uint8_t *pIn, uint32_t x, uint32_t n) {
        uint32_t i = 0;
        for (; i < n && (x & 7) != 0; ++i, ++x)
            pLine[x >> 3] |= static_cast<uint8_t>(s.abTable[pIn[i]] << (7 - (x & 7)));
        for (; i + 8 <= n; i += 8, x += 8) pLine[x >> 3] = PackEightNonZero(pIn + i);
        for (; i < n; ++i, ++x)
            pLine[x >> 3] |= static_cast<uint8_t>(s.abTable[pIn[i]] << (7 - (x & 7)));
    });
}

// A P4 row that runs past the buffer: the buffered bytes copied, the byte
// behind each refill read with one vxgetc.
bool CopyBitmapRowAcrossRefills(ProcData &d, uint32_t nBytes) {
    CharObject *h = d.hChar;
    // Bytes are written whole; a failure clears the rest of the line, as
    // the per-pixel loop leaves it.
    for (uint32_t i = 0; i < nBytes;) {
        uint32_t n = BufferedBytes(h);
        if (n > nBytes - i) n = nBytes - i;
        if (n == 0) {
            const int32_t c = vxgetc(h);
            if (c < 0) {
                d.wError = 1;
                d.bCurByte = 0xFF;
                d.wBitsLeft = 7;
                memset(d.pLineBuf + i, 0, nBytes - i);
                return false;
            }
            d.pLineBuf[i++] = static_cast<uint8_t>(c);
            continue;
        }
        memcpy(d.pLineBuf + i, h->pCur, n);
        ConsumeBuffered(h, n);
        i += n;
    }
    return true;
}

// P4: each row is ceil(width / 8) whole bytes, copied, with the fill bits of
// the last one cleared. The byte behind a refill is read as the per-pixel
// decoder reads it (one vxgetc; at end of data bCurByte 255 and the first of
// its eight pixels taken); the bit reader is left as that decoder leaves it.
bool DecodeBitmapLineFast(FilterProc *pProc) {
    ProcData &d = pProc->ProcData;
    CharObject *h = d.hChar;
    const uint32_t w = d.dwWidth;
    const uint32_t nBytes = d.dwLineBytes; // ceil(width / 8)
    // Most rows lie whole in the buffer: one copy and no refill to watch for.
    if (BufferedBytes(h) >= nBytes) {
        memcpy(d.pLineBuf, h->pCur, nBytes);
        ConsumeBuffered(h, nBytes);
    } else if (!CopyBitmapRowAcrossRefills(d, nBytes)) {
        return false;
    }
    const unsigned nTail = w % 8; // pixels taken from the last byte, 0 for all 8
    if (nBytes != 0) {
        d.bCurByte = d.pLineBuf[nBytes - 1];
        d.wBitsLeft = static_cast<uint16_t>(nTail != 0 ? 8 - nTail : 0);
    }
    if (nTail != 0) d.pLineBuf[nBytes - 1] &= static_cast<uint8_t>(0xFF00u >> nTail);
    return true;
}

// Whitespace of the number scanner (space, tab, LF, CR), as a table.
struct WhiteTable {
    bool ab[256];
};
constexpr WhiteTable MakeWhiteTable() {
    WhiteTable t{};
    for (int c = 0; c < 256; ++c) t.ab[c] = IsWhite(c);
    return t;
}
constexpr WhiteTable kWhite = MakeWhiteTable();

// The common plain sample, eight bytes at once: one to seven decimal digits
// right at p, then whitespace. False (nothing consumed) for anything else,
// which the byte loop below reads as dwGetInt does.
inline bool ScanDecimalWord(const uint8_t *p, uint32_t &v, const uint8_t *&pNext) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    uint64_t q;
    memcpy(&q, p, 8); // the first character is the lowest byte
    // Bytes below '0' (exact for the lowest one, which is all that is used)
    // and bytes above '9' (exact for each: no carry crosses a byte).
    const uint64_t qBelow = (q - 0x30 * kOnes) & ~q & kHigh;
    const uint64_t qAbove = (((q & 0x7F * kOnes) + 0x46 * kOnes) | q) & kHigh;
    const uint64_t qOther = qBelow | qAbove;
    if (qOther == 0) return false;
    const unsigned k = static_cast<unsigned>(__builtin_ctzll(qOther)) >> 3; // digits before it
    if (k == 0 || !kWhite.ab[p[k]]) return false;
    // Digits into the top k bytes (zeros above are leading zeros), then
    // pairs, quadruples and the whole value by multiply-and-shift.
    uint64_t d = (q - 0x30 * kOnes) << (8 * (8 - k));
    d = (d * 2561) >> 8;
    d = ((d & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
    d = ((d & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
    v = static_cast<uint32_t>(d);
    pNext = p + k + 1; // the terminator is consumed
    return true;
}

// One plain sample read from [p, pEnd) as dwGetInt reads it: whitespace and
// comments skipped, then one character (one-character mode) or characters
// up to and including a whitespace terminator. Null when the scan would
// need a byte past pEnd; nothing is consumed then.
inline const uint8_t *ScanPlainSample(const uint8_t *p, const uint8_t *pEnd, bool bOneChar,
                                      uint32_t &v) {
    if (!bOneChar && pEnd - p >= 8 && ScanDecimalWord(p, v, p)) return p;
    uint8_t c;
    for (;;) {
        if (p == pEnd) return nullptr;
        c = *p++;
        if (kWhite.ab[c]) continue;
        if (c != '#') break;
        do {
            if (p == pEnd) return nullptr;
            c = *p++;
        } while (c != '\n' && c != '\r');
    }
    uint32_t n = static_cast<uint32_t>(c) - '0';
    if (!bOneChar) {
        for (;;) {
            if (p == pEnd) return nullptr;
            c = *p++;
            if (kWhite.ab[c]) break;
            n = n * 10 + (static_cast<uint32_t>(c) - '0');
        }
    }
    v = n;
    return p;
}

// Eight one-character samples that are all "0" or "1" (maximum value 1, so
// each is its own pixel) as one byte, the first in the high bit.
inline bool EightBitChars(const uint8_t *p, uint8_t &b) {
    uint64_t q;
    memcpy(&q, p, 8);
    if ((q & 0xFEFEFEFEFEFEFEFEull) != 0x3030303030303030ull) return false;
    b = static_cast<uint8_t>(((q & 0x0101010101010101ull) * 0x8040201008040201ull) >> 56);
    return true;
}

// Pixels x..x+7 of a cleared 1-bit line.
inline void PutEightPixels(uint8_t *pLine, uint32_t x, uint8_t b) {
    const unsigned nOff = x & 7;
    if (nOff == 0) {
        pLine[x >> 3] = b;
        return;
    }
    pLine[x >> 3] |= static_cast<uint8_t>(b >> nOff);
    pLine[(x >> 3) + 1] |= static_cast<uint8_t>(b << (8 - nOff));
}

// P1, P2, P3: a pixel whose numbers all lie in the buffer is scanned there
// and committed at once; any other goes through the per-pixel decoder. One
// instance per layout (samples per pixel, output bits) keeps the loop tight.
template <unsigned kSamples, unsigned kBits>
bool DecodePlainLine(FilterProc *pProc) {
    ProcData &d = pProc->ProcData;
    CharObject *h = d.hChar;
    const uint8_t *const pTable = h->scale.abTable;
    const bool bTable = d.dwMaxVal <= 255; // else samples go through Scale itself
    const uint32_t dwOutMax = d.dwOutMax, dwWidth = d.dwWidth;
    uint8_t *const pLine = d.pLineBuf;
    auto scale = [&](uint32_t v) -> uint32_t {
        if (!bTable) return Scale(d, v);
        return v > 255 ? dwOutMax : pTable[v];
    };
    if (kBits != 8) memset(pLine, 0, d.dwLineBytes);
    // The scan runs on a local cursor, written back to the reader before any
    // per-pixel step and at the end of the line.
    const uint8_t *p = h->pCur;
    const uint8_t *pEnd = p + BufferedBytes(h);
    for (uint32_t x = 0; x < dwWidth; ++x) {
        if (kBits == 1) {
            // Bitmap text is mostly runs of "0" and "1": eight at a step.
            uint8_t b;
            while (dwWidth - x >= 8 && pEnd - p >= 8 && EightBitChars(p, b)) {
                PutEightPixels(pLine, x, b);
                p += 8;
                x += 8;
            }
            if (x == dwWidth) break;
        }
        uint32_t av[kSamples];
        const uint8_t *q = p;
        for (unsigned k = 0; k < kSamples && q != nullptr; ++k)
            q = ScanPlainSample(q, pEnd, kBits == 1, av[k]);
        if (q == nullptr) {
            ConsumeBuffered(h, static_cast<uint32_t>(p - h->pCur));
            if (!DecodePixelSlow(pProc, x)) return false;
            p = h->pCur;
            pEnd = p + BufferedBytes(h);
            continue;
        }
        p = q;
        if (kSamples == 3) {
            for (unsigned k = 0; k < kSamples; ++k) pLine[3 * x + k] = static_cast<uint8_t>(scale(av[k]));
        } else if (kBits == 8) {
            pLine[x] = static_cast<uint8_t>(scale(av[0]));
        } else if (kBits == 4) {
            pLine[x >> 1] |= static_cast<uint8_t>(scale(av[0]) << (x & 1 ? 0 : 4));
        } else {
            pLine[x >> 3] |= static_cast<uint8_t>(scale(av[0]) << (7 - (x & 7)));
        }
    }
    ConsumeBuffered(h, static_cast<uint32_t>(p - h->pCur));
    return true;
}

bool DecodePlainLineFast(FilterProc *pProc) {
    const ProcData &d = pProc->ProcData;
    if (IsColourFormat(d.dwFormat)) return DecodePlainLine<3, 8>(pProc);
    if (d.wBits == 8) return DecodePlainLine<1, 8>(pProc);
    if (d.wBits == 4) return DecodePlainLine<1, 4>(pProc);
    return DecodePlainLine<1, 1>(pProc);
}

inline bool DecodeLine(FilterProc *pProc) {
    ProcData &d = pProc->ProcData;
    // A failed stream keeps the per-pixel loop's own behaviour on every call.
    if (d.wError != 0) return DecodeLinePerPixel(pProc);
    d.wBitsLeft = 0;
    switch (d.dwFormat) {
    case 4: return DecodeBitmapLineFast(pProc);
    case 5:
    case 6: return DecodeRawLineFast(pProc);
    default: return DecodePlainLineFast(pProc);
    }
}

#if defined(__SSE2__)
// Looks for a pre-shift, multiplier and post-shift that give scaled(v) for
// every one-byte sample; v << 8 stays below 2^16 for every maximum value
// up to 255. Checked against the table, so the lane loop is exact or unused.
bool FindLaneScale(const ProcData &d, LineScale &s) {
    const uint32_t dwMax = d.dwMaxVal;
    for (uint32_t pre = 0; pre <= 8; ++pre) {
        for (uint32_t post = 0; post < 16; ++post) {
            const uint64_t qwMul = ((uint64_t{d.dwOutMax} << (16 + post - pre)) + dwMax - 1) / dwMax;
            if (qwMul > 0xFFFF) continue;
            uint32_t v = 0;
            while (v <= dwMax && ((v << pre) * qwMul >> 16 >> post) == s.abTable[v]) ++v;
            if (v <= dwMax) continue;
            s.bLanePre = static_cast<uint8_t>(pre);
            s.bLanePost = static_cast<uint8_t>(post);
            s.wLaneMul = static_cast<uint16_t>(qwMul);
            return true;
        }
    }
    return false;
}
#endif

// The scaling tables of one open stream, from the header just read.
void PrepareFastPaths(ProcData &d) {
    LineScale &s = d.hChar->scale;
    for (uint32_t v = 0; v < 256; ++v) s.abTable[v] = static_cast<uint8_t>(Scale(d, v));
    s.bPairs = false;
    s.bLanes = false;
    if (!IsRawFormat(d.dwFormat) || d.dwMaxVal == 255 || d.wBits == 1) return;
#if defined(__SSE2__)
    // With exact lanes the pair table is not filled: only the last few
    // samples of each run go through the byte table.
    s.bLanes = d.dwMaxVal < 255 && FindLaneScale(d, s);
    if (s.bLanes) return;
#endif
    WideScale wide{d.dwMaxVal, 0, 0};
    if (d.dwMaxVal > 255) {
        unsigned l = 0; // ceil(log2(max))
        while ((1u << l) < d.dwMaxVal) ++l;
        wide.nShift = 24 + l;
        wide.qwFactor = d.dwOutMax * (((uint64_t{1} << wide.nShift) + d.dwMaxVal - 1) / d.dwMaxVal);
        s.qwWideFactor = wide.qwFactor;
        s.bWideShift = static_cast<uint8_t>(wide.nShift);
    }
    // Filling the pair table costs about what 64K samples cost to decode
    // through the small table; smaller images do without it.
    const uint64_t qwSamples = uint64_t{d.dwWidth} * d.dwHeight * (IsColourFormat(d.dwFormat) ? 3 : 1);
    if (qwSamples < (uint64_t{1} << 17)) return;
    for (uint32_t v = 0; v < 65536; ++v) {
        const uint8_t ab[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        uint16_t w;
        if (d.dwMaxVal > 255) {
            w = wide(ab);
        } else if (d.wBits == 4) {
            w = static_cast<uint8_t>(s.abTable[ab[0]] << 4 | s.abTable[ab[1]]);
        } else {
            const uint8_t abOut[2] = {s.abTable[ab[0]], s.abTable[ab[1]]};
            memcpy(&w, abOut, 2);
        }
        s.awPair[LoadPair(ab)] = w;
    }
    s.bPairs = true;
}

#endif // VS_PBM_PER_PIXEL_ONLY

} // namespace

// ==========================================================================
// 5. Stream driver
// ==========================================================================

namespace {

// The PbmOverlayId entry of a file type id, or -1.
constexpr int TypeIndex(uint16_t wFileId) {
    return wFileId >= VW_FILETYPE_PBM && wFileId <= VW_FILETYPE_PPM ? wFileId - VW_FILETYPE_PBM
                                                                    : -1;
}

// The file type a PNM format belongs to: P1/P4, P2/P5, P3/P6.
constexpr uint16_t FileTypeOfFormat(uint32_t dwFormat) {
    return static_cast<uint16_t>(VW_FILETYPE_PBM + (dwFormat - 1) % 3);
}

// Sizes the driver can count: pixels in a line and lines (wLinesDone) are
// 16-bit counts, a maximum value of 0 would divide by zero, and raw samples
// are at most two bytes wide.
constexpr uint32_t kMaxDimension = 65535;
constexpr uint32_t kMaxRawMaxVal = 65535;

bool HeaderIsSupported(const ProcData &d) {
    if (d.dwWidth > kMaxDimension || d.dwHeight > kMaxDimension) return false;
    if (IsBitmapFormat(d.dwFormat)) return true;
    if (d.dwMaxVal == 0) return false;
    return !IsRawFormat(d.dwFormat) || d.dwMaxVal <= kMaxRawMaxVal;
}

constexpr uint32_t ImageFlags(uint32_t dwFormat, uint16_t wBits) {
    if (IsBitmapFormat(dwFormat)) return VW_IMG_ONEBIT | VW_IMG_BLACK_IS_1;
    if (IsColourFormat(dwFormat)) return VW_IMG_RGB;
    if (dwFormat == 2 || dwFormat == 5) return wBits == 1 ? VW_IMG_ONEBIT : VW_IMG_GREY;
    return 0;
}

// The name copy is bounded by the table's name field.
void CopyTypeName(char *pDest, const char *pSrc) {
    for (unsigned i = 0; i < VW_TYPE_NAME_SIZE; ++i)
        if ((pDest[i] = pSrc[i]) == '\0') break;
}

} // namespace

extern "C" {

void InitProcData(FilterProc *pProc) { memset(&pProc->ProcData, 0, sizeof(ProcData)); }

void InitSaveData(FilterProc *pProc) { pProc->ProcData.wLinesDone = 0; }

int32_t VwStreamOpen(CharHandle hChar, uint32_t dwFileId, uint32_t, FileInfo *pInfo,
                     FilterProc *pProc) {
    const uint16_t wFileId = static_cast<uint16_t>(dwFileId);
    const int iType = TypeIndex(wFileId);
    if (iType < 0 || hChar == nullptr) return -1; // nothing read, nothing touched
    ProcData &d = pProc->ProcData;
    // wBits must be 0 while the header is read, so that its numbers are read whole.
    InitProcData(pProc);
    InitSaveData(pProc);
    d.hChar = hChar;
    d.wFileId = wFileId;
    GetPbmHeader(pProc);
    if (d.wError != 0) return -1;
    if (FileTypeOfFormat(d.dwFormat) != wFileId) return -1;
    if (!HeaderIsSupported(d)) return -1;
    d.dwLineBytes = dwCalcBytesPerLine(pProc);
    // At least one byte: a width-0 image still opens, and malloc(0) may be null.
    void *pBuf = malloc(d.dwLineBytes != 0 ? d.dwLineBytes : 1);
    if (pBuf == nullptr) return -1;
    d.hLineBuf = pBuf;
    d.pLineBuf = static_cast<uint8_t *>(pBuf);
    d.bMask = static_cast<uint8_t>(255u >> (8 - d.wBits));
    PrepareFastPaths(d);
    pInfo->dwKind = 4;
    pInfo->dwFlags = 0x30100;
    CopyTypeName(pInfo->szTypeName, PbmOverlayId[iType].szName);
    return 0;
}

int32_t VwStreamSection(CharHandle, FilterProc *pProc) {
    const ProcData &d = pProc->ProcData;
    ImageDesc desc;
    memset(&desc, 0, sizeof(desc));
    desc.dwSize = sizeof(ImageDesc);
    desc.dwFlags = ImageFlags(d.dwFormat, d.wBits);
    desc.dwWidth = d.dwWidth;
    desc.dwHeight = d.dwHeight;
    desc.dwWidth2 = d.dwWidth;
    desc.dwOne1 = 1;
    desc.dwBitsPerPixel = IsColourFormat(d.dwFormat) ? 3u * d.wBits : d.wBits;
    desc.dwOne2 = 1;
    CallSectionKind(pProc);
    CallImageDesc(pProc, &desc);
    return 0;
}

int32_t VwStreamRead(CharHandle, FilterProc *pProc) {
    ProcData &d = pProc->ProcData;
    if (d.pLineBuf == nullptr) return -1; // never opened, refused, or closed
    for (;;) {
        if (d.wLinesDone >= d.dwHeight) {
            CallBoundary(pProc, SO_BOUNDARY_END);
            return 0;
        }
        if (!DecodeLine(pProc)) {
            CallFail(pProc, SO_FAIL_SHORTDATA);
            return -1;
        }
        CallLineOut(pProc, d.pLineBuf);
        ++d.wLinesDone;
        if (CallBoundary(pProc, SO_BOUNDARY_LINE) == SO_BOUNDARY_STOP) return 0;
    }
}

int32_t VwStreamTell(CharHandle, FilterProc *pProc) {
    ProcData &d = pProc->ProcData;
    if (d.hChar != nullptr) d.dwSavePos = VwCharTell(d.hChar);
    return 0;
}

int32_t VwStreamSeek(CharHandle, FilterProc *pProc) {
    ProcData &d = pProc->ProcData;
    if (d.hChar == nullptr) return -1;
    return VwCharSeek(d.hChar, d.dwSavePos, VW_IO_SEEK_SET);
}

void VwStreamClose(CharHandle, FilterProc *pProc) {
    ProcData &d = pProc->ProcData;
    free(d.hLineBuf);
    d.hLineBuf = nullptr;
    d.pLineBuf = nullptr;
}

} // extern "C"
