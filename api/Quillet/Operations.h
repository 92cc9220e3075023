/*
 * Describes each call of the service as a type that holds no data and runs no code of its own. The
 * base api::Operation carries id, method and path as template arguments, and the nested Input and
 * Output fix what a caller passes in and which answers it can get back. Client hands such a type
 * to the runtime, which works from these descriptions alone. Common answer sets and login payloads
 * are declared first and reused by the rows below. A new row becomes a client method only once its
 * name is also in QUILLET_OPERATIONS.
 */
#pragma once
// Every operation of the account service, one row each: operation id, method,
// path, input (query parameters in the order they are sent; an optional JSON
// or form body) and the documented answers. Request building and answer
// reading are the runtime's (api/runtime/Operation.h). No path of this
// service has template variables, and no operation sets a header other than
// Accept and, with a body, Content-Type; credentials come from middlewares.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/Quillet/Schemas.h"
#include "api/runtime/Operation.h"

namespace Quillet::Operations {

using api::Method;
using std::int64_t;
using std::optional;
using std::string;
namespace Schemas = Components::Schemas;

// The documented error answers, all carrying the service's error body.
using BadRequest = api::BadRequest<Schemas::ErrorResponse>;
using Unauthorized = api::Unauthorized<Schemas::ErrorResponse>;
using Forbidden = api::Forbidden<Schemas::ErrorResponse>;
using NotFound = api::NotFound<Schemas::ErrorResponse>;
using InternalServerError = api::InternalServerError<Schemas::ErrorResponse>;
// A 302 whose body is a free-form JSON object; its Location is not exposed.
using Found = api::Found<api::JsonObject>;

// Answer sets that many operations share.
using Redirecting = api::Output<Found, BadRequest, InternalServerError>;
using RedirectingOrUnauthorized = api::Output<Found, BadRequest, Unauthorized, InternalServerError>;
// For operations that document neither 401, 403 nor 404. Such a status is then no case of its own:
// a 401 from getOidcJwks, for instance, comes back as `undocumented`.
template <class T>
using Answer = api::Output<api::Ok<T>, BadRequest, InternalServerError>;
// Adds 401 but not 403, so a 403 from getUserMe is `undocumented` while a 401 is a typed case with
// an error body.
template <class T>
using AnswerOrUnauthorized = api::Output<api::Ok<T>, BadRequest, Unauthorized, InternalServerError>;
// Has 403 in place of 401, not in addition to it. A caller of getUserAll or getGroups that wants
// to react to a 401 has to look for it under `undocumented`.
template <class T>
using AnswerOrForbidden = api::Output<api::Ok<T>, BadRequest, Forbidden, InternalServerError>;
// Fits only answers with a 200 body. The two group deletions document the same errors but succeed
// with a 204, so they spell out their sets.
template <class T>
using AnswerForbiddenOrNotFound = api::Output<api::Ok<T>, BadRequest, Forbidden, NotFound, InternalServerError>;

// Inline bodies of the login flow, shared where operations take the same shape.
namespace LoginPayloads {
// Body of both postLoginApiAnother and postLoginApiCancel, so a field added here changes both
// requests.
struct FlowCsrf {
    string flow;
    string csrf;
    // API_FIELDS is what makes the members known to the runtime, since the language offers no way
    // to list them. A member left out of it would compile but take no part in coding, and renaming
    // one changes the name on the wire.
    API_FIELDS(FlowCsrf, flow, csrf)
};
// Body of both postLoginApiConfirm and postLoginApiComplete; it is FlowCsrf with the ticket added.
struct FlowTicketCsrf {
    string flow;
    string ticket;
    string csrf;
    API_FIELDS(FlowTicketCsrf, flow, ticket, csrf)
};
struct FlowProviderCsrf {
    string flow;
    string provider;
    string csrf;
    API_FIELDS(FlowProviderCsrf, flow, provider, csrf)
};
// The 200 body of every LoginStep operation. Here url is a plain string, whereas
// postLoginApiEmailVerify has its own payload in which it may be absent.
struct Url {
    string url;
    API_FIELDS(Url, url)
};
// Serves as the whole query of getLoginApiBootstrap and getLoginApiContext.
struct Flow {
    string flow;
    API_FIELDS(Flow, flow)
};
// Query of the GitHub and Google login starts. Apple's start has a Query of its own because it
// also takes link.
struct OptionalState {
    optional<string> state;
    API_FIELDS(OptionalState, state)
};
}  // namespace LoginPayloads

// Login flow operations return a URL to open next.
template <class Request>
struct LoginStep {
    using jsonPayload = Request;
    using okPayload = LoginPayloads::Url;
    using Input = api::Input<void, api::JsonBody<jsonPayload>>;
    using Output = Answer<okPayload>;
};

// ---- login flow, under /login-api/ ----

struct getLoginApiBegin : api::Operation<"getLoginApiBegin", Method::get, "/login-api/begin"> {
    // Both members are optional, so an empty Query is a complete input. An unset optional differs
    // from an empty string, which is a value.
    struct Query {
        optional<string> returnUrl;
        optional<string> prompt;
        API_FIELDS(Query, returnUrl, prompt)
    };
    using Input = api::Input<Query>;
    using Output = Redirecting;
};

struct getLoginApiLinkEmail : api::Operation<"getLoginApiLinkEmail", Method::get, "/login-api/link-email"> {
    using Input = api::Input<>;
    using Output = Redirecting;
};

struct postLoginApiEmailRequest : api::Operation<"postLoginApiEmailRequest", Method::post, "/login-api/email/request"> {
    struct jsonPayload {
        string flow;
        string csrf;
        string email;
        string language;
        API_FIELDS(jsonPayload, flow, csrf, email, language)
    };
    // status is text inside the body and separate from the HTTP status. As a plain string it
    // decodes whatever word the service sends, so comparing it is left to the caller.
    struct okPayload {
        string status;
        API_FIELDS(okPayload, status)
    };
    using Input = api::Input<void, api::JsonBody<jsonPayload>>;
    using Output = Answer<okPayload>;
};

struct postLoginApiEmailVerify : api::Operation<"postLoginApiEmailVerify", Method::post, "/login-api/email/verify"> {
    struct jsonPayload {
        string flow;
        string csrf;
        string code;
        API_FIELDS(jsonPayload, flow, csrf, code)
    };
    struct okPayload {
        string status;
        // May be absent even in a 200 answer, so test it before opening it; this is why the
        // operation does not use LoginStep.
        optional<string> url;
        API_FIELDS(okPayload, status, url)
    };
    using Input = api::Input<void, api::JsonBody<jsonPayload>>;
    using Output = Answer<okPayload>;
};

// The first base supplies id, method and path, and LoginStep supplies the payload, Input and
// Output aliases, so nothing is left for the body. Input is the same type as that of
// postLoginApiCancel, so the compiler does not notice an input built for one and passed to the
// other.
struct postLoginApiAnother : api::Operation<"postLoginApiAnother", Method::post, "/login-api/another">,
                             LoginStep<LoginPayloads::FlowCsrf> {};

struct postLoginApiCancel : api::Operation<"postLoginApiCancel", Method::post, "/login-api/cancel">,
                            LoginStep<LoginPayloads::FlowCsrf> {};

// Shares its Input type with postLoginApiComplete; only the method called tells the two requests
// apart.
struct postLoginApiConfirm : api::Operation<"postLoginApiConfirm", Method::post, "/login-api/confirm">,
                             LoginStep<LoginPayloads::FlowTicketCsrf> {};

// Being a GET, it sends flow and ticket in the query and has no csrf field, unlike
// postLoginApiConfirm, which sends all three as JSON.
struct getLoginApiFinalize : api::Operation<"getLoginApiFinalize", Method::get, "/login-api/finalize"> {
    struct Query {
        string flow;
        string ticket;
        API_FIELDS(Query, flow, ticket)
    };
    using Input = api::Input<Query>;
    using Output = Redirecting;
};

struct getLoginApiBootstrap : api::Operation<"getLoginApiBootstrap", Method::get, "/login-api/bootstrap"> {
    using Query = LoginPayloads::Flow;
    using Input = api::Input<Query>;
    using Output = Redirecting;
};

// Takes a proof where getLoginApiFinalize takes a ticket. Both are plain strings, so only the
// member name keeps them apart.
struct getLoginApiBind : api::Operation<"getLoginApiBind", Method::get, "/login-api/bind"> {
    struct Query {
        string flow;
        string proof;
        API_FIELDS(Query, flow, proof)
    };
    using Input = api::Input<Query>;
    using Output = Redirecting;
};

// Takes the same Query type as getLoginApiBootstrap but answers with data in a 200 instead of a
// redirect.
struct getLoginApiContext : api::Operation<"getLoginApiContext", Method::get, "/login-api/context"> {
    using Query = LoginPayloads::Flow;
    struct okPayload {
        // Nested so that its fields stay grouped under account and can be absent together. It
        // needs an API_FIELDS of its own, because the outer list names only account.
        struct accountPayload {
            string username;
            string email;
            string image;
            string provider;
            API_FIELDS(accountPayload, username, email, image, provider)
        };
        string product;
        string client;
        std::vector<string> providers;
        string csrf;
        string expiresAt;  // text as sent, no date parsing
        string ticket;
        string callback;
        string pendingEmail;
        string resendAfter;  // text as sent, no number parsing
        // The initializers matter: without them a default-built payload would hold indeterminate
        // bools.
        bool linkingEmail = false;
        bool confirmed = false;
        // Empty when the answer names no account, so check it before reading a member.
        optional<accountPayload> account;
        API_FIELDS(okPayload, product, client, providers, csrf, expiresAt, ticket, callback, pendingEmail, resendAfter,
                   linkingEmail, confirmed, account)
    };
    using Input = api::Input<Query>;
    using Output = Answer<okPayload>;
};

struct postLoginApiProvider : api::Operation<"postLoginApiProvider", Method::post, "/login-api/provider">,
                              LoginStep<LoginPayloads::FlowProviderCsrf> {};

// Names a provider as postLoginApiProvider does, but with a ticket instead of a csrf, and it
// answers with a redirect instead of a JSON body holding a url.
struct getLoginApiStart : api::Operation<"getLoginApiStart", Method::get, "/login-api/start"> {
    struct Query {
        string flow;
        string provider;
        string ticket;
        API_FIELDS(Query, flow, provider, ticket)
    };
    using Input = api::Input<Query>;
    using Output = Redirecting;
};

struct postLoginApiComplete : api::Operation<"postLoginApiComplete", Method::post, "/login-api/complete">,
                              LoginStep<LoginPayloads::FlowTicketCsrf> {};

// Looked up by state, where getLoginApiContext is looked up by flow; the two answers share only
// the product field.
struct getLoginApiTelegramContext
    : api::Operation<"getLoginApiTelegramContext", Method::get, "/login-api/telegram-context"> {
    struct Query {
        string state;
        API_FIELDS(Query, state)
    };
    struct okPayload {
        string authUrl;
        string returnUrl;
        string product;
        API_FIELDS(okPayload, authUrl, returnUrl, product)
    };
    using Input = api::Input<Query>;
    using Output = Answer<okPayload>;
};

// ---- outside identity providers, under /oauth/ ----

struct getOauthProviders : api::Operation<"getOauthProviders", Method::get, "/oauth/providers"> {
    struct okPayload {
        bool apple = false;
        API_FIELDS(okPayload, apple)
    };
    using Input = api::Input<>;
    using Output = Answer<okPayload>;
};

struct getOauthAppleLogin : api::Operation<"getOauthAppleLogin", Method::get, "/oauth/apple/login"> {
    struct Query {
        // An enum and not a bool, as the parameter is text with two allowed words. The underscores
        // are there because true and false are keywords; the words sent come from the EnumTable at
        // the end. With the optional around it there are three cases: absent, "true" and "false".
        enum class linkPayload { _true, _false };
        optional<string> state;
        optional<linkPayload> link;
        API_FIELDS(Query, state, link)
    };
    using Input = api::Input<Query>;
    using Output = Redirecting;
};

// The provider callback that arrives as a form POST; GitHub's and Google's are GETs with a query.
// It also documents no 401, so its Output is a different type from theirs.
struct postOauthApple : api::Operation<"postOauthApple", Method::post, "/oauth/apple"> {
    struct urlEncodedFormPayload {
        optional<string> state;
        optional<string> code;
        optional<string> error;
        // Kept as one string; any structure inside the value is not decoded here.
        optional<string> user;
        API_FIELDS(urlEncodedFormPayload, state, code, error, user)
    };
    using Input = api::Input<void, api::FormBody<urlEncodedFormPayload>>;
    using Output = Redirecting;
};

struct getOauthTg : api::Operation<"getOauthTg", Method::get, "/oauth/tg"> {
    struct Query {
        // Not optional, so a default-built Query compiles with id 0 and, further down, auth_date
        // 0. The caller has to set both.
        int64_t id = 0;
        string first_name;
        optional<string> last_name;
        optional<string> username;
        optional<string> photo_url;
        int64_t auth_date = 0;
        string hash;
        API_FIELDS(Query, id, first_name, last_name, username, photo_url, auth_date, hash)
    };
    using Input = api::Input<Query>;
    using Output = RedirectingOrUnauthorized;
};

struct getOauthGithubLogin : api::Operation<"getOauthGithubLogin", Method::get, "/oauth/github/login"> {
    using Query = LoginPayloads::OptionalState;
    using Input = api::Input<Query>;
    using Output = Redirecting;
};

struct getOauthGithub : api::Operation<"getOauthGithub", Method::get, "/oauth/github"> {
    struct Query {
        // code and error are both optional because an OAuth callback brings one or the other: a
        // code after consent, an error after a refusal. Nothing in the type stops a caller from
        // setting both or neither.
        optional<string> code;
        optional<string> error;
        optional<string> state;
        optional<string> setup_action;
        // Optional instead of defaulted to 0, so that a callback without an installation stays
        // distinct from one with a number.
        optional<int64_t> installation_id;
        API_FIELDS(Query, code, error, state, setup_action, installation_id)
    };
    using Input = api::Input<Query>;
    using Output = RedirectingOrUnauthorized;
};

struct getOauthGoogleLogin : api::Operation<"getOauthGoogleLogin", Method::get, "/oauth/google/login"> {
    using Query = LoginPayloads::OptionalState;
    using Input = api::Input<Query>;
    using Output = Redirecting;
};

// Like the GitHub callback but without the installation parameters, and with the same answers, 401
// included.
struct getOauthGoogle : api::Operation<"getOauthGoogle", Method::get, "/oauth/google"> {
    struct Query {
        optional<string> code;
        optional<string> error;
        optional<string> state;
        API_FIELDS(Query, code, error, state)
    };
    using Input = api::Input<Query>;
    using Output = RedirectingOrUnauthorized;
};

// Answers with tokens in a JSON body where the callbacks above redirect, so the caller gets its
// result directly. The Output type is the one postRefresh has, and one handler can take both.
struct postOauthTma : api::Operation<"postOauthTma", Method::post, "/oauth/tma"> {
    using Input = api::Input<void, api::JsonBody<Schemas::TmaAuthInput>>;
    using Output = AnswerOrUnauthorized<Schemas::TokenResponse>;
};

// ---- session, users and groups ----

// A 204 carries no body by HTTP's definition, so the answer is taken as
// success without reading one.
struct postLogout : api::Operation<"postLogout", Method::post, "/logout"> {
    using Input = api::Input<>;
    using Output = api::Output<api::NoContent<>, BadRequest, InternalServerError>;
};

// The Input has no place for a token, so whatever identifies the session must be added outside the
// operation.
struct postRefresh : api::Operation<"postRefresh", Method::post, "/refresh"> {
    using Input = api::Input<>;
    using Output = AnswerOrUnauthorized<Schemas::TokenResponse>;
};

struct getUserMe : api::Operation<"getUserMe", Method::get, "/user/me"> {
    using Input = api::Input<>;
    using Output = AnswerOrUnauthorized<Schemas::UserResponse>;
};

// Output is the same type as that of getUserMe, so code that reads one answer can read the other.
struct putUserMe : api::Operation<"putUserMe", Method::put, "/user/me"> {
    using Input = api::Input<void, api::JsonBody<Schemas::UserUpdateInput>>;
    using Output = AnswerOrUnauthorized<Schemas::UserResponse>;
};

// Returns the public form of a user, not the UserResponse of getUserMe. The answer set is written
// out because no shared one has 404 without 403.
struct getUserProfile : api::Operation<"getUserProfile", Method::get, "/user/profile"> {
    struct Query {
        int64_t id = 0;
        API_FIELDS(Query, id)
    };
    using Input = api::Input<Query>;
    using Output = api::Output<api::Ok<Schemas::PublicUserResponse>, BadRequest, NotFound, InternalServerError>;
};

// Here q is required, while getUserAll may omit it. No 404 is documented, and the list type can
// express a search without hits as an empty vector.
struct getUserSearch : api::Operation<"getUserSearch", Method::get, "/user/search"> {
    struct Query {
        string q;
        API_FIELDS(Query, q)
    };
    using Input = api::Input<Query>;
    using Output = AnswerOrForbidden<std::vector<Schemas::UserSearchResult>>;
};

// With nothing set, no parameter has a value and the choice of page is the service's. Setting
// limit to 0 is not the same as leaving it out.
struct getUserAll : api::Operation<"getUserAll", Method::get, "/user/all"> {
    struct Query {
        optional<int64_t> limit;
        optional<int64_t> offset;
        optional<string> q;
        API_FIELDS(Query, limit, offset, q)
    };
    using Input = api::Input<Query>;
    using Output = AnswerOrForbidden<Schemas::AdminUserListResponse>;
};

// The body is a bare JSON array with no wrapper object, and there is no input to page through it.
struct getGroups : api::Operation<"getGroups", Method::get, "/groups"> {
    using Input = api::Input<>;
    using Output = AnswerOrForbidden<std::vector<Schemas::GroupResponse>>;
};

// Creation is documented here as a 200 with the group, unlike postApikey, which documents a 201. A
// 201 from this path would therefore be `undocumented`.
struct postGroup : api::Operation<"postGroup", Method::post, "/group"> {
    using Input = api::Input<void, api::JsonBody<Schemas::GroupInput>>;
    using Output = AnswerOrForbidden<Schemas::GroupResponse>;
};

// The method is spelled delete_ because delete is a keyword. The group is named in the query, and
// success is a 204, so there is no group to read from the answer.
struct deleteGroup : api::Operation<"deleteGroup", Method::delete_, "/group"> {
    struct Query {
        string slug;
        API_FIELDS(Query, slug)
    };
    using Input = api::Input<Query>;
    using Output = api::Output<api::NoContent<>, BadRequest, Forbidden, NotFound, InternalServerError>;
};

struct postGroupMember : api::Operation<"postGroupMember", Method::post, "/group/member"> {
    using Input = api::Input<void, api::JsonBody<Schemas::GroupMemberInput>>;
    using Output = AnswerForbiddenOrNotFound<Schemas::GroupMemberResponse>;
};

// Names the member in the query, while postGroupMember on the same path sends a JSON body. As with
// other plain integers, authUserId stays 0 unless the caller sets it.
struct deleteGroupMember : api::Operation<"deleteGroupMember", Method::delete_, "/group/member"> {
    struct Query {
        string slug;
        int64_t authUserId = 0;
        API_FIELDS(Query, slug, authUserId)
    };
    using Input = api::Input<Query>;
    using Output = api::Output<api::NoContent<>, BadRequest, Forbidden, NotFound, InternalServerError>;
};

// ---- API keys, OpenID Connect and internal operations ----

struct postApikey : api::Operation<"postApikey", Method::post, "/apikey"> {
    using Input = api::Input<void, api::JsonBody<Schemas::ApiKeyCreateInput>>;
    using Output =
        api::Output<api::Created<Schemas::ApiKeyCreateResponse>, BadRequest, Unauthorized, InternalServerError>;
};

// No 404 is documented, unlike deleteGroup, so a 404 for an unknown id would come back as
// `undocumented`.
struct deleteApikey : api::Operation<"deleteApikey", Method::delete_, "/apikey"> {
    struct Query {
        int64_t id = 0;
        API_FIELDS(Query, id)
    };
    using Input = api::Input<Query>;
    using Output = api::Output<api::NoContent<>, BadRequest, Unauthorized, InternalServerError>;
};

struct getApikeyAll : api::Operation<"getApikeyAll", Method::get, "/apikey/all"> {
    using Input = api::Input<>;
    using Output = AnswerOrUnauthorized<Schemas::ApiKeyListResponse>;
};

// The key to check is ordinary input and travels as a query parameter, apart from any credential a
// middleware adds to the same request.
struct getApikeyValidate : api::Operation<"getApikeyValidate", Method::get, "/apikey/validate"> {
    struct Query {
        string key;
        API_FIELDS(Query, key)
    };
    using Input = api::Input<Query>;
    using Output = AnswerOrUnauthorized<Schemas::ApiKeyValidateResponse>;
};

// OpenID Connect Discovery fixes this path, which is why it does not sit under /oidc/ with the
// others. Clients look for it at exactly this place.
struct getWellKnownOpenidConfiguration
    : api::Operation<"getWellKnownOpenidConfiguration", Method::get, "/.well-known/openid-configuration"> {
    using Input = api::Input<>;
    using Output = Answer<Schemas::OidcDiscoveryResponse>;
};

// The key set holds the public keys with which a client checks the signatures of issued tokens.
struct getOidcJwks : api::Operation<"getOidcJwks", Method::get, "/oidc/jwks"> {
    using Input = api::Input<>;
    using Output = Answer<Schemas::JwksResponse>;
};

struct getOidcAuthorize : api::Operation<"getOidcAuthorize", Method::get, "/oidc/authorize"> {
    // The fields without optional have no default either, so a Query that skips one still compiles
    // and holds an empty string there. code_challenge and code_challenge_method belong together:
    // the second says how the first was derived from a secret that is sent only later, with the
    // token request.
    struct Query {
        optional<string> prompt;
        string response_type;
        string client_id;
        string redirect_uri;
        string scope;
        string state;
        optional<string> nonce;
        optional<string> code_challenge;
        optional<string> code_challenge_method;
        API_FIELDS(Query, prompt, response_type, client_id, redirect_uri, scope, state, nonce, code_challenge,
                   code_challenge_method)
    };
    using Input = api::Input<Query>;
    using Output = Redirecting;
};

// A 400 carries the OAuth error shape instead of the service's own, so api::BadRequest is written
// out with its body type. The 500 keeps the usual ErrorResponse, which means a handler for this
// operation meets two error types.
struct postOidcToken : api::Operation<"postOidcToken", Method::post, "/oidc/token"> {
    using Input = api::Input<void, api::FormBody<Schemas::OidcTokenInput>>;
    using Output = api::Output<api::Ok<Schemas::OidcTokenResponse>, api::BadRequest<Schemas::OidcErrorResponse>,
                               InternalServerError>;
};

// Also a form, but its 400 uses the service's usual error body, unlike postOidcToken. Success is a
// free-form object with no fixed fields to rely on.
struct postOidcRevoke : api::Operation<"postOidcRevoke", Method::post, "/oidc/revoke"> {
    using Input = api::Input<void, api::FormBody<Schemas::OidcRevokeInput>>;
    using Output = Answer<api::JsonObject>;
};

struct getOidcUserinfo : api::Operation<"getOidcUserinfo", Method::get, "/oidc/userinfo"> {
    using Input = api::Input<>;
    using Output = AnswerOrUnauthorized<Schemas::OidcUserInfoResponse>;
};

// Takes user_id in the query and documents a 404. postInternalAppleRevoke takes it in a JSON body
// and documents none, so there a 404 is `undocumented`.
struct getInternalGithubToken : api::Operation<"getInternalGithubToken", Method::get, "/internal/github-token"> {
    struct Query {
        int64_t user_id = 0;
        API_FIELDS(Query, user_id)
    };
    using Input = api::Input<Query>;
    using Output = api::Output<api::Ok<Schemas::GithubTokenResponse>, BadRequest, NotFound, InternalServerError>;
};

struct postInternalAppleRevoke : api::Operation<"postInternalAppleRevoke", Method::post, "/internal/apple/revoke"> {
    struct jsonPayload {
        int64_t user_id = 0;
        API_FIELDS(jsonPayload, user_id)
    };
    using Input = api::Input<void, api::JsonBody<jsonPayload>>;
    using Output = Answer<api::JsonObject>;
};

}  // namespace Quillet::Operations

// Stands after the namespace is closed, since a template can be specialized only in a namespace
// that encloses the primary one, and here that is api.
template <>
struct api::EnumTable<Quillet::Operations::getOauthAppleLogin::Query::linkPayload> {
    using E = Quillet::Operations::getOauthAppleLogin::Query::linkPayload;
    // Pairs each enumerator with its wire text, without the underscore: link set to E::_true is
    // sent as "true". A new enumerator needs a pair here as well, because the compiler does not
    // check that the table is complete.
    static constexpr std::array cases{std::pair{E::_true, std::string_view("true")},
                                      std::pair{E::_false, std::string_view("false")}};
};
