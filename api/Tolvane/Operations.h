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
    requires std::is_constructible_v<Value, C> Output(C value) : value_(std::move(value)) {}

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
            case 200:
                return decoded<Ok>(response, body);
            case 400:
                return decoded<BadRequest>(response, body);
            case 401:
                return decoded<Unauthorized>(response, body);
            case 403:
                return decoded<Forbidden>(response, body);
            case 413:
                return decoded<ContentTooLarge>(response, body);
            case 429:
                return decoded<TooManyRequests>(response, body);
            case 503:
                return decoded<ServiceUnavailable>(response, body);
            default:
                return Output(Undocumented{response.status, api::UndocumentedPayload{response.headers, body}});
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

// The same operation with the batch already written as JSON text, so events
// stored as text go out as they are, without being read and written again.
struct postV1EventsBatchText : api::Operation<"postV1EventsBatch", api::Method::post, "/v1/events/batch"> {
    using Input = api::Input<void, api::JsonBody<api::JsonText>>;
    using Output = postV1EventsBatch::Output;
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
    // Eighteen optional filters, written as query items in this order. A
    // filter takes the words of the event member it filters on.
    struct Query {
        using Event = Components::Schemas::Event;
        using projectPayload = Event::projectPayload;
        using platformPayload = Event::platformPayload;
        using environmentPayload = Event::environmentPayload;
        using componentPayload = Event::componentPayload;
        using channelPayload = Event::release_channelPayload;
        using sourcePayload = Event::sourcePayload;
        using routePayload = Event::route_idPayload;
        using actionPayload = Event::action_idPayload;
        using target_platformPayload = Event::target_platformPayload;
        using target_architecturePayload = Event::target_architecturePayload;
        using browser_osPayload = Event::browser_osPayload;
        using control_statePayload = Event::control_statePayload;
        using screenPayload = Event::screen_idPayload;
        using onboarding_stepPayload = Event::onboarding_stepPayload;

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

        API_FIELDS(Query, project, platform, environment, from, to, component, version, build, channel, source, route,
                   action, target_platform, target_architecture, browser_os, control_state, screen, onboarding_step)
    };
    using Input = api::Input<Query>;
    using Output = Tolvane::Output<Components::Schemas::Report>;
};

}  // namespace Tolvane::Operations
