/*
 * Pins the JSON form of HelperReply: the bytes that encode() writes, what decode() accepts or
 * refuses, and that decoding restores the encoded reply. The replies range from a bare phase to
 * ones with nested status, update, diagnostics and finding. They are compared with a literal, with
 * the decoded value, or with a second encoding built from toJson().
 */
#include "Brisko/HelperReply.h"

#include <gtest/gtest.h>

#include "Brisko/ModelJson.h"

namespace {

using namespace Brisko;
using Phase = HelperReply::Phase;

}  // namespace

TEST(HelperReply, EveryReplyCarriesTheHelpersCapabilities) {
    HelperReply reply(Phase::idle);
    // Compared as text, so the order of the members counts too, and an unset optional member must
    // be left out instead of written as null.
    EXPECT_EQ(reply.encode(),
              R"({"version":1,"phase":"idle","routingPolicyVersion":5,"supportsSessionProtection":true,)"
              R"("supportsVless":true,"supportsDiagnosticTrace":true})");
    // The protection flags travel only as true.
    HelperReply retrying(Phase::connecting, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt, true, true);
    // Indexing a missing member of a non-const document yields null, so a dropped flag fails the
    // comparison below and does not throw.
    auto json = nlohmann::json::parse(retrying.encode());
    EXPECT_EQ(json["retryingProtection"], true);
    EXPECT_EQ(json["protectionReleasedAfterReboot"], true);
    for (auto phase : {Phase::idle, Phase::connecting, Phase::connected, Phase::failed}) {
        EXPECT_EQ(helperPhaseFromString(toString(phase)), phase);
    }
    // Phase names are case-sensitive, and an unknown one gives an empty optional, not an
    // exception.
    EXPECT_EQ(helperPhaseFromString("Idle"), std::nullopt);
}

TEST(HelperReply, RoundTripsWithItsNestedDocuments) {
    UpdateProgress progress;
    progress.phase = UpdateProgress::Phase::verifying;
    progress.version = "1.2.3";
    progress.percent = 40;
    // The text is itself JSON and ends in a line break, so it has to travel as an escaped string
    // and not as a nested object.
    DiagnosticSnapshot snapshot{true, false, "{\"a\":1}\n"};
    DiagnosticPage page{snapshot, "0F8FAD5B-D9CB-469F-A165-70867728950E", 24000};
    HelperReply reply(Phase::failed, std::nullopt, "unsupportedRoutingPolicy", progress, snapshot, page);
    auto decoded = HelperReply::decode(reply.encode());
    EXPECT_EQ(decoded, reply);
    EXPECT_EQ(decoded.error, "unsupportedRoutingPolicy");
}

TEST(HelperReply, DecodingIgnoresUnknownMembersAndNeedsVersionAndPhase) {
    // A null member counts as absent, just like one that was never sent.
    auto reply = HelperReply::decode(R"({"version":1,"phase":"connected","future":{"x":1},"error":null})");
    EXPECT_EQ(reply.phase, Phase::connected);
    EXPECT_EQ(reply.error, std::nullopt);
    // An older helper that lacks a capability says nothing about it.
    EXPECT_EQ(reply.supportsDiagnosticTrace, std::nullopt);
    EXPECT_EQ(reply.routingPolicyVersion, std::nullopt);
    // The version is handed on as received; decoding does not insist on 1.
    EXPECT_EQ(HelperReply::decode(R"({"version":2,"phase":"idle"})").version, 2);

    // Unknown members are harmless, but a known one with a bad value is not: the cases are a
    // missing version, a missing phase, an unknown phase and a flag that is a string.
    for (const char* body : {R"({"phase":"idle"})", R"({"version":1})", R"({"version":1,"phase":"stopping"})",
                             R"({"version":1,"phase":"idle","retryingProtection":"yes"})"}) {
        EXPECT_THROW(HelperReply::decode(body), DecodingError) << body;
    }
    // Broken JSON surfaces as the same exception type as a bad member, so a caller needs one
    // handler for both.
    EXPECT_THROW(HelperReply::decode("{"), DecodingError);
}

// The reply is written in one pass; its bytes are those of the encoding that
// built the whole tree and wrote nested documents out and read them back.
TEST(HelperReply, OnePassEncodingKeepsTheBytesOfTheTreeEncoding) {
    // Rebuilds the expected bytes from the tree. The outer object is ordered and keeps its
    // insertion order, while the nested documents pass through the plain json type, which sorts
    // keys by name. Assigning to a member that already exists keeps its place, so the outer order
    // is not disturbed.
    auto legacy = [](const HelperReply& reply) {
        nlohmann::ordered_json json = reply.toJson();
        auto reread = [](const auto& value) { return nlohmann::ordered_json::parse(nlohmann::json(value).dump()); };
        if (reply.update) json["update"] = reread(*reply.update);
        if (reply.diagnostics) json["diagnostics"] = reread(*reply.diagnostics);
        if (reply.diagnosticPage) json["diagnosticPage"] = reread(*reply.diagnosticPage);
        return json.dump();
    };
    ProviderStatus status;
    status.deviceID = platform::UUID::fromString("0F8FAD5B-D9CB-469F-A165-70867728950E");
    status.ready = status.dnsReady = status.proxyReady = true;
    // The first count is the largest unsigned 64-bit value; a detour through a signed integer or a
    // double would change its digits.
    status.statistics = TunnelStatistics(18446744073709551615u, 0, "wireguard");
    status.policy = RoutingPolicy{true, {"example.com"}, {"www.example.com"}, {"/Applications/Tool.app"}};
    status.activeTransport = "vless";
    UpdateProgress progress;
    progress.phase = UpdateProgress::Phase::verifying;
    progress.version = "1.2.3";
    progress.percent = 40;
    // Mixes characters that JSON must escape (quote, line break, tab, U+0001, backslash) with ones
    // the library writes unchanged (slash, UTF-8 letters, 0x7f). An encoder that escapes too much
    // fails as surely as one that escapes too little.
    DiagnosticSnapshot snapshot{true, false, "{\"a\":1}\n\t\u0001 ünï / \\ \x7f"};
    DiagnosticPage page{snapshot, "0F8FAD5B-D9CB-469F-A165-70867728950E", 24000};
    SiteFinding finding{"https://www.example.com/", "example.com", "www.example.com", "vpn", "direct", "vpn", true};
    // The policy's text is spliced in: every other member around it, and
    // text that JSON must escape inside it.
    ProviderStatus unhealthy;
    unhealthy.ready = true;
    unhealthy.healthUnavailable = true;
    unhealthy.policy = RoutingPolicy{false, {}, {}, {"/Applications/Ünï \"Tool\" \\.app", "/Users/anna/€uro.app"}};
    unhealthy.connectingStage = "fallback";
    // The combinations matter because the encoder has to place commas and optional members
    // correctly: a bare reply, a status with and without an error, nested documents without a
    // status, a finding with both flags, and an empty snapshot text.
    const std::vector<HelperReply> replies = {
        HelperReply(Phase::idle),
        HelperReply(Phase::connected, status),
        HelperReply(Phase::connected, unhealthy, "networkUnavailable"),
        HelperReply(Phase::failed, std::nullopt, "unsupportedRoutingPolicy", progress, snapshot, page),
        HelperReply(Phase::connecting, ProviderStatus{}, "busy", std::nullopt, std::nullopt, std::nullopt, finding,
                    true, true),
        HelperReply(Phase::idle, std::nullopt, std::nullopt, std::nullopt, DiagnosticSnapshot{false, true, ""}),
    };
    for (const auto& reply : replies) {
        SCOPED_TRACE(legacy(reply));
        EXPECT_EQ(reply.encode(), legacy(reply));
        // toJson() must give the same bytes without the rereading, so its nested documents need
        // sorted keys too. A member added to one path has to be added to the other.
        EXPECT_EQ(reply.encode(), reply.toJson().dump());
        EXPECT_EQ(HelperReply::decode(reply.encode()), reply);
    }
}
