#pragma once
// One call of the setup service, the outside component that installs and
// removes the privileged helper: perform("install" | "uninstall") sends the
// operation with the app's version over the XPC layer and turns every way
// the call can end into exactly one outcome.
//
// - Refusals before anything is sent: a running bundle that is not the
//   installed app (installationRequired); an unreadable own team
//   (HelperControlException untrustedPeer, unchanged); a caller already
//   cancelled (Cancelled).
// - The service must be signed as "com.velkovpn.desktop.setup" by the app's
//   own team and run as root; any other peer, a refused or broken
//   connection, or a reply outside the interface is serviceUnavailable. An
//   app that runs as a user cannot read a root service's executable, so it
//   holds a root service to what the helper's clients check instead: uid 0,
//   at exactly its socket, in a folder only root can write (platform/Xpc.h).
// - Its reply: none is success, "busy" busy, "serviceUnavailable"
//   serviceUnavailable, any other text setupFailed. No reply within the
//   timeout (120 s) is setupTimedOut; a reply after that changes nothing.
// - A caller cancelled while waiting resumes at once with Cancelled; the
//   service may still carry the call out.
//
// Thread safety: perform() from main-thread coroutines of the runtime. The
// call itself runs on a thread of its own and the timer on the runtime's
// background context; they meet the caller's cancellation in one gate,
// under its lock, which resumes the caller once, outside the lock, on the
// caller's executor.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "Morvik/Runtime.h"

namespace Morvik {

class SetupClient {
public:
    struct Settings {
        // The running app's bundle.
        std::filesystem::path bundle;
        // The service's socket: xpcSocketPath(SetupIdentity::service) when
        // empty.
        std::filesystem::path socketPath;
        std::chrono::nanoseconds timeout = std::chrono::seconds(120);
        // The user the service runs as.
        std::optional<uid_t> serviceUID = 0;
        // SetupIdentity::ownTeam when empty.
        std::function<std::string()> ownTeam;
    };

    static asio::awaitable<void> perform(Runtime& runtime, Settings settings, std::string operation);

    // Whether the bundle is the installed app: both paths resolved, compared
    // whole.
    static bool isInstalledBundle(const std::filesystem::path& bundle);
};

}  // namespace Morvik
