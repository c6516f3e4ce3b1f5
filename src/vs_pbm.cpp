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
#if defined(__i386__) || defined(__x86_64__)
#define VS_PBM_X86 1
#include <immintrin.h>
#include <cpuid.h>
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

// One allocation: the fields, padded to 32 bytes, then the buffer.
// Invariant while dwValid > 0 and wAvail >= 0: pCur == abBuf + dwValid -
// wAvail. The reported position is always dwBufPos + dwValid - wAvail.
//
// The pad puts the buffer on a 16-byte boundary of the allocation (malloc
// gives 16): the host's read copies into it, and i386's C library copies
// into a destination misaligned against its source by shifting each 16
// bytes into place, at a fraction of its aligned speed (with the buffer
// aligned, most formats decode 5 to 25 % faster there). The fields stay in
// front, at offsets of one byte, as every read site addresses them.
struct CharObject {
    const uint8_t *pCur;     // the next byte to hand out
    BlockHandle    hBlock;   // the host's file object; never closed here
    uint32_t       dwValid;  // bytes the last refill placed, 0..2048
    uint32_t       dwBufPos; // stream position of abBuf[0]
    int16_t        wAvail;   // bytes not yet handed out; below 0 once spent
    bool           bReadFailed; // the last refill's host read reported failure
    uint8_t        abPad[32 - 2 * sizeof(void *) - 2 * sizeof(uint32_t) - sizeof(int16_t) -
                         sizeof(bool)];
    uint8_t        abBuf[kReaderBufSize];
};
static_assert(offsetof(CharObject, abBuf) == 32, "the buffer starts on a 16-byte boundary");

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
[[maybe_unused]] constexpr bool IsRawFormat(uint32_t f) { return f >= 4 && f <= 6; }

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
    uint8_t  bDecoder;       // the entry of the decoder table chosen at open
    uint8_t  bSampleDecoder; // plain lines in SIMD: the raw decoder whose kernel
                             // scales the samples scanned
    uint8_t  bWideShift;     // two-byte samples: v * qwWideFactor >> bWideShift
    uint8_t  bWideMulhiPost; // two-byte samples in lanes, where exact:
    uint16_t wWideMulhi;     //   scaled(v) == (min(v, max) * wWideMulhi >> 16) >> bWideMulhiPost
    uint16_t wByteWhole;     // one-byte samples in lanes: with m = min(v, max),
    uint16_t wByteFrac;      //   scaled(v) == m * wByteWhole + (m * wByteFrac >> 16)
    uint32_t dwWideRecip;    // two-byte samples in lanes: scaled(v) == m * dwWideRecip >> 32
    uint32_t dwMax;          // the header's maximum value
    uint64_t qwWideFactor;   // outmax * ceil(2^bWideShift / max)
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

// The line block: the line (at least one byte: a width-0 image still
// opens, and malloc(0) may be null), then the per-open tables.
inline size_t TablesOffset(uint32_t dwLineBytes) {
    const size_t n = dwLineBytes != 0 ? dwLineBytes : 1;
    return (n + alignof(LineTables) - 1) / alignof(LineTables) * alignof(LineTables);
}

inline LineTables &TablesOf(const ProcData &d) {
    return *reinterpret_cast<LineTables *>(d.pLineBuf + TablesOffset(d.dwLineBytes));
}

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
    uint8_t Of(uint32_t v) const {
        if (v > dwMax) v = dwMax;
        return static_cast<uint8_t>(v * qwFactor >> nShift);
    }
    uint8_t operator()(const uint8_t *p) const {
        return Of(static_cast<uint32_t>(p[0]) << 8 | p[1]);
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

// A pixel whose nIn bytes are not all in the buffer: its bytes read one by
// one as the per-pixel decoder reads them (every read made, even after one
// fails), then the kernel on the bytes gathered, which scales as that
// decoder does.
template <RawKernel kKernel>
bool DecodePixelAcrossRefill(ProcData &d, uint32_t x, uint32_t nSamples, uint32_t nIn,
                             const LineTables &t) {
    uint8_t abPixel[6]; // three samples of two bytes at most
    bool bFailed = false;
    for (uint32_t i = 0; i < nIn; ++i) {
        const int32_t c = vxgetc(d.hChar);
        bFailed = bFailed || c < 0;
        abPixel[i] = static_cast<uint8_t>(c);
    }
    if (bFailed) {
        d.wError = 1;
        return FailLineAt(d, x);
    }
    kKernel(abPixel, d.pLineBuf, x * nSamples, nSamples, t);
    return true;
}

// Runs of whole pixels of kSampleBytes-byte samples go to the kernel; a
// pixel that straddles a refill is read byte by byte.
template <RawKernel kKernel, unsigned kSampleBytes>
bool DecodeRawLine(FilterProc *pProc) {
    ProcData &d = pProc->ProcData;
    CharObject *h = d.hChar;
    const LineTables &t = TablesOf(d);
    uint8_t *const pLine = d.pLineBuf;
    const uint32_t nSamples = SamplesPerPixel(d), nIn = kSampleBytes * nSamples, w = d.dwWidth;
    if (d.wBits != 8) memset(pLine, 0, d.dwLineBytes); // 1- and 4-bit pixels are OR-ed in
    const uint32_t dwPerIn = 0x10000 / nIn + 1; // floor(b / nIn) == b * dwPerIn >> 16 for b <= 2048
    for (uint32_t x = 0; x < w;) {
        uint32_t n = BufferedBytes(h) * dwPerIn >> 16;
        if (n > w - x) n = w - x;
        if (n == 0) {
            if (!DecodePixelAcrossRefill<kKernel>(d, x, nSamples, nIn, t)) return false;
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

// The 4-bit pair-table path (this step and its table) serves CPUs without
// SSE2, and the builds capped below it, for images large enough to repay
// the table.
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

// Maximum value 1 into 1-bit pixels: scaled(v) is v != 0. The bulk step
// starts on a whole output byte.
template <BulkStep kBulk>
void PackBits(const uint8_t *pIn, uint8_t *pLine, uint32_t x, uint32_t n, const LineTables &t) {
    uint32_t i = 0;
    if (x % 8 != 0 && n >= 8) { // the rest of a started byte, from eight samples at once
        i = 8 - x % 8;
        pLine[x / 8] |= static_cast<uint8_t>(PackEightNonZero(pIn) >> (x % 8));
    }
    for (; i < n && (x + i) % 8 != 0; ++i) PackPixel<1>(pLine, x + i, pIn[i] != 0);
    i += kBulk(pIn + i, pLine + (x + i) / 8, n - i, t);
    for (; i + 8 <= n; i += 8) pLine[(x + i) / 8] = PackEightNonZero(pIn + i);
    if (i < n && n >= 8) { // the first pixels of a byte, from the last eight samples
        pLine[(x + i) / 8] = static_cast<uint8_t>(PackEightNonZero(pIn + n - 8) << (8 - (n - i)));
        i = n;
    }
    for (; i < n; ++i) PackPixel<1>(pLine, x + i, pIn[i] != 0);
}

// Two-byte samples (maximum value above 255) into bytes: the bulk step,
// then the reciprocal.
template <BulkStep kBulk>
void ScaleWide(const uint8_t *pIn, uint8_t *pLine, uint32_t x, uint32_t n, const LineTables &t) {
    const WideScale scale(t);
    uint8_t *const pOut = pLine + x;
    uint32_t i = kBulk(pIn, pOut, n, t);
    for (; i < n; ++i) pOut[i] = scale(pIn + 2 * i);
}

void ScaleWideByPairs(const uint8_t *pIn, uint8_t *pLine, uint32_t x, uint32_t n,
                      const LineTables &t) {
    uint8_t *const pOut = pLine + x;
#pragma GCC unroll 4
    for (uint32_t i = 0; i < n; ++i) pOut[i] = static_cast<uint8_t>(t.awPair[LoadPair(pIn + 2 * i)]);
}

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
    const WideScale wide;
    PlainScale(const ProcData &dd, const LineTables &t) : d(dd), wide(t) {}
    // The reciprocal up to the largest two-byte maximum value, Scale's
    // division only beyond it.
    uint32_t operator()(uint32_t v) const {
        return wide.dwMax <= VW_MAX_RAW_MAXVAL ? wide.Of(v) : Scale(d, v);
    }
};

// Pixels read in SIMD from the buffered bytes [p, pEnd), from pixel x of
// the line on and at most nPixels of them: how many, none when the bytes at
// p are for the scalar scanner; p moves past them.
using PlainRun = uint32_t (*)(const uint8_t *&p, const uint8_t *pEnd, uint8_t *pLine, uint32_t x,
                              uint32_t nPixels, const LineTables &t);

inline uint32_t NoRun(const uint8_t *&, const uint8_t *, uint8_t *, uint32_t, uint32_t,
                      const LineTables &) {
    return 0;
}

// A pixel whose numbers all lie in the buffer is scanned there and
// committed at once, by the SIMD run where it can; any other goes through
// the per-pixel decoder. One instance per layout (samples per pixel, output
// bits, scaling, run) keeps the loop tight.
template <unsigned kSamples, unsigned kBits, bool kWide, PlainRun kRun = &NoRun>
bool DecodePlainLine(FilterProc *pProc) {
    ProcData &d = pProc->ProcData;
    CharObject *h = d.hChar;
    const LineTables &t = TablesOf(d);
    const PlainScale<kWide> scale(d, t);
    const uint32_t dwWidth = d.dwWidth;
    uint8_t *const pLine = d.pLineBuf;
    if (kBits != 8) memset(pLine, 0, d.dwLineBytes);
    // The scan runs on a local cursor, written back to the reader before any
    // per-pixel step and at the end of the line.
    const uint8_t *p = h->pCur;
    const uint8_t *pEnd = p + BufferedBytes(h);
    for (uint32_t x = 0; x < dwWidth; ++x) {
        x += kRun(p, pEnd, pLine, x, dwWidth - x, t);
        if (x == dwWidth) break;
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

// ---- Kernels by instruction set ------------------------------------------------
// The kernels below are compiled for one instruction set each, through their
// own target attribute, so that the rest of the filter (on i386: all of it
// that runs on a CPU without SSE2) needs nothing beyond the target's
// baseline. The open asks which tier this CPU has; a build may cap it
// (VS_PBM_MAX_TIER, for tests).
//
// Each kernel is written out once per vector width, 16-byte windows for
// SSE2 and SSSE3 and 32-byte ones for AVX2, with the same steps under the
// same names: an intrinsic only inlines into a function compiled for its
// instruction set, and a target attribute cannot follow a template
// argument, so one generic body would cost a call per vector step. We
// value the speed higher here; a change to a step in one width belongs in
// the other, and the tier tests compare every tier with the per-pixel build.

enum class CpuTier : uint8_t { kBaseline, kSse2, kSsse3, kAvx2 };

#ifndef VS_PBM_MAX_TIER
#define VS_PBM_MAX_TIER 3
#endif
static_assert(VS_PBM_MAX_TIER >= 0 && VS_PBM_MAX_TIER <= 3, "a tier from 0 (baseline) to 3 (AVX2)");

struct CpuFeatures {
    CpuTier eTier;
    bool bFastPext; // BMI2 pext in a few cycles
};

// pext and pdep are microcoded, tens of cycles, on AMD families 15h to 18h
// (Bulldozer to Zen 2, and Hygon); Intel's BMI2 parts are family 6.
constexpr bool PextIsSlow(uint32_t dwLeaf1Eax) {
    const uint32_t nBase = dwLeaf1Eax >> 8 & 0xF;
    const uint32_t nFamily = nBase == 0xF ? nBase + (dwLeaf1Eax >> 20 & 0xFF) : nBase;
    return nFamily >= 0x15 && nFamily <= 0x18;
}

#if VS_PBM_X86
// The extended register state the OS saves (XCR0): AVX needs the SSE and
// AVX halves (bits 1 and 2). Only asked when CPUID says OSXSAVE.
inline uint32_t SavedStateMask() {
    uint32_t dwEax, dwEdx;
    __asm__("xgetbv" : "=a"(dwEax), "=d"(dwEdx) : "c"(0));
    return dwEax;
}
#endif

// Asked at every open that has a kernel beyond the baseline to choose (the
// filter keeps no state of its own between streams): three CPUID leaves,
// 0, 1 and 7, and XGETBV. On i386 __get_cpuid_max first checks that the
// CPU has CPUID at all.
CpuFeatures CpuAtOpen() {
    CpuFeatures f{CpuTier::kBaseline, false};
#if VS_PBM_X86
    const unsigned nMaxLeaf = __get_cpuid_max(0, nullptr);
    if (nMaxLeaf < 1) return f;
    unsigned a1, b1, c1, d1;
    __cpuid(1, a1, b1, c1, d1);
    if ((d1 & bit_SSE2) == 0) return f;
    f.eTier = CpuTier::kSse2;
    if ((c1 & bit_SSSE3) != 0 && (c1 & bit_POPCNT) != 0) {
        f.eTier = CpuTier::kSsse3;
        const bool bAvxSaved = (c1 & bit_OSXSAVE) != 0 && (c1 & bit_AVX) != 0 &&
                               (SavedStateMask() & 6) == 6;
        if (bAvxSaved && nMaxLeaf >= 7) {
            unsigned a7, b7, c7, d7;
            __cpuid_count(7, 0, a7, b7, c7, d7);
            if ((b7 & bit_AVX2) != 0 && (b7 & bit_BMI) != 0) {
                f.eTier = CpuTier::kAvx2;
                f.bFastPext = (b7 & bit_BMI2) != 0 && !PextIsSlow(a1);
            }
        }
    }
    if (f.eTier > static_cast<CpuTier>(VS_PBM_MAX_TIER))
        f.eTier = static_cast<CpuTier>(VS_PBM_MAX_TIER);
    if (f.eTier != CpuTier::kAvx2) f.bFastPext = false;
#endif
    return f;
}

#if VS_PBM_X86
// ---- Raw kernels in SIMD ---------------------------------------------------------
// Bulk steps: as many samples as the vector groups cover, from pIn to pOut;
// they return the count done and the caller's kernel does the rest through
// the byte table or the scalar recipe. A step goes over whole groups and
// ends, when samples are left, with one more group that ends at the last
// sample and overlaps the one before: it writes where it does not read, so
// the overlap is recomputed alike.
//
// One-byte samples are clamped with an unsigned byte minimum, then scaled
// in 16-bit lanes as m * wByteWhole + (m * wByteFrac >> 16): with
// R = ceil(outmax * 2^16 / max) split into those two halves this is
// floor(m * R / 2^16), exact for m <= max <= 255 because the rounding of R
// adds less than m / 2^16 < 1 / max. Two-byte samples: floor(m * R / 2^32)
// with R = ceil(255 * 2^32 / max) (exact for m <= max < 2^16 by the same
// bound), formed in 16-bit lanes from R's halves as hi(m * Rhi) plus the
// carry out of lo(m * Rhi) + hi(m * Rlo); or, where the open found it exact,
// one multiply-high and a shift.

#define VS_PBM_SSE2 __attribute__((target("sse2")))
#define VS_PBM_SSSE3 __attribute__((target("ssse3,popcnt")))
#define VS_PBM_AVX2 __attribute__((target("avx2,bmi,popcnt")))
#define VS_PBM_AVX2_PEXT __attribute__((target("avx2,bmi,bmi2,popcnt")))
#define VS_PBM_INLINE __attribute__((always_inline)) inline

// Vector loads and stores of any alignment.
VS_PBM_SSE2 VS_PBM_INLINE __m128i Load16(const uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
VS_PBM_SSE2 VS_PBM_INLINE void Store16(uint8_t *p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}
VS_PBM_SSE2 VS_PBM_INLINE __m128i Load8(const uint8_t *p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}
VS_PBM_SSE2 VS_PBM_INLINE void Store8(uint8_t *p, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
}
VS_PBM_AVX2 VS_PBM_INLINE __m256i Load32(const uint8_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}
VS_PBM_AVX2 VS_PBM_INLINE void Store32(uint8_t *p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}

// ---- One-byte samples into bytes ----

struct ByteLanesSse2 {
    __m128i max, whole, frac;
    VS_PBM_SSE2 explicit ByteLanesSse2(const LineHead &h)
        : max(_mm_set1_epi8(static_cast<char>(h.dwMax))),
          whole(_mm_set1_epi16(static_cast<short>(h.wByteWhole))),
          frac(_mm_set1_epi16(static_cast<short>(h.wByteFrac))) {}
    // m in 16-bit lanes, scaled
    VS_PBM_SSE2 VS_PBM_INLINE __m128i Scale(__m128i m) const {
        return _mm_add_epi16(_mm_mullo_epi16(m, whole), _mm_mulhi_epu16(m, frac));
    }
    // 16 samples to 16 bytes
    VS_PBM_SSE2 VS_PBM_INLINE void Group(const uint8_t *pIn, uint8_t *pOut) const {
        const __m128i m = _mm_min_epu8(Load16(pIn), max), z = _mm_setzero_si128();
        Store16(pOut,
                _mm_packus_epi16(Scale(_mm_unpacklo_epi8(m, z)), Scale(_mm_unpackhi_epi8(m, z))));
    }
};

VS_PBM_SSE2 uint32_t ScaleBytesSse2(const uint8_t *pIn, uint8_t *pOut, uint32_t n,
                                    const LineTables &t) {
    if (n < 16) return 0;
    const ByteLanesSse2 k(t.head);
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16) k.Group(pIn + i, pOut + i);
    if (i < n) k.Group(pIn + n - 16, pOut + n - 16);
    return n;
}

struct ByteLanesAvx2 {
    __m256i max, whole, frac;
    VS_PBM_AVX2 explicit ByteLanesAvx2(const LineHead &h)
        : max(_mm256_set1_epi8(static_cast<char>(h.dwMax))),
          whole(_mm256_set1_epi16(static_cast<short>(h.wByteWhole))),
          frac(_mm256_set1_epi16(static_cast<short>(h.wByteFrac))) {}
    VS_PBM_AVX2 VS_PBM_INLINE __m256i Scale(__m256i m) const {
        return _mm256_add_epi16(_mm256_mullo_epi16(m, whole), _mm256_mulhi_epu16(m, frac));
    }
    // 32 samples to 32 bytes (the unpacks and the pack work per 128-bit half alike)
    VS_PBM_AVX2 VS_PBM_INLINE void Group(const uint8_t *pIn, uint8_t *pOut) const {
        const __m256i m = _mm256_min_epu8(Load32(pIn), max), z = _mm256_setzero_si256();
        Store32(pOut, _mm256_packus_epi16(Scale(_mm256_unpacklo_epi8(m, z)),
                                          Scale(_mm256_unpackhi_epi8(m, z))));
    }
};

VS_PBM_AVX2 uint32_t ScaleBytesAvx2(const uint8_t *pIn, uint8_t *pOut, uint32_t n,
                                    const LineTables &t) {
    if (n < 32) return 0;
    const ByteLanesAvx2 k(t.head);
    uint32_t i = 0;
    for (; i + 64 <= n; i += 64) {
        k.Group(pIn + i, pOut + i);
        k.Group(pIn + i + 32, pOut + i + 32);
    }
    if (i + 32 <= n) {
        k.Group(pIn + i, pOut + i);
        i += 32;
    }
    if (i < n) k.Group(pIn + n - 32, pOut + n - 32);
    return n;
}

// A maximum value of 15 or less has at most 16 results: the first 16
// entries of the byte table, looked up by a byte shuffle after the clamp.
VS_PBM_SSSE3 uint32_t LookUpBytesSsse3(const uint8_t *pIn, uint8_t *pOut, uint32_t n,
                                       const LineTables &t) {
    if (n < 16) return 0;
    const __m128i max = _mm_set1_epi8(static_cast<char>(t.head.dwMax)), table = Load16(t.abByte);
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16)
        Store16(pOut + i, _mm_shuffle_epi8(table, _mm_min_epu8(Load16(pIn + i), max)));
    if (i < n)
        Store16(pOut + n - 16, _mm_shuffle_epi8(table, _mm_min_epu8(Load16(pIn + n - 16), max)));
    return n;
}

VS_PBM_AVX2 uint32_t LookUpBytesAvx2(const uint8_t *pIn, uint8_t *pOut, uint32_t n,
                                     const LineTables &t) {
    if (n < 32) return 0;
    const __m256i max = _mm256_set1_epi8(static_cast<char>(t.head.dwMax));
    const __m256i table = _mm256_broadcastsi128_si256(Load16(t.abByte));
    uint32_t i = 0;
    for (; i + 32 <= n; i += 32)
        Store32(pOut + i, _mm256_shuffle_epi8(table, _mm256_min_epu8(Load32(pIn + i), max)));
    if (i < n)
        Store32(pOut + n - 32,
                _mm256_shuffle_epi8(table, _mm256_min_epu8(Load32(pIn + n - 32), max)));
    return n;
}

// ---- One-byte samples into 4-bit pixels ----
// pOut is the byte of the pair that starts at pIn[0], the first sample in
// its high nibble; whole pairs only.

// 32 samples to 16 bytes: each 16-bit lane holds a pair, its low byte the
// first sample, whose scaled value goes four bits up.
VS_PBM_SSE2 VS_PBM_INLINE void NibbleGroupSse2(const ByteLanesSse2 &k, const uint8_t *pIn,
                                               uint8_t *pOut) {
    const __m128i low = _mm_set1_epi16(0xFF);
    const __m128i a = _mm_min_epu8(Load16(pIn), k.max), b = _mm_min_epu8(Load16(pIn + 16), k.max);
    const __m128i pa = _mm_or_si128(_mm_slli_epi16(k.Scale(_mm_and_si128(a, low)), 4),
                                    k.Scale(_mm_srli_epi16(a, 8)));
    const __m128i pb = _mm_or_si128(_mm_slli_epi16(k.Scale(_mm_and_si128(b, low)), 4),
                                    k.Scale(_mm_srli_epi16(b, 8)));
    Store16(pOut, _mm_packus_epi16(pa, pb));
}

VS_PBM_SSE2 uint32_t PackNibblesSse2(const uint8_t *pIn, uint8_t *pOut, uint32_t n,
                                     const LineTables &t) {
    n &= ~1u;
    if (n < 32) return 0;
    const ByteLanesSse2 k(t.head);
    uint32_t i = 0;
    for (; i + 32 <= n; i += 32) NibbleGroupSse2(k, pIn + i, pOut + i / 2);
    if (i < n) NibbleGroupSse2(k, pIn + n - 32, pOut + (n - 32) / 2);
    return n;
}

// Looked up, then each pair joined as first * 16 + second by a multiply-add.
VS_PBM_SSSE3 VS_PBM_INLINE void NibbleGroupSsse3(__m128i max, __m128i table, const uint8_t *pIn,
                                                 uint8_t *pOut) {
    const __m128i join = _mm_set1_epi16(0x0110);
    const __m128i a = _mm_shuffle_epi8(table, _mm_min_epu8(Load16(pIn), max));
    const __m128i b = _mm_shuffle_epi8(table, _mm_min_epu8(Load16(pIn + 16), max));
    Store16(pOut, _mm_packus_epi16(_mm_maddubs_epi16(a, join), _mm_maddubs_epi16(b, join)));
}

VS_PBM_SSSE3 uint32_t PackNibblesSsse3(const uint8_t *pIn, uint8_t *pOut, uint32_t n,
                                       const LineTables &t) {
    n &= ~1u;
    if (n < 32) return 0;
    const __m128i max = _mm_set1_epi8(static_cast<char>(t.head.dwMax)), table = Load16(t.abByte);
    uint32_t i = 0;
    for (; i + 32 <= n; i += 32) NibbleGroupSsse3(max, table, pIn + i, pOut + i / 2);
    if (i < n) NibbleGroupSsse3(max, table, pIn + n - 32, pOut + (n - 32) / 2);
    return n;
}

// 64 samples to 32 bytes.
VS_PBM_AVX2 VS_PBM_INLINE void NibbleGroupAvx2(__m256i max, __m256i table, const uint8_t *pIn,
                                               uint8_t *pOut) {
    const __m256i join = _mm256_set1_epi16(0x0110);
    const __m256i a = _mm256_shuffle_epi8(table, _mm256_min_epu8(Load32(pIn), max));
    const __m256i b = _mm256_shuffle_epi8(table, _mm256_min_epu8(Load32(pIn + 32), max));
    const __m256i packed =
        _mm256_packus_epi16(_mm256_maddubs_epi16(a, join), _mm256_maddubs_epi16(b, join));
    Store32(pOut, _mm256_permute4x64_epi64(packed, 0xD8)); // the pack works per 128-bit half
}

VS_PBM_AVX2 uint32_t PackNibblesAvx2(const uint8_t *pIn, uint8_t *pOut, uint32_t n,
                                     const LineTables &t) {
    n &= ~1u;
    if (n < 64) return 0;
    const __m256i max = _mm256_set1_epi8(static_cast<char>(t.head.dwMax));
    const __m256i table = _mm256_broadcastsi128_si256(Load16(t.abByte));
    uint32_t i = 0;
    for (; i + 64 <= n; i += 64) NibbleGroupAvx2(max, table, pIn + i, pOut + i / 2);
    if (i < n) NibbleGroupAvx2(max, table, pIn + n - 64, pOut + (n - 64) / 2);
    return n;
}

// ---- Maximum value 1 into 1-bit pixels ----
// A pixel is 1 where its byte is not 0; pOut is the byte of the eight
// pixels that start at pIn[0]; whole output bytes only.

// The bit order of each byte turned around (first sample in bit 0 to first
// in bit 7), for masks gathered low bit first.
struct ByteReversal {
    uint8_t ab[256];
};
constexpr ByteReversal MakeByteReversal() {
    ByteReversal t{};
    for (unsigned v = 0; v < 256; ++v)
        for (unsigned b = 0; b < 8; ++b)
            if (v >> b & 1) t.ab[v] = static_cast<uint8_t>(t.ab[v] | 0x80u >> b);
    return t;
}
constexpr ByteReversal kReversed = MakeByteReversal();

VS_PBM_SSE2 VS_PBM_INLINE void BitGroupSse2(const uint8_t *pIn, uint8_t *pOut) {
    const unsigned m =
        ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(Load16(pIn), _mm_setzero_si128())));
    pOut[0] = kReversed.ab[m & 0xFF];
    pOut[1] = kReversed.ab[m >> 8 & 0xFF];
}

VS_PBM_SSE2 uint32_t PackBitsSse2(const uint8_t *pIn, uint8_t *pOut, uint32_t n,
                                  const LineTables &) {
    n &= ~7u;
    if (n < 16) return 0;
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16) BitGroupSse2(pIn + i, pOut + i / 8);
    if (i < n) BitGroupSse2(pIn + n - 16, pOut + (n - 16) / 8);
    return n;
}

// Each eight bytes reversed first, so that the mask of a group of eight is
// already its output byte.
VS_PBM_SSSE3 VS_PBM_INLINE void BitGroupSsse3(const uint8_t *pIn, uint8_t *pOut) {
    const __m128i reverse = _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    const __m128i zero =
        _mm_shuffle_epi8(_mm_cmpeq_epi8(Load16(pIn), _mm_setzero_si128()), reverse);
    const uint16_t w = static_cast<uint16_t>(~_mm_movemask_epi8(zero));
    memcpy(pOut, &w, 2);
}

VS_PBM_SSSE3 uint32_t PackBitsSsse3(const uint8_t *pIn, uint8_t *pOut, uint32_t n,
                                    const LineTables &) {
    n &= ~7u;
    if (n < 16) return 0;
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16) BitGroupSsse3(pIn + i, pOut + i / 8);
    if (i < n) BitGroupSsse3(pIn + n - 16, pOut + (n - 16) / 8);
    return n;
}

VS_PBM_AVX2 VS_PBM_INLINE void BitGroupAvx2(const uint8_t *pIn, uint8_t *pOut) {
    const __m256i reverse = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,
                                             7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    const __m256i zero =
        _mm256_shuffle_epi8(_mm256_cmpeq_epi8(Load32(pIn), _mm256_setzero_si256()), reverse);
    const uint32_t w = ~static_cast<uint32_t>(_mm256_movemask_epi8(zero));
    memcpy(pOut, &w, 4);
}

VS_PBM_AVX2 uint32_t PackBitsAvx2(const uint8_t *pIn, uint8_t *pOut, uint32_t n,
                                  const LineTables &) {
    n &= ~7u;
    if (n < 32) return 0;
    uint32_t i = 0;
    for (; i + 64 <= n; i += 64) {
        BitGroupAvx2(pIn + i, pOut + i / 8);
        BitGroupAvx2(pIn + i + 32, pOut + i / 8 + 4);
    }
    if (i + 32 <= n) {
        BitGroupAvx2(pIn + i, pOut + i / 8);
        i += 32;
    }
    if (i < n) BitGroupAvx2(pIn + n - 32, pOut + (n - 32) / 8);
    return n;
}

// ---- Two-byte samples into bytes ----
// The lanes hold m = min(v, max), most significant byte first in the raster.

struct WideLanesSse2 {
    __m128i max, hi, lo, mulhi, post;
    VS_PBM_SSE2 explicit WideLanesSse2(const LineHead &h)
        : max(_mm_set1_epi16(static_cast<short>(h.dwMax))),
          hi(_mm_set1_epi16(static_cast<short>(h.dwWideRecip >> 16))),
          lo(_mm_set1_epi16(static_cast<short>(h.dwWideRecip))),
          mulhi(_mm_set1_epi16(static_cast<short>(h.wWideMulhi))),
          post(_mm_cvtsi32_si128(h.bWideMulhiPost)) {}
    // v in native 16-bit lanes, clamped and scaled
    template <bool kMulhi> VS_PBM_SSE2 VS_PBM_INLINE __m128i ClampScale(__m128i v) const {
        const __m128i m = _mm_sub_epi16(v, _mm_subs_epu16(v, max)); // unsigned minimum
        if (kMulhi) return _mm_srl_epi16(_mm_mulhi_epu16(m, mulhi), post);
        const __m128i a = _mm_mullo_epi16(m, hi), b = _mm_mulhi_epu16(m, lo);
        // the carry of a + b out of 16 bits (b > ~a) makes hi(m * Rhi) one more
        const __m128i noCarry = _mm_cmpeq_epi16(
            _mm_subs_epu16(b, _mm_xor_si128(a, _mm_set1_epi16(-1))), _mm_setzero_si128());
        return _mm_add_epi16(_mm_add_epi16(_mm_mulhi_epu16(m, hi), _mm_set1_epi16(1)), noCarry);
    }
    // 16 samples (32 raster bytes) to 16 bytes
    template <bool kMulhi>
    VS_PBM_SSE2 VS_PBM_INLINE void Group(const uint8_t *pIn, uint8_t *pOut) const {
        const __m128i a = Load16(pIn), b = Load16(pIn + 16);
        Store16(pOut,
                _mm_packus_epi16(
                    ClampScale<kMulhi>(_mm_or_si128(_mm_slli_epi16(a, 8), _mm_srli_epi16(a, 8))),
                    ClampScale<kMulhi>(_mm_or_si128(_mm_slli_epi16(b, 8), _mm_srli_epi16(b, 8)))));
    }
};

template <bool kMulhi>
VS_PBM_SSE2 uint32_t ScaleWideSse2(const uint8_t *pIn, uint8_t *pOut, uint32_t n,
                                   const LineTables &t) {
    if (n < 16) return 0;
    const WideLanesSse2 k(t.head);
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16) k.Group<kMulhi>(pIn + 2 * i, pOut + i);
    if (i < n) k.Group<kMulhi>(pIn + 2 * (n - 16), pOut + n - 16);
    return n;
}

struct WideLanesAvx2 {
    __m256i swap, max, hi, lo, mulhi;
    __m128i post;
    VS_PBM_AVX2 explicit WideLanesAvx2(const LineHead &h)
        : swap(_mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5,
                                4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14)),
          max(_mm256_set1_epi16(static_cast<short>(h.dwMax))),
          hi(_mm256_set1_epi16(static_cast<short>(h.dwWideRecip >> 16))),
          lo(_mm256_set1_epi16(static_cast<short>(h.dwWideRecip))),
          mulhi(_mm256_set1_epi16(static_cast<short>(h.wWideMulhi))),
          post(_mm_cvtsi32_si128(h.bWideMulhiPost)) {}
    template <bool kMulhi> VS_PBM_AVX2 VS_PBM_INLINE __m256i ClampScale(__m256i v) const {
        const __m256i m = _mm256_min_epu16(v, max);
        if (kMulhi) return _mm256_srl_epi16(_mm256_mulhi_epu16(m, mulhi), post);
        const __m256i a = _mm256_mullo_epi16(m, hi), b = _mm256_mulhi_epu16(m, lo);
        const __m256i noCarry =
            _mm256_cmpeq_epi16(_mm256_subs_epu16(b, _mm256_xor_si256(a, _mm256_set1_epi16(-1))),
                               _mm256_setzero_si256());
        return _mm256_add_epi16(_mm256_add_epi16(_mm256_mulhi_epu16(m, hi), _mm256_set1_epi16(1)),
                                noCarry);
    }
    // 32 samples (64 raster bytes) to 32 bytes
    template <bool kMulhi>
    VS_PBM_AVX2 VS_PBM_INLINE void Group(const uint8_t *pIn, uint8_t *pOut) const {
        const __m256i a = ClampScale<kMulhi>(_mm256_shuffle_epi8(Load32(pIn), swap));
        const __m256i b = ClampScale<kMulhi>(_mm256_shuffle_epi8(Load32(pIn + 32), swap));
        Store32(pOut, _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8));
    }
};

template <bool kMulhi>
VS_PBM_AVX2 uint32_t ScaleWideAvx2(const uint8_t *pIn, uint8_t *pOut, uint32_t n,
                                   const LineTables &t) {
    if (n < 32) return 0;
    const WideLanesAvx2 k(t.head);
    uint32_t i = 0;
    for (; i + 32 <= n; i += 32) k.Group<kMulhi>(pIn + 2 * i, pOut + i);
    if (i < n) k.Group<kMulhi>(pIn + 2 * (n - 32), pOut + n - 32);
    return n;
}

// ---- Plain numbers in SIMD --------------------------------------------------------
// The raster is read in windows of 16 or 32 bytes at fixed steps from where
// the scan starts, which is always just after whitespace (a terminator, or
// the header's) or at the start of a number. Each window is classified
// (digit, whitespace, anything else) into bit masks, one bit a byte, the
// first byte lowest; a number's value is built at the whitespace byte that
// ends it, from the bytes before, those of the previous window included.
// A window takes only the numbers ended in it before its first byte that is
// neither digit nor whitespace (a comment, a sign, any byte the scalar scan
// reads in its own way) and before any number longer than the lanes hold;
// the scan stops there, or at the window that would pass the buffered
// bytes, just after the last terminator it took, and the scalar scanner
// reads on. Numbers are read as the filter reads them: digits and whitespace
// only here, so the value is the decimal one; it saturates at 255 (one-byte
// lanes) or 65535 (two-byte lanes), which is above every maximum value those
// lanes serve, so the clamp gives the same sample.

// Byte compression by an 8-bit mask: the positions of its set bits, then
// 0x80 (a zero byte in a shuffle).
struct CompressTable {
    uint8_t ab[256][8];
};
constexpr CompressTable MakeCompressTable() {
    CompressTable t{};
    for (unsigned m = 0; m < 256; ++m) {
        unsigned n = 0;
        for (unsigned b = 0; b < 8; ++b)
            if (m >> b & 1) t.ab[m][n++] = static_cast<uint8_t>(b);
        while (n < 8) t.ab[m][n++] = 0x80;
    }
    return t;
}
constexpr CompressTable kCompress = MakeCompressTable();

// The lowest n set bits of m, which has more than n.
inline uint32_t LowestSetBits(uint32_t m, uint32_t n) {
    uint32_t rest = m;
    for (uint32_t i = 0; i < n; ++i) rest &= rest - 1;
    return m ^ rest;
}

// A window's mask shifted k bytes later, the previous window's last bytes
// moved in at the bottom.
template <unsigned kWidth, unsigned k> inline uint32_t LaterBy(uint32_t m, uint32_t prev) {
    constexpr uint32_t kAll = kWidth == 32 ? ~0u : (1u << kWidth) - 1;
    return (m << k | prev >> (kWidth - k)) & kAll;
}

// The digits that have kDigits digits before them: each starts a number
// too long for the lanes.
template <unsigned kWidth, unsigned kDigits>
inline uint32_t LongNumberDigits(uint32_t dm, uint32_t dmPrev) {
    static_assert(kDigits == 3 || kDigits == 5, "one-byte or two-byte lanes");
    uint32_t m = dm & LaterBy<kWidth, 1>(dm, dmPrev) & LaterBy<kWidth, 2>(dm, dmPrev) &
                 LaterBy<kWidth, 3>(dm, dmPrev);
    if constexpr (kDigits == 5)
        m &= LaterBy<kWidth, 4>(dm, dmPrev) & LaterBy<kWidth, 5>(dm, dmPrev);
    return m;
}

// What a window takes: the terminators of the numbers it reads, their
// count, and whether the scan stops after it.
struct WindowTake {
    uint32_t dwTerms;
    uint32_t nCount;
    bool bLast;
};

// Digit and whitespace masks of this window and the previous one; numbers
// of more than kDigits digits stop the scan, as does any other byte.
template <unsigned kWidth, unsigned kDigits>
inline WindowTake TakeNumbers(uint32_t dm, uint32_t wm, uint32_t dmPrev, uint32_t nWanted) {
    constexpr uint32_t kAll = kWidth == 32 ? ~0u : (1u << kWidth) - 1;
    const uint32_t stop = (~(dm | wm) & kAll) | LongNumberDigits<kWidth, kDigits>(dm, dmPrev);
    WindowTake w{wm & LaterBy<kWidth, 1>(dm, dmPrev), 0, stop != 0};
    if (stop != 0) w.dwTerms &= (stop & (0u - stop)) - 1; // terminators before the first stop
    w.nCount = static_cast<uint32_t>(__builtin_popcount(w.dwTerms));
    if (w.nCount >= nWanted) {
        w.dwTerms = LowestSetBits(w.dwTerms, nWanted);
        w.nCount = nWanted;
        w.bLast = true;
    }
    return w;
}

// The byte after the last terminator taken in the window at p.
inline const uint8_t *AfterLastTerm(const uint8_t *p, uint32_t dwTerms) {
    return p + 32 - __builtin_clz(dwTerms);
}

// ---- SSSE3: 16-byte windows ----

template <int k> VS_PBM_SSSE3 VS_PBM_INLINE __m128i LaterBy16(__m128i v, __m128i prev) {
    return _mm_alignr_epi8(v, prev, 16 - k);
}

// Whitespace by one shuffle: each of space (0x20), tab, line feed and
// carriage return is the entry at its low nibble, and no other byte is
// (entries 1..8, 11, 12, 14 and 15 are 0, whose low nibble is not theirs;
// a byte of 0x80 or more looks up 0).
alignas(16) constexpr uint8_t kWhiteByNibble[16] = {' ', 0,    0,    0, 0, 0,    0, 0,
                                                    0,   '\t', '\n', 0, 0, '\r', 0, 0};

// A digit's worth as the tens and the hundreds of a number, looked up by
// shuffle (the hundreds saturate: 300 and more are above every one-byte
// maximum value anyway).
alignas(16) constexpr uint8_t kTens[16] = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90};
alignas(16) constexpr uint8_t kHundreds[16] = {0, 100, 200, 255, 255, 255, 255, 255, 255, 255};

VS_PBM_SSSE3 VS_PBM_INLINE __m128i WhiteBytes16(__m128i c) {
    return _mm_cmpeq_epi8(_mm_shuffle_epi8(Load16(kWhiteByNibble), c), c);
}

// The bytes of v at the set bits of m (16 bits), in order, to pOut; eight
// bytes are stored for each half, so up to 16 bytes past the count change.
VS_PBM_SSSE3 VS_PBM_INLINE void CompressStore16(uint8_t *pOut, __m128i v, uint32_t m) {
    const __m128i order =
        _mm_unpacklo_epi64(Load8(kCompress.ab[m & 0xFF]), Load8(kCompress.ab[m >> 8]));
    const __m128i r =
        _mm_shuffle_epi8(v, _mm_add_epi8(order, _mm_set_epi64x(0x0808080808080808ll, 0)));
    Store8(pOut, r);
    Store8(pOut + __builtin_popcount(m & 0xFF), _mm_unpackhi_epi64(r, r));
}

// Per window: the digit values (0 elsewhere), the digit bytes, the mask.
struct DigitsSsse3 {
    __m128i value, isDigit;
    uint32_t dm, wm;
};

VS_PBM_SSSE3 VS_PBM_INLINE DigitsSsse3 ClassifySsse3(const uint8_t *p) {
    const __m128i c = Load16(p), d = _mm_sub_epi8(c, _mm_set1_epi8('0'));
    const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
    return {_mm_and_si128(d, isDigit), isDigit, static_cast<uint32_t>(_mm_movemask_epi8(isDigit)),
            static_cast<uint32_t>(_mm_movemask_epi8(WhiteBytes16(c)))};
}

// Numbers of up to three digits into bytes (saturated at 255) at pOut;
// returns how many, at most nWanted; p moves to just after the last
// terminator taken. Writes up to 16 bytes past the count.
VS_PBM_SSSE3 uint32_t ScanNumbersSsse3(const uint8_t *&p, const uint8_t *pEnd, uint8_t *pOut,
                                       uint32_t nWanted) {
    const __m128i tens = Load16(kTens), hundreds = Load16(kHundreds);
    const uint8_t *q = p, *pAfter = p;
    uint32_t nDone = 0;
    DigitsSsse3 prev{_mm_setzero_si128(), _mm_setzero_si128(), 0, 0};
    __m128i prevNumber = _mm_setzero_si128();
    for (; pEnd - q >= 16; q += 16) {
        const DigitsSsse3 w = ClassifySsse3(q);
        const WindowTake take = TakeNumbers<16, 3>(w.dm, w.wm, prev.dm, nWanted - nDone);
        // the number ending at each byte, from it and the two before
        __m128i number =
            _mm_adds_epu8(w.value, _mm_shuffle_epi8(tens, LaterBy16<1>(w.value, prev.value)));
        number = _mm_adds_epu8(
            number, _mm_and_si128(_mm_shuffle_epi8(hundreds, LaterBy16<2>(w.value, prev.value)),
                                  LaterBy16<1>(w.isDigit, prev.isDigit)));
        if (take.dwTerms != 0) {
            CompressStore16(pOut + nDone, LaterBy16<1>(number, prevNumber), take.dwTerms);
            nDone += take.nCount;
            pAfter = AfterLastTerm(q, take.dwTerms);
        }
        if (take.bLast) break;
        prev = w;
        prevNumber = number;
    }
    p = pAfter;
    return nDone;
}

// The three parts of a number of up to five digits at its terminator, in
// bytes: units and tens, hundreds and thousands, ten-thousands; two-byte
// lanes join them (saturating) as u + 100 h + 5000 t + 5000 t.
VS_PBM_SSE2 VS_PBM_INLINE __m128i JoinWideSse2(__m128i u, __m128i h, __m128i t) {
    const __m128i big = _mm_mullo_epi16(t, _mm_set1_epi16(5000));
    const __m128i m = _mm_add_epi16(u, _mm_mullo_epi16(h, _mm_set1_epi16(100)));
    return _mm_adds_epu16(_mm_adds_epu16(m, big), big);
}

// The two-byte lanes of v at the set bits of m (8 bits), in order, as raster
// samples (most significant byte first) to pOut; 16 bytes are stored.
VS_PBM_SSSE3 VS_PBM_INLINE void CompressPairs16(uint8_t *pOut, __m128i v, uint32_t m) {
    const __m128i lane = Load8(kCompress.ab[m]);
    const __m128i low = _mm_add_epi8(lane, lane); // a filler lane gathers any byte: past the count
    Store16(pOut, _mm_shuffle_epi8(v, _mm_unpacklo_epi8(_mm_add_epi8(low, _mm_set1_epi8(1)), low)));
}

// Numbers of up to five digits into two-byte raster samples (saturated at
// 65535) at pOut; as ScanNumbersSsse3 otherwise. Writes up to 16 bytes past
// the samples.
VS_PBM_SSSE3 uint32_t ScanWideNumbersSsse3(const uint8_t *&p, const uint8_t *pEnd, uint8_t *pOut,
                                           uint32_t nWanted) {
    const __m128i tens = Load16(kTens), z = _mm_setzero_si128();
    const uint8_t *q = p, *pAfter = p;
    uint32_t nDone = 0;
    DigitsSsse3 prev{z, z, 0, 0};
    __m128i prevPair = z; // the number of the last two digits at each byte
    for (; pEnd - q >= 16; q += 16) {
        const DigitsSsse3 w = ClassifySsse3(q);
        const WindowTake take = TakeNumbers<16, 5>(w.dm, w.wm, prev.dm, nWanted - nDone);
        const __m128i pair =
            _mm_adds_epu8(w.value, _mm_shuffle_epi8(tens, LaterBy16<1>(w.value, prev.value)));
        if (take.dwTerms != 0) {
            // at a terminator: digits 1..5 bytes back belong to its number
            // while the bytes between are digits too
            const __m128i inNumber23 = _mm_and_si128(LaterBy16<2>(w.isDigit, prev.isDigit),
                                                     LaterBy16<3>(w.isDigit, prev.isDigit));
            const __m128i u = LaterBy16<1>(pair, prevPair);
            const __m128i h = _mm_and_si128(LaterBy16<3>(pair, prevPair), inNumber23);
            const __m128i t =
                _mm_and_si128(LaterBy16<5>(w.value, prev.value),
                              _mm_and_si128(inNumber23, LaterBy16<4>(w.isDigit, prev.isDigit)));
            const __m128i lo = JoinWideSse2(_mm_unpacklo_epi8(u, z), _mm_unpacklo_epi8(h, z),
                                            _mm_unpacklo_epi8(t, z));
            const __m128i hi = JoinWideSse2(_mm_unpackhi_epi8(u, z), _mm_unpackhi_epi8(h, z),
                                            _mm_unpackhi_epi8(t, z));
            CompressPairs16(pOut + 2 * nDone, lo, take.dwTerms & 0xFF);
            CompressPairs16(pOut + 2 * (nDone + __builtin_popcount(take.dwTerms & 0xFF)), hi,
                            take.dwTerms >> 8);
            nDone += take.nCount;
            pAfter = AfterLastTerm(q, take.dwTerms);
        }
        if (take.bLast) break;
        prev = w;
        prevPair = pair;
    }
    p = pAfter;
    return nDone;
}

// One-character samples (bitmap text, and grey text of maximum value 1):
// every byte but whitespace is a sample, 1 unless it is "0"; "#" starts a
// comment, where the scan stops. Bits gather low bit first into 32-bit
// words from the line's byte of pixel x on, and every byte written is then
// turned around to the line's order, first pixel in the high bit; pixels
// before x in its byte are kept. p moves to just after the last sample
// taken, or to a "#".
struct BitWriter {
    uint8_t *pFirst, *pOut;
    uint32_t dwBits; // the bits not yet stored, first in bit 0; fewer than 32
    unsigned nBits;
    BitWriter(uint8_t *pLine, uint32_t x)
        : pFirst(pLine + x / 8), pOut(pFirst),
          dwBits(kReversed.ab[*pFirst] & ((1u << (x % 8)) - 1)), nBits(x % 8) {}
    // n bits (at most 32), first in bit 0
    void Put(uint32_t bits, unsigned n) {
        const uint32_t dwLow = dwBits | bits << nBits;
        if (nBits + n < 32) {
            dwBits = dwLow;
            nBits += n;
            return;
        }
        memcpy(pOut, &dwLow, 4);
        pOut += 4;
        dwBits = nBits != 0 ? bits >> (32 - nBits) : 0;
        nBits = nBits + n - 32;
    }
    // The end of the bytes written, low bit first; the last one partial.
    uint8_t *Flush() {
        for (; nBits > 0; nBits = nBits > 8 ? nBits - 8 : 0, dwBits >>= 8)
            *pOut++ = static_cast<uint8_t>(dwBits);
        return pOut;
    }
};

VS_PBM_SSSE3 VS_PBM_INLINE void ReverseBitsSsse3(uint8_t *p, uint8_t *pEnd) {
    const __m128i low = _mm_setr_epi8(0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15);
    const __m128i high = _mm_slli_epi16(low, 4), nibble = _mm_set1_epi8(0x0F);
    for (; pEnd - p >= 16; p += 16) {
        const __m128i v = Load16(p);
        Store16(p,
                _mm_or_si128(_mm_shuffle_epi8(high, _mm_and_si128(v, nibble)),
                             _mm_shuffle_epi8(low, _mm_and_si128(_mm_srli_epi16(v, 4), nibble))));
    }
    for (; p < pEnd; ++p) *p = kReversed.ab[*p];
}

// The samples of a window: its non-white bytes before the first "#", or
// the first nWanted of them (bFull).
struct CharTake {
    uint32_t dwSamples;
    uint32_t nCount;
    bool bFull;
};

template <unsigned kWidth> inline CharTake TakeChars(uint32_t wm, uint32_t hm, uint32_t nWanted) {
    constexpr uint32_t kAll = kWidth == 32 ? ~0u : (1u << kWidth) - 1;
    CharTake c{~wm & kAll, 0, false};
    if (hm != 0) c.dwSamples &= (hm & (0u - hm)) - 1;
    c.nCount = static_cast<uint32_t>(__builtin_popcount(c.dwSamples));
    if (c.nCount >= nWanted) {
        c.dwSamples = LowestSetBits(c.dwSamples, nWanted);
        c.nCount = nWanted;
        c.bFull = true;
    }
    return c;
}

// Returns the samples taken, at most nWanted, as pixels x on of pLine.
VS_PBM_SSSE3 uint32_t ScanBitCharsSsse3(const uint8_t *&p, const uint8_t *pEnd, uint8_t *pLine,
                                        uint32_t x, uint32_t nWanted) {
    BitWriter out(pLine, x);
    uint32_t nDone = 0;
    const uint8_t *q = p;
    for (; pEnd - q >= 16; q += 16) {
        const __m128i c = Load16(q);
        const uint32_t wm = static_cast<uint32_t>(_mm_movemask_epi8(WhiteBytes16(c)));
        const uint32_t hm =
            static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(c, _mm_set1_epi8('#'))));
        const CharTake take = TakeChars<16>(wm, hm, nWanted - nDone);
        const __m128i order = _mm_unpacklo_epi64(Load8(kCompress.ab[take.dwSamples & 0xFF]),
                                                 Load8(kCompress.ab[take.dwSamples >> 8]));
        const __m128i ones =
            _mm_xor_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8('0')), _mm_set1_epi8(-1));
        const uint32_t m = static_cast<uint32_t>(_mm_movemask_epi8(
            _mm_shuffle_epi8(ones, _mm_add_epi8(order, _mm_set_epi64x(0x0808080808080808ll, 0)))));
        out.Put((m & 0xFF) | (m >> 8) << __builtin_popcount(take.dwSamples & 0xFF), take.nCount);
        nDone += take.nCount;
        if (take.bFull) {
            q = AfterLastTerm(q, take.dwSamples);
            break;
        }
        if (hm != 0) {
            q += __builtin_ctz(hm);
            break;
        }
    }
    p = q;
    ReverseBitsSsse3(out.pFirst, out.Flush());
    return nDone;
}

// ---- AVX2: 32-byte windows ----

// v shifted k bytes later across the two 128-bit halves, the previous
// window's last bytes moved in.
template <int k> VS_PBM_AVX2 VS_PBM_INLINE __m256i LaterBy32(__m256i v, __m256i prev) {
    return _mm256_alignr_epi8(v, _mm256_permute2x128_si256(prev, v, 0x21), 16 - k);
}

VS_PBM_AVX2 VS_PBM_INLINE __m256i WhiteBytes32(__m256i c) {
    return _mm256_cmpeq_epi8(
        _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(Load16(kWhiteByNibble)), c), c);
}

// The shuffle that gathers each 8-byte quarter's bytes at the set bits of
// m to the front of that quarter.
VS_PBM_AVX2 VS_PBM_INLINE __m256i CompressOrder32(uint32_t m) {
    const __m128i a =
        _mm_unpacklo_epi64(Load8(kCompress.ab[m & 0xFF]), Load8(kCompress.ab[m >> 8 & 0xFF]));
    const __m128i b =
        _mm_unpacklo_epi64(Load8(kCompress.ab[m >> 16 & 0xFF]), Load8(kCompress.ab[m >> 24]));
    const __m256i quarterStart =
        _mm256_setr_epi64x(0, 0x0808080808080808ll, 0, 0x0808080808080808ll);
    return _mm256_add_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1), quarterStart);
}

// The bytes of v at the set bits of m, in order, to pOut; up to 32 bytes
// past the count change.
VS_PBM_AVX2 VS_PBM_INLINE void CompressStore32(uint8_t *pOut, __m256i v, uint32_t m) {
    const __m256i r = _mm256_shuffle_epi8(v, CompressOrder32(m));
    const __m128i lo = _mm256_castsi256_si128(r), hi = _mm256_extracti128_si256(r, 1);
    const unsigned n0 = __builtin_popcount(m & 0xFF), n1 = n0 + __builtin_popcount(m & 0xFF00);
    const unsigned n2 = n1 + __builtin_popcount(m & 0xFF0000);
    Store8(pOut, lo);
    Store8(pOut + n0, _mm_unpackhi_epi64(lo, lo));
    Store8(pOut + n1, hi);
    Store8(pOut + n2, _mm_unpackhi_epi64(hi, hi));
}

struct DigitsAvx2 {
    __m256i value, isDigit;
    uint32_t dm, wm;
};

VS_PBM_AVX2 VS_PBM_INLINE DigitsAvx2 ClassifyAvx2(const uint8_t *p) {
    const __m256i c = Load32(p), d = _mm256_sub_epi8(c, _mm256_set1_epi8('0'));
    const __m256i isDigit = _mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(9)), d);
    return {_mm256_and_si256(d, isDigit), isDigit,
            static_cast<uint32_t>(_mm256_movemask_epi8(isDigit)),
            static_cast<uint32_t>(_mm256_movemask_epi8(WhiteBytes32(c)))};
}

VS_PBM_AVX2 uint32_t ScanNumbersAvx2(const uint8_t *&p, const uint8_t *pEnd, uint8_t *pOut,
                                     uint32_t nWanted) {
    const __m256i tens = _mm256_broadcastsi128_si256(Load16(kTens));
    const __m256i hundreds = _mm256_broadcastsi128_si256(Load16(kHundreds));
    const uint8_t *q = p, *pAfter = p;
    uint32_t nDone = 0;
    DigitsAvx2 prev{_mm256_setzero_si256(), _mm256_setzero_si256(), 0, 0};
    __m256i prevNumber = _mm256_setzero_si256();
    for (; pEnd - q >= 32; q += 32) {
        const DigitsAvx2 w = ClassifyAvx2(q);
        const WindowTake take = TakeNumbers<32, 3>(w.dm, w.wm, prev.dm, nWanted - nDone);
        __m256i number =
            _mm256_adds_epu8(w.value, _mm256_shuffle_epi8(tens, LaterBy32<1>(w.value, prev.value)));
        number = _mm256_adds_epu8(
            number,
            _mm256_and_si256(_mm256_shuffle_epi8(hundreds, LaterBy32<2>(w.value, prev.value)),
                             LaterBy32<1>(w.isDigit, prev.isDigit)));
        if (take.dwTerms != 0) {
            CompressStore32(pOut + nDone, LaterBy32<1>(number, prevNumber), take.dwTerms);
            nDone += take.nCount;
            pAfter = AfterLastTerm(q, take.dwTerms);
        }
        if (take.bLast) break;
        prev = w;
        prevNumber = number;
    }
    p = pAfter;
    return nDone;
}

VS_PBM_AVX2 VS_PBM_INLINE __m256i JoinWideAvx2(__m256i u, __m256i h, __m256i t) {
    const __m256i big = _mm256_mullo_epi16(t, _mm256_set1_epi16(5000));
    const __m256i m = _mm256_add_epi16(u, _mm256_mullo_epi16(h, _mm256_set1_epi16(100)));
    return _mm256_adds_epu16(_mm256_adds_epu16(m, big), big);
}

VS_PBM_AVX2 uint32_t ScanWideNumbersAvx2(const uint8_t *&p, const uint8_t *pEnd, uint8_t *pOut,
                                         uint32_t nWanted) {
    const __m256i tens = _mm256_broadcastsi128_si256(Load16(kTens)), z = _mm256_setzero_si256();
    const uint8_t *q = p, *pAfter = p;
    uint32_t nDone = 0;
    DigitsAvx2 prev{z, z, 0, 0};
    __m256i prevPair = z;
    for (; pEnd - q >= 32; q += 32) {
        const DigitsAvx2 w = ClassifyAvx2(q);
        const WindowTake take = TakeNumbers<32, 5>(w.dm, w.wm, prev.dm, nWanted - nDone);
        const __m256i pair =
            _mm256_adds_epu8(w.value, _mm256_shuffle_epi8(tens, LaterBy32<1>(w.value, prev.value)));
        if (take.dwTerms != 0) {
            const __m256i inNumber23 = _mm256_and_si256(LaterBy32<2>(w.isDigit, prev.isDigit),
                                                        LaterBy32<3>(w.isDigit, prev.isDigit));
            const __m256i u = LaterBy32<1>(pair, prevPair);
            const __m256i h = _mm256_and_si256(LaterBy32<3>(pair, prevPair), inNumber23);
            const __m256i t = _mm256_and_si256(
                LaterBy32<5>(w.value, prev.value),
                _mm256_and_si256(inNumber23, LaterBy32<4>(w.isDigit, prev.isDigit)));
            // the unpacks work per 128-bit half: lo holds bytes 0..7, 16..23, hi 8..15, 24..31
            const __m256i lo = JoinWideAvx2(_mm256_unpacklo_epi8(u, z), _mm256_unpacklo_epi8(h, z),
                                            _mm256_unpacklo_epi8(t, z));
            const __m256i hi = JoinWideAvx2(_mm256_unpackhi_epi8(u, z), _mm256_unpackhi_epi8(h, z),
                                            _mm256_unpackhi_epi8(t, z));
            const uint32_t m = take.dwTerms;
            uint8_t *pAt = pOut + 2 * nDone;
            CompressPairs16(pAt, _mm256_castsi256_si128(lo), m & 0xFF);
            pAt += 2 * __builtin_popcount(m & 0xFF);
            CompressPairs16(pAt, _mm256_castsi256_si128(hi), m >> 8 & 0xFF);
            pAt += 2 * __builtin_popcount(m & 0xFF00);
            CompressPairs16(pAt, _mm256_extracti128_si256(lo, 1), m >> 16 & 0xFF);
            pAt += 2 * __builtin_popcount(m & 0xFF0000);
            CompressPairs16(pAt, _mm256_extracti128_si256(hi, 1), m >> 24);
            nDone += take.nCount;
            pAfter = AfterLastTerm(q, take.dwTerms);
        }
        if (take.bLast) break;
        prev = w;
        prevPair = pair;
    }
    p = pAfter;
    return nDone;
}

VS_PBM_AVX2 VS_PBM_INLINE void ReverseBitsAvx2(uint8_t *p, uint8_t *pEnd) {
    const __m256i low = _mm256_setr_epi8(0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15, 0, 8,
                                         4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15);
    const __m256i high = _mm256_slli_epi16(low, 4), nibble = _mm256_set1_epi8(0x0F);
    for (; pEnd - p >= 32; p += 32) {
        const __m256i v = Load32(p);
        Store32(p, _mm256_or_si256(_mm256_shuffle_epi8(high, _mm256_and_si256(v, nibble)),
                                   _mm256_shuffle_epi8(
                                       low, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble))));
    }
    for (; p < pEnd; ++p) *p = kReversed.ab[*p];
}

// The samples of a window gathered by one pext (chosen only where BMI2 is
// fast).
VS_PBM_AVX2_PEXT uint32_t ScanBitCharsAvx2(const uint8_t *&p, const uint8_t *pEnd, uint8_t *pLine,
                                           uint32_t x, uint32_t nWanted) {
    BitWriter out(pLine, x);
    uint32_t nDone = 0;
    const uint8_t *q = p;
    for (; pEnd - q >= 32; q += 32) {
        const __m256i c = Load32(q);
        const uint32_t wm = static_cast<uint32_t>(_mm256_movemask_epi8(WhiteBytes32(c)));
        const uint32_t hm = static_cast<uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(c, _mm256_set1_epi8('#'))));
        const uint32_t zm = static_cast<uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(c, _mm256_set1_epi8('0'))));
        const CharTake take = TakeChars<32>(wm, hm, nWanted - nDone);
        out.Put(_pext_u32(~zm, take.dwSamples), take.nCount);
        nDone += take.nCount;
        if (take.bFull) {
            q = AfterLastTerm(q, take.dwSamples);
            break;
        }
        if (hm != 0) {
            q += __builtin_ctz(hm);
            break;
        }
    }
    p = q;
    ReverseBitsAvx2(out.pFirst, out.Flush());
    return nDone;
}
#endif // VS_PBM_X86

// ---- Plain runs in SIMD -----------------------------------------------------
// The scans below (section "Kernels by instruction set") read numbers only
// where they can read them as the scalar scanner does; the runs here fit
// them to the line: whole pixels, and the scaling of the raw decoder that
// the same maximum value chooses.

// The raw kernel that scales samples of the stream's maximum value, as the
// open chose it (defined with the decoder table).
RawKernel SampleKernel(const LineTables &t);

// The first byte of the k-th number back from p, in bytes the scan took:
// [pStart, p) holds digits and whitespace only, and p follows a terminator.
inline const uint8_t *BackOverNumbers(const uint8_t *pStart, const uint8_t *p, unsigned k) {
    for (; k > 0; --k) {
        do --p;
        while (kWhite.ab[*p]);
        while (p > pStart && !kWhite.ab[p[-1]]) --p;
    }
    return p;
}

using NumberScan = uint32_t (*)(const uint8_t *&p, const uint8_t *pEnd, uint8_t *pOut,
                                uint32_t nWanted);
using CharScan = uint32_t (*)(const uint8_t *&p, const uint8_t *pEnd, uint8_t *pLine, uint32_t x,
                              uint32_t nWanted);

// Numbers as raw samples of kSampleBytes bytes into a stage, a few hundred
// at a time, then through the sample kernel into the line. The numbers of
// a pixel the scan left unfinished are given back to the scalar path.
template <unsigned kSamples, unsigned kSampleBytes, NumberScan kScan>
uint32_t NumberRun(const uint8_t *&p, const uint8_t *pEnd, uint8_t *pLine, uint32_t x,
                   uint32_t nPixels, const LineTables &t) {
    constexpr uint32_t kStageSamples = 512 / kSamples * kSamples;
    alignas(32)
        uint8_t abStage[kSampleBytes * kStageSamples + 32]; // the scans write past their count
    const RawKernel kernel = SampleKernel(t);
    uint32_t nDone = 0;
    while (nDone < nPixels) {
        const uint8_t *const pStart = p;
        const uint32_t nWanted = (nPixels - nDone) * kSamples < kStageSamples
                                     ? (nPixels - nDone) * kSamples
                                     : kStageSamples;
        uint32_t n = kScan(p, pEnd, abStage, nWanted);
        if (n % kSamples != 0) {
            p = BackOverNumbers(pStart, p, n % kSamples);
            n -= n % kSamples;
        }
        if (n != 0) kernel(abStage, pLine, (x + nDone) * kSamples, n, t);
        nDone += n / kSamples;
        if (n != nWanted) break;
    }
    return nDone;
}

// One-character samples straight into the line's bits.
template <CharScan kScan>
uint32_t CharRun(const uint8_t *&p, const uint8_t *pEnd, uint8_t *pLine, uint32_t x,
                 uint32_t nPixels, const LineTables &) {
    return kScan(p, pEnd, pLine, x, nPixels);
}

// ---- The decoders and their choice --------------------------------------------

enum DecoderId : uint8_t {
    kBitmapRows,      // P4: rows copied
    kPlainBits,       // P1, and P2 of maximum value 1
    kPlainNibbles,    // P2, maximum value 2..15
    kPlainGrey,       // P2, 16..255
    kPlainGreyWide,   // P2, above 255
    kPlainRgb,        // P3, up to 255
    kPlainRgbWide,    // P3, above 255
    kRawCopy,         // P5, P6 at 255
    kRawBits,         // P5 at 1
    kRawBytes,        // P5 16..254, P6 1..254: byte table
    kRawBytesPairs,   //   the same, two samples per lookup
    kRawNibbles,      // P5 2..15: byte table
    kRawNibblesPairs, //   the same, two samples per lookup
    kRawWide,         // P5, P6 above 255: reciprocal multiply
    kRawWidePairs,    //   the same through the pair table
    // SSE2
    kRawBitsSse2,      // P5 at 1, 16 samples a step
    kRawBytesSse2,     // P5, P6 below 255 in 16-bit lanes
    kRawNibblesSse2,   // P5 2..15 in 16-bit lanes
    kRawWideSse2,      // P5, P6 above 255: three 16-bit multiplies a sample
    kRawWideMulhiSse2, //   one, where exact
    // SSSE3 (and POPCNT)
    kRawBitsSsse3,       // P5 at 1, bytes reversed by shuffle
    kRawSmallBytesSsse3, // P5, P6 up to 15: looked up by shuffle
    kRawNibblesSsse3,    // P5 2..15: looked up, pairs joined by multiply-add
    kPlainBitsSsse3,     // one-character samples, 16-byte windows
    kPlainNibblesSsse3,  // P2 2..15, 16-byte windows
    kPlainGreySsse3,     // P2 16..255
    kPlainGreyWideSsse3, // P2 256..65535
    kPlainRgbSsse3,      // P3 up to 255
    kPlainRgbWideSsse3,  // P3 256..65535
    // AVX2 (and BMI1; BMI2 where pext is fast)
    kRawBitsAvx2,
    kRawBytesAvx2,
    kRawSmallBytesAvx2,
    kRawNibblesAvx2,
    kRawWideAvx2,
    kRawWideMulhiAvx2,
    kPlainBitsAvx2, // 32-byte windows, samples gathered by pext
    kPlainNibblesAvx2,
    kPlainGreyAvx2,
    kPlainGreyWideAvx2,
    kPlainRgbAvx2,
    kPlainRgbWideAvx2,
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
    DecoderId eId; // its own index in kDecoders
    DeliverFn pfnDeliver;
    TableSet eTables;
    FillFn pfnFillPairs;  // TableSet::kPairs: what the pair table holds
    RawKernel pfnSamples; // raw decoders: their kernel, which plain lines in SIMD borrow
};

template <RawKernel kKernel, unsigned kSampleBytes>
constexpr LineDecoder RawDecoder(DecoderId eId, TableSet eTables, FillFn pfnFillPairs = nullptr) {
    return {eId, &DeliverLines<&DecodeRawLine<kKernel, kSampleBytes>>, eTables, pfnFillPairs,
            kKernel};
}

template <unsigned kSamples, unsigned kBits, bool kWide, PlainRun kRun = &NoRun>
constexpr LineDecoder PlainDecoder(DecoderId eId, TableSet eTables) {
    return {eId, &DeliverLines<&DecodePlainLine<kSamples, kBits, kWide, kRun>>, eTables, nullptr,
            nullptr};
}

constexpr LineDecoder kDecoders[] = {
    {kBitmapRows, &DeliverLines<&DecodeBitmapRow>, TableSet::kHead, nullptr, nullptr},
    PlainDecoder<1, 1, false>(kPlainBits, TableSet::kBytes),
    PlainDecoder<1, 4, false>(kPlainNibbles, TableSet::kBytes),
    PlainDecoder<1, 8, false>(kPlainGrey, TableSet::kBytes),
    PlainDecoder<1, 8, true>(kPlainGreyWide, TableSet::kHead),
    PlainDecoder<3, 8, false>(kPlainRgb, TableSet::kBytes),
    PlainDecoder<3, 8, true>(kPlainRgbWide, TableSet::kHead),
    RawDecoder<&CopySamples, 1>(kRawCopy, TableSet::kHead),
    RawDecoder<&PackBits<&NoBulk>, 1>(kRawBits, TableSet::kHead),
    RawDecoder<&ScaleBytes<&NoBulk>, 1>(kRawBytes, TableSet::kBytes),
    RawDecoder<&ScaleBytes<&BytesByPairs>, 1>(kRawBytesPairs, TableSet::kPairs,
                                              &FillPairs<&PairOfBytes>),
    RawDecoder<&PackNibbles<&NoBulk>, 1>(kRawNibbles, TableSet::kBytes),
    RawDecoder<&PackNibbles<&NibblesByPairs>, 1>(kRawNibblesPairs, TableSet::kPairs,
                                                 &FillPairs<&PairOfNibbles>),
    RawDecoder<&ScaleWide<&NoBulk>, 2>(kRawWide, TableSet::kHead),
    RawDecoder<&ScaleWideByPairs, 2>(kRawWidePairs, TableSet::kPairs, &FillPairs<&PairOfWide>),
#if VS_PBM_X86
    RawDecoder<&PackBits<&PackBitsSse2>, 1>(kRawBitsSse2, TableSet::kHead),
    RawDecoder<&ScaleBytes<&ScaleBytesSse2>, 1>(kRawBytesSse2, TableSet::kBytes),
    RawDecoder<&PackNibbles<&PackNibblesSse2>, 1>(kRawNibblesSse2, TableSet::kBytes),
    RawDecoder<&ScaleWide<&ScaleWideSse2<false>>, 2>(kRawWideSse2, TableSet::kHead),
    RawDecoder<&ScaleWide<&ScaleWideSse2<true>>, 2>(kRawWideMulhiSse2, TableSet::kHead),
    RawDecoder<&PackBits<&PackBitsSsse3>, 1>(kRawBitsSsse3, TableSet::kHead),
    RawDecoder<&ScaleBytes<&LookUpBytesSsse3>, 1>(kRawSmallBytesSsse3, TableSet::kBytes),
    RawDecoder<&PackNibbles<&PackNibblesSsse3>, 1>(kRawNibblesSsse3, TableSet::kBytes),
    PlainDecoder<1, 1, false, &CharRun<&ScanBitCharsSsse3>>(kPlainBitsSsse3, TableSet::kBytes),
    PlainDecoder<1, 4, false, &NumberRun<1, 1, &ScanNumbersSsse3>>(kPlainNibblesSsse3,
                                                                   TableSet::kBytes),
    PlainDecoder<1, 8, false, &NumberRun<1, 1, &ScanNumbersSsse3>>(kPlainGreySsse3,
                                                                   TableSet::kBytes),
    PlainDecoder<1, 8, true, &NumberRun<1, 2, &ScanWideNumbersSsse3>>(kPlainGreyWideSsse3,
                                                                      TableSet::kHead),
    PlainDecoder<3, 8, false, &NumberRun<3, 1, &ScanNumbersSsse3>>(kPlainRgbSsse3,
                                                                   TableSet::kBytes),
    PlainDecoder<3, 8, true, &NumberRun<3, 2, &ScanWideNumbersSsse3>>(kPlainRgbWideSsse3,
                                                                      TableSet::kHead),
    RawDecoder<&PackBits<&PackBitsAvx2>, 1>(kRawBitsAvx2, TableSet::kHead),
    RawDecoder<&ScaleBytes<&ScaleBytesAvx2>, 1>(kRawBytesAvx2, TableSet::kBytes),
    RawDecoder<&ScaleBytes<&LookUpBytesAvx2>, 1>(kRawSmallBytesAvx2, TableSet::kBytes),
    RawDecoder<&PackNibbles<&PackNibblesAvx2>, 1>(kRawNibblesAvx2, TableSet::kBytes),
    RawDecoder<&ScaleWide<&ScaleWideAvx2<false>>, 2>(kRawWideAvx2, TableSet::kHead),
    RawDecoder<&ScaleWide<&ScaleWideAvx2<true>>, 2>(kRawWideMulhiAvx2, TableSet::kHead),
    PlainDecoder<1, 1, false, &CharRun<&ScanBitCharsAvx2>>(kPlainBitsAvx2, TableSet::kBytes),
    PlainDecoder<1, 4, false, &NumberRun<1, 1, &ScanNumbersAvx2>>(kPlainNibblesAvx2,
                                                                  TableSet::kBytes),
    PlainDecoder<1, 8, false, &NumberRun<1, 1, &ScanNumbersAvx2>>(kPlainGreyAvx2, TableSet::kBytes),
    PlainDecoder<1, 8, true, &NumberRun<1, 2, &ScanWideNumbersAvx2>>(kPlainGreyWideAvx2,
                                                                     TableSet::kHead),
    PlainDecoder<3, 8, false, &NumberRun<3, 1, &ScanNumbersAvx2>>(kPlainRgbAvx2, TableSet::kBytes),
    PlainDecoder<3, 8, true, &NumberRun<3, 2, &ScanWideNumbersAvx2>>(kPlainRgbWideAvx2,
                                                                     TableSet::kHead),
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

RawKernel SampleKernel(const LineTables &t) { return kDecoders[t.head.bSampleDecoder].pfnSamples; }

// Maximum values by how raw samples are read: below 255, 255 (one byte
// copied), above 255 (two bytes).
enum class MaxClass : uint8_t { kAny, kNarrow, kFull, kWide };

constexpr MaxClass ClassOfMax(uint32_t dwMaxVal) {
    return dwMaxVal < 255 ? MaxClass::kNarrow : dwMaxVal == 255 ? MaxClass::kFull : MaxClass::kWide;
}

// What a rule asks of the stream and the CPU beyond its shape and tier.
enum class Needs : uint8_t {
    kNothing,
    kByteRecipe,   // the 16-bit lane recipe for one-byte samples checked exact
    kWideRecipe,   // the three-multiply recipe for two-byte samples checked exact
    kWideMulhi,    // a one-multiply recipe for two-byte samples found exact
    kSmallMax,     // a maximum value of 15 or less: results looked up by shuffle
    kSampleKernel, // plain numbers: a raw decoder in lanes for the same samples
    kFastPext,     // BMI2 pext in a few cycles
    kManySamples   // an image large enough to repay filling the pair table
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
constexpr uint8_t kBitFormats = FormatBit(1) | FormatBit(2);

// The first rule that fits decides: for each shape the highest tier first.
// A kernel for another CPU tier is an entry of kDecoders and a rule above
// the one it outruns.
constexpr DecoderRule kRules[] = {
    {FormatBit(4), 0, MaxClass::kAny, CpuTier::kBaseline, Needs::kNothing, kBitmapRows},
#if VS_PBM_X86
    {kBitFormats, 1, MaxClass::kAny, CpuTier::kAvx2, Needs::kFastPext, kPlainBitsAvx2},
    {kBitFormats, 1, MaxClass::kAny, CpuTier::kSsse3, Needs::kNothing, kPlainBitsSsse3},
#endif
    {kBitFormats, 1, MaxClass::kAny, CpuTier::kBaseline, Needs::kNothing, kPlainBits},
#if VS_PBM_X86
    {FormatBit(2), 4, MaxClass::kAny, CpuTier::kAvx2, Needs::kSampleKernel, kPlainNibblesAvx2},
    {FormatBit(2), 4, MaxClass::kAny, CpuTier::kSsse3, Needs::kSampleKernel, kPlainNibblesSsse3},
#endif
    {FormatBit(2), 4, MaxClass::kAny, CpuTier::kBaseline, Needs::kNothing, kPlainNibbles},
#if VS_PBM_X86
    {FormatBit(2), 8, MaxClass::kWide, CpuTier::kAvx2, Needs::kSampleKernel, kPlainGreyWideAvx2},
    {FormatBit(2), 8, MaxClass::kWide, CpuTier::kSsse3, Needs::kSampleKernel, kPlainGreyWideSsse3},
#endif
    {FormatBit(2), 8, MaxClass::kWide, CpuTier::kBaseline, Needs::kNothing, kPlainGreyWide},
#if VS_PBM_X86
    {FormatBit(2), 8, MaxClass::kAny, CpuTier::kAvx2, Needs::kSampleKernel, kPlainGreyAvx2},
    {FormatBit(2), 8, MaxClass::kAny, CpuTier::kSsse3, Needs::kSampleKernel, kPlainGreySsse3},
#endif
    {FormatBit(2), 8, MaxClass::kAny, CpuTier::kBaseline, Needs::kNothing, kPlainGrey},
#if VS_PBM_X86
    {FormatBit(3), 8, MaxClass::kWide, CpuTier::kAvx2, Needs::kSampleKernel, kPlainRgbWideAvx2},
    {FormatBit(3), 8, MaxClass::kWide, CpuTier::kSsse3, Needs::kSampleKernel, kPlainRgbWideSsse3},
#endif
    {FormatBit(3), 8, MaxClass::kWide, CpuTier::kBaseline, Needs::kNothing, kPlainRgbWide},
#if VS_PBM_X86
    {FormatBit(3), 8, MaxClass::kAny, CpuTier::kAvx2, Needs::kSampleKernel, kPlainRgbAvx2},
    {FormatBit(3), 8, MaxClass::kAny, CpuTier::kSsse3, Needs::kSampleKernel, kPlainRgbSsse3},
#endif
    {FormatBit(3), 8, MaxClass::kAny, CpuTier::kBaseline, Needs::kNothing, kPlainRgb},
#if VS_PBM_X86
    {kRawFormats, 8, MaxClass::kWide, CpuTier::kAvx2, Needs::kWideMulhi, kRawWideMulhiAvx2},
    {kRawFormats, 8, MaxClass::kWide, CpuTier::kAvx2, Needs::kWideRecipe, kRawWideAvx2},
    {kRawFormats, 8, MaxClass::kWide, CpuTier::kSse2, Needs::kWideMulhi, kRawWideMulhiSse2},
    {kRawFormats, 8, MaxClass::kWide, CpuTier::kSse2, Needs::kWideRecipe, kRawWideSse2},
#endif
    {kRawFormats, 8, MaxClass::kWide, CpuTier::kBaseline, Needs::kManySamples, kRawWidePairs},
    {kRawFormats, 8, MaxClass::kWide, CpuTier::kBaseline, Needs::kNothing, kRawWide},
    {kRawFormats, 8, MaxClass::kFull, CpuTier::kBaseline, Needs::kNothing, kRawCopy},
#if VS_PBM_X86
    {FormatBit(5), 1, MaxClass::kAny, CpuTier::kAvx2, Needs::kNothing, kRawBitsAvx2},
    {FormatBit(5), 1, MaxClass::kAny, CpuTier::kSsse3, Needs::kNothing, kRawBitsSsse3},
    {FormatBit(5), 1, MaxClass::kAny, CpuTier::kSse2, Needs::kNothing, kRawBitsSse2},
#endif
    {FormatBit(5), 1, MaxClass::kAny, CpuTier::kBaseline, Needs::kNothing, kRawBits},
#if VS_PBM_X86
    {FormatBit(5), 4, MaxClass::kAny, CpuTier::kAvx2, Needs::kSmallMax, kRawNibblesAvx2},
    {FormatBit(5), 4, MaxClass::kAny, CpuTier::kSsse3, Needs::kSmallMax, kRawNibblesSsse3},
    {FormatBit(5), 4, MaxClass::kAny, CpuTier::kSse2, Needs::kByteRecipe, kRawNibblesSse2},
#endif
    {FormatBit(5), 4, MaxClass::kAny, CpuTier::kBaseline, Needs::kManySamples, kRawNibblesPairs},
    {FormatBit(5), 4, MaxClass::kAny, CpuTier::kBaseline, Needs::kNothing, kRawNibbles},
#if VS_PBM_X86
    {kRawFormats, 8, MaxClass::kNarrow, CpuTier::kAvx2, Needs::kSmallMax, kRawSmallBytesAvx2},
    {kRawFormats, 8, MaxClass::kNarrow, CpuTier::kAvx2, Needs::kByteRecipe, kRawBytesAvx2},
    {kRawFormats, 8, MaxClass::kNarrow, CpuTier::kSsse3, Needs::kSmallMax, kRawSmallBytesSsse3},
    {kRawFormats, 8, MaxClass::kNarrow, CpuTier::kSse2, Needs::kByteRecipe, kRawBytesSse2},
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

// A recipe f(m) for m = min(v, max) that never decreases as m grows gives
// Scale for every m up to max when it does so where Scale steps up (at the
// least m scaled to at least r, for each r up to outmax) and just below:
// between two steps both are constant. So 2 * outmax checks stand for
// max + 1.
template <typename Recipe> bool ExactAtEveryStep(const ProcData &d, Recipe f) {
    for (uint32_t r = 1; r <= d.dwOutMax; ++r) {
        const uint32_t m = (r * d.dwMaxVal + d.dwOutMax - 1) / d.dwOutMax;
        if (f(m) != Scale(d, m) || f(m - 1) != Scale(d, m - 1)) return false;
    }
    return true;
}

// One-byte samples: with R = ceil(outmax * 2^16 / max) in two 16-bit
// halves, m * Rhi + (m * Rlo >> 16) is floor(m * R / 2^16).
bool FindByteRecipe(const ProcData &d, LineHead &head) {
    const uint32_t dwR = ((d.dwOutMax << 16) + d.dwMaxVal - 1) / d.dwMaxVal;
    head.wByteWhole = static_cast<uint16_t>(dwR >> 16);
    head.wByteFrac = static_cast<uint16_t>(dwR);
    return dwR >> 16 <= 0xFF && ExactAtEveryStep(d, [&](uint32_t m) {
               return m * head.wByteWhole + (m * head.wByteFrac >> 16);
           });
}

// Two-byte samples: R = ceil(255 * 2^32 / max), floor(m * R / 2^32).
bool FindWideRecipe(const ProcData &d, LineHead &head) {
    head.dwWideRecip = static_cast<uint32_t>(((uint64_t{255} << 32) + d.dwMaxVal - 1) / d.dwMaxVal);
    return ExactAtEveryStep(
        d, [&](uint32_t m) { return static_cast<uint32_t>(uint64_t{m} * head.dwWideRecip >> 32); });
}

// Two-byte samples: (m * M >> 16) >> post with M = ceil(255 * 2^(16 + post) / max)
// below 2^16, exact for about one maximum value in eleven (1000 and 65535
// among them).
bool FindWideMulhi(const ProcData &d, LineHead &head) {
    for (uint32_t post = 0; post < 16; ++post) {
        const uint64_t qwM = ((uint64_t{255} << (16 + post)) + d.dwMaxVal - 1) / d.dwMaxVal;
        if (qwM > 0xFFFF) return false;
        if (!ExactAtEveryStep(
                d, [&](uint32_t m) { return static_cast<uint32_t>(m * qwM >> 16 >> post); }))
            continue;
        head.wWideMulhi = static_cast<uint16_t>(qwM);
        head.bWideMulhiPost = static_cast<uint8_t>(post);
        return true;
    }
    return false;
}

// Filling the pair table costs about what 64K samples cost to decode
// through the byte table; smaller images do without it.
bool RepaysPairTable(const ProcData &d) {
    const uint64_t qwSamples = uint64_t{d.dwWidth} * d.dwHeight * SamplesPerPixel(d);
    return qwSamples >= (uint64_t{1} << 17);
}

bool MeetsNeeds(const DecoderRule &r, const ProcData &d, const CpuFeatures &cpu, LineHead &head);

// The first rule that fits a stream of this format, output bits and
// maximum value on this CPU, and meets its needs.
DecoderId FindDecoder(const ProcData &d, uint32_t dwFormat, const CpuFeatures &cpu,
                      LineHead &head) {
    const MaxClass eMax = ClassOfMax(d.dwMaxVal);
    for (const DecoderRule &r : kRules)
        if (RuleFits(r, dwFormat, d.wBits, eMax, cpu.eTier) && MeetsNeeds(r, d, cpu, head))
            return r.eId;
    return kDecoderCount; // not reached: every stream has a baseline rule
}

// Plain numbers in SIMD take the kernel of the raw decoder the same
// samples would have (P2 that of P5, P3 that of P6), where raw samples
// exist (two bytes at most) and that decoder reads no pair table.
bool FindSampleKernel(const ProcData &d, const CpuFeatures &cpu, LineHead &head) {
    if (d.dwMaxVal > VW_MAX_RAW_MAXVAL) return false;
    const DecoderId eId = FindDecoder(d, d.dwFormat + 3, cpu, head);
    if (eId >= kDecoderCount || kDecoders[eId].eTables == TableSet::kPairs) return false;
    head.bSampleDecoder = eId;
    return true;
}

bool MeetsNeeds(const DecoderRule &r, const ProcData &d, const CpuFeatures &cpu, LineHead &head) {
    switch (r.eNeeds) {
    case Needs::kNothing:
        return true;
    case Needs::kByteRecipe:
        return FindByteRecipe(d, head);
    case Needs::kWideRecipe:
        return FindWideRecipe(d, head);
    case Needs::kWideMulhi:
        return FindWideMulhi(d, head);
    case Needs::kSmallMax:
        return d.dwMaxVal <= 15;
    case Needs::kSampleKernel:
        return FindSampleKernel(d, cpu, head);
    case Needs::kFastPext:
        return cpu.bFastPext;
    case Needs::kManySamples:
        return RepaysPairTable(d);
    }
    return false;
}

// Whether a rule beyond the baseline fits the stream's shape: only then is
// the CPU asked (bitmap rows and one-byte copies have one decoder on all).
bool HasTieredRule(const ProcData &d) {
    for (const DecoderRule &r : kRules)
        if (r.eTier != CpuTier::kBaseline &&
            RuleFits(r, d.dwFormat, d.wBits, ClassOfMax(d.dwMaxVal), CpuTier::kAvx2))
            return true;
    return false;
}

// The decoder of one open stream, from the header just read, with what its
// kernels need besides the tables.
LineHead PlanLineDecoder(const ProcData &d) {
    LineHead head{};
    head.dwMax = d.dwMaxVal;
    // Two-byte samples, raw or plain.
    if (d.dwMaxVal > 255 && d.dwMaxVal <= VW_MAX_RAW_MAXVAL) {
        unsigned l = 0; // ceil(log2(max))
        while ((1u << l) < d.dwMaxVal) ++l;
        head.bWideShift = static_cast<uint8_t>(24 + l);
        head.qwWideFactor =
            d.dwOutMax * (((uint64_t{1} << head.bWideShift) + d.dwMaxVal - 1) / d.dwMaxVal);
    }
    head.bDecoder = FindDecoder(d, d.dwFormat, HasTieredRule(d) ? CpuAtOpen() : CpuFeatures{}, head);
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
