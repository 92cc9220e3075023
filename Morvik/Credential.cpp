/*
 * Turns the session record into JSON and back under the same five keys. Decoding fills a local
 * record and returns it only once the last key has passed, so a failure gives the caller an
 * exception and no half-filled credential.
 */
#include "Morvik/Credential.h"

#include "Brisko/ModelJson.h"

namespace Morvik {

nlohmann::ordered_json Credential::toJson() const {
    return {{"userID", userID},
            {"username", username},
            {"accessToken", accessToken},
            {"refreshToken", refreshToken},
            {"expiresAt", expiresAt}};
}

Credential Credential::fromJson(const nlohmann::json& json) {
    Brisko::modeljson::ObjectReader reader(json);
    Credential credential;
    credential.userID = reader.required<std::int64_t>("userID");
    credential.username = reader.required<std::string>("username");
    credential.accessToken = reader.required<std::string>("accessToken");
    credential.refreshToken = reader.required<std::string>("refreshToken");
    const auto found = json.find("expiresAt");
    if (found == json.end() || found->is_null()) {
        throw Brisko::DecodingError(Brisko::DecodingError::Kind::keyNotFound, {"expiresAt"},
                                    "No value associated with key \"expiresAt\".");
    }
    // Whole numbers pass as well as fractions, so 800000000 and 800000000.5 both become a double;
    // a quoted "800000000" is refused.
    if (!found->is_number()) {
        try {
            Brisko::modeljson::throwTypeMismatch("a number", *found);
        } catch (Brisko::DecodingError& error) {
            // The mismatch is raised without its key, so the key joins the path before the same
            // error goes on.
            error.prependPath("expiresAt");
            throw;
        }
    }
    credential.expiresAt = found->get<double>();
    return credential;
}

}  // namespace Morvik
