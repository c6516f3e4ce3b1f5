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
#include <stdint.h>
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
constexpr uint32_t kReaderBufSize = 2048; // bytes a refill asks the host for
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
    const bool bFailed = hBlock->IoRead(hBlock, h->abBuf, kReaderBufSize, &dwRead) != 0;
    // A count above the 2048 asked breaks the file object's contract: no
    // byte of such a read can be trusted, so it counts as a failed read.
    h->bReadFailed = bFailed || dwRead > kReaderBufSize;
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
// feed and vertical tab are ordinary characters. As a table by byte, it is
// one load in the scans.
struct WhiteTable {
    bool ab[256];
};
constexpr WhiteTable MakeWhiteTable() {
    WhiteTable t{};
    for (int c = 0; c < 256; ++c) t.ab[c] = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    return t;
}
constexpr WhiteTable kWhite = MakeWhiteTable();
// A byte or -1 (the end of the bytes, never whitespace).
constexpr bool IsWhite(int32_t c) { return static_cast<uint32_t>(c) < 256 && kWhite.ab[c]; }
// A comment runs to the end of its line or of the bytes; a NUL is part of it.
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

// The token rules below read from either of two byte sources: the reader
// (here) or a span of its buffer (the plain line decoders). Next() gives
// 0..255, or a value below 0 where the bytes end; StopsAfterComment says
// whether a comment that ran into that end stops the scan.
struct ReaderBytes {
    CharObject *h;
    int32_t Next() { return vxgetc(h); }
    // End of data ends a comment and the scan looks again (the file may
    // have grown); a failed host read stops it: reading on after the gap
    // would take the rest of the comment for data.
    bool StopsAfterComment(int32_t c) const { return c < 0 && h->bReadFailed; }
};

// The first byte of the next token, whitespace and "#" comments skipped.
template <typename Bytes>
inline int32_t FirstNonWhite(Bytes &in) {
    for (;;) {
        int32_t c = in.Next();
        if (IsWhite(c)) continue;
        if (c != '#') return c;
        do c = in.Next(); while (!EndsComment(c));
        if (in.StopsAfterComment(c)) return c;
    }
}

// A number as the header and the plain samples write it: any byte that is
// not whitespace counts as a digit worth its code less '0' ("#" after
// digits is part of the number), and the value wraps modulo 2^32.
struct WrappedNumber {
    uint32_t dwValue;
    void First(int32_t c) { dwValue = static_cast<uint32_t>(c) - '0'; }
    void Digit(int32_t c) { dwValue = dwValue * 10 + (static_cast<uint32_t>(c) - '0'); }
};

// The same number, noting whether its exact value (the same steps without
// wrap) ever left 0..VW_MAX_HEADER_NUMBER; once it has, the exact value is
// no longer followed.
struct NotedNumber : WrappedNumber {
    int64_t qExact;
    bool bLeftRange;
    void First(int32_t c) {
        WrappedNumber::First(c);
        qExact = c - '0';
        bLeftRange = qExact < 0;
    }
    void Digit(int32_t c) {
        WrappedNumber::Digit(c);
        if (bLeftRange) return;
        qExact = qExact * 10 + (c - '0');
        bLeftRange = qExact < 0 || qExact > int64_t{VW_MAX_HEADER_NUMBER};
    }
};

// The rest of a number after its first byte, up to and including the
// whitespace that ends it; false when the bytes end first.
template <typename Bytes, typename Number>
inline bool ReadDigits(Bytes &in, Number &n) {
    for (;;) {
        const int32_t c = in.Next();
        if (c < 0) return false;
        if (IsWhite(c)) return true;
        n.Digit(c);
    }
}

// dwGetInt for either kind of number. End of data after the first byte
// simply ends the number; a failed host read is no end of data: the number
// may go on where the host could not read, so the stream fails rather than
// split it. A stream that has failed takes only the first byte.
template <typename Number>
uint32_t ReadNumber(ProcData &d, Number &n) {
    ReaderBytes in{d.hChar};
    const int32_t c = FirstNonWhite(in);
    if (c < 0) {
        d.wError = 1;
        n.First('0');
        return 0;
    }
    n.First(c);
    if (d.wBits == 1) return n.dwValue; // one-character samples: no terminator is taken
    if (d.wError == 0 && !ReadDigits(in, n) && in.h->bReadFailed) d.wError = 1;
    return n.dwValue;
}

// One header number; bLeftRange becomes true if it left the range.
uint32_t ReadHeaderNumber(ProcData &d, bool &bLeftRange) {
    NotedNumber n;
    const uint32_t v = ReadNumber(d, n);
    bLeftRange = bLeftRange || n.bLeftRange;
    return v;
}

// GetPbmHeader, true when one of the header's numbers left the range of a
// header number. A cut header still fills every field; only wError tells.
bool ReadHeader(FilterProc *pProc) {
    ProcData &d = pProc->ProcData;
    ReaderBytes in{d.hChar};
    const int c = FirstNonWhite(in);
    if (c != 'P' && c != 'p') {
        d.wError = 1;
        return false;
    }
    bool bLeftRange = false;
    const int16_t wFormat = static_cast<int16_t>(ReadHeaderNumber(d, bLeftRange));
    if (wFormat < 1 || wFormat > 6) {
        d.wError = 1;
        CallFail(pProc, SO_FAIL_BADFORMAT);
        return bLeftRange;
    }
    d.dwFormat = static_cast<uint32_t>(wFormat);
    d.dwWidth = ReadHeaderNumber(d, bLeftRange);
    d.dwHeight = ReadHeaderNumber(d, bLeftRange);
    d.dwMaxVal = IsBitmapFormat(d.dwFormat) ? 1 : ReadHeaderNumber(d, bLeftRange);
    d.wBits = ChooseBits(d.dwFormat, d.dwMaxVal);
    d.dwOutMax = (1u << d.wBits) - 1;
    return bLeftRange;
}

} // namespace

extern "C" {

int iGetFirstNonWS(FilterProc *pProc) {
    ReaderBytes in{pProc->ProcData.hChar};
    return FirstNonWhite(in);
}

uint32_t dwGetInt(FilterProc *pProc) {
    WrappedNumber n;
    return ReadNumber(pProc->ProcData, n);
}

void GetPbmHeader(FilterProc *pProc) { ReadHeader(pProc); }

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
//
// A scan line comes from the per-pixel loop (dwGetPixel for every pixel) or
// from the fast decoder chosen at open. The fast decoders consume only
// whole pixels (or whole plain numbers) that lie entirely inside the
// reader's buffer, moving pCur and wAvail exactly as that many vxgetc calls
// would. A pixel that would need a refill, and every line of a stream that
// has already failed, goes through dwGetPixel instead, so the host sees the
// same calls, the reader the same positions, and a cut file fails at the
// same pixel with the same state.
//
// The choice is made once per open (a resumed stream is opened anew): the
// first rule of kRules that fits the stream's format, output bits, maximum
// value and CPU tier names an entry of kDecoders: the loop VwStreamRead runs
// (DeliverLines with that decoder expanded in it) and the tables the open
// prepares for it.

namespace {

// The per-open state of the fast line decoders: what their kernels need
// besides the raster, set by VwStreamOpen and only read while reading.
// It lives in the line block, behind the line.
struct LineHead {
    uint8_t  bDecoder;     // the entry of the decoder table chosen at open
    uint8_t  bLanePre;     // one-byte samples in 16-bit lanes: scaled(v) ==
    uint8_t  bLanePost;    //   (min(v, max) << bLanePre) * wLaneMul >> 16 >> bLanePost
    uint8_t  bWideShift;   // two-byte samples: v * qwWideFactor >> bWideShift
    uint16_t wLaneMul;
    uint32_t dwMax;        // the header's maximum value
    uint64_t qwWideFactor; // outmax * ceil(2^bWideShift / max)
};

// The head and the tables a decoder may read. The line block holds only
// the part its decoder reads: the head, the byte table too, or all.
struct LineTables {
    LineHead head;
    uint8_t  abByte[256];   // scaled(v) for v = 0..255, clamp included
    uint16_t awPair[65536]; // by the native 16-bit load of two raster bytes: the
                            // scaled two-byte sample, the two 4-bit pixels packed,
                            // or the two scaled bytes as a native 16-bit store
};

// The line block: the line (at least one byte: a width-0 image still
// opens, and malloc(0) may be null), then the per-open tables.
inline size_t TablesOffset(uint32_t dwLineBytes) {
    const size_t n = dwLineBytes != 0 ? dwLineBytes : 1;
    return (n + alignof(LineTables) - 1) / alignof(LineTables) * alignof(LineTables);
}

inline LineTables &TablesOf(const ProcData &d) {
    return *reinterpret_cast<LineTables *>(d.pLineBuf + TablesOffset(d.dwLineBytes));
}

// Bits of one pixel in the delivered line: 1, 4 or 8, or 24 for colour.
inline unsigned PixelBits(const ProcData &d) { return IsColourFormat(d.dwFormat) ? 24u : d.wBits; }

// Pixel x of a line of kBits-bit pixels: three bytes red first (v as
// PackRgb makes it), one byte, or OR-ed in at its bit position (the first
// pixel in the high bits) of a line that was cleared first.
template <unsigned kBits>
inline void PackPixel(uint8_t *pLine, uint32_t x, uint32_t v) {
    static_assert(kBits == 1 || kBits == 4 || kBits == 8 || kBits == 24, "a line's pixel sizes");
    if constexpr (kBits == 24) {
        uint8_t *const p = pLine + 3 * x;
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
        p[2] = static_cast<uint8_t>(v >> 16);
    } else if constexpr (kBits == 8) {
        pLine[x] = static_cast<uint8_t>(v);
    } else {
        constexpr unsigned kPerByte = 8 / kBits;
        const unsigned nShift = 8 - kBits - kBits * (x % kPerByte);
        pLine[x / kPerByte] |= static_cast<uint8_t>((v & 0xFF) << nShift);
    }
}

inline void PutPixel(const ProcData &d, uint32_t x, uint32_t v) {
    uint8_t *const pLine = d.pLineBuf;
    switch (PixelBits(d)) {
    case 24: PackPixel<24>(pLine, x, v); break;
    case 8: PackPixel<8>(pLine, x, v); break;
    case 4: PackPixel<4>(pLine, x, v); break;
    default: PackPixel<1>(pLine, x, v); break;
    }
}

// One scan line through the per-pixel decoder. False when a pixel could not
// be read; the partial line is then dropped.
bool DecodeLinePerPixel(FilterProc *pProc) {
    ProcData &d = pProc->ProcData;
    memset(d.pLineBuf, 0, d.dwLineBytes);
    d.wBitsLeft = 0; // every P4 row starts on a fresh byte: fill bits are dropped
    for (uint32_t x = 0; x < d.dwWidth; ++x) {
        const uint32_t v = dwGetPixel(pProc);
        if (d.wError != 0) return false;
        PutPixel(d, x, v);
    }
    return true;
}

// A line decoder: true when the line is complete in pLineBuf.
using LineFn = bool (*)(FilterProc *pProc);

// One scan line through a decoder. A failed stream keeps the per-pixel
// loop's own behaviour on every call.
template <LineFn kDecode>
inline bool DecodeLine(FilterProc *pProc) {
    ProcData &d = pProc->ProcData;
    if (d.wError != 0) return DecodeLinePerPixel(pProc);
    d.wBitsLeft = 0;
    return kDecode(pProc);
}

// VwStreamRead's loop over the lines, one instance per line decoder, which
// it expands in place.
template <LineFn kDecode>
int32_t DeliverLines(FilterProc *pProc) {
    ProcData &d = pProc->ProcData;
    for (;;) {
        if (d.wLinesDone >= d.dwHeight) {
            CallBoundary(pProc, SO_BOUNDARY_END);
            return 0;
        }
        if (!DecodeLine<kDecode>(pProc)) {
            CallFail(pProc, SO_FAIL_SHORTDATA);
            return -1;
        }
        CallLineOut(pProc, d.pLineBuf);
        ++d.wLinesDone;
        if (CallBoundary(pProc, SO_BOUNDARY_LINE) == SO_BOUNDARY_STOP) return 0;
    }
}

using DeliverFn = int32_t (*)(FilterProc *pProc);

#if VS_PBM_PER_PIXEL_ONLY

// The per-pixel build has no fast decoders: its line block is the line.
inline LineHead PlanLineDecoder(const ProcData &) { return LineHead{}; }
inline size_t LineBlockBytes(const ProcData &d, const LineHead &) {
    return d.dwLineBytes != 0 ? d.dwLineBytes : 1;
}
inline void PrepareLineDecoder(const ProcData &, const LineHead &) {}
inline DeliverFn DeliveryOf(const ProcData &) { return &DeliverLines<&DecodeLinePerPixel>; }

#else

// ---- Shared steps -----------------------------------------------------------

// Bytes of the reader's buffer that can be handed out without a refill.
inline uint32_t BufferedBytes(const CharObject *h) {
    return h->wAvail > 0 ? static_cast<uint32_t>(h->wAvail) : 0;
}

inline void ConsumeBuffered(CharObject *h, uint32_t n) {
    h->pCur += n;
    h->wAvail = static_cast<int16_t>(h->wAvail - static_cast<int32_t>(n));
}

inline uint32_t SamplesPerPixel(const ProcData &d) { return IsColourFormat(d.dwFormat) ? 3 : 1; }

// 8-bit lines are not cleared up front (every byte is written); when a pixel
// fails, the rest of the line is cleared so that the buffer holds what the
// per-pixel loop would have left in it.
inline bool FailLineAt(const ProcData &d, uint32_t x) {
    if (d.wBits == 8) {
        const uint32_t nDone = x * SamplesPerPixel(d);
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

// Two raster bytes as one native 16-bit load: the index of the pair table,
// which is filled through the same load whatever the byte order.
inline uint16_t LoadPair(const uint8_t *p) {
    uint16_t w;
    memcpy(&w, p, 2);
    return w;
}

// Two-byte sample, clamped and scaled: with k = 24 + ceil(log2 max),
// n * ceil(2^k / max) >> k equals n / max truncated for every n = v * outmax
// below 2^24, because the rounding of the reciprocal adds less than
// n / 2^k < 1 / max to the quotient. The two factors are folded into one:
// v * (outmax * reciprocal) is the same product, below 2^49.
struct WideScale {
    uint32_t dwMax;
    uint64_t qwFactor; // outmax * ceil(2^nShift / max)
    unsigned nShift;
    explicit WideScale(const LineTables &t)
        : dwMax(t.head.dwMax), qwFactor(t.head.qwWideFactor), nShift(t.head.bWideShift) {}
    uint8_t operator()(const uint8_t *p) const {
        uint32_t v = static_cast<uint32_t>(p[0]) << 8 | p[1];
        if (v > dwMax) v = dwMax;
        return static_cast<uint8_t>(v * qwFactor >> nShift);
    }
};

// The pair-table entry of two raster bytes, from the byte table and head:
// the two scaled bytes as a native 16-bit store, the two 4-bit pixels
// packed, or the scaled two-byte sample.
using PairFn = uint16_t (*)(const LineTables &t, const uint8_t *pTwo);

uint16_t PairOfBytes(const LineTables &t, const uint8_t *pTwo) {
    const uint8_t ab[2] = {t.abByte[pTwo[0]], t.abByte[pTwo[1]]};
    return LoadPair(ab);
}

uint16_t PairOfNibbles(const LineTables &t, const uint8_t *pTwo) {
    uint8_t b = 0;
    PackPixel<4>(&b, 0, t.abByte[pTwo[0]]);
    PackPixel<4>(&b, 1, t.abByte[pTwo[1]]);
    return b;
}

uint16_t PairOfWide(const LineTables &t, const uint8_t *pTwo) { return WideScale(t)(pTwo); }

// ---- Raw lines (P5, P6) ------------------------------------------------------
// A kernel turns n whole samples at pIn (in the reader's buffer) into the
// line from sample x on; a bulk step inside a kernel does as many samples
// as it can at once into pOut and returns how many, the kernel the rest.

using RawKernel = void (*)(const uint8_t *pIn, uint8_t *pLine, uint32_t x, uint32_t n,
                           const LineTables &t);
using BulkStep = uint32_t (*)(const uint8_t *pIn, uint8_t *pOut, uint32_t n, const LineTables &t);

// Runs of whole pixels of kSampleBytes-byte samples go to the kernel; the
// straddling pixel goes to the per-pixel decoder.
template <RawKernel kKernel, unsigned kSampleBytes>
bool DecodeRawLine(FilterProc *pProc) {
    ProcData &d = pProc->ProcData;
    CharObject *h = d.hChar;
    const LineTables &t = TablesOf(d);
    uint8_t *const pLine = d.pLineBuf;
    const uint32_t nSamples = SamplesPerPixel(d), nIn = kSampleBytes * nSamples, w = d.dwWidth;
    if (d.wBits != 8) memset(pLine, 0, d.dwLineBytes); // 1- and 4-bit pixels are OR-ed in
    for (uint32_t x = 0; x < w;) {
        uint32_t n = BufferedBytes(h) / nIn;
        if (n > w - x) n = w - x;
        if (n == 0) {
            if (!DecodePixelSlow(pProc, x)) return false;
            ++x;
            continue;
        }
        kKernel(h->pCur, pLine, x * nSamples, n * nSamples, t);
        ConsumeBuffered(h, n * nIn);
        x += n;
    }
    return true;
}

// Maximum value 255: scaled(v) == v, the raster is the line.
void CopySamples(const uint8_t *pIn, uint8_t *pLine, uint32_t x, uint32_t n, const LineTables &) {
    memcpy(pLine + x, pIn, n);
}

inline uint32_t NoBulk(const uint8_t *, uint8_t *, uint32_t, const LineTables &) { return 0; }

// One-byte samples below 255 into bytes: the bulk step, then the byte table.
template <BulkStep kBulk>
void ScaleBytes(const uint8_t *pIn, uint8_t *pLine, uint32_t x, uint32_t n, const LineTables &t) {
    uint8_t *const pOut = pLine + x;
    uint32_t i = kBulk(pIn, pOut, n, t);
#pragma GCC unroll 8
    for (; i < n; ++i) pOut[i] = t.abByte[pIn[i]];
}

// Two samples per lookup, stored as the native 16-bit entry.
uint32_t BytesByPairs(const uint8_t *pIn, uint8_t *pOut, uint32_t n, const LineTables &t) {
    uint32_t i = 0;
#pragma GCC unroll 4
    for (; i + 1 < n; i += 2) {
        const uint16_t w = t.awPair[LoadPair(pIn + i)];
        memcpy(pOut + i, &w, 2);
    }
    return i;
}

// One-byte samples of maximum value 2..15 into 4-bit pixels. The bulk step
// starts on a whole output byte.
template <BulkStep kBulk>
void PackNibbles(const uint8_t *pIn, uint8_t *pLine, uint32_t x, uint32_t n, const LineTables &t) {
    uint32_t i = 0;
    if (x & 1) PackPixel<4>(pLine, x, t.abByte[pIn[i++]]);
    i += kBulk(pIn + i, pLine + (x + i) / 2, n - i, t);
    for (; i + 1 < n; i += 2) pLine[(x + i) / 2] = static_cast<uint8_t>(PairOfNibbles(t, pIn + i));
    if (i < n) PackPixel<4>(pLine, x + i, t.abByte[pIn[i]]);
}

// The 4-bit pair-table path (this step and its table) is reached only where
// no exact SSE2 lane recipe exists: never on x86_64 today, where SSE2 has
// one for every maximum value 2..15; on i386, whose build has no SSE2
// kernels, always (for every image large enough to repay the table). Only
// the i386 suite reaches it.
uint32_t NibblesByPairs(const uint8_t *pIn, uint8_t *pOut, uint32_t n, const LineTables &t) {
    const uint32_t nPairs = n / 2;
#pragma GCC unroll 4
    for (uint32_t k = 0; k < nPairs; ++k)
        pOut[k] = static_cast<uint8_t>(t.awPair[LoadPair(pIn + 2 * k)]);
    return 2 * nPairs;
}

// Eight one-byte samples of maximum value 1 as one output byte: a byte
// becomes 1 when it is not 0 (clamp), the first sample in the high bit.
// Where registers are 32 bits wide, two halves of four.
#if UINTPTR_MAX > 0xFFFFFFFFu
inline uint8_t PackEightNonZero(const uint8_t *p) {
    uint64_t q;
    memcpy(&q, p, 8);
    const uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    const uint64_t nz = (((q & kLow7) + kLow7) | q) & ~kLow7; // bit 7 of each byte
    // Bit 8k (sample k) moves to bit 63 - k; the partial products never meet.
    return static_cast<uint8_t>(((nz >> 7) * 0x8040201008040201ull) >> 56);
}
#else
inline uint32_t PackFourNonZero(const uint8_t *p) {
    uint32_t q;
    memcpy(&q, p, 4);
    const uint32_t kLow7 = 0x7F7F7F7Fu;
    const uint32_t nz = (((q & kLow7) + kLow7) | q) & ~kLow7; // bit 7 of each byte
    // Bit 8k (sample k) moves to bit 31 - k; the partial products never meet.
    return ((nz >> 7) * 0x80402010u) >> 28;
}
inline uint8_t PackEightNonZero(const uint8_t *p) {
    return static_cast<uint8_t>(PackFourNonZero(p) << 4 | PackFourNonZero(p + 4));
}
#endif

// Maximum value 1 into 1-bit pixels: scaled(v) is v != 0.
void PackBits(const uint8_t *pIn, uint8_t *pLine, uint32_t x, uint32_t n, const LineTables &) {
    uint32_t i = 0;
    for (; i < n && (x + i) % 8 != 0; ++i) PackPixel<1>(pLine, x + i, pIn[i] != 0);
    for (; i + 8 <= n; i += 8) pLine[(x + i) / 8] = PackEightNonZero(pIn + i);
    for (; i < n; ++i) PackPixel<1>(pLine, x + i, pIn[i] != 0);
}

// Two-byte samples (maximum value above 255) into bytes.
void ScaleWide(const uint8_t *pIn, uint8_t *pLine, uint32_t x, uint32_t n, const LineTables &t) {
    const WideScale scale(t);
    uint8_t *const pOut = pLine + x;
    for (uint32_t i = 0; i < n; ++i) pOut[i] = scale(pIn + 2 * i);
}

void ScaleWideByPairs(const uint8_t *pIn, uint8_t *pLine, uint32_t x, uint32_t n,
                      const LineTables &t) {
    uint8_t *const pOut = pLine + x;
#pragma GCC unroll 4
    for (uint32_t i = 0; i < n; ++i) pOut[i] = static_cast<uint8_t>(t.awPair[LoadPair(pIn + 2 * i)]);
}

#if defined(__SSE2__)
// One-byte samples sixteen at a time in 16-bit lanes, through the recipe
// found at open (clamp with an unsigned byte minimum first).
struct LaneScale {
    __m128i max, mul, pre, post;
    explicit LaneScale(const LineTables &t)
        : max(_mm_set1_epi8(static_cast<char>(t.head.dwMax))),
          mul(_mm_set1_epi16(static_cast<short>(t.head.wLaneMul))),
          pre(_mm_cvtsi32_si128(t.head.bLanePre)), post(_mm_cvtsi32_si128(t.head.bLanePost)) {}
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

// Whole groups of sixteen samples into bytes.
uint32_t BytesInLanes(const uint8_t *pIn, uint8_t *pOut, uint32_t n, const LineTables &t) {
    const LaneScale k(t);
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pOut + i), k.Sixteen(pIn + i));
    return i;
}

// Whole groups of sixteen samples into eight bytes of 4-bit pixels.
uint32_t NibblesInLanes(const uint8_t *pIn, uint8_t *pOut, uint32_t n, const LineTables &t) {
    const LaneScale k(t);
    uint32_t i = 0;
    for (; i + 32 <= n; i += 32)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pOut + i / 2),
                         _mm_packus_epi16(k.NibblePairs(pIn + i), k.NibblePairs(pIn + i + 16)));
    if (i + 16 <= n) {
        const __m128i w = k.NibblePairs(pIn + i);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(pOut + i / 2), _mm_packus_epi16(w, w));
        i += 16;
    }
    return i;
}
#endif

// ---- Bitmap rows (P4) --------------------------------------------------------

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

// Each row is ceil(width / 8) whole bytes, copied, with the fill bits of
// the last one cleared. The byte behind a refill is read as the per-pixel
// decoder reads it (one vxgetc; at end of data bCurByte 255 and the first of
// its eight pixels taken); the bit reader is left as that decoder leaves it.
bool DecodeBitmapRow(FilterProc *pProc) {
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

// ---- Plain lines (P1, P2, P3) -----------------------------------------------

// A span of the reader's buffer as a byte source of the token rules: it
// ends where the buffered bytes end, and so does a comment that reaches it.
struct SpanBytes {
    const uint8_t *p;
    const uint8_t *pEnd;
    int32_t Next() { return p != pEnd ? *p++ : -1; }
    static constexpr bool StopsAfterComment(int32_t c) { return c < 0; }
};

// The common plain sample, eight bytes at once: one to seven decimal digits
// right at p, then whitespace. False (nothing consumed) for anything else,
// which the token rules then read byte by byte.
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

// One plain sample read from [p, pEnd) as dwGetInt reads it: one character
// (one-character mode) or a whole number with its terminator. Null when the
// scan would need a byte past pEnd; nothing is consumed then.
inline const uint8_t *ScanPlainSample(const uint8_t *p, const uint8_t *pEnd, bool bOneChar,
                                      uint32_t &v) {
    if (!bOneChar && pEnd - p >= 8 && ScanDecimalWord(p, v, p)) return p;
    SpanBytes in{p, pEnd};
    const int32_t c = FirstNonWhite(in);
    if (c < 0) return nullptr;
    WrappedNumber n;
    n.First(c);
    if (!bOneChar && !ReadDigits(in, n)) return nullptr;
    v = n.dwValue;
    return in.p;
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

// The scaling of plain samples: through the byte table up to a maximum
// value of 255 (a sample above 255 is above the maximum), Scale itself
// above that.
template <bool kWide>
struct PlainScale {
    const uint8_t *pTable;
    uint32_t dwOutMax;
    PlainScale(const ProcData &d, const LineTables &t) : pTable(t.abByte), dwOutMax(d.dwOutMax) {}
    uint32_t operator()(uint32_t v) const { return v > 255 ? dwOutMax : pTable[v]; }
};
template <>
struct PlainScale<true> {
    const ProcData &d;
    PlainScale(const ProcData &dd, const LineTables &) : d(dd) {}
    uint32_t operator()(uint32_t v) const { return Scale(d, v); }
};

// A pixel whose numbers all lie in the buffer is scanned there and
// committed at once; any other goes through the per-pixel decoder. One
// instance per layout (samples per pixel, output bits, scaling) keeps the
// loop tight.
template <unsigned kSamples, unsigned kBits, bool kWide>
bool DecodePlainLine(FilterProc *pProc) {
    ProcData &d = pProc->ProcData;
    CharObject *h = d.hChar;
    const PlainScale<kWide> scale(d, TablesOf(d));
    const uint32_t dwWidth = d.dwWidth;
    uint8_t *const pLine = d.pLineBuf;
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
        if constexpr (kSamples == 3)
            PackPixel<24>(pLine, x, PackRgb(scale(av[0]), scale(av[1]), scale(av[2])));
        else
            PackPixel<kBits>(pLine, x, scale(av[0]));
    }
    ConsumeBuffered(h, static_cast<uint32_t>(p - h->pCur));
    return true;
}

// ---- The decoders and their choice --------------------------------------------

enum DecoderId : uint8_t {
    kBitmapRows,       // P4: rows copied
    kPlainBits,        // P1, and P2 of maximum value 1
    kPlainNibbles,     // P2, maximum value 2..15
    kPlainGrey,        // P2, 16..255
    kPlainGreyWide,    // P2, above 255
    kPlainRgb,         // P3, up to 255
    kPlainRgbWide,     // P3, above 255
    kRawCopy,          // P5, P6 at 255
    kRawBits,          // P5 at 1
    kRawBytes,         // P5 16..254, P6 1..254: byte table
    kRawBytesPairs,    //   the same, two samples per lookup
    kRawNibbles,       // P5 2..15: byte table
    kRawNibblesPairs,  //   the same, two samples per lookup
    kRawWide,          // P5, P6 above 255: reciprocal multiply
    kRawWidePairs,     //   the same through the pair table
#if defined(__SSE2__)
    kRawBytesSse2,     // P5, P6 below 255 in 16-bit lanes
    kRawNibblesSse2,   // P5 2..15 in 16-bit lanes
#endif
    kDecoderCount
};

// The per-open tables a decoder reads, in the line block behind the line:
// the head alone, the byte table too, or the pair table as well.
enum class TableSet : uint8_t { kHead, kBytes, kPairs };

constexpr size_t kTableSetBytes[] = {offsetof(LineTables, abByte), offsetof(LineTables, awPair),
                                     sizeof(LineTables)};

// Fills the pair table from the byte table and head, one entry of kPair
// for each pair of raster bytes.
template <PairFn kPair>
void FillPairs(LineTables &t) {
    for (uint32_t v = 0; v < 65536; ++v) {
        const uint8_t ab[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        t.awPair[LoadPair(ab)] = kPair(t, ab);
    }
}

using FillFn = void (*)(LineTables &t);

struct LineDecoder {
    DecoderId eId;         // its own index in kDecoders
    DeliverFn pfnDeliver;
    TableSet eTables;
    FillFn pfnFillPairs;   // TableSet::kPairs: what the pair table holds
};

constexpr LineDecoder kDecoders[] = {
    {kBitmapRows, &DeliverLines<&DecodeBitmapRow>, TableSet::kHead, nullptr},
    {kPlainBits, &DeliverLines<&DecodePlainLine<1, 1, false>>, TableSet::kBytes, nullptr},
    {kPlainNibbles, &DeliverLines<&DecodePlainLine<1, 4, false>>, TableSet::kBytes, nullptr},
    {kPlainGrey, &DeliverLines<&DecodePlainLine<1, 8, false>>, TableSet::kBytes, nullptr},
    {kPlainGreyWide, &DeliverLines<&DecodePlainLine<1, 8, true>>, TableSet::kHead, nullptr},
    {kPlainRgb, &DeliverLines<&DecodePlainLine<3, 8, false>>, TableSet::kBytes, nullptr},
    {kPlainRgbWide, &DeliverLines<&DecodePlainLine<3, 8, true>>, TableSet::kHead, nullptr},
    {kRawCopy, &DeliverLines<&DecodeRawLine<&CopySamples, 1>>, TableSet::kHead, nullptr},
    {kRawBits, &DeliverLines<&DecodeRawLine<&PackBits, 1>>, TableSet::kHead, nullptr},
    {kRawBytes, &DeliverLines<&DecodeRawLine<&ScaleBytes<&NoBulk>, 1>>, TableSet::kBytes, nullptr},
    {kRawBytesPairs, &DeliverLines<&DecodeRawLine<&ScaleBytes<&BytesByPairs>, 1>>, TableSet::kPairs,
     &FillPairs<&PairOfBytes>},
    {kRawNibbles, &DeliverLines<&DecodeRawLine<&PackNibbles<&NoBulk>, 1>>, TableSet::kBytes,
     nullptr},
    {kRawNibblesPairs, &DeliverLines<&DecodeRawLine<&PackNibbles<&NibblesByPairs>, 1>>,
     TableSet::kPairs, &FillPairs<&PairOfNibbles>},
    {kRawWide, &DeliverLines<&DecodeRawLine<&ScaleWide, 2>>, TableSet::kHead, nullptr},
    {kRawWidePairs, &DeliverLines<&DecodeRawLine<&ScaleWideByPairs, 2>>, TableSet::kPairs,
     &FillPairs<&PairOfWide>},
#if defined(__SSE2__)
    {kRawBytesSse2, &DeliverLines<&DecodeRawLine<&ScaleBytes<&BytesInLanes>, 1>>, TableSet::kBytes,
     nullptr},
    {kRawNibblesSse2, &DeliverLines<&DecodeRawLine<&PackNibbles<&NibblesInLanes>, 1>>,
     TableSet::kBytes, nullptr},
#endif
};

constexpr bool DecodersInOrder() {
    if (sizeof(kDecoders) / sizeof(kDecoders[0]) != kDecoderCount) return false;
    for (unsigned i = 0; i < kDecoderCount; ++i)
        if (kDecoders[i].eId != i ||
            (kDecoders[i].eTables == TableSet::kPairs) != (kDecoders[i].pfnFillPairs != nullptr))
            return false;
    return true;
}
static_assert(DecodersInOrder(), "each decoder at its id, a pair filler exactly where pairs are");

// Kernel sets by instruction set, each tier including those before it. A
// build with kernels beyond its compiled tier asks the CPU (cpuid) for the
// tier in CpuTierAtOpen.
enum class CpuTier : uint8_t { kBaseline, kSse2 };

inline CpuTier CpuTierAtOpen() {
#if defined(__SSE2__)
    return CpuTier::kSse2;
#else
    return CpuTier::kBaseline;
#endif
}

// Maximum values by how raw samples are read: below 255, 255 (one byte
// copied), above 255 (two bytes).
enum class MaxClass : uint8_t { kAny, kNarrow, kFull, kWide };

constexpr MaxClass ClassOfMax(uint32_t dwMaxVal) {
    return dwMaxVal < 255 ? MaxClass::kNarrow : dwMaxVal == 255 ? MaxClass::kFull : MaxClass::kWide;
}

// What a rule asks of the stream beyond its shape.
enum class Needs : uint8_t {
    kNothing,
    kLaneRecipe, // an exact 16-bit lane recipe for the maximum value
    kManySamples // an image large enough to repay filling the pair table
};

constexpr uint8_t FormatBit(unsigned n) { return static_cast<uint8_t>(1u << n); }

struct DecoderRule {
    uint8_t bFormats; // FormatBit(n) for each Pn taken
    uint8_t bBits;    // output bits per sample; 0 for any
    MaxClass eMax;
    CpuTier eTier;    // the least tier its kernels need
    Needs eNeeds;
    DecoderId eId;
};

constexpr uint8_t kRawFormats = FormatBit(5) | FormatBit(6);

// The first rule that fits decides. A kernel for another CPU tier is an
// entry of kDecoders and a rule above the one it outruns.
constexpr DecoderRule kRules[] = {
    {FormatBit(4), 0, MaxClass::kAny, CpuTier::kBaseline, Needs::kNothing, kBitmapRows},
    {FormatBit(1) | FormatBit(2), 1, MaxClass::kAny, CpuTier::kBaseline, Needs::kNothing, kPlainBits},
    {FormatBit(2), 4, MaxClass::kAny, CpuTier::kBaseline, Needs::kNothing, kPlainNibbles},
    {FormatBit(2), 8, MaxClass::kWide, CpuTier::kBaseline, Needs::kNothing, kPlainGreyWide},
    {FormatBit(2), 8, MaxClass::kAny, CpuTier::kBaseline, Needs::kNothing, kPlainGrey},
    {FormatBit(3), 8, MaxClass::kWide, CpuTier::kBaseline, Needs::kNothing, kPlainRgbWide},
    {FormatBit(3), 8, MaxClass::kAny, CpuTier::kBaseline, Needs::kNothing, kPlainRgb},
    {kRawFormats, 8, MaxClass::kWide, CpuTier::kBaseline, Needs::kManySamples, kRawWidePairs},
    {kRawFormats, 8, MaxClass::kWide, CpuTier::kBaseline, Needs::kNothing, kRawWide},
    {kRawFormats, 8, MaxClass::kFull, CpuTier::kBaseline, Needs::kNothing, kRawCopy},
    {FormatBit(5), 1, MaxClass::kAny, CpuTier::kBaseline, Needs::kNothing, kRawBits},
#if defined(__SSE2__)
    {FormatBit(5), 4, MaxClass::kAny, CpuTier::kSse2, Needs::kLaneRecipe, kRawNibblesSse2},
#endif
    {FormatBit(5), 4, MaxClass::kAny, CpuTier::kBaseline, Needs::kManySamples, kRawNibblesPairs},
    {FormatBit(5), 4, MaxClass::kAny, CpuTier::kBaseline, Needs::kNothing, kRawNibbles},
#if defined(__SSE2__)
    {kRawFormats, 8, MaxClass::kNarrow, CpuTier::kSse2, Needs::kLaneRecipe, kRawBytesSse2},
#endif
    {kRawFormats, 8, MaxClass::kNarrow, CpuTier::kBaseline, Needs::kManySamples, kRawBytesPairs},
    {kRawFormats, 8, MaxClass::kNarrow, CpuTier::kBaseline, Needs::kNothing, kRawBytes},
};

constexpr bool RuleFits(const DecoderRule &r, uint32_t dwFormat, uint16_t wBits, MaxClass eMax,
                        CpuTier eTier) {
    return (r.bFormats & FormatBit(dwFormat)) != 0 && (r.bBits == 0 || r.bBits == wBits) &&
           (r.eMax == MaxClass::kAny || r.eMax == eMax) && r.eTier <= eTier;
}

// Every header the open accepts finds a baseline rule that needs nothing.
constexpr bool EveryStreamHasADecoder() {
    constexpr uint32_t kMaxVals[] = {1, 2, 15, 16, 254, 255, 256, VW_MAX_RAW_MAXVAL,
                                     VW_MAX_RAW_MAXVAL + 1};
    for (uint32_t f = 1; f <= 6; ++f)
        for (uint32_t m : kMaxVals) {
            if (IsRawFormat(f) && m > VW_MAX_RAW_MAXVAL) continue;
            const uint32_t dwMax = IsBitmapFormat(f) ? 1 : m;
            const uint16_t wBits = ChooseBits(f, dwMax);
            bool bFound = false;
            for (const DecoderRule &r : kRules)
                bFound = bFound || (r.eNeeds == Needs::kNothing &&
                                    RuleFits(r, f, wBits, ClassOfMax(dwMax), CpuTier::kBaseline));
            if (!bFound) return false;
        }
    return true;
}
static_assert(EveryStreamHasADecoder(), "a fallback rule for every accepted header");

// Looks for a pre-shift, multiplier and post-shift that give scaled(v) for
// every one-byte sample; v << 8 stays below 2^16 for every maximum value
// up to 255. Checked against Scale itself, so the lane kernels are exact
// or unused.
bool FindLaneRecipe(const ProcData &d, LineHead &head) {
    const uint32_t dwMax = d.dwMaxVal;
    for (uint32_t pre = 0; pre <= 8; ++pre) {
        for (uint32_t post = 0; post < 16; ++post) {
            const uint64_t qwMul = ((uint64_t{d.dwOutMax} << (16 + post - pre)) + dwMax - 1) / dwMax;
            if (qwMul > 0xFFFF) continue;
            uint32_t v = 0;
            while (v <= dwMax && ((v << pre) * qwMul >> 16 >> post) == Scale(d, v)) ++v;
            if (v <= dwMax) continue;
            head.bLanePre = static_cast<uint8_t>(pre);
            head.bLanePost = static_cast<uint8_t>(post);
            head.wLaneMul = static_cast<uint16_t>(qwMul);
            return true;
        }
    }
    return false;
}

// Filling the pair table costs about what 64K samples cost to decode
// through the byte table; smaller images do without it.
bool RepaysPairTable(const ProcData &d) {
    const uint64_t qwSamples = uint64_t{d.dwWidth} * d.dwHeight * SamplesPerPixel(d);
    return qwSamples >= (uint64_t{1} << 17);
}

// The decoder of one open stream, from the header just read, with what its
// kernels need besides the tables.
LineHead PlanLineDecoder(const ProcData &d) {
    LineHead head{};
    head.dwMax = d.dwMaxVal;
    if (IsRawFormat(d.dwFormat) && d.dwMaxVal > 255) { // two-byte samples up to VW_MAX_RAW_MAXVAL
        unsigned l = 0; // ceil(log2(max))
        while ((1u << l) < d.dwMaxVal) ++l;
        head.bWideShift = static_cast<uint8_t>(24 + l);
        head.qwWideFactor =
            d.dwOutMax * (((uint64_t{1} << head.bWideShift) + d.dwMaxVal - 1) / d.dwMaxVal);
    }
    const MaxClass eMax = ClassOfMax(d.dwMaxVal);
    const CpuTier eTier = CpuTierAtOpen();
    for (const DecoderRule &r : kRules) {
        if (!RuleFits(r, d.dwFormat, d.wBits, eMax, eTier)) continue;
        if (r.eNeeds == Needs::kLaneRecipe && !FindLaneRecipe(d, head)) continue;
        if (r.eNeeds == Needs::kManySamples && !RepaysPairTable(d)) continue;
        head.bDecoder = r.eId;
        break;
    }
    return head;
}

// The tables of the planned decoder, filled in place.
void FillLineTables(const ProcData &d, const LineHead &head, LineTables &t) {
    t.head = head;
    const LineDecoder &dec = kDecoders[head.bDecoder];
    if (dec.eTables == TableSet::kHead) return;
    for (uint32_t v = 0; v < 256; ++v) t.abByte[v] = static_cast<uint8_t>(Scale(d, v));
    if (dec.eTables == TableSet::kPairs) dec.pfnFillPairs(t);
}

inline DeliverFn DeliveryOf(const ProcData &d) {
    return kDecoders[TablesOf(d).head.bDecoder].pfnDeliver;
}

// The line block for a planned decoder: the line and the tables it reads.
inline size_t LineBlockBytes(const ProcData &d, const LineHead &head) {
    const TableSet eTables = kDecoders[head.bDecoder].eTables;
    return TablesOffset(d.dwLineBytes) + kTableSetBytes[static_cast<unsigned>(eTables)];
}

// The tables of a stream just opened, in its line block.
inline void PrepareLineDecoder(const ProcData &d, const LineHead &head) {
    FillLineTables(d, head, TablesOf(d));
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
    const bool bNumberLeftRange = ReadHeader(pProc); // GetPbmHeader, and what it noted
    if (d.wError != 0) return -1;
    // The limits and an out-of-range header number refuse without a report.
    if (VwHeaderRefusal(&d) != VW_REFUSAL_NONE || bNumberLeftRange) return -1;
    // Set only for a header that passed, before the allocation: VwOpenRefusal
    // tells a failed allocation from the header-number refusal by it.
    d.bMask = static_cast<uint8_t>(255u >> (8 - d.wBits));
    d.dwLineBytes = dwCalcBytesPerLine(pProc);
    const LineHead head = PlanLineDecoder(d);
    void *pBuf = malloc(LineBlockBytes(d, head));
    if (pBuf == nullptr) return -1;
    d.hLineBuf = pBuf;
    d.pLineBuf = static_cast<uint8_t *>(pBuf);
    PrepareLineDecoder(d, head);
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
    return DeliveryOf(d)(pProc);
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
