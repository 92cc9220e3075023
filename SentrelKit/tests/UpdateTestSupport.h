#pragma once
// What the helper's update tests share: a sandbox root laid out as an
// installed system (the helper's base folder with its owner records and an
// installed helper, the state folder, /Library/LaunchDaemons and an
// installed app), a feed key the process trusts, signed updates, and an
// update archive of a well-formed bundle.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "Brisko/Brand.h"
#include "Brisko/tests/UpdateTestSupport.h"
#include "SentrelKit/HelperFailure.h"
#include "SentrelKit/HelperPaths.h"
#include "SentrelKit/MacUpdateInstaller.h"
#include "SentrelKit/tests/SystemTestSupport.h"
#include "SentrelKit/tests/ZipWriter.h"

namespace SentrelKit::testing {

// The feed key of this test process, trusted before anything reads it.
inline const Brisko::testing::FeedSigner& updateSigner() {
    static const Brisko::testing::FeedSigner signer = [] {
        Brisko::testing::FeedSigner made;
        ::setenv("VELKO_UPDATE_PUBLIC_KEY", made.publicKey().c_str(), 1);
        return made;
    }();
    return signer;
}

inline Brisko::SignedUpdate signedUpdate(const std::string& version = "1.2.3", std::int64_t size = 5000) {
    auto manifest = Brisko::testing::goodManifest();
    manifest.version = version;
    manifest.size = size;
    return updateSigner().signedManifest(manifest);
}

// The code or the refusal's wire code, or "" when it passed.
inline std::string failureCode(const std::function<void()>& run) {
    try {
        run();
        return "";
    } catch (const Brisko::UpdateError& error) {
        return std::string(Brisko::toString(error.failure()));
    } catch (const HelperFailureException& error) {
        return std::string(toString(error.failure()));
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
}

inline void writeBundle(ZipWriter& zip, const std::string& version = "1.2.3", bool withLibrary = true) {
    const std::string info =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleIdentifier</key><string>com.velkovpn.desktop</string>"
        "<key>CFBundleShortVersionString</key><string>" +
        version +
        "</string>"
        "<key>CFBundleExecutable</key><string>Wrenfield</string></dict></plist>\n";
    zip.folder("VelkoVPN.app/")
        .add("VelkoVPN.app/Contents/Info.plist", info)
        .add("VelkoVPN.app/Contents/MacOS/Wrenfield", "#!/bin/sh\nexit 0\n", S_IFREG | 0755)
        .add("VelkoVPN.app/Contents/Resources/Helper/Sentrel", "new helper", S_IFREG | 0755)
        .add("VelkoVPN.app/Contents/Resources/Helper/vpn-plovek", "new engine", S_IFREG | 0755);
    if (withLibrary) zip.add("VelkoVPN.app/Contents/Frameworks/libMorvik.so", "morvik", S_IFREG | 0755);
}

// The process's umask as a test found it, given back when the test ends:
// the update worker sets its own process's umask, and a test that runs it
// in this process would leave the next test making folders other users
// cannot enter.
class KeptUmask {
public:
    KeptUmask() : saved_(::umask(022)) { ::umask(saved_); }
    ~KeptUmask() { ::umask(saved_); }
    KeptUmask(const KeptUmask&) = delete;
    KeptUmask& operator=(const KeptUmask&) = delete;

private:
    mode_t saved_;
};

// An installed system under a sandbox root. Needs root: skip otherwise.
class UpdateSandbox {
public:
    UpdateSandbox() {
        (void)updateSigner();
        base = MacUpdateInstaller::base();
        std::filesystem::create_directories(HelperPaths::install());
        std::filesystem::create_directories(root() / "Library/LaunchDaemons");
        std::filesystem::create_directories(Brisko::Brand::appPath() / "Contents/MacOS");
        spill(Brisko::Brand::appPath() / "Contents/MacOS/Wrenfield", "old app", 0755);
        spill(HelperPaths::install() / "Sentrel", "old helper", 0755);
        spill(HelperPaths::install() / "vpn-plovek", "old engine", 0755);
        spill(HelperPaths::install() / "owner", "501\n", 0600);
        spill(base / "owner", std::string(Brisko::Brand::bundleId) + ":501\n", 0644);
        for (const auto& folder :
             {base, HelperPaths::state(), root() / "Library/LaunchDaemons", root() / "Applications"})
            ::chmod(folder.c_str(), 0755);
    }
    std::filesystem::path root() const { return sandbox.root; }
    std::filesystem::path stage() const { return MacUpdateInstaller::stage(); }

    KeptUmask keptUmask;  // first: given back after the sandbox is gone
    SystemSandbox sandbox;
    std::filesystem::path base;
};

#define SENTREL_REQUIRE_ROOT()                                                        \
    do {                                                                              \
        if (::geteuid() != 0) GTEST_SKIP() << "the update runs as root: run as root"; \
    } while (false)

}  // namespace SentrelKit::testing
