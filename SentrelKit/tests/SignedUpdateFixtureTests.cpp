#include "SentrelKit/tests/SignedUpdateFixture.h"

#include <gtest/gtest.h>

#include "Brisko/UpdateDownload.h"
#include "SentrelKit/MacUpdateInstaller.h"
#include "SentrelKit/tests/GuardTestSupport.h"
#include "SentrelKit/tests/UpdateTestSupport.h"
#include "platform/tests/TempFolder.h"

namespace SentrelKit::testing {
namespace {

namespace fs = std::filesystem;

// The helper's own signature check (this test executable is signed as the
// helper by the build's team) judges the fixture's bundles as it judges a
// real update's.
TEST(SignedUpdateFixture, TheBuildTeamsBundlePassesTheHelpersCheckAndNoOtherDoes) {
    DevelopmentTrust trust;
    TempFolder folder;
    const CodeSigner ours = CodeSigner::development();
    const CodeSigner theirs = CodeSigner::foreign();
    // The foreign team is known, so only its being another team refuses it.
    ScopedEnvironment keys("VELKO_TEAM_KEYS", teamKeysWith(folder / "team-keys", {theirs}).string());
    platform::setTrustedTeamKeys(*platform::TeamKeys::load(folder / "team-keys"));
    auto check = [](const fs::path& app) {
        return failureCode([&] {
            MacUpdateInstaller::defaultSignatureCheck(app, app / "Contents/Resources/Helper/Sentrel",
                                                      app / "Contents/Resources/Helper/vpn-plovek");
        });
    };
    struct Row {
        const char* name;
        const CodeSigner* signer;
        bool sign;
        bool tamper;
        const char* code;
    };
    const Row rows[] = {{"ours", &ours, true, false, ""},
                        {"foreign team", &theirs, true, false, "updateInvalid"},
                        {"unsigned", &ours, false, false, "updateInvalid"},
                        {"changed after signing", &ours, true, true, "updateInvalid"}};
    for (const auto& row : rows) {
        const fs::path app = folder / row.name / "VelkoVPN.app";
        AppBundle contents;
        contents.sign = row.sign;
        writeSignedApp(app, contents, *row.signer);
        if (row.tamper) spill(app / "Contents/MacOS/Wrenfield", "#!/bin/sh\nexit 1\n", 0755);
        EXPECT_EQ(check(app), row.code) << row.name;
    }
}

// The feed and the archive reach the product's own download code over
// HTTPS with the fixture's CA and key, and the archive unpacks to the bundle.
TEST(SignedUpdateFixture, TheFeedAndArchiveDownloadThroughTheProductsClient) {
    SENTREL_ENTER_NETWORK_NAMESPACE();
    TempFolder folder;
    UpdateFeedServer feed(folder / "feed");
    AppBundle contents;
    writeSignedApp(folder / "VelkoVPN.app", contents, CodeSigner::development());
    zipTree(folder / "VelkoVPN.app", folder / "VelkoVPN.zip");
    const auto published = feed.publish(folder / "VelkoVPN.zip", "0.4.6");

    Brisko::UpdateDownloadSettings settings;
    settings.feedURL = feed.prefix() + "stable/macos.json";
    settings.publicKey = feed.publicKey();
    settings.downloadPrefix = feed.prefix();
    settings.caFile = feed.caFile().string();
    Brisko::UpdateDownload download(settings);
    const auto latest = download.latest();
    EXPECT_EQ(latest, published);
    // The feed's own prefix: the process reads its setting once, as the
    // helper does at its start, and an earlier test of this process may
    // have read it before this feed was there.
    const auto manifest = latest.verify(feed.publicKey(), Brisko::UpdateClock::now(), settings.downloadPrefix);
    EXPECT_EQ(manifest.version, "0.4.6");
    spill(folder / "downloaded.zip", "", 0600);  // as the stage makes it
    download.archive(manifest, folder / "downloaded.zip", [](int) {});
    EXPECT_EQ(slurp(folder / "downloaded.zip"), slurp(folder / "VelkoVPN.zip"));
    EXPECT_EQ(feed.requests("/releases/velkovpn/updates/0.4.6/VelkoVPN.zip"), 1);
}

}  // namespace
}  // namespace SentrelKit::testing
