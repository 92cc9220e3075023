#pragma once
// The browser part of signing in, and the handler of the app's own URLs.
//
// signIn() makes a sign-in attempt (authorization code with PKCE, a state
// and a nonce), opens its authorization page with the opener and waits for
// the callback URL; it returns the code with the attempt's verifier. One
// attempt at a time: a second signIn while one waits raises busy and leaves
// the first alone. An attempt ends exactly once, with the first of: a valid
// callback, a callback that reports an error (LoginError cancelled), the
// 180 s timeout (authenticationTimedOut, on the boot-time clock, so time
// asleep counts), an opener that fails (authenticationUnavailable) or the
// caller's cancellation. A cancelled caller's attempt ends inside the
// cancellation itself, so whoever cancelled it finds no attempt pending once
// the caller's task has ended. Timeouts and cancellations carry their
// attempt's id and have no effect on a later attempt.
//
// receiveURL() takes a URL delivered to the app: longer than 8192 bytes,
// unparsable, or a callback that is not the pending attempt's (another
// scheme, host, path or state, no code) is ignored and the attempt keeps
// waiting. Exactly "com.velkovpn.desktop://open" brings the app forward and
// calls `openHandler`; it never ends an attempt.
//
// Thread safety: main thread only; the waits resume there. The Runtime must
// outlive the object. No URL, code, state or verifier is ever logged.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "Morvik/HostWindows.h"
#include "Morvik/Runtime.h"

namespace Morvik {

class WebLogin {
public:
    struct Result {
        std::string code;
        std::string verifier;
    };
    // Opens the URL in the user's browser; false when it cannot.
    using Opener = std::function<bool(const std::string& url)>;
    using Sleep = std::function<asio::awaitable<void>(std::chrono::nanoseconds)>;

    struct Options {
        // The account service's origin (Brand's in the product).
        std::string authOrigin;
        // Empty: the desktop's default handler for the URL, through GIO.
        Opener opener;
        // Empty: the process's GTK windows.
        std::shared_ptr<HostWindows> windows;
        // Empty: a timer on the boot-time clock on the runtime's background loop.
        Sleep sleep;
    };

    static constexpr std::chrono::seconds timeout{180};
    static constexpr std::size_t longestURL = 8192;
    // The bundle identifier followed by "://open".
    static std::string openURL();
    // GIO's default-URI launcher: no shell, the URL as one argument.
    static bool openInBrowser(const std::string& url);

    WebLogin(Runtime& runtime, Options options);
    ~WebLogin();
    WebLogin(const WebLogin&) = delete;
    WebLogin& operator=(const WebLogin&) = delete;

    asio::awaitable<Result> signIn(std::optional<HostWindows::Window> anchor, bool selectAccount);
    // Opens the pending attempt's page again (same state, verifier and
    // nonce); nothing without one. Raises authenticationUnavailable when the
    // opener fails; the attempt stays pending either way.
    void reopen();
    void receiveURL(std::string_view url);

    bool pending() const;
    HostWindows& windows() { return *options_.windows; }

    // Called after the open URL brought the app forward.
    std::function<void()> openHandler;

    struct State;

private:
    std::shared_ptr<State> state_;
    Options options_;
};

}  // namespace Morvik
