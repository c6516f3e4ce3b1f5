// loaded_filter.h - a build of the filter under test, loaded once per test
// program with dlopen and kept until it exits. A library that will not load
// ends the program: no test could run without it.
#pragma once

#include "loader.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

inline const vshost::Filter &LoadedFilter(const std::string &path) {
    static std::map<std::string, std::unique_ptr<vshost::Filter>> loaded;
    auto &slot = loaded[path];
    if (!slot) {
        std::string err;
        slot = vshost::Filter::Load(path, &err);
        if (!slot) {
            std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), err.c_str());
            std::abort();
        }
    }
    return *slot;
}
