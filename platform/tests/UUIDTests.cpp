/*
 * Tests the UUID type's text forms, hash, JSON output and random generator. Parsing takes either
 * case but only the hyphenated form of 36 characters, and yields an empty optional for the rest.
 */
#include "platform/UUID.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

TEST(UUID, ReadsEitherCaseAndWritesUpperCase) {
    using platform::UUID;
    const auto lower = UUID::fromString("6f9619ff-8b86-d011-b42d-00c04fc964ff");
    const auto upper = UUID::fromString("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    ASSERT_TRUE(lower && upper);
    EXPECT_EQ(*lower, *upper);
    EXPECT_EQ(lower->toString(), "6F9619FF-8B86-D011-B42D-00C04FC964FF");
    EXPECT_EQ(upper->toLowerString(), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
    // Equal values must hash alike, or unordered containers would hold both spellings.
    EXPECT_EQ(std::hash<UUID>{}(*lower), std::hash<UUID>{}(*upper));
    EXPECT_EQ(nlohmann::json(*lower).dump(), "\"6F9619FF-8B86-D011-B42D-00C04FC964FF\"");
    // ordered_json is a separate type from json, so its conversion is checked as well.
    EXPECT_EQ(nlohmann::ordered_json(*lower).dump(), "\"6F9619FF-8B86-D011-B42D-00C04FC964FF\"");
    EXPECT_EQ(UUID().toString(), "00000000-0000-0000-0000-000000000000");
    EXPECT_TRUE(UUID::fromString("01234567-89ab-CDEF-0123-456789abcdef").has_value());

    // Four rows have the right length of 36 and fail only on a wrong character: the final G, the
    // underscore, the leading space and the leading G.
    for (const char* text : {"", "6F9619FF8B86D011B42D00C04FC964FF", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}",
                             "6F9619FF-8B86-D011-B42D-00C04FC964F", "6F9619FF-8B86-D011-B42D-00C04FC964FG",
                             "6F9619FF-8B86-D011-B42D_00C04FC964FF", " 6F9619FF-8B86-D011-B42D-00C04FC964F",
                             "6F9619FF-8B86-D011-B42D-00C04FC964FF\n", "0123456789AB-CDEF-0123-456789ABCDEF",
                             "G1234567-89AB-CDEF-0123-456789ABCDEF"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(UUID::fromString(text).has_value());
    }
}

TEST(UUID, RandomOnesAreVersion4AndDistinct) {
    std::set<platform::UUID> seen;
    for (int i = 0; i < 256; ++i) {
        auto uuid = platform::UUID::random();
        // The version is the high half of byte 6, and the top two bits of byte 8 must be binary
        // 10, so that byte lies between 0x80 and 0xbf.
        EXPECT_EQ(uuid.bytes()[6] >> 4, 4);
        EXPECT_EQ(uuid.bytes()[8] & 0xc0, 0x80);
        EXPECT_EQ(platform::UUID::fromString(uuid.toLowerString()), uuid);
        const auto text = uuid.toString();
        for (char c : text) EXPECT_FALSE(c >= 'a' && c <= 'f') << text;
        EXPECT_EQ(platform::UUID::fromString(text), uuid);
        // insert reports false for a value already in the set, so a repeat fails here.
        EXPECT_TRUE(seen.insert(uuid).second);
    }
}
