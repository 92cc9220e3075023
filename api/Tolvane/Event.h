/*
 * Declares the event as a plain struct whose closed vocabularies are nested enums, followed by the
 * codecs that tie those enums to JSON. Members that an event must have are plain values, and those
 * that depend on the kind of event are optionals. The codecs come after the struct because a
 * nested enum cannot be named before its class is defined. A change to a vocabulary therefore
 * touches two places, the enum and its table. The report query in the operations header borrows
 * many of these enums as filter types, so a word added here becomes a possible filter value there
 * as well.
 */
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
    // The enumerator's value is the number used in JSON, unlike the other enums here, which are
    // coded through tables of names. There is no enumerator for 0, so a zeroed value would not be
    // a valid version.
    enum class schema_versionPayload : std::int64_t { _1 = 1 };
    enum class projectPayload { vpn, tarnwick, mossgrove };
    enum class environmentPayload { production, qa };
    enum class componentPayload { website, desktop, ios };
    enum class platformPayload { web, macos, windows, ios, android };
    enum class release_channelPayload { stable, beta, development, unknown };
    // A dot cannot appear in a C++ identifier, so the enumerator spells it `_period_`, and the raw
    // table below pairs it with the text "0.1.0".
    enum class sdk_versionPayload { _0_period_1_period_0 };
    enum class event_namePayload {
        page_viewed,
        screen_viewed,
        session_started,
        control_activated,
        action_started,
        action_accepted,
        action_completed,
        release_observed
    };
    // The texts for these come from the separate list `TOLVANE_ACTION_IDS`, not from the table
    // line below, so a new action has to be added to that list as well.
    enum class action_idPayload {
        vpn_period_download,
        vpn_period_plan,
        vpn_period_sign_in,
        vpn_period_support,
        vpn_period_connection_period_connect,
        vpn_period_connection_period_disconnect,
        vpn_period_update,
        vpn_period_routing_period_toggle,
        vpn_period_traffic_speed_period_toggle,
        vpn_period_routing_period_exception_period_add,
        vpn_period_routing_period_exception_period_save,
        vpn_period_routing_period_exception_period_toggle,
        vpn_period_tab_period_select,
        vpn_period_support_period_telegram,
        vpn_period_support_period_copy_username,
        vpn_period_view_period_close,
        vpn_period_onboarding_period_continue,
        vpn_period_onboarding_period_check_access,
        vpn_period_onboarding_period_finish,
        vpn_period_onboarding_period_dismiss,
        tarnwick_period_practice_period_start,
        mossgrove_period_entry_period_save
    };
    enum class screen_idPayload {
        connection,
        settings,
        account,
        onboarding,
        general,
        routing,
        updates,
        agents,
        support,
        home,
        practice,
        paywall,
        entry,
        history
    };
    // `landing_route_idPayload` repeats these words as a distinct type, and the two do not convert
    // to each other without a cast. A new route meant for both has to be added to both enums and
    // both tables.
    enum class route_idPayload { home, home_en, billing, redeem, not_found };
    enum class triggerPayload { user, automatic };
    enum class stagePayload { command_accepted, os_tunnel_connected, engine_ready, vpn_path_confirmed };
    enum class outcomePayload { succeeded, failed, cancelled };
    enum class failure_categoryPayload { network, permission, authentication, unavailable, unknown };
    // Narrower than `platformPayload`: there is no `web` here, so a value cannot simply be carried
    // over from one to the other.
    enum class target_platformPayload { macos, windows, ios, android };
    enum class target_architecturePayload { universal, arm64, x64, unknown };
    enum class sourcePayload { direct, yandex, google, telegram, github, reddit, other };
    enum class placementPayload {
        hero,
        download,
        plans,
        billing,
        redeem,
        footer,
        connection,
        settings,
        account,
        onboarding,
        practice,
        entry
    };
    enum class planPayload { monthly, annual };
    enum class landing_route_idPayload { home, home_en, billing, redeem, not_found };
    // Adds `linux` and `other` to the four systems of `target_platformPayload`, and is again a
    // type of its own.
    enum class browser_osPayload { macos, windows, ios, android, linux, other };
    enum class control_statePayload { on, off };
    enum class onboarding_stepPayload {
        welcome,
        sign_in,
        access,
        setup,
        approval,
        restart_required,
        update,
        connect,
        connecting,
        ready,
        connection_failed,
        unavailable
    };

    // Needs its explicit initializer: empty braces would give 0, which is not an enumerator.
    schema_versionPayload schema_version{schema_versionPayload::_1};
    std::string event_id{};
    // Empty braces set an enum to 0, its first enumerator. A default-constructed event thus
    // already reads as `vpn`, `production`, `website`, `web`, and further down `stable` and
    // `page_viewed`. A forgotten assignment looks like real data, and reordering an enum changes
    // these defaults.
    projectPayload project{};
    environmentPayload environment{};
    componentPayload component{};
    platformPayload platform{};
    std::string subject_id{};
    std::string session_id{};
    // Starts at the clock's epoch, 1970-01-01T00:00:00Z, so an unset time is still a valid date.
    Date occurred_at{};
    std::string app_version{};
    std::string app_build{};
    release_channelPayload release_channel{};
    sdk_versionPayload sdk_version{};
    event_namePayload event_name{};
    // From here on an empty optional means that the event has no such value. The type does not say
    // which of these members belong to which `event_name`; whoever fills the event has to know.
    std::optional<std::string> operation_id;
    std::optional<action_idPayload> action_id;
    std::optional<screen_idPayload> screen_id;
    std::optional<route_idPayload> route_id;
    std::optional<triggerPayload> trigger;
    std::optional<stagePayload> stage;
    std::optional<outcomePayload> outcome;
    // Empty and `unknown` differ: empty means no category was given, while `unknown` is itself a
    // category. The same holds for `target_architecture`.
    std::optional<failure_categoryPayload> failure_category;
    // A duration of 0 is a value and is distinct from an empty one.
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
    TOLVANE_DOCUMENT(Event, schema_version, event_id, project, environment, component, platform, subject_id, session_id,
                     occurred_at, app_version, app_build, release_channel, sdk_version, event_name, operation_id,
                     action_id, screen_id, route_id, trigger, stage, outcome, failure_category, duration_ms,
                     target_platform, target_architecture, source, placement, plan, landing_route_id, browser_os,
                     control_state, onboarding_step)
};

}  // namespace Tolvane::Components::Schemas

namespace Tolvane {

// Written by hand because the version is a JSON number, while the tables below deal in names.
template <>
struct Codec<Components::Schemas::Event::schema_versionPayload> {
    // `path` is the value's place in the document and is passed on to the errors raised on a
    // mismatch.
    static Components::Schemas::Event::schema_versionPayload decode(const Json& value, const std::string& path);
    // Ignores its argument, since 1 is the only version. A second enumerator would need changes
    // both here and in `decode`, which accepts nothing but 1.
    static Json encode(Components::Schemas::Event::schema_versionPayload) { return 1; }
};

// The plain tables repeat their enum's words in declaration order and give no separate text, while
// the raw ones take their entries as pairs or from a list.
TOLVANE_ENUM_TABLE(Components::Schemas::Event::projectPayload, vpn, tarnwick, mossgrove)
TOLVANE_ENUM_TABLE(Components::Schemas::Event::environmentPayload, production, qa)
TOLVANE_ENUM_TABLE(Components::Schemas::Event::componentPayload, website, desktop, ios)
TOLVANE_ENUM_TABLE(Components::Schemas::Event::platformPayload, web, macos, windows, ios, android)
TOLVANE_ENUM_TABLE(Components::Schemas::Event::release_channelPayload, stable, beta, development, unknown)
TOLVANE_ENUM_TABLE_RAW(Components::Schemas::Event::sdk_versionPayload, {_0_period_1_period_0, "0.1.0"})
TOLVANE_ENUM_TABLE(Components::Schemas::Event::event_namePayload, page_viewed, screen_viewed, session_started,
                   control_activated, action_started, action_accepted, action_completed, release_observed)
TOLVANE_ENUM_TABLE_RAW(Components::Schemas::Event::action_idPayload, TOLVANE_ACTION_IDS)
TOLVANE_ENUM_TABLE(Components::Schemas::Event::screen_idPayload, connection, settings, account, onboarding, general,
                   routing, updates, agents, support, home, practice, paywall, entry, history)
TOLVANE_ENUM_TABLE(Components::Schemas::Event::route_idPayload, home, home_en, billing, redeem, not_found)
TOLVANE_ENUM_TABLE(Components::Schemas::Event::triggerPayload, user, automatic)
TOLVANE_ENUM_TABLE(Components::Schemas::Event::stagePayload, command_accepted, os_tunnel_connected, engine_ready,
                   vpn_path_confirmed)
TOLVANE_ENUM_TABLE(Components::Schemas::Event::outcomePayload, succeeded, failed, cancelled)
TOLVANE_ENUM_TABLE(Components::Schemas::Event::failure_categoryPayload, network, permission, authentication,
                   unavailable, unknown)
TOLVANE_ENUM_TABLE(Components::Schemas::Event::target_platformPayload, macos, windows, ios, android)
TOLVANE_ENUM_TABLE(Components::Schemas::Event::target_architecturePayload, universal, arm64, x64, unknown)
TOLVANE_ENUM_TABLE(Components::Schemas::Event::sourcePayload, direct, yandex, google, telegram, github, reddit, other)
TOLVANE_ENUM_TABLE(Components::Schemas::Event::placementPayload, hero, download, plans, billing, redeem, footer,
                   connection, settings, account, onboarding, practice, entry)
TOLVANE_ENUM_TABLE(Components::Schemas::Event::planPayload, monthly, annual)
TOLVANE_ENUM_TABLE(Components::Schemas::Event::landing_route_idPayload, home, home_en, billing, redeem, not_found)
TOLVANE_ENUM_TABLE(Components::Schemas::Event::browser_osPayload, macos, windows, ios, android, linux, other)
TOLVANE_ENUM_TABLE(Components::Schemas::Event::control_statePayload, on, off)
TOLVANE_ENUM_TABLE(Components::Schemas::Event::onboarding_stepPayload, welcome, sign_in, access, setup, approval,
                   restart_required, update, connect, connecting, ready, connection_failed, unavailable)

}  // namespace Tolvane
