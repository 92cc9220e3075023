/*
 * Runs one browser sign-in at a time over a State shared by the coroutine, the timeout task and
 * the cancellation slot. signIn() builds the attempt and suspends in awaitCallback(), whose Wait
 * stores the resumption in State, opens the page and then starts the timeout. The callback URL,
 * the timeout, a cancellation and a failed opener each finish through State::end(), which compares
 * attempt ids and lets the first one resume the coroutine. reopen() only reads the stored attempt.
 */
#include "Morvik/WebLogin.h"

#include <gio/gio.h>

#include <exception>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>

#include "Brisko/Brand.h"
#include "Brisko/SignInAttempt.h"
#include "Morvik/Cancelled.h"
#include "Morvik/NativeError.h"
#include "platform/BootTimer.h"
#include "platform/UUID.h"

namespace Morvik {

// Held by shared_ptr so that the timeout task and the cancellation slot can keep weak pointers and
// do nothing once it is gone. `continuation` is non-null just while a sign-in waits; pending(),
// the busy checks and end() rely on that.
struct WebLogin::State {
    explicit State(Runtime& runtime) : runtime(runtime) {}

    Runtime& runtime;
    std::function<void(std::exception_ptr, Result)> continuation;
    std::optional<Brisko::LoginAttempt> attempt;
    std::optional<std::string> attemptID;
    std::optional<Task> timeout;
    std::optional<HostWindows::Window> anchor;

    // Ends the attempt `id` names, once: whoever comes later finds nothing.
    bool end(const std::optional<std::string>& id, std::exception_ptr failure, Result result = {}) {
        // An id from an earlier attempt fails here, so a late timer or cancellation cannot end the
        // attempt that followed it.
        if (id.has_value() != attemptID.has_value()) return false;
        if (id && *id != *attemptID) return false;
        if (!continuation) return false;
        // State is cleared before the resumption is called, so a further end() during or after
        // that call returns false. The explicit nullptr is needed because a moved-from
        // std::function is not guaranteed to be empty.
        auto resume = std::move(continuation);
        continuation = nullptr;
        attempt.reset();
        attemptID.reset();
        if (timeout) {
            timeout->cancel();
            timeout.reset();
        }
        resume(failure, std::move(result));
        return true;
    }
};

namespace {

// A pause on the boot-time clock, on the runtime's background loop.
asio::awaitable<void> bootSleep(Runtime& runtime, std::chrono::nanoseconds length) {
    co_await checkCancellation();
    platform::BootTimer timer(length);
    // Ownership of the raw descriptor passes from the timer to the asio object, which closes it.
    // The timer's expiry shows as readability, and redirect_error turns an aborted wait into a
    // code that can be rethrown as Cancelled.
    asio::posix::stream_descriptor descriptor(runtime.background(), timer.release().release());
    std::error_code error;
    co_await descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                   asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::operation_aborted) throw Cancelled();
}

std::exception_ptr loginCancelled() {
    return std::make_exception_ptr(Brisko::LoginAttemptError(Brisko::LoginError::cancelled));
}

// What RFC 3986 lets into a URL: a scheme, then printable ASCII without
// blanks, quotes, angle brackets and the like, and well-formed escapes.
bool parsesAsURL(std::string_view text) {
    const auto colon = text.find(':');
    // Refuses empty text as well, since find() then gives npos; text[0] below therefore exists.
    if (colon == std::string_view::npos || colon == 0) return false;
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    if (!alpha(text[0])) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = text[i];
        if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    static constexpr std::string_view refused = " \"<>\\^`{|}";
    for (std::size_t i = colon + 1; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c >= 0x7F || refused.find(static_cast<char>(c)) != std::string_view::npos) return false;
        // The length test comes first, so the two hex reads stay in range: in "a:%41" the percent
        // is at 2 and 2 + 2 is below the size 5, while "a:%4" has size 4 and is refused.
        if (c == '%' && (i + 2 >= text.size() || !hex(text[i + 1]) || !hex(text[i + 2]))) return false;
    }
    return true;
}

// The initiation that asio calls with the suspended coroutine's completion handler. It carries its
// own copies of the opener and the sleep, so it needs nothing from the WebLogin but the shared
// State.
struct Wait {
    std::shared_ptr<WebLogin::State> state;
    std::string id;
    Brisko::LoginAttempt attempt;
    std::string url;
    std::optional<HostWindows::Window> anchor;
    WebLogin::Opener opener;
    WebLogin::Sleep sleep;

    template <typename Handler>
    void operator()(Handler handler) {
        // std::function needs a copyable target and the coroutine's handler can only be moved, so
        // the handler sits behind a shared_ptr.
        auto shared = std::make_shared<Handler>(std::move(handler));
        auto resume = [shared](std::exception_ptr failure, WebLogin::Result result) {
            auto executor = asio::get_associated_executor(*shared);
            // Posted, not called, so the coroutine never continues inside end(); receiveURL() can
            // go on to raise the window after ending the attempt.
            asio::post(executor, [shared, failure, result = std::move(result)]() mutable {
                std::move (*shared)(failure, std::move(result));
            });
        };
        // In one step: the waiter, the attempt and its id, then the browser.
        state->continuation = std::move(resume);
        state->attempt = attempt;
        state->attemptID = id;
        state->anchor = anchor;
        auto slot = asio::get_associated_cancellation_slot(*shared);
        if (slot.is_connected()) {
            // Ends the attempt inside the cancellation, so the task that
            // cancelled this one finds nothing pending once it has ended.
            std::weak_ptr<WebLogin::State> weak = state;
            slot.assign([weak, id = id](asio::cancellation_type) {
                if (auto strong = weak.lock()) strong->end(id, loginCancelled());
            });
        }
        // The browser opens only after State is filled, so even an immediate callback finds its
        // attempt. A throwing opener counts as one that returned false.
        bool opened = false;
        try {
            opened = opener(url);
        } catch (...) {}
        if (!opened) {
            state->end(id, std::make_exception_ptr(NativeException(NativeError::authenticationUnavailable)));
            return;
        }
        // A strong pointer here would keep State alive for as long as the sleep runs. A sleep that
        // throws, as on cancellation, leaves the task without touching the attempt.
        std::weak_ptr<WebLogin::State> weak = state;
        Task::Body wait = [weak, id = id, sleep = sleep]() -> asio::awaitable<void> {
            try {
                auto sleeping = sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(WebLogin::timeout));
                co_await std::move(sleeping);
            } catch (...) {
                co_return;
            }
            if (auto strong = weak.lock()) {
                strong->end(id, std::make_exception_ptr(NativeException(NativeError::authenticationTimedOut)));
            }
        };
        state->timeout = state->runtime.spawn(std::move(wait), std::make_shared<TaskContext>());
    }
};

// With this signature, a non-null exception_ptr is rethrown at the co_await and a null one yields
// the Result.
asio::awaitable<WebLogin::Result> awaitCallback(Wait wait) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, WebLogin::Result)>(
        std::move(wait), asio::use_awaitable);
}

}  // namespace

std::string WebLogin::openURL() { return std::string(Brisko::Brand::bundleId) + "://open"; }

bool WebLogin::openInBrowser(const std::string& url) {
    GError* error = nullptr;
    const gboolean launched = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
    if (error != nullptr) g_error_free(error);
    return launched != FALSE;
}

// Fills each empty option once, so the other methods call the opener, windows and sleep without
// checking them.
WebLogin::WebLogin(Runtime& runtime, Options options)
    : state_(std::make_shared<State>(runtime)), options_(std::move(options)) {
    if (!options_.opener) options_.opener = openInBrowser;
    if (!options_.windows) options_.windows = HostWindows::standard();
    if (!options_.sleep) {
        Runtime* background = &runtime;
        options_.sleep = [background](std::chrono::nanoseconds length) { return bootSleep(*background, length); };
    }
}

WebLogin::~WebLogin() {
    if (state_->timeout) state_->timeout->cancel();
}

bool WebLogin::pending() const { return state_->continuation != nullptr; }

asio::awaitable<WebLogin::Result> WebLogin::signIn(std::optional<HostWindows::Window> anchor, bool selectAccount) {
    if (state_->continuation) throw NativeException(NativeError::busy);
    Brisko::LoginAttempt attempt(selectAccount);
    std::string url = attempt.authorizeURL(options_.authOrigin);
    co_await checkCancellation();
    // Checked again because another signIn() may have started waiting if the co_await above
    // suspended.
    if (state_->continuation) throw NativeException(NativeError::busy);
    Wait wait{
        state_,        platform::UUID::random().toString(), std::move(attempt), std::move(url), anchor, options_.opener,
        options_.sleep};
    auto waiting = awaitCallback(std::move(wait));
    co_return co_await std::move(waiting);
}

// Builds the URL from the stored attempt and leaves the id and the running timeout alone, so
// opening the page again gives no extra time.
void WebLogin::reopen() {
    if (!state_->attempt || !state_->continuation) return;
    const std::string url = state_->attempt->authorizeURL(options_.authOrigin);
    bool opened = false;
    try {
        opened = options_.opener(url);
    } catch (...) {}
    if (!opened) throw NativeException(NativeError::authenticationUnavailable);
}

void WebLogin::receiveURL(std::string_view url) {
    if (url.size() > longestURL || !parsesAsURL(url)) return;
    auto& windows = *options_.windows;
    // An exact match: "://open/" with a trailing slash is not the open URL and goes on to be tried
    // as a callback.
    if (url == openURL()) {
        if (auto first = windows.firstWindow()) windows.present(*first);
        windows.activate();
        if (openHandler) openHandler();
        return;
    }
    if (!state_->attemptID || !state_->attempt) return;
    std::string code;
    try {
        code = state_->attempt->code(url);
    } catch (const Brisko::LoginAttemptError& error) {
        // Only a reported cancellation ends the attempt; other errors from code() leave it
        // waiting. The caught exception itself is what signIn() then raises.
        if (error.error() != Brisko::LoginError::cancelled) return;
        auto anchor = state_->anchor;
        if (state_->end(std::optional<std::string>(state_->attemptID), std::current_exception())) {
            if (anchor) windows.present(*anchor);
            windows.activate();
        }
        return;
    } catch (...) {
        return;
    }
    auto anchor = state_->anchor;
    // The verifier is read before end(), which destroys the attempt. Windows come forward only if
    // end() really finished it.
    Result result{std::move(code), state_->attempt->verifier()};
    if (state_->end(std::optional<std::string>(state_->attemptID), nullptr, std::move(result))) {
        if (anchor) windows.present(*anchor);
        windows.activate();
    }
}

}  // namespace Morvik
