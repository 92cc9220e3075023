#include "Morvik/SetupClient.h"

#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "Brisko/Brand.h"
#include "Brisko/SetupIdentity.h"
#include "Brisko/SetupServiceProtocol.h"
#include "Morvik/Cancelled.h"
#include "Morvik/NativeError.h"
#include "Morvik/Task.h"
#include "platform/Xpc.h"

namespace Morvik {
namespace {

// The once-only gate that the reply, the connection's failure, the timer and
// the caller's cancellation all finish. The caller is taken out under the
// lock and resumed after it is released.
struct Completion {
    std::mutex lock;
    std::function<void(std::exception_ptr)> continuation;
    bool settled = false;
    std::exception_ptr error;
    std::shared_ptr<asio::steady_timer> timer;

    // False when the outcome was already there: the caller resumed with it.
    bool attach(std::function<void(std::exception_ptr)> caller) {
        std::unique_lock guard(lock);
        if (!settled) {
            continuation = std::move(caller);
            return true;
        }
        auto stored = error;
        guard.unlock();
        caller(stored);
        return false;
    }

    void finish(std::exception_ptr outcome) {
        std::unique_lock guard(lock);
        if (settled) return;
        settled = true;
        error = outcome;
        auto caller = std::move(continuation);
        continuation = nullptr;
        auto pending = std::move(timer);
        guard.unlock();
        // Nothing else can change the outcome now: the timer has nothing
        // left to say, and a late reply finds the gate settled.
        if (pending) asio::post(pending->get_executor(), [pending] { pending->cancel(); });
        if (caller) caller(outcome);
    }
};

std::exception_ptr native(NativeError error) { return std::make_exception_ptr(NativeException(error)); }

std::exception_ptr outcomeOf(const nlohmann::json& reply) {
    const auto& answer = reply.at(0);
    if (answer.is_null()) return nullptr;
    const auto text = answer.get<std::string>();
    if (text == "busy") return native(NativeError::busy);
    if (text == "serviceUnavailable") return native(NativeError::serviceUnavailable);
    return native(NativeError::setupFailed);
}

struct Call {
    std::shared_ptr<Completion> completion;
    asio::io_context* background;
    std::shared_ptr<const platform::XpcClient> client;
    std::string operation;
    std::chrono::nanoseconds timeout;

    template <typename Handler>
    void operator()(Handler handler) {
        auto shared = std::make_shared<Handler>(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(*shared);
        if (slot.is_connected()) {
            slot.assign([completion = completion](asio::cancellation_type) {
                completion->finish(std::make_exception_ptr(Cancelled()));
            });
        }
        auto resume = [shared](std::exception_ptr outcome) {
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared, outcome]() { std::move (*shared)(outcome); });
        };
        // Cancelled before the call was configured: nothing is sent.
        if (!completion->attach(std::move(resume))) return;

        auto timer = std::make_shared<asio::steady_timer>(*background, timeout);
        {
            std::lock_guard guard(completion->lock);
            if (!completion->settled) completion->timer = timer;
        }
        timer->async_wait([completion = completion](std::error_code error) {
            if (!error) completion->finish(native(NativeError::setupTimedOut));
        });
        // The layer's call blocks for its whole exchange; a thread of its own
        // keeps a silent service from holding one of the pool's workers.
        std::thread([completion = completion, client = client, operation = operation] {
            std::exception_ptr outcome;
            try {
                const nlohmann::json arguments = {operation, std::string(Brisko::Brand::version)};
                outcome = outcomeOf(client->call("perform:version:withReply:", arguments));
            } catch (...) {
                outcome = native(NativeError::serviceUnavailable);
            }
            completion->finish(outcome);
        }).detach();
    }
};

asio::awaitable<void> awaitCall(Call call) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(std::move(call),
                                                                                         asio::use_awaitable);
}

}  // namespace

bool SetupClient::isInstalledBundle(const std::filesystem::path& bundle) {
    std::error_code error;
    const auto own = std::filesystem::weakly_canonical(bundle, error);
    if (error || own.empty()) return false;
    const auto installed = std::filesystem::weakly_canonical(Brisko::Brand::appPath(), error);
    if (error) return false;
    return own == installed;
}

asio::awaitable<void> SetupClient::perform(Runtime& runtime, Settings settings, std::string operation) {
    if (!isInstalledBundle(settings.bundle)) throw NativeException(NativeError::installationRequired);
    const std::string team = settings.ownTeam ? settings.ownTeam() : Brisko::SetupIdentity::ownTeam();
    const auto requirement = Brisko::SetupIdentity::requirement(Brisko::SetupIdentity::service, team);
    co_await checkCancellation();
    const auto socket =
        settings.socketPath.empty() ? platform::xpcSocketPath(Brisko::SetupIdentity::service) : settings.socketPath;
    // The layer's own limit only has to outlast the caller's timer, which
    // decides; it keeps the call's thread from living on for ever.
    const auto limit =
        std::chrono::duration_cast<std::chrono::milliseconds>(settings.timeout) + std::chrono::seconds(5);
    std::shared_ptr<const platform::XpcClient> client;
    try {
        client =
            std::make_shared<const platform::XpcClient>(Brisko::SetupServiceProtocol::remoteInterface(), socket,
                                                        platform::XpcPeerRule{requirement, settings.serviceUID}, limit);
    } catch (const platform::XpcError&) {
        throw NativeException(NativeError::serviceUnavailable);
    }
    Call call{std::make_shared<Completion>(), &runtime.background(), std::move(client), std::move(operation),
              settings.timeout};
    auto waiting = awaitCall(std::move(call));
    co_await std::move(waiting);
}

}  // namespace Morvik
