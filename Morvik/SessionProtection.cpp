/*
 * Reads, checks and rewrites the filter configuration through a Store of two callables. The
 * operations that switch, query or install the filter begin with load(), test the result with
 * isOurs and save only if the stored state has to change. Saves go through
 * saveFilterConfiguration, which reads the configuration back to confirm the result. Pool jobs
 * capture copies of the callables and the Runtime pointer rather than this object, so they can go
 * on after the waiting coroutine has ended.
 */
#include "Morvik/SessionProtection.h"

#include <memory>
#include <utility>

#include "Brisko/Brand.h"
#include "Brisko/DiagnosticLog.h"
#include "Brisko/FilterStore.h"
#include "Morvik/CancellableWait.h"
#include "Morvik/NativeError.h"

namespace Morvik {
namespace {

platform::FilterConfiguration ours(bool enabled) { return Brisko::FilterStore::ours(enabled); }

}  // namespace

SessionProtection::Store SessionProtection::Store::system() {
    // The document is root's: the change goes through the guard, which
    // keeps it, and is recorded here.
    return Store{[] { return platform::NetworkExtensionPreferences::loadFilter(); },
                 [](const platform::FilterConfiguration& c) {
                     // A configuration naming another provider is refused before the guard is
                     // asked; past this check only the enabled flag is passed on.
                     if (!Brisko::FilterStore::isOurs(c))
                         throw platform::NetworkExtensionError("The configuration is invalid.");
                     Brisko::FilterStore::setFilterEnabled(c.enabled);
                     Brisko::DiagnosticFields fields;
                     fields.code = c.enabled ? "contentFilterEnabled" : "contentFilterDisabled";
                     Brisko::DiagnosticLog::shared().record(Brisko::DiagnosticEvent::nativeStage, fields);
                 }};
}

std::string SessionProtection::guardIdentifier() { return std::string(Brisko::Brand::bundleId) + ".guard"; }

bool SessionProtection::isOurs(const std::optional<platform::FilterConfiguration>& configuration) {
    // A missing configuration, or one without a provider section, counts as not ours, so callers
    // may dereference the optional once this returns true.
    return configuration && configuration->providerConfiguration &&
           configuration->providerConfiguration->filterPacketProviderBundleIdentifier == guardIdentifier();
}

bool SessionProtection::extensionBundled(const std::filesystem::path& bundle) {
    std::error_code error;
    // symlink_status does not follow a final link, so a dangling link still counts as present; the
    // error_code overload keeps a failed lookup from throwing.
    const auto path = bundle / "Contents/Library/SystemExtensions" / (guardIdentifier() + ".systemextension");
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

SessionProtection::SessionProtection(Runtime& runtime, const std::filesystem::path& bundle, Store store)
    : runtime_(&runtime), extensionPresent_(extensionBundled(bundle)), store_(std::move(store)) {}

asio::awaitable<void> SessionProtection::activateExtension(SessionProtectionActivation& activation) {
    if (!extensionPresent_) throw NativeException(NativeError::approvalRequired);
    co_await activation.activate();
}

asio::awaitable<std::optional<platform::FilterConfiguration>> SessionProtection::load() {
    // The result lives on the heap because the operation may write it after a cancelled caller's
    // frame is gone.
    auto loaded = std::make_shared<std::optional<platform::FilterConfiguration>>();
    Runtime* runtime = runtime_;
    CancellableWait::Operation operation = [runtime, load = store_.load, loaded]() -> asio::awaitable<void> {
        auto job = [load] { return load(); };
        *loaded = co_await runtime->blocking(std::move(job));
    };
    auto waiting = CancellableWait::run(*runtime_, std::move(operation));
    co_await std::move(waiting);
    co_return *loaded;
}

asio::awaitable<void> SessionProtection::saveFilterConfiguration(bool enabled) {
    auto reloaded = std::make_shared<std::optional<platform::FilterConfiguration>>();
    const auto wanted = ours(enabled);
    Runtime* runtime = runtime_;
    Store store = store_;
    CancellableWait::Operation operation = [runtime, store, wanted, reloaded]() -> asio::awaitable<void> {
        // Save and reload share one job, so the check below judges what the store holds after the
        // write, not what was asked for.
        auto job = [store, wanted] {
            store.save(wanted);
            return store.load();
        };
        *reloaded = co_await runtime->blocking(std::move(job));
    };
    CancellableWait::Operation undo;
    // Only a switch-on gets an undo; an abandoned switch-off is left in place.
    if (enabled) {
        // The caller gave up on a switch-on that then took effect: turn it off.
        undo = [runtime, store]() -> asio::awaitable<void> {
            auto job = [store] { store.save(ours(false)); };
            co_await runtime->blocking(std::move(job));
        };
    }
    auto waiting = CancellableWait::run(*runtime_, std::move(operation), std::move(undo));
    co_await std::move(waiting);
    // With enabled true, a reload that finds nothing or finds enabled false both end here.
    if (!*reloaded || (*reloaded)->enabled != enabled) throw NativeException(NativeError::serviceUnavailable);
}

asio::awaitable<void> SessionProtection::setFilterEnabled(bool enabled) {
    if (!extensionPresent_) {
        // Without the extension, switching off succeeds with nothing to do, while switching on
        // cannot be honoured.
        if (enabled) throw NativeException(NativeError::approvalRequired);
        co_return;
    }
    auto current = co_await load();
    const bool mine = isOurs(current);
    if (!enabled && !mine) co_return;  // a foreign configuration is never turned off
    // Ours and already on, asked for on: nothing is saved. Foreign or missing, asked for on: mine
    // is false, so execution reaches the save.
    if (mine && current->enabled == enabled) co_return;
    co_await saveFilterConfiguration(enabled);
}

asio::awaitable<bool> SessionProtection::isFilterEnabled() {
    if (!extensionPresent_) co_return false;
    auto current = co_await load();
    // A foreign filter that is enabled still reports false.
    co_return isOurs(current) && current->enabled;
}

asio::awaitable<void> SessionProtection::installFilterConfiguration() {
    auto current = co_await load();
    // An existing configuration of ours keeps its enabled state; otherwise ours is stored switched
    // off.
    if (isOurs(current)) co_return;
    co_await saveFilterConfiguration(false);
}

}  // namespace Morvik
