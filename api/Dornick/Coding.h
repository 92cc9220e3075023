#pragma once

// JSON coding of the VPN control service's documents, on the client
// runtime's schema coding (api/runtime/Coding.h): every document lists its
// members once, and writing, reading, equality and hashing follow that list.
//
// What this layer adds for the service:
//   - enumerations declared inside their document with DORNICK_ENUM, whose
//     table becomes the runtime's enumeration table;
//   - request documents that refuse keys they do not list. Dornick::decode
//     is the runtime's strict decoding (api/runtime/StrictDecoding.h) for the
//     documents that declare it. Answers skip unknown keys, so the operations
//     read them with the runtime's decoding alone.

#include "api/runtime/Coding.h"
#include "api/runtime/StrictDecoding.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace Dornick {

using Json = api::Json;
// The only times the service writes as text: internet date-time in UTC with
// a trailing Z and whole seconds.
using Date = api::Date;
using DecodingError = api::DecodingError;

using api::allCases;
using api::fromRawValue;
using api::rawValue;

inline constexpr bool refuseUnknownKeys = true;
inline constexpr bool ignoreUnknownKeys = false;

// One row of an enumeration's table, as DORNICK_ENUM writes it.
template <class E, class Raw = std::string_view>
struct EnumCase {
    E value;
    Raw raw;
};
template <class E>
using IntEnumCase = EnumCase<E, std::int64_t>;

// An enumeration declared inside a document: a hidden friend
// `enumCases(E)` of the document returns its table in declaration order.
template <class E>
concept DeclaredEnum = std::is_enum_v<E> && requires(E e) {
    enumCases(e)[0].raw;
};

namespace coding {

template <class E>
constexpr auto tableOf() {
    constexpr auto rows = enumCases(E{});
    using Raw = std::remove_cvref_t<decltype(rows[0].raw)>;
    std::array<std::pair<E, Raw>, rows.size()> table{};
    for (std::size_t i = 0; i < rows.size(); ++i) table[i] = {rows[i].value, rows[i].raw};
    return table;
}

}  // namespace coding

// Encodes a document (or a list of them) as JSON.
template <class T>
Json encode(const T& value) {
    return api::toJson(value);
}

// Decodes a document (or a list of them) by every rule of the service,
// unknown keys of request documents included; throws DecodingError.
template <class T>
T decode(const Json& json) {
    return api::decodeStrict<T, api::UnknownKeys::refuseWhereDeclared>(json);
}

template <class T>
std::size_t hashValue(const T& value) {
    return api::hashValue(value);
}

}  // namespace Dornick

template <Dornick::DeclaredEnum E>
struct api::EnumTable<E> {
    static constexpr auto cases = Dornick::coding::tableOf<E>();
};

// Inside a document's struct: whether it refuses unknown keys
// (Dornick::refuseUnknownKeys / Dornick::ignoreUnknownKeys) and its members in
// declaration order; the JSON key of each is its name.
#define DORNICK_FIELDS(Name, unknownKeys, ...)              \
    static constexpr bool refusesUnknownKeys = unknownKeys; \
    API_FIELDS(Name, __VA_ARGS__)

// A document without members: the empty JSON object.
#define DORNICK_NO_FIELDS(Name, unknownKeys)                \
    static constexpr bool refusesUnknownKeys = unknownKeys; \
    API_NO_FIELDS(Name)

#define DORNICK_PARENS ()
#define DORNICK_EXPAND(...) DORNICK_EXPAND2(DORNICK_EXPAND2(DORNICK_EXPAND2(DORNICK_EXPAND2(__VA_ARGS__))))
#define DORNICK_EXPAND2(...) DORNICK_EXPAND1(DORNICK_EXPAND1(DORNICK_EXPAND1(DORNICK_EXPAND1(__VA_ARGS__))))
#define DORNICK_EXPAND1(...) __VA_ARGS__
#define DORNICK_ENUM_ROWS(Name, ...) __VA_OPT__(DORNICK_EXPAND(DORNICK_ENUM_ROW_STEP(Name, __VA_ARGS__)))
#define DORNICK_ENUM_ROW_STEP(Name, first, ...) \
    ::Dornick::EnumCase<Name>{Name::first, #first}, __VA_OPT__(DORNICK_ENUM_ROW_AGAIN DORNICK_PARENS(Name, __VA_ARGS__))
#define DORNICK_ENUM_ROW_AGAIN() DORNICK_ENUM_ROW_STEP

// Inside a struct: an enumeration whose case names are its raw values, in
// declaration order.
#define DORNICK_ENUM(Name, ...)      \
    enum class Name { __VA_ARGS__ }; \
    friend constexpr auto enumCases(Name) { return std::array{DORNICK_ENUM_ROWS(Name, __VA_ARGS__)}; }
