/*
 * Pins how the models' values are written to and read from JSON: Base64 for bytes, UUIDs, integers
 * of fixed width and the raw texts of the shared enumerations. The value decoders refuse by
 * throwing a DecodingError, and the tests tell two kinds apart: typeMismatch for the wrong sort of
 * JSON value, dataCorrupted for the right sort with unusable contents. Base64 and the
 * enumerations' readers answer with an empty optional instead. The tests share no state and need
 * no order.
 */
#include "Brisko/ModelJson.h"

#include <gtest/gtest.h>

#include "Brisko/PlovekError.h"
#include "Brisko/ProtocolMode.h"
#include "Brisko/TunnelProfile.h"
#include "platform/UUID.h"

namespace Brisko {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(ModelJsonTests, Base64IsStandardAndPadded) {
    EXPECT_EQ(encodeBase64({}), "");
    EXPECT_EQ(encodeBase64(bytesOf("f")), "Zg==");
    EXPECT_EQ(encodeBase64(bytesOf("fo")), "Zm8=");
    EXPECT_EQ(encodeBase64(bytesOf("foo")), "Zm9v");
    // The 24 bits regroup as 62, 63, 62, 63, the two places where the standard and the URL
    // alphabets differ, so a switch to '-' and '_' would show here.
    const std::vector<std::uint8_t> high{0xfb, 0xff, 0xbf};
    EXPECT_EQ(encodeBase64(high), "+/+/");

    EXPECT_EQ(decodeBase64("Zg=="), bytesOf("f"));
    EXPECT_EQ(decodeBase64("Zm8="), bytesOf("fo"));
    EXPECT_EQ(decodeBase64("+/+/"), high);
    EXPECT_EQ(decodeBase64(""), std::vector<std::uint8_t>{});
}

TEST(ModelJsonTests, Base64DecodingIsStrict) {
    // Too little, too much and misplaced padding fail, as do white space, the URL alphabet and
    // text after the padding. Were "Zg" accepted beside "Zg==", two texts would stand for the same
    // byte.
    for (const char* text : {"Zg", "Zg=", "Zg===", "Z===", "Zg==Zg==", "Zm9v\n", " Zm9v", "Zm 9v", "Zm9-", "Zm9_",
                             "=Zm9", "Zm=v", "Zm9v====", "Zg=a"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decodeBase64(text).has_value());
    }
}

TEST(ModelJsonTests, UUIDsDecodeFromTheirTextInEitherCase) {
    using modeljson::decodeValue;
    EXPECT_EQ(decodeValue<platform::UUID>(nlohmann::json("6f9619ff-8b86-d011-b42d-00c04fc964ff")),
              platform::UUID::fromString("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    EXPECT_EQ(nlohmann::json(*platform::UUID::fromString("6f9619ff-8b86-d011-b42d-00c04fc964ff")).dump(),
              "\"6F9619FF-8B86-D011-B42D-00C04FC964FF\"");
    // Text without hyphens is still a string, so its contents are at fault; a number is the wrong
    // type altogether.
    for (const auto& [value, kind] :
         {std::pair{nlohmann::json("6F9619FF8B86D011B42D00C04FC964FF"), DecodingError::Kind::dataCorrupted},
          std::pair{nlohmann::json(5), DecodingError::Kind::typeMismatch}}) {
        try {
            decodeValue<platform::UUID>(value);
            ADD_FAILURE() << value.dump();
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), kind) << value.dump();
        }
    }
}

TEST(ModelJsonTests, IntegersMustFitTheirField) {
    using modeljson::decodeValue;
    // Gives nothing when the decode succeeds, so a value wrongly accepted fails the comparison
    // instead of passing unnoticed.
    const auto kindOf = [](auto decode, const char* text) -> std::optional<DecodingError::Kind> {
        try {
            decode(nlohmann::json::parse(text));
            return std::nullopt;
        } catch (const DecodingError& error) {
            return error.kind();
        }
    };
    const auto u16 = [](const nlohmann::json& j) { return decodeValue<std::uint16_t>(j); };
    const auto i64 = [](const nlohmann::json& j) { return decodeValue<std::int64_t>(j); };
    const auto u64 = [](const nlohmann::json& j) { return decodeValue<std::uint64_t>(j); };
    EXPECT_EQ(decodeValue<std::uint16_t>(65535), 65535);
    EXPECT_EQ(kindOf(u16, "65536"), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(kindOf(u16, "-1"), DecodingError::Kind::dataCorrupted);
    // The parser stores 1.0 as a floating-point number, which is refused although its value is
    // whole; 1e3 below goes the same way.
    EXPECT_EQ(kindOf(u16, "1.0"), DecodingError::Kind::typeMismatch);
    EXPECT_EQ(kindOf(u16, "true"), DecodingError::Kind::typeMismatch);
    EXPECT_EQ(decodeValue<std::int64_t>(nlohmann::json::parse("-9223372036854775808")), INT64_MIN);
    // 2^63 is one more than the field holds, but the parser still keeps it as an unsigned integer,
    // hence a range error and not a mismatch.
    EXPECT_EQ(kindOf(i64, "9223372036854775808"), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(kindOf(i64, "1e3"), DecodingError::Kind::typeMismatch);
    // 2^64 fits no integer type of the parser, so it arrives as a floating-point number and counts
    // as a mismatch, not as out of range.
    EXPECT_EQ(kindOf(u64, "18446744073709551616"), DecodingError::Kind::typeMismatch);
}

TEST(ModelJsonTests, ErrorsNameTheFailingElement) {
    const auto json = nlohmann::json::parse(R"({"list":["x",7]})");
    try {
        (void)modeljson::ObjectReader(json).required<std::vector<std::string>>("list");
        ADD_FAILURE() << "decoded";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), DecodingError::Kind::typeMismatch);
        // Elements count from 0: "x" at 0 decodes and the 7 at 1 fails.
        EXPECT_EQ(error.codingPathText(), "list.1");
        EXPECT_NE(std::string(error.what()).find("list.1"), std::string::npos);
    }
}

TEST(ModelJsonTests, RawValuesOfTheSharedEnumerations) {
    EXPECT_EQ(toString(PlovekError::invalidContext), "invalidContext");
    EXPECT_EQ(toString(PlovekError::invalidPolicy), "invalidPolicy");
    EXPECT_EQ(plovekErrorFromString("invalidPolicy"), PlovekError::invalidPolicy);
    EXPECT_EQ(plovekErrorFromString("invalidContext"), PlovekError::invalidContext);
    EXPECT_EQ(plovekErrorFromString("InvalidPolicy"), std::nullopt);
    EXPECT_EQ(plovekErrorFromString(""), std::nullopt);
    EXPECT_STREQ(PlovekException(PlovekError::invalidPolicy).what(), "invalidPolicy");

    EXPECT_EQ(toString(TunnelProfileError::invalid), "invalid");
    EXPECT_EQ(toString(TunnelProfileError::expired), "expired");
    EXPECT_EQ(tunnelProfileErrorFromString("expired"), TunnelProfileError::expired);
    EXPECT_EQ(tunnelProfileErrorFromString("invalid"), TunnelProfileError::invalid);
    EXPECT_EQ(tunnelProfileErrorFromString("Expired"), std::nullopt);
    EXPECT_STREQ(TunnelProfileException(TunnelProfileError::expired).what(), "expired");

    for (const auto mode : {ProtocolMode::automatic, ProtocolMode::wireguard, ProtocolMode::vless}) {
        EXPECT_EQ(protocolModeFromString(toString(mode)), mode);
    }
    // This text differs from the enumerator's name, so the name itself must not read back.
    EXPECT_EQ(toString(ProtocolMode::automatic), "auto");
    EXPECT_EQ(protocolModeFromString("automatic"), std::nullopt);
    EXPECT_EQ(protocolModeFromString("WireGuard"), std::nullopt);
}

}  // namespace
}  // namespace Brisko
