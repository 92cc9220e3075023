#pragma once
// The update side of the stand-in: the feed's Ed25519 signing key, the signed
// feed document, and the release archives it names.
//
// The feed is what the product's update check reads: {"payload": base64 of
// the manifest's JSON bytes, "signature": base64 of the Ed25519 signature
// over those bytes}. The key is never built in: it comes from a PEM file
// that the demo makes for itself (makeFeedKeyFile) or is made at start, and
// only its public half leaves the stand-in, for VELKO_UPDATE_PUBLIC_KEY.
//
// A release archive is a ZIP of "VelkoVPN.app" as the helper stages it:
// Contents/Info.plist naming the bundle identifier, the release's version and
// the executable "Wrenfield", the app's files and the helper's, and, when a
// signing team is given, the signatures of the app, its library, the helper
// and the routing engine under their identifiers and the bundle's seal. With a bundle to copy
// (the installed app) the release carries its real files; without one, small
// placeholder files, which verify as a feed and a download but which the
// helper refuses to install.
//
// Threads: FeedKey is immutable after construction and safe from any thread;
// ReleaseShelf builds each version once under its own lock, so a slow build
// holds no other request. Failures throw std::runtime_error (a key that does
// not read, a bundle that cannot be copied, signed or zipped). Limits: a
// bundle above maximumBundleBytes or maximumBundleEntries is refused rather
// than copied, so a wrong folder cannot fill the disk.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velko_services {

inline constexpr std::string_view feedPath = "/releases/velkovpn/updates/stable/macos.json";
inline constexpr std::string_view releasesPath = "/releases/velkovpn/updates/";
inline constexpr std::uint64_t maximumBundleBytes = 2'000'000'000;
inline constexpr std::size_t maximumBundleEntries = 20'000;

class FeedKey {
public:
    // A new key, for this process only.
    FeedKey();
    // An Ed25519 private key in PEM form.
    explicit FeedKey(std::string_view pem);
    ~FeedKey();
    FeedKey(const FeedKey&) = delete;
    FeedKey& operator=(const FeedKey&) = delete;

    // Standard base64 of the 32-byte public key.
    const std::string& publicKey() const { return publicKey_; }
    std::string privateKeyPem() const;
    // The 64-byte signature over message.
    std::string sign(std::string_view message) const;

private:
    struct Key;
    std::unique_ptr<Key> key_;
    std::string publicKey_;
};

// Writes a new key to file (0600, atomically) and returns its public key.
std::string makeFeedKeyFile(const std::filesystem::path& file);

// Whether text is a release version: three numbers 0 to 999999, no leading
// zero, joined by dots.
bool isReleaseVersion(std::string_view text);

struct ReleaseArchive {
    std::string version;
    std::filesystem::path file;
    std::int64_t size = 0;
    std::string sha256;  // lower-case hexadecimal
};

// Where a release's files come from and who signs it.
struct ReleaseSource {
    // A folder of archives made beforehand, "<version>/VelkoVPN.zip", by
    // whoever holds the signing key (the demo: root, so the key never
    // reaches the user the stand-in runs as); when set, only these are
    // offered and nothing is built.
    std::filesystem::path prebuilt;
    // An installed VelkoVPN.app to copy; empty: placeholder files.
    std::filesystem::path bundle;
    // Ed25519 PEM key and team of the code signature; empty: unsigned.
    std::string signingKeyPem;
    std::string signingTeam;
};

class ReleaseShelf {
public:
    // Archives are written under folder (made 0700 when missing).
    ReleaseShelf(std::filesystem::path folder, ReleaseSource source);

    // The archive of version, built on first use.
    ReleaseArchive archive(const std::string& version);
    // An archive already built, by version; nothing for any other.
    std::optional<ReleaseArchive> built(const std::string& version) const;

private:
    std::filesystem::path folder_;
    ReleaseSource source_;
    mutable std::mutex mutex_;
    std::map<std::string, ReleaseArchive> built_;
};

// The signed feed document naming the archive, valid from a minute before now
// for a week; its archive lies at origin + releasesPath + version +
// "/VelkoVPN.zip".
nlohmann::json signedFeed(const FeedKey& key, const std::string& origin, const ReleaseArchive& archive,
                          const std::string& minimumVersion, std::int64_t now);

}  // namespace velko_services
