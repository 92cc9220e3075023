#pragma once
// Decoding that refuses keys a schema does not list. The schema coding of
// Coding.h skips such keys; a client whose documents are closed decodes with
// decodeStrict instead, which reads every member first and then walks the
// document again, nested documents included, for keys nobody listed.
//
// Which documents refuse: every described document, or only those that say
// so with `static constexpr bool refusesUnknownKeys = true;`. A document may
// also opt out with `= false` under either policy.
//
// The failure is a DecodingError (corrupted data) at the first unknown key,
// in sorted order so it does not hang on the JSON library's member order;
// nested documents are checked before the document's own keys, in member
// order: the order in which a decoder that reads members before checking for
// leftovers meets them.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/runtime/Coding.h"

namespace api {

enum class UnknownKeys {
    refuseEverywhere,    // every described document refuses keys it does not list
    refuseWhereDeclared  // only documents that declare refusesUnknownKeys = true
};

// The keys of an object that are not among `known`, sorted.
std::vector<std::string_view> unknownKeys(const Json& object, const std::vector<std::string_view>& known);

// Fails at the first of `object`'s unknown keys, naming how many there are.
void refuseUnknownKeys(const Json& object, const std::vector<std::string_view>& known);

// The keys a described schema lists, in member order.
template <Described T>
std::vector<std::string_view> listedKeys() {
    std::vector<std::string_view> keys;
    std::apply([&](const auto&... fields) { (keys.push_back(fields.key), ...); }, T::apiFields());
    return keys;
}

namespace detail {

template <class T, UnknownKeys policy>
constexpr bool refuses() {
    if constexpr (requires { T::refusesUnknownKeys; })
        return T::refusesUnknownKeys;
    else
        return policy == UnknownKeys::refuseEverywhere;
}

}  // namespace detail

// Checks a value that has already decoded as T for unknown keys; throws
// DecodingError. Members that are absent or null are not looked into.
template <class T, UnknownKeys policy = UnknownKeys::refuseEverywhere>
void checkUnknownKeys(const Json& json) {
    if constexpr (detail::IsOptional<T>::value) {
        if (!json.is_null()) checkUnknownKeys<typename T::value_type, policy>(json);
    } else if constexpr (detail::IsVector<T>::value) {
        for (std::size_t i = 0; i < json.size(); ++i) {
            try {
                checkUnknownKeys<typename T::value_type, policy>(json[i]);
            } catch (const DecodingError& e) {
                throw e.within(detail::indexSegment(i));
            }
        }
    } else if constexpr (Described<T>) {
        std::apply(
            [&](const auto&... fields) {
                (
                    [&] {
                        using M = std::remove_cvref_t<decltype(std::declval<T&>().*(fields.member))>;
                        const auto found = json.find(fields.key);
                        if (found == json.end()) return;
                        try {
                            checkUnknownKeys<M, policy>(*found);
                        } catch (const DecodingError& e) {
                            throw e.within(fields.key);
                        }
                    }(),
                    ...);
            },
            T::apiFields());
        if constexpr (detail::refuses<T, policy>()) refuseUnknownKeys(json, listedKeys<T>());
    }
}

// Decodes a schema (or a list of them) as fromJson does, then refuses keys
// the schema does not list; throws DecodingError.
template <class T, UnknownKeys policy = UnknownKeys::refuseEverywhere>
T decodeStrict(const Json& json) {
    T value = fromJson<T>(json);
    checkUnknownKeys<T, policy>(json);
    return value;
}

}  // namespace api
