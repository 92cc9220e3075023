#pragma once
// The tunnel session of a saved transparent-proxy configuration, as
// NetworkExtension hands it out on a Mac: the provider's status, starting and
// stopping it, and provider messages (raw bytes in, raw bytes or none back).
//
// The provider, the guard extension, is an outside component. On this
// platform it is reached over the XPC layer on the socket
// xpcSocketPath(<provider bundle id> + ".tunnel"), checked against the
// caller's requirement for the provider (`xpcTunnelSession`).
//
// - status() never fails: a provider that cannot be reached is invalid.
// - startTunnel, stopTunnel and sendProviderMessage raise
//   TunnelSessionError when the request cannot be handed over; a message's
//   answer arrives later, once, on another thread (none when the provider
//   gives none or the exchange fails).
//
// Thread safety: every call may block on the provider for up to 10 s (the
// provider checks its caller's signature on every call, which hashes the
// caller's executable); call from worker threads. Implementations are safe
// to share.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/Xpc.h"

namespace platform {

enum class TunnelStatus {
    invalid = 0,
    disconnected = 1,
    connecting = 2,
    connected = 3,
    reasserting = 4,
    disconnecting = 5
};

class TunnelSessionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TunnelProviderSession {
public:
    using Response = std::function<void(std::optional<std::string>)>;
    virtual ~TunnelProviderSession() = default;

    virtual TunnelStatus status() = 0;
    virtual void startTunnel(const std::map<std::string, std::string>& options) = 0;
    virtual void stopTunnel() = 0;
    virtual void sendProviderMessage(const std::string& message, Response response) = 0;
};

// The provider's side of the exchange, for the provider (or its stand-in):
//   "status:"                        -> [uint8 status]
//   "startTunnelWithOptions:" [string: JSON object of text] -> [boolean started]
//   "stopTunnel:"                    -> [boolean]
//   "sendProviderMessage:" [data]    -> [boolean answered, data answer]
const XpcInterface& tunnelProviderInterface();
// The provider's socket for its bundle identifier.
std::filesystem::path tunnelProviderSocket(const std::string& providerBundleIdentifier);

// The session of the provider with this bundle identifier, whose executable
// must satisfy `requirement` (a text the signature layer reads; else
// XpcError invalidMessage). The provider may run as any user.
std::shared_ptr<TunnelProviderSession> xpcTunnelSession(const std::string& providerBundleIdentifier,
                                                        const std::string& requirement);

}  // namespace platform
