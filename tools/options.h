// options.h - pnmhost's command line: commands, options and the usage text.
#pragma once

#include "outputs.h"
#include "session.h"

#include <string>
#include <vector>

namespace pnmhost {

enum class Command { kNone, kInfo, kConvert, kLines };

struct Args {
    Command command = Command::kNone;
    std::vector<std::string> files;
    DecodeOptions decode;
    OutputNaming naming;
    bool json = false;
    bool quiet = false;
    bool help = false;
    bool version = false;
    std::string library;
    unsigned jobs = 0; // 0: the default
};

extern const char kUsage[];

// argv into *args; false with a one-line message in *error for a usage error.
bool ParseArgs(int argc, char **argv, Args *args, std::string *error);

// A count of 1 or more in decimal, as options and the environment give it.
bool ParseCount(const char *s, uint32_t *out);

} // namespace pnmhost
