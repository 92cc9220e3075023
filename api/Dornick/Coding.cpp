/*
 * Finds the keys of a JSON object that are missing from a list of known names and throws if there
 * are any.
 */
#include "api/Dornick/Coding.h"

#include <algorithm>

namespace Dornick::coding {

void refuseUnknownKeys(const Json& object, const std::vector<std::string_view>& known) {
    // Views, not copies; the report copies the one it needs.
    std::vector<std::string_view> unknown;
    for (const auto& [key, value] : object.items()) {
        if (std::find(known.begin(), known.end(), std::string_view(key)) == known.end()) unknown.push_back(key);
    }
    if (unknown.empty()) return;
    // Sorted, so the report does not hang on the JSON library's member order.
    std::sort(unknown.begin(), unknown.end());
    // With "b" and "a" unknown, it counts 2 but passes on "a" alone.
    throw DecodingError(DecodingError::Kind::dataCorrupted,
                        std::to_string(unknown.size()) + (unknown.size() == 1 ? " unknown key" : " unknown keys") +
                            " in a document that refuses them",
                        std::string(unknown.front()));
}

}  // namespace Dornick::coding
