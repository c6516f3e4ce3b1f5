// info through the built pnmhost: the header's fields as netpbm's pamfile
// reads them, the fields of a file that fails after its header, and
// --header, which decodes no line.
#include "tool_test.h"

#include <sstream>

namespace {

using namespace tooltest;

// Headers of every format, plain and raw, at maximum values that choose
// each output depth.
const char *const kHeaders[] = {
    "P1 3 2\n", "P4 9 2\n", "P2 2 2 1\n", "P2 2 2 15\n", "P2 2 2 1000\n", "P5 2 2 255\n",
    "P5 2 2 65535\n", "P3 1 2 7\n", "P3 1 2 65535\n", "P6 1 2 255\n", "P6 1 2 300\n",
};

struct PamfileFields {
    std::string encoding; // "plain" or "raw"
    std::string width, height, maxval;
};

// `pamfile -machine`: "FILE: PGM RAW 2 2 1 255 GRAYSCALE".
PamfileFields Pamfile(const std::string &path) {
    const ToolRun r = RunProgram("/usr/bin/pamfile", {"-machine", path});
    std::istringstream in(r.out.substr(r.out.find(": ") + 2));
    std::string format, encoding, depth, tupleType;
    PamfileFields f;
    in >> format >> encoding >> f.width >> f.height >> depth >> f.maxval >> tupleType;
    for (char &c : encoding) c = char(std::tolower(static_cast<unsigned char>(c)));
    f.encoding = encoding;
    return f;
}

// A whole file for the header: every sample at the maximum value.
std::string WholeFile(const std::string &header) {
    std::istringstream in(header);
    std::string magic;
    unsigned w = 0, h = 0, max = 1;
    in >> magic >> w >> h;
    if (magic != "P1" && magic != "P4") in >> max;
    const unsigned samples = w * h * (magic == "P3" || magic == "P6" ? 3 : 1);
    std::string s = header;
    if (magic == "P4") return s + std::string(((w + 7) / 8) * h, '\xff');
    if (magic[1] <= '3') {
        for (unsigned i = 0; i < samples; ++i) s += std::to_string(max) + " ";
        return s;
    }
    for (unsigned i = 0; i < samples; ++i) {
        if (max > 255) s += char(max >> 8);
        s += char(max & 0xff);
    }
    return s;
}

TEST(Info, EncodingAndMaximumValueAsPamfileReadsThem) {
    Scratch dir;
    for (const char *header : kHeaders) {
        SCOPED_TRACE(header);
        const std::string path = dir / "f.pnm";
        WriteFile(path, WholeFile(header));
        const PamfileFields want = Pamfile(path);
        ASSERT_FALSE(want.maxval.empty()) << "pamfile read nothing";
        const ToolRun json = Pnmhost({"info", "--json", path});
        ASSERT_EQ(json.exit, 0) << json.err;
        const std::string fields = "\"encoding\":\"" + want.encoding + "\",\"maxValue\":" + want.maxval;
        EXPECT_NE(json.out.find(fields), std::string::npos) << "have " << json.out << "want " << fields;
        EXPECT_NE(json.out.find("\"width\":" + want.width + ",\"height\":" + want.height), std::string::npos);
        const ToolRun text = Pnmhost({"info", path});
        const std::string words = " (" + want.encoding + "), maximum value " + want.maxval + ", ";
        EXPECT_NE(text.out.find(words), std::string::npos) << "have " << text.out << "want " << words;
    }
}

// A file that ends inside its raster: the text form, like the JSON form,
// shows what its header said and how far the decode got; the error goes to
// standard error as ever.
TEST(Info, TruncatedFileShowsItsHeaderFields) {
    const std::string in = Example("truncated_raw.ppm");
    const ToolRun text = Pnmhost({"info", in});
    EXPECT_EQ(text.exit, 1);
    EXPECT_EQ(text.out, in + ": P6 (raw), maximum value 255, opened as 1590 \"Ppm\", 32 x 32, 24 bits per pixel, "
                             "flags 0x10 (colour), 96 bytes per line; 20 of 32 lines\n");
    EXPECT_EQ(text.err, "pnmhost: " + in + ": image data end at line 20 of 32\n");
    const ToolRun json = Pnmhost({"info", "--json", in});
    EXPECT_EQ(json.out, "{\"file\":\"" + in + "\",\"format\":\"P6\",\"encoding\":\"raw\",\"maxValue\":255,"
                        "\"fileType\":1590,\"typeName\":\"Ppm\",\"width\":32,\"height\":32,\"bitsPerPixel\":24,"
                        "\"flags\":16,\"kind\":[\"colour\"],\"bytesPerLine\":96,\"lines\":20,\"restarts\":0,"
                        "\"error\":\"image data end at line 20 of 32\"}\n");
}

// --header ends after the image description: a raster that is short, or
// not there at all, is not read, and no line count or CRC is given.
TEST(Info, HeaderDecodesNoLine) {
    Scratch dir;
    const struct {
        const char *name, *content, *text;
    } kCases[] = {
        {"no_raster.pgm", "P5 4000 3000 255\n",
         "P5 (raw), maximum value 255, opened as 1589 \"Pgm\", 4000 x 3000, 8 bits per pixel, flags 0x02 (grey), "
         "4000 bytes per line"},
        {"cut.ppm", "P3 2 2 255\n1 2 3 4", "P3 (plain), maximum value 255, opened as 1590 \"Ppm\", 2 x 2, 24 bits "
                                           "per pixel, flags 0x10 (colour), 6 bytes per line"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir / c.name, c.content);
        EXPECT_EQ(Pnmhost({"info", dir / c.name}).exit, 1) << "a whole decode fails";
        const ToolRun text = Pnmhost({"info", "--header", dir / c.name});
        EXPECT_EQ(text.exit, 0) << text.err;
        EXPECT_EQ(text.out, dir / c.name + ": " + c.text + "\n");
        const ToolRun json = Pnmhost({"info", "--header", "--json", dir / c.name});
        EXPECT_EQ(json.exit, 0) << json.err;
        EXPECT_EQ(json.out.find("\"lines\""), std::string::npos) << json.out;
        EXPECT_EQ(json.out.find("\"crc32\""), std::string::npos) << json.out;
        EXPECT_EQ(json.out.substr(json.out.size() - 2), "}\n");
    }
    // Every example, described alike with and without decoding.
    for (const char *n : {"bitmap_plain.pbm", "colour_raw.ppm", "grey16bit_raw.pgm"}) {
        const ToolRun whole = Pnmhost({"info", Example(n)});
        const ToolRun header = Pnmhost({"info", "--header", Example(n)});
        EXPECT_EQ(whole.out.substr(0, whole.out.find(';')) + "\n", header.out);
    }
}

} // namespace
