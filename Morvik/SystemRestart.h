#pragma once
// Two small services that reach outside the app with the user's consent:
//
// - runAdministratorScript() runs a shell script as root once the user has
//   given an administrator's password (platform/AdministratorScript.h). A
//   dismissed prompt ends with Cancelled, every other failure with
//   NativeException(setupFailed); the script's output is never kept.
// - SystemRestart asks the desktop session to restart the computer, as its
//   own end-session dialog does, or, without a session manager, asks the
//   user first and then logind (platform/SystemReboot.h); `request` fails
//   with NativeException(serviceUnavailable) when nothing takes the
//   request. Whether the machine then restarts, or the user says no, is not
//   reported.
//
// Both block one worker of the runtime's pool and never the main thread; the
// administrator script has no time limit of its own (the prompt waits for
// the user). Thread safety: coroutines awaited from any executor; the
// Runtime must outlive them.
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "Morvik/Runtime.h"
#include "platform/SystemReboot.h"

namespace Morvik {

asio::awaitable<void> runAdministratorScript(Runtime& runtime, std::string script);

struct SystemRestart {
    std::function<asio::awaitable<void>()> request;

    // The coordinator's restart: sendRestartEvent() on the pool, with the
    // app's own question (RestartConfirmation) in the user's language.
    static SystemRestart system(Runtime& runtime, bool russian);
    static asio::awaitable<void> sendRestartEvent(Runtime& runtime, platform::RebootConfirmation confirm);
    static platform::RebootConfirmation askOnScreen(bool russian);
};

}  // namespace Morvik
