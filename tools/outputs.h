// outputs.h - where convert writes: output names made from input names, the
// end of any symbolic links on the way, and the refusals that keep a batch
// from writing over a device, a directory, one of its own inputs, or the
// same file twice. All of it is settled before the first decode.
#pragma once

#include <string>
#include <vector>

namespace pnmhost {

// The name that stands for standard output.
constexpr const char kStandardOutput[] = "-";

struct OutputNaming {
    std::string out;            // -o: the one output ("-" for standard output)
    std::string dir;            // -d: outputs go here
    bool keepExtension = false; // x.ppm -> x.ppm.png rather than x.png
};

struct OutputPlan {
    std::string name;       // as the user gave it or as it was made, for messages
    std::string path;       // where the PNG is renamed to: the end of any symbolic links
    std::string error;      // why this input gets no output (one line), else empty
    bool duplicate = false; // the same input and output again: converted once
};

// One plan per input, in order.
std::vector<OutputPlan> PlanOutputs(const std::vector<std::string> &inputs, const OutputNaming &naming);

// The directory part of a path ("." for none) and its last name.
std::string DirOf(const std::string &path);
std::string BaseOf(const std::string &path);

// dir with its parents, as mkdir -p; false with a message in *error.
bool MakeDirectories(const std::string &dir, std::string *error);

} // namespace pnmhost
