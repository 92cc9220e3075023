/*
 * Pins down which helper commands are accepted, both read from JSON text and built in code, and
 * the error that each refusal is reported with. Every case is reduced to a short string: decoded()
 * feeds a body to HelperCommand::decode, validated() runs validate on a built command, and both go
 * through outcome(), which turns a thrown error into a name. The tests compare those names, mostly
 * one operation at a time, and end with an encoding round trip over a list of commands. They share
 * only constants, so they can run in any order.
 */
#include "Brisko/HelperCommand.h"

#include <gtest/gtest.h>

#include <functional>

#include "Brisko/HelperControlError.h"
#include "Brisko/ModelJson.h"
#include "Brisko/PlovekError.h"
#include "Brisko/TunnelProfile.h"
#include "Brisko/tests/TunnelFixtures.h"

namespace {

using namespace Brisko;
using Operation = HelperCommand::Operation;

// The result is dereferenced unchecked during static initialisation, so the literal has to be a
// well-formed UUID. The round-trip test also compares the encoded deviceID with this exact
// upper-case spelling.
const platform::UUID device = *platform::UUID::fromString("6F9619FF-8B86-D011-B42D-00C04FC964FF");
// Passed as a page token in some tests and as a trace ID in others; the argument's position alone
// decides which member it fills.
const platform::UUID trace = *platform::UUID::fromString("0F8FAD5B-D9CB-469F-A165-70867728950E");

// The outcome of decoding a body: accepted, a HelperControlError, or another
// kind of error named by its type.
std::string outcome(const std::function<void()>& call) {
    // The handler that matches decides the name. HelperControlException and TunnelProfileException
    // carry an error code, whose own name is returned; an exception of a type not listed here
    // escapes and fails the test.
    try {
        call();
        return "accepted";
    } catch (const HelperControlException& error) {
        return std::string(toString(error.error()));
    } catch (const DecodingError&) {
        return "DecodingError";
    } catch (const PlovekException&) {
        return "PlovekError";
    } catch (const TunnelProfileException& error) {
        return std::string(toString(error.error()));
    } catch (const nlohmann::json::parse_error&) {
        // Kept apart from DecodingError so that a raw error of the JSON library leaving decode
        // shows up as a mismatch: cut-off and empty bodies are expected to give "DecodingError".
        return "parse_error";
    }
}

// The decoded command is dropped, as these cases judge acceptance alone. decode applies the
// per-operation rules as well as the syntax: a well-formed disconnect without a deviceID is
// refused here.
std::string decoded(const std::string& body) {
    return outcome([&] { HelperCommand::decode(body); });
}

// The fixed time keeps checks that depend on the clock from changing with the day the test runs.
std::string validated(const HelperCommand& command) {
    return outcome([&] { command.validate(Brisko::testing::at(1'900'000'000)); });
}

}  // namespace

TEST(HelperCommand, OperationsAndTheirVersions) {
    // An operation added to the enum has to be added here by hand; the loop cannot notice a
    // missing entry.
    const std::vector<std::pair<Operation, std::string>> all = {
        {Operation::siteCheck, "siteCheck"},
        {Operation::diagnostics, "diagnostics"},
        {Operation::diagnosticsPage, "diagnosticsPage"},
        {Operation::status, "status"},
        {Operation::connect, "connect"},
        {Operation::disconnect, "disconnect"},
        {Operation::disarmProtection, "disarmProtection"},
        {Operation::policy, "policy"},
        {Operation::prepareUpdate, "prepareUpdate"},
        {Operation::updateStatus, "updateStatus"},
        {Operation::installUpdate, "installUpdate"},
        {Operation::confirmUpdate, "confirmUpdate"},
        {Operation::helperFacts, "helperFacts"},
    };
    // The name is checked in both directions, so a spelling changed on one side fails. Connect and
    // policy default to version 5, the other eleven operations to version 1.
    for (const auto& [operation, name] : all) {
        EXPECT_EQ(toString(operation), name);
        EXPECT_EQ(helperOperationFromString(name), operation);
        bool five = operation == Operation::connect || operation == Operation::policy;
        EXPECT_EQ(HelperCommand(operation).version, five ? 5 : 1) << name;
    }
    // Lookup is case-sensitive, and an unknown spelling gives nullopt instead of an exception.
    EXPECT_EQ(helperOperationFromString("Status"), std::nullopt);
    EXPECT_EQ(HelperCommand::routingPolicyVersion, 5);
    EXPECT_EQ(helperControlErrorFromString("tooLarge"), HelperControlError::tooLarge);
    EXPECT_EQ(helperControlErrorFromString("TooLarge"), std::nullopt);
}

// A known key set to null counts as absent, so a status with a null deviceID and readyOnly is
// accepted. Zero counts as present: helperFacts with offset 0 is refused.
TEST(HelperCommand, StrictDecodingOfTheEnvelope) {
    // Where a body breaks several rules, the expected name fixes the order of the checks: unknown
    // keys, then member types, then the trace ID, then the version, then the members an operation
    // needs. A version 1 connect, for example, also lacks its request, yet the version is what is
    // reported.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"version":1,"operation":"status"})", "accepted"},
        {R"({"version":2,"operation":"status"})", "unsupportedRoutingPolicy"},
        {R"({"version":1,"operation":"connect"})", "unsupportedRoutingPolicy"},
        {R"({"version":1,"operation":"policy"})", "unsupportedRoutingPolicy"},
        // The trace check comes before the version check.
        {R"({"version":2,"operation":"status","traceID":"0F8FAD5B-D9CB-469F-A165-70867728950E"})", "invalidMessage"},
        // Unknown keys are refused before anything is decoded, even as null.
        {R"({"version":1,"operation":"status","extra":null})", "invalidMessage"},
        {R"({"version":"one","operation":"status","extra":1})", "invalidMessage"},
        {R"({"version":1,"operation":"status","deviceID":null,"readyOnly":null})", "accepted"},
        {R"({"version":1,"operation":"helperFacts"})", "accepted"},
        {R"({"version":1,"operation":"helperFacts","offset":0})", "invalidMessage"},
        {R"({})", "DecodingError"},
        {R"({"operation":"status"})", "DecodingError"},
        {R"({"version":1,"operation":"reboot"})", "DecodingError"},
        {R"({"version":"1","operation":"status"})", "DecodingError"},
        {R"({"version":1,"operation":"disconnect","deviceID":"not-a-uuid"})", "DecodingError"},
        {R"([{"version":1,"operation":"status"}])", "invalidMessage"},
        {R"(7)", "invalidMessage"},
        {R"({"version":1,"operation":"status")", "DecodingError"},
        {"", "DecodingError"},
        {R"({"version":1,"operation":"status","update":{"payload":"","signature":""}})", "invalidMessage"},
        {R"({"version":1,"operation":"status","token":"0F8FAD5B-D9CB-469F-A165-70867728950E"})", "invalidMessage"},
        {R"({"version":1,"operation":"status","readyOnly":true})", "invalidMessage"},
        {R"({"version":1,"operation":"status","deviceID":"0F8FAD5B-D9CB-469F-A165-70867728950E"})", "invalidMessage"},
        {R"({"version":1,"operation":"disconnect","deviceID":"0f8fad5b-d9cb-469f-a165-70867728950e","traceID":"0F8FAD5B-D9CB-469F-A165-70867728950E"})",
         "accepted"},
        {R"({"version":1,"operation":"disconnect"})", "invalidMessage"},
        {R"({"version":1,"operation":"disarmProtection","deviceID":"0F8FAD5B-D9CB-469F-A165-70867728950E","traceID":"0F8FAD5B-D9CB-469F-A165-70867728950E"})",
         "invalidMessage"},
        {R"({"version":5,"operation":"connect","deviceID":"0F8FAD5B-D9CB-469F-A165-70867728950E"})", "invalidMessage"},
        {R"({"version":5,"operation":"policy","deviceID":"0F8FAD5B-D9CB-469F-A165-70867728950E"})", "invalidMessage"},
    };
    for (const auto& [body, expected] : cases) EXPECT_EQ(decoded(body), expected) << body;
}

TEST(HelperCommand, DiagnosticsPagesStartAtZeroOrContinueAToken) {
    // The constructor takes its optional members by position: request, device, policy, update,
    // token, offset, URL, readyOnly, trace ID. One nullopt too many or too few would put a value
    // into a neighbouring member.
    auto page = [](std::optional<platform::UUID> token, std::optional<std::int64_t> offset) {
        return validated(HelperCommand(Operation::diagnosticsPage, std::nullopt, std::nullopt, std::nullopt,
                                       std::nullopt, token, offset));
    };
    // Without a token there is nothing to continue, so offset 0 passes and 10 does not.
    EXPECT_EQ(page(std::nullopt, 0), "accepted");
    EXPECT_EQ(page(std::nullopt, 10), "invalidMessage");
    // The upper bound is inclusive: 2,097,152 (2 × 1,024 × 1,024) passes and one more is refused.
    // A missing offset is not read as 0 when a token is given.
    EXPECT_EQ(page(trace, 2'097'152), "accepted");
    EXPECT_EQ(page(trace, 2'097'153), "invalidMessage");
    EXPECT_EQ(page(trace, -1), "invalidMessage");
    EXPECT_EQ(page(trace, std::nullopt), "invalidMessage");
    // Offset 0 without a token was accepted above, so the device ID alone causes this refusal.
    auto withDevice =
        HelperCommand(Operation::diagnosticsPage, std::nullopt, device, std::nullopt, std::nullopt, std::nullopt, 0);
    EXPECT_EQ(validated(withDevice), "invalidMessage");
}

TEST(HelperCommand, SiteChecksCarryABoundedURLAndADevice) {
    // readyOnly is true in these calls, so the first expectation also shows that a site check may
    // carry it.
    auto check = [](std::string url, std::optional<platform::UUID> deviceID) {
        return validated(HelperCommand(Operation::siteCheck, std::nullopt, deviceID, std::nullopt, std::nullopt,
                                       std::nullopt, std::nullopt, std::move(url), true));
    };
    // 2,048 bytes pass the length check; whatever follows is the site rules' say.
    EXPECT_NE(check("https://" + std::string(2040, 'a'), device), "invalidMessage");
    EXPECT_EQ(check("https://" + std::string(2041, 'a'), device), "invalidMessage");
    EXPECT_EQ(check("https://example.com", std::nullopt), "invalidMessage");
    auto noURL = HelperCommand(Operation::siteCheck, std::nullopt, device);
    EXPECT_EQ(validated(noURL), "invalidMessage");
    // Device and URL are both present and acceptable, which leaves the surplus routing policy as
    // the reason for the refusal.
    auto withPolicy = HelperCommand(Operation::siteCheck, std::nullopt, device, RoutingPolicy::initial(), std::nullopt,
                                    std::nullopt, std::nullopt, "https://example.com");
    EXPECT_EQ(validated(withPolicy), "invalidMessage");
    // readyOnly is false here, not absent. Its presence is what a disconnect may not have, so the
    // check must ask whether there is a value, not whether it is true.
    auto readyOnlyElsewhere = HelperCommand(Operation::disconnect, std::nullopt, device, std::nullopt, std::nullopt,
                                            std::nullopt, std::nullopt, std::nullopt, false);
    EXPECT_EQ(validated(readyOnlyElsewhere), "invalidMessage");
}

TEST(HelperCommand, SiteCheckURLsMustNormalise) {
    auto check = [](std::string url) {
        return validated(HelperCommand(Operation::siteCheck, std::nullopt, device, std::nullopt, std::nullopt,
                                       std::nullopt, std::nullopt, std::move(url)));
    };
    EXPECT_EQ(check("https://example.com/path"), "accepted");
    // Short enough to pass the length check, so the site rules refuse it, and their own error type
    // comes through instead of invalidMessage.
    EXPECT_EQ(check("not a site"), "PlovekError");
}

TEST(HelperCommand, ConnectAndPolicyCarryTheirDocumentsAndValidateThem) {
    // Accepted as it stands further down, so each copy made from it is refused for the one thing
    // it changes.
    auto connect = HelperCommand(Operation::connect, Brisko::testing::validRequest());
    auto withDevice = connect;
    withDevice.deviceID = device;
    EXPECT_EQ(validated(withDevice), "invalidMessage");
    auto withoutRequest = HelperCommand(Operation::connect);
    EXPECT_EQ(validated(withoutRequest), "invalidMessage");
    auto policyWithoutDevice = HelperCommand(Operation::policy, std::nullopt, std::nullopt, RoutingPolicy::initial());
    EXPECT_EQ(validated(policyWithoutDevice), "invalidMessage");
    // Device and policy are what this operation needs; the start request is the surplus member.
    auto policyWithRequest =
        HelperCommand(Operation::policy, Brisko::testing::validRequest(), device, RoutingPolicy::initial());
    EXPECT_EQ(validated(policyWithRequest), "invalidMessage");
    EXPECT_EQ(validated(connect), "accepted");
    auto badKey = connect;
    badKey.request->privateKey.assign(32, 0);
    // The start request's own error passes unchanged.
    EXPECT_EQ(validated(badKey), "invalid");
    // A policy may carry a trace ID, whereas the envelope cases refuse a status that has one.
    EXPECT_EQ(validated(HelperCommand(Operation::policy, std::nullopt, device, RoutingPolicy::initial(), std::nullopt,
                                      std::nullopt, std::nullopt, std::nullopt, std::nullopt, trace)),
              "accepted");
}

TEST(HelperCommand, UpdatesAreBoundedAndOnlyForPrepareUpdate) {
    // The arguments are text lengths; the filler letters play no part in the limits.
    auto prepare = [](std::size_t payload, std::size_t signature) {
        return validated(HelperCommand(Operation::prepareUpdate, std::nullopt, std::nullopt, std::nullopt,
                                       SignedUpdate{std::string(payload, 'A'), std::string(signature, 'B')}));
    };
    // Both limits are inclusive. Each is then exceeded by one byte while the other stays at its
    // maximum, so breaking either is enough.
    EXPECT_EQ(prepare(24'000, 100), "accepted");
    EXPECT_EQ(prepare(24'001, 100), "invalidMessage");
    EXPECT_EQ(prepare(24'000, 101), "invalidMessage");
    EXPECT_EQ(validated(HelperCommand(Operation::prepareUpdate)), "invalidMessage");
    // One byte each is far below the limits: installUpdate refuses the update for being there, not
    // for its size.
    EXPECT_EQ(validated(HelperCommand(Operation::installUpdate, std::nullopt, std::nullopt, std::nullopt,
                                      SignedUpdate{"A", "B"})),
              "invalidMessage");
}

TEST(HelperCommand, EncodingLeavesOutAbsentMembersAndRoundTrips) {
    auto status = HelperCommand(Operation::status);
    // Compares the exact text, which also fixes the member order and the absence of spaces.
    EXPECT_EQ(status.encode(), R"({"version":1,"operation":"status"})");

    // Together with the two added below, these commands fill each optional member at least once.
    // The disconnect is read again by its index 2, so further commands belong after it.
    std::vector<HelperCommand> commands = {
        status,
        HelperCommand(Operation::diagnosticsPage, std::nullopt, std::nullopt, std::nullopt, std::nullopt, trace,
                      24'000),
        HelperCommand(Operation::disconnect, std::nullopt, device, std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt, std::nullopt, std::nullopt, trace),
        HelperCommand(Operation::prepareUpdate, std::nullopt, std::nullopt, std::nullopt, SignedUpdate{"cGF5", "c2ln"}),
        HelperCommand(Operation::siteCheck, std::nullopt, device, std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt, "https://example.com", false),
    };
    commands.push_back(HelperCommand(Operation::connect, Brisko::testing::validRequest(), std::nullopt, std::nullopt,
                                     std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, trace));
    commands.push_back(HelperCommand(Operation::policy, std::nullopt, device, RoutingPolicy::initial()));
    for (const auto& command : commands) {
        auto json = nlohmann::json::parse(command.encode());
        // A null member would decode as absent and survive the round trip unnoticed, so it is
        // looked for separately.
        for (const auto& item : json.items()) EXPECT_FALSE(item.value().is_null()) << item.key();
        EXPECT_EQ(HelperCommand::fromJson(json), command) << command.encode();
    }
    auto disconnect = nlohmann::json::parse(commands[2].encode());
    EXPECT_EQ(disconnect["deviceID"], "6F9619FF-8B86-D011-B42D-00C04FC964FF");
    // The four members are version, operation, deviceID and traceID.
    EXPECT_EQ(disconnect.size(), 4u);
    // decode starts from text and fromJson from parsed JSON; both have to arrive at an equal
    // command.
    EXPECT_EQ(HelperCommand::decode(commands[2].encode()), commands[2]);
}
