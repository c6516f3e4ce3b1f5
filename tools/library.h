// library.h - which build of the filter pnmhost loads, and what it says
// about itself.
#pragma once

#include "loader.h"

#include <string>
#include <vector>

namespace pnmhost {

// The libraries to try, in order, when --library is not given: the one
// $VS_PBM_LIBRARY names; the one beside pnmhost in its build tree; the one
// in the library directory of the prefix pnmhost is installed in (both found
// from where the executable is, so a moved tree keeps working); and the
// system loader's libvs_pbm.so.1. Each but the last only if it exists.
std::vector<std::string> FilterCandidates();

// The first candidate, the one to load.
std::string DefaultFilter();

// "1.0.0 (built Dec 24 2025 10:00:00) from /usr/lib/libvs_pbm.so.1.0.0":
// the version from the name of the library file it was loaded from and the
// filter's build stamp (VwGetInfo types 8 and 9).
std::string DescribeFilter(const vshost::Filter &filter);

} // namespace pnmhost
