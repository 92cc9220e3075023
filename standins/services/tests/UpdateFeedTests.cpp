// The stand-in's update origin against the product's own update code: the
// feed fetched and verified as the check does, the archive downloaded as the
// helper does (length and SHA-256), and the archive unpacked and its bundle
// signature checked as the helper's staging does. The product refuses an
// archive address that names a port, so the origin takes 443 in a network
// namespace of the test's own.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "Brisko/Brand.h"
#include "Brisko/TrashedApplication.h"
#include "Brisko/UpdateDownload.h"
#include "SentrelKit/UpdateArchive.h"
#include "api/runtime/CurlTransport.h"
#include "platform/AtomicFile.h"
#include "platform/CodeSignature.h"
#include "platform/Sha256.h"
#include "platform/tests/NetworkNamespace.h"
#include "platform/tests/TempFolder.h"
#include "standins/services/Services.h"

namespace {

namespace fs = std::filesystem;
using Brisko::UpdateFailure;
using velko_services::Services;

const std::string team = "DEMOTEAM01";

class UpdateFeed : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!platform::testing::enterPrivateNetwork(why)) GTEST_SKIP() << why;
    }

    velko_services::Settings settings(velko_services::ReleaseSource release = {}) {
        velko_services::Settings out;
        out.updatePort = 443;
        out.releasesFolder = folder / "releases";
        out.release = std::move(release);
        return out;
    }

    Brisko::UpdateDownloadSettings product(const Services& services) {
        platform::writeFileAtomically(folder / "ca.pem", services.caCertificatePem(), 0644);
        Brisko::UpdateDownloadSettings out;
        out.feedURL = services.updateOrigin() + std::string(velko_services::feedPath);
        out.publicKey = services.feedPublicKey();
        out.downloadPrefix = services.updateOrigin() + std::string(velko_services::releasesPath);
        out.caFile = (folder / "ca.pem").string();
        return out;
    }

    Brisko::UpdateManifest check(const Brisko::UpdateDownloadSettings& with) {
        return Brisko::UpdateDownload(with).latest().verify(with.publicKey, Brisko::UpdateClock::now(),
                                                            with.downloadPrefix);
    }

    platform::testing::TempFolder folder;
};

TEST_F(UpdateFeed, SaysUpToDateThenOffersANewerReleaseThatDownloadsWhole) {
    Services services(settings());
    EXPECT_EQ(services.updateOrigin(), "https://127.0.0.1");
    const auto with = product(services);

    // By default the feed offers the running release: nothing newer.
    const auto current = check(with);
    EXPECT_EQ(current.version, Brisko::UpdateTrust::version);
    EXPECT_FALSE(current.isNewer(Brisko::UpdateTrust::version));
    EXPECT_FALSE(current.isRequired(Brisko::UpdateTrust::version));

    // A feed checked with any other key is refused.
    velko_services::FeedKey other;
    EXPECT_THROW(Brisko::UpdateDownload(with).latest().verify(other.publicKey(), Brisko::UpdateClock::now(),
                                                              with.downloadPrefix),
                 Brisko::UpdateError);

    services.change([](auto& s) { s.updateVersion = "9.8.7"; });
    const auto offered = check(with);
    EXPECT_EQ(offered.version, "9.8.7");
    EXPECT_TRUE(offered.isNewer(Brisko::UpdateTrust::version));
    EXPECT_EQ(offered.url, with.downloadPrefix + "9.8.7/VelkoVPN.zip");

    const fs::path destination = folder / "archive.zip";
    std::ofstream(destination).close();
    std::vector<int> seen;
    Brisko::UpdateDownload(with).archive(offered, destination, [&](int percent) { seen.push_back(percent); });
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 100);
    EXPECT_EQ(std::int64_t(fs::file_size(destination)), offered.size);
    EXPECT_EQ(platform::toHex(platform::sha256File(destination)), offered.sha256);

    // The download checks the manifest's length and digest: a manifest that
    // claims other bytes for the same archive is refused.
    auto wrong = offered;
    wrong.sha256[0] = wrong.sha256[0] == '0' ? '1' : '0';
    EXPECT_THROW(Brisko::UpdateDownload(with).archive(wrong, destination, nullptr), Brisko::UpdateError);
}

TEST_F(UpdateFeed, ServesOnlyReleasesItOffered) {
    Services services(settings());
    const auto with = product(services);
    api::CurlTransport transport({.caCertificatesPem = services.caCertificatePem()});
    auto status = [&](const std::string& path) {
        return transport.send({.method = api::Method::get, .path = path}, std::nullopt, services.updateOrigin(), "get")
            .response.status;
    };
    const std::string prefix(velko_services::releasesPath);
    const std::string running(Brisko::UpdateTrust::version);
    EXPECT_EQ(status(prefix + running + "/VelkoVPN.zip"), 404);  // not offered yet
    check(with);
    EXPECT_EQ(status(prefix + running + "/VelkoVPN.zip"), 200);
    for (const std::string& path :
         {prefix + "9.9.9/VelkoVPN.zip", prefix + "../" + running + "/VelkoVPN.zip", prefix + running + "/Other.zip",
          prefix + "%2e%2e/VelkoVPN.zip", std::string("/releases/velkovpn/updates/stable/windows.json")})
        EXPECT_EQ(status(path), 404) << path;

    // A fault replaces the feed's answer like any other operation's.
    services.inject({.operation = "getUpdateFeed", .status = 503, .times = 1});
    try {
        Brisko::UpdateDownload(with).latest();
        ADD_FAILURE() << "the fault did not answer";
    } catch (const Brisko::UpdateError& e) {
        EXPECT_EQ(e.failure(), UpdateFailure::updateUnavailable);
    }
    EXPECT_NO_THROW(check(with));
}

// What the helper's staging makes of the archive: one VelkoVPN.app whose
// Info.plist names the product and the offered version, with the bundle
// sealed by the signing team.
TEST_F(UpdateFeed, TheArchiveIsASignedBundleOfTheOfferedRelease) {
    const auto key = platform::generateSigningKey();
    platform::TeamKeys keys;
    keys.add(team, key.publicKey);

    // An installed bundle to copy, with a link and a signed file inside.
    const fs::path installed = folder / "installed" / "VelkoVPN.app";
    fs::create_directories(installed / "Contents/MacOS");
    fs::create_directories(installed / "Contents/Frameworks");
    fs::create_directories(installed / "Contents/Resources/Helper");
    for (const char* file : {"Contents/MacOS/Wrenfield", "Contents/Frameworks/libMorvik.so",
                             "Contents/Resources/Helper/Sentrel", "Contents/Resources/Helper/vpn-plovek"}) {
        std::ofstream(installed / file) << "#!/bin/sh\necho " << file << "\n";
        fs::permissions(installed / file, fs::perms(0755));
    }
    platform::signCode(installed / "Contents/Resources/Helper/Sentrel", std::string(Brisko::Brand::helperIdentifier),
                       team, key);
    fs::create_symlink("libMorvik.so", installed / "Contents/Frameworks/libMorvik.current.so");
    platform::writeFileAtomically(installed / "Contents/Info.plist", "<plist>stale</plist>", 0666);

    Services services(settings({.bundle = installed, .signingKeyPem = key.privateKeyPem, .signingTeam = team}));
    services.change([](auto& s) { s.updateVersion = "1.2.3"; });
    const auto with = product(services);
    const auto offered = check(with);
    const fs::path destination = folder / "archive.zip";
    std::ofstream(destination).close();
    Brisko::UpdateDownload(with).archive(offered, destination, nullptr);

    const fs::path unpacked = folder / "unpacked";
    fs::create_directory(unpacked);
    SentrelKit::UpdateArchive::extract(destination, unpacked);
    std::vector<std::string> top;
    for (const auto& entry : fs::directory_iterator(unpacked)) top.push_back(entry.path().filename().string());
    ASSERT_EQ(top, std::vector<std::string>{"VelkoVPN.app"});
    const fs::path app = unpacked / "VelkoVPN.app";
    const std::string plist = platform::readFile(app / "Contents/Info.plist");
    EXPECT_EQ(Brisko::TrashedApplication::propertyListString(plist, "CFBundleIdentifier"), Brisko::Brand::bundleId);
    EXPECT_EQ(Brisko::TrashedApplication::propertyListString(plist, "CFBundleShortVersionString"), "1.2.3");
    EXPECT_EQ(Brisko::TrashedApplication::propertyListString(plist, "CFBundleExecutable"), "Wrenfield");
    EXPECT_EQ(platform::readFile(app / "Contents/Resources/Helper/vpn-plovek"),
              platform::readFile(installed / "Contents/Resources/Helper/vpn-plovek"));
    EXPECT_EQ(fs::read_symlink(app / "Contents/Frameworks/libMorvik.current.so"), "libMorvik.so");
    struct stat st {};
    ASSERT_EQ(::stat((app / "Contents/Info.plist").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    auto verdict = platform::verifyCode(app, nullptr, keys, true);
    EXPECT_TRUE(verdict.satisfied()) << platform::toString(verdict.failure());
    ASSERT_TRUE(verdict.signature());
    EXPECT_EQ(verdict.signature()->identifier, Brisko::Brand::bundleId);
    EXPECT_EQ(verdict.signature()->team, team);
    // Each program the helper checks carries its own identifier, signed
    // afresh where the installed bundle had no signature.
    const std::pair<const char*, std::string_view> programs[] = {
        {"Contents/MacOS/Wrenfield", Brisko::Brand::bundleId},
        {"Contents/Frameworks/libMorvik.so", Brisko::Brand::hostIdentifier},
        {"Contents/Resources/Helper/Sentrel", Brisko::Brand::helperIdentifier},
        {"Contents/Resources/Helper/vpn-plovek", Brisko::Brand::routingIdentifier},
    };
    for (const auto& [file, identifier] : programs) {
        auto program = platform::verifyCode(app / file, nullptr, keys, false);
        ASSERT_TRUE(program.satisfied()) << file << ": " << platform::toString(program.failure());
        EXPECT_EQ(program.signature()->identifier, identifier) << file;
    }
    // Another team's key does not verify it.
    platform::TeamKeys others;
    others.add(team, platform::generateSigningKey().publicKey);
    EXPECT_FALSE(platform::verifyCode(app, nullptr, others, true).satisfied());
}

// A bundle folder that holds what no bundle may (a pipe) makes no release:
// the feed answers 500 and the stand-in goes on serving.
TEST_F(UpdateFeed, ABundleWithAPipeMakesNoRelease) {
    const fs::path installed = folder / "odd" / "VelkoVPN.app";
    fs::create_directories(installed / "Contents");
    ASSERT_EQ(::mkfifo((installed / "Contents/pipe").c_str(), 0644), 0);
    Services services(settings({.bundle = installed}));
    const auto with = product(services);
    try {
        Brisko::UpdateDownload(with).latest();
        ADD_FAILURE() << "a feed was served";
    } catch (const Brisko::UpdateError& e) {
        EXPECT_EQ(e.failure(), UpdateFailure::updateUnavailable);
    }
    services.change([](auto& s) { s.updateVersion = "2.0.0"; });
    EXPECT_THROW(Brisko::UpdateDownload(with).latest(), Brisko::UpdateError);
    EXPECT_EQ(services.requests().size(), 2u);
}

}  // namespace
