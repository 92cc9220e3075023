#pragma once
// The analytics service's description of one product event. Nothing sends or
// receives this type at run time (a batch carries its events as free-form
// objects); it pins down the names, types and vocabularies of the published
// event, and decodes as strictly as every other document of the service.
#include <cstdint>
#include <optional>
#include <string>

#include "api/Tolvane/Coding.h"
#include "api/Tolvane/DateTime.h"

namespace Tolvane::Components::Schemas {

struct Event {
    enum class schema_versionPayload : std::int64_t { _1 = 1 };
    enum class projectPayload { vpn, tarnwick, mossgrove };
    enum class environmentPayload { production, qa };
    enum class componentPayload { website, desktop, ios };
    enum class platformPayload { web, macos, windows, ios, android };
    enum class release_channelPayload { stable, beta, development, unknown };
    enum class sdk_versionPayload { _0_period_1_period_0 };
    enum class event_namePayload { page_viewed, screen_viewed, session_started, control_activated, action_started, action_accepted, action_completed, release_observed };
    enum class action_idPayload { vpn_period_download, vpn_period_plan, vpn_period_sign_in, vpn_period_support, vpn_period_connection_period_connect, vpn_period_connection_period_disconnect, vpn_period_update, vpn_period_routing_period_toggle, vpn_period_traffic_speed_period_toggle, vpn_period_routing_period_exception_period_add, vpn_period_routing_period_exception_period_save, vpn_period_routing_period_exception_period_toggle, vpn_period_tab_period_select, vpn_period_support_period_telegram, vpn_period_support_period_copy_username, vpn_period_view_period_close, vpn_period_onboarding_period_continue, vpn_period_onboarding_period_check_access, vpn_period_onboarding_period_finish, vpn_period_onboarding_period_dismiss, tarnwick_period_practice_period_start, mossgrove_period_entry_period_save };
    enum class screen_idPayload { connection, settings, account, onboarding, general, routing, updates, agents, support, home, practice, paywall, entry, history };
    enum class route_idPayload { home, home_en, billing, redeem, not_found };
    enum class triggerPayload { user, automatic };
    enum class stagePayload { command_accepted, os_tunnel_connected, engine_ready, vpn_path_confirmed };
    enum class outcomePayload { succeeded, failed, cancelled };
    enum class failure_categoryPayload { network, permission, authentication, unavailable, unknown };
    enum class target_platformPayload { macos, windows, ios, android };
    enum class target_architecturePayload { universal, arm64, x64, unknown };
    enum class sourcePayload { direct, yandex, google, telegram, github, reddit, other };
    enum class placementPayload { hero, download, plans, billing, redeem, footer, connection, settings, account, onboarding, practice, entry };
    enum class planPayload { monthly, annual };
    enum class landing_route_idPayload { home, home_en, billing, redeem, not_found };
    enum class browser_osPayload { macos, windows, ios, android, linux, other };
    enum class control_statePayload { on, off };
    enum class onboarding_stepPayload { welcome, sign_in, access, setup, approval, restart_required, update, connect, connecting, ready, connection_failed, unavailable };

    schema_versionPayload schema_version{schema_versionPayload::_1};
    std::string event_id{};
    projectPayload project{};
    environmentPayload environment{};
    componentPayload component{};
    platformPayload platform{};
    std::string subject_id{};
    std::string session_id{};
    Date occurred_at{};
    std::string app_version{};
    std::string app_build{};
    release_channelPayload release_channel{};
    sdk_versionPayload sdk_version{};
    event_namePayload event_name{};
    std::optional<std::string> operation_id;
    std::optional<action_idPayload> action_id;
    std::optional<screen_idPayload> screen_id;
    std::optional<route_idPayload> route_id;
    std::optional<triggerPayload> trigger;
    std::optional<stagePayload> stage;
    std::optional<outcomePayload> outcome;
    std::optional<failure_categoryPayload> failure_category;
    std::optional<std::int64_t> duration_ms;
    std::optional<target_platformPayload> target_platform;
    std::optional<target_architecturePayload> target_architecture;
    std::optional<sourcePayload> source;
    std::optional<placementPayload> placement;
    std::optional<planPayload> plan;
    std::optional<landing_route_idPayload> landing_route_id;
    std::optional<browser_osPayload> browser_os;
    std::optional<control_statePayload> control_state;
    std::optional<onboarding_stepPayload> onboarding_step;

    // `occurred_at` travels through the transcoder given to toJson and fromJson.
    TOLVANE_DOCUMENT(Event, schema_version, event_id, project, environment, component, platform, subject_id,
                     session_id, occurred_at, app_version, app_build, release_channel, sdk_version, event_name,
                     operation_id, action_id, screen_id, route_id, trigger, stage, outcome, failure_category,
                     duration_ms, target_platform, target_architecture, source, placement, plan, landing_route_id,
                     browser_os, control_state, onboarding_step)
};

}  // namespace Tolvane::Components::Schemas

namespace Tolvane {

template <>
struct Codec<Components::Schemas::Event::schema_versionPayload> {
    static Components::Schemas::Event::schema_versionPayload decode(const Json& value, const std::string& path);
    static Json encode(Components::Schemas::Event::schema_versionPayload) { return 1; }
};

template <>
struct EnumTable<Components::Schemas::Event::projectPayload> {
    static constexpr std::pair<Components::Schemas::Event::projectPayload, std::string_view> entries[] = {
        {Components::Schemas::Event::projectPayload::vpn, "vpn"},
        {Components::Schemas::Event::projectPayload::tarnwick, "tarnwick"},
        {Components::Schemas::Event::projectPayload::mossgrove, "mossgrove"},
    };
};
template <>
struct EnumTable<Components::Schemas::Event::environmentPayload> {
    static constexpr std::pair<Components::Schemas::Event::environmentPayload, std::string_view> entries[] = {
        {Components::Schemas::Event::environmentPayload::production, "production"},
        {Components::Schemas::Event::environmentPayload::qa, "qa"},
    };
};
template <>
struct EnumTable<Components::Schemas::Event::componentPayload> {
    static constexpr std::pair<Components::Schemas::Event::componentPayload, std::string_view> entries[] = {
        {Components::Schemas::Event::componentPayload::website, "website"},
        {Components::Schemas::Event::componentPayload::desktop, "desktop"},
        {Components::Schemas::Event::componentPayload::ios, "ios"},
    };
};
template <>
struct EnumTable<Components::Schemas::Event::platformPayload> {
    static constexpr std::pair<Components::Schemas::Event::platformPayload, std::string_view> entries[] = {
        {Components::Schemas::Event::platformPayload::web, "web"},
        {Components::Schemas::Event::platformPayload::macos, "macos"},
        {Components::Schemas::Event::platformPayload::windows, "windows"},
        {Components::Schemas::Event::platformPayload::ios, "ios"},
        {Components::Schemas::Event::platformPayload::android, "android"},
    };
};
template <>
struct EnumTable<Components::Schemas::Event::release_channelPayload> {
    static constexpr std::pair<Components::Schemas::Event::release_channelPayload, std::string_view> entries[] = {
        {Components::Schemas::Event::release_channelPayload::stable, "stable"},
        {Components::Schemas::Event::release_channelPayload::beta, "beta"},
        {Components::Schemas::Event::release_channelPayload::development, "development"},
        {Components::Schemas::Event::release_channelPayload::unknown, "unknown"},
    };
};
template <>
struct EnumTable<Components::Schemas::Event::sdk_versionPayload> {
    static constexpr std::pair<Components::Schemas::Event::sdk_versionPayload, std::string_view> entries[] = {
        {Components::Schemas::Event::sdk_versionPayload::_0_period_1_period_0, "0.1.0"},
    };
};
template <>
struct EnumTable<Components::Schemas::Event::event_namePayload> {
    static constexpr std::pair<Components::Schemas::Event::event_namePayload, std::string_view> entries[] = {
        {Components::Schemas::Event::event_namePayload::page_viewed, "page_viewed"},
        {Components::Schemas::Event::event_namePayload::screen_viewed, "screen_viewed"},
        {Components::Schemas::Event::event_namePayload::session_started, "session_started"},
        {Components::Schemas::Event::event_namePayload::control_activated, "control_activated"},
        {Components::Schemas::Event::event_namePayload::action_started, "action_started"},
        {Components::Schemas::Event::event_namePayload::action_accepted, "action_accepted"},
        {Components::Schemas::Event::event_namePayload::action_completed, "action_completed"},
        {Components::Schemas::Event::event_namePayload::release_observed, "release_observed"},
    };
};
template <>
struct EnumTable<Components::Schemas::Event::action_idPayload> {
    static constexpr std::pair<Components::Schemas::Event::action_idPayload, std::string_view> entries[] = {
        {Components::Schemas::Event::action_idPayload::vpn_period_download, "vpn.download"},
        {Components::Schemas::Event::action_idPayload::vpn_period_plan, "vpn.plan"},
        {Components::Schemas::Event::action_idPayload::vpn_period_sign_in, "vpn.sign_in"},
        {Components::Schemas::Event::action_idPayload::vpn_period_support, "vpn.support"},
        {Components::Schemas::Event::action_idPayload::vpn_period_connection_period_connect, "vpn.connection.connect"},
        {Components::Schemas::Event::action_idPayload::vpn_period_connection_period_disconnect, "vpn.connection.disconnect"},
        {Components::Schemas::Event::action_idPayload::vpn_period_update, "vpn.update"},
        {Components::Schemas::Event::action_idPayload::vpn_period_routing_period_toggle, "vpn.routing.toggle"},
        {Components::Schemas::Event::action_idPayload::vpn_period_traffic_speed_period_toggle, "vpn.traffic_speed.toggle"},
        {Components::Schemas::Event::action_idPayload::vpn_period_routing_period_exception_period_add, "vpn.routing.exception.add"},
        {Components::Schemas::Event::action_idPayload::vpn_period_routing_period_exception_period_save, "vpn.routing.exception.save"},
        {Components::Schemas::Event::action_idPayload::vpn_period_routing_period_exception_period_toggle, "vpn.routing.exception.toggle"},
        {Components::Schemas::Event::action_idPayload::vpn_period_tab_period_select, "vpn.tab.select"},
        {Components::Schemas::Event::action_idPayload::vpn_period_support_period_telegram, "vpn.support.telegram"},
        {Components::Schemas::Event::action_idPayload::vpn_period_support_period_copy_username, "vpn.support.copy_username"},
        {Components::Schemas::Event::action_idPayload::vpn_period_view_period_close, "vpn.view.close"},
        {Components::Schemas::Event::action_idPayload::vpn_period_onboarding_period_continue, "vpn.onboarding.continue"},
        {Components::Schemas::Event::action_idPayload::vpn_period_onboarding_period_check_access, "vpn.onboarding.check_access"},
        {Components::Schemas::Event::action_idPayload::vpn_period_onboarding_period_finish, "vpn.onboarding.finish"},
        {Components::Schemas::Event::action_idPayload::vpn_period_onboarding_period_dismiss, "vpn.onboarding.dismiss"},
        {Components::Schemas::Event::action_idPayload::tarnwick_period_practice_period_start, "tarnwick.practice.start"},
        {Components::Schemas::Event::action_idPayload::mossgrove_period_entry_period_save, "mossgrove.entry.save"},
    };
};
template <>
struct EnumTable<Components::Schemas::Event::screen_idPayload> {
    static constexpr std::pair<Components::Schemas::Event::screen_idPayload, std::string_view> entries[] = {
        {Components::Schemas::Event::screen_idPayload::connection, "connection"},
        {Components::Schemas::Event::screen_idPayload::settings, "settings"},
        {Components::Schemas::Event::screen_idPayload::account, "account"},
        {Components::Schemas::Event::screen_idPayload::onboarding, "onboarding"},
        {Components::Schemas::Event::screen_idPayload::general, "general"},
        {Components::Schemas::Event::screen_idPayload::routing, "routing"},
        {Components::Schemas::Event::screen_idPayload::updates, "updates"},
        {Components::Schemas::Event::screen_idPayload::agents, "agents"},
        {Components::Schemas::Event::screen_idPayload::support, "support"},
        {Components::Schemas::Event::screen_idPayload::home, "home"},
        {Components::Schemas::Event::screen_idPayload::practice, "practice"},
        {Components::Schemas::Event::screen_idPayload::paywall, "paywall"},
        {Components::Schemas::Event::screen_idPayload::entry, "entry"},
        {Components::Schemas::Event::screen_idPayload::history, "history"},
    };
};
template <>
struct EnumTable<Components::Schemas::Event::route_idPayload> {
    static constexpr std::pair<Components::Schemas::Event::route_idPayload, std::string_view> entries[] = {
        {Components::Schemas::Event::route_idPayload::home, "home"},
        {Components::Schemas::Event::route_idPayload::home_en, "home_en"},
        {Components::Schemas::Event::route_idPayload::billing, "billing"},
        {Components::Schemas::Event::route_idPayload::redeem, "redeem"},
        {Components::Schemas::Event::route_idPayload::not_found, "not_found"},
    };
};
template <>
struct EnumTable<Components::Schemas::Event::triggerPayload> {
    static constexpr std::pair<Components::Schemas::Event::triggerPayload, std::string_view> entries[] = {
        {Components::Schemas::Event::triggerPayload::user, "user"},
        {Components::Schemas::Event::triggerPayload::automatic, "automatic"},
    };
};
template <>
struct EnumTable<Components::Schemas::Event::stagePayload> {
    static constexpr std::pair<Components::Schemas::Event::stagePayload, std::string_view> entries[] = {
        {Components::Schemas::Event::stagePayload::command_accepted, "command_accepted"},
        {Components::Schemas::Event::stagePayload::os_tunnel_connected, "os_tunnel_connected"},
        {Components::Schemas::Event::stagePayload::engine_ready, "engine_ready"},
        {Components::Schemas::Event::stagePayload::vpn_path_confirmed, "vpn_path_confirmed"},
    };
};
template <>
struct EnumTable<Components::Schemas::Event::outcomePayload> {
    static constexpr std::pair<Components::Schemas::Event::outcomePayload, std::string_view> entries[] = {
        {Components::Schemas::Event::outcomePayload::succeeded, "succeeded"},
        {Components::Schemas::Event::outcomePayload::failed, "failed"},
        {Components::Schemas::Event::outcomePayload::cancelled, "cancelled"},
    };
};
template <>
struct EnumTable<Components::Schemas::Event::failure_categoryPayload> {
    static constexpr std::pair<Components::Schemas::Event::failure_categoryPayload, std::string_view> entries[] = {
        {Components::Schemas::Event::failure_categoryPayload::network, "network"},
        {Components::Schemas::Event::failure_categoryPayload::permission, "permission"},
        {Components::Schemas::Event::failure_categoryPayload::authentication, "authentication"},
        {Components::Schemas::Event::failure_categoryPayload::unavailable, "unavailable"},
        {Components::Schemas::Event::failure_categoryPayload::unknown, "unknown"},
    };
};
template <>
struct EnumTable<Components::Schemas::Event::target_platformPayload> {
    static constexpr std::pair<Components::Schemas::Event::target_platformPayload, std::string_view> entries[] = {
        {Components::Schemas::Event::target_platformPayload::macos, "macos"},
        {Components::Schemas::Event::target_platformPayload::windows, "windows"},
        {Components::Schemas::Event::target_platformPayload::ios, "ios"},
        {Components::Schemas::Event::target_platformPayload::android, "android"},
    };
};
template <>
struct EnumTable<Components::Schemas::Event::target_architecturePayload> {
    static constexpr std::pair<Components::Schemas::Event::target_architecturePayload, std::string_view> entries[] = {
        {Components::Schemas::Event::target_architecturePayload::universal, "universal"},
        {Components::Schemas::Event::target_architecturePayload::arm64, "arm64"},
        {Components::Schemas::Event::target_architecturePayload::x64, "x64"},
        {Components::Schemas::Event::target_architecturePayload::unknown, "unknown"},
    };
};
template <>
struct EnumTable<Components::Schemas::Event::sourcePayload> {
    static constexpr std::pair<Components::Schemas::Event::sourcePayload, std::string_view> entries[] = {
        {Components::Schemas::Event::sourcePayload::direct, "direct"},
        {Components::Schemas::Event::sourcePayload::yandex, "yandex"},
        {Components::Schemas::Event::sourcePayload::google, "google"},
        {Components::Schemas::Event::sourcePayload::telegram, "telegram"},
        {Components::Schemas::Event::sourcePayload::github, "github"},
        {Components::Schemas::Event::sourcePayload::reddit, "reddit"},
        {Components::Schemas::Event::sourcePayload::other, "other"},
    };
};
template <>
struct EnumTable<Components::Schemas::Event::placementPayload> {
    static constexpr std::pair<Components::Schemas::Event::placementPayload, std::string_view> entries[] = {
        {Components::Schemas::Event::placementPayload::hero, "hero"},
        {Components::Schemas::Event::placementPayload::download, "download"},
        {Components::Schemas::Event::placementPayload::plans, "plans"},
        {Components::Schemas::Event::placementPayload::billing, "billing"},
        {Components::Schemas::Event::placementPayload::redeem, "redeem"},
        {Components::Schemas::Event::placementPayload::footer, "footer"},
        {Components::Schemas::Event::placementPayload::connection, "connection"},
        {Components::Schemas::Event::placementPayload::settings, "settings"},
        {Components::Schemas::Event::placementPayload::account, "account"},
        {Components::Schemas::Event::placementPayload::onboarding, "onboarding"},
        {Components::Schemas::Event::placementPayload::practice, "practice"},
        {Components::Schemas::Event::placementPayload::entry, "entry"},
    };
};
template <>
struct EnumTable<Components::Schemas::Event::planPayload> {
    static constexpr std::pair<Components::Schemas::Event::planPayload, std::string_view> entries[] = {
        {Components::Schemas::Event::planPayload::monthly, "monthly"},
        {Components::Schemas::Event::planPayload::annual, "annual"},
    };
};
template <>
struct EnumTable<Components::Schemas::Event::landing_route_idPayload> {
    static constexpr std::pair<Components::Schemas::Event::landing_route_idPayload, std::string_view> entries[] = {
        {Components::Schemas::Event::landing_route_idPayload::home, "home"},
        {Components::Schemas::Event::landing_route_idPayload::home_en, "home_en"},
        {Components::Schemas::Event::landing_route_idPayload::billing, "billing"},
        {Components::Schemas::Event::landing_route_idPayload::redeem, "redeem"},
        {Components::Schemas::Event::landing_route_idPayload::not_found, "not_found"},
    };
};
template <>
struct EnumTable<Components::Schemas::Event::browser_osPayload> {
    static constexpr std::pair<Components::Schemas::Event::browser_osPayload, std::string_view> entries[] = {
        {Components::Schemas::Event::browser_osPayload::macos, "macos"},
        {Components::Schemas::Event::browser_osPayload::windows, "windows"},
        {Components::Schemas::Event::browser_osPayload::ios, "ios"},
        {Components::Schemas::Event::browser_osPayload::android, "android"},
        {Components::Schemas::Event::browser_osPayload::linux, "linux"},
        {Components::Schemas::Event::browser_osPayload::other, "other"},
    };
};
template <>
struct EnumTable<Components::Schemas::Event::control_statePayload> {
    static constexpr std::pair<Components::Schemas::Event::control_statePayload, std::string_view> entries[] = {
        {Components::Schemas::Event::control_statePayload::on, "on"},
        {Components::Schemas::Event::control_statePayload::off, "off"},
    };
};
template <>
struct EnumTable<Components::Schemas::Event::onboarding_stepPayload> {
    static constexpr std::pair<Components::Schemas::Event::onboarding_stepPayload, std::string_view> entries[] = {
        {Components::Schemas::Event::onboarding_stepPayload::welcome, "welcome"},
        {Components::Schemas::Event::onboarding_stepPayload::sign_in, "sign_in"},
        {Components::Schemas::Event::onboarding_stepPayload::access, "access"},
        {Components::Schemas::Event::onboarding_stepPayload::setup, "setup"},
        {Components::Schemas::Event::onboarding_stepPayload::approval, "approval"},
        {Components::Schemas::Event::onboarding_stepPayload::restart_required, "restart_required"},
        {Components::Schemas::Event::onboarding_stepPayload::update, "update"},
        {Components::Schemas::Event::onboarding_stepPayload::connect, "connect"},
        {Components::Schemas::Event::onboarding_stepPayload::connecting, "connecting"},
        {Components::Schemas::Event::onboarding_stepPayload::ready, "ready"},
        {Components::Schemas::Event::onboarding_stepPayload::connection_failed, "connection_failed"},
        {Components::Schemas::Event::onboarding_stepPayload::unavailable, "unavailable"},
    };
};

}  // namespace Tolvane
