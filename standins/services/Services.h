#pragma once
// The account service, the VPN control service and the update origin in one
// process, for the tests and the local demo.
//
// Four loopback HTTPS servers share one test CA, one server certificate and
// one set of users, codes, tokens and devices: the account origin (OpenID
// Connect sign-in and the current user), the VPN service origin (account,
// devices, connection plans, sites, diagnostics), the update origin (the
// signed macOS feed and the release archive it names, see Releases.h; the
// switch updateVersion picks the release offered, by default the running
// one, so a check says up to date) and a control origin whose
// every request needs the random control token as a bearer. The VPN side
// accepts only access tokens that the account side issued and that are still
// live, so a client's whole sign-in and connect path runs against it. The
// control origin reads and changes the switches, faults and the record, and
// revokes a device by its id (POST /devices/revoke {"id":...}), as another
// of the user's devices would.
//
//   velko_services::Services services;          // ports 0: free ones
//   Quillet::Client account(services.accountOrigin(), {}, transport);
//   services.change([](auto& s) { s.pendingCount = 0; });
//   services.inject({.operation = "postClientConnection", .status = 503, .body = R"({"code":"capacity"})"});
//   auto seen = services.requests();
//
// Answers are written here with nlohmann::json, never through the clients'
// schema code, so a codec fault in a client is not mirrored. Every request is
// recorded (method, path, query, headers, body) in memory and, when set, as a
// line of `requestLog`; those records hold the stand-in's own test tokens and
// codes, nothing else.
//
// Threads: each server answers on its own pool; every member function is
// safe from any thread. Malformed input gets its documented 400 (a form or
// JSON that does not read), an unknown path 404, a body over 1 MiB 413;
// nothing a peer sends ends the process. The constructor throws StartError
// when a port cannot be bound or TLS cannot be set up.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "standins/services/Releases.h"
#include "standins/services/Switches.h"

namespace velko_services {

class StartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct User {
    std::int64_t id = 42;
    std::string username = "tester";
};

struct Settings {
    std::string host = "127.0.0.1";
    // 0: a free port.
    std::uint16_t accountPort = 0;
    std::uint16_t servicePort = 0;
    std::uint16_t controlPort = 0;
    // The product refuses an archive address that names a port: archives
    // download only from an update origin on 443 (a port of a network
    // namespace of the caller's own).
    std::uint16_t updatePort = 0;
    // The feed's Ed25519 key in PEM form; empty: one made at start.
    std::string feedKeyPem;
    // What the offered releases are made of, and where their archives are
    // written (empty: a folder of this process's own, removed at the end).
    ReleaseSource release;
    std::filesystem::path releasesFolder;
    // The minimum version the feed names.
    std::string minimumVersion = "0.1.0";
    // The user whom the authorization endpoint approves.
    User user;
    // The WireGuard endpoint that profiles name; a public address, since the
    // client refuses any other (the routing engine's stand-in never dials it).
    std::string endpointAddress = "185.1.2.3";
    std::uint16_t endpointPort = 51820;
    std::string vlessServerName = "www.example.com";
    // A device's lease runs this long from its registration or renewal.
    std::int64_t leaseSeconds = 86400;
    // Promo codes that redeem; each once per account.
    std::vector<std::string> promoCodes = {"VELKO-TEST"};
    // The managed site list of GET /client/sites.
    std::int64_t sitesRevision = 1;
    std::vector<std::string> managedDomains = {"example.com"};
    std::vector<std::string> managedHosts = {};
    // Appended with one JSON line per request when set (created 0600).
    std::filesystem::path requestLog;
    Switches switches;
};

struct RecordedRequest {
    std::string origin;  // "account", "service", "update" or "control"
    std::string method;
    std::string path;   // as sent, without the query
    std::string query;  // as sent after "?"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;  // any letter case
    nlohmann::json toJson() const;
};

class Services {
public:
    explicit Services(Settings settings = {});
    ~Services();
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    // Ends every server; stalled answers are released. Idempotent.
    void stop();

    // "https://127.0.0.1:<port>", no trailing slash.
    std::string accountOrigin() const;
    std::string serviceOrigin() const;
    std::string controlURL() const;
    // "https://127.0.0.1" on port 443, else with the port.
    std::string updateOrigin() const;
    // Standard base64 of the feed key's public half: VELKO_UPDATE_PUBLIC_KEY.
    const std::string& feedPublicKey() const;
    const std::string& controlToken() const;
    const std::string& caCertificatePem() const;
    // Standard base64 of the X25519 public key made at start.
    const std::string& serverPublicKey() const;

    Switches switches() const;
    void change(const std::function<void(Switches&)>& edit);
    void inject(Fault fault);
    void clearFaults();

    std::vector<RecordedRequest> requests() const;
    void clearRequests();

    // ready.json's document: the origins, the feed's public key, the CA
    // file, the control URL and token, the pid.
    nlohmann::json readyDocument(const std::filesystem::path& caFile) const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace velko_services
