// loader.h - loads a build of the filter with dlopen and takes its entry
// points as a host does: the entry table from VwGetRtns, the rest by name.
#pragma once

#include "vs_pbm.h"

#include <memory>
#include <string>

namespace vshost {

// Every exported name, as typed by the interface header.
struct FilterExports {
    void (*VwGetRtns)(FilterRtns *, uint32_t);
    uint16_t (*VwGetInfo)(void *, uint32_t);
    PbmOverlayEntry *PbmOverlayId;
    void (*VwStreamReadRecord)(void);
    void (*VwDoSpecial)(void);
    void (*VwGetSectionDataFunc)(void);
    void (*VwSetSectionDataFunc)(void);
    int32_t (*SODummy)(void);
    void (*InitProcData)(FilterProc *);
    void (*InitSaveData)(FilterProc *);
    void (*GetPbmHeader)(FilterProc *);
    int (*iGetFirstNonWS)(FilterProc *);
    uint32_t (*dwGetInt)(FilterProc *);
    uint32_t (*dwGetPixel)(FilterProc *);
    uint32_t (*dwCalcBytesPerLine)(FilterProc *);
};

// The names a host may look up, in the order of the export list.
extern const char *const kExportedNames[];
extern const unsigned kExportedNameCount;

class Filter {
public:
    // Loads the library at path (RTLD_NOW | RTLD_LOCAL, so that two builds
    // can be loaded side by side). Null with a message in *error on failure.
    static std::unique_ptr<Filter> Load(const std::string &path, std::string *error);
    ~Filter();
    Filter(const Filter &) = delete;
    Filter &operator=(const Filter &) = delete;

    const FilterRtns &rtns() const { return rtns_; } // VwGetRtns at level 29: all 32 slots
    const FilterExports &x() const { return x_; }
    const std::string &path() const { return path_; }
    void *Symbol(const char *name) const; // dlsym, for tests of the export list

private:
    Filter() = default;
    void *handle_ = nullptr;
    std::string path_;
    FilterRtns rtns_{};
    FilterExports x_{};
};

// The library built beside the calling program, unless VS_PBM_LIBRARY
// names another: tests and tools take their default from here.
std::string DefaultLibraryPath();

} // namespace vshost
