#pragma once
// The signed-in session of the host: turns a browser sign-in's code into a
// stored Credential, hands out valid access tokens (renewing them through the
// account service within 60 s of their expiry, or when the VPN service has
// just refused one), and signs out by revoking the refresh token.
//
// - A serialised object on its own strand (Morvik/Serial.h). Requests run on
//   the runtime's pool, vault calls on the keychain worker; both are awaited,
//   so other callers get in meanwhile. A generation UUID changes on every
//   sign-in, clear() and sign-out; work begun under an older generation
//   stores nothing and ends with signInRequired. The generation is checked
//   again after every await that precedes a change of memory.
// - One refresh per generation: callers that need one while it runs join
//   it, so there is one token request per need. Only clear() and a new
//   sign-in cancel it; sign-out waits for it and revokes its new token.
// - Failures: NativeException (signInRequired, invalidResponse,
//   serviceUnavailable, keychainUnavailable), the vault's decoding error, the
//   transport's api::ClientError passed on unchanged, and Cancelled.
// - No record, error text or log holds a token, code, verifier, body or
//   Authorization value: token failures carry only their code.
//
// Thread safety: every member is a coroutine that may be awaited from any
// executor; it resumes the caller there. The Runtime and the KeychainWorker
// must outlive the session and everything it started.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "Morvik/Credential.h"
#include "Morvik/CredentialVault.h"
#include "Morvik/KeychainWorker.h"
#include "Morvik/Runtime.h"
#include "api/runtime/Client.h"
#include "platform/Clock.h"

namespace Morvik {

class AuthSession {
public:
    // The whole of what expires within this many seconds is renewed first.
    static constexpr double refreshMarginSeconds = 60;

    struct Options {
        // The account service's base URL (Brand's account origin in the product).
        std::string url;
        std::shared_ptr<const api::ClientTransport> transport;
        // Only its "session" record is used.
        CredentialVault vault;
        std::shared_ptr<platform::Clock> wallClock = platform::Clock::wall();
    };

    AuthSession(Runtime& runtime, KeychainWorker& keychain, Options options);
    ~AuthSession();
    AuthSession(const AuthSession&) = delete;
    AuthSession& operator=(const AuthSession&) = delete;

    // The credential in memory, loaded from the vault the first time.
    asio::awaitable<std::optional<Credential>> storedCredential();
    // Exchanges the authorization code and its PKCE verifier, reads the user,
    // stores the credential as "session" and makes it the session's.
    asio::awaitable<Credential> signIn(std::string code, std::string verifier);
    // An access token for `userID`, refreshed first when it expires within
    // 60 s or equals `rejecting`.
    asio::awaitable<std::string> validCredential(std::int64_t userID, std::optional<std::string> rejecting);
    // Ends the session locally, with no request.
    asio::awaitable<void> clear();
    // Revokes the refresh token (whatever the answer), then ends the session.
    asio::awaitable<void> signOut();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace Morvik
