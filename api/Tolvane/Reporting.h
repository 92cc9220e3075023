/*
 * Plain structs hold the JSON answers about projects and reports, and one macro line in each lists
 * the fields that take part in coding. Plain fields are required, while std::optional fields may
 * be missing. Small records nest into larger ones: Metrics is used both per day and for whole
 * periods, and Breakdown serves as the row of many lists. The enumerations are closed vocabularies
 * whose texts come from the tables at the end, so an enumerator and its table entry have to change
 * together.
 */
#pragma once
// Documents of the reporting side of the analytics service: the project list
// and the records the overview report is built from, and the report itself.
// Like every document of the service they refuse members they do not declare.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/Tolvane/Coding.h"

namespace Tolvane::Components::Schemas {

struct Project {
    // A closed, case-sensitive set: "tarnwick" decodes, but "Tarnwick" is refused as corrupted
    // data.
    enum class idPayload { vpn, tarnwick, mossgrove };

    idPayload id{};
    std::string name{};
    std::vector<std::string> platforms{};

    // Fields are read in the order listed here, which decides the fault reported first when a
    // document has several. A field left off the list would stay unread, and its key would count
    // as unexpected.
    TOLVANE_DOCUMENT(Project, id, name, platforms)
};

struct Projects {
    std::vector<Project> projects{};

    TOLVANE_DOCUMENT(Projects, projects)
};

// All seven counters are required and must be written as JSON integers. One missing or extra
// counter makes the enclosing Day or Report fail as well.
struct Metrics {
    std::int64_t visitors{};
    std::int64_t sessions{};
    std::int64_t views{};
    std::int64_t actions{};
    std::int64_t attempts{};
    std::int64_t engine_ready{};
    std::int64_t path_confirmed{};

    TOLVANE_DOCUMENT(Metrics, visitors, sessions, views, actions, attempts, engine_ready, path_confirmed)
};

struct Day {
    // Kept as received: the text is not parsed, so "not a date" decodes too.
    std::string date{};
    bool provisional{};
    Metrics metrics{};

    TOLVANE_DOCUMENT(Day, date, provisional, metrics)
};

// One row shape for eight lists of Report and for the releases in its options. Key, label and the
// three counts are required; the optional fields describe the row where they apply.
struct Breakdown {
    // The texts contain dots, which no C++ identifier may hold, so "_period_" takes their place
    // here. The table below therefore uses a separate list of raw texts, which has to stay in step
    // with these enumerators.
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
        vpn_period_onboarding_period_dismiss
    };
    enum class control_statePayload { on, off };
    // A row that names a screen outside this list, such as "home", fails the whole report.
    enum class screen_idPayload {
        connection,
        settings,
        account,
        onboarding,
        general,
        routing,
        updates,
        agents,
        support
    };
    // Matching is on the full text: "connecting" is a step here, while "connect" is refused.
    enum class onboarding_stepPayload {
        welcome,
        sign_in,
        access,
        setup,
        approval,
        restart_required,
        update,
        connecting,
        ready,
        connection_failed,
        unavailable
    };

    std::string key{};
    std::string label{};
    std::int64_t visitors{};
    std::int64_t events{};
    std::int64_t actions{};
    // From here on a missing key and an explicit null both read as empty. Empty fields are left
    // out when writing, so a null does not survive a round trip.
    std::optional<std::string> version;
    std::optional<std::string> build;
    std::optional<std::string> channel;
    std::optional<std::string> target_platform;
    std::optional<std::string> target_architecture;
    std::optional<std::string> browser_os;
    std::optional<action_idPayload> action_id;
    std::optional<control_statePayload> control_state;
    std::optional<screen_idPayload> screen_id;
    std::optional<onboarding_stepPayload> onboarding_step;

    TOLVANE_DOCUMENT(Breakdown, key, label, visitors, events, actions, version, build, channel, target_platform,
                     target_architecture, browser_os, action_id, control_state, screen_id, onboarding_step)
};

struct Stage {
    std::string key{};
    std::string label{};
    std::int64_t count{};
    double rate{};

    TOLVANE_DOCUMENT(Stage, key, label, count, rate)
};

struct ActionReport {
    std::int64_t attempts{};
    std::int64_t automatic_excluded{};
    std::int64_t late_outcomes{};
    std::vector<Stage> stages{};
    std::vector<Stage> outcomes{};
    // Absent is different from zero: a 0 is kept and written back, an empty value is not written.
    // Being a double, it also takes a JSON integer such as 0.
    std::optional<double> duration_p50_ms;
    std::optional<double> duration_p90_ms;

    TOLVANE_DOCUMENT(ActionReport, attempts, automatic_excluded, late_outcomes, stages, outcomes, duration_p50_ms,
                     duration_p90_ms)
};

struct Collection {
    std::int64_t accepted{};
    std::int64_t duplicate{};
    std::int64_t rejected{};
    std::int64_t late{};
    // Both times are plain text and may be missing, as in a collection whose four counts are 0.
    std::optional<std::string> last_received_at;
    std::optional<std::string> last_accepted_at;

    TOLVANE_DOCUMENT(Collection, accepted, duplicate, rejected, late, last_received_at, last_accepted_at)
};

// The overview report of getV1ReportsOverview.
struct Report {
    enum class unitPayload { browsers, installations };
    // The channels here are plain strings, while Report::channels holds Breakdown rows. Giving
    // either list the other's elements is a type mismatch.
    struct optionsPayload {
        std::vector<std::string> components{};
        std::vector<Breakdown> releases{};
        std::vector<std::string> channels{};

        TOLVANE_DOCUMENT(optionsPayload, components, releases, channels)
    };

    std::string project{};
    std::string platform{};
    std::string from{};
    std::string to{};
    unitPayload unit{};
    Metrics metrics{};
    // Required like metrics, whatever comparison_complete says.
    Metrics previous{};
    std::vector<Day> days{};
    std::vector<Breakdown> sources{};
    std::vector<Breakdown> pages{};
    std::vector<Breakdown> targets{};
    std::vector<Breakdown> goals{};
    std::vector<Breakdown> releases{};
    std::vector<Breakdown> channels{};
    ActionReport actions{};
    Collection collection{};
    optionsPayload options{};
    bool comparison_complete{};
    std::string collection_started_at{};
    bool breakdowns_limited{};
    std::vector<Breakdown> screens{};
    std::vector<Breakdown> onboarding{};

    // All 22 members are required, so an empty list has to be sent as [] and cannot be left out.
    TOLVANE_DOCUMENT(Report, project, platform, from, to, unit, metrics, previous, days, sources, pages, targets, goals,
                     releases, channels, actions, collection, options, comparison_complete, collection_started_at,
                     breakdowns_limited, screens, onboarding)
};

}  // namespace Tolvane::Components::Schemas

namespace Tolvane {

// The tables follow the enumerations they name, since those must be declared first. Except for the
// action ids, each text equals its enumerator's name.
TOLVANE_ENUM_TABLE(Components::Schemas::Project::idPayload, vpn, tarnwick, mossgrove)
TOLVANE_ENUM_TABLE_RAW(Components::Schemas::Breakdown::action_idPayload, TOLVANE_VPN_ACTION_IDS)
TOLVANE_ENUM_TABLE(Components::Schemas::Breakdown::control_statePayload, on, off)
TOLVANE_ENUM_TABLE(Components::Schemas::Breakdown::screen_idPayload, connection, settings, account, onboarding, general,
                   routing, updates, agents, support)
TOLVANE_ENUM_TABLE(Components::Schemas::Breakdown::onboarding_stepPayload, welcome, sign_in, access, setup, approval,
                   restart_required, update, connecting, ready, connection_failed, unavailable)
TOLVANE_ENUM_TABLE(Components::Schemas::Report::unitPayload, browsers, installations)

}  // namespace Tolvane
