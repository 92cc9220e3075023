#include "SentrelKit/HelperFailure.h"

#include <gtest/gtest.h>

#include <string>

namespace SentrelKit {
namespace {

TEST(HelperFailureTests, rawValuesRoundTripInDeclarationOrder) {
    const char* names[] = {"protectionUnavailable", "cleanupFailed",    "networkUnavailable",
                           "conflictingNetwork",    "dnsUnavailable",   "setupRequired",
                           "serviceUnavailable",    "vlessUnavailable", "busy",
                           "splitRoutingDisabled"};
    for (int i = 0; i < 10; ++i) {
        auto failure = static_cast<HelperFailure>(i);
        EXPECT_EQ(toString(failure), names[i]);
        EXPECT_EQ(helperFailureFromString(names[i]), failure);
    }
}

TEST(HelperFailureTests, otherTextHasNoValue) {
    for (const char* text : {"", "Busy", "busy ", "unknown", "serviceunavailable"}) {
        EXPECT_FALSE(helperFailureFromString(text).has_value()) << text;
    }
}

TEST(HelperFailureTests, exceptionCarriesCodeAsWhat) {
    HelperFailureException error(HelperFailure::conflictingNetwork);
    EXPECT_EQ(error.failure(), HelperFailure::conflictingNetwork);
    EXPECT_EQ(std::string(error.what()), "conflictingNetwork");
}

}  // namespace
}  // namespace SentrelKit
