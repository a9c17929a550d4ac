// The bounded reader of untrusted bytes: reads and windows that do not fit
// fail without moving the cursor, whatever the offsets (wrap-around too).
#include "support/byte_cursor.h"

#include <gtest/gtest.h>

#include <stdint.h>

namespace {

// The ten bytes are all distinct, so each value read shows which bytes it took and in which order.
const unsigned char kBytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a};

TEST(ByteCursor, ReadsLittleEndianAndStopsAtTheEnd) {
    ByteCursor c(kBytes, sizeof kBytes);
    uint16_t a = 0;
    uint64_t b = 0;
    ASSERT_TRUE(c.u16(a));
    EXPECT_EQ(a, 0x0201);
    // After the two bytes taken by the u16, the u64 takes bytes 3 to 10 with the first as its
    // lowest byte, leaving nothing to read.
    ASSERT_TRUE(c.u64(b));
    EXPECT_EQ(b, 0x0a09080706050403ull);
    uint32_t d = 0xdeadbeef;
    EXPECT_FALSE(c.u32(d));
    EXPECT_EQ(d, 0xdeadbeefu);  // untouched
    EXPECT_EQ(c.left(), 0u);
    uint8_t e = 0;
    EXPECT_FALSE(c.u8(e));
    EXPECT_FALSE(c.skip(1));
}

TEST(ByteCursor, ShortReadDoesNotMove) {
    ByteCursor c(kBytes, 3);
    uint32_t v = 0;
    EXPECT_FALSE(c.u32(v));
    EXPECT_EQ(c.left(), 3u);
    EXPECT_EQ(c.data(), kBytes);
    const unsigned char *at = nullptr;
    EXPECT_FALSE(c.take(4, at));
    EXPECT_EQ(at, nullptr);
    ASSERT_TRUE(c.take(3, at));
    EXPECT_EQ(at, kBytes);
    EXPECT_EQ(c.left(), 0u);
}

TEST(ByteCursor, WindowsStayInside) {
    const ByteCursor c(kBytes, sizeof kBytes);
    struct Case {
        uint64_t offset, size;
        bool fits;
    } cases[] = {
        {0, 10, true},  {10, 0, true},     {9, 1, true},      {9, 2, false},         {11, 0, false},
        {0, 11, false}, {1, ~0ull, false}, {~0ull, 1, false}, {~0ull - 5, 8, false},
    };
    // Ends must be checked without simply adding offset and size: ~0ull - 5 plus 8 wraps to 2 in
    // 64 bits and would look in range. Every failing case must also leave w empty.
    for (const Case &k : cases) {
        ByteCursor w;
        EXPECT_EQ(c.window(k.offset, k.size, w), k.fits) << k.offset << "+" << k.size;
        if (k.fits) {
            EXPECT_EQ(w.data(), kBytes + k.offset);
            EXPECT_EQ(w.left(), k.size);
        } else {
            EXPECT_EQ(w.left(), 0u);
        }
    }
    // A null buffer reports no bytes, whatever size is passed.
    ByteCursor none(nullptr, 100);  // no buffer: nothing to read
    EXPECT_EQ(none.left(), 0u);
}

}  // namespace
