/*
 * Holds the value types for a user's own plan and subscription, for a team's prices, seats and
 * members, and for the requests that change a team. Each type lists its members in DORNICK_FIELDS,
 * and JSON coding, equality and hashing follow that list, so a new member has to be added there
 * too. The documents ending in Input refuse unknown keys under Dornick::decode, while the rest
 * skip them. The types hold data only: ranges and the fit between members are left to the code
 * that uses them.
 */
#pragma once

// Documents of the VPN control service for a user's own subscription and for
// team subscriptions. The two `status` fields are free text.

#include "api/Dornick/Coding.h"

namespace Dornick::Components::Schemas {

// The address of a payment page; handed to the caller as a plain string.
struct BillingLink {
    std::string url;
    DORNICK_FIELDS(BillingLink, ignoreUnknownKeys, url)
};

struct BillingPlan {
    // plan{} takes the first case, so a BillingPlan built in code reads as monthly until it is
    // set.
    DORNICK_ENUM(planPayload, monthly, annual)

    planPayload plan{};
    std::int64_t amount = 0;
    std::string currency;
    DORNICK_FIELDS(BillingPlan, ignoreUnknownKeys, plan, amount, currency)
};

struct BillingSubscription {
    // A type of its own despite the equal cases: assigning a BillingPlan's plan to it needs a
    // cast.
    DORNICK_ENUM(planPayload, monthly, annual)

    planPayload plan{};
    std::string status;
    std::int64_t paidUntil = 0;
    std::int64_t accessUntil = 0;
    std::int64_t currentPeriodEnd = 0;
    bool cancelAtPeriodEnd = false;
    DORNICK_FIELDS(BillingSubscription, ignoreUnknownKeys, plan, status, paidUntil, accessUntil, currentPeriodEnd,
                   cancelAtPeriodEnd)
};

struct Billing {
    bool enabled = false;
    std::vector<BillingPlan> plans;
    bool canManage = false;
    std::int64_t deviceLimit = 0;
    std::optional<BillingSubscription> subscription;
    DORNICK_FIELDS(Billing, ignoreUnknownKeys, enabled, plans, canManage, deviceLimit, subscription)
};

struct TeamTier {
    // Optional, so an absent bound stays distinct from a bound of 0.
    std::optional<std::int64_t> upTo;
    std::int64_t unitAmount = 0;
    DORNICK_FIELDS(TeamTier, ignoreUnknownKeys, upTo, unitAmount)
};

struct TeamPlan {
    bool enabled = false;
    std::string currency;
    std::int64_t minSeats = 0;
    std::int64_t maxSeats = 0;
    std::vector<TeamTier> tiers;
    DORNICK_FIELDS(TeamPlan, ignoreUnknownKeys, enabled, currency, minSeats, maxSeats, tiers)
};

struct TeamMember {
    DORNICK_ENUM(rolePayload, owner, member)

    std::string subject;
    std::string displayName;
    std::optional<std::string> telegram;
    // The first case is owner, so code that builds a member itself must set the role or it makes
    // an owner.
    rolePayload role{};
    std::int64_t joinedAt = 0;
    std::int64_t deviceCount = 0;
    std::int64_t deviceLimit = 0;
    DORNICK_FIELDS(TeamMember, ignoreUnknownKeys, subject, displayName, telegram, role, joinedAt, deviceCount,
                   deviceLimit)
};

struct OwnedTeam {
    std::string id;
    std::string name;
    std::int64_t seatLimit = 0;
    std::string status;
    std::int64_t paidUntil = 0;
    std::int64_t accessUntil = 0;
    std::int64_t currentPeriodEnd = 0;
    bool cancelAtPeriodEnd = false;
    std::string inviteCode;
    bool canManageBilling = false;
    std::vector<TeamMember> members;
    DORNICK_FIELDS(OwnedTeam, ignoreUnknownKeys, id, name, seatLimit, status, paidUntil, accessUntil, currentPeriodEnd,
                   cancelAtPeriodEnd, inviteCode, canManageBilling, members)
};

struct TeamMembership {
    std::string id;
    std::string name;
    std::string ownerName;
    std::int64_t accessUntil = 0;
    std::int64_t deviceLimit = 0;
    DORNICK_FIELDS(TeamMembership, ignoreUnknownKeys, id, name, ownerName, accessUntil, deviceLimit)
};

struct TeamState {
    bool billingEnabled = false;
    bool hasPersonalSubscription = false;
    std::optional<BillingPlan> personalPlan;
    std::optional<TeamPlan> teamPlan;
    // ownedTeam and memberOf are independent optionals, so a reader must handle both, either or
    // neither being set.
    std::optional<OwnedTeam> ownedTeam;
    std::optional<TeamMembership> memberOf;
    DORNICK_FIELDS(TeamState, ignoreUnknownKeys, billingEnabled, hasPersonalSubscription, personalPlan, teamPlan,
                   ownedTeam, memberOf)
};

struct TeamCheckoutInput {
    std::int64_t seats = 0;
    // An absent name differs from an empty one.
    std::optional<std::string> name;
    DORNICK_FIELDS(TeamCheckoutInput, refuseUnknownKeys, seats, name)
};

struct TeamSeatsInput {
    std::int64_t seats = 0;
    DORNICK_FIELDS(TeamSeatsInput, refuseUnknownKeys, seats)
};

struct TeamInvite {
    std::string inviteCode;
    DORNICK_FIELDS(TeamInvite, ignoreUnknownKeys, inviteCode)
};

struct TeamRemoveMemberInput {
    std::string subject;
    DORNICK_FIELDS(TeamRemoveMemberInput, refuseUnknownKeys, subject)
};

struct TeamJoinInput {
    // The JSON key is the member's name, so the code travels as "code" here but as "inviteCode" in
    // TeamInvite and OwnedTeam.
    std::string code;
    DORNICK_FIELDS(TeamJoinInput, refuseUnknownKeys, code)
};

struct TeamJoinResult {
    std::string teamName;
    std::string ownerName;
    std::int64_t accessUntil = 0;
    std::int64_t deviceLimit = 0;
    DORNICK_FIELDS(TeamJoinResult, ignoreUnknownKeys, teamName, ownerName, accessUntil, deviceLimit)
};

}  // namespace Dornick::Components::Schemas
