/*
 * Checks the two kinds of connection profile: which field values pass validation, when a lease
 * counts as expired, which changes make it a different tunnel, and how the values travel as JSON.
 * The validation tests run tables of cases, each of which starts from a fresh valid profile and
 * applies one change. A helper turns the thrown exception into an optional error, so that passing
 * and failing can be compared in the same way. The current time is handed in, so results do not
 * depend on the clock.
 */
#include "Brisko/TunnelProfile.h"

#include <functional>

#include <gtest/gtest.h>

#include "Brisko/tests/TunnelFixtures.h"

namespace Brisko {
namespace {

using testing::at;
using testing::validProfile;
using testing::validVless;

// Runs the check and returns its error, or nullopt when nothing was thrown. An exception of
// another type is not caught and fails the test that made the call.
std::optional<TunnelProfileError> failureOf(const std::function<void()>& validate) {
    try {
        validate();
        return std::nullopt;
    } catch (const TunnelProfileException& error) {
        return error.error();
    }
}

// One row of the table: a name for the failure output, the change to a valid profile, and whether
// the result should still pass.
struct ProfileCase {
    const char* name;
    std::function<void(TunnelProfile&)> change;
    bool passes;
};

TEST(TunnelProfileTests, ValidationRules) {
    // Declared before the table because several changes capture it by reference and run later, in
    // the loop.
    const std::string key = validProfile().serverPublicKey;
    const ProfileCase cases[] = {
        {"valid", [](TunnelProfile&) {}, true},
        {"revision 0", [](TunnelProfile& p) { p.revision = 0; }, false},
        {"key without padding", [&](TunnelProfile& p) { p.serverPublicKey = key.substr(0, 43); }, false},
        {"key with a line break", [&](TunnelProfile& p) { p.serverPublicKey = key + "\n"; }, false},
        {"key of 31 bytes",
         [](TunnelProfile& p) { p.serverPublicKey = encodeBase64(std::vector<std::uint8_t>(31, 1)); }, false},
        {"key of 33 bytes",
         [](TunnelProfile& p) { p.serverPublicKey = encodeBase64(std::vector<std::uint8_t>(33, 1)); }, false},
        {"all-zero key in canonical form",
         [](TunnelProfile& p) { p.serverPublicKey = encodeBase64(std::vector<std::uint8_t>(32, 0)); }, false},
        // The last character of a 32-byte key carries two unused bits; any
        // other letter there decodes to the same bytes but is not canonical.
        {"non-canonical key",
         [&](TunnelProfile& p) {
             static constexpr std::string_view alphabet =
                 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
             p.serverPublicKey = key;
             // The 43 letters carry 258 bits for 256 bits of key, so the last letter has two low
             // bits that are zero. For this key it is A, and the next letter, B, sets one of them.
             // Its index is a multiple of 4 and so at most 60, which keeps the step to the next
             // letter inside the alphabet.
             p.serverPublicKey[42] = alphabet[alphabet.find(key[42]) + 1];
         },
         false},
        {"URL-safe key", [&](TunnelProfile& p) { p.serverPublicKey = testing::urlSafeKey(testing::keyBytes(0xf0)); },
         false},
        {"endpoint host name", [](TunnelProfile& p) { p.endpointAddress = "vpn.example.com"; }, false},
        {"private endpoint", [](TunnelProfile& p) { p.endpointAddress = "10.0.0.1"; }, false},
        {"endpoint with port", [](TunnelProfile& p) { p.endpointAddress = "185.1.2.3:51820"; }, false},
        {"endpoint with a NUL and more", [](TunnelProfile& p) { p.endpointAddress = std::string("185.1.2.3\0x", 11); },
         false},
        {"public IPv6 endpoint", [](TunnelProfile& p) { p.endpointAddress = "2a01:4f8::1"; }, true},
        {"port 0", [](TunnelProfile& p) { p.endpointPort = 0; }, false},
        {"mtu 1279", [](TunnelProfile& p) { p.mtu = 1279; }, false},
        {"mtu 1280", [](TunnelProfile& p) { p.mtu = 1280; }, true},
        {"mtu 1421", [](TunnelProfile& p) { p.mtu = 1421; }, false},
        {"ipv4 with prefix", [](TunnelProfile& p) { p.ipv4Address = "10.0.0.2/32"; }, false},
        {"ipv4 holding IPv6", [](TunnelProfile& p) { p.ipv4Address = "fd00::2"; }, false},
        {"ipv6 holding IPv4", [](TunnelProfile& p) { p.ipv6Address = "10.0.0.2"; }, false},
        {"ipv4 in the engine network .1", [](TunnelProfile& p) { p.ipv4Address = "172.31.254.1"; }, false},
        {"ipv4 in the engine network .2", [](TunnelProfile& p) { p.ipv4Address = "172.31.254.2"; }, false},
        {"ipv4 next to the engine network", [](TunnelProfile& p) { p.ipv4Address = "172.31.254.4"; }, true},
        {"ipv6 in the engine network", [](TunnelProfile& p) { p.ipv6Address = "fd7e:7665:6c6b:6fff::3"; }, false},
        {"ipv6 next to the engine network", [](TunnelProfile& p) { p.ipv6Address = "fd7e:7665:6c6b:6fff::4"; }, true},
        {"no DNS server", [](TunnelProfile& p) { p.dnsServers = {}; }, false},
        {"four DNS servers",
         [](TunnelProfile& p) {
             // Four well-formed addresses, so the number of servers is what breaks the rule; three
             // pass in the next row.
             p.dnsServers = {"1.1.1.1", "1.0.0.1", "8.8.8.8", "8.8.4.4"};
         },
         false},
        {"three mixed DNS servers",
         [](TunnelProfile& p) {
             // Both families may be mixed, and private addresses are allowed here although an
             // endpoint may not have one.
             p.dnsServers = {"10.64.0.1", "fd00::1", "1.1.1.1"};
         },
         true},
        {"DNS host name",
         [](TunnelProfile& p) {
             p.dnsServers = {"10.64.0.1", "dns.example.com"};
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto profile = validProfile();
        c.change(profile);
        // The time lies after the fixture's lease, 2,100,000,000 against 2,000,000,000. Rows still
        // pass because the false argument leaves the lease unchecked.
        const auto failure = failureOf([&] { profile.validate(at(2'100'000'000), false); });
        if (c.passes) {
            EXPECT_EQ(failure, std::nullopt);
        } else {
            // The kind of error counts too: a broken field must be reported as invalid, not as
            // expired.
            EXPECT_EQ(failure, TunnelProfileError::invalid);
        }
    }
}

TEST(TunnelProfileTests, LeaseIsCheckedOnlyOnRequestAndLast) {
    auto profile = validProfile();
    profile.leaseExpiresAt = 1'000;
    // One millisecond before the end the lease still holds, and at exactly 1,000 seconds it has
    // expired. Rounding the time to whole seconds upwards would break this line.
    EXPECT_EQ(failureOf([&] { profile.validate(at(999, 999), true); }), std::nullopt);
    EXPECT_EQ(failureOf([&] { profile.validate(at(1'000), true); }), TunnelProfileError::expired);
    // Long past the end, but the caller did not ask for the lease to be checked.
    EXPECT_EQ(failureOf([&] { profile.validate(at(5'000), false); }), std::nullopt);
    // Before 1970 and at the extremes of the lease.
    EXPECT_EQ(failureOf([&] { profile.validate(at(-1, -500), true); }), std::nullopt);
    // Extreme values catch arithmetic that overflows. Scaled to nanoseconds, this number of
    // seconds would not fit into 64 bits, and a wrapped result could turn an expired lease into a
    // valid one or the reverse.
    profile.leaseExpiresAt = INT64_MIN;
    EXPECT_EQ(failureOf([&] { profile.validate(at(0), true); }), TunnelProfileError::expired);
    profile.leaseExpiresAt = INT64_MAX;
    EXPECT_EQ(failureOf([&] { profile.validate(at(4'000'000'000), true); }), std::nullopt);
    // Any other broken rule wins over an expired lease.
    profile.leaseExpiresAt = 1'000;
    // Now both things are wrong at once, the mtu and the lease, which settles the order of the
    // checks.
    profile.mtu = 9000;
    EXPECT_EQ(failureOf([&] { profile.validate(at(5'000), true); }), TunnelProfileError::invalid);
}

TEST(TunnelProfileTests, SameTunnelIgnoresRevisionAndLease) {
    const auto profile = validProfile();
    auto renewed = profile;
    renewed.revision = 8;
    // Renewed by one day. Together with the new revision this is what a renewal changes without
    // making it another tunnel.
    renewed.leaseExpiresAt += 86'400;
    EXPECT_TRUE(profile.sameTunnel(renewed));
    // Plain equality still sees the difference, so the two comparisons cannot stand in for each
    // other.
    EXPECT_NE(profile, renewed);

    // One change for each field that belongs to the tunnel's identity. A new field that matters to
    // the tunnel needs an entry here, or leaving it out of sameTunnel would go unnoticed.
    const std::function<void(TunnelProfile&)> changes[] = {
        [](TunnelProfile& p) { p.deviceID = platform::UUID(); },
        [](TunnelProfile& p) { p.serverPublicKey = encodeBase64(testing::keyBytes(2)); },
        [](TunnelProfile& p) { p.endpointAddress = "185.1.2.9"; },
        [](TunnelProfile& p) { p.endpointPort = 51821; },
        [](TunnelProfile& p) { p.ipv4Address = "10.64.0.3"; },
        [](TunnelProfile& p) { p.ipv6Address = "fd00:64::3"; },
        [](TunnelProfile& p) {
            p.dnsServers = {"10.64.0.1", "10.64.0.2"};
        },
        [](TunnelProfile& p) { p.mtu = 1380; },
    };
    for (const auto& change : changes) {
        auto other = profile;
        change(other);
        EXPECT_FALSE(profile.sameTunnel(other));
    }
    // Both lists hold the same two servers in a different order. The order counts, so these are
    // two different tunnels.
    auto reordered = profile;
    reordered.dnsServers = {"10.64.0.2", "10.64.0.1"};
    auto ordered = profile;
    ordered.dnsServers = {"10.64.0.1", "10.64.0.2"};
    EXPECT_FALSE(ordered.sameTunnel(reordered));
}

TEST(TunnelProfileTests, JSONRoundTripInDocumentedOrder) {
    const auto profile = validProfile();
    const auto json = profile.toJson();
    std::vector<std::string> keys;
    // Collects the names in the order they are written, which the comparison below then fixes.
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"deviceID", "revision", "serverPublicKey", "endpointAddress", "endpointPort",
                                        "ipv4Address", "ipv6Address", "dnsServers", "mtu", "leaseExpiresAt"}));
    EXPECT_EQ(json["deviceID"], "6F9619FF-8B86-D011-B42D-00C04FC964FF");
    // Parsing into the plain json type sorts the members by name, so reading must not depend on
    // their order.
    EXPECT_EQ(TunnelProfile::fromJson(nlohmann::json::parse(json.dump())), profile);

    // A lower-case UUID and an unknown member decode to the same value.
    auto text = nlohmann::json(json);
    // Upper case is what gets written, but either case is accepted on the way in.
    text["deviceID"] = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    text["comment"] = "ignored";
    EXPECT_EQ(TunnelProfile::fromJson(text), profile);
}

TEST(TunnelProfileTests, DecodingRefusesMissingAndMistypedMembers) {
    // Converted to the plain json type once, and then copied for every case so that no change
    // carries over to the next.
    const auto base = nlohmann::json(validProfile().toJson());
    const struct {
        const char* key;
        nlohmann::json value;  // null here means: remove the member
        // A number of the right type but out of range, such as port 70000 or revision -1, counts
        // as corrupted data. A string where a number belongs is a type mismatch.
        DecodingError::Kind kind;
    } cases[] = {
        {"mtu", nullptr, DecodingError::Kind::keyNotFound},
        {"leaseExpiresAt", nullptr, DecodingError::Kind::keyNotFound},
        {"deviceID", "not-a-uuid", DecodingError::Kind::dataCorrupted},
        {"endpointPort", 70000, DecodingError::Kind::dataCorrupted},
        {"endpointPort", "51820", DecodingError::Kind::typeMismatch},
        {"dnsServers", "10.64.0.1", DecodingError::Kind::typeMismatch},
        {"revision", -1, DecodingError::Kind::dataCorrupted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto json = base;
        if (c.value.is_null()) {
            json.erase(c.key);
        } else {
            json[c.key] = c.value;
        }
        try {
            TunnelProfile::fromJson(json);
            // Reached when decoding succeeds, which is a failure in every case of this table.
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            // The error has to name the member at fault, so that a message can point to it.
            EXPECT_EQ(error.codingPathText(), c.key);
        }
    }
}

TEST(TunnelProfileTests, ErrorTravelsAsItsRawValue) {
    for (const auto error : {TunnelProfileError::invalid, TunnelProfileError::expired}) {
        const std::string raw(toString(error));
        EXPECT_EQ(tunnelProfileErrorFromString(raw), error);
        // The exception's text is the raw value itself, with nothing added around it.
        EXPECT_EQ(TunnelProfileException(error).what(), raw);
        // Converts through the type's JSON hook; the line after next goes the opposite way.
        const nlohmann::json json = error;
        EXPECT_EQ(json, raw);
        EXPECT_EQ(modeljson::decodeValue<TunnelProfileError>(json), error);
    }
    EXPECT_EQ(toString(TunnelProfileError::invalid), "invalid");
    EXPECT_EQ(toString(TunnelProfileError::expired), "expired");
    // Matching is exact: a capital letter or a trailing blank makes the text unknown. The direct
    // lookup then gives nullopt, while decoding from JSON throws.
    for (const char* other : {"", "Invalid", "expired ", "unknown"}) {
        EXPECT_EQ(tunnelProfileErrorFromString(other), std::nullopt) << other;
        EXPECT_THROW(modeljson::decodeValue<TunnelProfileError>(nlohmann::json(other)), DecodingError) << other;
    }
    EXPECT_THROW(modeljson::decodeValue<TunnelProfileError>(nlohmann::json(1)), DecodingError);
}

struct VlessCase {
    const char* name;
    std::function<void(VlessProfile&)> change;
    bool passes;
};

TEST(VlessProfileTests, ValidationRules) {
    // Has 44 characters with one padding sign at the end, and the first 43 are its unpadded form.
    // The table captures it by reference.
    const auto paddedKey = encodeBase64(testing::keyBytes(3));
    // The key rule is looser than in the tunnel profile: either alphabet passes, with or without
    // padding. Server names end at 253 characters, which is 249 letters plus the four of ".com",
    // and 254 fail. A short id has 1 to 16 lower-case hexadecimal digits, and an odd number of
    // them is fine. The rows with a final line feed catch a pattern whose end anchor also matches
    // before it.
    const VlessCase cases[] = {
        {"valid URL-safe key with - and _", [](VlessProfile&) {}, true},
        {"padded standard key", [&](VlessProfile& p) { p.publicKey = paddedKey; }, true},
        {"unpadded standard key", [&](VlessProfile& p) { p.publicKey = paddedKey.substr(0, 43); }, true},
        {"key of 42 characters", [&](VlessProfile& p) { p.publicKey = paddedKey.substr(0, 42); }, false},
        {"key of 45 characters", [&](VlessProfile& p) { p.publicKey = paddedKey + "="; }, false},
        {"key with a blank", [&](VlessProfile& p) { p.publicKey = " " + paddedKey.substr(0, 43); }, false},
        {"all-zero key", [](VlessProfile& p) { p.publicKey = encodeBase64(std::vector<std::uint8_t>(32, 0)); }, false},
        {"server host name", [](VlessProfile& p) { p.serverAddress = "vless.example.com"; }, false},
        {"private server", [](VlessProfile& p) { p.serverAddress = "192.168.1.10"; }, false},
        {"port 0", [](VlessProfile& p) { p.serverPort = 0; }, false},
        {"empty server name", [](VlessProfile& p) { p.serverName = ""; }, false},
        {"server name of 253", [](VlessProfile& p) { p.serverName = std::string(249, 'a') + ".com"; }, true},
        {"server name of 254", [](VlessProfile& p) { p.serverName = std::string(250, 'a') + ".com"; }, false},
        {"server name with underscore", [](VlessProfile& p) { p.serverName = "www_example.com"; }, false},
        {"server name with blank", [](VlessProfile& p) { p.serverName = "www example.com"; }, false},
        {"server name with final line feed", [](VlessProfile& p) { p.serverName = "www.example.com\n"; }, false},
        {"server name upper case", [](VlessProfile& p) { p.serverName = "WWW.Example.COM"; }, true},
        {"empty short id", [](VlessProfile& p) { p.shortId = ""; }, false},
        {"upper-case short id", [](VlessProfile& p) { p.shortId = "ABCD"; }, false},
        {"short id of 17", [](VlessProfile& p) { p.shortId = "0123456789abcdef0"; }, false},
        {"short id with final line feed", [](VlessProfile& p) { p.shortId = "abcd\n"; }, false},
        {"short id 0", [](VlessProfile& p) { p.shortId = "0"; }, true},
        {"short id of 16", [](VlessProfile& p) { p.shortId = "0123456789abcdef"; }, true},
        {"other flow", [](VlessProfile& p) { p.flow = "xtls-rprx-direct"; }, false},
        {"other fingerprint", [](VlessProfile& p) { p.fingerprint = "firefox"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto profile = validVless();
        c.change(profile);
        // As with the other profile, the lease is already over at this time but is not looked at.
        const auto failure = failureOf([&] { profile.validate(at(2'100'000'000), false); });
        if (c.passes) {
            EXPECT_EQ(failure, std::nullopt);
        } else {
            EXPECT_EQ(failure, TunnelProfileError::invalid);
        }
    }
}

TEST(VlessProfileTests, LeaseSameTunnelAndJSON) {
    auto profile = validVless();
    profile.leaseExpiresAt = 1'000;
    // The moment of expiry itself counts as expired, the same rule as for the tunnel profile.
    EXPECT_EQ(failureOf([&] { profile.validate(at(1'000), true); }), TunnelProfileError::expired);
    EXPECT_EQ(failureOf([&] { profile.validate(at(1'000), false); }), std::nullopt);

    auto renewed = profile;
    // The lease differs and nothing else does, so the tunnel stays the same while equality fails.
    renewed.leaseExpiresAt = 9'000;
    EXPECT_TRUE(profile.sameTunnel(renewed));
    EXPECT_NE(profile, renewed);
    auto other = profile;
    other.shortId = "abcdee";
    EXPECT_FALSE(profile.sameTunnel(other));
    // Starts again from the original, so that the UUID is the one difference and the changed short
    // id does not decide the result.
    other = profile;
    other.uuid = platform::UUID();
    EXPECT_FALSE(profile.sameTunnel(other));

    const auto json = profile.toJson();
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    // The order in which members are written is fixed here, as it is for the tunnel profile.
    EXPECT_EQ(keys, (std::vector<std::string>{"serverAddress", "serverPort", "serverName", "publicKey", "shortId",
                                              "uuid", "flow", "fingerprint", "leaseExpiresAt"}));
    EXPECT_EQ(VlessProfile::fromJson(nlohmann::json::parse(json.dump())), profile);

    auto missing = nlohmann::json(json);
    // Although validation accepts one fingerprint in these tests and refuses another, an absent
    // one is not filled in by the decoder.
    missing.erase("fingerprint");
    EXPECT_THROW(VlessProfile::fromJson(missing), DecodingError);
}

}  // namespace
}  // namespace Brisko
