/*
 * Turns the command line into an Args, or into one line saying why it cannot be used. ParseArgs
 * walks the words once, looks each option up in the kOptions table and lets that row's function
 * store the value. A non-empty *error is the signal for failure throughout: the row functions set
 * it, the loop stops on it, and the result is false if it is still set at the end. Only when every
 * word has been accepted does Conflicts judge the combination, so its checks do not depend on the
 * order of the options.
 */
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace pnmhost {

// The extern declaration in options.h gives this array external linkage; a const at namespace
// scope would otherwise be local to its file. The text is not generated from kOptions, so a new
// option has to be added in both places.
const char kUsage[] =
    "usage: pnmhost info [--json] [--header] FILE...\n"
    "       pnmhost convert [-o OUT.png | -d DIR] [-k] [-j N] FILE...\n"
    "       pnmhost lines FILE\n"
    "       pnmhost --version | --help\n"
    "\n"
    "  info     what the filter says about each file: its format (plain or raw)\n"
    "           and maximum value, the file type it was opened as, size, bits per\n"
    "           pixel, image flags, bytes per scan line; it decodes every line and\n"
    "           gives their count and CRC-32\n"
    "  convert  decode through the filter and write PNG at the delivered depth;\n"
    "           FILE.pnm becomes FILE.png beside it unless -o or -d says otherwise\n"
    "  lines    every delivered scan line in hex, one per output line\n"
    "\n"
    "A FILE of - is standard input (convert writes it with -o only).\n"
    "\n"
    "options (any command):\n"
    "  --type TYPE           open as this file type instead of the one the magic\n"
    "                        names: pbm, pgm, ppm (any case) or 1588, 1589, 1590\n"
    "  --stop-every N        stop after every N lines, save the position, tear the\n"
    "                        filter instance down, build a new one and resume\n"
    "  -j, --jobs N          decode N files at once, one filter instance per worker\n"
    "                        (default: one per core when there are several files)\n"
    "  -q, --quiet           no progress bar, and no \"FILE -> OUT.png\" line for\n"
    "                        each converted file; errors are still shown\n"
    "  --library PATH        the filter to load (see \"filter\" below)\n"
    "  -h, --help            this text\n"
    "  --version             the versions of pnmhost and of the filter it loads\n"
    "options (info):\n"
    "  --json                one JSON object per file\n"
    "  --header              stop after the image description: no line is decoded\n"
    "options (convert):\n"
    "  -o, --output OUT.png  the output, for one FILE; - is standard output\n"
    "                        (refused when that is a terminal)\n"
    "  -d, --directory DIR   write DIR/NAME.png for each FILE, creating DIR\n"
    "  -k, --keep-extension  keep the input's extension: x.ppm -> x.ppm.png\n"
    "A value follows its option as the next word or after = (--jobs=4, -j4).\n"
    "\n"
    "filter: --library PATH, else $VS_PBM_LIBRARY, else the library beside pnmhost\n"
    "in its build tree or in the library directory of its installed prefix, else\n"
    "libvs_pbm.so.1 from the system's library path.\n"
    "\n"
    "environment:\n"
    "  VS_PBM_LIBRARY                the filter to load when --library is not given\n"
    "  PNMHOST_PROGRESS_DELAY_MS     show the progress bar after this long (default 300)\n"
    "  PNMHOST_PROGRESS_INTERVAL_MS  redraw it at most this often (default 100)\n"
    "  TMPDIR                        where standard input is buffered beyond 32 MB\n"
    "                                (default /tmp)\n"
    "\n"
    "exit status: 0 all files good, 1 some file failed, 2 usage error\n";

namespace {

struct CommandName {
    const char *name;
    Command command;
};
// Command::kNone has no row, so no word can select it and it keeps meaning that no command was
// seen yet.
constexpr CommandName kCommands[] = {
    {"info", Command::kInfo}, {"convert", Command::kConvert}, {"lines", Command::kLines}};

using Apply = void (*)(Args &, const std::string &value, std::string *error);

// One row per option. ParseArgs reads takesValue to decide whether the next word belongs to the
// option, and calls apply with an empty value when it is false. An apply function reports a bad
// value by writing to *error.
struct OptionSpec {
    const char *shortName; // "-j", or null
    const char *longName;  // "--jobs"
    bool takesValue;
    Apply apply;
};

// The lambdas capture nothing, which is what lets them convert to the plain function pointer
// Apply.
const OptionSpec kOptions[] = {
    {nullptr, "--json", false, [](Args &a, const std::string &, std::string *) { a.json = true; }},
    {nullptr, "--header", false,
     [](Args &a, const std::string &, std::string *) { a.decode.headerOnly = true; }},
    {"-q", "--quiet", false, [](Args &a, const std::string &, std::string *) { a.quiet = true; }},
    {"-h", "--help", false, [](Args &a, const std::string &, std::string *) { a.help = true; }},
    {nullptr, "--version", false, [](Args &a, const std::string &, std::string *) { a.version = true; }},
    {"-k", "--keep-extension", false,
     [](Args &a, const std::string &, std::string *) { a.naming.keepExtension = true; }},
    {nullptr, "--type", true,
     [](Args &a, const std::string &v, std::string *error) {
         // A result of 0 stands for a value that was not recognised.
         a.decode.forcedType = TypeFromOption(v);
         if (a.decode.forcedType == 0)
             *error = "--type takes pbm, pgm, ppm or 1588, 1589, 1590, not '" + v + "'";
     }},
    {nullptr, "--stop-every", true,
     [](Args &a, const std::string &v, std::string *error) {
         if (!ParseCount(v.c_str(), &a.decode.stopEvery))
             *error = "--stop-every takes a line count of 1 or more, not '" + v + "'";
     }},
    {"-j", "--jobs", true,
     [](Args &a, const std::string &v, std::string *error) {
         // ParseCount leaves n alone when it fails, so jobs is then 0, the default; the error ends
         // the parse anyway.
         uint32_t n = 0;
         if (!ParseCount(v.c_str(), &n)) *error = "-j takes a worker count of 1 or more, not '" + v + "'";
         a.jobs = n;
     }},
    {nullptr, "--library", true, [](Args &a, const std::string &v, std::string *) { a.library = v; }},
    {"-o", "--output", true, [](Args &a, const std::string &v, std::string *) { a.naming.out = v; }},
    {"-d", "--directory", true, [](Args &a, const std::string &v, std::string *) { a.naming.dir = v; }},
};

// Names must match in full: --job does not find --jobs. Null means there is no such option.
const OptionSpec *FindOption(const std::string &name) {
    for (const OptionSpec &o : kOptions)
        if (name == o.longName || (o.shortName != nullptr && name == o.shortName)) return &o;
    return nullptr;
}

// What the options given do not allow together, or "".
std::string Conflicts(const Args &a) {
    const bool convert = a.command == Command::kConvert;
    // Counts the exact word -, so a file of that name has to be given as ./- to be read as a file.
    const size_t stdinCount = std::count(a.files.begin(), a.files.end(), std::string(kStandardInput));
    // The first rule broken is the one reported. The missing command and the missing FILE come
    // first, because the checks below would otherwise blame an option for them.
    if (a.command == Command::kNone) return "no command given";
    if (a.files.empty()) return "no FILE given";
    if ((a.json || a.decode.headerOnly) && a.command != Command::kInfo) return "--json and --header go with info only";
    if ((!a.naming.out.empty() || !a.naming.dir.empty() || a.naming.keepExtension) && !convert)
        return "-o, -d and -k go with convert only";
    if (!a.naming.out.empty() && !a.naming.dir.empty()) return "give -o or -d, not both";
    // An empty out means -o was not given. With one name and several files, each output would land
    // on the same place.
    if (!a.naming.out.empty() && a.files.size() != 1) return "-o names one output: give one FILE, or use -d DIR";
    if (a.command == Command::kLines && a.files.size() != 1) return "lines takes one FILE";
    if (stdinCount > 1) return "standard input (-) can be read once only";
    // Output names are normally made from the input's name, and - offers none, even with -d.
    if (convert && stdinCount != 0 && a.naming.out.empty())
        return "standard input has no name to make an output name from: give -o OUT.png (or -o -)";
    return "";
}

} // namespace

// Accepts 1 to UINT32_MAX and writes *out only on success.
bool ParseCount(const char *s, uint32_t *out) {
    char *end = nullptr;
    // strtoul reports overflow through errno alone and does not reset it on success, so an old
    // value has to be cleared first.
    errno = 0;
    const unsigned long v = std::strtoul(s, &end, 10);
    // end == s means no digits were read, and a character left at end rejects input such as 12x.
    // The minus sign needs its own test because strtoul accepts it and wraps the value round: with
    // a 64-bit long, -18446744073709551615 would come back as 1.
    if (errno != 0 || end == s || *end != '\0' || v == 0 || v > UINT32_MAX || *s == '-') return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Expects *error to be empty on entry, since the loop runs only while it is, and argc to be at
// least 1.
bool ParseArgs(int argc, char **argv, Args *args, std::string *error) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    // Help is looked for before anything is parsed, so it wins over mistakes elsewhere on the
    // line, and even over an option that would have taken it as its value (-o -h). Words after --
    // are left out, as they are no options.
    for (const std::string &s : a) {
        if (s == "--") break;
        if (s == "-h" || s == "--help") {
            args->help = true;
            return true;
        }
    }
    bool filesOnly = false;
    for (size_t i = 0; i < a.size() && error->empty(); ++i) {
        const std::string &s = a[i];
        // A lone - and an empty word count as plain words, not options. The first plain word is
        // the command and the later ones are files; this holds after -- too, so "-- info x.pbm"
        // still runs info on x.pbm.
        if (filesOnly || s.empty() || s[0] != '-' || s == kStandardInput) {
            if (args->command != Command::kNone) {
                args->files.push_back(s);
                continue;
            }
            const auto *c = std::find_if(std::begin(kCommands), std::end(kCommands),
                                         [&](const CommandName &n) { return s == n.name; });
            if (c == std::end(kCommands)) *error = "unknown command '" + s + "'";
            else args->command = c->command;
            continue;
        }
        if (s == "--") {
            filesOnly = true;
            continue;
        }
        // "--name=value", "--name value", "-xvalue", "-x value".
        const bool isLong = s.compare(0, 2, "--") == 0;
        // Only the first = splits the word, so --library=/a=b gives the value /a=b. Without one,
        // eq is npos and the substr below takes the whole word.
        const size_t eq = isLong ? s.find('=') : std::string::npos;
        // A short option is always two characters and the rest is its value: -j4 is -j with 4.
        const std::string name = isLong ? s.substr(0, eq) : s.substr(0, 2);
        const OptionSpec *o = FindOption(name);
        if (o == nullptr) {
            *error = "unknown option '" + s + "'";
            continue;
        }
        // Kept apart from the value itself, because --output= does attach a value, an empty one,
        // and must not take the next word.
        const bool attached = isLong ? eq != std::string::npos : s.size() > 2;
        const std::string inlineValue = !attached ? "" : isLong ? s.substr(eq + 1) : s.substr(2);
        if (!o->takesValue) {
            // Short flags cannot be bundled: -qk finds -q with k attached and is refused as a
            // whole.
            if (attached) *error = isLong ? name + " takes no value" : "unknown option '" + s + "'";
            else o->apply(*args, "", error);
            continue;
        }
        if (attached) {
            o->apply(*args, inlineValue, error);
        } else if (i + 1 < a.size()) {
            // The next word is taken whatever it looks like, which is how "-o -" names standard
            // output. The increment keeps the loop from reading it again as a file or an option.
            o->apply(*args, a[++i], error);
        } else {
            *error = name + " needs a value";
        }
    }
    // These need neither a command nor a FILE, so Conflicts is skipped. An error that came before
    // --version has already stopped the loop, so in "bogus --version" the error still wins.
    if (args->help || args->version) {
        error->clear();
        return true;
    }
    if (error->empty()) *error = Conflicts(*args);
    return error->empty();
}

} // namespace pnmhost
