/*
 * Opens a filter library, looks up its entry points by name and has VwGetRtns fill the routine
 * table. Loading is all or nothing: the caller gets a Filter with the named entry points resolved,
 * or null. The Filter owns the library handle and closes it when destroyed, so pointers taken from
 * its tables are for use only while it lives.
 */
#include "loader.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#ifndef VS_PBM_DEFAULT_LIBRARY
#define VS_PBM_DEFAULT_LIBRARY "libvs_pbm.so"
#endif

namespace vshost {

// Wider than what Load resolves: it looks up 15 of these 29 names, while stream and proc calls
// such as VwStreamOpen are reached through the routine table.
const char *const kExportedNames[] = {
    "VwGetRtns",      "VwGetInfo",       "PbmOverlayId",  "VwStreamReadRecord",
    "VwDoSpecial",    "VwGetSectionDataFunc", "VwSetSectionDataFunc", "SODummy",
    "VwAllocProc",    "VwFreeProc",      "VwLocalUp",     "VwLocalDown",
    "VwSetSoRtn",     "VwSetUser",       "VwGetData",     "VwSetData",
    "VwStreamOpen",   "VwStreamSection", "VwStreamClose", "InitProcData",
    "InitSaveData",   "VwStreamRead",    "VwStreamTell",  "VwStreamSeek",
    "GetPbmHeader",   "iGetFirstNonWS",  "dwGetInt",      "dwGetPixel",
    "dwCalcBytesPerLine",
};
// Counted here because the header declares the array without a bound, so sizeof works only beside
// the definition.
const unsigned kExportedNameCount = sizeof(kExportedNames) / sizeof(kExportedNames[0]);

namespace {
template <typename T>
bool Take(void *handle, const char *name, T *out, std::string *error) {
    void *p = dlsym(handle, name);
    if (p == nullptr) {
        if (error) *error = std::string("missing entry point ") + name;
        return false;
    }
    std::memcpy(out, &p, sizeof(p)); // object pointer to function pointer, as dlsym requires
    return true;
}
} // namespace

std::unique_ptr<Filter> Filter::Load(const std::string &path, std::string *error) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        if (error) *error = dlerror();
        return nullptr;
    }
    std::unique_ptr<Filter> f(new Filter());
    // Stored before the lookups, so that an early return closes the library.
    f->handle_ = handle;
    f->path_ = path;
    FilterExports &x = f->x_;
    // The && chain stops at the first missing name, so *error names that one.
    const bool ok = Take(handle, "VwGetRtns", &x.VwGetRtns, error) &&
                    Take(handle, "VwGetInfo", &x.VwGetInfo, error) &&
                    Take(handle, "PbmOverlayId", &x.PbmOverlayId, error) &&
                    Take(handle, "VwStreamReadRecord", &x.VwStreamReadRecord, error) &&
                    Take(handle, "VwDoSpecial", &x.VwDoSpecial, error) &&
                    Take(handle, "VwGetSectionDataFunc", &x.VwGetSectionDataFunc, error) &&
                    Take(handle, "VwSetSectionDataFunc", &x.VwSetSectionDataFunc, error) &&
                    Take(handle, "SODummy", &x.SODummy, error) &&
                    Take(handle, "InitProcData", &x.InitProcData, error) &&
                    Take(handle, "InitSaveData", &x.InitSaveData, error) &&
                    Take(handle, "GetPbmHeader", &x.GetPbmHeader, error) &&
                    Take(handle, "iGetFirstNonWS", &x.iGetFirstNonWS, error) &&
                    Take(handle, "dwGetInt", &x.dwGetInt, error) &&
                    Take(handle, "dwGetPixel", &x.dwGetPixel, error) &&
                    Take(handle, "dwCalcBytesPerLine", &x.dwCalcBytesPerLine, error);
    if (!ok) return nullptr; // the destructor closes the handle
    // Called only once the lookups have succeeded, as this pointer comes from one of them.
    x.VwGetRtns(&f->rtns_, 29);
    return f;
}

Filter::~Filter() {
    if (handle_ != nullptr) dlclose(handle_);
}

void *Filter::Symbol(const char *name) const { return dlsym(handle_, name); }

std::string DefaultLibraryPath() {
    // A variable set to the empty string counts as unset.
    if (const char *env = std::getenv("VS_PBM_LIBRARY"); env != nullptr && *env != '\0') return env;
    return VS_PBM_DEFAULT_LIBRARY;
}

} // namespace vshost
