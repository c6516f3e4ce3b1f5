// differential.cpp - running and judging the differential.
#include "differential.h"

#include "driver.h"
#include "hostfile.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace conf {

// ---------------------------------------------------------------- netpbm

namespace {

// Appends the low byte first whatever the host's byte order: 258 goes out as 02 01 00 00.
void PutU32(std::string &s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
}

// A forward reader over a vector it only refers to, so the vector must outlive it. The taking
// methods check no bounds; callers ask Has first, or know the length beforehand as
// NetpbmServer::Read does with its 8-byte head.
class Cursor {
public:
    explicit Cursor(const std::vector<uint8_t> &b) : b_(b) {}
    // Compares with what is left rather than adding n to the position, so a huge n cannot wrap the
    // sum.
    bool Has(size_t n) const { return b_.size() - at_ >= n; }
    uint32_t U8() { return b_[at_++]; }
    uint32_t U16() { return U8() | U8() << 8; }
    uint32_t U32() { return U16() | U16() << 16; }
    std::string Text(size_t n) {
        std::string s(b_.begin() + at_, b_.begin() + at_ + n);
        at_ += n;
        return s;
    }

private:
    const std::vector<uint8_t> &b_;
    size_t at_ = 0;
};

// Zero bytes succeed without touching the stream, since the buffer of an empty vector may be null.
// Otherwise a short count, from end of file or an error, is a failure.
bool ReadExactly(FILE *f, void *buf, size_t n) { return n == 0 || fread(buf, 1, n, f) == n; }

// The worker's records: 'I' the first image, 'R' the rest read, 'E' an error.
void ParseRecords(const std::vector<uint8_t> &payload, NetpbmReading *r) {
    // The records carry no overall length, so after an unknown kind or a short record the start of
    // the next one cannot be found. Parsing then stops and keeps what earlier records gave.
    Cursor c(payload);
    while (c.Has(1)) {
        const uint32_t kind = c.U8();
        // 17 bytes are four 32-bit numbers and the one-byte length of the tuple type that follows
        // them.
        if (kind == 'I' && c.Has(17)) {
            Image &img = r->image;
            img.width = c.U32();
            img.height = c.U32();
            img.depth = c.U32();
            img.maxval = c.U32();
            const uint32_t t = c.U8();
            if (!c.Has(t)) return;
            img.tupltype = c.Text(t);
            // Widened before multiplying: 70000 x 70000 x 1 is 4900000000, which would wrap in 32
            // bits.
            const uint64_t n = uint64_t{img.width} * img.height * img.depth;
            if (!c.Has(n * 2)) return;
            img.samples.resize(n);
            for (uint64_t i = 0; i < n; ++i) img.samples[i] = c.U16();
            // Set only after the last sample, so a record that breaks off may leave the image
            // partly filled but never counts as a first image.
            r->firstImage = true;
        } else if (kind == 'R' && c.Has(4)) {
            // Taken only to move the cursor to the next record.
            c.U32();
        } else if (kind == 'E' && c.Has(2)) {
            const uint32_t n = c.U16();
            if (!c.Has(n)) return;
            r->message = c.Text(n);
        } else {
            return;
        }
    }
}

} // namespace

// The first image and the exit status are told apart, because netpbm may deliver one image and
// still refuse what follows it.
std::string Describe(const NetpbmReading &n) {
    if (!n.ran) return "netpbm did not answer";
    std::ostringstream s;
    if (n.firstImage) {
        s << n.image.width << "x" << n.image.height << " depth " << n.image.depth << " maxval "
          << n.image.maxval << " " << n.image.tupltype;
        if (n.status != 0) s << ", then refused: " << n.message;
    } else {
        s << "refused: " << n.message;
    }
    return s.str();
}

NetpbmServer::NetpbmServer(const std::string &program) : program_(program) { Start(); }

NetpbmServer::~NetpbmServer() { Stop(); }

// Leaves pid_ at -1 and both streams null when a pipe or the fork fails, which is what ok() and
// Read test. A failed exec is not noticed here: the child exits with 127 and the next Read fails
// instead.
void NetpbmServer::Start() {
    int down[2], up[2];
    if (pipe(down) != 0) return;
    if (pipe(up) != 0) {
        close(down[0]);
        close(down[1]);
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(down[0], 0);
        dup2(up[1], 1);
        // After dup2 the child needs none of the original descriptors. If it kept its copy of
        // down[1], it would hold its own input open and never see end of file there.
        close(down[0]);
        close(down[1]);
        close(up[0]);
        close(up[1]);
        execl(program_.c_str(), program_.c_str(), "--serve", static_cast<char *>(nullptr));
        _exit(127);
    }
    // The parent drops the child's ends; while it held up[1], reading from a dead child would
    // block instead of reporting end of file.
    close(down[0]);
    close(up[1]);
    if (pid < 0) {
        close(down[1]);
        close(up[0]);
        return;
    }
    pid_ = pid;
    to_ = fdopen(down[1], "wb");
    from_ = fdopen(up[0], "rb");
}

// The streams are closed before the wait, so a child blocked reading its input gets end of file;
// waiting first could hang for good. Resetting the members makes a second call harmless, and Start
// can follow.
void NetpbmServer::Stop() {
    if (to_ != nullptr) fclose(to_);
    if (from_ != nullptr) fclose(from_);
    to_ = from_ = nullptr;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// One exchange: a 32-bit length and the file go out; a status, a payload length and the payload
// come back. A failure on the way leaves ran false.
NetpbmReading NetpbmServer::Read(const std::string &bytes) {
    NetpbmReading r;
    // If an earlier restart failed there is no child, and this and later files go unanswered; no
    // new start is tried here.
    if (pid_ <= 0) return r;
    std::string req;
    PutU32(req, static_cast<uint32_t>(bytes.size()));
    signal(SIGPIPE, SIG_IGN); // a server that died shows as a failed write
    uint8_t head[8];
    // The flush must come before the read: with the request still in the buffer, parent and child
    // would each wait for the other.
    if (fwrite(req.data(), 1, req.size(), to_) != req.size() ||
        fwrite(bytes.data(), 1, bytes.size(), to_) != bytes.size() || fflush(to_) != 0 ||
        !ReadExactly(from_, head, 8)) {
        Stop();
        Start(); // the next file gets a fresh server
        return r;
    }
    r.ran = true;
    const std::vector<uint8_t> h(head, head + 8);
    Cursor c(h);
    r.status = static_cast<int>(c.U32());
    std::vector<uint8_t> payload(c.U32());
    // After a partial answer the position in the stream is unknown, so the server is replaced
    // rather than reused; ran is taken back because there is no whole answer to judge.
    if (!ReadExactly(from_, payload.data(), payload.size())) {
        r.ran = false;
        Stop();
        Start();
        return r;
    }
    ParseRecords(payload, &r);
    return r;
}

// ---------------------------------------------------------------- judging

uint64_t Digest(const void *data, size_t n, uint64_t h) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

namespace {

// Spells out the bytes, low one first, so that digests agree between targets of different byte
// order.
uint64_t DigestU32(uint32_t v, uint64_t h) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return Digest(b, 4, h);
}

Outcome FromDecode(const vshost::DecodeResult &d) {
    Outcome o;
    o.open = d.openResult;
    o.fails = d.fails;
    // A refused open keeps the defaults of the remaining fields, so two refusals compare by open
    // result and failures alone.
    if (o.open != 0) return o;
    o.bitsPerPixel = d.desc.dwBitsPerPixel;
    o.width = d.desc.dwWidth;
    o.height = d.desc.dwHeight;
    o.lineBytes = d.lineBytes;
    o.lines = d.lines;
    o.complete = d.complete;
    return o;
}

// netpbm's image as the filter would deliver it, when netpbm read the file.
bool NetpbmMatches(const NetpbmReading &n, const Outcome &f) {
    // The exit status is left to the callers: Judge wants it zero for agreement, while kFirstImage
    // wants this same match together with a refusal.
    if (!n.firstImage || f.open != 0 || !f.complete || !f.fails.empty()) return false;
    if (n.image.depth != 1 && n.image.depth != 3) return false;
    const Expected e = PredictLines(n.image);
    return f.bitsPerPixel == e.bitsPerPixel && f.lineBytes == e.lineBytes && f.lines == e.lines &&
           f.width == n.image.width && f.height == n.image.height;
}

// Gives each event as its row's id, "@" and its byte position, in the order the model met them.
std::string RowList(const std::vector<Event> &events) {
    std::string s;
    for (const Event &e : events)
        s += (s.empty() ? "" : ", ") + std::string(RuleOf(e.row).id) + "@" + std::to_string(e.pos);
    return s.empty() ? "none" : s;
}

} // namespace

uint64_t DigestOf(const Outcome &o) {
    uint64_t h = DigestU32(static_cast<uint32_t>(o.open), 0xCBF29CE484222325ull);
    for (uint32_t f : o.fails) h = DigestU32(f, h);
    h = DigestU32(o.bitsPerPixel, h);
    h = DigestU32(o.width, h);
    h = DigestU32(o.height, h);
    h = DigestU32(o.lineBytes, h);
    h = DigestU32(o.complete ? 1 : 0, h);
    // Each line's length goes in ahead of its bytes, so lines "ab", "c" and lines "a", "bc" feed
    // different bytes to the digest.
    for (const auto &l : o.lines) h = Digest(l.data(), l.size(), DigestU32(static_cast<uint32_t>(l.size()), h));
    return h;
}

// The netpbm child starts here. There must be at least one filter, as Run takes the first as its
// reference, and the pointers are only borrowed.
Differential::Differential(std::vector<const vshost::Filter *> filters, const std::string &netpbmReader)
    : filters_(std::move(filters)), netpbm_(netpbmReader) {}

namespace {

vshost::DecodeResult DecodeWith(const vshost::Filter &f, const DiffCase &c) {
    vshost::MemoryFile file(c.bytes);
    file.logging = false;
    if (c.failRead) {
        // Reads fail once the position reaches the end of the bytes, so everything before it is
        // still delivered. The lambda refers to the local file, which lives until Decode has
        // returned.
        const uint32_t end = static_cast<uint32_t>(c.bytes.size());
        file.faults.failRead = [&file, end](uint32_t) { return file.position() >= end; };
    }
    return vshost::Decode(f, file);
}

} // namespace

Outcome DecodeCase(const vshost::Filter &f, const DiffCase &c) {
    return FromDecode(DecodeWith(f, c));
}

// The read failure goes into the starting value, so the same bytes with and without it get
// different digests.
uint64_t FileDigest(const DiffCase &c) { return Digest(c.bytes.data(), c.bytes.size(), c.failRead ? 1 : 0); }

namespace {

// The first row where the model's reading parts from netpbm's.
const Event *FirstDeviation(const Reading &model) {
    // The pointer leads into model.events and is good only as long as the model. Rows marked
    // kAlike are passed over; null means no other was met.
    for (const Event &e : model.events)
        if (RuleOf(e.row).netpbm != NetpbmSide::kAlike) return &e;
    return nullptr;
}

bool NetpbmDidAsRowSays(NetpbmSide side, const NetpbmReading &n, const Outcome &have) {
    switch (side) {
    case NetpbmSide::kAny: return true;
    case NetpbmSide::kRefuses: return n.status != 0;
    case NetpbmSide::kFirstImage: return n.status != 0 && NetpbmMatches(n, have);
    // kAlike ends here, and FirstDeviation never hands it over.
    default: return false;
    }
}

// Agreement, refusal on both sides, or the disagreement's row; "" or why not.
std::string Judge(const Reading &model, const Outcome &have, const NetpbmReading &n, FileResult *r) {
    // Outcomes come before rows: a file that meets a deviating row but is still read the same
    // counts as agreement, and no row is charged with it.
    if (n.ok() && NetpbmMatches(n, have)) {
        r->verdict = Verdict::kAgree;
        return "";
    }
    // Needs a refusal to open. A file the filter opens and then fails on goes on to the rows.
    if (n.status != 0 && have.open != 0) {
        r->verdict = Verdict::kBothRefuse;
        return "";
    }
    const std::string sides = "filter " + Describe(have) + "; netpbm " + Describe(n);
    const Event *first = FirstDeviation(model);
    if (first == nullptr) return "no row parts the readers here (rows met: " + RowList(model.events) + "): " + sides;
    const RowRule &rule = RuleOf(first->row);
    // Only the first deviation is tried, even if a later row would fit. For example, a first row
    // of kRefuses explains a file the filter opened if netpbm's status is not zero.
    if (!NetpbmDidAsRowSays(rule.netpbm, n, have))
        return std::string("row ") + rule.id + " at byte " + std::to_string(first->pos) +
               " comes first, but netpbm did not do what it says: " + sides;
    r->verdict = Verdict::kExplained;
    r->row = first->row;
    return "";
}

} // namespace

// Checks run from the inside out: the builds against each other, then against the model, then
// netpbm. The first mismatch gives the reason and skips the rest, so netpbm is asked only about
// files on which builds and model agree.
FileResult Differential::Run(uint64_t seed, uint64_t index, DiffCase *out) {
    FileResult r;
    r.index = index;
    const DiffCase c = MakeCase(seed, index);
    if (out != nullptr) *out = c;
    const Reading model = ReadAsFilter(std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()), c.failRead);
    // Each row is kept once per file, since Tally::seen counts files and not events.
    for (const Event &e : model.events)
        if (std::find(r.rowsSeen.begin(), r.rowsSeen.end(), e.row) == r.rowsSeen.end()) r.rowsSeen.push_back(e.row);
    const Outcome have = DecodeCase(*filters_.front(), c);
    r.fileDigest = FileDigest(c);
    r.outcomeDigest = DigestOf(have);

    std::string why;
    for (size_t i = 1; i < filters_.size() && why.empty(); ++i) {
        const Outcome other = DecodeCase(*filters_[i], c);
        if (other != have)
            why = filters_[i]->path() + ": have " + Describe(other) + ", want " + Describe(have) + " as " +
                  filters_.front()->path();
    }
    if (why.empty() && have != model.outcome)
        why = "filter: have " + Describe(have) + ", want " + Describe(model.outcome) +
              " (the documented reading; rows met: " + RowList(model.events) + ")";
    if (why.empty()) {
        // netpbm gets the bytes alone; a failing read is simulated only for the filters and the
        // model.
        const NetpbmReading n = netpbm_.Read(c.bytes);
        why = n.ran ? Judge(model, have, n, &r) : "netpbm: the reader gave no answer";
    }
    if (!why.empty()) {
        r.verdict = Verdict::kUnexplained;
        r.why = why;
    }
    return r;
}

// ---------------------------------------------------------------- figures

std::string ShowBytes(const std::string &bytes, size_t limit) {
    std::string s;
    char buf[8];
    // The limit counts bytes of the file, not characters shown: a NUL takes one of them but prints
    // as the four characters \x00.
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        // Unsigned, so that byte 255 prints as \xff and is not sign-extended to a negative number.
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\n') s += "\\n";
        else if (c == '\r') s += "\\r";
        else if (c == '\t') s += "\\t";
        else if (c == '\\') s += "\\\\";
        else if (c >= 32 && c < 127) s += static_cast<char>(c);
        else {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            s += buf;
        }
    }
    if (bytes.size() > limit) s += "... (" + std::to_string(bytes.size()) + " bytes)";
    return s;
}

// The verdict counts add up to files. Only examples stops growing at keep; unexplained goes on
// counting.
void Tally::Add(const FileResult &r, const DiffCase &c, size_t keep) {
    ++files;
    for (Row row : r.rowsSeen) ++seen[static_cast<unsigned>(row)];
    switch (r.verdict) {
    case Verdict::kAgree: ++agree; break;
    case Verdict::kBothRefuse: ++bothRefuse; break;
    case Verdict::kExplained:
        ++explained;
        // r.row is a valid index only for this verdict; otherwise it stays Row::kCount, one past
        // the last row.
        ++byRow[static_cast<unsigned>(r.row)];
        break;
    case Verdict::kUnexplained:
        ++unexplained;
        if (examples.size() < keep)
            examples.push_back("file " + std::to_string(r.index) + " (" + c.mutation + "): " + r.why +
                               "\n    bytes: \"" + ShowBytes(c.bytes) + "\"" +
                               (c.failRead ? " and then a failed read" : ""));
        break;
    }
}

// Examples already here come first, and those of o fill the places left up to keep.
void Tally::Merge(const Tally &o, size_t keep) {
    files += o.files;
    agree += o.agree;
    bothRefuse += o.bothRefuse;
    explained += o.explained;
    unexplained += o.unexplained;
    for (unsigned i = 0; i < kRowCount; ++i) {
        byRow[i] += o.byRow[i];
        seen[i] += o.seen[i];
    }
    for (const std::string &e : o.examples)
        if (examples.size() < keep) examples.push_back(e);
}

// The order of the numbers is the format, and Parse must read the same one. Examples are not
// included, so a parsed tally brings none.
std::string Tally::Serialize() const {
    std::ostringstream s;
    s << files << ' ' << agree << ' ' << bothRefuse << ' ' << explained << ' ' << unexplained;
    for (unsigned i = 0; i < kRowCount; ++i) s << ' ' << byRow[i] << ' ' << seen[i];
    return s.str();
}

// Returns false when a number is missing or malformed; t may then be partly overwritten.
bool Tally::Parse(const std::string &line, Tally *t) {
    std::istringstream s(line);
    s >> t->files >> t->agree >> t->bothRefuse >> t->explained >> t->unexplained;
    for (unsigned i = 0; i < kRowCount; ++i) s >> t->byRow[i] >> t->seen[i];
    return bool(s);
}

std::string Tally::Report() const {
    std::ostringstream s;
    s << "files " << files << ", agree " << agree << ", both refuse " << bothRefuse
      << ", disagreements explained " << explained << ", unexplained " << unexplained << "\n";
    s << "row                               disagreements  files met\n";
    for (unsigned i = 0; i < kRowCount; ++i) {
        char line[128];
        // The widths are minimums: a 20-digit count widens its column, and snprintf cuts an
        // overlong line at the buffer's size.
        std::snprintf(line, sizeof line, "%-34s %13llu %10llu\n", RuleOf(static_cast<Row>(i)).id,
                      static_cast<unsigned long long>(byRow[i]), static_cast<unsigned long long>(seen[i]));
        s << line;
    }
    return s.str();
}

} // namespace conf
