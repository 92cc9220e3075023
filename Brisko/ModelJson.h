#pragma once
// JSON conventions shared by the module's model types: how members are read,
// what a failed decoding reports, and the base64 form of byte buffers.
//
// Encoders produce nlohmann::ordered_json so that members come out in the
// order each type documents; decoders read nlohmann::json, where order does
// not matter. Model types ignore members they do not define unless their own
// decoder says otherwise. An optional member whose key is missing or whose
// value is null is absent; a required member must be present and not null.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/UUID.h"

namespace Brisko {

// A document that does not have the shape its type requires. The kinds follow
// the usual decoder vocabulary so callers can tell a missing member from a
// wrong one; the coding path names the member, outermost first.
//
// Kept apart from the client runtime's api::DecodingError: this one is raised
// where a value fails, knowing nothing of where that value sits, and its path
// grows a member at a time (prependPath) while it travels out of the nested
// decoders, whose callers read the path as a list of members.
class DecodingError : public std::exception {
public:
    enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

    DecodingError(Kind kind, std::vector<std::string> codingPath, std::string description);

    Kind kind() const noexcept { return kind_; }
    const std::vector<std::string>& codingPath() const noexcept { return codingPath_; }
    const std::string& description() const noexcept { return description_; }
    // The coding path joined with "." ("request.profile.mtu"); empty at the top.
    std::string codingPathText() const;
    const char* what() const noexcept override { return message_.c_str(); }

    // Adds the member that contained the failing value while the error
    // travels out of nested decoders.
    void prependPath(std::string component);

private:
    void rebuildMessage();

    Kind kind_;
    std::vector<std::string> codingPath_;
    std::string description_;
    std::string message_;
};

std::string_view toString(DecodingError::Kind kind);

// Standard base64 with padding.
std::string encodeBase64(std::span<const std::uint8_t> bytes);
// Strict standard base64: the length is a multiple of 4, only the standard
// alphabet, "=" only as the final one or two characters, no blanks or line
// breaks. No value for anything else.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text);

namespace modeljson {

// Decoding of one JSON value into a C++ value. Model types decode through
// their static fromJson; the rest is spelled out here.
template <class T>
struct ValueDecoder;

template <class T>
T decodeValue(const nlohmann::json& value) {
    if constexpr (requires { T::fromJson(value); }) {
        return T::fromJson(value);
    } else {
        return ValueDecoder<T>::decode(value);
    }
}

[[noreturn]] void throwTypeMismatch(std::string_view expected, const nlohmann::json& value);
[[noreturn]] void throwDataCorrupted(std::string description);

template <>
struct ValueDecoder<bool> {
    static bool decode(const nlohmann::json& value);
};
template <>
struct ValueDecoder<std::string> {
    static std::string decode(const nlohmann::json& value);
};
template <>
struct ValueDecoder<std::uint64_t> {
    static std::uint64_t decode(const nlohmann::json& value);
};
template <>
struct ValueDecoder<std::int64_t> {
    static std::int64_t decode(const nlohmann::json& value);
};
template <>
struct ValueDecoder<std::uint16_t> {
    static std::uint16_t decode(const nlohmann::json& value);
};
// UUIDs travel as their hyphenated text, either case.
template <>
struct ValueDecoder<platform::UUID> {
    static platform::UUID decode(const nlohmann::json& value);
};
// Byte buffers travel as standard base64 text.
template <>
struct ValueDecoder<std::vector<std::uint8_t>> {
    static std::vector<std::uint8_t> decode(const nlohmann::json& value);
};
template <class T>
struct ValueDecoder<std::vector<T>> {
    static std::vector<T> decode(const nlohmann::json& value) {
        if (!value.is_array()) throwTypeMismatch("an array", value);
        std::vector<T> out;
        out.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            try {
                out.push_back(decodeValue<T>(value[i]));
            } catch (DecodingError& error) {
                error.prependPath(std::to_string(i));
                throw;
            }
        }
        return out;
    }
};

// Reads the members of one JSON object, adding the member's key to the path
// of any error that a nested decoder raises.
class ObjectReader {
public:
    // Raises a type mismatch when the value is not an object.
    explicit ObjectReader(const nlohmann::json& object);

    const nlohmann::json& object() const noexcept { return object_; }
    // Present and not null.
    bool has(std::string_view key) const;

    template <class T>
    T required(std::string_view key) const {
        const auto it = object_.find(key);
        if (it == object_.end()) {
            throw DecodingError(DecodingError::Kind::keyNotFound, {std::string(key)},
                                "No value associated with key \"" + std::string(key) + "\".");
        }
        if (it->is_null()) {
            throw DecodingError(DecodingError::Kind::valueNotFound, {std::string(key)},
                                "Expected a value but found null instead.");
        }
        return decodeMember<T>(key, *it);
    }

    template <class T>
    std::optional<T> optional(std::string_view key) const {
        const auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) return std::nullopt;
        return decodeMember<T>(key, *it);
    }

    // A missing or null member gives the fallback.
    template <class T>
    T value(std::string_view key, T fallback) const {
        auto found = optional<T>(key);
        return found ? std::move(*found) : std::move(fallback);
    }

private:
    template <class T>
    static T decodeMember(std::string_view key, const nlohmann::json& value) {
        try {
            return decodeValue<T>(value);
        } catch (DecodingError& error) {
            error.prependPath(std::string(key));
            throw;
        }
    }

    const nlohmann::json& object_;
};

// Writing optionals: an absent value is left out, never written as null.
template <class Json, class T>
void putIfPresent(Json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

}  // namespace modeljson
}  // namespace Brisko
