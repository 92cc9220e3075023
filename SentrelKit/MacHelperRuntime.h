#pragma once
// The helper's HelperRuntime on this system: it checks the helper's places,
// writes the rule sets, starts and stops the routing engine with a fresh
// controller secret and a controller port that only root may bind, talks to
// the engine's controller (whose listener must be the engine it spawned
// before a request leaves: EngineController.h), and turns the
// tunnel DNS and the packet-filter egress guard on and off.
//
// Thread safety: the supervisor calls it from its strand, one call at a time;
// the controller calls run on the blocking pool. The mutable state sits
// behind one mutex held only to read or write it, never across a system
// call, a process start, a file write or a request.
//
// Failures: as HelperRuntime states; a place that fails its ownership check
// is setupRequired before anything changes. The controller secret exists
// only in memory and in the engine's configuration on its standard input.
//
// Protection: a start that asks for it arms the boot marker, prepares the
// guard service (MacSessionProtection, with its split-flow broker whose
// settings the engine gets) and keeps the packet-filter guard off; without
// it, or once disarmed, the packet-filter guard takes over: beginGuard()
// starts its enable on a thread of its own while the engine comes up, and
// enableDNS(), disableDNS() and stop() wait for that run before they go
// on, so that no later disable can pass an enable still running. The boot
// recovery runs on the given executor as a task that holds the runtime only
// weakly and pauses on the injected continuous clock; an engine start
// cancels it. Made only through std::make_shared (the recovery's weak
// reference).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "Brisko/PlovekConfiguration.h"
#include "Brisko/TunnelStartRequest.h"
#include "SentrelKit/ContinuousClock.h"
#include "SentrelKit/EngineController.h"
#include "SentrelKit/HelperRuntime.h"
#include "SentrelKit/MacPhysicalEgressGuard.h"
#include "SentrelKit/MacSessionProtection.h"
#include "SentrelKit/ProtectionBootMarker.h"
#include "SentrelKit/RoutingProcess.h"
#include "SentrelKit/TransientDNS.h"

namespace SentrelKit {

class MacHelperRuntime : public HelperRuntime, public std::enable_shared_from_this<MacHelperRuntime> {
public:
    struct Options {
        // The user the helper was installed for.
        uid_t owner = 0;
        // The install and state folders, and who must own them (root).
        std::filesystem::path install;
        std::filesystem::path state;
        uid_t placesOwner = 0;
        // Where the controller's blocking exchanges run.
        asio::any_io_executor blockingPool;
        // The machine's network checks; empty: MacNetwork's.
        std::function<void()> checkCollisions;
        std::function<void(std::chrono::milliseconds)> waitForTeardown;
        // Empty: the real listener check of the controller.
        EngineController::ListenerCheck listenerCheck;
        // Where the boot recovery runs (empty: the blocking pool) and the
        // clock its pauses use (empty: the boot-time clock).
        asio::any_io_executor io;
        std::shared_ptr<ContinuousClock> clock;
        // One release attempt of the guard's boot gate (empty: the guard
        // service with 1 s), and the boot session's id (empty: the system's).
        std::function<asio::awaitable<bool>()> releaseBootGate;
        std::function<std::optional<std::string>()> bootID;
        // Each guard call's time-out.
        std::chrono::milliseconds protectionTimeout = MacSessionProtection::defaultCallTimeout;
        // The boot marker (empty: "protection-boot-session" in the state folder).
        std::filesystem::path bootMarker;
        // Called after each step that may have changed the packet filter's
        // tables or the engine (a start, a stop, the egress guard's enable or
        // disable, a disarm, a port move, a boot gate released), whether it
        // succeeded or not, from the thread that ran it; it must return at
        // once and never throw. Empty: nobody is told.
        std::function<void()> changed;
    };

    // The pauses of a boot recovery with retries.
    static const std::vector<std::chrono::milliseconds>& recoveryDelays();

    // Options with the helper's real places (HelperPaths).
    static Options defaults(uid_t owner, asio::any_io_executor blockingPool);

    explicit MacHelperRuntime(Options options);
    ~MacHelperRuntime() override;

    bool consoleIsOwner() override;
    PhysicalNetwork network() override;
    void start(const Brisko::ValidatedStartRequest& request, const PhysicalNetwork& network) override;
    void start(const Brisko::ValidatedStartRequest& request, const PhysicalNetwork& network,
               const std::string& transport) override;
    void beginGuard() override;
    void stop() override;
    void disarmProtection() override;
    asio::awaitable<bool> confirmProtection() override;
    void updatePolicy(const Brisko::ValidatedPolicy& policy) override;
    asio::awaitable<bool> confirmPolicy(Brisko::ValidatedPolicy policy) override;
    bool isRunning() override;
    // Until the engine's controller port has a listener, the engine ends
    // (a process-descriptor event) or the budget is spent. Linux tells no
    // one when a socket starts to listen, so the listening table (socket
    // diagnostics, a few tens of microseconds) is asked again after a
    // pause of a quarter of the time waited so far, 1 to 20 ms.
    asio::awaitable<void> awaitController(std::chrono::nanoseconds budget) override;
    asio::awaitable<bool> probe() override;
    asio::awaitable<Brisko::SiteFinding> siteCheck(std::string url, bool readyOnly) override;
    asio::awaitable<std::optional<Brisko::TunnelStatistics>> statistics() override;
    void enableDNS() override;
    void disableDNS() override;
    bool protectionReleasedAfterReboot() const override;

    // Once, right after the runtime is made; returns at once. createdRuntime:
    // this daemon start created the helper's run folder.
    void recoverStaleBootProtection(bool createdRuntime);

    // The options in force (the empty ones filled in).
    const Options& options() const { return options_; }
    // The engine process, for the daemon's shutdown and the tests.
    RoutingProcess& process() { return process_; }
    // The running engine's controller, if any (a copy).
    std::optional<EngineController::Endpoint> endpoint() const;

    // Writes the document unless the file already holds exactly these bytes
    // (then only a drifted mode is set back to 0600). A link at the path is
    // replaced, never followed. Answers whether it wrote.
    static bool writeIfChanged(const std::filesystem::path& path, const std::string& document);

    // The session protection of the running start, if any.
    std::shared_ptr<MacSessionProtection> protection() const;

    // The engine's controller port for a start: a loopback port free now
    // that only root may bind (EngineController::eachRootOnlyPort), so that
    // no other user can take it before the engine binds it, nor hold every
    // one to keep the tunnel down. Where no such port is root's alone (the
    // start lowered to 512 or less) or root holds them all, any free port
    // the kernel gives. serviceUnavailable when not even that is free.
    static std::uint16_t controllerPort();

private:
    struct Recovery;
    struct MutableState {
        bool bootProtectionReleased = false;
        std::shared_ptr<Recovery> bootRecoveryTask;
        std::shared_ptr<MacSessionProtection> protection;
        bool protectionDisarmed = false;
        std::optional<Brisko::PlovekConfiguration::Context> context;
        std::string activeTransport = "wireguard";
        std::optional<std::string> activeGatewayIP;
    };
    // What the running engine was started with, to start it again on another
    // port; set and cleared with `context`, under the same lock, and kept out
    // of the snapshots (it holds the request's key and policy).
    struct Launch {
        Brisko::ValidatedStartRequest request;
        std::string transport;
        std::string clockPath;
        std::optional<std::string> splitGuard;
        int portMoves = 0;
    };

    // Where the controller port is not root's alone (see controllerPort()),
    // another user can bind the engine's controller address in the moment
    // between the port's choice and the engine's own bind; the engine then
    // cannot serve there (or ends). When a foreign listener holds the address
    // a connect would reach, the engine starts again on a fresh port, at most
    // maxPortMoves times per start. Called on the supervisor's strand only.
    static constexpr int maxPortMoves = 3;
    bool moveOffATakenPort();

    // The rule sets' documents beside what each path holds now: made and
    // read without changing anything, so that a start makes them while its
    // network checks run and writes them only once the checks passed.
    struct PolicyPlan {
        struct Entry {
            std::filesystem::path path;
            std::string document;
            // What a regular file at the path holds (none: nothing regular
            // there, or unreadable), and its mode.
            std::optional<std::string> held;
            mode_t mode = 0;
        };
        std::vector<Entry> entries;
    };
    PolicyPlan planPolicy(const Brisko::ValidatedPolicy& policy) const;
    // Writes the documents that differ from what their paths hold, all or
    // none: after a failed write the ones already replaced are put back.
    void applyPolicy(const PolicyPlan& plan);

    MutableState snapshot() const;
    // Calls options_.changed when it goes.
    struct ChangeNotice {
        const Options& options;
        ~ChangeNotice() {
            if (options.changed) options.changed();
        }
    };
    // Waits for the guard's enable that beginGuard() started, if any.
    void settleGuard();
    void startRecovery(std::vector<std::chrono::milliseconds> delays, bool answerMatters,
                       std::optional<std::string> bootID);
    static asio::awaitable<void> recover(std::weak_ptr<MacHelperRuntime> runtime, std::shared_ptr<Recovery> task,
                                         std::vector<std::chrono::milliseconds> delays, bool answerMatters,
                                         std::optional<std::string> bootID);

    Options options_;
    ProtectionBootMarker bootMarker_;
    RoutingProcess process_;
    TransientDNS dns_;
    MacPhysicalEgressGuard egressGuard_;
    EngineController controller_;
    mutable std::mutex lock_;
    MutableState state_;
    std::optional<Launch> launch_;
    // The guard's enable begun beside the engine; taken out under lock_ and
    // waited for outside it.
    std::future<void> guardStart_;
};

}  // namespace SentrelKit
