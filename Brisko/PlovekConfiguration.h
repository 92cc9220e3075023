#pragma once
// The configuration of the routing engine vpn-plovek: from a validated start
// request and a small per-start context it makes the JSON document the engine
// reads on standard input (the format of engine version 1.14.0) and the three
// rule-set files it reads from the helper's state folder. Everything here is
// a pure function of its arguments; only the country rule sets are cached.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Brisko/Brand.h"
#include "Brisko/EngineAddressTables.h"
#include "Brisko/PlovekError.h"
#include "Brisko/RoutingPolicy.h"
#include "Brisko/TunnelStartRequest.h"
#include "Brisko/ValidatedPolicy.h"
#include "Brisko/ValidatedStartRequest.h"

namespace Brisko::PlovekConfiguration {

// The engine version whose configuration format the documents follow, and
// the source revision of the engine build that ships with the system.
inline constexpr std::string_view version = "1.14.0";
inline constexpr std::string_view revision = "5d2c8e41a7f06b93c1e4d8a27b5f09e36c14a8d2";

inline constexpr std::string_view tunnelIPv4 = Brand::networkTunnelIPv4;
inline constexpr std::string_view tunnelIPv6 = Brand::networkTunnelIPv6;
inline constexpr std::string_view dnsAddresses[2] = {Brand::networkDnsIPv4, Brand::networkDnsIPv6};

// A document must be shorter than this many bytes; the helper refuses to
// start the engine with a longer one.
inline constexpr std::size_t configurationSizeLimit = 65'536;
constexpr bool fitsSizeLimit(std::string_view document) { return document.size() < configurationSizeLimit; }

inline constexpr std::string_view countryRuleSetFile = "country.json";
inline constexpr std::string_view sitesRuleSetFile = "sites.json";
inline constexpr std::string_view appsRuleSetFile = "apps.json";

// What the helper supplies for one start. A Context that breaks a rule
// cannot be made, so the document builder only ever sees valid ones.
class Context {
public:
    // The helper takes the port from the upper half of the ports only root
    // may bind (512 to 1023 on a system as the kernel sets it up), so that
    // no other user can take it or hold every one; above them, any port.
    // The well-known services' ports below stay out.
    static constexpr std::uint16_t minimumControllerPort = 512;

    // Raises PlovekException(invalidContext) for an interface name that is
    // not 1 to 15 lower-case letters and digits starting with a letter, or is
    // a tunnel (utun...) or loopback (lo0) interface; a state folder that is
    // not absolute, holds a NUL or has a ".." component; a port below
    // minimumControllerPort; or a secret that is not 43 to 128 of A-Z, a-z,
    // 0-9, "_" and "-".
    //
    // The readiness-probe name gets a label of its own, made from fresh
    // random bytes: the name travels in DNS queries, so nothing of the
    // controller secret may appear in it.
    Context(std::string physicalInterface, std::string stateDirectory, std::uint16_t controllerPort,
            std::string controllerSecret);
    // The same with a given probe label of 40 characters from a-z, 0-9, "_"
    // and "-" (else invalidContext), for a caller that must repeat a start.
    Context(std::string physicalInterface, std::string stateDirectory, std::uint16_t controllerPort,
            std::string controllerSecret, std::string healthLabel);

    const std::string& physicalInterface() const { return physicalInterface_; }
    const std::string& stateDirectory() const { return stateDirectory_; }
    std::uint16_t controllerPort() const { return controllerPort_; }
    const std::string& controllerSecret() const { return controllerSecret_; }

    // "kestrow-", the 40-character label, ".invalid": one 48-character label
    // under a top-level name that never resolves on the internet.
    std::string healthDomain() const;

private:
    std::string physicalInterface_;
    std::string stateDirectory_;
    std::uint16_t controllerPort_;
    std::string controllerSecret_;
    std::string healthLabel_;
};

// The configuration document. The request is validated first and its error
// raised unchanged. Transport "vless" needs the request's VLESS profile
// (else invalidContext); any other name gives the WireGuard document. The
// size is not checked here: see fitsSizeLimit.
std::string make(const TunnelStartRequest& request, const Context& context, std::string_view transport);
// The same for a request validated where it entered the process: no second
// validation.
std::string make(const ValidatedStartRequest& request, const Context& context, std::string_view transport);

// The rule-set files. sites and apps validate a plain policy (invalidPolicy),
// and take a validated one, or a validated request's, as it is; all three
// are empty while countryRouting is off.
std::string sites(const RoutingPolicy& policy);
std::string sites(const ValidatedPolicy& policy);
std::string sites(const ValidatedStartRequest& request);
std::string apps(const RoutingPolicy& policy);
std::string apps(const ValidatedPolicy& policy);
std::string apps(const ValidatedStartRequest& request);
const std::string& policy(const RoutingPolicy& policy);

}  // namespace Brisko::PlovekConfiguration
