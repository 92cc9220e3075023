/*
 * Runs the vpn-plovek engine for the helper, together with its rule sets, DNS and either the
 * packet-filter guard or session protection. start() checks paths and network, plans the rule
 * sets, arms or drops protection, writes the files and launches the engine; the context it then
 * stores is what the probes, the guard and DNS work from until stop() clears it. Shared fields sit
 * behind lock_, which is let go before slow work such as tools or engine control. The guard may be
 * coming up in the background, so code that changes it calls settleGuard() first. Boot recovery is
 * a separate, cancellable task.
 */
#include "SentrelKit/MacHelperRuntime.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <system_error>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "Brisko/DiagnosticLog.h"
#include "Brisko/ModelJson.h"
#include "SentrelKit/HelperFailure.h"
#include "SentrelKit/HelperPaths.h"
#include "SentrelKit/MacNetwork.h"
#include "SentrelKit/OwnedPath.h"
#include "platform/AtomicFile.h"
#include "platform/Random.h"
#include "platform/Sha256.h"
#include "platform/UniqueFd.h"

namespace SentrelKit {
namespace {

namespace fs = std::filesystem;
using Brisko::DiagnosticEvent;

[[noreturn]] void fail(HelperFailure failure) { throw HelperFailureException(failure); }

void record(DiagnosticEvent event) { Brisko::DiagnosticLog::shared().record(event); }

// 32 random bytes in unpadded URL-safe base64: 43 characters, made per start.
std::string makeSecret() {
    std::array<std::uint8_t, 32> bytes{};
    try {
        platform::fillRandom(bytes);
    } catch (...) {
        fail(HelperFailure::serviceUnavailable);
    }
    std::string secret = Brisko::encodeBase64(bytes);
    for (auto& c : secret) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (!secret.empty() && secret.back() == '=') secret.pop_back();
    return secret;
}

// Whether a loopback TCP port is free now (0: any the kernel gives), and
// which it is; 0 when it is not.
std::uint16_t bindLoopback(std::uint16_t port) {
    // The descriptor closes on return, so the answer holds for this moment only; the engine binds
    // the port later by itself. A failed bind or getsockname gives 0, while a missing socket
    // throws, since nothing is known about the port then.
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) fail(HelperFailure::serviceUnavailable);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

}  // namespace

std::uint16_t MacHelperRuntime::controllerPort() {
    // Only root binds there: another user can neither take the port between
    // its choice and the engine's bind nor hold every one of them. A port a
    // root service holds is passed over.
    std::uint16_t chosen = 0;
    EngineController::eachRootOnlyPort(
        [&](std::uint16_t port) {
            // A request for a fixed port gets that same port back or 0, so 700 is chosen when the
            // answer is 700 and passed over when it is 0.
            if (bindLoopback(port) != port) return false;
            chosen = port;
            return true;
        },
        65536);
    if (chosen != 0) return chosen;
    // No port only root can bind above the well-known ones (the start
    // lowered to 512 or below), or every one of them held by root: any free
    // port, as the kernel gives one.
    const std::uint16_t port = bindLoopback(0);
    if (port == 0) fail(HelperFailure::serviceUnavailable);
    return port;
}

namespace {

// What a rule-set path held before a rewrite, to put back after a failed one.
struct Previous {
    fs::path path;
    std::optional<std::string> bytes;  // none: nothing regular was there
};

}  // namespace

// A running boot recovery. cancel() may come from any thread: the flag stops
// every later attempt at once, and the pause is cancelled on the task's own
// strand, where its cancellation slot lives.
struct MacHelperRuntime::Recovery {
    explicit Recovery(const asio::any_io_executor& on) : strand(asio::make_strand(on)) {}
    void cancel() {
        cancelled = true;
        // The handler holds its own reference to the signal, so it can still run after the
        // Recovery is gone. The emit reaches a task that is suspended at that moment; the flag set
        // before it covers one that is between two awaits.
        asio::post(strand, [signal = signal] { signal->emit(asio::cancellation_type::all); });
    }
    std::atomic<bool> cancelled{false};
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
    // Empty until startRecovery() fills these in, before the task is spawned. They are the task's
    // own copies, so it needs the runtime itself just for its flag and its change callback.
    std::shared_ptr<ContinuousClock> clock;
    std::function<asio::awaitable<bool>()> release;
    ProtectionBootMarker marker{""};
};

// Each value is the pause before an attempt, not a time since the start. With attempts that return
// at once they fall at 0, 0.5, 1.5, 3.5, 7.5, 15.5 and 30.5 seconds, after which the recovery
// gives up.
const std::vector<std::chrono::milliseconds>& MacHelperRuntime::recoveryDelays() {
    using std::chrono::milliseconds;
    static const std::vector<milliseconds> delays = {milliseconds(0),    milliseconds(500),  milliseconds(1000),
                                                     milliseconds(2000), milliseconds(4000), milliseconds(8000),
                                                     milliseconds(15000)};
    return delays;
}

MacHelperRuntime::Options MacHelperRuntime::defaults(uid_t owner, asio::any_io_executor blockingPool) {
    Options options;
    options.owner = owner;
    options.install = HelperPaths::install();
    options.state = HelperPaths::state();
    options.blockingPool = std::move(blockingPool);
    return options;
}

// options_ has to be initialised first, because the marker, the process and the controller are
// built from it. The body fills in just what the caller left empty, so a replacement that was
// passed in is kept.
MacHelperRuntime::MacHelperRuntime(Options options)
    : options_(std::move(options)),
      bootMarker_(options_.bootMarker.empty() ? options_.state / "protection-boot-session" : options_.bootMarker),
      process_((options_.state / "tmp").string()),
      controller_(options_.blockingPool, options_.listenerCheck) {
    if (!options_.io) options_.io = options_.blockingPool;
    // An aliasing pointer without an owner: it refers to the process-wide clock and never deletes
    // it.
    if (!options_.clock)
        options_.clock = std::shared_ptr<ContinuousClock>(std::shared_ptr<ContinuousClock>(), &BootTimeClock::shared());
    if (!options_.bootID) options_.bootID = [] { return MacSessionProtection::currentBootSessionID(); };
    if (!options_.releaseBootGate) {
        // The pool is captured by value because a recovery task copies this function and may still
        // call it after the runtime is destroyed.
        options_.releaseBootGate = [pool = options_.blockingPool] {
            return MacSessionProtection::releaseBootGate(pool, std::chrono::seconds(1));
        };
    }
    if (!options_.checkCollisions) options_.checkCollisions = [] { MacNetwork::checkCollisions(); };
    if (!options_.waitForTeardown) {
        options_.waitForTeardown = [](std::chrono::milliseconds timeout) { MacNetwork::waitForTeardown(timeout); };
    }
}

// The recovery is taken out under the lock and cancelled outside it. cancel() does not wait for
// the task, which can no longer lock its weak reference to this object.
MacHelperRuntime::~MacHelperRuntime() {
    std::shared_ptr<Recovery> recovery;
    {
        std::lock_guard guard(lock_);
        recovery = std::move(state_.bootRecoveryTask);
    }
    if (recovery) recovery->cancel();
    stop();
}

std::shared_ptr<MacSessionProtection> MacHelperRuntime::protection() const {
    std::lock_guard guard(lock_);
    return state_.protection;
}

// Callers work on this copy so that lock_ is not held across tools or suspensions. The protection
// pointer in it is shared, so that object stays alive even if stop() drops it meanwhile.
MacHelperRuntime::MutableState MacHelperRuntime::snapshot() const {
    std::lock_guard guard(lock_);
    return state_;
}

// Empty without a context, as before the first successful start and after stop(). The process id
// is a callback read when asked, so it follows an engine restarted by a port move; it goes through
// this runtime, which has to outlive the endpoint.
std::optional<EngineController::Endpoint> MacHelperRuntime::endpoint() const {
    auto state = snapshot();
    if (!state.context) return std::nullopt;
    return EngineController::Endpoint{state.context->controllerPort(), state.context->controllerSecret(),
                                      state.context->healthDomain(), [this] { return process_.pid(); }};
}

bool MacHelperRuntime::consoleIsOwner() {
    auto console = MacNetwork::consoleUID();
    return console && *console == options_.owner;
}

PhysicalNetwork MacHelperRuntime::network() { return MacNetwork::physical(); }

void MacHelperRuntime::start(const Brisko::ValidatedStartRequest& request, const PhysicalNetwork& network) {
    start(request, network, "wireguard");
}

namespace {

// A start or a policy change builds the engine's documents (thousands of
// country ranges as JSON) in whichever pool thread runs it; once they are
// written, the pages they took go back to the system, or the resident
// helper keeps them for the whole session.
struct ReleaseFreedMemory {
    ~ReleaseFreedMemory() { ::malloc_trim(0); }
};

}  // namespace

// The path checks, the network checks and the plan come before any change. After them the order is
// old recovery, protection, rule sets, engine and last the shared state. A throw part-way leaves
// the earlier steps in place, except that applyPolicy() puts its own files back.
void MacHelperRuntime::start(const Brisko::ValidatedStartRequest& validated, const PhysicalNetwork& network,
                             const std::string& transport) {
    ChangeNotice notice{options_};
    // Has to stand before the plan and the engine document: locals are destroyed in reverse order,
    // so their strings are freed first and the trim then finds the pages to give back.
    ReleaseFreedMemory release;
    const Brisko::TunnelStartRequest& request = validated.get();
    OwnedPath::check(options_.install, true, options_.placesOwner);
    OwnedPath::check(options_.install / "vpn-plovek", false, options_.placesOwner);
    OwnedPath::check(options_.state, true, options_.placesOwner);
    // The network checks run their tools; meanwhile the rule sets are made
    // and compared with what the state folder holds, which changes nothing.
    // Every change below waits for the checks, whose failure comes first.
    std::future<void> collisions;
    try {
        collisions = std::async(std::launch::async, [this] { options_.checkCollisions(); });
    } catch (const std::system_error&) {
        // No thread could be started, so the checks run here. The future stays invalid, which is
        // why both get() calls below test valid() first.
        options_.checkCollisions();
    }
    std::optional<PolicyPlan> plan;
    try {
        plan = planPolicy(validated.policy());
    } catch (...) {
        // If the checks failed too, this throws their error in place of the plan's; otherwise the
        // plan's own error goes on.
        if (collisions.valid()) collisions.get();
        throw;
    }
    if (collisions.valid()) collisions.get();
    std::shared_ptr<Recovery> recovery;
    {
        std::lock_guard guard(lock_);
        // The old recovery has to be cancelled before anything is armed. One that succeeded late
        // could otherwise set the released flag again and mark the marker released after
        // markArmed() wrote it.
        recovery = std::move(state_.bootRecoveryTask);
        state_.bootProtectionReleased = false;
    }
    if (recovery) recovery->cancel();
    if (request.wantsProtection()) {
        settleGuard();
        egressGuard_.disable();
        // Armed before prepare(), so a helper that dies in between still leaves the marker for a
        // later boot to act on. If prepare() throws, the new protection is not stored.
        bootMarker_.markArmed(options_.bootID());
        auto protection = std::make_shared<MacSessionProtection>(options_.blockingPool, options_.protectionTimeout);
        protection->prepare(request, network.interface, transport);
        std::lock_guard guard(lock_);
        state_.protection = std::move(protection);
        state_.protectionDisarmed = false;
    } else {
        // Also an earlier boot's "armed:" line: a start without protection
        // has nothing left for a later boot to release.
        std::error_code ignored;
        fs::remove(bootMarker_.path(), ignored);
        // Declared before the lock guard and so destroyed after it: if this is the last reference,
        // the old protection is destroyed with lock_ already released.
        std::shared_ptr<MacSessionProtection> previous;
        std::lock_guard guard(lock_);
        previous = std::move(state_.protection);
        state_.protectionDisarmed = false;
    }
    // The server address the guard gets along with the interface. It stays empty for a "vless"
    // start whose request carries no vless settings.
    std::optional<std::string> gateway;
    if (transport == "vless") {
        if (request.vless) gateway = request.vless->serverAddress;
    } else {
        gateway = request.profile.endpointAddress;
    }
    const std::string secret = makeSecret();
    const std::uint16_t port = controllerPort();
    Brisko::PlovekConfiguration::Context context(network.interface, options_.state.string(), port, secret);
    std::error_code ignored;
    fs::remove(options_.state / "exceptions.json", ignored);
    fs::remove(options_.state / "domains.db", ignored);
    // Checked a second time because the network checks and the protection set-up ran since the
    // first one, and the rule sets are written next.
    OwnedPath::check(options_.state, true, options_.placesOwner);
    applyPolicy(*plan);
    plan.reset();
    record(DiagnosticEvent::routingConfiguration);
    const std::string document = Brisko::PlovekConfiguration::make(validated, context, transport);
    // The name comes from the SHA-256 of the private key: the same key finds its file again at the
    // next start, another key gets another file, and the key itself does not show in the path.
    const std::string clockPath =
        (options_.state / ("handshake-clock-" + platform::toHex(platform::sha256(request.privateKey)))).string();
    std::optional<std::string> splitGuard;
    if (auto protection = this->protection()) {
        std::string settings = protection->brokerSettings();
        if (!settings.empty()) splitGuard = std::move(settings);
    }
    process_.start((options_.install / "vpn-plovek").string(), document, clockPath, request.handshakeSeed, splitGuard);
    // Reached only once the engine was started, so a failed start does not publish its port and
    // secret. launch_ keeps what moveOffATakenPort() needs to start the same engine again, with
    // the count of moves back at 0.
    std::lock_guard guard(lock_);
    state_.context = context;
    state_.activeTransport = transport;
    state_.activeGatewayIP = gateway;
    launch_ = Launch{validated, transport, clockPath, splitGuard, 0};
}

// Restarts the engine on a new port when the listener on its controller port is judged foreign.
// True means the restart worked and was recorded; without a context or a stored launch, with
// maxPortMoves used up or with another verdict the answer is false. Judging and restarting run
// outside lock_, so launch_ is looked at again after each of them, in case stop() cleared it
// meanwhile.
bool MacHelperRuntime::moveOffATakenPort() {
    std::optional<Brisko::PlovekConfiguration::Context> current;
    std::optional<Launch> launch;
    std::shared_ptr<MacSessionProtection> protection;
    {
        std::lock_guard guard(lock_);
        if (!state_.context || !launch_ || launch_->portMoves >= maxPortMoves) return false;
        current = state_.context;
        protection = state_.protection;
    }
    const pid_t engine = process_.isRunning() ? process_.pid() : 0;
    if (EngineController::judgeListeners(current->controllerPort(), engine) !=
        EngineController::ListenerVerdict::foreign)
        return false;
    {
        std::lock_guard guard(lock_);
        if (!launch_) return false;
        launch = launch_;
    }
    ChangeNotice notice{options_};
    process_.stop();
    try {
        // Only the port is new. Interface, secret, request, transport, clock file and split guard
        // are those of the launch being repeated.
        const Brisko::PlovekConfiguration::Context context(current->physicalInterface(), options_.state.string(),
                                                           controllerPort(), current->controllerSecret());
        const std::string document = Brisko::PlovekConfiguration::make(launch->request, context, launch->transport);
        process_.start((options_.install / "vpn-plovek").string(), document, launch->clockPath,
                       launch->request->handshakeSeed, launch->splitGuard);
        std::lock_guard guard(lock_);
        if (!state_.context || !launch_) return false;
        state_.context = context;
        ++launch_->portMoves;
    } catch (const std::exception&) {
        // The engine stays down: the supervisor's own checks see it.
        return false;
    }
    // The capture belonged to the process just stopped; the next probe captures the new one.
    if (protection) protection->forgetCapture();
    return true;
}

// Begins enabling the packet-filter guard in the background while the engine comes up, so that
// enableDNS() has less left to wait for. Without a context there is no interface to guard, and
// nothing is started.
void MacHelperRuntime::beginGuard() {
    const auto state = snapshot();
    // Armed session protection keeps the packet-filter guard off.
    if ((state.protection && !state.protectionDisarmed) || !state.context) return;
    // Also needed for the assignment at the end: replacing a std::async future whose task still
    // runs would block until it finished, with lock_ held.
    settleGuard();
    std::future<void> started;
    try {
        // Interface and gateway are copied into the task, since the snapshot ends with this call
        // while the task may run on.
        started = std::async(std::launch::async,
                             [this, interface = state.context->physicalInterface(), gateway = state.activeGatewayIP] {
                                 ChangeNotice notice{options_};
                                 egressGuard_.enable(interface, gateway);
                             });
    } catch (const std::system_error&) {
        // No thread for it: enableDNS() runs the whole enable itself.
        return;
    }
    std::lock_guard guard(lock_);
    guardStart_ = std::move(started);
}

// The future is moved out under the lock and waited for outside it, so other users of lock_ are
// not held up by the guard's tools. wait() does not rethrow what the task threw.
void MacHelperRuntime::settleGuard() {
    std::future<void> pending;
    {
        std::lock_guard guard(lock_);
        pending = std::move(guardStart_);
    }
    // Its outcome is the guard's own state, which the next enable reads.
    if (pending.valid()) pending.wait();
}

// The shared fields are cleared before the engine is stopped, so from then on endpoint() gives
// nothing and moveOffATakenPort() finds no launch to repeat. Also runs from the destructor,
// whether or not an engine was ever started.
void MacHelperRuntime::stop() {
    ChangeNotice notice{options_};
    settleGuard();
    egressGuard_.disable();
    std::shared_ptr<MacSessionProtection> protection;
    {
        std::lock_guard guard(lock_);
        protection = std::move(state_.protection);
        state_.protectionDisarmed = false;
        state_.context.reset();
        state_.activeTransport = "wireguard";
        state_.activeGatewayIP.reset();
        launch_.reset();
    }
    if (protection) protection->close();
    // Read before the stop, because it decides whether there was an engine whose teardown has to
    // be waited for, here with a limit of 500 ms.
    const pid_t engine = process_.pid();
    process_.stop();
    if (engine > 0) options_.waitForTeardown(std::chrono::milliseconds(500));
}

// Replaces session protection with the packet-filter guard while the engine keeps running. The
// protection object stays in state_, so stop() can still close it; the flag is what tells probe(),
// beginGuard() and enableDNS() that the guard applies again. Without a context there is no
// interface, and the guard stays as it is.
void MacHelperRuntime::disarmProtection() {
    ChangeNotice notice{options_};
    std::optional<std::string> interface, gateway;
    std::shared_ptr<MacSessionProtection> protection;
    {
        std::lock_guard guard(lock_);
        state_.protectionDisarmed = true;
        protection = state_.protection;
        if (state_.context) interface = state_.context->physicalInterface();
        gateway = state_.activeGatewayIP;
    }
    // The protection's own lock, never both at once; the broker's disarm
    // blocks until its strand ran it.
    if (protection) protection->disarm();
    std::error_code ignored;
    fs::remove(bootMarker_.path(), ignored);
    settleGuard();
    if (interface) egressGuard_.enable(*interface, gateway);
}

asio::awaitable<bool> MacHelperRuntime::confirmProtection() {
    auto protection = this->protection();
    if (!protection) co_return false;
    auto refresh = protection->refresh();
    const bool healthy = co_await std::move(refresh);
    // The next probe captures the engine again.
    if (!healthy) protection->forgetCapture();
    co_return healthy;
}

bool MacHelperRuntime::writeIfChanged(const fs::path& path, const std::string& document) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::size_t>(info.st_size) == document.size()) {
        bool same = false;
        try {
            same = platform::readFile(path, document.size() + 1) == document;
        } catch (...) {
            same = false;
        }
        if (same) {
            if ((info.st_mode & 0777) != 0600 && ::chmod(path.c_str(), 0600) != 0) {
                fail(HelperFailure::serviceUnavailable);
            }
            return false;
        }
    }
    // The rename replaces whatever is at the path, a link included, unfollowed.
    platform::writeFileAtomically(path, document, 0600);
    if (::chmod(path.c_str(), 0600) != 0) fail(HelperFailure::serviceUnavailable);
    return true;
}

// Changes the rule-set files without restarting the engine; confirmPolicy() is the separate step
// that goes to its controller.
void MacHelperRuntime::updatePolicy(const Brisko::ValidatedPolicy& policy) {
    ReleaseFreedMemory release;
    OwnedPath::check(options_.state, true, options_.placesOwner);
    applyPolicy(planPolicy(policy));
}

// Writes nothing. Each entry pairs the wanted document with what its file holds now; a missing,
// irregular or unreadable file leaves held empty, which equals no document and so leads to a
// write. applyPolicy() goes by this copy and does not read again, so a plan has to be applied
// before anything else writes these files.
MacHelperRuntime::PolicyPlan MacHelperRuntime::planPolicy(const Brisko::ValidatedPolicy& policy) const {
    // All three documents first: a failed write never leaves a mixed set.
    PolicyPlan plan;
    plan.entries = {
        {options_.state / std::string(Brisko::PlovekConfiguration::sitesRuleSetFile),
         Brisko::PlovekConfiguration::sites(policy), std::nullopt, 0},
        {options_.state / std::string(Brisko::PlovekConfiguration::appsRuleSetFile),
         Brisko::PlovekConfiguration::apps(policy), std::nullopt, 0},
        {options_.state / std::string(Brisko::PlovekConfiguration::countryRuleSetFile),
         Brisko::PlovekConfiguration::policy(policy.get()), std::nullopt, 0},
    };
    for (auto& entry : plan.entries) {
        struct stat info {};
        if (::lstat(entry.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        entry.mode = info.st_mode;
        try {
            entry.held = platform::readFile(entry.path);
        } catch (...) {
            entry.held.reset();
        }
    }
    return plan;
}

void MacHelperRuntime::applyPolicy(const PolicyPlan& plan) {
    std::vector<Previous> replaced;
    try {
        for (const auto& entry : plan.entries) {
            if (entry.held == entry.document) {
                // Only a drifted mode is set back.
                if ((entry.mode & 0777) != 0600 && ::chmod(entry.path.c_str(), 0600) != 0) {
                    fail(HelperFailure::serviceUnavailable);
                }
                continue;
            }
            // The rename replaces whatever is at the path, a link included, unfollowed.
            platform::writeFileAtomically(entry.path, entry.document, 0600);
            // Noted before the chmod, so a file whose mode could not be set is put back as well. A
            // file whose write threw is not listed.
            replaced.push_back(Previous{entry.path, entry.held});
            if (::chmod(entry.path.c_str(), 0600) != 0) fail(HelperFailure::serviceUnavailable);
        }
    } catch (...) {
        // Never a mixed set: the files already replaced go back to what they held.
        for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
            // Each file has its own try, so one that cannot be restored does not keep the others
            // from being restored. The caller sees the error that began the rollback.
            try {
                if (it->bytes) {
                    platform::writeFileAtomically(it->path, *it->bytes, 0600);
                } else {
                    std::error_code ignored;
                    fs::remove(it->path, ignored);
                }
            } catch (...) {}
        }
        throw;
    }
}

asio::awaitable<bool> MacHelperRuntime::confirmPolicy(Brisko::ValidatedPolicy policy) {
    co_return co_await controller_.confirmPolicy(endpoint(), std::move(policy));
}

// More than a query: when the engine is down, this may start it again on another port, and then
// asks once more.
bool MacHelperRuntime::isRunning() {
    if (process_.isRunning()) return true;
    return moveOffATakenPort() && process_.isRunning();
}

// Waits until the controller port has a listener, the engine exits or is replaced, or the budget
// runs out. It does not tell these apart, so a caller still has to probe. Without a context or an
// engine it returns at once.
asio::awaitable<void> MacHelperRuntime::awaitController(std::chrono::nanoseconds budget) {
    using namespace std::chrono_literals;
    using namespace asio::experimental::awaitable_operators;
    using Steady = std::chrono::steady_clock;
    std::uint16_t port = 0;
    {
        std::lock_guard guard(lock_);
        if (!state_.context) co_return;
        port = state_.context->controllerPort();
    }
    const pid_t engine = process_.pid();
    if (engine <= 0) co_return;
    const auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor exit(executor);
    // release() hands the descriptor to the stream, which closes it at the end. Without one, the
    // loop below asks isRunning() after each pause instead.
    if (auto handle = process_.exitDescriptor()) exit.assign(handle.release());
    asio::steady_timer timer(executor);
    const auto begin = Steady::now();
    const auto end = begin + std::chrono::duration_cast<Steady::duration>(budget);
    for (;;) {
        // Stopped, or started again on another port by a probe's port move.
        if (process_.pid() != engine) co_return;
        if (EngineController::judgeListeners(port, engine) != EngineController::ListenerVerdict::none) co_return;
        const auto now = Steady::now();
        if (now >= end) co_return;
        // A quarter of the time waited so far, kept between 1 and 20 ms: 1 ms after 2 ms, 10 ms
        // after 40 ms, 20 ms from 80 ms on. It is then cut to what is left of the budget, so the
        // last pause does not overrun it.
        const Steady::duration pause =
            std::min<Steady::duration>(std::clamp<Steady::duration>((now - begin) / 4, 1ms, 20ms), end - now);
        timer.expires_after(pause);
        if (exit.is_open()) {
            // The wait that finishes first cancels the other. Index 1 is the exit descriptor
            // turning readable, which means the engine is gone.
            const auto first =
                co_await (timer.async_wait(asio::use_awaitable) ||
                          exit.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable));
            if (first.index() == 1) co_return;
        } else {
            co_await timer.async_wait(asio::use_awaitable);
            if (!process_.isRunning()) co_return;
        }
    }
}

// Session protection, disarmed or not, has to capture the engine first; a failed capture ends the
// probe without asking the controller. After an unhealthy answer the capture is dropped and the
// port is checked, which may restart the engine. This probe still returns false then, and the next
// one judges the restarted engine.
asio::awaitable<bool> MacHelperRuntime::probe() {
    const auto state = snapshot();
    if (!state.context) co_return false;
    const bool guarded = state.protection && !state.protectionDisarmed;
    if (state.protection) {
        const pid_t engine = process_.pid();
        auto capture = state.protection->capture(engine);
        const bool captured = co_await std::move(capture);
        if (!captured) co_return false;
    }
    auto point = endpoint();
    auto exchange = controller_.probe(std::move(point), !guarded);
    const bool healthy = co_await std::move(exchange);
    if (!healthy && state.protection) state.protection->forgetCapture();
    if (!healthy) moveOffATakenPort();
    co_return healthy;
}

asio::awaitable<Brisko::SiteFinding> MacHelperRuntime::siteCheck(std::string url, bool readyOnly) {
    co_return co_await controller_.siteCheck(endpoint(), std::move(url), readyOnly);
}

asio::awaitable<std::optional<Brisko::TunnelStatistics>> MacHelperRuntime::statistics() {
    co_return co_await controller_.statistics(endpoint());
}

void MacHelperRuntime::enableDNS() {
    ChangeNotice notice{options_};
    const auto state = snapshot();
    // The resolver entry and the packet filter's guard are apart, and each
    // runs its tools: side by side, the tunnel is ready after the longer.
    // The guard's enable begun beside the engine is waited for first; the
    // enable here then finds the guard in force and runs nothing, or runs
    // every step again after one that did not get it in force. Armed
    // session protection keeps the packet-filter guard off.
    const bool guardApplies = (!state.protection || state.protectionDisarmed) && state.context;
    std::future<void> guarded;
    if (guardApplies) {
        // The task borrows state by reference. That holds because the future is declared after
        // state and the destructor of a std::async future waits for its task, so state outlives
        // the task on every path, exceptions included.
        guarded = std::async(std::launch::async, [this, &state] {
            settleGuard();
            egressGuard_.enable(state.context->physicalInterface(), state.activeGatewayIP);
        });
    } else {
        settleGuard();
    }
    try {
        dns_.enable(state.activeTransport != "vless");
    } catch (...) {
        // As before, a tunnel whose DNS failed keeps no guard of its own.
        if (guarded.valid()) {
            guarded.wait();
            egressGuard_.disable();
        }
        throw;
    }
    // get() and not wait(): a guard that failed to come up fails this call too, and nothing is
    // recorded.
    if (guarded.valid()) guarded.get();
    record(DiagnosticEvent::dnsEnabled);
}

void MacHelperRuntime::disableDNS() {
    ChangeNotice notice{options_};
    // A pending enable has to finish first, or it could switch the guard on again after the next
    // line switched it off.
    settleGuard();
    egressGuard_.disable();
    dns_.disable();
    record(DiagnosticEvent::dnsDisabled);
}

bool MacHelperRuntime::protectionReleasedAfterReboot() const {
    std::lock_guard guard(lock_);
    return state_.bootProtectionReleased;
}

// The marker decides what this start has to do. alreadyReleased sets the flag at once and makes a
// single attempt whose result does not count; releaseStale goes through the full list of delays
// until one attempt succeeds; releaseOnce makes one attempt, and its success counts.
void MacHelperRuntime::recoverStaleBootProtection(bool createdRuntime) {
    const auto bootID = options_.bootID();
    switch (bootMarker_.startupAction(createdRuntime, bootID)) {
        case ProtectionBootMarker::StartupAction::none:
            return;
        case ProtectionBootMarker::StartupAction::alreadyReleased: {
            {
                std::lock_guard guard(lock_);
                state_.bootProtectionReleased = true;
            }
            startRecovery({std::chrono::milliseconds(0)}, false, bootID);
            return;
        }
        case ProtectionBootMarker::StartupAction::releaseStale:
            startRecovery(recoveryDelays(), true, bootID);
            return;
        case ProtectionBootMarker::StartupAction::releaseOnce:
            startRecovery({std::chrono::milliseconds(0)}, true, bootID);
            return;
    }
}

// The new task takes the place of the old one under the lock, and the old one is cancelled outside
// it. The runtime has to be owned by a shared_ptr by now, since weak_from_this() is empty
// otherwise and a success could not be noted.
void MacHelperRuntime::startRecovery(std::vector<std::chrono::milliseconds> delays, bool answerMatters,
                                     std::optional<std::string> bootID) {
    auto task = std::make_shared<Recovery>(options_.io);
    task->clock = options_.clock;
    task->release = options_.releaseBootGate;
    task->marker = bootMarker_;
    std::shared_ptr<Recovery> previous;
    {
        std::lock_guard guard(lock_);
        previous = std::exchange(state_.bootRecoveryTask, task);
    }
    if (previous) previous->cancel();
    auto body = recover(weak_from_this(), task, std::move(delays), answerMatters, std::move(bootID));
    asio::co_spawn(task->strand, std::move(body), asio::bind_cancellation_slot(task->signal->slot(), asio::detached));
}

// Works on the task's own copies and locks the weak reference just for a moment, so a long pause
// does not keep the runtime alive. It ends at the first success, on cancellation or after the last
// delay; when the answer does not matter, it ends after one attempt.
asio::awaitable<void> MacHelperRuntime::recover(std::weak_ptr<MacHelperRuntime> runtime, std::shared_ptr<Recovery> task,
                                                std::vector<std::chrono::milliseconds> delays, bool answerMatters,
                                                std::optional<std::string> bootID) {
    for (const auto delay : delays) {
        if (delay.count() > 0) {
            try {
                co_await task->clock->sleep(delay);
            } catch (const std::exception&) {
                co_return;
            }
        }
        if (task->cancelled) co_return;
        bool released = false;
        try {
            auto attempt = task->release();
            released = co_await std::move(attempt);
        } catch (const std::exception&) {
            // An attempt that throws counts like one that was refused, and the next delay follows.
            released = false;
        }
        if (released) {
            // Called for a successful release even when the answer does not matter, and before the
            // released flag is set.
            if (auto self = runtime.lock(); self && self->options_.changed) self->options_.changed();
        }
        if (!answerMatters) co_return;
        if (!released) continue;
        auto self = runtime.lock();
        // A start() may have cancelled this task while the release was under way. Then neither the
        // flag it reset nor the marker it may have armed is touched.
        if (self && !task->cancelled) {
            {
                std::lock_guard guard(self->lock_);
                self->state_.bootProtectionReleased = true;
            }
            task->marker.markReleased(bootID);
        }
        co_return;
    }
}

}  // namespace SentrelKit
