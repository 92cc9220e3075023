#pragma once
// JSON coding of the typed clients' schemas. A schema is a plain struct that
// lists its members once with API_FIELDS; writing, reading, equality and
// hashing all follow that list:
//
//   struct ErrorResponse {
//     std::string message;
//     std::optional<double> retry_after;
//     API_FIELDS(ErrorResponse, message, retry_after)
//   };
//
// The JSON key is the member name as written. A member whose key is no valid
// C++ name is listed by hand instead:
//   static constexpr auto apiFields() { return std::tuple{api::field("class", &T::class_)}; }
//   bool operator==(const T&) const = default;
//
// Rules: a required member is always written and must be present, non-null
// and of its JSON type when read; a std::optional member is left out when
// absent and reads as absent when missing or null; keys a schema does not
// list are ignored. Member types: std::string, bool, std::int64_t (a JSON
// integer, written without fraction or exponent, inside the 64-bit range), double (any JSON
// number), api::Date (ISO 8601 text), api::JsonObject (a free-form object),
// api::Json (any JSON value), enums listed in api::EnumTable, std::vector of
// any of these, and other described structs.

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace api {

using Json = nlohmann::json;

// A JSON object whose members are not predefined, held as read and written
// back as held.
struct JsonObject {
    Json value = Json::object();

    JsonObject() = default;
    explicit JsonObject(Json object);  // throws std::invalid_argument unless an object
    bool operator==(const JsonObject&) const = default;
};

// Dates travel as ISO 8601 internet date-time in UTC with whole seconds
// ("2024-05-01T12:30:00Z"); reading accepts that form only.
using Date = std::chrono::sys_seconds;
std::string formatDate(Date date);
std::optional<Date> parseDate(std::string_view text);

// Reading failure: where (a coding path such as "users[2].telegram") and why.
class DecodingError : public std::runtime_error {
public:
    enum class Kind { keyNotFound, valueNotFound, typeMismatch, numberOutOfRange, dataCorrupted };

    DecodingError(Kind kind, std::string detail, std::string path = {});

    Kind kind() const { return kind_; }
    const std::string& codingPath() const { return path_; }
    const std::string& detail() const { return detail_; }

    // The same failure one level further out ("users" + "[2].telegram").
    DecodingError within(std::string_view segment) const;

private:
    static std::string describe(Kind kind, const std::string& detail, const std::string& path);
    Kind kind_;
    std::string detail_;
    std::string path_;
};

std::string_view kindName(DecodingError::Kind kind);

// What went wrong in the JSON library's reading of a text, by kind and byte
// position only ("syntax error at byte 17"). The library's own message quotes
// the last token it read, which may be part of a credential in a cut-off
// answer, so no error text of these clients takes it.
std::string describeJsonFailure(const Json::exception& failure);

// Parses a received text; a failure is a DecodingError (dataCorrupted) that
// says what describeJsonFailure says and nothing of the text.
Json parseJsonText(std::string_view text);

class EncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---- schema description ---------------------------------------------------

template <class Owner, class Member>
struct Field {
    std::string_view key;
    Member Owner::*member;
};

template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view key, Member Owner::*member) {
    return {key, member};
}

template <class T>
concept Described = requires {
    T::apiFields();
};

// String or integer enumerations: specialise with the cases and raw values
// in declaration order, e.g.
//   template <> struct api::EnumTable<Link> {
//     static constexpr std::array cases{std::pair{Link::_true, std::string_view("true")}, ...};
//   };
template <class E>
struct EnumTable;

template <class E>
concept Tabled = std::is_enum_v<E> && requires {
    EnumTable<E>::cases;
};

template <Tabled E>
using RawValueOf = typename std::remove_cvref_t<decltype(EnumTable<E>::cases[0].second)>;

template <Tabled E>
constexpr RawValueOf<E> rawValue(E value) {
    for (const auto& [c, raw] : EnumTable<E>::cases)
        if (c == value) return raw;
    return EnumTable<E>::cases[0].second;
}

template <Tabled E>
constexpr std::optional<E> fromRawValue(const RawValueOf<E>& raw) {
    for (const auto& [c, r] : EnumTable<E>::cases)
        if (r == raw) return c;
    return std::nullopt;
}

template <Tabled E>
constexpr auto allCases() {
    std::array<E, EnumTable<E>::cases.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = EnumTable<E>::cases[i].first;
    return out;
}

// ---- value coders ---------------------------------------------------------

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

[[noreturn]] void typeMismatch(const char* expected, const Json& found);
std::int64_t readInteger(const Json& json);
Json writeDouble(double value);
std::string indexSegment(std::size_t index);
}  // namespace detail

template <class T>
Json toJson(const T& value);
template <class T>
T fromJson(const Json& json);

template <class T>
Json toJson(const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        return value;
    } else if constexpr (std::is_same_v<T, bool>) {
        return value;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return value;
    } else if constexpr (std::is_same_v<T, double>) {
        return detail::writeDouble(value);
    } else if constexpr (std::is_same_v<T, Date>) {
        return formatDate(value);
    } else if constexpr (std::is_same_v<T, Json>) {
        return value;
    } else if constexpr (std::is_same_v<T, JsonObject>) {
        return value.value;
    } else if constexpr (Tabled<T>) {
        return Json(rawValue(value));
    } else if constexpr (detail::IsVector<T>::value) {
        Json out = Json::array();
        for (const auto& element : value) out.push_back(toJson(element));
        return out;
    } else if constexpr (Described<T>) {
        Json out = Json::object();
        std::apply(
            [&](const auto&... fields) {
                (
                    [&] {
                        const auto& member = value.*(fields.member);
                        using M = std::remove_cvref_t<decltype(member)>;
                        if constexpr (detail::IsOptional<M>::value) {
                            if (member) out[std::string(fields.key)] = toJson(*member);
                        } else {
                            out[std::string(fields.key)] = toJson(member);
                        }
                    }(),
                    ...);
            },
            T::apiFields());
        return out;
    } else {
        static_assert(sizeof(T) == 0, "api::toJson: type has no JSON coding");
    }
}

template <class T>
T fromJson(const Json& json) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (!json.is_string()) detail::typeMismatch("a string", json);
        return json.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!json.is_boolean()) detail::typeMismatch("a Boolean", json);
        return json.get<bool>();
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return detail::readInteger(json);
    } else if constexpr (std::is_same_v<T, double>) {
        if (!json.is_number()) detail::typeMismatch("a number", json);
        return json.get<double>();
    } else if constexpr (std::is_same_v<T, Date>) {
        if (!json.is_string()) detail::typeMismatch("a date string", json);
        auto date = parseDate(json.get_ref<const std::string&>());
        if (!date) throw DecodingError(DecodingError::Kind::dataCorrupted, "not an ISO 8601 date-time");
        return *date;
    } else if constexpr (std::is_same_v<T, Json>) {
        return json;
    } else if constexpr (std::is_same_v<T, JsonObject>) {
        if (!json.is_object()) detail::typeMismatch("an object", json);
        return JsonObject(json);
    } else if constexpr (Tabled<T>) {
        auto raw =
            fromJson<std::conditional_t<std::is_same_v<RawValueOf<T>, std::string_view>, std::string, std::int64_t>>(
                json);
        auto value = fromRawValue<T>(RawValueOf<T>(raw));
        if (!value) throw DecodingError(DecodingError::Kind::dataCorrupted, "a value outside the enumeration");
        return *value;
    } else if constexpr (detail::IsVector<T>::value) {
        if (!json.is_array()) detail::typeMismatch("an array", json);
        T out;
        out.reserve(json.size());
        for (std::size_t i = 0; i < json.size(); ++i) {
            try {
                out.push_back(fromJson<typename T::value_type>(json[i]));
            } catch (const DecodingError& e) {
                throw e.within(detail::indexSegment(i));
            }
        }
        return out;
    } else if constexpr (Described<T>) {
        if (!json.is_object()) detail::typeMismatch("an object", json);
        T out{};
        std::apply(
            [&](const auto&... fields) {
                (
                    [&] {
                        auto& member = out.*(fields.member);
                        using M = std::remove_cvref_t<decltype(member)>;
                        auto found = json.find(fields.key);
                        try {
                            if constexpr (detail::IsOptional<M>::value) {
                                if (found != json.end() && !found->is_null())
                                    member = fromJson<typename M::value_type>(*found);
                            } else {
                                if (found == json.end())
                                    throw DecodingError(DecodingError::Kind::keyNotFound, "required key is missing");
                                if (found->is_null())
                                    throw DecodingError(DecodingError::Kind::valueNotFound, "required value is null");
                                member = fromJson<M>(*found);
                            }
                        } catch (const DecodingError& e) {
                            throw e.within(fields.key);
                        }
                    }(),
                    ...);
            },
            T::apiFields());
        return out;
    } else {
        static_assert(sizeof(T) == 0, "api::fromJson: type has no JSON coding");
    }
}

// ---- hashing --------------------------------------------------------------

inline void hashCombine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class T>
std::size_t hashValue(const T& value) {
    if constexpr (std::is_same_v<T, Date>) {
        return std::hash<std::int64_t>{}(value.time_since_epoch().count());
    } else if constexpr (std::is_same_v<T, JsonObject>) {
        return std::hash<Json>{}(value.value);
    } else if constexpr (detail::IsOptional<T>::value) {
        return value ? hashValue(*value) + 1 : 0;
    } else if constexpr (detail::IsVector<T>::value) {
        std::size_t seed = value.size();
        for (const auto& element : value) hashCombine(seed, hashValue(element));
        return seed;
    } else if constexpr (Described<T>) {
        std::size_t seed = 0;
        std::apply([&](const auto&... fields) { (hashCombine(seed, hashValue(value.*(fields.member))), ...); },
                   T::apiFields());
        return seed;
    } else {
        return std::hash<T>{}(value);
    }
}

}  // namespace api

template <api::Described T>
struct std::hash<T> {
    std::size_t operator()(const T& value) const { return api::hashValue(value); }
};

// ---- API_FIELDS -----------------------------------------------------------

#define API_DETAIL_FIELD(T, name) ::api::field(#name, &T::name)
#define API_DETAIL_F1(T, a) API_DETAIL_FIELD(T, a)
#define API_DETAIL_F2(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F1(T, __VA_ARGS__)
#define API_DETAIL_F3(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F2(T, __VA_ARGS__)
#define API_DETAIL_F4(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F3(T, __VA_ARGS__)
#define API_DETAIL_F5(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F4(T, __VA_ARGS__)
#define API_DETAIL_F6(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F5(T, __VA_ARGS__)
#define API_DETAIL_F7(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F6(T, __VA_ARGS__)
#define API_DETAIL_F8(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F7(T, __VA_ARGS__)
#define API_DETAIL_F9(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F8(T, __VA_ARGS__)
#define API_DETAIL_F10(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F9(T, __VA_ARGS__)
#define API_DETAIL_F11(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F10(T, __VA_ARGS__)
#define API_DETAIL_F12(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F11(T, __VA_ARGS__)
#define API_DETAIL_F13(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F12(T, __VA_ARGS__)
#define API_DETAIL_F14(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F13(T, __VA_ARGS__)
#define API_DETAIL_F15(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F14(T, __VA_ARGS__)
#define API_DETAIL_F16(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F15(T, __VA_ARGS__)
#define API_DETAIL_F17(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F16(T, __VA_ARGS__)
#define API_DETAIL_F18(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F17(T, __VA_ARGS__)
#define API_DETAIL_F19(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F18(T, __VA_ARGS__)
#define API_DETAIL_F20(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F19(T, __VA_ARGS__)
#define API_DETAIL_F21(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F20(T, __VA_ARGS__)
#define API_DETAIL_F22(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F21(T, __VA_ARGS__)
#define API_DETAIL_F23(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F22(T, __VA_ARGS__)
#define API_DETAIL_F24(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F23(T, __VA_ARGS__)
#define API_DETAIL_F25(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F24(T, __VA_ARGS__)
#define API_DETAIL_F26(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F25(T, __VA_ARGS__)
#define API_DETAIL_F27(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F26(T, __VA_ARGS__)
#define API_DETAIL_F28(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F27(T, __VA_ARGS__)
#define API_DETAIL_F29(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F28(T, __VA_ARGS__)
#define API_DETAIL_F30(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F29(T, __VA_ARGS__)
#define API_DETAIL_F31(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F30(T, __VA_ARGS__)
#define API_DETAIL_F32(T, a, ...) API_DETAIL_FIELD(T, a), API_DETAIL_F31(T, __VA_ARGS__)
#define API_DETAIL_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, _20, \
                        _21, _22, _23, _24, _25, _26, _27, _28, _29, _30, _31, _32, N, ...)                        \
    N
#define API_DETAIL_FIELDS(T, ...)                                                                                   \
    API_DETAIL_PICK(__VA_ARGS__, API_DETAIL_F32, API_DETAIL_F31, API_DETAIL_F30, API_DETAIL_F29, API_DETAIL_F28,    \
                    API_DETAIL_F27, API_DETAIL_F26, API_DETAIL_F25, API_DETAIL_F24, API_DETAIL_F23, API_DETAIL_F22, \
                    API_DETAIL_F21, API_DETAIL_F20, API_DETAIL_F19, API_DETAIL_F18, API_DETAIL_F17, API_DETAIL_F16, \
                    API_DETAIL_F15, API_DETAIL_F14, API_DETAIL_F13, API_DETAIL_F12, API_DETAIL_F11, API_DETAIL_F10, \
                    API_DETAIL_F9, API_DETAIL_F8, API_DETAIL_F7, API_DETAIL_F6, API_DETAIL_F5, API_DETAIL_F4,       \
                    API_DETAIL_F3, API_DETAIL_F2, API_DETAIL_F1)                                                    \
    (T, __VA_ARGS__)

// Lists a struct's members, in declaration order, for coding, equality and hashing.
#define API_FIELDS(T, ...)                                                                      \
    static constexpr auto apiFields() { return std::tuple{API_DETAIL_FIELDS(T, __VA_ARGS__)}; } \
    bool operator==(const T&) const = default;

// A described struct without members (an empty JSON object).
#define API_NO_FIELDS(T)                                         \
    static constexpr auto apiFields() { return std::tuple<>{}; } \
    bool operator==(const T&) const = default;
