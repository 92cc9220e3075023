/*
 * Binds each operation's id, method and path to an Input and an Output type at compile time.
 * Macros write the plain rows, while operations with a query or an answer or request type of their
 * own are mostly spelled out as structs. DORNICK_OPERATION_LIST at the end names every operation,
 * and the client's header and source expand it to declare and define one method per name. A struct
 * missing from the list therefore gets no client method, and a listed name without a struct does
 * not compile. The row macros are undefined after use, but the list macro has to stay defined for
 * those expansions.
 */
#pragma once

// The operations of the VPN control service, one row each: operation id,
// method, path, input (query, Accept headers, optional JSON body) and the
// documented answers. Building the request and reading the answer is the
// client runtime's one generic path (api/runtime/Operation.h); nothing here
// runs per operation.
//
// A request body is sent only when the input's `body` is present, as JSON
// with "application/json; charset=utf-8". Every documented answer is JSON.
// Any status an operation does not document becomes `undocumented`.

#include "api/Dornick/Coding.h"
#include "api/Dornick/Schemas.h"
#include "api/runtime/Operation.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Dornick {

// Operations that document 200 alone.
template <class Payload>
using OkOnlyOutput = api::Output<api::Ok<Payload>>;

// Operations that document 200 and the service's error object for 400, 401,
// 403, 404, 409, 429 and 503, in this order.
template <class Payload>
using DocumentedOutput =
    api::Output<api::Ok<Payload>, api::BadRequest<Components::Schemas::Error>,
                api::Unauthorized<Components::Schemas::Error>, api::Forbidden<Components::Schemas::Error>,
                api::NotFound<Components::Schemas::Error>, api::Conflict<Components::Schemas::Error>,
                api::TooManyRequests<Components::Schemas::Error>, api::ServiceUnavailable<Components::Schemas::Error>>;

// The void stands for an input without query items. Having one template parameter also keeps a
// top-level comma out of the rows below, where the preprocessor would otherwise split the type
// into two macro arguments.
template <class Body>
using BodyInput = api::Input<void, api::JsonBody<Body>>;

namespace Operations {

namespace S = Components::Schemas;

// The id string is made from the struct's own name, so the two cannot drift apart, but renaming
// the struct also changes the id. For example, the postClientRenew row becomes a struct derived
// from api::Operation<"postClientRenew", api::Method::post, "/client/renew">. The output type
// decides how failures arrive: a 401 from getClientAccount is a typed Unauthorized with the
// service's Error, while a 401 from getClientSites, which documents 200 alone, is undocumented.
#define DORNICK_OPERATION(name, httpMethod, routePath, InputType, OutputType) \
    struct name : api::Operation<#name, api::Method::httpMethod, routePath> { \
        using Input = InputType;                                              \
        using Output = OutputType;                                            \
    };

// --- sites, diagnostics, browser leases ---

DORNICK_OPERATION(getClientSites, get, "/client/sites", api::Input<>, OkOnlyOutput<S::ManagedSites>)
DORNICK_OPERATION(getAdminSites, get, "/admin/sites", api::Input<>, OkOnlyOutput<S::ManagedSites>)
DORNICK_OPERATION(postAdminSites, post, "/admin/sites", BodyInput<S::ManagedSites>, OkOnlyOutput<S::ManagedSites>)
DORNICK_OPERATION(postClientDiagnostics, post, "/client/diagnostics", BodyInput<S::DiagnosticSubmission>,
                  DocumentedOutput<S::DiagnosticReceipt>)

struct getAdminDiagnostics : api::Operation<"getAdminDiagnostics", api::Method::get, "/admin/diagnostics"> {
    struct Query {
        // Not optional, so it has no absent state as the subject of getAdminOverview has; left
        // unset it is an empty string.
        std::string subject;
        // API_FIELDS, not DORNICK_FIELDS: a query is no JSON document, so it declares no rule for
        // unknown keys.
        API_FIELDS(Query, subject)
    };
    using Input = api::Input<Query>;
    using Output = DocumentedOutput<std::vector<S::DiagnosticReport>>;
};

// Session and revoke take the same request type but answer differently. The receipt that revoke
// returns is also the answer of postClientDiagnostics, so a change to either shared type reaches
// more than one operation.
DORNICK_OPERATION(postBrowserSession, post, "/browser/session", BodyInput<S::BrowserSessionInput>,
                  DocumentedOutput<S::BrowserLease>)
DORNICK_OPERATION(postBrowserRevoke, post, "/browser/revoke", BodyInput<S::BrowserSessionInput>,
                  DocumentedOutput<S::DiagnosticReceipt>)
DORNICK_OPERATION(getBrowserLease, get, "/browser/lease", api::Input<>, DocumentedOutput<S::BrowserLease>)

// --- account, devices, connection ---

DORNICK_OPERATION(getClientAccount, get, "/client/account", api::Input<>, DocumentedOutput<S::Account>)
DORNICK_OPERATION(postClientDevice, post, "/client/device", BodyInput<S::DeviceInput>,
                  DocumentedOutput<S::Registration>)
DORNICK_OPERATION(postClientRenew, post, "/client/renew", BodyInput<S::DeviceIDInput>,
                  DocumentedOutput<S::Registration>)
DORNICK_OPERATION(postClientConnection, post, "/client/connection", BodyInput<S::DeviceIDInput>,
                  DocumentedOutput<S::ConnectionPlan>)
DORNICK_OPERATION(getClientDevices, get, "/client/devices", api::Input<>, DocumentedOutput<std::vector<S::Device>>)
DORNICK_OPERATION(postClientRevoke, post, "/client/revoke", BodyInput<S::DeviceIDInput>, DocumentedOutput<S::Device>)

// --- nodes ---

DORNICK_OPERATION(getNodeSnapshot, get, "/node/snapshot", api::Input<>, DocumentedOutput<S::NodeSnapshot>)
DORNICK_OPERATION(getNodeVlessSnapshot, get, "/node/vless-snapshot", api::Input<>,
                  DocumentedOutput<S::NodeVlessSnapshot>)
DORNICK_OPERATION(postNodeReport, post, "/node/report", BodyInput<S::NodeReport>, DocumentedOutput<S::Node>)

struct postNodeMetrics : api::Operation<"postNodeMetrics", api::Method::post, "/node/metrics"> {
    // The answer, declared in place by the service.
    struct jsonPayload {
        // The type is scoped to its operation, so other operations can have a jsonPayload with
        // different members.
        bool accepted = false;
        DORNICK_FIELDS(jsonPayload, ignoreUnknownKeys, accepted)
    };
    using Input = BodyInput<S::HostMetrics>;
    using Output = OkOnlyOutput<jsonPayload>;
};

// --- administration ---

struct getAdminMetrics : api::Operation<"getAdminMetrics", api::Method::get, "/admin/metrics"> {
    struct Query {
        // Backed by the numbers themselves: the query item is "hours=24".
        enum class hoursPayload { _1, _6, _24 };
        // Written by hand because a C++ name cannot start with a digit: DORNICK_ENUM would make
        // the raw value the text "_24" instead of the number 24. As a friend, it is found through
        // its enum argument, which is how Dornick::coding::tableOf reaches it to build the
        // runtime's table.
        friend constexpr auto enumCases(hoursPayload) {
            using E = hoursPayload;
            // Each case needs its row here: E::_24 is paired with the integer 24, and a new period
            // added to the enum alone would have no raw value. IntEnumCase makes the raw type
            // std::int64_t instead of text.
            return std::array{IntEnumCase<E>{E::_1, 1}, IntEnumCase<E>{E::_6, 6}, IntEnumCase<E>{E::_24, 24}};
        }
        // Empty by default, so a call that sets nothing names no period.
        std::optional<hoursPayload> hours;
        API_FIELDS(Query, hours)
    };
    using Input = api::Input<Query>;
    using Output = OkOnlyOutput<S::HostMetricsHistory>;
};

struct getAdminOverview : api::Operation<"getAdminOverview", api::Method::get, "/admin/overview"> {
    // The case names of the status enumeration are also its raw values, so invite_required keeps
    // its underscore in the query and renaming a case changes the request. A value that is no C++
    // name, such as one with a hyphen, would need a handwritten table like the one for flowPayload
    // in VlessProfile.
    struct Query {
        // Not the account's access enumeration: "all" comes first.
        DORNICK_ENUM(statusPayload, all, active, expired, invite_required, suspended, paused)
        std::optional<std::string> subject;
        // Leaving this empty is not the same as choosing the case all, which is a value of its
        // own.
        std::optional<statusPayload> status;
        // Signed and unchecked here, so keeping it from going negative is up to the caller.
        std::optional<std::int64_t> offset;
        std::optional<std::string> search;
        API_FIELDS(Query, subject, status, offset, search)
    };
    using Input = api::Input<Query>;
    using Output = DocumentedOutput<S::Overview>;
};

DORNICK_OPERATION(postAdminAccount, post, "/admin/account", BodyInput<S::AccountUpdate>, DocumentedOutput<S::Account>)
DORNICK_OPERATION(postAdminGrant, post, "/admin/grant", BodyInput<S::GrantInput>, DocumentedOutput<S::Account>)
DORNICK_OPERATION(postAdminDeviceRevoke, post, "/admin/device/revoke", BodyInput<S::AdminRevokeDevice>,
                  DocumentedOutput<S::Device>)

struct getAdminAudit : api::Operation<"getAdminAudit", api::Method::get, "/admin/audit"> {
    struct Query {
        // Separate from the status enumeration of getAdminOverview, though both begin with all;
        // the optional again keeps "not given" apart from that case.
        DORNICK_ENUM(kindPayload, all, account, device, promo, billing, node)
        std::optional<kindPayload> kind;
        std::optional<std::string> search;
        std::optional<std::string> actor;
        // The three time bounds are independent optionals, and nothing in this type stops a since
        // that is later than until.
        std::optional<std::int64_t> since;
        std::optional<std::int64_t> until;
        std::optional<std::int64_t> before;
        API_FIELDS(Query, kind, search, actor, since, until, before)
    };
    using Input = api::Input<Query>;
    using Output = DocumentedOutput<std::vector<S::AuditEvent>>;
};

// --- promo codes ---

DORNICK_OPERATION(postClientPromoRedeem, post, "/client/promo/redeem", BodyInput<S::PromoRedeemInput>,
                  DocumentedOutput<S::Account>)
DORNICK_OPERATION(getAdminPromos, get, "/admin/promos", api::Input<>, DocumentedOutput<std::vector<S::Promo>>)
DORNICK_OPERATION(postAdminPromo, post, "/admin/promo", BodyInput<S::PromoInput>, DocumentedOutput<S::PromoCreated>)
DORNICK_OPERATION(postAdminPromoDisable, post, "/admin/promo/disable", BodyInput<S::PromoIDInput>,
                  DocumentedOutput<S::Promo>)

struct getAdminPromoRedemptions
    : api::Operation<"getAdminPromoRedemptions", api::Method::get, "/admin/promo/redemptions"> {
    struct Query {
        // A plain string like the subject of getAdminDiagnostics, so the caller has to fill it in;
        // the type cannot show that it was forgotten.
        std::string id;
        API_FIELDS(Query, id)
    };
    using Input = api::Input<Query>;
    using Output = DocumentedOutput<std::vector<S::PromoRedemption>>;
};

// --- billing ---

DORNICK_OPERATION(getClientBilling, get, "/client/billing", api::Input<>, DocumentedOutput<S::Billing>)

struct postClientBillingCheckout
    : api::Operation<"postClientBillingCheckout", api::Method::post, "/client/billing/checkout"> {
    // The request, declared in place: the plan to buy.
    struct jsonPayload {
        // A third enumeration with these cases, distinct from those of BillingPlan and
        // BillingSubscription, so a plan picked from Billing::plans has to be cast. The cases
        // stand in the same order in all three, and that order is what keeps such a cast correct.
        DORNICK_ENUM(planPayload, monthly, annual)
        planPayload plan{};
        // Because plan starts at its first case, a payload left at its default asks for monthly;
        // set it explicitly before a checkout.
        DORNICK_FIELDS(jsonPayload, refuseUnknownKeys, plan)
    };
    using Input = BodyInput<jsonPayload>;
    using Output = DocumentedOutput<S::BillingLink>;
};

// The empty request object of the portal and invite operations: it knows no
// member, so decoding refuses any.
#define DORNICK_EMPTY_BODY_OPERATION(name, routePath, Result)           \
    struct name : api::Operation<#name, api::Method::post, routePath> { \
        struct jsonPayload {                                            \
            DORNICK_NO_FIELDS(jsonPayload, refuseUnknownKeys)           \
        };                                                              \
        using Input = BodyInput<jsonPayload>;                           \
        using Output = DocumentedOutput<Result>;                        \
    };

// The body is still optional in the Input: with a default Input no body is sent at all, and to
// send the empty object the caller must pass a JsonBody holding this operation's jsonPayload. Each
// use of the macro declares a new jsonPayload, so the one from the billing portal does not fit
// postClientTeamPortal, although both are empty.
DORNICK_EMPTY_BODY_OPERATION(postClientBillingPortal, "/client/billing/portal", S::BillingLink)

// --- teams ---

DORNICK_OPERATION(getClientTeam, get, "/client/team", api::Input<>, DocumentedOutput<S::TeamState>)
DORNICK_OPERATION(postClientTeamCheckout, post, "/client/team/checkout", BodyInput<S::TeamCheckoutInput>,
                  DocumentedOutput<S::BillingLink>)
DORNICK_EMPTY_BODY_OPERATION(postClientTeamPortal, "/client/team/portal", S::BillingLink)
DORNICK_OPERATION(postClientTeamSeats, post, "/client/team/seats", BodyInput<S::TeamSeatsInput>,
                  DocumentedOutput<S::TeamState>)
DORNICK_EMPTY_BODY_OPERATION(postClientTeamInviteRotate, "/client/team/invite/rotate", S::TeamInvite)
DORNICK_OPERATION(postClientTeamMemberRemove, post, "/client/team/member/remove", BodyInput<S::TeamRemoveMemberInput>,
                  DocumentedOutput<S::TeamState>)
DORNICK_OPERATION(postClientTeamJoin, post, "/client/team/join", BodyInput<S::TeamJoinInput>,
                  DocumentedOutput<S::TeamJoinResult>)

// --- blog ---

DORNICK_OPERATION(getAdminBlog, get, "/admin/blog", api::Input<>, DocumentedOutput<S::BlogState>)
DORNICK_OPERATION(postAdminBlogSave, post, "/admin/blog/save", BodyInput<S::BlogSaveInput>,
                  DocumentedOutput<S::BlogSaveResult>)
DORNICK_OPERATION(postAdminBlogPreview, post, "/admin/blog/preview", BodyInput<S::BlogInput>,
                  DocumentedOutput<S::BlogPreview>)
DORNICK_OPERATION(getAdminBlogExport, get, "/admin/blog/export", api::Input<>, DocumentedOutput<S::BlogExport>)

#undef DORNICK_OPERATION
#undef DORNICK_EMPTY_BODY_OPERATION

}  // namespace Operations

// Every operation in the order of the service's description (and of
// APIProtocol).
// clang-format off
#define DORNICK_OPERATION_LIST(X)                                                                                   \
    X(getClientSites) X(getAdminSites) X(postAdminSites) X(postClientDiagnostics) X(getAdminDiagnostics)            \
    X(postBrowserSession) X(postBrowserRevoke) X(getBrowserLease) X(getClientAccount) X(postClientDevice)           \
    X(postClientRenew) X(postClientConnection) X(getClientDevices) X(postClientRevoke) X(getNodeSnapshot)           \
    X(getNodeVlessSnapshot) X(postNodeReport) X(postNodeMetrics) X(getAdminMetrics) X(getAdminOverview)             \
    X(postAdminAccount) X(postAdminGrant) X(postAdminDeviceRevoke) X(getAdminAudit) X(postClientPromoRedeem)        \
    X(getAdminPromos) X(postAdminPromo) X(postAdminPromoDisable) X(getAdminPromoRedemptions) X(getClientBilling)    \
    X(postClientBillingCheckout) X(postClientBillingPortal) X(getClientTeam) X(postClientTeamCheckout)              \
    X(postClientTeamPortal) X(postClientTeamSeats) X(postClientTeamInviteRotate) X(postClientTeamMemberRemove)      \
    X(postClientTeamJoin) X(getAdminBlog) X(postAdminBlogSave) X(postAdminBlogPreview) X(getAdminBlogExport)
// clang-format on

}  // namespace Dornick
