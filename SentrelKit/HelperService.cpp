#include "SentrelKit/HelperService.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "Brisko/Brand.h"
#include "Brisko/DiagnosticLog.h"
#include "Brisko/HelperControlSocket.h"
#include "Brisko/HelperFacts.h"
#include "Brisko/SetupIdentity.h"
#include "SentrelKit/HelperControlListener.h"
#include "SentrelKit/HelperFailure.h"
#include "SentrelKit/HelperPaths.h"
#include "SentrelKit/HelperSupervisor.h"
#include "SentrelKit/MacHelperRuntime.h"
#include "SentrelKit/MacNetwork.h"
#include "SentrelKit/MacPhysicalEgressGuard.h"
#include "SentrelKit/MacUpdateController.h"
#include "SentrelKit/OwnedPath.h"
#include "platform/AtomicFile.h"
#include "platform/FileLock.h"
#include "platform/LocalEndpoint.h"
#include "platform/PeerIdentity.h"
#include "platform/ProcessTable.h"
#include "platform/UniqueFd.h"

namespace SentrelKit::HelperService {
namespace {

namespace fs = std::filesystem;
using Operation = Brisko::HelperCommand::Operation;

[[noreturn]] void fail(HelperFailure failure) { throw HelperFailureException(failure); }

// One thread runs the sockets, timers and strands: what blocks runs on the
// pool. With more, every post between the strands woke another thread, three
// or four wake-ups for each tick of the idle helper.
constexpr std::size_t ioThreads = 1;
// The controller, the guard and the egress guard's tools block; the control
// socket's connections block on the listener's own threads.
constexpr std::size_t poolThreads = 16;

// The whole text of a small root-owned file, read without following a link.
// A file longer than `limit` is a wrong file, not a failed read: the owner
// rules refuse it as they refuse any other text.
std::string readOwned(const fs::path& path, std::size_t limit) {
    OwnedPath::check(path, false, 0);
    try {
        return platform::readFile(path, limit);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::file_too_large) fail(HelperFailure::setupRequired);
        throw;
    }
}

// Longer than any marker this helper writes.
std::string readMarker(const fs::path& path) { return readOwned(path, 4096); }

void checkMarker(const fs::path& path, const std::string& marker) {
    if (readMarker(path) != marker) fail(HelperFailure::setupRequired);
}

// The run folder's marker: checked when present, written (exclusively, 0600)
// only in a folder this start created.
void settleRunMarker(const fs::path& path, const std::string& marker, bool createdRuntime) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        checkMarker(path, marker);
        return;
    }
    if (errno != ENOENT || !createdRuntime) fail(HelperFailure::setupRequired);
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) fail(HelperFailure::setupRequired);
    std::size_t written = 0;
    while (written < marker.size()) {
        const ssize_t n = ::write(fd.get(), marker.data() + written, marker.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "write the run folder's owner");
        written += static_cast<std::size_t>(n);
    }
    if (!fd.closeChecked()) throw std::system_error(errno, std::generic_category(), "close the run folder's owner");
}

// The exclusive lock that keeps a second daemon out, held for the whole run.
platform::UniqueFd takeLock(const fs::path& path) {
    auto lock = platform::lockExclusively(path, 0600);
    if (lock.result == platform::FileLockResult::busy) fail(HelperFailure::busy);
    if (lock.result != platform::FileLockResult::locked) fail(HelperFailure::setupRequired);
    return std::move(lock.fd);
}

// Removes the owner's socket that a killed daemon left; anything else at
// the path stops the start.
void removeStaleSocket(const fs::path& path, std::uint32_t owner) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return;
        fail(HelperFailure::setupRequired);
    }
    if (!S_ISSOCK(info.st_mode) || info.st_uid != owner || ::unlink(path.c_str()) != 0) {
        fail(HelperFailure::setupRequired);
    }
}

// The control socket for the owner: owner:0, 0600, backlog 8, passing each
// writer's credentials. Until the mode is set the file-creation mask keeps
// everyone but root out.

// One supervisor step on its strand, as a coroutine so that the tick can
// wait for it.
asio::awaitable<void> tickOnStrand(std::shared_ptr<HelperSupervisor> supervisor, ContinuousClock::time_point now,
                                   bool woke) {
    supervisor->tick(now, woke);
    co_return;
}

asio::awaitable<void> updateStep(std::shared_ptr<UpdateController> updates) {
    auto progress = updates->progress();
    const bool installing = progress && progress->phase == Brisko::UpdateProgress::Phase::installing;
    if (installing) updates->cleanupStaleArtifacts();
    progress = updates->progress();
    const bool stillInstalling = progress && progress->phase == Brisko::UpdateProgress::Phase::installing;
    if (!updates->working() && !stillInstalling) updates->trashTick(std::chrono::system_clock::now());
    co_return;
}

// Optional: a coroutine spawned for its value needs a default one.
asio::awaitable<std::optional<Brisko::HelperReply>> fromSupervisor(std::shared_ptr<HelperSupervisor> supervisor,
                                                                   Brisko::HelperCommand::Decoded command) {
    auto handled = supervisor->handle(std::move(command));
    Brisko::HelperReply reply = co_await std::move(handled);
    co_return reply;
}

asio::awaitable<std::optional<Brisko::HelperReply>> fromUpdates(std::shared_ptr<UpdateController> updates,
                                                                Brisko::HelperCommand command, std::int32_t pid) {
    auto handled = updates->handle(std::move(command), pid);
    Brisko::HelperReply reply = co_await std::move(handled);
    co_return reply;
}

// The helper's own view for the user's side (its process, and the product's
// packet-filter tables, which only root may list), published when something
// of its own may have changed it and when a peer asks, never on a timer: an
// idle helper is not woken for it. The listing blocks (an nft run), so it
// runs on the pool. Thread-safe: soon() may come from any thread, and one
// publication runs at a time, so that an older listing never replaces a
// newer one.
class FactsPublisher : public std::enable_shared_from_this<FactsPublisher> {
public:
    // A connect changes the tables in several steps within a moment (the
    // guard, the engine, the DNS, the command's end): one listing after the
    // last of them, and none beside the connect's own work.
    static constexpr std::chrono::milliseconds settle{500};

    explicit FactsPublisher(asio::any_io_executor pool)
        : pool_(std::move(pool)), strand_(asio::make_strand(pool_)), timer_(strand_) {}

    // A publication on the pool once changes have settled; changes that come
    // while one is waiting share it. Returns at once.
    void soon() {
        if (queued_.exchange(true)) return;
        asio::post(strand_, [self = shared_from_this()] {
            self->timer_.expires_after(settle);
            self->timer_.async_wait([self](const std::error_code& error) {
                if (error) return;
                self->queued_.store(false);
                asio::post(self->pool_, [self] { self->now(); });
            });
        });
    }

    // A publication for a peer that asked: returns once it is written.
    asio::awaitable<void> asked() {
        auto self = shared_from_this();
        co_await asio::co_spawn(
            pool_,
            [self]() -> asio::awaitable<void> {
                self->now();
                co_return;
            },
            asio::use_awaitable);
    }

private:
    void now() {
        std::lock_guard guard(publishing_);
        Brisko::HelperFacts::publish(Brisko::HelperFacts::observe());
    }

    asio::any_io_executor pool_;
    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer timer_;
    std::atomic<bool> queued_{false};
    std::mutex publishing_;
};

// The commands after which the machine or the installation may be other than
// before; a status, a site check or a diagnostics read changes nothing.
bool changesTheMachine(Operation operation) {
    return operation == Operation::connect || operation == Operation::disconnect ||
           operation == Operation::disarmProtection || operation == Operation::policy ||
           operation == Operation::installUpdate || operation == Operation::confirmUpdate;
}

// Closed while the start-up's clean-ups run beside the listener (a stale
// engine ended, the DNS cache flushed, a stale egress guard removed): a
// command that acts on the machine waits here until they are done, so that
// nothing it starts meets a clean-up still at work. Thread-safe: its state is
// touched only on its strand.
class StartUpGate {
public:
    explicit StartUpGate(const asio::any_io_executor& executor)
        : strand_(asio::make_strand(executor)), timer_(strand_, asio::steady_timer::time_point::max()) {}

    // Returns once open() ran, at once after it.
    asio::awaitable<void> passed() { co_await asio::co_spawn(strand_, waitOnStrand(), asio::use_awaitable); }
    void open() {
        asio::post(strand_, [this] {
            open_ = true;
            timer_.cancel();
        });
    }

private:
    asio::awaitable<void> waitOnStrand() {
        // A cancelled wait is the opening; every wait after it passes at once.
        while (!open_) {
            std::error_code ignored;
            co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }

    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer timer_;
    bool open_ = false;
};

// What a reply needs from the start-up: status, the two diagnostics reads and
// the facts answer from state the clean-ups never change (an idle
// supervisor, the log) or only describe it, so they do not wait for them.
bool waitsForStartUp(Operation operation) {
    return operation != Operation::status && operation != Operation::diagnostics &&
           operation != Operation::diagnosticsPage && operation != Operation::helperFacts;
}

// The start-up's clean-ups: an engine of a daemon that was killed outright,
// the DNS cache, a stale egress guard.
void cleanUpAfterEarlierRun(const fs::path& install) {
    // An engine of a killed daemon runs on with the old tunnel: only root
    // runs the root-owned engine, and no other daemon holds the lock, so any
    // root process running it is this helper's leftover.
    platform::endProcessesRunning(install / "vpn-plovek", 0, std::chrono::seconds(2));
    // The two clean-ups run their tools and do not touch each other's state:
    // side by side, the start takes the longer only.
    auto flushed = std::async(std::launch::async, [] {
        try {
            MacNetwork::flushDNSCache();
        } catch (const std::exception&) {
            // A cache that cannot be flushed only ages out.
        }
    });
    MacPhysicalEgressGuard::cleanupStale();
    flushed.wait();
}

// Routes one command: update operations to the update controller, the two
// diagnostics operations to the log, the rest to the supervisor, all but
// status and disconnect refused while the removal job is set up. All but the
// reads that the start-up cannot change wait for its clean-ups first.
asio::awaitable<Brisko::HelperReply> route(std::shared_ptr<HelperSupervisor> supervisor,
                                           std::shared_ptr<UpdateController> updates,
                                           std::shared_ptr<StartUpGate> started, std::shared_ptr<FactsPublisher> facts,
                                           Brisko::HelperCommand::Decoded decoded, std::int32_t pid) {
    const Brisko::HelperCommand& command = decoded.command;
    if (waitsForStartUp(command.operation)) co_await started->passed();
    switch (command.operation) {
        case Operation::helperFacts:
            co_await facts->asked();
            co_return HelperControlListener::baseReply();
        case Operation::prepareUpdate:
        case Operation::updateStatus:
        case Operation::installUpdate:
        case Operation::confirmUpdate: {
            auto work = fromUpdates(updates, std::move(decoded.command), pid);
            auto reply = co_await asio::co_spawn(updates->strand(), std::move(work), asio::use_awaitable);
            co_return std::move(*reply);
        }
        case Operation::diagnostics: {
            auto reply = HelperControlListener::baseReply();
            reply.diagnostics = Brisko::DiagnosticLog::shared().snapshot();
            co_return reply;
        }
        case Operation::diagnosticsPage: {
            auto reply = HelperControlListener::baseReply();
            std::optional<std::string> token;
            if (command.token) token = command.token->toString();
            reply.diagnosticPage = Brisko::DiagnosticLog::shared().page(
                token ? std::optional<std::string_view>(*token) : std::nullopt, command.offset.value_or(0));
            co_return reply;
        }
        default:
            break;
    }
    std::error_code ignored;
    if (command.operation != Operation::status && command.operation != Operation::disconnect &&
        fs::symlink_status(Brisko::Brand::removalDaemonPath(), ignored).type() != fs::file_type::not_found) {
        co_return HelperControlListener::baseReply(std::string(toString(HelperFailure::busy)));
    }
    auto work = fromSupervisor(supervisor, std::move(decoded));
    auto reply = co_await asio::co_spawn(supervisor->strand(), std::move(work), asio::use_awaitable);
    co_return std::move(*reply);
}

// route(), and the facts published again after a command that may have
// changed what they say (whatever its outcome: a failed step may have
// changed the tables too).
asio::awaitable<Brisko::HelperReply> dispatch(std::shared_ptr<HelperSupervisor> supervisor,
                                              std::shared_ptr<UpdateController> updates,
                                              std::shared_ptr<StartUpGate> started,
                                              std::shared_ptr<FactsPublisher> facts,
                                              Brisko::HelperCommand::Decoded decoded, std::int32_t pid) {
    const Operation operation = decoded.command.operation;
    auto routed = route(std::move(supervisor), std::move(updates), std::move(started), facts, std::move(decoded), pid);
    Brisko::HelperReply reply = co_await std::move(routed);
    if (changesTheMachine(operation)) facts->soon();
    co_return reply;
}

asio::awaitable<void> shutDown(std::shared_ptr<HelperSupervisor> supervisor) {
    supervisor->shutdown();
    co_return;
}

}  // namespace

asio::awaitable<void> tickLoop(std::shared_ptr<HelperSupervisor> supervisor,
                               std::shared_ptr<UpdateController> updates) {
    auto& clock = BootTimeClock::shared();
    auto previousContinuous = clock.now();
    auto previousSuspending = std::chrono::steady_clock::now();
    auto stepping = std::make_shared<std::atomic<bool>>(false);
    for (;;) {
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
        const auto continuous = clock.now();
        const auto suspending = std::chrono::steady_clock::now();
        const bool woke = detectedSystemWake(continuous - previousContinuous, suspending - previousSuspending);
        previousContinuous = continuous;
        previousSuspending = suspending;
        auto tick = tickOnStrand(supervisor, continuous, woke);
        co_await asio::co_spawn(supervisor->strand(), std::move(tick), asio::use_awaitable);
        // The update and Trash step reads what users can write; it runs
        // beside the tick, one at a time, so that nothing it meets keeps the
        // supervisor from noticing a dead engine.
        if (!stepping->exchange(true)) {
            asio::co_spawn(updates->strand(), updateStep(updates),
                           [stepping](const std::exception_ptr&) { stepping->store(false); });
        }
        try {
            co_await clock.sleep(std::chrono::seconds(2));
        } catch (const std::exception&) {
            // A cancelled pause: the loop's own check ends it.
        }
    }
}

bool detectedSystemWake(std::chrono::nanoseconds continuousDelta, std::chrono::nanoseconds suspendingDelta) {
    return continuousDelta - suspendingDelta >= std::chrono::seconds(5);
}

std::uint32_t parseOwner(const std::string& text) {
    if (text.size() > 12) fail(HelperFailure::setupRequired);
    constexpr std::string_view space = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) fail(HelperFailure::setupRequired);
    const std::string digits = text.substr(first, text.find_last_not_of(space) - first + 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos) fail(HelperFailure::setupRequired);
    const auto significant = digits.find_first_not_of('0');
    // More than ten significant digits cannot be a 32-bit id.
    if (significant != std::string::npos && digits.size() - significant > 10) fail(HelperFailure::setupRequired);
    const unsigned long long value = significant == std::string::npos ? 0 : std::stoull(digits.substr(significant));
    if (value < 501 || value > 65535) fail(HelperFailure::setupRequired);
    return static_cast<std::uint32_t>(value);
}

platform::UniqueFd bindSocket(const fs::path& path, std::uint32_t owner) {
    Brisko::HelperControlSocket::checkSocketPath(path.string());
    std::error_code error;
    platform::ListenStep failed = platform::ListenStep::none;
    auto fd = platform::listenAtSocketFile(path, owner, 0, 0600, static_cast<int>(HelperControlListener::permits),
                                           error, &failed);
    // No socket at all is the system's want of resources; a path that cannot
    // be bound, owned or listened on is the installation's.
    if (!fd)
        fail(failed == platform::ListenStep::socket ? HelperFailure::serviceUnavailable : HelperFailure::setupRequired);
    return fd;
}

std::string ownerMarker(std::uint32_t owner) {
    return std::string(Brisko::Brand::bundleId) + ":" + std::to_string(owner) + "\n";
}

bool probe() {
    const uid_t uid = ::geteuid();
    if (uid < 501 || uid > 65535) return false;
    try {
        const Brisko::HelperCommand status(Operation::status);
        return Brisko::HelperControlSocket::exchange(status, Brisko::Brand::helperSocket().string(), 0).version == 1;
    } catch (...) {
        return false;
    }
}

void run(int argumentCount) {
    // Few malloc arenas for all threads: the helper's threads are many and
    // mostly idle, and an arena per thread kept each one's transient peaks
    // (a connect's documents) as resident memory; their per-thread caches
    // keep small allocations off the locks. With a single arena, clients
    // asking at once queued the io thread behind the listener's threads at
    // its lock for every larger block; four share that out for under a
    // megabyte more of the connected helper's memory.
    ::mallopt(M_ARENA_MAX, 4);
    if (::geteuid() != 0 || argumentCount != 1) fail(HelperFailure::setupRequired);
    // The peer checks' set-up needs nothing of the start: it begins first
    // and runs beside it, as the signature checks' set-up does once the own
    // team is known, so that the first client, already waiting on the
    // socket, waits for as little of it as it can (the kernel's descriptor
    // walk loads on a thread of its own, and /proc answers until it has).
    auto preparedPeers = std::async(std::launch::async, [] { platform::preparePeerChecks(); });
    const std::string team = Brisko::SetupIdentity::ownTeam();
    ::umask(077);
    ::signal(SIGPIPE, SIG_IGN);
    // Root's memory holds the engine secrets: no core, no ptrace by the owner.
    platform::markNotDumpable();
    auto preparedChecks = std::async(std::launch::async, [team] {
        Brisko::HelperControlSocket::prepareSignatureChecks(HelperControlListener::allowedPeerIdentifiers(), team);
    });

    const fs::path run = HelperPaths::runtime();
    const auto creation = platform::createFolder(run, 0755);
    if (creation.error) fail(HelperFailure::setupRequired);
    const bool createdRuntime = creation.created;
    if (createdRuntime) {
        // The mask took the bits for everyone else away.
        std::error_code error;
        fs::permissions(run, fs::perms(0755), error);
        if (error) fail(HelperFailure::setupRequired);
    }
    const fs::path install = HelperPaths::install();
    const fs::path state = HelperPaths::state();
    for (const auto& folder : {install.parent_path(), install, state, run}) OwnedPath::check(folder, true, 0);

    const std::string ownerText = readOwned(install / "owner", 13);
    const std::uint32_t owner = parseOwner(ownerText);
    const std::string marker = ownerMarker(owner);
    checkMarker(install.parent_path() / "owner", marker);
    checkMarker(state / "owner", marker);
    settleRunMarker(run / "owner", marker, createdRuntime);

    platform::UniqueFd lock = takeLock(run / "helper.lock");
    const fs::path socketPath = Brisko::Brand::helperSocket();
    removeStaleSocket(socketPath, owner);
    platform::UniqueFd listening = bindSocket(socketPath, owner);

    // From here on only a failed clean-up ends the start-up.
    auto& log = Brisko::DiagnosticLog::shared();
    log.start((state / "logs").string(), "helper");

    asio::io_context io(static_cast<int>(ioThreads));
    auto work = asio::make_work_guard(io);
    asio::thread_pool pool(poolThreads);
    auto facts = std::make_shared<FactsPublisher>(pool.get_executor());
    auto options = MacHelperRuntime::defaults(owner, pool.get_executor());
    options.io = io.get_executor();
    options.changed = [facts] { facts->soon(); };
    auto runtime = std::make_shared<MacHelperRuntime>(options);
    // Before the first status: whether protection was released after a
    // reboot is part of every reply.
    runtime->recoverStaleBootProtection(createdRuntime);
    std::shared_ptr<ContinuousClock> clock(std::shared_ptr<ContinuousClock>(), &BootTimeClock::shared());
    HelperSupervisor::Options supervision;
    supervision.wgFastFallbackBudget = std::chrono::milliseconds(1800);
    supervision.protectedWgFallbackBudget = std::chrono::seconds(8);
    // The host's status poll interval: a host never waits longer for the
    // answer than it would have waited for its next poll.
    supervision.connectAnswerHold = std::chrono::milliseconds(250);
    auto supervisor = HelperSupervisor::create(io.get_executor(), runtime, clock, supervision);
    std::shared_ptr<UpdateController> updates =
        MacUpdateController::create(io.get_executor(), pool.get_executor(), owner);

    asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([supervisor](const std::error_code& error, int) {
        if (error) return;
        // The tunnel comes down on the supervisor's strand; then the log is
        // flushed and the process ends without unwinding the other threads.
        auto done = asio::co_spawn(supervisor->strand(), shutDown(supervisor), asio::use_future);
        std::thread([done = std::move(done)]() mutable {
            try {
                done.get();
            } catch (...) {}
            Brisko::DiagnosticLog::shared().flush();
            ::_exit(0);
        }).detach();
    });

    // The listener answers as soon as it runs: the clean-ups below go on
    // beside it, and what must not meet them waits at the gate.
    auto started = std::make_shared<StartUpGate>(io.get_executor());
    auto listener = HelperControlListener::create(io.get_executor(), HelperControlListener::signatureVerifier(team));
    HelperControlListener::Handler handle = [supervisor, updates, started, facts](
                                                Brisko::HelperCommand::Decoded command, std::int32_t pid) {
        return dispatch(supervisor, updates, started, facts, std::move(command), pid);
    };
    auto served = asio::co_spawn(io, listener->serve(std::move(listening), owner, handle), asio::use_future);

    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ioThreads; ++i) threads.emplace_back([&io] { io.run(); });

    // The tick starts once the clean-ups are done too: its first step may
    // tear a tunnel down, which runs the same tools.
    asio::cancellation_signal stopTick;
    std::exception_ptr failedCleanUp;
    try {
        cleanUpAfterEarlierRun(install);
    } catch (...) {
        failedCleanUp = std::current_exception();
    }
    if (failedCleanUp) {
        // Nothing that waits at the gate may run: serving ends, and the
        // daemon fails as any other start-up step fails.
        listener->stop();
    } else {
        asio::co_spawn(io, tickLoop(supervisor, updates),
                       asio::bind_cancellation_slot(stopTick.slot(), asio::detached));
        // The clean-ups may have removed a table: the first facts come after.
        facts->soon();
        started->open();
    }
    served.wait();

    asio::co_spawn(supervisor->strand(), shutDown(supervisor), asio::use_future).wait();
    asio::post(io, [&] {
        stopTick.emit(asio::cancellation_type::all);
        try {
            signals.cancel();
        } catch (const std::exception&) {}
    });
    work.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
    pool.join();
    ::unlink(socketPath.c_str());
    lock.reset();
    if (failedCleanUp) std::rethrow_exception(failedCleanUp);
}

}  // namespace SentrelKit::HelperService
