// velko-services: the account service, the VPN control service and the
// update origin on loopback HTTPS, for the local demo and end-to-end tests.
//
//   velko-services --state-dir DIR [--host 127.0.0.1] [--account-port N]
//                  [--service-port N] [--update-port N] [--control-port N]
//                  [--pending-count N] [--token-lifetime SECONDS] [--vless]
//                  [--user-id N] [--username NAME] [--feed-key FILE]
//                  [--update-version VERSION] [--releases DIR | --release-bundle APP
//                  [--signing-key FILE --signing-team TEAM]]
//   velko-services --make-feed-key FILE
//   velko-services --build-releases DIR --release-bundle APP --signing-key FILE
//                  --signing-team TEAM [VERSION...]
//
// At start it makes a test CA and writes, into DIR (made 0700), "ca.pem" and
// then "ready.json" (both 0600, each written atomically): accountOrigin,
// serviceOrigin, updateOrigin, updatePublicKey, caFile, controlURL,
// controlToken and pid. Every request goes to DIR/requests.jsonl as one JSON
// line; release archives are built under DIR/releases. SIGTERM or SIGINT ends
// it with exit status 0 and removes ready.json; a port that cannot be bound
// or a key that does not read ends it at once with status 1 and a message on
// standard error.
//
// The feed is signed with the Ed25519 key of --feed-key (PEM), else with one
// made at start. --make-feed-key writes a new key (0600) and prints its
// public half in standard base64, the value of VELKO_UPDATE_PUBLIC_KEY, so a
// caller can hand it to the product before the stand-in starts.
//
// --build-releases makes, into DIR, the archive of the running release and
// of each VERSION from the installed bundle APP, sealed with the signing key,
// and exits; a stand-in started with --releases DIR then offers only those.
// So the caller that holds the signing key (the demo: root) makes them, and
// the stand-in, which runs as the user, never reads the key.
#include <asio.hpp>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "Brisko/Brand.h"
#include "platform/AtomicFile.h"
#include "standins/services/Services.h"

namespace {

int usage() {
    std::cerr << "usage: velko-services --state-dir DIR [--host ADDRESS] [--account-port N] [--service-port N]\n"
                 "                      [--update-port N] [--control-port N] [--pending-count N]\n"
                 "                      [--token-lifetime SECONDS] [--vless] [--user-id N] [--username NAME]\n"
                 "                      [--feed-key FILE] [--update-version VERSION]\n"
                 "                      [--releases DIR | --release-bundle APP [--signing-key FILE\n"
                 "                      --signing-team TEAM]]\n"
                 "       velko-services --make-feed-key FILE\n"
                 "       velko-services --build-releases DIR --release-bundle APP --signing-key FILE\n"
                 "                      --signing-team TEAM [VERSION...]\n";
    return 2;
}

template <class T>
bool number(std::string_view text, T& out, T low, T high) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) return false;
    out = value;
    return true;
}

int buildReleases(int argc, char** argv) {
    if (argc < 9) return usage();
    std::filesystem::path folder = argv[2];
    velko_services::ReleaseSource source;
    std::filesystem::path keyFile;
    std::vector<std::string> versions = {std::string(Brisko::UpdateTrust::version)};
    for (int i = 3; i < argc; ++i) {
        std::string_view option = argv[i];
        if (option == "--release-bundle" && i + 1 < argc)
            source.bundle = argv[++i];
        else if (option == "--signing-key" && i + 1 < argc)
            keyFile = argv[++i];
        else if (option == "--signing-team" && i + 1 < argc)
            source.signingTeam = argv[++i];
        else if (velko_services::isReleaseVersion(option))
            versions.emplace_back(option);
        else
            return usage();
    }
    if (source.bundle.empty() || keyFile.empty() || source.signingTeam.empty()) return usage();
    try {
        source.signingKeyPem = platform::readFile(keyFile, 64 * 1024);
        velko_services::ReleaseShelf shelf(folder, source);
        for (const auto& version : versions) std::cout << shelf.archive(version).file.string() << "\n";
        // Readable by the stand-in's user, writable only by the maker.
        std::filesystem::permissions(folder, std::filesystem::perms(0755));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "velko-services: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    velko_services::Settings settings;
    std::filesystem::path stateDir, feedKeyFile, signingKeyFile;
    if (argc == 3 && std::string_view(argv[1]) == "--make-feed-key") {
        try {
            std::cout << velko_services::makeFeedKeyFile(argv[2]) << std::endl;
            return 0;
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            return 1;
        }
    }
    if (argc >= 2 && std::string_view(argv[1]) == "--build-releases") return buildReleases(argc, argv);
    for (int i = 1; i < argc; ++i) {
        std::string_view option = argv[i];
        if (option == "--vless") {
            settings.switches.vless = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        std::string_view value = argv[++i];
        bool ok = true;
        if (option == "--state-dir")
            stateDir = std::string(value);
        else if (option == "--host")
            settings.host = std::string(value);
        else if (option == "--account-port")
            ok = number<std::uint16_t>(value, settings.accountPort, 0, 65535);
        else if (option == "--service-port")
            ok = number<std::uint16_t>(value, settings.servicePort, 0, 65535);
        else if (option == "--update-port")
            ok = number<std::uint16_t>(value, settings.updatePort, 0, 65535);
        else if (option == "--feed-key")
            feedKeyFile = std::string(value);
        else if (option == "--update-version") {
            if (!velko_services::isReleaseVersion(value)) {
                std::cerr << "velko-services: --update-version takes a release version (1.2.3)\n";
                return 2;
            }
            settings.switches.updateVersion = std::string(value);
        } else if (option == "--release-bundle")
            settings.release.bundle = std::string(value);
        else if (option == "--releases")
            settings.release.prebuilt = std::string(value);
        else if (option == "--signing-key")
            signingKeyFile = std::string(value);
        else if (option == "--signing-team")
            settings.release.signingTeam = std::string(value);
        else if (option == "--control-port")
            ok = number<std::uint16_t>(value, settings.controlPort, 0, 65535);
        else if (option == "--pending-count")
            ok = number<std::int64_t>(value, settings.switches.pendingCount, 0, 1'000'000);
        else if (option == "--token-lifetime")
            ok = number<std::int64_t>(value, settings.switches.tokenLifetime, 1, 86400);
        else if (option == "--user-id")
            ok = number<std::int64_t>(value, settings.user.id, 0, INT64_MAX);
        else if (option == "--username")
            settings.user.username = std::string(value);
        else
            return usage();
        if (!ok) {
            std::cerr << "velko-services: " << option << " takes a number in range\n";
            return 2;
        }
    }
    if (stateDir.empty() || signingKeyFile.empty() != settings.release.signingTeam.empty() ||
        (!settings.release.prebuilt.empty() && !settings.release.bundle.empty()))
        return usage();

    try {
        platform::createDirectories(stateDir, 0700);
        std::filesystem::permissions(stateDir, std::filesystem::perms::owner_all);
        settings.requestLog = stateDir / "requests.jsonl";
        settings.releasesFolder = stateDir / "releases";
        if (!feedKeyFile.empty()) settings.feedKeyPem = platform::readFile(feedKeyFile, 64 * 1024);
        if (!signingKeyFile.empty()) settings.release.signingKeyPem = platform::readFile(signingKeyFile, 64 * 1024);

        // Signals are taken before any server thread starts, so none of them
        // can receive SIGTERM first.
        asio::io_context context;
        asio::signal_set signals(context, SIGTERM, SIGINT);

        velko_services::Services services(settings);
        auto caFile = stateDir / "ca.pem";
        platform::writeFileAtomically(caFile, services.caCertificatePem(), 0600);
        platform::writeFileAtomically(stateDir / "ready.json", services.readyDocument(caFile).dump(2) + "\n", 0600);
        std::cout << "velko-services: account " << services.accountOrigin() << ", service " << services.serviceOrigin()
                  << ", update " << services.updateOrigin() << ", control " << services.controlURL() << std::endl;

        signals.async_wait([&](const std::error_code&, int) { context.stop(); });
        context.run();
        services.stop();
        std::error_code ignored;
        std::filesystem::remove(stateDir / "ready.json", ignored);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
