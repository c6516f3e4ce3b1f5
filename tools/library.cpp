/*
 * Finds the filter library to load and describes the one that was loaded. DefaultFilter takes the
 * front of the list FilterCandidates builds, so the order of the pushes there is the order of
 * preference. DescribeFilter needs a filter that is already loaded and asks the dynamic linker
 * which file its code came from.
 */
#include "library.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

// Set by the build: where the filter lies relative to the directory of the
// executable in the build tree and in an installed prefix (or absolute).
#ifndef PNMHOST_BUILD_TREE_FILTER
#define PNMHOST_BUILD_TREE_FILTER "../libvs_pbm.so.1"
#endif
#ifndef PNMHOST_INSTALLED_FILTER
#define PNMHOST_INSTALLED_FILTER "../lib/libvs_pbm.so.1"
#endif

namespace pnmhost {

namespace {

constexpr char kSystemFilter[] = "libvs_pbm.so.1";

std::string ExecutableDir() {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    std::string dir(self, static_cast<size_t>(n));
    // Keeps the last slash so that Beside can simply concatenate: /opt/p/bin/pnmhost gives
    // /opt/p/bin/.
    return dir.substr(0, dir.rfind('/') + 1);
}

std::string Beside(const std::string &dir, const char *rel) {
    return rel[0] == '/' ? rel : dir + rel;
}

} // namespace

std::vector<std::string> FilterCandidates() {
    std::vector<std::string> c;
    // An empty variable counts as unset; a set one goes in as given, with no access check.
    if (const char *env = std::getenv("VS_PBM_LIBRARY"); env != nullptr && *env != '\0') c.push_back(env);
    const std::string dir = ExecutableDir();
    if (!dir.empty())
        for (const char *rel : {PNMHOST_BUILD_TREE_FILTER, PNMHOST_INSTALLED_FILTER})
            if (const std::string p = Beside(dir, rel); ::access(p.c_str(), R_OK) == 0) c.push_back(p);
    // A bare name has no path to check here. Pushing it unconditionally also keeps the list from
    // being empty, which front() needs.
    c.push_back(kSystemFilter);
    return c;
}

std::string DefaultFilter() { return FilterCandidates().front(); }

std::string DescribeFilter(const vshost::Filter &filter) {
    // The file the loader took, whatever name it was asked for.
    Dl_info where{};
    void *entry = filter.Symbol("VwGetInfo");
    std::string file = filter.path();
    if (entry != nullptr && ::dladdr(entry, &where) != 0 && where.dli_fname != nullptr) file = where.dli_fname;
    char real[PATH_MAX];
    if (::realpath(file.c_str(), real) != nullptr) file = real;
    const std::string base = file.substr(file.rfind('/') + 1);
    const size_t so = base.find(".so.");
    // In libvs_pbm.so.1.0.0 the match is at 9, so the version starts at 13 and reads 1.0.0.
    const std::string version = so == std::string::npos ? "(no version in its name)" : base.substr(so + 4);
    char date[16] = {}, time[16] = {};
    filter.x().VwGetInfo(date, VW_INFO_DATE);
    filter.x().VwGetInfo(time, VW_INFO_TIME);
    return version + " (built " + date + " " + time + ") from " + file;
}

} // namespace pnmhost
