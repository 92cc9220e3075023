/*
 * Pins the JSON form of a site finding by writing it, reading it back and comparing the result
 * with the original. Six string members must be present with the right type, while the optional
 * flag may be absent but not mistyped.
 */
#include "Brisko/SiteFinding.h"

#include <gtest/gtest.h>

#include "Brisko/ModelJson.h"

namespace Brisko {
namespace {

TEST(SiteFindingTests, ReadyIsWrittenOnlyWithAValue) {
    SiteFinding finding{
        "https://www.example.com/", "example.com", "www.example.com", "1.2.3.4", "5.6.7.8", "direct", std::nullopt};
    EXPECT_EQ(finding.toJson().dump(),
              R"({"url":"https://www.example.com/","site":"example.com","host":"www.example.com","vpn":"1.2.3.4",)"
              R"("direct":"5.6.7.8","verdict":"direct"})");
    EXPECT_EQ(SiteFinding::fromJson(nlohmann::json::parse(finding.toJson().dump())), finding);

    // An optional holding false still has a value, so the member is written. Testing the flag's
    // value instead of its presence would lose it here.
    finding.ready = false;
    EXPECT_EQ(finding.toJson()["ready"], false);
    EXPECT_EQ(SiteFinding::fromJson(nlohmann::json::parse(finding.toJson().dump())), finding);
}

TEST(SiteFindingTests, SixStringsAreRequired) {
    // The engine member is unknown to the decoder and has to be skipped without an error.
    const auto base = nlohmann::json::parse(
        R"({"url":"u","site":"s","host":"h","vpn":"v","direct":"d","verdict":"x","ready":true,"engine":"extra"})");
    EXPECT_EQ(SiteFinding::fromJson(base), (SiteFinding{"u", "s", "h", "v", "d", "x", true}));
    for (const char* key : {"url", "site", "host", "vpn", "direct", "verdict"}) {
        SCOPED_TRACE(key);
        auto missing = base;
        missing.erase(key);
        EXPECT_THROW(SiteFinding::fromJson(missing), DecodingError);
        auto mistyped = base;
        mistyped[key] = 1;
        EXPECT_THROW(SiteFinding::fromJson(mistyped), DecodingError);
    }
    auto badReady = base;
    badReady["ready"] = "yes";
    EXPECT_THROW(SiteFinding::fromJson(badReady), DecodingError);
}

}  // namespace
}  // namespace Brisko
