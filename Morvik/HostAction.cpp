/*
 * Decodes a JSON request into a HostAction and translates operations to and from their text names.
 * One table drives both directions and the list of operations. decode() parses the bytes and hands
 * the document to fromJson(), which resolves the operation through the table before it reads the
 * optional members.
 */
#include "Morvik/HostAction.h"

#include <array>
#include <utility>

#include "Brisko/ModelJson.h"

namespace Morvik {
namespace {

using Op = HostAction::Operation;

// Each operation needs one row here, and the stated size must match the rows. An extra row does
// not compile, but a missing one would leave a zero value with an empty name, which the text ""
// would then match.
constexpr std::array<std::pair<Op, std::string_view>, 33> names{{
    {Op::appAdd, "appAdd"},
    {Op::appRemove, "appRemove"},
    {Op::siteAdd, "siteAdd"},
    {Op::siteRemove, "siteRemove"},
    {Op::siteManaged, "siteManaged"},
    {Op::siteCheck, "siteCheck"},
    {Op::siteOpen, "siteOpen"},
    {Op::status, "status"},
    {Op::analyticsView, "analyticsView"},
    {Op::analyticsInteraction, "analyticsInteraction"},
    {Op::signIn, "signIn"},
    {Op::switchAccount, "switchAccount"},
    {Op::reopenSignIn, "reopenSignIn"},
    {Op::cancelSignIn, "cancelSignIn"},
    {Op::cancelOnboarding, "cancelOnboarding"},
    {Op::signOut, "signOut"},
    {Op::admit, "admit"},
    {Op::redeemPromo, "redeemPromo"},
    {Op::setup, "setup"},
    {Op::uninstall, "uninstall"},
    {Op::connect, "connect"},
    {Op::disconnect, "disconnect"},
    {Op::settings, "settings"},
    {Op::countryRouting, "countryRouting"},
    {Op::dismissRoutingNotice, "dismissRoutingNotice"},
    {Op::restartComputer, "restartComputer"},
    {Op::devices, "devices"},
    {Op::revoke, "revoke"},
    {Op::quit, "quit"},
    {Op::openBilling, "openBilling"},
    {Op::openSystemSettings, "openSystemSettings"},
    {Op::checkUpdates, "checkUpdates"},
    {Op::update, "update"},
}};

// Built from the table at compile time, so the two cannot drift apart. It has static storage,
// which keeps the span from allHostOperations() valid for the whole run.
constexpr auto cases = [] {
    std::array<Op, names.size()> all{};
    for (std::size_t i = 0; i < names.size(); ++i) all[i] = names[i].first;
    return all;
}();

}  // namespace

std::string_view toString(HostAction::Operation operation) {
    for (const auto& [value, name] : names) {
        if (value == operation) return name;
    }
    // Reached by a value without a row. Such an operation would be written as "status" and read
    // back as Op::status, with no error to show the loss.
    return "status";
}

// The match is exact and case-sensitive: "signIn" is found, "signin" gives nullopt.
std::optional<HostAction::Operation> hostOperationFromString(std::string_view text) {
    for (const auto& [value, name] : names) {
        if (name == text) return value;
    }
    return std::nullopt;
}

std::span<const HostAction::Operation> allHostOperations() { return cases; }

HostAction HostAction::fromJson(const nlohmann::json& json) {
    Brisko::modeljson::ObjectReader reader(json);
    HostAction action;
    auto operation = reader.required<std::string>("operation");
    auto known = hostOperationFromString(operation);
    if (!known) {
        throw Brisko::DecodingError(Brisko::DecodingError::Kind::dataCorrupted, {"operation"},
                                    "Cannot initialize Operation from invalid String value " + operation);
    }
    action.operation = *known;
    // Members are not checked against the operation: a "connect" that carries a siteURL decodes
    // with both set, and a "siteAdd" without one decodes too. Code acting on the result has to
    // test the members it needs.
    action.screen = reader.optional<std::string>("screen");
    action.onboardingStep = reader.optional<std::string>("onboardingStep");
    action.analyticsAction = reader.optional<std::string>("analyticsAction");
    action.analyticsPlacement = reader.optional<std::string>("analyticsPlacement");
    action.analyticsState = reader.optional<std::string>("analyticsState");
    action.analyticsActive = reader.optional<bool>("analyticsActive");
    action.uiVisible = reader.optional<bool>("uiVisible");
    action.automatic = reader.optional<bool>("automatic");
    action.promoCode = reader.optional<std::string>("promoCode");
    action.language = reader.optional<std::string>("language");
    action.protocolMode = reader.optional<std::string>("protocolMode");
    action.autoConnect = reader.optional<bool>("autoConnect");
    action.launchAtLogin = reader.optional<bool>("launchAtLogin");
    action.killSwitch = reader.optional<bool>("killSwitch");
    action.showTrafficSpeed = reader.optional<bool>("showTrafficSpeed");
    action.countryRouting = reader.optional<bool>("countryRouting");
    action.siteURL = reader.optional<std::string>("siteURL");
    action.appPath = reader.optional<std::string>("appPath");
    action.enabled = reader.optional<bool>("enabled");
    action.sites = reader.optional<std::vector<std::string>>("sites");
    action.hosts = reader.optional<std::vector<std::string>>("hosts");
    action.deviceID = reader.optional<platform::UUID>("deviceID");
    return action;
}

HostAction HostAction::decode(std::string_view bytes) {
    // The final false turns parser exceptions off, so cut-off text such as {"operation": comes
    // back as a discarded value. It is rethrown below as a DecodingError, the type an unknown
    // operation raises too.
    auto json = nlohmann::json::parse(bytes, nullptr, false);
    if (json.is_discarded()) {
        throw Brisko::DecodingError(Brisko::DecodingError::Kind::dataCorrupted, {},
                                    "The given data was not valid JSON.");
    }
    return fromJson(json);
}

}  // namespace Morvik
