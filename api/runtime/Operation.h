#pragma once
// The runtime lives in namespace `api` (its test fixture in `api::testing`,
// target api_runtime_testing, header api/runtime/testing/TestServer.h).
//
// The shape that every operation of a typed service client shares, and the
// one generic path that builds its request and reads its answer.
//
// A typed client declares an operation as a table row: id, method, path,
// input and the documented answers. Nothing else is written per operation.
//
//   namespace Quillet::Operations {
//   struct getUserAll : api::Operation<"getUserAll", api::Method::get, "/user/all"> {
//     struct Query {
//       std::optional<std::int64_t> limit;
//       std::optional<std::int64_t> offset;
//       std::optional<std::string> q;
//       API_FIELDS(Query, limit, offset, q)   // query items, in this order
//     };
//     using Input = api::Input<Query>;        // query, headers (Accept)
//     using Output = api::Output<api::Ok<Components::Schemas::AdminUserListResponse>,
//                                api::BadRequest<Components::Schemas::ErrorResponse>,
//                                api::NoContent<>>;   // a documented answer without body
//   };
//   }
//   // POST with an optional JSON body:  using Input = api::Input<void, api::JsonBody<GroupInput>>;
//   // POST with an optional form body:  using Input = api::Input<void, api::FormBody<OidcTokenInput>>;
//
//   // The client method is one line over the runtime's client:
//   Operations::getUserAll::Output Client::getUserAll(const Operations::getUserAll::Input& input) const {
//     return client_.send<Operations::getUserAll>(input);
//   }
//   // and a caller reads:  client.getUserAll({.query = {.limit = 10}}).ok().body.json.total
//
// Answers: a documented status selects its case. With a payload, the
// Content-Type must match "application/json" (missing counts as JSON), the
// body must be present and decode into the payload; otherwise the call fails
// with api::ClientError. A documented case without payload (api::NoContent<>)
// is taken at once, its body not looked at. Any other status yields
// api::Undocumented with the status, header fields and raw body; no failure.

#include <algorithm>
#include <any>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/runtime/Coding.h"
#include "api/runtime/HTTPTypes.h"
#include "api/runtime/RequestBuilding.h"

namespace api {

// ---- Accept -----------------------------------------------------------------

// The content types an operation accepts: JSON, or any other type by text.
class AcceptableContentType {
public:
    static AcceptableContentType json() { return AcceptableContentType(); }
    static AcceptableContentType other(std::string text) { return AcceptableContentType(std::move(text), false); }

    // From a raw value: "application/json" in any letter case is `json`; any
    // other text is `other`, kept unchanged. Never fails.
    static AcceptableContentType fromRawValue(std::string_view raw);
    static std::vector<AcceptableContentType> allCases() { return {json()}; }

    bool isJson() const { return json_; }
    const std::string& rawValue() const { return raw_; }

    // Values are equal when their raw values are: other("application/json")
    // is the same content type as json().
    bool operator==(const AcceptableContentType& other) const { return raw_ == other.raw_; }

private:
    AcceptableContentType() : raw_("application/json"), json_(true) {}
    AcceptableContentType(std::string raw, bool json) : raw_(std::move(raw)), json_(json) {}
    std::string raw_;
    bool json_;
};

// One entry of the Accept list; quality in thousandths, 0 to 1000.
struct AcceptEntry {
    AcceptableContentType contentType = AcceptableContentType::json();
    std::uint16_t quality = 1000;

    bool operator==(const AcceptEntry&) const = default;
};

std::vector<AcceptEntry> defaultAccept();

// "application/json, text/plain; q=0.500". Throws std::invalid_argument for
// a quality above 1000.
std::string acceptHeaderValue(const std::vector<AcceptEntry>& accept);

struct AcceptHeaders {
    std::vector<AcceptEntry> accept = defaultAccept();

    bool operator==(const AcceptHeaders&) const = default;
};

// ---- Input ------------------------------------------------------------------

// A request body that goes out as JSON ("application/json; charset=utf-8").
template <class T>
struct JsonBody {
    T json;
    bool operator==(const JsonBody&) const = default;
};

// A request body that goes out as a form ("application/x-www-form-urlencoded").
template <class T>
struct FormBody {
    T urlEncodedForm;
    bool operator==(const FormBody&) const = default;
};

// A JSON text that the caller has composed and checked itself, sent byte
// for byte as a JsonBody's value: JsonBody<JsonText>.
struct JsonText {
    std::string text;
    bool operator==(const JsonText&) const = default;
};

template <class T>
JsonBody(T) -> JsonBody<T>;
template <class T>
FormBody(T) -> FormBody<T>;

// An operation's input: `query` when the operation has query parameters,
// always `headers`, and an optional `body` when it has a request body.
template <class QueryT = void, class BodyT = void>
struct Input {
    using Query = QueryT;
    using Headers = AcceptHeaders;
    using Body = BodyT;
    Query query;
    Headers headers;
    std::optional<Body> body;
    bool operator==(const Input&) const = default;
};

template <>
struct Input<void, void> {
    using Headers = AcceptHeaders;
    Headers headers;
    bool operator==(const Input&) const = default;
};

template <class QueryT>
struct Input<QueryT, void> {
    using Query = QueryT;
    using Headers = AcceptHeaders;
    Query query;
    Headers headers;
    bool operator==(const Input&) const = default;
};

template <class BodyT>
struct Input<void, BodyT> {
    using Headers = AcceptHeaders;
    using Body = BodyT;
    Headers headers;
    std::optional<Body> body;
    bool operator==(const Input&) const = default;
};

// ---- Output -----------------------------------------------------------------

// The name of a status's output case ("ok" for 200), or empty.
std::string_view caseName(int status);

// A documented answer. With a payload it holds `body.json`; a case without
// payload is an empty record.
template <int Status, class Payload = void>
struct Case {
    static constexpr int status = Status;
    struct Body {
        Payload json;
        bool operator==(const Body&) const = default;
    };
    Body body;
    bool operator==(const Case&) const = default;
};

template <int Status>
struct Case<Status, void> {
    static constexpr int status = Status;
    bool operator==(const Case&) const = default;
};

template <class P>
using Ok = Case<200, P>;
template <class P>
using Created = Case<201, P>;
template <class P = void>
using NoContent = Case<204, P>;
template <class P>
using Found = Case<302, P>;
template <class P>
using BadRequest = Case<400, P>;
template <class P>
using Unauthorized = Case<401, P>;
template <class P>
using Forbidden = Case<403, P>;
template <class P>
using NotFound = Case<404, P>;
template <class P>
using Conflict = Case<409, P>;
template <class P>
using ContentTooLarge = Case<413, P>;
template <class P>
using TooManyRequests = Case<429, P>;
template <class P>
using InternalServerError = Case<500, P>;
template <class P>
using ServiceUnavailable = Case<503, P>;

// An answer with a status the operation does not document: its header fields
// and its body as received, unread.
struct UndocumentedPayload {
    HeaderFields headerFields;
    Body body;
    bool operator==(const UndocumentedPayload&) const = default;
};

struct Undocumented {
    std::int64_t statusCode = 0;
    UndocumentedPayload payload;
    bool operator==(const Undocumented&) const = default;
};

// An output accessor asked for a case that the output does not hold.
class UnexpectedResponseStatus : public std::runtime_error {
public:
    UnexpectedResponseStatus(std::string expectedStatus, std::int64_t actualStatus, std::any output);
    const std::string& expectedStatus() const { return expected_; }
    std::int64_t actualStatus() const { return actual_; }
    // The whole output, as the operation's Output type.
    const std::any& output() const { return output_; }

private:
    std::string expected_;
    std::int64_t actual_;
    std::any output_;
};

// A documented answer whose Content-Type is not among its options.
class UnexpectedContentType : public std::runtime_error {
public:
    UnexpectedContentType(std::string expected, std::string received);
    const std::string& expected() const { return expected_; }
    const std::string& received() const { return received_; }

private:
    std::string expected_;
    std::string received_;
};

// A documented answer that must carry a body came without one.
class MissingBody : public std::runtime_error {
public:
    explicit MissingBody(int status);
};

template <class... Cases>
class Output {
public:
    using Value = std::variant<Cases..., Undocumented>;

    Output() = default;
    template <class C>
    requires(std::is_same_v<C, Cases> || ... || std::is_same_v<C, Undocumented>) Output(C value)
        : value_(std::move(value)) {}

    const Value& value() const { return value_; }
    template <class C>
    bool holds() const {
        return std::holds_alternative<C>(value_);
    }
    bool isUndocumented() const { return holds<Undocumented>(); }
    std::int64_t statusCode() const {
        return std::visit(
            [](const auto& c) -> std::int64_t {
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(c)>, Undocumented>)
                    return c.statusCode;
                else
                    return std::remove_cvref_t<decltype(c)>::status;
            },
            value_);
    }

    template <int S>
    static constexpr bool documents = ((Cases::status == S) || ...);

    // The case of a documented status; throws UnexpectedResponseStatus when
    // the output holds another case.
    template <int S>
    requires documents<S>
    const auto& expect() const {
        using C = CaseFor<S>;
        if (auto* c = std::get_if<C>(&value_)) return *c;
        throw UnexpectedResponseStatus(std::string(caseName(S)), statusCode(), std::any(*this));
    }

    const Undocumented& undocumented() const {
        if (auto* c = std::get_if<Undocumented>(&value_)) return *c;
        throw UnexpectedResponseStatus("undocumented", statusCode(), std::any(*this));
    }

    const auto& ok() const requires documents<200> { return expect<200>(); }
    const auto& created() const requires documents<201> { return expect<201>(); }
    const auto& noContent() const requires documents<204> { return expect<204>(); }
    const auto& found() const requires documents<302> { return expect<302>(); }
    const auto& badRequest() const requires documents<400> { return expect<400>(); }
    const auto& unauthorized() const requires documents<401> { return expect<401>(); }
    const auto& forbidden() const requires documents<403> { return expect<403>(); }
    const auto& notFound() const requires documents<404> { return expect<404>(); }
    const auto& conflict() const requires documents<409> { return expect<409>(); }
    const auto& contentTooLarge() const requires documents<413> { return expect<413>(); }
    const auto& tooManyRequests() const requires documents<429> { return expect<429>(); }
    const auto& internalServerError() const requires documents<500> { return expect<500>(); }
    const auto& serviceUnavailable() const requires documents<503> { return expect<503>(); }

    bool operator==(const Output&) const = default;

    // Reads an answer by the rules at the top of this file.
    static Output read(const Response& response, const Body& body) {
        Output out;
        bool matched = (tryRead<Cases>(response, body, out) || ...);
        if (!matched) out.value_ = Undocumented{response.status, UndocumentedPayload{response.headers, body}};
        return out;
    }

private:
    template <int S>
    using CaseFor = std::tuple_element_t<
        0, decltype(std::tuple_cat(
               std::declval<std::conditional_t<Cases::status == S, std::tuple<Cases>, std::tuple<>>>()...))>;

    template <class C>
    static bool tryRead(const Response& response, const Body& body, Output& out) {
        if (response.status != C::status) return false;
        if constexpr (requires { C::Body::json; }) {
            auto contentType = response.headers.value("Content-Type");
            if (!contentTypeMatchesJson(contentType)) throw UnexpectedContentType("application/json", *contentType);
            if (!body) throw MissingBody(response.status);
            Json json = parseJsonText(*body);
            C value;
            value.body.json = fromJson<decltype(value.body.json)>(json);
            out.value_ = std::move(value);
        } else {
            out.value_ = C{};
        }
        return true;
    }

    Value value_;
};

// ---- the operation row ------------------------------------------------------

template <std::size_t N>
struct FixedString {
    char text[N]{};
    constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, text); }
    constexpr std::string_view view() const { return std::string_view(text, N - 1); }
};

template <FixedString Id, Method M, FixedString Path>
struct Operation {
    static constexpr std::string_view id = Id.view();
    static constexpr Method method = M;
    static constexpr std::string_view path = Path.view();
    using AcceptableContentType = api::AcceptableContentType;
};

// How the JSON writer lays out request bodies. Keys always come sorted (the
// JSON library keeps object members by name); only indentation is a choice.
struct JsonOutput {
    bool prettyPrinted = true;
};

std::string writeJson(const Json& json, const JsonOutput& output);

// The request head and body of one operation's input.
template <class Op, class In>
std::pair<Request, Body> buildRequest(const In& input, const JsonOutput& output) {
    Request request;
    request.method = Op::method;
    request.path = renderPath(Op::path);
    if constexpr (requires { input.query; }) appendQuery(request.path, formPairs(input.query));
    request.headers.set("Accept", acceptHeaderValue(input.headers.accept));
    Body body;
    if constexpr (requires { input.body; }) {
        if (input.body) {
            const auto& b = *input.body;
            if constexpr (requires { b.json; }) {
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(b.json)>, JsonText>)
                    body = b.json.text;
                else
                    body = writeJson(toJson(b.json), output);
                request.headers.set("Content-Type", "application/json; charset=utf-8");
            } else {
                body = encodeForm(formPairs(b.urlEncodedForm));
                request.headers.set("Content-Type", "application/x-www-form-urlencoded");
            }
        }
    }
    return {std::move(request), std::move(body)};
}

}  // namespace api
