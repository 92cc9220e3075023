/*
 * Pins down how TunnelStatistics is read from WireGuard's key=value runtime text and how it
 * converts to and from JSON. The two readers differ in strictness: the text parser skips or zeroes
 * what it can't read, while fromJson throws a DecodingError for a missing or mistyped counter. An
 * absent handshake or source stays nullopt and is left out of the JSON.
 */
#include "Brisko/TunnelStatistics.h"

#include <gtest/gtest.h>

#include "Brisko/ModelJson.h"

namespace Brisko {
namespace {

// One runtime text and the values it must yield; a nullopt handshake means none was reported,
// which is distinct from a time of 0.
struct ParseCase {
    const char* name;
    const char* text;
    std::uint64_t received;
    std::uint64_t sent;
    std::optional<std::int64_t> handshake;
};

TEST(TunnelStatisticsTests, ReadsWireGuardRuntimeCounters) {
    // Two rules of replacement run through these rows. A counter takes its latest line even if
    // that is unreadable, so 100 followed by abc gives 0, not 100. A handshake changes only for a
    // positive readable number, so 42 survives 0, -3 and x, yet a later 41 replaces it because the
    // order of lines counts, not the larger time.
    const ParseCase cases[] = {
        {"empty", "", 0, 0, std::nullopt},
        {"one peer", "rx_bytes=100\ntx_bytes=200\nlast_handshake_time_sec=42\n", 100, 200, 42},
        {"last peer wins, no summing", "public_key=aa\nrx_bytes=100\ntx_bytes=7\npublic_key=bb\nrx_bytes=50\n", 50, 7,
         std::nullopt},
        {"unreadable counter resets to zero", "rx_bytes=100\nrx_bytes=abc\n", 0, 0, std::nullopt},
        {"negative and signed counters are unreadable", "rx_bytes=-1\ntx_bytes=+5\n", 0, 0, std::nullopt},
        {"counter beyond 64 bits is unreadable", "tx_bytes=18446744073709551616\n", 0, 0, std::nullopt},
        {"largest counter", "tx_bytes=18446744073709551615\n", 0, 18446744073709551615ull, std::nullopt},
        {"zero handshake keeps an earlier one",
         "last_handshake_time_sec=42\nlast_handshake_time_sec=0\nlast_handshake_time_sec=-3\n"
         "last_handshake_time_sec=x\n",
         0, 0, 42},
        {"later positive handshake wins", "last_handshake_time_sec=42\nlast_handshake_time_sec=41\n", 0, 0, 41},
        {"keys are exact: case, leading blank, blank before =", "RX_BYTES=1\n rx_bytes=2\nrx_bytes =3\ntx_bytes=4\n", 0,
         4, std::nullopt},
        {"leading equals signs are skipped", "==rx_bytes=9\n", 9, 0, std::nullopt},
        {"lines without = or without a value are skipped", "rx_bytes\nrx_bytes=\n=\n\n\ntx_bytes=5", 0, 5,
         std::nullopt},
        {"value keeps further equals signs", "rx_bytes=1=2\n", 0, 0, std::nullopt},
        {"carriage return makes the value unreadable", "rx_bytes=10\r\n", 0, 0, std::nullopt},
        {"nanoseconds are ignored", "last_handshake_time_nsec=999\nprotocol_version=1\nerrno=0\n", 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto statistics = TunnelStatistics::fromWireGuardRuntimeConfiguration(c.text);
        EXPECT_EQ(statistics.receivedBytes, c.received);
        EXPECT_EQ(statistics.sentBytes, c.sent);
        EXPECT_EQ(statistics.lastHandshakeAt, c.handshake);
        EXPECT_EQ(statistics.source, "wireguard");
    }
}

TEST(TunnelStatisticsTests, ReadsARealisticDevice) {
    const char* text =
        "private_key=e84a434e8025528aa827bf948ab185d24c759e875b0d99ac2c4321db3df85971\n"
        "listen_port=51820\n"
        "public_key=b85996fecc9c7f1fc6d2572a76eda11d59bcd20be8e543b15ce4bd85a8e75a33\n"
        "preshared_key=0000000000000000000000000000000000000000000000000000000000000000\n"
        "protocol_version=1\n"
        "endpoint=185.1.2.3:51820\n"
        "last_handshake_time_sec=1734567890\n"
        "last_handshake_time_nsec=120000000\n"
        "tx_bytes=38333\n"
        "rx_bytes=2224\n"
        "persistent_keepalive_interval=25\n"
        "allowed_ip=0.0.0.0/0\n"
        "allowed_ip=::/0\n"
        "errno=0\n";
    const auto statistics = TunnelStatistics::fromWireGuardRuntimeConfiguration(text);
    // The constructor takes received before sent, the reverse of the order in the text, so swapped
    // counters would show up in the comparison.
    TunnelStatistics expected(2224, 38333, "wireguard");
    expected.lastHandshakeAt = 1734567890;
    EXPECT_EQ(statistics, expected);
}

TEST(TunnelStatisticsTests, JSONLeavesOutAbsentMembersAndRoundTrips) {
    const TunnelStatistics plain(1, 2, std::nullopt);
    EXPECT_EQ(plain.toJson().dump(), R"({"receivedBytes":1,"sentBytes":2})");
    EXPECT_FALSE(plain.lastHandshakeAt.has_value());

    // The largest unsigned 64-bit value must be written with all its digits; going through a
    // signed integer or a double would change it.
    TunnelStatistics full(18446744073709551615ull, 0, "wireguard");
    // JSON carries a negative time unchanged, although the runtime parser would have ignored it.
    full.lastHandshakeAt = -5;
    EXPECT_EQ(full.toJson().dump(),
              R"({"receivedBytes":18446744073709551615,"sentBytes":0,"lastHandshakeAt":-5,"source":"wireguard"})");
    EXPECT_EQ(TunnelStatistics::fromJson(nlohmann::json(full.toJson())), full);
    EXPECT_NE(full, plain);
}

TEST(TunnelStatisticsTests, DecodingRefusesMissingOrMistypedCounters) {
    // The kinds separate a missing key, an explicit null, a wrong type and a number out of range:
    // 1.5 and a quoted 1 are the wrong type, while -1 is an integer that doesn't fit an unsigned
    // counter.
    const struct {
        const char* text;
        DecodingError::Kind kind;
    } cases[] = {
        {R"({"sentBytes":1})", DecodingError::Kind::keyNotFound},
        {R"({"receivedBytes":null,"sentBytes":1})", DecodingError::Kind::valueNotFound},
        {R"({"receivedBytes":"1","sentBytes":1})", DecodingError::Kind::typeMismatch},
        {R"({"receivedBytes":1.5,"sentBytes":1})", DecodingError::Kind::typeMismatch},
        {R"({"receivedBytes":-1,"sentBytes":1})", DecodingError::Kind::dataCorrupted},
        {R"({"receivedBytes":1,"sentBytes":1,"lastHandshakeAt":true})", DecodingError::Kind::typeMismatch},
        {R"([1,2])", DecodingError::Kind::typeMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            TunnelStatistics::fromJson(nlohmann::json::parse(c.text));
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind);
        }
    }
    // Unknown members are ignored, null optionals are absent.
    const auto decoded =
        TunnelStatistics::fromJson(nlohmann::json::parse(R"({"receivedBytes":3,"sentBytes":4,"source":null,"x":1})"));
    EXPECT_EQ(decoded, TunnelStatistics(3, 4, std::nullopt));
}

}  // namespace
}  // namespace Brisko
