/*
 * Installs and removes the helper in coroutines that send registry calls and hashing to the pool,
 * and caches two registration statuses. install() registers the daemon, calls the setup service,
 * unregisters the daemon and polls the helper; uninstall() chooses between the service and a root
 * script by the daemon's status. Both share extensionState_, whose `activating` value turns a
 * second call away as busy. Once their work has begun, a failure is held until the state is
 * settled and a refresh started, then rethrown.
 */
#include "Morvik/SystemSetup.h"

#include <unistd.h>

#include <exception>
#include <system_error>
#include <utility>

#include "Brisko/Brand.h"
#include "Brisko/HelperCommand.h"
#include "Brisko/HelperControlSocket.h"
#include "Brisko/HelperRemoval.h"
#include "Brisko/HelperReply.h"
#include "Brisko/SetupIdentity.h"
#include "Morvik/Cancelled.h"
#include "Morvik/NativeError.h"
#include "Morvik/SystemRestart.h"
#include "platform/Sha256.h"

namespace Morvik {
namespace {

using namespace std::chrono_literals;

// requiresApproval counts as registered: the registry already has the entry, so
// registerSetupDaemon() does not register it again and uninstall() still unregisters it.
bool registered(SystemSetup::DaemonStatus status) {
    return status == SystemSetup::DaemonStatus::enabled || status == SystemSetup::DaemonStatus::requiresApproval;
}

}  // namespace

// self_ holds the raw `this` in a shared_ptr. Refresh tasks keep only a weak_ptr to it, which is
// how they notice that the object has been destroyed.
SystemSetup::SystemSetup(Runtime& runtime, Dependencies dependencies)
    : runtime_(&runtime), dependencies_(std::move(dependencies)), self_(std::make_shared<SystemSetup*>(this)) {
    auto& d = dependencies_;
    // Overwrites whatever bundle the caller put into `service`, so both always name the same one.
    d.service.bundle = d.bundle;
    const std::string plist(Brisko::SetupIdentity::plist);
    if (!d.validateSignature) {
        d.validateSignature = [] { Brisko::SetupIdentity::validateApplication(Brisko::SetupIdentity::ownTeam()); };
    }
    if (!d.daemonStatus) d.daemonStatus = [plist] { return platform::ServiceRegistry::status(plist); };
    if (!d.registerDaemon) d.registerDaemon = [plist] { platform::ServiceRegistry::registerDaemon(plist); };
    if (!d.unregisterDaemon) d.unregisterDaemon = [plist] { platform::ServiceRegistry::unregisterDaemon(plist); };
    if (!d.loginStatus) d.loginStatus = [] { return platform::LoginItem::status(); };
    if (!d.setLoginItem) {
        d.setLoginItem = [executable = d.bundle / "Contents/MacOS/Wrenfield"](bool enabled) {
            if (enabled) {
                platform::LoginItem::registerItem(executable);
            } else {
                platform::LoginItem::unregister();
            }
        };
    }
    if (!d.helperStatus) {
        // The reply is dropped; what counts is whether the exchange throws.
        d.helperStatus = [] {
            (void)Brisko::HelperControlSocket::exchange(Brisko::HelperCommand(Brisko::HelperCommand::Operation::status),
                                                        Brisko::Brand::helperSocket().string(), 0);
        };
    }
    if (!d.continuousClock) d.continuousClock = platform::Clock::boot();
    if (!d.administratorScript) {
        d.administratorScript = [runtime = runtime_](std::string script) {
            return runAdministratorScript(*runtime, std::move(script));
        };
    }
    // Has to come last: the refresh copies daemonStatus and loginStatus into its task, so both
    // must be filled by now.
    refreshStatus(true);
}

SystemSetup::~SystemSetup() {
    // Dropped before the cancel, so a refresh that still resumes fails to lock its weak_ptr and
    // leaves without touching the object.
    self_.reset();
    if (statusRefreshTask_) statusRefreshTask_->cancel();
}

// ---- the cached statuses

void SystemSetup::refreshStatus(bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (!force) {
        // The time is taken at the start and again when a result is applied, so the 30 s run from
        // the later one: an unforced call 29 s after it returns here, one at 30 s goes on.
        if (lastStatusRefresh_ && now - *lastStatusRefresh_ < refreshThrottle) return;
        if (statusRefreshTask_) return;
    }
    lastStatusRefresh_ = now;
    // Numbers each refresh so that a late one cannot overwrite a newer result: if 4 is still
    // reading when a forced call starts 5, 4 finds 5 here and drops its statuses.
    const auto generation = ++statusRefreshGeneration_;
    if (statusRefreshTask_) statusRefreshTask_->cancel();
    std::weak_ptr<SystemSetup*> weak = self_;
    Runtime* runtime = runtime_;
    // Captures copies of the two readers and no `this`, because the read on the pool may outlast
    // the object.
    Task::Body body = [weak, generation, runtime, daemon = dependencies_.daemonStatus,
                       login = dependencies_.loginStatus]() -> asio::awaitable<void> {
        auto read = [daemon, login] { return std::make_pair(daemon(), login()); };
        auto statuses = co_await runtime->blocking(std::move(read));
        auto held = weak.lock();
        if (!held) co_return;
        SystemSetup& setup = **held;
        if (setup.statusRefreshGeneration_ != generation) co_return;
        setup.cachedDaemonStatus_ = statuses.first;
        setup.cachedMainAppStatus_ = statuses.second;
        setup.lastStatusRefresh_ = std::chrono::steady_clock::now();
        // Lets the next unforced refresh through, which otherwise stops while a task is held.
        setup.statusRefreshTask_.reset();
        // Only `unknown` is replaced, so a refresh never disturbs a running operation or the
        // outcome of a finished one.
        if (setup.extensionState_ == ExtensionState::unknown && statuses.first == DaemonStatus::requiresApproval)
            setup.extensionState_ = ExtensionState::approvalRequired;
    };
    statusRefreshTask_ = runtime_->spawn(std::move(body), std::make_shared<TaskContext>());
}

std::string SystemSetup::setupState() {
    refreshStatus(false);
    // An enabled daemon answers "ready" whatever extensionState_ holds.
    if (cachedDaemonStatus_ == DaemonStatus::enabled) return "ready";
    return std::string(toString(extensionState_));
}

bool SystemSetup::daemonEnabled() {
    refreshStatus(false);
    return cachedDaemonStatus_ == DaemonStatus::enabled;
}

bool SystemSetup::launchAtLoginEnabled() {
    refreshStatus(false);
    return cachedMainAppStatus_ == LoginStatus::enabled;
}

bool SystemSetup::loginApprovalRequired() {
    refreshStatus(false);
    return cachedMainAppStatus_ == LoginStatus::requiresApproval;
}

// ---- registration, install and removal

asio::awaitable<void> SystemSetup::registerSetupDaemon() {
    std::exception_ptr failure;
    try {
        if (!SetupClient::isInstalledBundle(dependencies_.bundle))
            throw NativeException(NativeError::installationRequired);
        try {
            dependencies_.validateSignature();
        } catch (...) {
            throw NativeException(NativeError::setupSignatureInvalid);
        }
        // Copied into each blocking() call, not moved, since up to three reads use it.
        auto statusOf = [read = dependencies_.daemonStatus] { return read(); };
        auto status = co_await runtime_->blocking(statusOf);
        if (!registered(status)) {
            // The error is carried out of the handler because co_await is not allowed inside a
            // catch block, and the second status read needs it.
            std::exception_ptr refused;
            auto registering = [registerDaemon = dependencies_.registerDaemon] { registerDaemon(); };
            try {
                co_await runtime_->blocking(std::move(registering));
            } catch (...) {
                refused = std::current_exception();
            }
            if (refused) {
                auto again = co_await runtime_->blocking(statusOf);
                // Someone registered it meanwhile: the failure says nothing.
                if (!registered(again)) std::rethrow_exception(refused);
            }
        }
        // Read again even after a successful registration: a registered daemon may still wait for
        // approval, and only `enabled` lets the caller go on.
        status = co_await runtime_->blocking(statusOf);
        if (status == DaemonStatus::requiresApproval) {
            extensionState_ = ExtensionState::approvalRequired;
            throw NativeException(NativeError::approvalRequired);
        }
        if (status != DaemonStatus::enabled) {
            extensionState_ = ExtensionState::failed;
            throw NativeException(NativeError::setupFailed);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    refreshStatus(true);
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> SystemSetup::install() {
    if (extensionState_ == ExtensionState::activating) throw NativeException(NativeError::busy);
    // No suspension lies between the check and this line, so on the main thread two calls cannot
    // both get past it.
    extensionState_ = ExtensionState::activating;
    std::exception_ptr failure;
    try {
        auto registering = registerSetupDaemon();
        co_await std::move(registering);
        auto calling = SetupClient::perform(*runtime_, dependencies_.service, "install");
        co_await std::move(calling);
        // The daemon serves only the service call above, so it goes before the wait for the
        // helper. If unregistering throws, the whole installation counts as failed although the
        // service has finished.
        auto unregistering = [unregisterDaemon = dependencies_.unregisterDaemon] { unregisterDaemon(); };
        co_await runtime_->blocking(std::move(unregistering));
        co_await checkCancellation();
        // The deadline is checked before each attempt; one attempt may last
        // as long as the exchange's own socket timeout.
        const auto& clock = *dependencies_.continuousClock;
        const auto deadline = clock.now() + dependencies_.helperWait;
        for (;;) {
            // With the defaults and attempts that fail at once, tries run at 0, 0.25 and so on up
            // to 9.75 s, 40 in all, and the check at 10 s throws. A zero helperWait allows no
            // attempt.
            if (clock.now() >= deadline) throw NativeException(NativeError::serviceUnavailable);
            // An exception becomes false, so a helper that does not answer yet means another try
            // and does not end the installation.
            auto attempt = [exchange = dependencies_.helperStatus] {
                try {
                    exchange();
                    return true;
                } catch (...) {
                    return false;
                }
            };
            if (co_await runtime_->blocking(std::move(attempt))) break;
            co_await runtime_->sleep(dependencies_.helperRetry);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // registerSetupDaemon() may have set approvalRequired just before it threw; overwriting
        // that would hide that the user's approval is what is awaited.
        if (extensionState_ != ExtensionState::approvalRequired) extensionState_ = ExtensionState::failed;
        refreshStatus(true);
        std::rethrow_exception(failure);
    }
    extensionState_ = ExtensionState::ready;
    refreshStatus(true);
}

asio::awaitable<void> SystemSetup::uninstall() {
    if (extensionState_ == ExtensionState::activating) throw NativeException(NativeError::busy);
    if (!SetupClient::isInstalledBundle(dependencies_.bundle)) throw NativeException(NativeError::installationRequired);
    try {
        dependencies_.validateSignature();
    } catch (...) {
        throw NativeException(NativeError::setupSignatureInvalid);
    }
    // Cannot be `activating`, which was refused above, so restoring it never leaves the object
    // busy.
    const auto previous = extensionState_;
    extensionState_ = ExtensionState::activating;
    std::exception_ptr failure;
    try {
        auto statusOf = [read = dependencies_.daemonStatus] { return read(); };
        // A successful install() has unregistered the daemon, so a usual removal takes the script
        // below; the service is used when the daemon is still enabled, for instance after an
        // installation that failed late.
        if (co_await runtime_->blocking(statusOf) == DaemonStatus::enabled) {
            auto calling = SetupClient::perform(*runtime_, dependencies_.service, "uninstall");
            co_await std::move(calling);
        } else {
            const auto owner = dependencies_.owner.value_or(::getuid());
            auto script = Brisko::HelperRemoval::plan(owner, false);
            auto running = dependencies_.administratorScript(std::move(script));
            co_await std::move(running);
        }
        // Checked after either road: a daemon in requiresApproval goes through the script and yet
        // still has an entry to remove.
        if (registered(co_await runtime_->blocking(statusOf))) {
            auto unregistering = [unregisterDaemon = dependencies_.unregisterDaemon] { unregisterDaemon(); };
            co_await runtime_->blocking(std::move(unregistering));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A dismissed password prompt arrives as Cancelled: a state that was `ready` becomes
        // `ready` again, while any other error gives `failed`.
        extensionState_ = isCancellation(failure) ? previous : ExtensionState::failed;
        refreshStatus(true);
        std::rethrow_exception(failure);
    }
    extensionState_ = ExtensionState::unknown;
    refreshStatus(true);
}

asio::awaitable<void> SystemSetup::setLaunchAtLogin(bool enabled) {
    std::exception_ptr failure;
    auto change = [set = dependencies_.setLoginItem, enabled] { set(enabled); };
    try {
        co_await runtime_->blocking(std::move(change));
    } catch (...) {
        failure = std::current_exception();
    }
    // Shows the switch at once, before the refresh has read anything. The refresh then puts the
    // registry's answer in its place, which may be requiresApproval.
    if (!failure) cachedMainAppStatus_ = enabled ? LoginStatus::enabled : LoginStatus::notRegistered;
    refreshStatus(true);
    if (failure) std::rethrow_exception(failure);
}

// ---- the installed helper's files

bool SystemSetup::isHelperInstalled() {
    std::error_code error;
    const auto helper = Brisko::Brand::helperInstall() / "Sentrel";
    // access() with X_OK also succeeds on a directory that may be searched, hence the regular-file
    // test. The error_code overloads make an unreadable path answer false and not throw.
    return ::access(helper.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(helper, error) &&
           std::filesystem::exists(Brisko::Brand::daemonPath(), error);
}

asio::awaitable<bool> SystemSetup::helperUpdateRequired(Runtime& runtime, std::filesystem::path bundle) {
    const auto resources = bundle / "Contents/Resources";
    std::error_code error;
    // With no resources directory there is nothing to compare, and the answer is that an update is
    // required.
    if (!std::filesystem::is_directory(resources, error)) co_return true;
    auto compare = [resources] {
        for (const char* name : {"Sentrel", "vpn-plovek"}) {
            try {
                // A file that cannot be hashed on either side, such as a helper that was never
                // installed, throws and counts as different. One mismatch is enough, so the second
                // name is then not read.
                const auto own = platform::sha256File(resources / "Helper" / name);
                const auto installed = platform::sha256File(Brisko::Brand::helperInstall() / name);
                if (own != installed) return true;
            } catch (...) {
                return true;
            }
        }
        return false;
    };
    co_return co_await runtime.blocking(std::move(compare));
}

}  // namespace Morvik
