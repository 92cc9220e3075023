#pragma once
// One browser sign-in: the authorization URL of the authorization-code flow
// with PKCE (S256), a state value against request forgery and a nonce, and
// the check of the URL on which the browser calls back.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Brisko {

enum class LoginError { invalidCallback, cancelled, randomUnavailable };

std::string_view toString(LoginError error);
std::optional<LoginError> loginErrorFromString(std::string_view text);

class LoginAttemptError : public std::runtime_error {
public:
    explicit LoginAttemptError(LoginError error) : std::runtime_error(std::string(toString(error))), error_(error) {}
    LoginError error() const { return error_; }

private:
    LoginError error_;
};

class LoginAttempt {
public:
    static constexpr std::string_view clientID = "velkovpn-macos";
    static constexpr std::string_view callback = "com.velkovpn.desktop://auth/callback";

    // Draws state, verifier and nonce; throws LoginAttemptError
    // (randomUnavailable) when the secure random source fails.
    explicit LoginAttempt(bool selectAccount);

    // The account service's authorization URL under the given https origin
    // (its path stays in front). Throws LoginAttemptError (invalidCallback).
    std::string authorizeURL(std::string_view auth) const;

    // The authorization code of a callback for this attempt. Throws
    // LoginAttemptError: cancelled for an error answer with the right
    // state, invalidCallback for every other defect.
    std::string code(std::string_view callbackURL) const;

    const std::string& state() const { return state_; }
    const std::string& verifier() const { return verifier_; }
    const std::string& nonce() const { return nonce_; }
    bool selectAccount() const { return selectAccount_; }

    // Unpadded base64url of the SHA-256 of the verifier.
    std::string codeChallenge() const;

private:
    std::string state_;
    std::string verifier_;
    std::string nonce_;
    bool selectAccount_;
};

}  // namespace Brisko
