// A first decode through the ABI: load, open, read, close.
#include "driver.h"

#include <gtest/gtest.h>

using namespace vshost;

TEST(Smoke, DecodesASmallPixelMap) {
    std::string err;
    auto f = Filter::Load(VS_PBM_LIBRARY_PATH, &err);
    // Fatal, because f is dereferenced below.
    ASSERT_TRUE(f) << err;
    MemoryFile file(std::string("P6\n2 1\n255\n") + std::string("\x0a\x14\x1e\x01\x02\x03", 6));
    DecodeResult r = Decode(*f, file);
    ASSERT_EQ(r.openResult, 0);
    ASSERT_EQ(r.lines.size(), 1u);
    // At maximum 255 samples pass unscaled: 0a 14 1e gives 10, 20, 30.
    EXPECT_EQ(r.lines[0], (std::vector<uint8_t>{10, 20, 30, 1, 2, 3}));
    EXPECT_TRUE(r.complete);
    // Colour maps give 0x10; grey maps give 0x02, or 0x04 at maximum 1.
    EXPECT_EQ(r.desc.dwFlags, 0x10u);
}
