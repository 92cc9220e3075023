/*
 * Checks what makes an update acceptable: the form and order of version numbers, the manifest's
 * comparison with a running release, its validation and its JSON decoding, and the text forms of
 * progress and failure values. Most manifest checks take the valid manifest from goodManifest,
 * change one thing and look at the outcome. Content that breaks a rule must raise UpdateError with
 * updateInvalid, which expectInvalid checks, while JSON of the wrong shape must raise an nlohmann
 * exception. The tests share no state.
 */
#include "Brisko/UpdateManifest.h"

#include <gtest/gtest.h>

#include <functional>

#include "Brisko/tests/UpdateTestSupport.h"

namespace Brisko {
namespace {

using testing::goodManifest;

// Gives a time on an exact second, so that the limits below can be tested to the second.
UpdateClock::time_point seconds(std::int64_t s) { return UpdateClock::time_point(std::chrono::seconds(s)); }

// Passes only if the call throws UpdateError with updateInvalid. An exception of another type is
// not caught here and fails the whole test. The call runs before this returns, so lambdas may
// capture locals by reference.
void expectInvalid(const std::function<void()>& call, const std::string& what) {
    try {
        call();
        // Records the failure without throwing or returning, so a loop goes on to its remaining
        // cases.
        ADD_FAILURE() << what << ": accepted";
    } catch (const UpdateError& error) {
        EXPECT_EQ(error.failure(), UpdateFailure::updateInvalid) << what;
    }
}

TEST(ReleaseVersionTest, AcceptsOnlyThreePlainNumbers) {
    EXPECT_EQ(ReleaseVersion("0.0.0").parts(), (std::array<std::int64_t, 3>{0, 0, 0}));
    EXPECT_EQ(ReleaseVersion("999999.999999.999999").parts(), (std::array<std::int64_t, 3>{999999, 999999, 999999}));
    // The braces in the lambda matter: ReleaseVersion(text); would declare a new variable named
    // text instead of converting the loop's one. 1000000.0.0 is one past the largest part accepted
    // above, and 01.2.3 and 1.02.3 fail for their leading zeros.
    for (const char* text : {"1.2", "1.2.3.4", "01.2.3", "1.2.3-beta", "1000000.0.0", " 1.2.3", "1.2.3\n", "1..3", "",
                             "-1.2.3", "+1.2.3", "1.2.", "dev", "1.02.3"})
        expectInvalid([&] { ReleaseVersion{text}; }, text);
}

TEST(ReleaseVersionTest, OrdersNumerically) {
    // As text 1.9.9 would sort after 1.10.0, because '9' is greater than '1'; as numbers 9 is
    // below 10.
    EXPECT_LT(ReleaseVersion("1.9.9"), ReleaseVersion("1.10.0"));
    // The first part decides, however large the later ones are.
    EXPECT_LT(ReleaseVersion("1.999999.999999"), ReleaseVersion("2.0.0"));
    EXPECT_EQ(ReleaseVersion("1.2.3"), ReleaseVersion("1.2.3"));
}

TEST(UpdateManifestTest, ComparesWithTheRunningRelease) {
    auto manifest = goodManifest();
    manifest.version = "1.10.0";
    EXPECT_TRUE(manifest.isNewer("1.9.9"));
    // Strictly newer: the same release is not an update.
    EXPECT_FALSE(manifest.isNewer("1.10.0"));
    // A running version that cannot be parsed raises an error; it is not answered with false.
    expectInvalid([&] { manifest.isNewer("dev"); }, "dev");
    manifest.minimumVersion = "1.2.3";
    // Running exactly the minimum is enough. The update becomes required only below it, as with
    // 1.2.3 against 1.2.4.
    EXPECT_FALSE(manifest.isRequired("1.2.3"));
    manifest.minimumVersion = "1.2.4";
    EXPECT_TRUE(manifest.isRequired("1.2.3"));
    // The field takes any text; the bad value shows up only when isRequired parses it.
    manifest.minimumVersion = "x";
    expectInvalid([&] { manifest.isRequired("1.2.3"); }, "bad minimum");
}

// Each case makes one change to a fresh valid manifest, so a refusal can be put down to that
// change. Limits are tested on both sides, for instance sizes 999 and 1000.
TEST(UpdateManifestTest, ValidatesEveryRule) {
    // A fixed time, given to both goodManifest and validate, keeps the +300 and +301 cases exact
    // however slowly the test runs.
    const std::int64_t now = 1'800'000'000;
    const std::string prefix = UpdateTrust::downloadPrefix();
    // The prefix up to "/releases/", which lets cases keep the scheme and host but change the port
    // or path.
    const std::string origin = prefix.substr(0, prefix.find("/releases/"));
    using Change = std::function<void(UpdateManifest&)>;
    struct Case {
        const char* what;
        Change change;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"as made", [](UpdateManifest&) {}, true},
        {"version equals minimum", [](UpdateManifest& m) { m.minimumVersion = m.version; }, true},
        {"version below minimum", [](UpdateManifest& m) { m.minimumVersion = "1.2.4"; }, false},
        {"bad version", [](UpdateManifest& m) { m.version = "1.2"; }, false},
        {"bad minimum", [](UpdateManifest& m) { m.minimumVersion = "v1.0.0"; }, false},
        {"other platform", [](UpdateManifest& m) { m.platform = "macos-arm64"; }, false},
        {"outside prefix", [&](UpdateManifest& m) { m.url = origin + "/other/VelkoVPN.zip"; }, false},
        {"port", [&](UpdateManifest& m) { m.url = origin + ":443/releases/velkovpn/updates/a.zip"; }, false},
        {"query", [&](UpdateManifest& m) { m.url = prefix + "a.zip?x=1"; }, false},
        {"empty query", [&](UpdateManifest& m) { m.url = prefix + "a.zip?"; }, false},
        {"fragment", [&](UpdateManifest& m) { m.url = prefix + "a.zip#"; }, false},
        {"user", [&](UpdateManifest& m) { m.url = "https://user@" + prefix.substr(8) + "a.zip"; }, false},
        {"http", [&](UpdateManifest& m) { m.url = "http://" + prefix.substr(8) + "a.zip"; }, false},
        {"upper-case extension", [&](UpdateManifest& m) { m.url = prefix + "a.ZIP"; }, false},
        {"encoded extension", [&](UpdateManifest& m) { m.url = prefix + "a%2Ezip"; }, true},
        {"dot-dot segment", [&](UpdateManifest& m) { m.url = prefix + "../updates/a.zip"; }, false},
        {"encoded dot-dot", [&](UpdateManifest& m) { m.url = prefix + "%2e%2e/a.zip"; }, false},
        {"backslash dot-dot", [&](UpdateManifest& m) { m.url = prefix + "0.4.6\\..\\..\\x/V.zip"; }, false},
        {"encoded backslash", [&](UpdateManifest& m) { m.url = prefix + "0.4.6%5C..%5Cx/V.zip"; }, false},
        {"dots in a name", [&](UpdateManifest& m) { m.url = prefix + "0.4.6/V..zip"; }, true},
        {"size 999", [](UpdateManifest& m) { m.size = 999; }, false},
        {"size 1000", [](UpdateManifest& m) { m.size = 1000; }, true},
        {"size max", [](UpdateManifest& m) { m.size = 1'500'000'000; }, true},
        {"size over max", [](UpdateManifest& m) { m.size = 1'500'000'001; }, false},
        {"negative size", [](UpdateManifest& m) { m.size = -5000; }, false},
        {"upper-case digest", [](UpdateManifest& m) { m.sha256[10] = 'A'; }, false},
        {"63 digits", [](UpdateManifest& m) { m.sha256.pop_back(); }, false},
        {"digest with line feed", [](UpdateManifest& m) { m.sha256 += "\n"; }, false},
        {"published 0", [](UpdateManifest& m) { m.publishedAt = 0; }, false},
        {"published +300", [&](UpdateManifest& m) { m.publishedAt = now + 300; }, true},
        {"published +301", [&](UpdateManifest& m) { m.publishedAt = now + 301; }, false},
        {"expires before published", [](UpdateManifest& m) { m.expiresAt = m.publishedAt; }, false},
        {"366 days", [](UpdateManifest& m) { m.expiresAt = m.publishedAt + 31'622'400; }, true},
        {"366 days and a second", [](UpdateManifest& m) { m.expiresAt = m.publishedAt + 31'622'401; }, false},
        {"expires now", [&](UpdateManifest& m) { m.expiresAt = now; }, false},
        {"no notes", [](UpdateManifest& m) { m.notes.clear(); }, true},
        {"en alone",
         [](UpdateManifest& m) {
             m.notes = {{"en", "x"}};
         },
         true},
        {"de",
         [](UpdateManifest& m) {
             m.notes = {{"de", "x"}};
         },
         false},
        {"en and uk",
         [](UpdateManifest& m) {
             // A permitted language does not excuse another: uk is refused even beside en.
             m.notes = {{"en", "x"}, {"uk", "y"}};
         },
         false},
        {"4000-byte note",
         [](UpdateManifest& m) {
             // Exactly at the limit, and it also shows that ru is accepted without en.
             m.notes = {{"ru", std::string(4000, 'x')}};
         },
         true},
        {"4001-byte note",
         [](UpdateManifest& m) {
             m.notes = {{"ru", std::string(4001, 'x')}};
         },
         false},
    };
    for (const auto& c : cases) {
        // Built anew for each case, or one case's change would leak into the next.
        auto manifest = goodManifest(now);
        c.change(manifest);
        if (c.valid) {
            EXPECT_NO_THROW(manifest.validate(seconds(now))) << c.what;
        } else {
            expectInvalid([&] { manifest.validate(seconds(now)); }, c.what);
        }
    }
    // The fraction of now counts: published 300 s after a now just short of a second.
    auto manifest = goodManifest(now);
    manifest.publishedAt = now + 300;
    // The gap is 300.001 s, just over the limit. Rounding now up to the whole second would make it
    // 300 and let the manifest through.
    expectInvalid([&] { manifest.validate(seconds(now) - std::chrono::milliseconds(1)); }, "fractional now");
}

// Unknown keys are ignored, but a missing, null or wrongly typed field is an error, with no
// default put in its place.
TEST(UpdateManifestTest, DecodesStrictly) {
    auto manifest = goodManifest();
    nlohmann::json json = manifest;
    json["extra"] = true;
    EXPECT_EQ(json.get<UpdateManifest>(), manifest);
    for (const char* key : {"version", "size", "notes", "expiresAt"}) {
        // Works on a copy, so only the one key is absent and the next key starts from complete
        // JSON.
        auto missing = json;
        missing.erase(key);
        EXPECT_THROW(missing.get<UpdateManifest>(), nlohmann::json::exception) << key;
        auto null = json;
        null[key] = nullptr;
        EXPECT_THROW(null.get<UpdateManifest>(), nlohmann::json::exception) << key;
    }
    auto text = json;
    // The right number as a string is still refused.
    text["size"] = "5000";
    EXPECT_THROW(text.get<UpdateManifest>(), nlohmann::json::exception);
    auto fraction = json;
    // A plain nlohmann conversion to an integer would quietly turn 1.5 into 1, so the decoder has
    // to check the number's type itself.
    fraction["publishedAt"] = 1.5;
    EXPECT_THROW(fraction.get<UpdateManifest>(), nlohmann::json::exception);
}

TEST(UpdateProgressTest, RoundTripsAndRefusesUnknownPhases) {
    UpdateProgress progress{UpdateProgress::Phase::rolledBack, "1.2.3", 40, std::nullopt};
    nlohmann::json json = progress;
    // nlohmann keeps object keys in alphabetical order, which makes the exact text predictable. An
    // absent error is left out, not written as null.
    EXPECT_EQ(json.dump(), R"({"percent":40,"phase":"rolledBack","version":"1.2.3"})");
    EXPECT_EQ(json.get<UpdateProgress>(), progress);
    // On reading, null means the same as a missing error.
    json["error"] = nullptr;
    EXPECT_EQ(json.get<UpdateProgress>(), progress);
    json["error"] = "updateFailed";
    EXPECT_EQ(json.get<UpdateProgress>().error, "updateFailed");
    // Phase names are matched with their case.
    json["phase"] = "Ready";
    EXPECT_THROW(json.get<UpdateProgress>(), nlohmann::json::exception);

    // Only the whole numbers 0 to 100 are percentages.
    json["phase"] = "downloading";
    // The phase was set back to a known one first; otherwise every value here would throw because
    // of "Ready" and prove nothing about percent. 4294967396 is 2^32 + 100 and would become a
    // valid 100 if cut to 32 bits. 100.0 is refused as a floating-point number, though its value
    // is whole.
    for (const char* bad : {"50.7", "100.0", "4294967396", "101", "-1", "\"50\"", "18446744073709551615"}) {
        // Parsed from text so that each value gets the JSON number type it would have in a
        // received document.
        json["percent"] = nlohmann::json::parse(bad);
        EXPECT_THROW(json.get<UpdateProgress>(), nlohmann::json::exception) << bad;
    }
    for (int good : {0, 100}) {
        json["percent"] = good;
        EXPECT_EQ(json.get<UpdateProgress>().percent, good);
    }
}

TEST(UpdateFailureTest, RawValuesRoundTrip) {
    for (auto failure : {UpdateFailure::updateUnavailable, UpdateFailure::updateInvalid, UpdateFailure::updateFailed,
                         UpdateFailure::updateRolledBack, UpdateFailure::updateNeedsSpace})
        EXPECT_EQ(updateFailureFromString(toString(failure)), failure);
    // Text that matches no failure gives an empty result, not an exception, and case counts.
    EXPECT_FALSE(updateFailureFromString("updateinvalid"));
}

}  // namespace
}  // namespace Brisko
