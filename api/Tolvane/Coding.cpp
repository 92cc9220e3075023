/*
 * Decodes JSON strictly, reporting each refusal as a DecodingError. Text becomes a Json value in
 * parseDocument; an ObjectReader then looks members up one by one and remembers every key asked
 * for. finish compares that record with the keys present, so it must run after the last read, or
 * members not yet read would count as unexpected.
 */
#include "api/Tolvane/Coding.h"

#include "api/runtime/StrictDecoding.h"

namespace Tolvane {

void throwTypeMismatch(const std::string& path, std::string_view expected) {
    throw DecodingError(DecodingError::Kind::typeMismatch, "expected " + std::string(expected), path);
}

std::optional<std::int64_t> exactInt64(const Json& value) {
    // The parser stores non-negative integers as unsigned, and is_number_integer is true for both
    // kinds, hence the second test. 9223372036854775807 fits; one more gives no value.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(unsignedValue);
    }
    // A JSON integer is written without fraction or exponent: "1.0" and
    // "1e2" are numbers of another kind, even where their value is whole.
    return std::nullopt;
}

// Separates two failures: the text "5" is a type mismatch, while 1.5 or an integer out of range is
// corrupted data.
std::int64_t Codec<std::int64_t>::decode(const Json& value, const std::string& path) {
    if (!value.is_number()) throwTypeMismatch(path, "an integer");
    auto integer = exactInt64(value);
    if (!integer) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, "the number is not a whole signed 64-bit value", path);
    }
    return *integer;
}

// Keeps a reference to the object, so the Json must outlive the reader. The check uses path_
// because path has already been moved from.
ObjectReader::ObjectReader(const Json& object, std::string path) : object_(object), path_(std::move(path)) {
    if (!object_.is_object()) throwTypeMismatch(path_, "an object");
}

const Json* ObjectReader::find(std::string_view key) {
    // Recorded before the lookup, so a member that is present but null still counts as declared in
    // finish.
    declared_.emplace_back(key);
    auto it = object_.find(std::string(key));
    return it == object_.end() ? nullptr : &*it;
}

const Json& ObjectReader::member(std::string_view key) {
    const Json* value = find(key);
    if (value == nullptr) {
        throw DecodingError(DecodingError::Kind::keyNotFound, "the member is required", pathOf(key));
    }
    if (value->is_null()) {
        throw DecodingError(DecodingError::Kind::valueNotFound, "the member is null", pathOf(key));
    }
    return *value;
}

// At the top "status" stays as it is; under "receipts[2]" it becomes "receipts[2].status".
std::string ObjectReader::pathOf(std::string_view key) const {
    if (path_.empty()) return std::string(key);
    return path_ + "." + std::string(key);
}

void ObjectReader::finish() const {
    // These views point into the strings of declared_, which must not change while they are in
    // use.
    const std::vector<std::string_view> declared(declared_.begin(), declared_.end());
    const auto unexpected = api::unknownKeys(object_, declared);
    if (!unexpected.empty()) {
        // The keys came from the peer: the count says enough, and no part of
        // an answer body may reach an error text.
        throw DecodingError(DecodingError::Kind::dataCorrupted,
                            std::to_string(unexpected.size()) + " unexpected key" + (unexpected.size() == 1 ? "" : "s"),
                            path_);
    }
}

namespace detail {

// Serves required and optional dates alike once their text is read; text the transcoder cannot
// decode is reported at the member's own path.
Date readDate(ObjectReader& reader, std::string_view key, const std::string& text, const DateTranscoder& dates) {
    auto date = dates.decode(text);
    if (!date) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, "the text is not a date in the expected form",
                            reader.pathOf(key));
    }
    return *date;
}

}  // namespace detail

Json parseDocument(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& error) {
        // Malformed text, and numbers beyond any double ("1e999"), alike.
        throw DecodingError(DecodingError::Kind::dataCorrupted, "malformed JSON: " + api::describeJsonFailure(error));
    }
}

}  // namespace Tolvane
