#pragma once
// The supervisor's whole contract with the system: engine, DNS, protection,
// network inspection and the console user. The supervisor calls it only from
// its strand, one call at a time; an implementation that other threads also
// touch (the daemon's start-up, its own pool jobs) guards its own state.
//
// Failures: a requirement that can fail throws HelperFailureException with its
// code; any other exception reaching the supervisor reads as
// "serviceUnavailable". The asynchronous requirements are Asio awaitables that
// resume on the caller's executor; a cancelled wait ends with
// asio::error::operation_aborted (thrown as asio::system_error).
//
// Nine requirements have base implementations, as the defaults below say;
// a runtime that does not provide its own gets them.
#include <chrono>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "Brisko/RoutingPolicy.h"
#include "Brisko/SiteFinding.h"
#include "Brisko/TunnelStartRequest.h"
#include "Brisko/TunnelStatistics.h"
#include "Brisko/ValidatedPolicy.h"
#include "Brisko/ValidatedStartRequest.h"
#include "SentrelKit/HelperFailure.h"
#include "SentrelKit/PhysicalNetwork.h"

namespace SentrelKit {

class HelperRuntime {
public:
    virtual ~HelperRuntime() = default;

    // True exactly when the user at the console is the one the helper was
    // installed for.
    virtual bool consoleIsOwner() = 0;
    // The physical uplink; throws (usually networkUnavailable) when none is usable.
    virtual PhysicalNetwork network() = 0;
    // Starts the engine with the implementation's own default transport.
    virtual void start(const Brisko::ValidatedStartRequest& request, const PhysicalNetwork& network) = 0;
    // Spawns the engine for "wireguard" or "vless", with protection prepared
    // when the request asks for it; returns once spawned, before it is ready.
    // Default: start(request, network), the transport ignored.
    virtual void start(const Brisko::ValidatedStartRequest& request, const PhysicalNetwork& network,
                       const std::string& transport);
    // Begins, right after a successful start, the guard against traffic
    // around the tunnel that enableDNS() puts in force, so that it comes up
    // while the engine does. Returns at once and never fails; enableDNS()
    // waits for it, disableDNS() and stop() undo it. Default: nothing.
    virtual void beginGuard();
    // Stops the engine; never fails, harmless when nothing runs.
    virtual void stop() = 0;
    // Drops session protection without stopping the engine. Default: nothing.
    virtual void disarmProtection();
    // True while session protection is in force. Default: true.
    virtual asio::awaitable<bool> confirmProtection();
    // Makes the running engine's routing match the policy. The request and
    // policy arrive validated (where the command was decoded): nothing here
    // validates them again.
    virtual void updatePolicy(const Brisko::ValidatedPolicy& policy) = 0;
    // True once the engine applied the policy. Default: true.
    virtual asio::awaitable<bool> confirmPolicy(Brisko::ValidatedPolicy policy);
    // The engine process is alive.
    virtual bool isRunning() = 0;
    // Holds the next probe until the engine could answer it: returns once
    // something listens where the engine's controller will be (the probe
    // then judges who), once the engine ended or none runs, or when the
    // budget is spent, whichever is first. A probe sent before the engine
    // listens can only fail and costs a whole probe pause. Never fails;
    // a cancelled wait ends with operation_aborted. Default: returns at once.
    virtual asio::awaitable<void> awaitController(std::chrono::nanoseconds budget);
    // One probe through the running engine.
    virtual asio::awaitable<bool> probe() = 0;
    // The routing verdict for a URL. Default: throws serviceUnavailable.
    virtual asio::awaitable<Brisko::SiteFinding> siteCheck(std::string url, bool readyOnly);
    // The engine's traffic counters, or none. Default: none.
    virtual asio::awaitable<std::optional<Brisko::TunnelStatistics>> statistics();
    // Routes the system's DNS through the tunnel.
    virtual void enableDNS() = 0;
    // Undoes enableDNS(); harmless when DNS is not on.
    virtual void disableDNS() = 0;
    // Protection left by an earlier boot was released at this start. Default: false.
    virtual bool protectionReleasedAfterReboot() const;
};

}  // namespace SentrelKit
