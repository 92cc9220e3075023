/*
 * Checks how a TunnelStartRequest validates itself and travels through JSON. The tests start from
 * the validRequest fixture, spoil or fill in members, then call validate with a fixed clock or
 * pass the request through toJson and fromJson. The exception type is part of the contract: policy
 * faults surface as PlovekException, key and VLESS faults as TunnelProfileException, and malformed
 * JSON as DecodingError with a kind and a path to the member.
 */
#include "Brisko/TunnelStartRequest.h"

#include <gtest/gtest.h>

#include "Brisko/PlovekError.h"
#include "Brisko/tests/TunnelFixtures.h"

namespace Brisko {
namespace {

using testing::at;
using testing::validRequest;

TEST(TunnelStartRequestTests, ValidationOrderAndLease) {
    auto request = validRequest();
    request.vless = testing::validVless();
    EXPECT_NO_THROW(request.validate(at(1'000)));

    // An expired lease never fails a start request.
    request.profile.leaseExpiresAt = 10;
    request.vless->leaseExpiresAt = 10;
    EXPECT_NO_THROW(request.validate(at(1'000)));

    // The policy is checked first, and its error passes through unchanged.
    auto badPolicy = request;
    badPolicy.policy.hosts = {"www.example.com"};
    // A second fault, this one in the profile, makes the order visible: invalidPolicy has to win
    // over whatever the mtu would raise.
    badPolicy.profile.mtu = 0;
    try {
        badPolicy.validate(at(1'000));
        ADD_FAILURE() << "validated";
    } catch (const PlovekException& error) {
        EXPECT_EQ(error.error(), PlovekError::invalidPolicy);
    }

    auto badVless = request;
    badVless.vless->flow = "none";
    EXPECT_THROW(badVless.validate(at(1'000)), TunnelProfileException);
}

TEST(TunnelStartRequestTests, PrivateKeyMustBe32UsableBytes) {
    for (const auto& key : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>(31, 1),
                            std::vector<std::uint8_t>(33, 1), std::vector<std::uint8_t>(32, 0)}) {
        auto request = validRequest();
        request.privateKey = key;
        try {
            request.validate(at(1'000));
            ADD_FAILURE() << "validated a key of " << key.size() << " bytes";
        } catch (const TunnelProfileException& error) {
            EXPECT_EQ(error.error(), TunnelProfileError::invalid);
        }
    }
    auto request = validRequest();
    request.privateKey = std::vector<std::uint8_t>(32, 0);
    // One nonzero byte at the very end is enough, so a zero check has to read all 32 bytes before
    // refusing.
    request.privateKey[31] = 1;
    EXPECT_NO_THROW(request.validate(at(1'000)));
}

TEST(TunnelStartRequestTests, MinimalJSONLeavesOutAbsentMembers) {
    const auto request = validRequest();
    const auto json = request.toJson();
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    // The comparison depends on order, so toJson must keep insertion order; a plain nlohmann::json
    // would sort the keys as policy, privateKey, profile.
    EXPECT_EQ(keys, (std::vector<std::string>{"profile", "privateKey", "policy"}));
    EXPECT_EQ(json["privateKey"], encodeBase64(request.privateKey));

    // Parsing into plain nlohmann::json sorts the keys, so this also shows that decoding goes by
    // name and not by position.
    const auto decoded = TunnelStartRequest::fromJson(nlohmann::json::parse(json.dump()));
    EXPECT_EQ(decoded, request);
    EXPECT_FALSE(decoded.wantsProtection());
}

TEST(TunnelStartRequestTests, FullJSONRoundTripsInDocumentedOrder) {
    auto request = validRequest();
    request.protection = true;
    request.handshakeSeed = -42;
    request.vless = testing::validVless();
    request.protocolMode = ProtocolMode::automatic;
    const auto json = request.toJson();
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"profile", "privateKey", "protection", "handshakeSeed", "policy", "vless",
                                              "protocolMode"}));
    EXPECT_EQ(json["protocolMode"], "auto");

    const auto decoded = TunnelStartRequest::fromJson(nlohmann::json::parse(json.dump()));
    EXPECT_EQ(decoded, request);
    EXPECT_TRUE(decoded.wantsProtection());
}

TEST(TunnelStartRequestTests, DecodingFailures) {
    const auto base = nlohmann::json(validRequest().toJson());
    // Yields the kind and path of a decoding error, or nullopt when decoding succeeds, which then
    // differs from the expected pair and fails the comparison.
    const auto failure = [](const nlohmann::json& json) -> std::optional<std::pair<DecodingError::Kind, std::string>> {
        try {
            TunnelStartRequest::fromJson(json);
            return std::nullopt;
        } catch (const DecodingError& error) {
            return std::pair{error.kind(), error.codingPathText()};
        }
    };
    auto json = base;
    json["protocolMode"] = "fastest";
    EXPECT_EQ(failure(json), std::pair(DecodingError::Kind::dataCorrupted, std::string("protocolMode")));

    json = base;
    json.erase("policy");
    EXPECT_EQ(failure(json), std::pair(DecodingError::Kind::keyNotFound, std::string("policy")));

    json = base;
    json["privateKey"] = "not base64!";
    EXPECT_EQ(failure(json), std::pair(DecodingError::Kind::dataCorrupted, std::string("privateKey")));

    json = base;
    // A number in quotes is not converted, and the path joins nested names with a dot.
    json["profile"]["mtu"] = "1420";
    EXPECT_EQ(failure(json), std::pair(DecodingError::Kind::typeMismatch, std::string("profile.mtu")));

    json = base;
    // The policy is strict where the top level is lenient: an unknown member is refused, and the
    // path names the policy, not the extra key.
    json["policy"]["extra"] = true;
    EXPECT_EQ(failure(json), std::pair(DecodingError::Kind::dataCorrupted, std::string("policy")));

    // Null optionals are absent; unknown members are ignored.
    json = base;
    json["protection"] = nullptr;
    json["vless"] = nullptr;
    json["future"] = {1, 2};
    EXPECT_EQ(TunnelStartRequest::fromJson(json), validRequest());
}

}  // namespace
}  // namespace Brisko
