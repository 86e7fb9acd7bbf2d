// The system's secure random source.
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "platform/random.hpp"

namespace {

// Draws from the system's random source, and checks that 64 blocks of 16 bytes are all different
// and that random_below stays under its bound and favours no value.
TEST(Win32Random, BytesAreFreshEachTime) {
    std::set<std::array<unsigned char, 16>> seen;
    for (int i = 0; i < 64; ++i) {
        std::array<unsigned char, 16> b{};
        platform::random_bytes(b.data(), b.size());
        seen.insert(b);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Win32Random, BelowStaysInRangeAndCoversIt) {
    // A bound of 1 leaves only 0 as an answer. The largest lies just above half of the 32-bit
    // range, where reducing a raw number by remainder alone would be badly uneven.
    for (std::uint32_t bound : {1u, 2u, 7u, 62u, 0x80000001u}) {
        for (int i = 0; i < 2000; ++i) ASSERT_LT(platform::random_below(bound), bound);
    }
    std::array<int, 62> counts{};
    for (int i = 0; i < 62000; ++i) ++counts[platform::random_below(62)];
    // 62000 draws over 62 values average 1000 each. The standard deviation is about 31, so chance
    // alone practically never goes 300 off.
    for (int c : counts) {
        EXPECT_GT(c, 700);
        EXPECT_LT(c, 1300);
    }
}

}  // namespace
