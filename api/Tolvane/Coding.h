#pragma once
// JSON coding shared by every document of the analytics service. The service's
// documents are closed: decoding reads the declared fields in order and then
// refuses any member it did not declare, so a reply that grew a field the
// client does not know fails loudly instead of being half understood.
//
// A document lists its members once, in reading order, with the runtime's
// member list (TOLVANE_DOCUMENT wraps API_FIELDS); writing, reading and
// equality follow that list, and TOLVANE_DOCUMENT_CODING in the document's
// source file defines its toJson and fromJson from it:
//
//   struct Error {
//       std::string code;
//       TOLVANE_DOCUMENT(Error, code)
//   };
//   TOLVANE_DOCUMENT_CODING(Error)
//
// A std::optional member is left out when absent and reads as absent when
// missing or null; a Date member travels as text through the DateTranscoder
// the caller gives (internet date-time in UTC by default).
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/Tolvane/DateTime.h"
#include "api/runtime/Coding.h"

namespace Tolvane {

using Json = nlohmann::json;

// The runtime's one reading failure; its coding path is a dotted path into
// the document ("receipts[2].status"), empty at the top.
using DecodingError = api::DecodingError;

// One table per wire enumeration: every case with its raw value, in
// declaration order. Specialised next to each enumeration.
template <class E>
struct EnumTable;

template <class E>
concept WireEnum = std::is_enum_v<E> && requires {
    EnumTable<E>::entries;
};

template <WireEnum E>
constexpr std::string_view rawValue(E value) {
    for (const auto& [item, raw] : EnumTable<E>::entries) {
        if (item == value) return raw;
    }
    return {};
}

// Exact, case-sensitive match of the whole text; no value for anything else.
template <WireEnum E>
constexpr std::optional<E> fromRawValue(std::string_view raw) {
    for (const auto& [item, text] : EnumTable<E>::entries) {
        if (text == raw) return item;
    }
    return std::nullopt;
}

template <WireEnum E>
auto allCases() {
    std::vector<E> cases;
    for (const auto& entry : EnumTable<E>::entries) cases.push_back(entry.first);
    return cases;
}

namespace detail {

// Pairs each case with its name in a list as the preprocessor writes it
// ("on, off"), for tables whose raw values are the case names.
template <class E, std::size_t N>
constexpr std::array<std::pair<E, std::string_view>, N> namedEntries(const E (&cases)[N], std::string_view names) {
    std::array<std::pair<E, std::string_view>, N> entries{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < N; ++i) {
        while (at < names.size() && (names[at] == ',' || names[at] == ' ')) ++at;
        std::size_t end = at;
        while (end < names.size() && names[end] != ',' && names[end] != ' ') ++end;
        entries[i] = {cases[i], names.substr(at, end - at)};
        at = end;
    }
    return entries;
}

template <WireEnum E>
constexpr auto runtimeCases() {
    constexpr std::size_t count = std::size(EnumTable<E>::entries);
    std::array<std::pair<E, std::string_view>, count> cases{};
    for (std::size_t i = 0; i < count; ++i) cases[i] = EnumTable<E>::entries[i];
    return cases;
}

}  // namespace detail

// Encoding and decoding of one value type. Documents provide
// `static T fromJson(const Json&, const std::string& path)` and `Json toJson() const`.
template <class T>
struct Codec {
    static T decode(const Json& value, const std::string& path) { return T::fromJson(value, path); }
    static Json encode(const T& value) { return value.toJson(); }
};

[[noreturn]] void throwTypeMismatch(const std::string& path, std::string_view expected);

template <>
struct Codec<std::string> {
    static std::string decode(const Json& value, const std::string& path) {
        if (!value.is_string()) throwTypeMismatch(path, "a string");
        return value.get<std::string>();
    }
    static Json encode(const std::string& value) { return value; }
};

template <>
struct Codec<bool> {
    static bool decode(const Json& value, const std::string& path) {
        if (!value.is_boolean()) throwTypeMismatch(path, "a boolean");
        return value.get<bool>();
    }
    static Json encode(bool value) { return value; }
};

// A signed 64-bit integer: a JSON integer in range. A number written with a
// fraction or an exponent is no JSON integer, whole or not (12.0 and 1e2 fail).
std::optional<std::int64_t> exactInt64(const Json& value);

template <>
struct Codec<std::int64_t> {
    static std::int64_t decode(const Json& value, const std::string& path);
    static Json encode(std::int64_t value) { return value; }
};

template <>
struct Codec<double> {
    static double decode(const Json& value, const std::string& path) {
        if (!value.is_number()) throwTypeMismatch(path, "a number");
        return value.get<double>();
    }
    static Json encode(double value) { return value; }
};

template <WireEnum E>
struct Codec<E> {
    static E decode(const Json& value, const std::string& path) {
        if (!value.is_string()) throwTypeMismatch(path, "a string");
        auto parsed = fromRawValue<E>(value.get_ref<const std::string&>());
        if (!parsed) {
            // The received text stays out of the message: it is part of an answer.
            throw DecodingError(DecodingError::Kind::dataCorrupted, "the value is not one of the allowed values", path);
        }
        return *parsed;
    }
    static Json encode(E value) { return std::string(rawValue(value)); }
};

template <class T>
struct Codec<std::vector<T>> {
    static std::vector<T> decode(const Json& value, const std::string& path) {
        if (!value.is_array()) throwTypeMismatch(path, "an array");
        std::vector<T> items;
        items.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            items.push_back(Codec<T>::decode(value[i], path + "[" + std::to_string(i) + "]"));
        }
        return items;
    }
    static Json encode(const std::vector<T>& items) {
        Json array = Json::array();
        for (const auto& item : items) array.push_back(Codec<T>::encode(item));
        return array;
    }
};

// Reads one closed object field by field, in declaration order, and at the
// end refuses members that were never declared.
class ObjectReader {
public:
    // Fails with a type mismatch when the value is not an object.
    ObjectReader(const Json& object, std::string path);

    template <class T>
    T required(std::string_view key) {
        const Json& value = member(key);
        return Codec<T>::decode(value, pathOf(key));
    }

    // A missing member or a null reads as absent.
    template <class T>
    std::optional<T> optional(std::string_view key) {
        const Json* value = find(key);
        if (value == nullptr || value->is_null()) return std::nullopt;
        return Codec<T>::decode(*value, pathOf(key));
    }

    // Fails with a data-corruption error naming how many members were not declared.
    void finish() const;

    // The dotted path of one of this object's members.
    std::string pathOf(std::string_view key) const;

private:
    const Json& member(std::string_view key);
    const Json* find(std::string_view key);

    const Json& object_;
    std::string path_;
    std::vector<std::string> declared_;
};

// Writes a document's members; optional members are left out when absent.
class ObjectWriter {
public:
    template <class T>
    ObjectWriter& required(std::string_view key, const T& value) {
        object_[std::string(key)] = Codec<T>::encode(value);
        return *this;
    }
    template <class T>
    ObjectWriter& optional(std::string_view key, const std::optional<T>& value) {
        if (value) object_[std::string(key)] = Codec<T>::encode(*value);
        return *this;
    }
    Json take() { return std::move(object_); }

private:
    Json object_ = Json::object();
};

// Parses JSON text; malformed text is a data-corruption error at the root.
Json parseDocument(std::string_view text);

// ---- documents described by their member list -----------------------------

namespace detail {

template <class M>
void writeMember(ObjectWriter& writer, std::string_view key, const M& value, const DateTranscoder& dates) {
    if constexpr (std::is_same_v<M, Date>) {
        writer.required(key, dates.encode(value));
    } else if constexpr (std::is_same_v<M, std::optional<Date>>) {
        if (value) writer.required(key, dates.encode(*value));
    } else if constexpr (api::detail::IsOptional<M>::value) {
        writer.optional(key, value);
    } else {
        writer.required(key, value);
    }
}

Date readDate(ObjectReader& reader, std::string_view key, const std::string& text, const DateTranscoder& dates);

template <class M>
void readMember(ObjectReader& reader, std::string_view key, M& member, const DateTranscoder& dates) {
    if constexpr (std::is_same_v<M, Date>) {
        member = readDate(reader, key, reader.required<std::string>(key), dates);
    } else if constexpr (std::is_same_v<M, std::optional<Date>>) {
        if (auto text = reader.optional<std::string>(key)) member = readDate(reader, key, *text, dates);
    } else if constexpr (api::detail::IsOptional<M>::value) {
        member = reader.optional<typename M::value_type>(key);
    } else {
        member = reader.required<M>(key);
    }
}

}  // namespace detail

template <api::Described T>
Json encodeDocument(const T& document, const DateTranscoder& dates) {
    ObjectWriter writer;
    std::apply(
        [&](const auto&... fields) {
            (detail::writeMember(writer, fields.key, document.*(fields.member), dates), ...);
        },
        T::apiFields());
    return writer.take();
}

// Reads the members in list order, so the first faulty one is the one
// reported, and then refuses members the list does not name.
template <api::Described T>
T decodeDocument(const Json& value, const std::string& path, const DateTranscoder& dates) {
    ObjectReader reader(value, path);
    T document{};
    std::apply(
        [&](const auto&... fields) { (detail::readMember(reader, fields.key, document.*(fields.member), dates), ...); },
        T::apiFields());
    reader.finish();
    return document;
}

}  // namespace Tolvane

// Every wire enumeration is one of the runtime's too, with the same table,
// so query parameters and request bodies code it alike.
template <Tolvane::WireEnum E>
struct api::EnumTable<E> {
    static constexpr auto cases = Tolvane::detail::runtimeCases<E>();
};

// Inside namespace Tolvane: the table of an enumeration whose raw values are
// its case names, listed in declaration order.
#define TOLVANE_ENUM_TABLE(E, ...)                                                             \
    template <>                                                                                \
    struct EnumTable<E> {                                                                      \
        using enum E;                                                                          \
        static constexpr E listed[] = {__VA_ARGS__};                                           \
        static constexpr auto entries = ::Tolvane::detail::namedEntries(listed, #__VA_ARGS__); \
    };

// Inside namespace Tolvane: the table of an enumeration with other raw
// values, as {case, "raw"} rows in declaration order.
#define TOLVANE_ENUM_TABLE_RAW(E, ...)                                             \
    template <>                                                                    \
    struct EnumTable<E> {                                                          \
        using enum E;                                                              \
        static constexpr std::pair<E, std::string_view> entries[] = {__VA_ARGS__}; \
    };

// The wire names of the product actions, written once for the several
// enumerations of the service that list them (each its own type).
#define TOLVANE_VPN_ACTION_IDS                                                                                     \
    {vpn_period_download, "vpn.download"}, {vpn_period_plan, "vpn.plan"}, {vpn_period_sign_in, "vpn.sign_in"},     \
        {vpn_period_support, "vpn.support"}, {vpn_period_connection_period_connect, "vpn.connection.connect"},     \
        {vpn_period_connection_period_disconnect, "vpn.connection.disconnect"}, {vpn_period_update, "vpn.update"}, \
        {vpn_period_routing_period_toggle, "vpn.routing.toggle"},                                                  \
        {vpn_period_traffic_speed_period_toggle, "vpn.traffic_speed.toggle"},                                      \
        {vpn_period_routing_period_exception_period_add, "vpn.routing.exception.add"},                             \
        {vpn_period_routing_period_exception_period_save, "vpn.routing.exception.save"},                           \
        {vpn_period_routing_period_exception_period_toggle, "vpn.routing.exception.toggle"},                       \
        {vpn_period_tab_period_select, "vpn.tab.select"},                                                          \
        {vpn_period_support_period_telegram, "vpn.support.telegram"},                                              \
        {vpn_period_support_period_copy_username, "vpn.support.copy_username"},                                    \
        {vpn_period_view_period_close, "vpn.view.close"},                                                          \
        {vpn_period_onboarding_period_continue, "vpn.onboarding.continue"},                                        \
        {vpn_period_onboarding_period_check_access, "vpn.onboarding.check_access"},                                \
        {vpn_period_onboarding_period_finish, "vpn.onboarding.finish"}, {                                          \
        vpn_period_onboarding_period_dismiss, "vpn.onboarding.dismiss"                                             \
    }
#define TOLVANE_ACTION_IDS                                                                        \
    TOLVANE_VPN_ACTION_IDS, {tarnwick_period_practice_period_start, "tarnwick.practice.start"}, { \
        mossgrove_period_entry_period_save, "mossgrove.entry.save"                                \
    }

// Inside a document's struct: its members in reading order (each JSON key is
// the member's name), equality, and the declarations of its coding.
#define TOLVANE_DOCUMENT(T, ...)                                                                                 \
    API_FIELDS(T, __VA_ARGS__)                                                                                   \
    ::Tolvane::Json toJson(const ::Tolvane::DateTranscoder& dates = ::Tolvane::DateTranscoder::iso8601()) const; \
    static T fromJson(const ::Tolvane::Json& value, const std::string& path = "",                                \
                      const ::Tolvane::DateTranscoder& dates = ::Tolvane::DateTranscoder::iso8601());

// In the document's source file, after every table its members need.
#define TOLVANE_DOCUMENT_CODING(T)                                                                                 \
    ::Tolvane::Json T::toJson(const ::Tolvane::DateTranscoder& dates) const {                                      \
        return ::Tolvane::encodeDocument(*this, dates);                                                            \
    }                                                                                                              \
    T T::fromJson(const ::Tolvane::Json& value, const std::string& path, const ::Tolvane::DateTranscoder& dates) { \
        return ::Tolvane::decodeDocument<T>(value, path, dates);                                                   \
    }
