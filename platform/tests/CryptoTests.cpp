/*
 * Checks SHA-256 against published digests, then its incremental and file forms against the
 * one-shot result, and that two random draws differ.
 */
#include <gtest/gtest.h>

#include "platform/AtomicFile.h"
#include "platform/Random.h"
#include "platform/Sha256.h"
#include "platform/tests/TempFolder.h"

TEST(Sha256, MatchesKnownDigests) {
    EXPECT_EQ(platform::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(platform::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, IncrementalAndFileHashesAgreeWithOneShot) {
    std::string data(200000, '\0');
    // The cast keeps the low byte, so the values repeat only every 256 bytes and misplaced data
    // would change the digest.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
    platform::Sha256Hasher hasher;
    hasher.update(std::string_view(data).substr(0, 1000));
    // SHA-256 works on 64-byte blocks and 1000 is 15 * 64 + 40, so this update starts in the
    // middle of a block.
    hasher.update(std::string_view(data).substr(1000));
    auto expected = platform::sha256(data);
    EXPECT_EQ(hasher.finish(), expected);
    EXPECT_THROW(hasher.finish(), std::logic_error);

    platform::testing::TempFolder folder;
    platform::writeFileAtomically(folder / "blob", data);
    EXPECT_EQ(platform::sha256File(folder / "blob"), expected);
    EXPECT_THROW(platform::sha256File(folder / "absent"), std::system_error);
}

TEST(Random, BytesAreNotConstant) {
    auto a = platform::randomBytes(32);
    auto b = platform::randomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
}
