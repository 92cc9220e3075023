/*
 * Turns single JSON values into C++ values, converts byte buffers to and from base64, and
 * describes what did not fit. A value decoder throws a DecodingError with an empty path, because
 * it does not know which member it was given. The member and array readers catch that error by
 * reference, prepend their key or index and rethrow it, so the path grows from the innermost
 * member outwards. A value of the wrong JSON type is a typeMismatch, while one of the right type
 * with unusable content is dataCorrupted.
 */
#include "Brisko/ModelJson.h"

#include <openssl/evp.h>

namespace Brisko {

DecodingError::DecodingError(Kind kind, std::vector<std::string> codingPath, std::string description)
    : kind_(kind), codingPath_(std::move(codingPath)), description_(std::move(description)) {
    // The message is stored rather than built in what(), which is noexcept and returns a pointer
    // into it. Any change to the path must therefore rebuild it.
    rebuildMessage();
}

std::string DecodingError::codingPathText() const {
    std::string text;
    for (const auto& component : codingPath_) {
        if (!text.empty()) text.push_back('.');
        text += component;
    }
    return text;
}

void DecodingError::prependPath(std::string component) {
    // The innermost member arrives first, so each later one goes in front: "mtu", then "profile",
    // then "request" gives "request.profile.mtu".
    codingPath_.insert(codingPath_.begin(), std::move(component));
    rebuildMessage();
}

void DecodingError::rebuildMessage() {
    message_ = std::string(toString(kind_));
    const auto path = codingPathText();
    if (!path.empty()) message_ += " at " + path;
    message_ += ": " + description_;
}

std::string_view toString(DecodingError::Kind kind) {
    switch (kind) {
        case DecodingError::Kind::typeMismatch:
            return "typeMismatch";
        case DecodingError::Kind::valueNotFound:
            return "valueNotFound";
        case DecodingError::Kind::keyNotFound:
            return "keyNotFound";
        case DecodingError::Kind::dataCorrupted:
            return "dataCorrupted";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn about a kind added without a case.
    return "dataCorrupted";
}

std::string encodeBase64(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    // Four characters for each started group of three bytes: 1 byte gives 4 * (3 / 3) = 4, and 4
    // bytes give 4 * (6 / 3) = 8.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    // EVP_EncodeBlock takes an int length; model buffers are small, but a
    // large one is encoded in chunks rather than truncated.
    constexpr std::size_t chunk = 3 * (1 << 20);
    std::size_t written = 0;
    // A chunk is a multiple of 3 bytes, so "=" can appear only at the end of the last one.
    // EVP_EncodeBlock also writes a NUL after its output, which the next chunk overwrites or which
    // falls on the string's own terminator.
    for (std::size_t offset = 0; offset < bytes.size(); offset += chunk) {
        const auto length = std::min(chunk, bytes.size() - offset);
        written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + written),
                                                            bytes.data() + offset, static_cast<int>(length)));
    }
    text.resize(written);
    return text;
}

namespace {

bool isBase64Alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.empty()) return std::vector<std::uint8_t>{};
    std::size_t padding = 0;
    if (text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    // Refuses a "=" followed by another character, as in "AB=C". "ABC=" counts one and "AB==" two.
    if (padding == 1 && text.back() != '=') return std::nullopt;
    // Everything before the counted padding must be in the alphabet, so a third "=" fails here:
    // "A===" counts two and stops at index 1.
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        if (!isBase64Alphabet(text[i])) return std::nullopt;
    }
    // The checks above are what make this strict: OpenSSL's block decoder
    // alone would skip blanks and accept padding in the middle.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
    constexpr std::size_t chunk = 4 * (1 << 20);
    std::size_t written = 0;
    // Chunks are multiples of 4 characters, so no group is split between two calls.
    for (std::size_t offset = 0; offset < text.size(); offset += chunk) {
        const auto length = std::min(chunk, text.size() - offset);
        const int result =
            EVP_DecodeBlock(bytes.data() + written, reinterpret_cast<const unsigned char*>(text.data() + offset),
                            static_cast<int>(length));
        if (result < 0) return std::nullopt;
        written += static_cast<std::size_t>(result);
    }
    // OpenSSL counts padding as zero bytes: "TQ==" yields 3, and taking off 2 leaves the single
    // real byte.
    bytes.resize(written - padding);
    return bytes;
}

namespace modeljson {
namespace {

std::string_view jsonTypeName(const nlohmann::json& value) {
    // Floats are tested first because is_number() is true for them too. The library's own name for
    // both is just "number", which would not explain why 1.5 was refused as an integer.
    if (value.is_number_float()) return "a floating-point number";
    if (value.is_number()) return "an integer";
    return value.type_name();
}

}  // namespace

void throwTypeMismatch(std::string_view expected, const nlohmann::json& value) {
    throw DecodingError(
        DecodingError::Kind::typeMismatch, {},
        "Expected " + std::string(expected) + " but found " + std::string(jsonTypeName(value)) + " instead.");
}

void throwDataCorrupted(std::string description) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, {}, std::move(description));
}

bool ValueDecoder<bool>::decode(const nlohmann::json& value) {
    // Nothing is coerced: 0, 1 and "true" are all mismatches.
    if (!value.is_boolean()) throwTypeMismatch("a boolean", value);
    return value.get<bool>();
}

std::string ValueDecoder<std::string>::decode(const nlohmann::json& value) {
    if (!value.is_string()) throwTypeMismatch("a string", value);
    return value.get<std::string>();
}

// Integers must be written as integers: a fraction, an exponent or a number
// too large for 64 bits (which the parser keeps as floating point) is refused
// rather than rounded.
std::uint64_t ValueDecoder<std::uint64_t>::decode(const nlohmann::json& value) {
    // Tested first because is_number_integer() is also true for unsigned values.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        // Values built in code may hold a non-negative number as signed.
        const auto number = value.get<std::int64_t>();
        if (number >= 0) return static_cast<std::uint64_t>(number);
        throwDataCorrupted("Number " + value.dump() + " does not fit in an unsigned 64-bit integer.");
    }
    throwTypeMismatch("an unsigned 64-bit integer", value);
}

std::int64_t ValueDecoder<std::int64_t>::decode(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // Compared as unsigned, before the cast: 9223372036854775807 passes and
        // 9223372036854775808 is refused.
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throwDataCorrupted("Number " + value.dump() + " does not fit in a signed 64-bit integer.");
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    throwTypeMismatch("a signed 64-bit integer", value);
}

std::uint16_t ValueDecoder<std::uint16_t>::decode(const nlohmann::json& value) {
    // 80.0 is a mismatch because it is held as floating point, while 65536 and -1 are integers
    // that fail the range check below.
    if (!value.is_number_integer()) throwTypeMismatch("an unsigned 16-bit integer", value);
    const bool fits =
        value.is_number_unsigned()
            ? value.get<std::uint64_t>() <= std::numeric_limits<std::uint16_t>::max()
            : value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= std::numeric_limits<std::uint16_t>::max();
    if (!fits) throwDataCorrupted("Number " + value.dump() + " does not fit in an unsigned 16-bit integer.");
    // The value is known to lie in 0 to 65535, so neither the signed read nor the narrowing can
    // change it.
    return static_cast<std::uint16_t>(value.get<std::int64_t>());
}

platform::UUID ValueDecoder<platform::UUID>::decode(const nlohmann::json& value) {
    if (!value.is_string()) throwTypeMismatch("a UUID string", value);
    const auto uuid = platform::UUID::fromString(value.get_ref<const std::string&>());
    if (!uuid) throwDataCorrupted("Attempted to decode UUID from invalid UUID string.");
    return *uuid;
}

std::vector<std::uint8_t> ValueDecoder<std::vector<std::uint8_t>>::decode(const nlohmann::json& value) {
    if (!value.is_string()) throwTypeMismatch("a base64 string", value);
    auto bytes = decodeBase64(value.get_ref<const std::string&>());
    if (!bytes) throwDataCorrupted("Encountered data that is not valid base64.");
    return std::move(*bytes);
}

// Only a reference is kept, so the JSON value must outlive the reader.
ObjectReader::ObjectReader(const nlohmann::json& object) : object_(object) {
    if (!object_.is_object()) throwTypeMismatch("an object", object_);
}

bool ObjectReader::has(std::string_view key) const {
    const auto it = object_.find(key);
    return it != object_.end() && !it->is_null();
}

}  // namespace modeljson
}  // namespace Brisko
