/*
 * Ties each ControlFailure to its wire code through a single table. Both conversions scan it from
 * the top, the list of values is derived from it at compile time, and ControlException takes its
 * message from it, so a new code needs an enumerator and one row here.
 */
#include "Morvik/ControlFailure.h"

#include <array>
#include <string>
#include <utility>

namespace Morvik {
namespace {

using F = ControlFailure;

// The size must match the rows: a 27th pair would not compile, while a missing one would leave a
// zeroed pair, `unauthorized` with an empty name, that an empty text would then match.
constexpr std::array<std::pair<F, std::string_view>, 26> names{{
    {F::unauthorized, "unauthorized"},
    {F::forbidden, "forbidden"},
    {F::invite_required, "invite_required"},
    {F::promo_invalid, "promo_invalid"},
    {F::promo_not_eligible, "promo_not_eligible"},
    {F::promo_already_redeemed, "promo_already_redeemed"},
    {F::promo_exists, "promo_exists"},
    {F::promo_format, "promo_format"},
    {F::promo_expired, "promo_expired"},
    {F::promo_disabled, "promo_disabled"},
    {F::promo_exhausted, "promo_exhausted"},
    {F::promo_unlimited_access, "promo_unlimited_access"},
    {F::paused, "paused"},
    {F::suspended, "suspended"},
    {F::expired, "expired"},
    {F::device_limit, "device_limit"},
    {F::device_revoked, "device_revoked"},
    {F::conflict, "conflict"},
    {F::node_unavailable, "node_unavailable"},
    {F::capacity, "capacity"},
    {F::not_found, "not_found"},
    {F::rate_limited, "rate_limited"},
    {F::unavailable, "unavailable"},
    {F::api_unreachable, "api_unreachable"},
    {F::invalid_request, "invalid_request"},
    {F::invalid_response, "invalid_response"},
}};

constexpr auto cases = [] {
    std::array<F, names.size()> all{};
    for (std::size_t i = 0; i < names.size(); ++i) all[i] = names[i].first;
    return all;
}();

}  // namespace

std::string_view toString(ControlFailure failure) {
    for (const auto& [value, name] : names) {
        if (value == failure) return name;
    }
    // A value without a row, such as a cast integer, reads as "unavailable".
    return "unavailable";
}

std::optional<ControlFailure> controlFailureFromString(std::string_view text) {
    for (const auto& [value, name] : names) {
        if (name == text) return value;
    }
    return std::nullopt;
}

// The span points at a namespace-scope constant, so callers may keep it.
std::span<const ControlFailure> allControlFailures() { return cases; }

ControlException::ControlException(ControlFailure failure)
    : std::runtime_error(std::string(toString(failure))), failure_(failure) {}

}  // namespace Morvik
