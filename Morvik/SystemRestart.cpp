#include "Morvik/SystemRestart.h"

#include "Morvik/Cancelled.h"
#include "Morvik/NativeError.h"
#include "platform/AdministratorScript.h"
#include "platform/SystemReboot.h"

namespace Morvik {

asio::awaitable<void> runAdministratorScript(Runtime& runtime, std::string script) {
    auto job = [script = std::move(script)] { return platform::runAdministratorScript(script); };
    const auto outcome = co_await runtime.blocking(std::move(job));
    if (outcome == platform::AdministratorScriptOutcome::dismissed) throw Cancelled();
    if (outcome != platform::AdministratorScriptOutcome::succeeded) throw NativeException(NativeError::setupFailed);
}

asio::awaitable<void> SystemRestart::sendRestartEvent(Runtime& runtime) {
    auto job = [] { return platform::requestReboot(); };
    const bool handedOver = co_await runtime.blocking(std::move(job));
    if (!handedOver) throw NativeException(NativeError::serviceUnavailable);
}

SystemRestart SystemRestart::system(Runtime& runtime) {
    return SystemRestart{[&runtime]() { return sendRestartEvent(runtime); }};
}

}  // namespace Morvik
