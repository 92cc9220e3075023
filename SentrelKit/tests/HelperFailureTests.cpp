/*
 * Pins the text form of the helper's failures: number to name and back, membership in the
 * diagnostic log's codes, rejection of near misses, and the exception that carries a failure.
 */
#include "SentrelKit/HelperFailure.h"

#include <gtest/gtest.h>

#include <string>

#include "Brisko/DiagnosticRecord.h"

namespace SentrelKit {
namespace {

TEST(HelperFailureTests, rawValuesRoundTripInDeclarationOrder) {
    // Position is the expected raw value: index 3 must give "conflictingNetwork" and parse back to
    // 3, so reordering the enumerators fails here.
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

// The listener records each answer's failure as its code: one outside the
// log's codes would be written as "unknown".
TEST(HelperFailureTests, everyFailureIsACodeOfTheDiagnosticLog) {
    for (int i = 0; i < 10; ++i) {
        auto failure = static_cast<HelperFailure>(i);
        EXPECT_TRUE(Brisko::DiagnosticRecord::codes().contains(toString(failure))) << toString(failure);
    }
}

TEST(HelperFailureTests, otherTextHasNoValue) {
    // Matching is exact: a capital, a trailing space or a lower-case "s" inside the name is enough
    // to yield no value.
    for (const char* text : {"", "Busy", "busy ", "unknown", "serviceunavailable"}) {
        EXPECT_FALSE(helperFailureFromString(text).has_value()) << text;
    }
}

TEST(HelperFailureTests, exceptionCarriesCodeAsWhat) {
    HelperFailureException error(HelperFailure::conflictingNetwork);
    EXPECT_EQ(error.failure(), HelperFailure::conflictingNetwork);
    // Wrapped in a string so that the characters are compared, not two pointers.
    EXPECT_EQ(std::string(error.what()), "conflictingNetwork");
}

}  // namespace
}  // namespace SentrelKit
