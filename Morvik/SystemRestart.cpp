/*
 * Runs two blocking platform calls, an administrator script and a restart request, on the
 * runtime's pool and turns their outcomes into exceptions or a plain return. The confirmation
 * callback travels into the pool job together with the request. SystemRestart::system() binds both
 * into one `request` for later use.
 */
#include "Morvik/SystemRestart.h"

#include "Morvik/Cancelled.h"
#include "Morvik/NativeError.h"
#include "Morvik/RestartConfirmation.h"
#include "platform/AdministratorScript.h"
#include "platform/SystemReboot.h"

namespace Morvik {

asio::awaitable<void> runAdministratorScript(Runtime& runtime, std::string script) {
    auto job = [script = std::move(script)] { return platform::runAdministratorScript(script); };
    const auto outcome = co_await runtime.blocking(std::move(job));
    if (outcome == platform::AdministratorScriptOutcome::dismissed) throw Cancelled();
    if (outcome != platform::AdministratorScriptOutcome::succeeded) throw NativeException(NativeError::setupFailed);
}

asio::awaitable<void> SystemRestart::sendRestartEvent(Runtime& runtime, platform::RebootConfirmation confirm) {
    auto job = [confirm = std::move(confirm)] { return platform::requestReboot(confirm); };
    const auto outcome = co_await runtime.blocking(std::move(job));
    if (outcome == platform::RebootOutcome::failed) throw NativeException(NativeError::serviceUnavailable);
}

platform::RebootConfirmation SystemRestart::askOnScreen(bool russian) {
    return [russian](const std::vector<platform::RebootBlocker>& blockers) {
        return RestartConfirmation::ask(russian, blockers);
    };
}

SystemRestart SystemRestart::system(Runtime& runtime, bool russian) {
    // The lambda is no coroutine itself: sendRestartEvent() keeps the callback in its own frame,
    // so `runtime` alone must outlive the awaitable.
    return SystemRestart{[&runtime, russian]() { return sendRestartEvent(runtime, askOnScreen(russian)); }};
}

}  // namespace Morvik
