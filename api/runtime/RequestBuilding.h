#pragma once
// The pieces of request building and answer reading that every typed
// operation shares: path templates, percent-encoding of query items and form
// fields, the Accept header and content-type matching.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/runtime/Coding.h"
#include "api/runtime/HTTPTypes.h"

namespace api {

// Percent-encodes everything but the unreserved characters (letters, digits,
// "-", ".", "_", "~"); a space becomes "%20".
std::string percentEncode(std::string_view text);

// Fills the "{name}" variables of a path template, in order, with the
// percent-encoded arguments. Throws std::invalid_argument when the template
// is malformed, the number of arguments differs from its variables, or an
// argument is "." or "..", which would name another path once resolved.
std::string renderPath(std::string_view pathTemplate, const std::vector<std::string>& arguments = {});

// The text of a scalar query item or form field.
std::string formatNumber(double value);

template <class T>
std::string parameterText(const T& value) {
    if constexpr (std::is_same_v<T, std::string>)
        return value;
    else if constexpr (std::is_same_v<T, bool>)
        return value ? "true" : "false";
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return std::to_string(value);
    else if constexpr (std::is_same_v<T, double>)
        return formatNumber(value);
    else if constexpr (std::is_same_v<T, Date>)
        return formatDate(value);
    else if constexpr (Tabled<T>) {
        if constexpr (std::is_same_v<RawValueOf<T>, std::string_view>)
            return std::string(rawValue(value));
        else
            return std::to_string(rawValue(value));
    } else
        static_assert(sizeof(T) == 0, "api::parameterText: not a scalar parameter");
}

// "name=value" pairs, in declaration order, one per present member; a list
// member gives one pair per element (form style, exploded).
template <Described T>
std::vector<std::pair<std::string, std::string>> formPairs(const T& value) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::apply(
        [&](const auto&... fields) {
            (
                [&] {
                    const auto& member = value.*(fields.member);
                    using M = std::remove_cvref_t<decltype(member)>;
                    auto addOne = [&](const auto& v) { pairs.emplace_back(std::string(fields.key), parameterText(v)); };
                    auto addAll = [&](const auto& v) {
                        using V = std::remove_cvref_t<decltype(v)>;
                        if constexpr (detail::IsVector<V>::value) {
                            for (const auto& element : v) addOne(element);
                        } else {
                            addOne(v);
                        }
                    };
                    if constexpr (detail::IsOptional<M>::value) {
                        if (member) addAll(*member);
                    } else {
                        addAll(member);
                    }
                }(),
                ...);
        },
        T::apiFields());
    return pairs;
}

// "a=1&b=x%20y" from the pairs.
std::string encodeForm(const std::vector<std::pair<std::string, std::string>>& pairs);

// Appends the query items to a rendered path ("?" then the encoded pairs);
// nothing when there are none.
void appendQuery(std::string& path, const std::vector<std::pair<std::string, std::string>>& pairs);

// Whether a received Content-Type selects "application/json". A missing
// header, one that does not parse as a media type, and a wildcard all count
// as JSON; otherwise type and subtype must match without regard to case,
// and parameters such as a charset do not matter.
bool contentTypeMatchesJson(const std::optional<std::string>& contentType);

}  // namespace api
