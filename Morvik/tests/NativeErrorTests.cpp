/*
 * Checks that native error codes and their texts map one to one in both directions, and that
 * parsing accepts only the exact spelling.
 */
#include "Morvik/NativeError.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using Morvik::NativeError;

TEST(NativeError, EveryCodeRoundTripsAndIsDistinct) {
    std::set<std::string> seen;
    for (NativeError error : Morvik::allNativeErrors()) {
        auto text = std::string(Morvik::toString(error));
        EXPECT_TRUE(seen.insert(text).second) << text;
        EXPECT_EQ(Morvik::nativeErrorFromString(text), error);
        EXPECT_EQ(Morvik::NativeException(error).what(), text);
    }
    // Adding or removing a code must change this count too.
    EXPECT_EQ(seen.size(), 25u);
    EXPECT_EQ(Morvik::toString(NativeError::signInRequired), "signInRequired");
    EXPECT_EQ(Morvik::toString(NativeError::unsupportedAppPath), "unsupportedAppPath");
}

TEST(NativeError, ReadsOnlyExactCodes) {
    for (const char* text : {"Busy", " busy", "busy ", "", "busy\n", "BUSY", "invalid_request"}) {
        EXPECT_FALSE(Morvik::nativeErrorFromString(text)) << '"' << text << '"';
    }
    // The length of 5 keeps the NUL inside the view, so a comparison that stopped at the NUL would
    // accept it as busy.
    EXPECT_FALSE(Morvik::nativeErrorFromString(std::string_view("busy\0", 5)));
    EXPECT_EQ(Morvik::nativeErrorFromString("busy"), NativeError::busy);
}

}  // namespace
