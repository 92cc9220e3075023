/*
 * Finds the keys of a JSON object that a schema does not list and reports them as one
 * DecodingError.
 */
#include "api/runtime/StrictDecoding.h"

#include <algorithm>

namespace api {

std::vector<std::string_view> unknownKeys(const Json& object, const std::vector<std::string_view>& known) {
    std::vector<std::string_view> unknown;
    // A value that is not an object has no keys, so it passes without an error.
    if (!object.is_object()) return unknown;
    for (const auto& [key, value] : object.items()) {
        if (std::find(known.begin(), known.end(), std::string_view(key)) == known.end()) unknown.push_back(key);
    }
    std::sort(unknown.begin(), unknown.end());
    return unknown;
}

void refuseUnknownKeys(const Json& object, const std::vector<std::string_view>& known) {
    const auto unknown = unknownKeys(object, known);
    if (unknown.empty()) return;
    // Only the first key in sorted order is named: unknown "b" and "a" report 2 unknown keys, at
    // "a".
    throw DecodingError(DecodingError::Kind::dataCorrupted,
                        std::to_string(unknown.size()) + (unknown.size() == 1 ? " unknown key" : " unknown keys") +
                            " in a document that refuses them",
                        std::string(unknown.front()));
}

}  // namespace api
