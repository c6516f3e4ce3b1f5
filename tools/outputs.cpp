#include "outputs.h"

#include "session.h" // kStandardInput

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

namespace pnmhost {

namespace {

// A file as the system knows it: two names of one file have the same id.
struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileId &o) const { return dev == o.dev && ino == o.ino; }
};

std::optional<FileId> IdOf(const struct stat &st) { return FileId{st.st_dev, st.st_ino}; }

// What an input is, through any links ("-": what standard input is).
std::optional<struct stat> StatInput(const std::string &path) {
    struct stat st {};
    const int rc = path == kStandardInput ? ::fstat(STDIN_FILENO, &st) : ::stat(path.c_str(), &st);
    if (rc != 0) return std::nullopt;
    return st;
}

// What a file that is not a regular one is, for a refusal.
struct KindName {
    mode_t type;
    const char *name;
};
constexpr KindName kKinds[] = {{S_IFDIR, "a directory"},    {S_IFCHR, "a character device"},
                               {S_IFBLK, "a block device"}, {S_IFIFO, "a named pipe"},
                               {S_IFSOCK, "a socket"}};

const char *KindOf(mode_t mode) {
    for (const KindName &k : kKinds)
        if ((mode & S_IFMT) == k.type) return k.name;
    return "not a regular file";
}

// dir/name with no doubled slash, whatever dir ends with.
std::string JoinPath(const std::string &dir, const std::string &name) {
    if (dir.empty()) return name;
    size_t end = dir.size();
    while (end > 1 && dir[end - 1] == '/') --end;
    const std::string d = dir.substr(0, end);
    return d == "/" ? "/" + name : d + "/" + name;
}

std::string OutputName(const std::string &in, const OutputNaming &naming) {
    if (!naming.out.empty()) return naming.out;
    std::string base = BaseOf(in);
    const size_t dot = base.rfind('.');
    if (!naming.keepExtension && dot != std::string::npos && dot != 0) base.resize(dot);
    const size_t slash = in.rfind('/');
    const std::string dir = !naming.dir.empty()              ? naming.dir
                            : slash == std::string::npos ? std::string()
                                                         : in.substr(0, slash + 1);
    return JoinPath(dir, base + ".png");
}

// The end of the chain of symbolic links that starts at name: where a
// rename must land to write through them. An existing end that is not a
// regular file is refused, as is a chain whose end is not the file the
// name leads to (a link into /proc that names no path).
bool ResolveTarget(const std::string &name, std::string *path, std::string *why) {
    struct stat want {};
    const bool exists = ::stat(name.c_str(), &want) == 0;
    if (exists && !S_ISREG(want.st_mode)) {
        *why = std::string("it is ") + KindOf(want.st_mode) + ", not a regular file";
        if (name == "/dev/stdout") *why += " (-o - writes to standard output)";
        return false;
    }
    std::string p = name;
    for (int hops = 0;; ++hops) {
        struct stat l {};
        if (::lstat(p.c_str(), &l) != 0 || !S_ISLNK(l.st_mode)) break;
        if (hops == 40) {
            *why = std::strerror(ELOOP);
            return false;
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
        if (n < 0) {
            *why = std::strerror(errno);
            return false;
        }
        target.resize(static_cast<size_t>(n));
        p = target[0] == '/' ? target : JoinPath(DirOf(p), target);
    }
    struct stat end {};
    if (exists && (::stat(p.c_str(), &end) != 0 || !(*IdOf(end) == *IdOf(want)))) {
        *why = "its links lead to no name the file can be replaced by";
        return false;
    }
    *path = p;
    return true;
}

// Two names of one output: the same directory and the same last name.
std::string OutputKey(const std::string &path) {
    char real[PATH_MAX];
    if (::realpath(DirOf(path).c_str(), real) == nullptr) return path;
    return JoinPath(real, BaseOf(path));
}

} // namespace

std::vector<OutputPlan> PlanOutputs(const std::vector<std::string> &inputs, const OutputNaming &naming) {
    std::vector<std::optional<FileId>> ids;
    for (const std::string &in : inputs) {
        const auto st = StatInput(in);
        ids.push_back(st && !S_ISDIR(st->st_mode) ? IdOf(*st) : std::nullopt);
    }
    const auto sameInput = [&](size_t a, size_t b) {
        return ids[a] && ids[b] ? *ids[a] == *ids[b] : inputs[a] == inputs[b];
    };
    // The input that is this file, if any: the one asked about first.
    const auto inputNamed = [&](size_t self, const FileId &id) -> std::optional<size_t> {
        if (ids[self] && *ids[self] == id) return self;
        for (size_t j = 0; j < inputs.size(); ++j)
            if (ids[j] && *ids[j] == id) return j;
        return std::nullopt;
    };
    std::vector<OutputPlan> plans(inputs.size());
    std::map<std::string, size_t> taken; // output key -> the input that writes it
    for (size_t i = 0; i < inputs.size(); ++i) {
        OutputPlan &p = plans[i];
        p.name = OutputName(inputs[i], naming);
        p.path = p.name;
        if (!ids[i]) continue; // no such input, or a directory: the decode says so
        struct stat out {};
        bool exists = false;
        if (p.name == kStandardOutput) {
            exists = ::fstat(STDOUT_FILENO, &out) == 0;
        } else {
            std::string why;
            if (!ResolveTarget(p.name, &p.path, &why)) {
                p.error = "cannot write " + p.name + ": " + why;
                continue;
            }
            exists = ::stat(p.path.c_str(), &out) == 0;
        }
        const std::string shown = p.name == kStandardOutput ? "(standard output)" : p.name;
        if (exists) {
            if (const auto j = inputNamed(i, *IdOf(out))) {
                p.error = "its output " + shown + " is " +
                          (*j == i || sameInput(*j, i) ? std::string("this input file itself")
                                                       : "the input file " + inputs[*j]);
                continue;
            }
        }
        if (p.name == kStandardOutput) continue;
        const auto [it, fresh] = taken.emplace(OutputKey(p.path), i);
        if (fresh) continue;
        if (sameInput(it->second, i))
            p.duplicate = true;
        else
            p.error = "its output " + p.name + " is also that of " + inputs[it->second];
    }
    return plans;
}

std::string DirOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool MakeDirectories(const std::string &dir, std::string *error) {
    for (size_t at = 0; at != std::string::npos;) {
        at = dir.find('/', at + 1);
        const std::string prefix = dir.substr(0, at);
        if (prefix.empty() || ::mkdir(prefix.c_str(), 0777) == 0) continue;
        const int e = errno;
        struct stat st {};
        if (e == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        *error = "cannot create the directory " + dir + ": " + std::strerror(e == EEXIST ? ENOTDIR : e);
        return false;
    }
    return true;
}

} // namespace pnmhost
