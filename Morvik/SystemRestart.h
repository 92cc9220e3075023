#pragma once
// Two small services that reach outside the app with the user's consent:
//
// - runAdministratorScript() runs a shell script as root once the user has
//   given an administrator's password (platform/AdministratorScript.h). A
//   dismissed prompt ends with Cancelled, every other failure with
//   NativeException(setupFailed); the script's output is never kept.
// - SystemRestart asks the system to restart the computer; `request` fails
//   with NativeException(serviceUnavailable) when the request cannot be
//   handed over. Whether the machine then restarts is not reported.
//
// Both block one worker of the runtime's pool and never the main thread; the
// administrator script has no time limit of its own (the prompt waits for
// the user). Thread safety: coroutines awaited from any executor; the
// Runtime must outlive them.
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "Morvik/Runtime.h"

namespace Morvik {

asio::awaitable<void> runAdministratorScript(Runtime& runtime, std::string script);

struct SystemRestart {
    std::function<asio::awaitable<void>()> request;

    // The coordinator's restart: sendRestartEvent() on the pool.
    static SystemRestart system(Runtime& runtime);
    static asio::awaitable<void> sendRestartEvent(Runtime& runtime);
};

}  // namespace Morvik
