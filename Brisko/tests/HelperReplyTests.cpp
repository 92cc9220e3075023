#include "Brisko/HelperReply.h"

#include <gtest/gtest.h>

#include "Brisko/ModelJson.h"

namespace {

using namespace Brisko;
using Phase = HelperReply::Phase;

}  // namespace

TEST(HelperReply, EveryReplyCarriesTheHelpersCapabilities) {
    HelperReply reply(Phase::idle);
    EXPECT_EQ(reply.encode(),
              R"({"version":1,"phase":"idle","routingPolicyVersion":5,"supportsSessionProtection":true,)"
              R"("supportsVless":true,"supportsDiagnosticTrace":true})");
    // The protection flags travel only as true.
    HelperReply retrying(Phase::connecting, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt, true, true);
    auto json = nlohmann::json::parse(retrying.encode());
    EXPECT_EQ(json["retryingProtection"], true);
    EXPECT_EQ(json["protectionReleasedAfterReboot"], true);
    for (auto phase : {Phase::idle, Phase::connecting, Phase::connected, Phase::failed}) {
        EXPECT_EQ(helperPhaseFromString(toString(phase)), phase);
    }
    EXPECT_EQ(helperPhaseFromString("Idle"), std::nullopt);
}

TEST(HelperReply, RoundTripsWithItsNestedDocuments) {
    UpdateProgress progress;
    progress.phase = UpdateProgress::Phase::verifying;
    progress.version = "1.2.3";
    progress.percent = 40;
    DiagnosticSnapshot snapshot{true, false, "{\"a\":1}\n"};
    DiagnosticPage page{snapshot, "0F8FAD5B-D9CB-469F-A165-70867728950E", 24000};
    HelperReply reply(Phase::failed, std::nullopt, "unsupportedRoutingPolicy", progress, snapshot, page);
    auto decoded = HelperReply::decode(reply.encode());
    EXPECT_EQ(decoded, reply);
    EXPECT_EQ(decoded.error, "unsupportedRoutingPolicy");
}

TEST(HelperReply, DecodingIgnoresUnknownMembersAndNeedsVersionAndPhase) {
    auto reply = HelperReply::decode(R"({"version":1,"phase":"connected","future":{"x":1},"error":null})");
    EXPECT_EQ(reply.phase, Phase::connected);
    EXPECT_EQ(reply.error, std::nullopt);
    // An older helper that lacks a capability says nothing about it.
    EXPECT_EQ(reply.supportsDiagnosticTrace, std::nullopt);
    EXPECT_EQ(reply.routingPolicyVersion, std::nullopt);
    EXPECT_EQ(HelperReply::decode(R"({"version":2,"phase":"idle"})").version, 2);

    for (const char* body : {R"({"phase":"idle"})", R"({"version":1})", R"({"version":1,"phase":"stopping"})",
                             R"({"version":1,"phase":"idle","retryingProtection":"yes"})"}) {
        EXPECT_THROW(HelperReply::decode(body), DecodingError) << body;
    }
    EXPECT_THROW(HelperReply::decode("{"), DecodingError);
}
