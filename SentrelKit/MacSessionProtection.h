#pragma once
// The helper's client of the guard service, the network extension that
// enforces the kill switch, through the XPC layer (SessionProtectionControl).
// One client serves one engine start that asks for protection: it prepares
// the guard for the tunnel (physical interface, its source address, the
// server's address and port, the transport protocol), captures the running
// engine (the tunnel interface and, for WireGuard, the engine's local UDP
// ports towards the server), asks whether protection is healthy, and closes
// the guard's gate when the engine stops. It owns the split-flow broker that
// prepare creates.
//
// The guard is trusted only through the signature layer: its socket's
// process must be signed as Brand.bundleId + ".guard" by the helper's own
// team and run as root; anything else fails the call (false, or
// protectionUnavailable in prepare). Every call's answer is bounded by a
// time-out and a late answer is ignored.
//
// Threads: prepare and close block their caller (up to 2 s for the guard).
// capture, refresh and releaseBootGate run the call on the blocking pool and
// resume the awaiting coroutine on its own executor with the first of the
// answer, the time-out (false) or a failed connection (false); a late answer
// dies with its connection. The guard state sits behind captureLock, held
// only to copy or write it; probes, confirms, disarm and stop may overlap.
#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "Brisko/SessionProtectionControl.h"
#include "Brisko/TunnelStartRequest.h"
#include "SentrelKit/SplitFlowBroker.h"

namespace SentrelKit {

class MacSessionProtection {
public:
    struct CaptureState {
        pid_t pid = 0;
        std::string interfaceName;  // begins with "utun"
        std::uint32_t interfaceIndex = 0;
        std::set<std::uint16_t> ports;  // empty for TCP
    };
    struct GuardState {
        bool disarmed = false;  // set once when protection is turned off in the session; final
        std::optional<CaptureState> captured;
    };

    static constexpr std::chrono::milliseconds defaultCallTimeout{2000};

    // blockingPool runs the guard calls that wait, each bounded by callTimeout (2 s; tests of other rules on a busy
    // machine allow more). Throws Brisko::HelperControlError(untrustedPeer)
    // when the helper's own signing team cannot be read. Sends nothing.
    explicit MacSessionProtection(asio::any_io_executor blockingPool,
                                  std::chrono::milliseconds callTimeout = defaultCallTimeout);
    // Stops the broker (revoking its open flows) before the connection goes.
    ~MacSessionProtection();
    MacSessionProtection(const MacSessionProtection&) = delete;
    MacSessionProtection& operator=(const MacSessionProtection&) = delete;

    // Once per client. Throws HelperFailureException: vlessUnavailable for
    // "vless" without a VLESS profile (checked first), protectionUnavailable
    // for an unknown interface, a server address that is no IP literal (no
    // call is made), a guard that refuses or does not answer in 2 s, or no
    // random key; the broker's own error passes out.
    void prepare(const Brisko::TunnelStartRequest& request, const std::string& interface, const std::string& transport);
    // Tells the guard the engine's tunnel interface and (WireGuard) ports;
    // true at once after disarm, false for a pid of 0 or less.
    asio::awaitable<bool> capture(pid_t pid);
    // Whether the guard reports protection healthy.
    asio::awaitable<bool> refresh();
    // Forgets the capture and closes the guard's gate; the answer is ignored.
    void close();

    // The runtime's own writes to the guard state: disarm sets `disarmed`,
    // forgets the capture and lets the broker acknowledge without grants.
    void disarm();
    void forgetCapture();
    GuardState guardState() const;
    // The broker's settings for VELKO_SPLIT_GUARD; empty before prepare.
    std::string brokerSettings() const;

    // The boot session's id, /proc/sys/kernel/random/boot_id trimmed (at most
    // 128 bytes); none when unreadable or empty.
    static std::optional<std::string> currentBootSessionID();
    // Releases the gate the guard keeps after a boot, on a connection of its
    // own; false on a refusal, a failed connection or the time-out.
    static asio::awaitable<bool> releaseBootGate(asio::any_io_executor blockingPool, std::chrono::milliseconds timeout);

    // The guard's calls as blocking calls over a connection held to the
    // guard's identity: each answers through its reply before it returns,
    // false when the guard refuses, cannot be reached or does not answer
    // within the time-out. Throws untrustedPeer as the constructor does.
    static std::shared_ptr<Brisko::SessionProtectionControl> connectGuard(std::chrono::milliseconds timeout);

private:
    std::set<std::uint16_t> currentTransportPorts(pid_t pid) const;

    asio::any_io_executor pool_;
    std::chrono::milliseconds callTimeout_;
    std::shared_ptr<Brisko::SessionProtectionControl> proxy_;
    std::vector<std::uint8_t> peer_;
    std::uint16_t port_ = 0;
    std::uint8_t transportProto_ = 17;
    std::shared_ptr<SplitFlowBroker> broker_;
    mutable std::mutex captureLock_;
    GuardState state_;
};

}  // namespace SentrelKit
