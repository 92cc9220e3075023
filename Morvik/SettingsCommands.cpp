// The settings command: language, protocol mode, kill switch, automatic
// connection, traffic speed and launch at login.
//
// A refused request must leave the settings as they were, in memory and on
// disk: every value is checked before anything happens, and the plain
// settings are applied to a copy of the preferences that is adopted only
// once it has been saved. The kill-switch steps keep their own saves, in
// their order, since the system has already changed when they save.
#include <exception>
#include <string>
#include <utility>

#include "Brisko/DiagnosticLog.h"
#include "Brisko/HelperControlError.h"
#include "Morvik/AppCoordinator.h"
#include "Morvik/ControlFailure.h"
#include "Morvik/NativeError.h"

namespace Morvik {

namespace {

bool allowedLanguage(const std::string& language) { return language == "ru" || language == "en"; }

bool allowedProtocolMode(const std::string& mode) { return mode == "auto" || mode == "wireguard" || mode == "vless"; }

// The settings that are only stored, onto a copy of the current preferences.
AppPreferences withStoredSettings(AppPreferences copy, const HostAction& action) {
    if (action.language) copy.language = *action.language;
    if (action.protocolMode) copy.protocolMode = *action.protocolMode;
    if (action.autoConnect) copy.autoConnect = *action.autoConnect;
    if (action.showTrafficSpeed) copy.showTrafficSpeed = *action.showTrafficSpeed;
    return copy;
}

bool isBusy(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const NativeException& error) {
        return error.error() == NativeError::busy;
    } catch (...) {
        return false;
    }
}

// The code a failed disarm is recorded with.
std::string disarmCode(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Brisko::HelperControlException& error) {
        return std::string(Brisko::toString(error.error()));
    } catch (...) {
        return AppCoordinator::errorCode(failure);
    }
}

}  // namespace

asio::awaitable<void> AppCoordinator::changeSettings(HostAction action) {
    if (action.language && !allowedLanguage(*action.language)) {
        throw ControlException(ControlFailure::invalid_request);
    }
    if (action.protocolMode && !allowedProtocolMode(*action.protocolMode)) {
        throw ControlException(ControlFailure::invalid_request);
    }

    if (action.killSwitch == true) {
        pendingKillSwitchAccount.reset();
        std::exception_ptr failure;
        try {
            auto activating = setup->activateExtension();
            co_await std::move(activating);
        } catch (const NativeException& error) {
            if (error.error() != NativeError::approvalRequired) throw;
            failure = std::current_exception();
        }
        if (failure) {
            // The switch is turned on once the user approves the extension.
            if (credential) pendingKillSwitchAccount = credential->userID;
            std::rethrow_exception(failure);
        }
        auto enabling = login->enableKillSwitch(*this);
        co_await std::move(enabling);
    } else if (action.killSwitch == false) {
        pendingKillSwitchAccount.reset();
        auto checking = setup->isFilterEnabled();
        const bool filterOn = co_await std::move(checking);
        if (filterOn) {
            if (identity) {
                std::exception_ptr failure;
                try {
                    auto disarming = network->disarmProtection(identity->id);
                    co_await std::move(disarming);
                } catch (...) {
                    failure = std::current_exception();
                }
                // The tunnel is changing: the filter stays as it is.
                if (failure && isBusy(failure)) std::rethrow_exception(failure);
                if (failure) {
                    const std::string code = disarmCode(failure);
                    Brisko::DiagnosticFields fields;
                    fields.action = "settings";
                    fields.code = code;
                    Brisko::DiagnosticLog::shared().record(Brisko::DiagnosticEvent::stateChanged, fields);
                }
            }
            auto turningOff = setProtectionFilter(false);
            co_await std::move(turningOff);
        } else if (setup->extensionBundled() || state.protectionActive == true) {
            state.protectionActive = false;
        }
        AppPreferences off = preferences;
        off.killSwitch = false;
        off.save(defaults_);
        preferences = std::move(off);
    }

    if (action.launchAtLogin) {
        auto registering = setup->setLaunchAtLogin(*action.launchAtLogin);
        co_await std::move(registering);
    }
    // Built after the last wait, so a change another action made meanwhile
    // is kept.
    AppPreferences copy = withStoredSettings(preferences, action);
    copy.save(defaults_);
    preferences = std::move(copy);
}

asio::awaitable<void> AppCoordinator::setProtectionFilter(bool enabled) {
    auto changing = setup->setFilterEnabled(enabled);
    co_await std::move(changing);
    if (setup->extensionBundled()) {
        state.protectionActive = enabled;
    } else if (!enabled && state.protectionActive == true) {
        state.protectionActive = false;
    }
}

}  // namespace Morvik
