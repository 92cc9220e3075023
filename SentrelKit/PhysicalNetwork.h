#pragma once
// The physical uplink under the tunnel, as the runtime reads it from the
// system. A plain value: copy it freely between threads.
#include <optional>
#include <string>

namespace SentrelKit {

struct PhysicalNetwork {
    // The primary interface's name ("en0").
    std::string interface;
    // The primary router's address.
    std::optional<std::string> router;
    // The interface's first IPv4 address.
    std::optional<std::string> primaryAddress;

    // All three members; two absent optionals are equal.
    friend bool operator==(const PhysicalNetwork&, const PhysicalNetwork&) = default;

    // The interface, "|", then the router (nothing when absent): the key under
    // which the supervisor remembers the transport that came up here.
    std::string key() const { return interface + "|" + router.value_or(""); }
};

}  // namespace SentrelKit
