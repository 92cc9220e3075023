#pragma once

// JSON coding shared by every document of the VPN control service.
//
// A document is a plain struct that lists its members once with
// DORNICK_FIELDS; encoding, decoding and hashing are generic over that list,
// so the rules below hold for every document alike:
//   - the JSON key is the member's name;
//   - a std::optional member is left out when absent and reads as absent when
//     its key is missing or null; every other member is required and must be
//     present, non-null and of its JSON type;
//   - integers are whole numbers within signed 64 bits, doubles any number;
//   - enumerations are closed: a raw value outside the table fails the whole
//     document;
//   - request documents refuse keys they do not list (checked after every
//     member decoded, reporting the first unknown key in sorted order), answer
//     documents skip them.

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace Dornick {

using Json = nlohmann::json;

// The only times the service writes as text: internet date-time in UTC with a
// trailing Z and whole seconds ("2026-03-01T12:00:00Z").
using Date = std::chrono::sys_seconds;

std::string formatDate(Date date);
// Accepts exactly the form that formatDate writes; anything else (fractional
// seconds, an offset, an impossible day) yields nothing.
std::optional<Date> parseDate(std::string_view text);

class DecodingError : public std::runtime_error {
public:
    enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };

    DecodingError(Kind kind, std::string codingPath, std::string description);

    Kind kind() const noexcept { return kind_; }
    // Where in the document decoding stopped, such as "ownedTeam.members[1].role";
    // empty for the document itself.
    const std::string& codingPath() const noexcept { return codingPath_; }
    const std::string& description() const noexcept { return description_; }

private:
    Kind kind_;
    std::string codingPath_;
    std::string description_;
};

// One row of an enumeration's table of raw values.
template <class E>
struct EnumCase {
    E value;
    std::string_view raw;
};
template <class E>
struct IntEnumCase {
    E value;
    std::int64_t raw;
};

// An enumeration takes part in coding through a hidden friend
// `enumCases(E)` of its enclosing struct that returns its table in
// declaration order.
template <class E>
concept StringEnum = std::is_enum_v<E> && requires(E e) {
    { enumCases(e)[0] } -> std::convertible_to<EnumCase<E>>;
};
template <class E>
concept IntEnum = std::is_enum_v<E> && requires(E e) {
    { enumCases(e)[0] } -> std::convertible_to<IntEnumCase<E>>;
};
template <class E>
concept CodedEnum = StringEnum<E> || IntEnum<E>;

template <CodedEnum E>
constexpr auto rawValue(E value) {
    for (const auto& row : enumCases(E{}))
        if (row.value == value) return row.raw;
    return decltype(enumCases(E{})[0].raw){};
}

template <CodedEnum E>
constexpr std::optional<E> fromRawValue(decltype(enumCases(E{})[0].raw) raw) {
    for (const auto& row : enumCases(E{}))
        if (row.raw == raw) return row.value;
    return std::nullopt;
}

template <CodedEnum E>
std::vector<E> allCases() {
    std::vector<E> cases;
    for (const auto& row : enumCases(E{})) cases.push_back(row.value);
    return cases;
}

// A document: a struct with DORNICK_FIELDS in its body.
template <class S>
concept Schema = requires {
    { S::schemaName } -> std::convertible_to<std::string_view>;
    { S::refusesUnknownKeys } -> std::convertible_to<bool>;
};

namespace coding {

// Where decoding stands, kept as a chain on the stack and rendered only when
// an error needs it.
struct Path {
    const Path* parent = nullptr;
    std::string_view key;
    std::size_t index = 0;
    bool isIndex = false;
};
std::string render(const Path* path);

[[noreturn]] void fail(DecodingError::Kind kind, const Path* path, std::string description);
std::string_view typeName(const Json& value);

void decodeValue(const Json& j, std::string& out, const Path* path);
void decodeValue(const Json& j, bool& out, const Path* path);
void decodeValue(const Json& j, std::int64_t& out, const Path* path);
void decodeValue(const Json& j, double& out, const Path* path);
void decodeValue(const Json& j, Date& out, const Path* path);

inline Json encodeValue(const std::string& v) { return v; }
inline Json encodeValue(bool v) { return v; }
inline Json encodeValue(std::int64_t v) { return v; }
inline Json encodeValue(double v) { return v; }
inline Json encodeValue(Date v) { return formatDate(v); }

template <CodedEnum E>
void decodeValue(const Json& j, E& out, const Path* path) {
    std::optional<E> value;
    if constexpr (StringEnum<E>) {
        if (!j.is_string()) fail(DecodingError::Kind::typeMismatch, path, "expected a string, found " + std::string(typeName(j)));
        value = fromRawValue<E>(std::string_view(j.get_ref<const std::string&>()));
    } else {
        std::int64_t raw = 0;
        decodeValue(j, raw, path);
        value = fromRawValue<E>(raw);
    }
    // The value itself stays out of the message: answers may carry values
    // that do not belong in logs.
    if (!value) fail(DecodingError::Kind::dataCorrupted, path, "value is not one of the listed values");
    out = *value;
}
template <CodedEnum E>
Json encodeValue(E v) {
    return Json(rawValue(v));
}

template <Schema S>
void decodeValue(const Json& j, S& out, const Path* path);
template <Schema S>
Json encodeValue(const S& v);

template <class T>
void decodeValue(const Json& j, std::vector<T>& out, const Path* path) {
    if (!j.is_array()) fail(DecodingError::Kind::typeMismatch, path, "expected an array, found " + std::string(typeName(j)));
    std::vector<T> result;
    result.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
        Path element{path, {}, i, true};
        T item{};
        decodeValue(j[i], item, &element);
        result.push_back(std::move(item));
    }
    out = std::move(result);
}
template <class T>
Json encodeValue(const std::vector<T>& v) {
    Json array = Json::array();
    for (const auto& item : v) array.push_back(encodeValue(item));
    return array;
}

template <class T>
void decodeMember(const Json* value, const Path& at, T& out) {
    if (value == nullptr) fail(DecodingError::Kind::keyNotFound, &at, "required key is missing");
    if (value->is_null()) fail(DecodingError::Kind::valueNotFound, &at, "required value is null");
    decodeValue(*value, out, &at);
}
template <class T>
void decodeMember(const Json* value, const Path& at, std::optional<T>& out) {
    if (value == nullptr || value->is_null()) {
        out.reset();
        return;
    }
    T item{};
    decodeValue(*value, item, &at);
    out = std::move(item);
}

template <class T>
void encodeMember(Json& object, std::string_view key, const T& v) {
    object[std::string(key)] = encodeValue(v);
}
template <class T>
void encodeMember(Json& object, std::string_view key, const std::optional<T>& v) {
    if (v) object[std::string(key)] = encodeValue(*v);
}

void refuseUnknownKeys(const Json& object, const std::vector<std::string_view>& known, const Path* path);

template <Schema S>
void decodeValue(const Json& j, S& out, const Path* path) {
    if (!j.is_object()) fail(DecodingError::Kind::typeMismatch, path, "expected an object, found " + std::string(typeName(j)));
    std::vector<std::string_view> known;
    S::forEachField(out, [&](std::string_view key, auto& member) {
        known.push_back(key);
        const auto found = j.find(std::string(key));
        const Path at{path, key};
        decodeMember(found == j.end() ? nullptr : &*found, at, member);
    });
    if constexpr (S::refusesUnknownKeys) refuseUnknownKeys(j, known, path);
}
template <Schema S>
Json encodeValue(const S& v) {
    Json object = Json::object();
    S::forEachField(v, [&](std::string_view key, const auto& member) { encodeMember(object, key, member); });
    return object;
}

inline void hashCombine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}
template <class T>
std::size_t hashValue(const T& v);

template <class T>
std::size_t hashOne(const T& v) {
    if constexpr (Schema<T>) {
        std::size_t seed = 0;
        T::forEachField(v, [&](std::string_view, const auto& member) { hashCombine(seed, hashOne(member)); });
        return seed;
    } else if constexpr (std::is_enum_v<T>) {
        return std::hash<std::underlying_type_t<T>>{}(static_cast<std::underlying_type_t<T>>(v));
    } else if constexpr (std::is_same_v<T, Date>) {
        return std::hash<std::int64_t>{}(v.time_since_epoch().count());
    } else {
        return std::hash<T>{}(v);
    }
}
template <class T>
std::size_t hashOne(const std::optional<T>& v) {
    return v ? hashOne(*v) + 1 : 0;
}
template <class T>
std::size_t hashOne(const std::vector<T>& v) {
    std::size_t seed = v.size();
    for (const auto& item : v) hashCombine(seed, hashOne(item));
    return seed;
}

}  // namespace coding

// Encodes a document (or a list of documents) as JSON.
template <class T>
Json encode(const T& value) {
    return coding::encodeValue(value);
}

// Decodes a document (or a list of documents); throws DecodingError.
template <class T>
T decode(const Json& json) {
    T value{};
    coding::decodeValue(json, value, nullptr);
    return value;
}

template <class T>
std::size_t hashValue(const T& value) {
    return coding::hashOne(value);
}

}  // namespace Dornick

// nlohmann::json conversions for every document: j.get<T>() decodes by the
// rules above and Json(value) encodes.
template <Dornick::Schema S>
struct nlohmann::adl_serializer<S, void> {
    static void to_json(Dornick::Json& j, const S& value) { j = Dornick::coding::encodeValue(value); }
    static void from_json(const Dornick::Json& j, S& value) { Dornick::coding::decodeValue(j, value, nullptr); }
};

template <Dornick::Schema S>
struct std::hash<S> {
    std::size_t operator()(const S& value) const { return Dornick::hashValue(value); }
};

// --- declaration macros -----------------------------------------------------

#define DORNICK_PARENS ()
#define DORNICK_EXPAND(...) DORNICK_EXPAND3(DORNICK_EXPAND3(DORNICK_EXPAND3(DORNICK_EXPAND3(__VA_ARGS__))))
#define DORNICK_EXPAND3(...) DORNICK_EXPAND2(DORNICK_EXPAND2(DORNICK_EXPAND2(DORNICK_EXPAND2(__VA_ARGS__))))
#define DORNICK_EXPAND2(...) DORNICK_EXPAND1(DORNICK_EXPAND1(DORNICK_EXPAND1(DORNICK_EXPAND1(__VA_ARGS__))))
#define DORNICK_EXPAND1(...) __VA_ARGS__
#define DORNICK_FOR_EACH(macro, context, ...) \
    __VA_OPT__(DORNICK_EXPAND(DORNICK_FOR_EACH_STEP(macro, context, __VA_ARGS__)))
#define DORNICK_FOR_EACH_STEP(macro, context, first, ...) \
    macro(context, first) __VA_OPT__(DORNICK_FOR_EACH_AGAIN DORNICK_PARENS(macro, context, __VA_ARGS__))
#define DORNICK_FOR_EACH_AGAIN() DORNICK_FOR_EACH_STEP

#define DORNICK_VISIT_FIELD(visitor, name) visitor(#name, self.name);

// Inside a document's struct: its name, whether it refuses unknown keys
// (Dornick::refuseUnknownKeys / Dornick::ignoreUnknownKeys) and its members in
// declaration order.
#define DORNICK_FIELDS(Name, unknownKeys, ...)                                        \
    static constexpr std::string_view schemaName = #Name;                             \
    static constexpr bool refusesUnknownKeys = unknownKeys;                           \
    template <class Self, class Visitor>                                              \
    static void forEachField([[maybe_unused]] Self& self, [[maybe_unused]] Visitor&& visit) { \
        DORNICK_FOR_EACH(DORNICK_VISIT_FIELD, visit, __VA_ARGS__)                     \
    }                                                                                 \
    bool operator==(const Name&) const = default;

#define DORNICK_ENUM_ROW(Name, value) ::Dornick::EnumCase<Name>{Name::value, #value},

// Inside a struct: an enumeration whose case names are its raw values.
#define DORNICK_ENUM(Name, ...)                                              \
    enum class Name { __VA_ARGS__ };                                         \
    friend constexpr auto enumCases(Name) {                                  \
        return std::array{DORNICK_FOR_EACH(DORNICK_ENUM_ROW, Name, __VA_ARGS__)}; \
    }

namespace Dornick {
inline constexpr bool refuseUnknownKeys = true;
inline constexpr bool ignoreUnknownKeys = false;
}  // namespace Dornick
