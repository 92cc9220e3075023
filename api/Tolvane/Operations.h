#pragma once
// The analytics service's four operations: for each, its identifier, method
// and path, its typed input and its typed output, read by the client runtime.
#include <any>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "api/Tolvane/Event.h"
#include "api/Tolvane/Ingestion.h"
#include "api/Tolvane/Reporting.h"
#include "api/runtime/Operation.h"

namespace Tolvane::Components::Schemas {

// Lets the runtime's request builder write a batch body (found by argument-dependent lookup).
inline Json toJson(const Batch& batch) { return batch.toJson(); }

}  // namespace Tolvane::Components::Schemas

namespace Tolvane {

// The answer of one operation: one case per documented status, and
// `undocumented` for every other status. Documented bodies are JSON and are
// decoded by the documents' strict rules, so an answer carrying a member the
// client does not know fails the call.
template <class OkPayload>
class Output {
public:
    using Ok = api::Ok<OkPayload>;
    using BadRequest = api::BadRequest<Components::Schemas::Error>;
    using Unauthorized = api::Unauthorized<Components::Schemas::Error>;
    using Forbidden = api::Forbidden<Components::Schemas::Error>;
    using ContentTooLarge = api::ContentTooLarge<Components::Schemas::Error>;
    using TooManyRequests = api::TooManyRequests<Components::Schemas::Error>;
    using ServiceUnavailable = api::ServiceUnavailable<Components::Schemas::Error>;
    using Undocumented = api::Undocumented;
    using Value = std::variant<Ok, BadRequest, Unauthorized, Forbidden, ContentTooLarge, TooManyRequests,
                               ServiceUnavailable, Undocumented>;

    Output() = default;
    template <class C>
        requires std::is_constructible_v<Value, C>
    Output(C value) : value_(std::move(value)) {}

    const Value& value() const { return value_; }
    template <class C>
    bool holds() const {
        return std::holds_alternative<C>(value_);
    }
    std::int64_t statusCode() const {
        return std::visit(
            [](const auto& c) -> std::int64_t {
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(c)>, Undocumented>) {
                    return c.statusCode;
                } else {
                    return std::remove_cvref_t<decltype(c)>::status;
                }
            },
            value_);
    }

    // Each accessor fails with the runtime's unexpected-status error, naming
    // the case it expected, when the output holds another case.
    const Ok& ok() const { return expect<Ok>("ok"); }
    const BadRequest& badRequest() const { return expect<BadRequest>("badRequest"); }
    const Unauthorized& unauthorized() const { return expect<Unauthorized>("unauthorized"); }
    const Forbidden& forbidden() const { return expect<Forbidden>("forbidden"); }
    const ContentTooLarge& contentTooLarge() const { return expect<ContentTooLarge>("contentTooLarge"); }
    const TooManyRequests& tooManyRequests() const { return expect<TooManyRequests>("tooManyRequests"); }
    const ServiceUnavailable& serviceUnavailable() const { return expect<ServiceUnavailable>("serviceUnavailable"); }

    bool operator==(const Output&) const = default;

    static Output read(const api::Response& response, const api::Body& body) {
        switch (response.status) {
            case 200: return decoded<Ok>(response, body);
            case 400: return decoded<BadRequest>(response, body);
            case 401: return decoded<Unauthorized>(response, body);
            case 403: return decoded<Forbidden>(response, body);
            case 413: return decoded<ContentTooLarge>(response, body);
            case 429: return decoded<TooManyRequests>(response, body);
            case 503: return decoded<ServiceUnavailable>(response, body);
            default: return Output(Undocumented{response.status, api::UndocumentedPayload{response.headers, body}});
        }
    }

private:
    template <class C>
    const C& expect(const char* name) const {
        if (const auto* found = std::get_if<C>(&value_)) return *found;
        throw api::UnexpectedResponseStatus(name, statusCode(), std::any(*this));
    }

    template <class C>
    static Output decoded(const api::Response& response, const api::Body& body) {
        auto contentType = response.headers.value("Content-Type");
        if (!api::contentTypeMatchesJson(contentType)) {
            throw api::UnexpectedContentType("application/json", contentType.value_or(""));
        }
        if (!body) throw api::MissingBody(response.status);
        C value;
        value.body.json = decltype(value.body.json)::fromJson(parseDocument(*body));
        return Output(std::move(value));
    }

    Value value_;
};

}  // namespace Tolvane

namespace Tolvane::Operations {

struct postV1EventsBatch : api::Operation<"postV1EventsBatch", api::Method::post, "/v1/events/batch"> {
    using Input = api::Input<void, api::JsonBody<Components::Schemas::Batch>>;
    using Output = Tolvane::Output<Components::Schemas::BatchResult>;
};

struct getV1Config : api::Operation<"getV1Config", api::Method::get, "/v1/config"> {
    struct Query {
        std::string producer_key;
        API_FIELDS(Query, producer_key)
    };
    using Input = api::Input<Query>;
    using Output = Tolvane::Output<Components::Schemas::ClientConfig>;
};

struct getV1Projects : api::Operation<"getV1Projects", api::Method::get, "/v1/projects"> {
    using Input = api::Input<>;
    using Output = Tolvane::Output<Components::Schemas::Projects>;
};

struct getV1ReportsOverview : api::Operation<"getV1ReportsOverview", api::Method::get, "/v1/reports/overview"> {
    // Eighteen optional filters, written as query items in this order.
    struct Query {
        enum class projectPayload { vpn, tarnwick, mossgrove };
        enum class platformPayload { web, macos, windows, ios, android };
        enum class environmentPayload { production, qa };
        enum class componentPayload { website, desktop, ios };
        enum class channelPayload { stable, beta, development, unknown };
        enum class sourcePayload { direct, yandex, google, telegram, github, reddit, other };
        enum class routePayload { home, home_en, billing, redeem, not_found };
        enum class actionPayload { vpn_period_download, vpn_period_plan, vpn_period_sign_in, vpn_period_support, vpn_period_connection_period_connect, vpn_period_connection_period_disconnect, vpn_period_update, vpn_period_routing_period_toggle, vpn_period_traffic_speed_period_toggle, vpn_period_routing_period_exception_period_add, vpn_period_routing_period_exception_period_save, vpn_period_routing_period_exception_period_toggle, vpn_period_tab_period_select, vpn_period_support_period_telegram, vpn_period_support_period_copy_username, vpn_period_view_period_close, vpn_period_onboarding_period_continue, vpn_period_onboarding_period_check_access, vpn_period_onboarding_period_finish, vpn_period_onboarding_period_dismiss, tarnwick_period_practice_period_start, mossgrove_period_entry_period_save };
        enum class target_platformPayload { macos, windows, ios, android };
        enum class target_architecturePayload { universal, arm64, x64, unknown };
        enum class browser_osPayload { macos, windows, ios, android, linux, other };
        enum class control_statePayload { on, off };
        enum class screenPayload { connection, settings, account, onboarding, general, routing, updates, agents, support, home, practice, paywall, entry, history };
        enum class onboarding_stepPayload { welcome, sign_in, access, setup, approval, restart_required, update, connect, connecting, ready, connection_failed, unavailable };

        std::optional<projectPayload> project;
        std::optional<platformPayload> platform;
        std::optional<environmentPayload> environment;
        std::optional<std::string> from;
        std::optional<std::string> to;
        std::optional<componentPayload> component;
        std::optional<std::string> version;
        std::optional<std::string> build;
        std::optional<channelPayload> channel;
        std::optional<sourcePayload> source;
        std::optional<routePayload> route;
        std::optional<actionPayload> action;
        std::optional<target_platformPayload> target_platform;
        std::optional<target_architecturePayload> target_architecture;
        std::optional<browser_osPayload> browser_os;
        std::optional<control_statePayload> control_state;
        std::optional<screenPayload> screen;
        std::optional<onboarding_stepPayload> onboarding_step;

        API_FIELDS(Query, project, platform, environment, from, to, component, version, build, channel, source, route, action, target_platform, target_architecture, browser_os, control_state, screen, onboarding_step)
    };
    using Input = api::Input<Query>;
    using Output = Tolvane::Output<Components::Schemas::Report>;
};

}  // namespace Tolvane::Operations

namespace Tolvane {

template <>
struct EnumTable<Tolvane::Operations::getV1ReportsOverview::Query::projectPayload> {
    static constexpr std::pair<Tolvane::Operations::getV1ReportsOverview::Query::projectPayload, std::string_view> entries[] = {
        {Tolvane::Operations::getV1ReportsOverview::Query::projectPayload::vpn, "vpn"},
        {Tolvane::Operations::getV1ReportsOverview::Query::projectPayload::tarnwick, "tarnwick"},
        {Tolvane::Operations::getV1ReportsOverview::Query::projectPayload::mossgrove, "mossgrove"},
    };
};
template <>
struct EnumTable<Tolvane::Operations::getV1ReportsOverview::Query::platformPayload> {
    static constexpr std::pair<Tolvane::Operations::getV1ReportsOverview::Query::platformPayload, std::string_view> entries[] = {
        {Tolvane::Operations::getV1ReportsOverview::Query::platformPayload::web, "web"},
        {Tolvane::Operations::getV1ReportsOverview::Query::platformPayload::macos, "macos"},
        {Tolvane::Operations::getV1ReportsOverview::Query::platformPayload::windows, "windows"},
        {Tolvane::Operations::getV1ReportsOverview::Query::platformPayload::ios, "ios"},
        {Tolvane::Operations::getV1ReportsOverview::Query::platformPayload::android, "android"},
    };
};
template <>
struct EnumTable<Tolvane::Operations::getV1ReportsOverview::Query::environmentPayload> {
    static constexpr std::pair<Tolvane::Operations::getV1ReportsOverview::Query::environmentPayload, std::string_view> entries[] = {
        {Tolvane::Operations::getV1ReportsOverview::Query::environmentPayload::production, "production"},
        {Tolvane::Operations::getV1ReportsOverview::Query::environmentPayload::qa, "qa"},
    };
};
template <>
struct EnumTable<Tolvane::Operations::getV1ReportsOverview::Query::componentPayload> {
    static constexpr std::pair<Tolvane::Operations::getV1ReportsOverview::Query::componentPayload, std::string_view> entries[] = {
        {Tolvane::Operations::getV1ReportsOverview::Query::componentPayload::website, "website"},
        {Tolvane::Operations::getV1ReportsOverview::Query::componentPayload::desktop, "desktop"},
        {Tolvane::Operations::getV1ReportsOverview::Query::componentPayload::ios, "ios"},
    };
};
template <>
struct EnumTable<Tolvane::Operations::getV1ReportsOverview::Query::channelPayload> {
    static constexpr std::pair<Tolvane::Operations::getV1ReportsOverview::Query::channelPayload, std::string_view> entries[] = {
        {Tolvane::Operations::getV1ReportsOverview::Query::channelPayload::stable, "stable"},
        {Tolvane::Operations::getV1ReportsOverview::Query::channelPayload::beta, "beta"},
        {Tolvane::Operations::getV1ReportsOverview::Query::channelPayload::development, "development"},
        {Tolvane::Operations::getV1ReportsOverview::Query::channelPayload::unknown, "unknown"},
    };
};
template <>
struct EnumTable<Tolvane::Operations::getV1ReportsOverview::Query::sourcePayload> {
    static constexpr std::pair<Tolvane::Operations::getV1ReportsOverview::Query::sourcePayload, std::string_view> entries[] = {
        {Tolvane::Operations::getV1ReportsOverview::Query::sourcePayload::direct, "direct"},
        {Tolvane::Operations::getV1ReportsOverview::Query::sourcePayload::yandex, "yandex"},
        {Tolvane::Operations::getV1ReportsOverview::Query::sourcePayload::google, "google"},
        {Tolvane::Operations::getV1ReportsOverview::Query::sourcePayload::telegram, "telegram"},
        {Tolvane::Operations::getV1ReportsOverview::Query::sourcePayload::github, "github"},
        {Tolvane::Operations::getV1ReportsOverview::Query::sourcePayload::reddit, "reddit"},
        {Tolvane::Operations::getV1ReportsOverview::Query::sourcePayload::other, "other"},
    };
};
template <>
struct EnumTable<Tolvane::Operations::getV1ReportsOverview::Query::routePayload> {
    static constexpr std::pair<Tolvane::Operations::getV1ReportsOverview::Query::routePayload, std::string_view> entries[] = {
        {Tolvane::Operations::getV1ReportsOverview::Query::routePayload::home, "home"},
        {Tolvane::Operations::getV1ReportsOverview::Query::routePayload::home_en, "home_en"},
        {Tolvane::Operations::getV1ReportsOverview::Query::routePayload::billing, "billing"},
        {Tolvane::Operations::getV1ReportsOverview::Query::routePayload::redeem, "redeem"},
        {Tolvane::Operations::getV1ReportsOverview::Query::routePayload::not_found, "not_found"},
    };
};
template <>
struct EnumTable<Tolvane::Operations::getV1ReportsOverview::Query::actionPayload> {
    static constexpr std::pair<Tolvane::Operations::getV1ReportsOverview::Query::actionPayload, std::string_view> entries[] = {
        {Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_download, "vpn.download"},
        {Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_plan, "vpn.plan"},
        {Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_sign_in, "vpn.sign_in"},
        {Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_support, "vpn.support"},
        {Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_connection_period_connect, "vpn.connection.connect"},
        {Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_connection_period_disconnect, "vpn.connection.disconnect"},
        {Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_update, "vpn.update"},
        {Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_routing_period_toggle, "vpn.routing.toggle"},
        {Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_traffic_speed_period_toggle, "vpn.traffic_speed.toggle"},
        {Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_routing_period_exception_period_add, "vpn.routing.exception.add"},
        {Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_routing_period_exception_period_save, "vpn.routing.exception.save"},
        {Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_routing_period_exception_period_toggle, "vpn.routing.exception.toggle"},
        {Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_tab_period_select, "vpn.tab.select"},
        {Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_support_period_telegram, "vpn.support.telegram"},
        {Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_support_period_copy_username, "vpn.support.copy_username"},
        {Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_view_period_close, "vpn.view.close"},
        {Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_onboarding_period_continue, "vpn.onboarding.continue"},
        {Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_onboarding_period_check_access, "vpn.onboarding.check_access"},
        {Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_onboarding_period_finish, "vpn.onboarding.finish"},
        {Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_onboarding_period_dismiss, "vpn.onboarding.dismiss"},
        {Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::tarnwick_period_practice_period_start, "tarnwick.practice.start"},
        {Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::mossgrove_period_entry_period_save, "mossgrove.entry.save"},
    };
};
template <>
struct EnumTable<Tolvane::Operations::getV1ReportsOverview::Query::target_platformPayload> {
    static constexpr std::pair<Tolvane::Operations::getV1ReportsOverview::Query::target_platformPayload, std::string_view> entries[] = {
        {Tolvane::Operations::getV1ReportsOverview::Query::target_platformPayload::macos, "macos"},
        {Tolvane::Operations::getV1ReportsOverview::Query::target_platformPayload::windows, "windows"},
        {Tolvane::Operations::getV1ReportsOverview::Query::target_platformPayload::ios, "ios"},
        {Tolvane::Operations::getV1ReportsOverview::Query::target_platformPayload::android, "android"},
    };
};
template <>
struct EnumTable<Tolvane::Operations::getV1ReportsOverview::Query::target_architecturePayload> {
    static constexpr std::pair<Tolvane::Operations::getV1ReportsOverview::Query::target_architecturePayload, std::string_view> entries[] = {
        {Tolvane::Operations::getV1ReportsOverview::Query::target_architecturePayload::universal, "universal"},
        {Tolvane::Operations::getV1ReportsOverview::Query::target_architecturePayload::arm64, "arm64"},
        {Tolvane::Operations::getV1ReportsOverview::Query::target_architecturePayload::x64, "x64"},
        {Tolvane::Operations::getV1ReportsOverview::Query::target_architecturePayload::unknown, "unknown"},
    };
};
template <>
struct EnumTable<Tolvane::Operations::getV1ReportsOverview::Query::browser_osPayload> {
    static constexpr std::pair<Tolvane::Operations::getV1ReportsOverview::Query::browser_osPayload, std::string_view> entries[] = {
        {Tolvane::Operations::getV1ReportsOverview::Query::browser_osPayload::macos, "macos"},
        {Tolvane::Operations::getV1ReportsOverview::Query::browser_osPayload::windows, "windows"},
        {Tolvane::Operations::getV1ReportsOverview::Query::browser_osPayload::ios, "ios"},
        {Tolvane::Operations::getV1ReportsOverview::Query::browser_osPayload::android, "android"},
        {Tolvane::Operations::getV1ReportsOverview::Query::browser_osPayload::linux, "linux"},
        {Tolvane::Operations::getV1ReportsOverview::Query::browser_osPayload::other, "other"},
    };
};
template <>
struct EnumTable<Tolvane::Operations::getV1ReportsOverview::Query::control_statePayload> {
    static constexpr std::pair<Tolvane::Operations::getV1ReportsOverview::Query::control_statePayload, std::string_view> entries[] = {
        {Tolvane::Operations::getV1ReportsOverview::Query::control_statePayload::on, "on"},
        {Tolvane::Operations::getV1ReportsOverview::Query::control_statePayload::off, "off"},
    };
};
template <>
struct EnumTable<Tolvane::Operations::getV1ReportsOverview::Query::screenPayload> {
    static constexpr std::pair<Tolvane::Operations::getV1ReportsOverview::Query::screenPayload, std::string_view> entries[] = {
        {Tolvane::Operations::getV1ReportsOverview::Query::screenPayload::connection, "connection"},
        {Tolvane::Operations::getV1ReportsOverview::Query::screenPayload::settings, "settings"},
        {Tolvane::Operations::getV1ReportsOverview::Query::screenPayload::account, "account"},
        {Tolvane::Operations::getV1ReportsOverview::Query::screenPayload::onboarding, "onboarding"},
        {Tolvane::Operations::getV1ReportsOverview::Query::screenPayload::general, "general"},
        {Tolvane::Operations::getV1ReportsOverview::Query::screenPayload::routing, "routing"},
        {Tolvane::Operations::getV1ReportsOverview::Query::screenPayload::updates, "updates"},
        {Tolvane::Operations::getV1ReportsOverview::Query::screenPayload::agents, "agents"},
        {Tolvane::Operations::getV1ReportsOverview::Query::screenPayload::support, "support"},
        {Tolvane::Operations::getV1ReportsOverview::Query::screenPayload::home, "home"},
        {Tolvane::Operations::getV1ReportsOverview::Query::screenPayload::practice, "practice"},
        {Tolvane::Operations::getV1ReportsOverview::Query::screenPayload::paywall, "paywall"},
        {Tolvane::Operations::getV1ReportsOverview::Query::screenPayload::entry, "entry"},
        {Tolvane::Operations::getV1ReportsOverview::Query::screenPayload::history, "history"},
    };
};
template <>
struct EnumTable<Tolvane::Operations::getV1ReportsOverview::Query::onboarding_stepPayload> {
    static constexpr std::pair<Tolvane::Operations::getV1ReportsOverview::Query::onboarding_stepPayload, std::string_view> entries[] = {
        {Tolvane::Operations::getV1ReportsOverview::Query::onboarding_stepPayload::welcome, "welcome"},
        {Tolvane::Operations::getV1ReportsOverview::Query::onboarding_stepPayload::sign_in, "sign_in"},
        {Tolvane::Operations::getV1ReportsOverview::Query::onboarding_stepPayload::access, "access"},
        {Tolvane::Operations::getV1ReportsOverview::Query::onboarding_stepPayload::setup, "setup"},
        {Tolvane::Operations::getV1ReportsOverview::Query::onboarding_stepPayload::approval, "approval"},
        {Tolvane::Operations::getV1ReportsOverview::Query::onboarding_stepPayload::restart_required, "restart_required"},
        {Tolvane::Operations::getV1ReportsOverview::Query::onboarding_stepPayload::update, "update"},
        {Tolvane::Operations::getV1ReportsOverview::Query::onboarding_stepPayload::connect, "connect"},
        {Tolvane::Operations::getV1ReportsOverview::Query::onboarding_stepPayload::connecting, "connecting"},
        {Tolvane::Operations::getV1ReportsOverview::Query::onboarding_stepPayload::ready, "ready"},
        {Tolvane::Operations::getV1ReportsOverview::Query::onboarding_stepPayload::connection_failed, "connection_failed"},
        {Tolvane::Operations::getV1ReportsOverview::Query::onboarding_stepPayload::unavailable, "unavailable"},
    };
};

}  // namespace Tolvane

namespace api {

template <>
struct EnumTable<Tolvane::Operations::getV1ReportsOverview::Query::projectPayload> {
    static constexpr std::array cases{
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::projectPayload::vpn, std::string_view("vpn")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::projectPayload::tarnwick, std::string_view("tarnwick")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::projectPayload::mossgrove, std::string_view("mossgrove")},
    };
};
template <>
struct EnumTable<Tolvane::Operations::getV1ReportsOverview::Query::platformPayload> {
    static constexpr std::array cases{
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::platformPayload::web, std::string_view("web")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::platformPayload::macos, std::string_view("macos")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::platformPayload::windows, std::string_view("windows")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::platformPayload::ios, std::string_view("ios")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::platformPayload::android, std::string_view("android")},
    };
};
template <>
struct EnumTable<Tolvane::Operations::getV1ReportsOverview::Query::environmentPayload> {
    static constexpr std::array cases{
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::environmentPayload::production, std::string_view("production")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::environmentPayload::qa, std::string_view("qa")},
    };
};
template <>
struct EnumTable<Tolvane::Operations::getV1ReportsOverview::Query::componentPayload> {
    static constexpr std::array cases{
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::componentPayload::website, std::string_view("website")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::componentPayload::desktop, std::string_view("desktop")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::componentPayload::ios, std::string_view("ios")},
    };
};
template <>
struct EnumTable<Tolvane::Operations::getV1ReportsOverview::Query::channelPayload> {
    static constexpr std::array cases{
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::channelPayload::stable, std::string_view("stable")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::channelPayload::beta, std::string_view("beta")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::channelPayload::development, std::string_view("development")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::channelPayload::unknown, std::string_view("unknown")},
    };
};
template <>
struct EnumTable<Tolvane::Operations::getV1ReportsOverview::Query::sourcePayload> {
    static constexpr std::array cases{
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::sourcePayload::direct, std::string_view("direct")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::sourcePayload::yandex, std::string_view("yandex")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::sourcePayload::google, std::string_view("google")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::sourcePayload::telegram, std::string_view("telegram")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::sourcePayload::github, std::string_view("github")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::sourcePayload::reddit, std::string_view("reddit")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::sourcePayload::other, std::string_view("other")},
    };
};
template <>
struct EnumTable<Tolvane::Operations::getV1ReportsOverview::Query::routePayload> {
    static constexpr std::array cases{
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::routePayload::home, std::string_view("home")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::routePayload::home_en, std::string_view("home_en")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::routePayload::billing, std::string_view("billing")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::routePayload::redeem, std::string_view("redeem")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::routePayload::not_found, std::string_view("not_found")},
    };
};
template <>
struct EnumTable<Tolvane::Operations::getV1ReportsOverview::Query::actionPayload> {
    static constexpr std::array cases{
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_download, std::string_view("vpn.download")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_plan, std::string_view("vpn.plan")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_sign_in, std::string_view("vpn.sign_in")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_support, std::string_view("vpn.support")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_connection_period_connect, std::string_view("vpn.connection.connect")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_connection_period_disconnect, std::string_view("vpn.connection.disconnect")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_update, std::string_view("vpn.update")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_routing_period_toggle, std::string_view("vpn.routing.toggle")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_traffic_speed_period_toggle, std::string_view("vpn.traffic_speed.toggle")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_routing_period_exception_period_add, std::string_view("vpn.routing.exception.add")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_routing_period_exception_period_save, std::string_view("vpn.routing.exception.save")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_routing_period_exception_period_toggle, std::string_view("vpn.routing.exception.toggle")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_tab_period_select, std::string_view("vpn.tab.select")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_support_period_telegram, std::string_view("vpn.support.telegram")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_support_period_copy_username, std::string_view("vpn.support.copy_username")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_view_period_close, std::string_view("vpn.view.close")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_onboarding_period_continue, std::string_view("vpn.onboarding.continue")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_onboarding_period_check_access, std::string_view("vpn.onboarding.check_access")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_onboarding_period_finish, std::string_view("vpn.onboarding.finish")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::vpn_period_onboarding_period_dismiss, std::string_view("vpn.onboarding.dismiss")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::tarnwick_period_practice_period_start, std::string_view("tarnwick.practice.start")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::actionPayload::mossgrove_period_entry_period_save, std::string_view("mossgrove.entry.save")},
    };
};
template <>
struct EnumTable<Tolvane::Operations::getV1ReportsOverview::Query::target_platformPayload> {
    static constexpr std::array cases{
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::target_platformPayload::macos, std::string_view("macos")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::target_platformPayload::windows, std::string_view("windows")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::target_platformPayload::ios, std::string_view("ios")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::target_platformPayload::android, std::string_view("android")},
    };
};
template <>
struct EnumTable<Tolvane::Operations::getV1ReportsOverview::Query::target_architecturePayload> {
    static constexpr std::array cases{
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::target_architecturePayload::universal, std::string_view("universal")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::target_architecturePayload::arm64, std::string_view("arm64")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::target_architecturePayload::x64, std::string_view("x64")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::target_architecturePayload::unknown, std::string_view("unknown")},
    };
};
template <>
struct EnumTable<Tolvane::Operations::getV1ReportsOverview::Query::browser_osPayload> {
    static constexpr std::array cases{
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::browser_osPayload::macos, std::string_view("macos")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::browser_osPayload::windows, std::string_view("windows")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::browser_osPayload::ios, std::string_view("ios")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::browser_osPayload::android, std::string_view("android")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::browser_osPayload::linux, std::string_view("linux")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::browser_osPayload::other, std::string_view("other")},
    };
};
template <>
struct EnumTable<Tolvane::Operations::getV1ReportsOverview::Query::control_statePayload> {
    static constexpr std::array cases{
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::control_statePayload::on, std::string_view("on")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::control_statePayload::off, std::string_view("off")},
    };
};
template <>
struct EnumTable<Tolvane::Operations::getV1ReportsOverview::Query::screenPayload> {
    static constexpr std::array cases{
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::screenPayload::connection, std::string_view("connection")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::screenPayload::settings, std::string_view("settings")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::screenPayload::account, std::string_view("account")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::screenPayload::onboarding, std::string_view("onboarding")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::screenPayload::general, std::string_view("general")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::screenPayload::routing, std::string_view("routing")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::screenPayload::updates, std::string_view("updates")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::screenPayload::agents, std::string_view("agents")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::screenPayload::support, std::string_view("support")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::screenPayload::home, std::string_view("home")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::screenPayload::practice, std::string_view("practice")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::screenPayload::paywall, std::string_view("paywall")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::screenPayload::entry, std::string_view("entry")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::screenPayload::history, std::string_view("history")},
    };
};
template <>
struct EnumTable<Tolvane::Operations::getV1ReportsOverview::Query::onboarding_stepPayload> {
    static constexpr std::array cases{
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::onboarding_stepPayload::welcome, std::string_view("welcome")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::onboarding_stepPayload::sign_in, std::string_view("sign_in")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::onboarding_stepPayload::access, std::string_view("access")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::onboarding_stepPayload::setup, std::string_view("setup")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::onboarding_stepPayload::approval, std::string_view("approval")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::onboarding_stepPayload::restart_required, std::string_view("restart_required")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::onboarding_stepPayload::update, std::string_view("update")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::onboarding_stepPayload::connect, std::string_view("connect")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::onboarding_stepPayload::connecting, std::string_view("connecting")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::onboarding_stepPayload::ready, std::string_view("ready")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::onboarding_stepPayload::connection_failed, std::string_view("connection_failed")},
        std::pair{Tolvane::Operations::getV1ReportsOverview::Query::onboarding_stepPayload::unavailable, std::string_view("unavailable")},
    };
};

}  // namespace api
