#pragma once
// The command from the user interface to the host: one required operation
// and optional arguments, each operation reading only those it needs.
//
// Decoding is the standard one: the top level must be an object;
// `operation` must be one of the 33 raw values, letter for letter; every other
// member is read only when present and not null, and a present member of the
// wrong JSON type (a number for a boolean, a string that is not a UUID for
// `deviceID`, a non-string in `sites`) fails the whole request; keys that are
// not members are ignored. Every failure is one Brisko::DecodingError, which
// the C entry answers with "invalid_request".
//
// A plain value; the host never encodes one. `siteURL` is only carried here.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/UUID.h"

namespace Morvik {

struct HostAction {
    enum class Operation {
        appAdd,
        appRemove,
        siteAdd,
        siteRemove,
        siteManaged,
        siteCheck,
        siteOpen,
        status,
        analyticsView,
        analyticsInteraction,
        signIn,
        switchAccount,
        reopenSignIn,
        cancelSignIn,
        cancelOnboarding,
        signOut,
        admit,
        redeemPromo,
        setup,
        uninstall,
        connect,
        disconnect,
        settings,
        countryRouting,
        dismissRoutingNotice,
        restartComputer,
        devices,
        revoke,
        quit,
        openBilling,
        openSystemSettings,
        checkUpdates,
        update,
    };

    Operation operation = Operation::status;
    std::optional<std::string> screen;
    std::optional<std::string> onboardingStep;
    std::optional<std::string> analyticsAction;
    std::optional<std::string> analyticsPlacement;
    std::optional<std::string> analyticsState;
    std::optional<bool> analyticsActive;
    std::optional<bool> uiVisible;
    std::optional<bool> automatic;
    std::optional<std::string> promoCode;
    std::optional<std::string> language;
    std::optional<std::string> protocolMode;
    std::optional<bool> autoConnect;
    std::optional<bool> launchAtLogin;
    std::optional<bool> killSwitch;
    std::optional<bool> showTrafficSpeed;
    std::optional<bool> countryRouting;
    std::optional<std::string> siteURL;
    std::optional<std::string> appPath;
    std::optional<bool> enabled;
    std::optional<std::vector<std::string>> sites;
    std::optional<std::vector<std::string>> hosts;
    std::optional<platform::UUID> deviceID;

    // Raises Brisko::DecodingError.
    static HostAction fromJson(const nlohmann::json& json);
    // Parses the request bytes first; text that is not JSON is a
    // DecodingError of kind dataCorrupted.
    static HostAction decode(std::string_view bytes);
};

std::string_view toString(HostAction::Operation operation);
// Exact raw values only.
std::optional<HostAction::Operation> hostOperationFromString(std::string_view text);
// Every operation, in declaration order.
std::span<const HostAction::Operation> allHostOperations();

}  // namespace Morvik
