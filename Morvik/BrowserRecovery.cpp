/*
 * Saves, finds, starts and stops one particular proxy configuration, reaching the system through a
 * set of replaceable functions. Each operation begins by loading the saved configurations and
 * picking the guard; start() and retire() then obtain its tunnel session and act on the status
 * they read. Blocking calls are copied into jobs for the runtime's pool and awaited. The message
 * to a running guard can end by answer, timeout, cancellation or send failure, and a one-shot
 * reply on the caller's executor lets the first of them win.
 */
#include "Morvik/BrowserRecovery.h"

#include <map>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "Brisko/Brand.h"
#include "Brisko/SetupIdentity.h"
#include "Morvik/Cancelled.h"
#include "Morvik/SessionProtection.h"

namespace Morvik {

// Binds the store to the system's preferences. Errors from loading, saving and removing pass
// through, while a failure to open a session becomes null, which callers treat as having no
// session.
BrowserRecovery::Store BrowserRecovery::Store::system() {
    return Store{
        [] { return platform::NetworkExtensionPreferences::loadAllProxies(); },
        [](const platform::TransparentProxyConfiguration& c) {
            (void)platform::NetworkExtensionPreferences::saveProxy(c);
        },
        [](const std::string& identifier) { platform::NetworkExtensionPreferences::removeProxy(identifier); },
        [](const platform::TransparentProxyConfiguration& c) -> std::shared_ptr<platform::TunnelProviderSession> {
            if (!c.protocolConfiguration) return nullptr;
            const auto& provider = c.protocolConfiguration->providerBundleIdentifier;
            try {
                // Only the guard of the app's own team may answer.
                return platform::xpcTunnelSession(
                    provider, Brisko::SetupIdentity::requirement(provider, Brisko::SetupIdentity::ownTeam()));
            } catch (...) {
                return nullptr;
            }
        }};
}

// The extension identifier alone is not enough, since the same extension could serve another
// configuration; the purpose must match too. The type is tested before get(), which would throw on
// a value such as {"purpose": 1}.
bool BrowserRecovery::isGuard(const platform::TransparentProxyConfiguration& configuration) {
    if (!configuration.protocolConfiguration) return false;
    const auto& protocol = *configuration.protocolConfiguration;
    if (protocol.providerBundleIdentifier != SessionProtection::guardIdentifier()) return false;
    const auto& provider = protocol.providerConfiguration;
    if (!provider.is_object()) return false;
    auto found = provider.find("purpose");
    return found != provider.end() && found->is_string() && found->get<std::string>() == purpose;
}

BrowserRecovery::BrowserRecovery(Runtime& runtime, bool extensionPresent, Store store)
    : runtime_(&runtime), extensionPresent_(extensionPresent), store_(std::move(store)) {}

asio::awaitable<std::optional<platform::TransparentProxyConfiguration>> BrowserRecovery::loadGuard() {
    if (!extensionPresent_) co_return std::nullopt;
    // The function is copied into the job, so the pool thread does not touch this object.
    auto job = [loadAll = store_.loadAll] { return loadAll(); };
    auto all = co_await runtime_->blocking(std::move(job));
    for (auto& configuration : all)
        if (isGuard(configuration)) co_return configuration;
    co_return std::nullopt;
}

asio::awaitable<void> BrowserRecovery::install() {
    // No provider to run it: saving would only add a configuration for an
    // extension that does not exist, once more on every switch-on.
    if (!extensionPresent_) co_return;
    auto found = co_await loadGuard();
    platform::TransparentProxyConfiguration configuration;
    if (found) {
        // An enabled guard is left as it is, so repeated installs do not save again.
        if (found->protocolConfiguration && found->enabled) co_return;
        // Starting from the saved configuration keeps its remaining fields, among them the
        // identifier that remove() needs. With no guard found, a default one is filled in.
        configuration = *found;
    }
    configuration.protocolConfiguration =
        platform::TunnelProviderProtocol{.providerBundleIdentifier = SessionProtection::guardIdentifier(),
                                         .serverAddress = "127.0.0.1",
                                         .providerConfiguration = nlohmann::json{{"purpose", std::string(purpose)}}};
    configuration.localizedDescription = std::string(Brisko::Brand::displayName);
    // The guard is started by start(), not by the system's on-demand rules.
    configuration.onDemandEnabled = false;
    configuration.enabled = true;
    auto job = [save = store_.save, configuration] { save(configuration); };
    co_await runtime_->blocking(std::move(job));
}

// Deletes the guard that loadGuard() returns; if several match, one call removes the first listed.
// Finding none is not an error.
asio::awaitable<void> BrowserRecovery::remove() {
    auto found = co_await loadGuard();
    if (!found) co_return;
    auto job = [remove = store_.remove, identifier = found->identifier] { remove(identifier); };
    co_await runtime_->blocking(std::move(job));
}

// ---- the guard's tunnel session

namespace {

using platform::TunnelStatus;

// The address of a tunnel prefix: the text before the first "/", empty
// pieces dropped.
std::string address(std::string_view prefix) {
    std::size_t begin = 0;
    while (begin < prefix.size()) {
        const auto end = prefix.find('/', begin);
        const auto piece = prefix.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        if (!piece.empty()) return std::string(piece);
        if (end == std::string_view::npos) break;
        begin = end + 1;
    }
    return {};
}

asio::awaitable<bool> callerCancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// The one answer to a provider message; all of it on the caller's executor.
struct Reply {
    // Empty once the reply has been given, which is how later outcomes are recognised and ignored.
    std::function<void(bool)> continuation;
    std::shared_ptr<asio::steady_timer> timer;

    // Takes the first outcome and drops the rest. The continuation is cleared explicitly because a
    // moved-from std::function is not guaranteed to be empty, and this happens before the caller
    // is notified.
    void resolve(bool value) {
        if (!continuation) return;
        auto caller = std::move(continuation);
        continuation = nullptr;
        // The timer lives on the background context: it is cancelled there.
        if (auto pending = std::move(timer)) asio::post(pending->get_executor(), [pending] { pending->cancel(); });
        caller(value);
    }
};

// Starts the exchange for one waiting coroutine. The answer, timer and cancellation callbacks
// share the Reply, so it lives until the last of them is gone.
struct RetireMessage {
    std::shared_ptr<platform::TunnelProviderSession> session;
    asio::io_context* background;
    std::chrono::milliseconds wait;

    template <typename Handler>
    void operator()(Handler handler) {
        auto shared = std::make_shared<Handler>(std::move(handler));
        auto executor = asio::get_associated_executor(*shared);
        auto reply = std::make_shared<Reply>();
        // Posts the handler instead of calling it, so the coroutine is not resumed inside the
        // initiation when sending fails at once.
        reply->continuation = [shared, executor](bool value) {
            asio::post(executor, [shared, value]() { std::move (*shared)(value); });
        };
        // The answer and the timer may arrive on other threads. Passing them through the caller's
        // executor keeps Reply on one executor, with no lock.
        auto onMain = [executor, reply](bool value) {
            asio::post(executor, [reply, value] { reply->resolve(value); });
        };
        auto slot = asio::get_associated_cancellation_slot(*shared);
        // Cancellation counts as no answer: the wait ends with false instead of an exception.
        if (slot.is_connected()) slot.assign([onMain](asio::cancellation_type) { onMain(false); });
        try {
            session->sendProviderMessage(
                "retire", [onMain](std::optional<std::string> answer) { onMain(answer && *answer == "retired"); });
        } catch (...) {
            // Nothing was sent, so there is no answer to wait for and no timer is started.
            reply->resolve(false);
            return;
        }
        // An answer given during the send has only been posted so far, so the timer is in place by
        // the time resolve() looks for it.
        reply->timer = std::make_shared<asio::steady_timer>(*background, wait);
        // Cancelling the timer also completes this wait. The resulting false finds the
        // continuation empty and changes nothing.
        reply->timer->async_wait([onMain](std::error_code) { onMain(false); });
    }
};

asio::awaitable<bool> awaitRetire(RetireMessage message) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(std::move(message), asio::use_awaitable);
}

}  // namespace

// Null when there is no guard, when the store has no connection function, or when that function
// finds no session; callers handle the three alike.
std::shared_ptr<platform::TunnelProviderSession> BrowserRecovery::sessionOf(
    const std::optional<platform::TransparentProxyConfiguration>& guard) const {
    if (!guard || !store_.connection) return nullptr;
    return store_.connection(*guard);
}

asio::awaitable<TunnelStatus> BrowserRecovery::statusOf(std::shared_ptr<platform::TunnelProviderSession> session) {
    auto job = [session] { return session->status(); };
    co_return co_await runtime_->blocking(std::move(job));
}

// Reads the status before looking at the clock, so even a zero limit gives one reading. It returns
// nothing: a caller cannot tell success from a timeout. With 750 ms and a 50 ms poll there are at
// most about 16 readings, fewer when the readings themselves take time.
asio::awaitable<void> BrowserRecovery::waitFor(std::shared_ptr<platform::TunnelProviderSession> session,
                                               std::function<bool(TunnelStatus)> done,
                                               std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto reading = statusOf(session);
        if (done(co_await std::move(reading))) co_return;
        if (std::chrono::steady_clock::now() >= deadline || co_await callerCancelled()) co_return;
        try {
            co_await runtime_->sleep(poll);
        } catch (const Cancelled&) {
            // The next round sees the cancellation and ends the wait.
        }
    }
}

asio::awaitable<void> BrowserRecovery::start() {
    std::optional<platform::TransparentProxyConfiguration> guard;
    try {
        guard = co_await loadGuard();
    } catch (...) {
        co_return;
    }
    // A guard that is saved but disabled is not started; install() is what enables it.
    if (!guard || !guard->enabled) co_return;
    auto session = sessionOf(guard);
    if (!session) co_return;
    auto reading = statusOf(session);
    if (co_await std::move(reading) != TunnelStatus::disconnected) co_return;
    // The tunnel gets bare addresses, so the prefix lengths are cut off first.
    std::map<std::string, std::string> options{{"tunnelIPv4", address(Brisko::Brand::networkTunnelIPv4)},
                                               {"tunnelIPv6", address(Brisko::Brand::networkTunnelIPv6)}};
    auto starting = [session, options] { session->startTunnel(options); };
    try {
        co_await runtime_->blocking(std::move(starting));
    } catch (...) {
        // A start the system refused may still have begun: wait and see.
    }
    // An invalid session also ends the wait, since waiting out the full three seconds would not
    // make it connect.
    std::function<bool(TunnelStatus)> connected = [](TunnelStatus status) {
        return status == TunnelStatus::connected || status == TunnelStatus::invalid;
    };
    auto waiting = waitFor(session, std::move(connected), startWait);
    co_await std::move(waiting);
}

asio::awaitable<std::shared_ptr<platform::TunnelProviderSession>> BrowserRecovery::retire() {
    std::optional<platform::TransparentProxyConfiguration> guard;
    try {
        guard = co_await loadGuard();
    } catch (...) {
        co_return nullptr;
    }
    auto session = sessionOf(guard);
    if (!session) co_return nullptr;
    auto reading = statusOf(session);
    const auto status = co_await std::move(reading);
    // Not running, so the caller gets no session to stop.
    if (status == TunnelStatus::disconnected || status == TunnelStatus::invalid) co_return nullptr;
    // Only a connected guard is asked; one that is still connecting, for example, goes straight to
    // the stop below.
    if (status == TunnelStatus::connected) {
        auto asking = sendRetire(session);
        // An accepted request returns at once, without waiting for the status to change.
        if (co_await std::move(asking)) co_return session;
    }
    auto stopping = [session] { session->stopTunnel(); };
    try {
        co_await runtime_->blocking(std::move(stopping));
    } catch (...) {
        // The caller stops it once more.
    }
    std::function<bool(TunnelStatus)> stopped = [](TunnelStatus s) {
        return s == TunnelStatus::disconnected || s == TunnelStatus::invalid;
    };
    // The session is returned even if the guard has not stopped in time. After an unanswered
    // request the two waits add up to about 1.5 s.
    auto waiting = waitFor(session, std::move(stopped), retireWait);
    co_await std::move(waiting);
    co_return session;
}

// True only for the exact answer "retired". Any other text, no answer within the limit, a
// cancelled caller and a failed send all give false, which makes retire() fall back to stopping
// the tunnel.
asio::awaitable<bool> BrowserRecovery::sendRetire(std::shared_ptr<platform::TunnelProviderSession> session) {
    RetireMessage message{std::move(session), &runtime_->background(), retireWait};
    auto answer = awaitRetire(std::move(message));
    co_return co_await std::move(answer);
}

}  // namespace Morvik
