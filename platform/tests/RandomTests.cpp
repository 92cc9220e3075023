#include "platform/Random.h"

#include <gtest/gtest.h>

#include <array>
#include <bitset>

namespace {

// Sizes across the kernel's 256-byte step, up to a request it may answer in
// parts: every byte written, and each value of a byte seen in a large draw
// (a missed one has a probability far below 2^-5000).
TEST(Random, FillsEveryByteOfEverySize) {
    for (std::size_t size : {0u, 1u, 16u, 256u, 257u, 4096u, 1u << 20}) {
        auto first = platform::randomBytes(size);
        auto second = platform::randomBytes(size);
        ASSERT_EQ(first.size(), size);
        if (size >= 16) {
            EXPECT_NE(first, second) << size;
        }
        if (size == 1u << 20) {
            std::bitset<256> seen;
            for (auto byte : first) seen.set(byte);
            EXPECT_TRUE(seen.all());
            // The end of a large buffer is written too, not left zero.
            std::array<std::uint8_t, 64> zeros{};
            EXPECT_FALSE(std::equal(zeros.begin(), zeros.end(), first.end() - 64));
        }
    }
}

}  // namespace
