/*
 * Keeps one signed-in credential in step between memory and the vault, and trades authorization
 * codes and refresh tokens for new ones. A public call copies the shared state pointer and runs
 * its body on the session's strand, which sends HTTP work to the runtime's pool and vault work to
 * the keychain worker. A refresh is a shared job that produces a credential without storing it:
 * the callers waiting on the job save it to the vault first and then put it in memory. Sign-in
 * follows the same order, vault before memory.
 */
#include "Morvik/AuthSession.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/post.hpp>

#include "Brisko/DiagnosticLog.h"
#include "Brisko/SignInAttempt.h"
#include "Morvik/BearerMiddleware.h"
#include "Morvik/Cancelled.h"
#include "Morvik/NativeError.h"
#include "Morvik/Serial.h"
#include "Morvik/ServiceExchange.h"
#include "api/Quillet/Client.h"
#include "api/runtime/CurlTransport.h"
#include "platform/UUID.h"

namespace Morvik {
namespace {

namespace Schemas = Quillet::Components::Schemas;
using TokenOutput = Quillet::Operations::postOidcToken::Output;

// Marked noreturn so that checkedToken() can end in a raise() with no return value after it.
[[noreturn]] void raise(NativeError error) { throw NativeException(error); }

// One refresh of one generation, shared by every caller that needs it. Its
// state is touched on the session's strand only.
struct Refresh {
    // The refresh token this job spends. validCredential() compares it with the one in memory to
    // see whether the result still has to be taken over.
    std::string oldRefreshToken;
    // Emitted by cancelRefresh(); startRefresh() ties it to the spawned coroutine.
    asio::cancellation_signal signal;
    bool done = false;
    std::optional<Credential> result;
    std::exception_ptr failure;
    std::vector<std::function<void()>> waiters;

    // Sets the outcome before waking anyone, so a resumed caller finds it complete. The waiters
    // are moved to a local list first, which keeps the loop valid whatever a wake-up does to the
    // member.
    void finish(std::exception_ptr outcome, std::optional<Credential> value) {
        done = true;
        failure = std::move(outcome);
        result = std::move(value);
        auto woken = std::move(waiters);
        waiters.clear();
        for (auto& wake : woken) wake();
    }
};

// Completes once the refresh has ended; each waiter is resumed once, on its
// own executor, never inside finish().
struct AwaitRefresh {
    // Held by value, so the job survives the wait even when the session drops its own pointer to
    // it.
    std::shared_ptr<Refresh> refresh;

    template <typename Handler>
    void operator()(Handler handler) const {
        // The handler may be move-only, while std::function needs a copyable target, so it is
        // shared through a pointer.
        auto shared = std::make_shared<Handler>(std::move(handler));
        auto resume = [shared] {
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared] { std::move (*shared)(); });
        };
        // A caller can join a refresh that has already ended, for example after a failed save.
        // finish() will not run again for it, so it is resumed from here.
        if (refresh->done) {
            resume();
        } else {
            refresh->waiters.push_back(std::move(resume));
        }
    }
};

// Await this on the strand, because it reads done and may append to waiters without a lock. It
// reports no outcome: the caller reads failure and result from the job.
asio::awaitable<void> awaitRefresh(const std::shared_ptr<Refresh>& refresh) {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(AwaitRefresh{refresh}, asio::use_awaitable);
}

// The token-response check: an accepted bearer answer, or the failure.
const Schemas::OidcTokenResponse& checkedToken(const TokenOutput& output) {
    // The returned reference points into output, so the caller must keep output alive or copy the
    // token.
    if (output.holds<api::Ok<Schemas::OidcTokenResponse>>()) {
        const auto& token = output.ok().body.json;
        std::string type = token.token_type;
        // Lowers ASCII letters without consulting the locale, so "Bearer" and "BEARER" both match
        // "bearer".
        for (auto& c : type) c = char((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
        // More than zero and up to one day: 3600 and 86400 pass, 0 and 86401 are refused.
        const bool lifetime = token.expires_in > 0 && token.expires_in <= 86400;  // false for NaN
        if (type != "bearer" || token.access_token.empty() || !lifetime) raise(NativeError::invalidResponse);
        // A refresh token is required even in the answer to a refresh, because the new Credential
        // is built from it and the next renewal spends it.
        if (!token.refresh_token || token.refresh_token->empty()) raise(NativeError::invalidResponse);
        return token;
    }
    // Only "invalid_grant" sends the user back to sign-in; another error in a 400 answer counts as
    // a service failure, so the stored credential may still be used later.
    if (output.holds<api::BadRequest<Schemas::OidcErrorResponse>>()) {
        raise(output.badRequest().body.json.error == "invalid_grant" ? NativeError::signInRequired
                                                                     : NativeError::serviceUnavailable);
    }
    raise(NativeError::serviceUnavailable);
}

}  // namespace

// The part of the session that outlives its AuthSession while work is in progress: jobs sent to
// other threads capture shared_from_this(). It must therefore be created through make_shared. The
// mutable members below belong to the strand.
struct AuthSession::State : std::enable_shared_from_this<State> {
    Runtime* runtime;
    KeychainWorker* keychain;
    Options options;
    Serial serial;
    std::optional<Credential> credential;
    // The refresh that new callers join. It can stay set after the job has ended, until a caller
    // has saved the result or seen the failure.
    std::shared_ptr<Refresh> refresh;
    std::string generation = platform::UUID::random().toString();

    State(Runtime& runtime, KeychainWorker& keychain, Options options)
        : runtime(&runtime), keychain(&keychain), options(std::move(options)), serial(runtime.background()) {}

    // Seconds since the epoch by the injected clock, in the same unit as expiresAtUnix().
    double nowUnix() const { return std::chrono::duration<double>(options.wallClock->now()).count(); }

    // Builds a new client for each call from options, which State does not change after
    // construction, so pool threads can call this off the strand.
    Quillet::Client client(std::vector<std::shared_ptr<const api::ClientMiddleware>> middlewares = {}) const {
        return Quillet::Client(options.url, {}, options.transport, std::move(middlewares));
    }

    asio::awaitable<TokenOutput> postToken(Schemas::OidcTokenInput form) {
        auto self = shared_from_this();
        // The form is moved into the job, so the request does not depend on this coroutine's
        // parameters.
        auto job = [self, form = std::move(form)] {
            return self->client().postOidcToken(api::FormBody<Schemas::OidcTokenInput>{form});
        };
        co_return co_await runtime->blocking(std::move(job));
    }

    // Vault calls, on the keychain worker.
    asio::awaitable<std::optional<Credential>> loadSession() {
        auto self = shared_from_this();
        auto job = [self] { return self->options.vault.load<Credential>(CredentialVault::sessionAccount); };
        co_return co_await keychain->run(std::move(job));
    }
    asio::awaitable<void> saveSession(Credential value) {
        auto self = shared_from_this();
        auto job = [self, value = std::move(value)] {
            self->options.vault.save(value, CredentialVault::sessionAccount);
        };
        co_await keychain->run(std::move(job));
    }
    asio::awaitable<void> deleteSession() {
        auto self = shared_from_this();
        auto job = [self] { self->options.vault.remove(CredentialVault::sessionAccount); };
        co_await keychain->run(std::move(job));
    }

    // Run on the strand. Callers already waiting keep their own pointer to the job and are still
    // woken by finish(); dropping the member only stops later callers from joining it.
    void cancelRefresh() {
        if (refresh && !refresh->done) refresh->signal.emit(asio::cancellation_type::terminal);
        refresh.reset();
    }

    // ---- on the strand ----

    asio::awaitable<std::optional<Credential>> stored() {
        // An absent record leaves credential empty, so the next call asks the vault again.
        if (!credential) {
            auto loaded = co_await loadSession();
            // Another path may have set or cleared it while the vault answered.
            if (!credential) credential = std::move(loaded);
        }
        co_return credential;
    }

    asio::awaitable<Credential> signIn(std::string code, std::string verifier) {
        // Taken before the first await, so a clear(), sign-out or other sign-in that changes the
        // generation meanwhile is noticed below.
        const auto started = generation;
        Schemas::OidcTokenInput exchange{.grant_type = "authorization_code",
                                         .code = std::move(code),
                                         .redirect_uri = std::string(Brisko::LoginAttempt::callback),
                                         .client_id = std::string(Brisko::LoginAttempt::clientID),
                                         .code_verifier = std::move(verifier)};
        auto posting = postToken(std::move(exchange));
        auto output = co_await std::move(posting);
        co_await checkCancellation();
        // Copied out of output, since checkedToken() returns a reference into it.
        const auto token = checkedToken(output);

        auto self = shared_from_this();
        // The new access token is used for this request before it is stored, so a failure to read
        // the user leaves vault and memory as they were.
        auto bearer = std::make_shared<BearerMiddleware>(token.access_token);
        auto readUser = [self, bearer] { return self->client({bearer}).getUserMe().ok().body.json; };
        auto user = co_await runtime->blocking(std::move(readUser));
        Credential fresh{.userID = user.id,
                         .username = user.username,
                         .accessToken = token.access_token,
                         .refreshToken = *token.refresh_token,
                         .expiresAt = Credential::fromUnix(nowUnix() + token.expires_in)};
        co_await checkCancellation();
        // Checked before the save as well, so a superseded sign-in does not write over a newer
        // record.
        if (generation != started) raise(NativeError::signInRequired);
        auto saving = saveSession(fresh);
        co_await std::move(saving);
        // A clear() or another sign-in during the save queued its own vault
        // call behind this one, so the vault already follows it: memory must too.
        if (generation != started) raise(NativeError::signInRequired);
        // There is no await from here to the end, so other strand work sees either the old session
        // or the new one. Callers waiting on the cancelled refresh wake to a changed generation
        // and get signInRequired.
        cancelRefresh();
        generation = platform::UUID::random().toString();
        credential = fresh;
        co_return fresh;
    }

    // Leaves its result in the job and does not touch credential, refresh or the vault;
    // validCredential() does that after waking.
    asio::awaitable<void> runRefresh(std::shared_ptr<Refresh> job, Credential old) {
        const auto start = std::chrono::steady_clock::now();
        const auto recordID = platform::UUID::random().toString();
        // Logs how the request ended: an error code with an optional number, or no code and 200.
        // The references stay valid because the lambda is used only inside this coroutine.
        auto record = [&](std::optional<std::string_view> code, std::optional<std::int64_t> value) {
            Brisko::DiagnosticLog::shared().record(Brisko::DiagnosticEvent::apiResponse,
                                                   {.action = "postOidcToken",
                                                    .code = code,
                                                    .operationID = recordID,
                                                    .durationMs = elapsedMs(start),
                                                    .value = value});
        };
        Schemas::OidcTokenInput form{.grant_type = "refresh_token",
                                     .refresh_token = old.refreshToken,
                                     .client_id = std::string(Brisko::LoginAttempt::clientID)};
        std::optional<TokenOutput> output;
        try {
            auto posting = postToken(std::move(form));
            output.emplace(co_await std::move(posting));
        } catch (...) {
            record("api_unreachable", urlErrorCode(std::current_exception()));
            throw;
        }
        co_await checkCancellation();
        // Points into output, which lives until the coroutine ends.
        const Schemas::OidcTokenResponse* token = nullptr;
        try {
            token = &checkedToken(*output);
        } catch (const NativeException& e) {
            record(toString(e.error()), output->statusCode());
            throw;
        }
        record(std::nullopt, 200);
        // The token answer is not asked who the user is, so identity is carried over from the old
        // credential.
        job->result = Credential{.userID = old.userID,
                                 .username = old.username,
                                 .accessToken = token->access_token,
                                 .refreshToken = *token->refresh_token,
                                 .expiresAt = Credential::fromUnix(nowUnix() + token->expires_in)};
    }

    std::shared_ptr<Refresh> startRefresh(const Credential& old) {
        auto job = std::make_shared<Refresh>();
        job->oldRefreshToken = old.refreshToken;
        auto self = shared_from_this();
        // job and old are passed by value, so the coroutine holds its own copies.
        std::function<asio::awaitable<void>()> body = [self, job, old]() { return self->runRefresh(job, old); };
        // Runs when the coroutine ends, by success, error or cancellation, so the waiters are
        // always released. On failure the result is emptied.
        serial.spawn(std::move(body), job->signal, [job](std::exception_ptr failure) {
            auto value = failure ? std::nullopt : job->result;
            job->finish(failure, std::move(value));
        });
        return job;
    }

    asio::awaitable<std::string> validCredential(std::int64_t userID, std::optional<std::string> rejecting) {
        auto current = co_await stored();
        if (!current || current->userID != userID) raise(NativeError::signInRequired);
        // A refused token forces a refresh only while it is still the current one. If two callers
        // had T1 refused and the first has already renewed it to T2, the second gets T2 without
        // another request.
        const bool refused = rejecting && *rejecting == current->accessToken;
        // With expiry at 1000, the token is handed out at 939 (1000 > 999) but renewed at 940
        // (1000 is not above 1000).
        if (current->expiresAtUnix() > nowUnix() + refreshMarginSeconds && !refused) co_return current->accessToken;

        const auto started = generation;
        if (!refresh) refresh = startRefresh(*current);
        // A local pointer, because the member may be reset or replaced during the wait.
        auto job = refresh;
        co_await awaitRefresh(job);
        if (job->failure) {
            // The first caller to wake drops the failed job so that a later call starts afresh.
            // The comparison protects a newer refresh that may already have taken its place.
            if (generation == started && refresh == job) refresh.reset();
            // A refresh cancelled by clear() or a new sign-in was superseded.
            if (generation != started && isCancellation(job->failure)) raise(NativeError::signInRequired);
            std::rethrow_exception(job->failure);
        }
        if (generation != started) raise(NativeError::signInRequired);
        const Credential fresh = *job->result;
        // Several callers wake from one refresh. One that gets here after another has updated
        // memory finds the new refresh token and skips the save.
        if (credential && credential->refreshToken == job->oldRefreshToken) {
            // A failed save leaves the finished refresh in place: the next
            // caller gets the same credential and tries the save again.
            auto saving = saveSession(fresh);
            co_await std::move(saving);
            if (generation != started) raise(NativeError::signInRequired);
            if (credential && credential->refreshToken == job->oldRefreshToken) credential = fresh;
        }
        if (refresh == job) refresh.reset();
        co_return fresh.accessToken;
    }

    // Memory is emptied before the first await, so a vault failure reaches the caller with the
    // credential already gone from memory.
    asio::awaitable<void> clear() {
        generation = platform::UUID::random().toString();
        cancelRefresh();
        credential.reset();
        co_await deleteSession();
    }

    asio::awaitable<void> signOut() {
        auto current = co_await stored();
        if (!current) co_return;
        // Changed before waiting, so callers sharing the running refresh end with signInRequired
        // and do not save its result.
        generation = platform::UUID::random().toString();
        std::string token = current->refreshToken;
        // A successful refresh replaces the refresh token, so revoking the earlier one could leave
        // the new one alive. If the refresh failed, the stored token is revoked.
        if (refresh) {
            auto job = refresh;
            co_await awaitRefresh(job);
            if (job->result) token = job->result->refreshToken;
        }
        auto self = shared_from_this();
        // Exceptions stay inside the job so that an unreachable service does not prevent the local
        // deletion below.
        auto revoke = [self, token] {
            try {
                (void)self->client().postOidcRevoke(api::FormBody<Schemas::OidcRevokeInput>{Schemas::OidcRevokeInput{
                    .client_id = std::string(Brisko::LoginAttempt::clientID), .token = token}});
            } catch (...) {
                // The outcome of the revocation is neither checked nor reported.
            }
        };
        co_await runtime->blocking(std::move(revoke));
        // The vault goes first: if deletion throws, the credential is still in memory and a
        // repeated sign-out finds it.
        co_await deleteSession();
        credential.reset();
        refresh.reset();
    }
};

AuthSession::AuthSession(Runtime& runtime, KeychainWorker& keychain, Options options)
    : state_(std::make_shared<State>(runtime, keychain, std::move(options))) {}

// Gives up this object's hold on the state; calls in progress have their own.
AuthSession::~AuthSession() = default;

// As in the other public calls, the local copy of state_ keeps the state alive across the await,
// even if the AuthSession is destroyed meanwhile.
asio::awaitable<std::optional<Credential>> AuthSession::storedCredential() {
    auto state = state_;
    std::function<asio::awaitable<std::optional<Credential>>()> body = [state] { return state->stored(); };
    auto running = state->serial.run(std::move(body));
    co_return co_await std::move(running);
}

asio::awaitable<Credential> AuthSession::signIn(std::string code, std::string verifier) {
    auto state = state_;
    // The lambda is not mutable, so signIn() receives copies of both strings and keeps them in its
    // own frame.
    std::function<asio::awaitable<Credential>()> body =
        [state, code = std::move(code), verifier = std::move(verifier)] { return state->signIn(code, verifier); };
    auto running = state->serial.run(std::move(body));
    co_return co_await std::move(running);
}

asio::awaitable<std::string> AuthSession::validCredential(std::int64_t userID, std::optional<std::string> rejecting) {
    auto state = state_;
    std::function<asio::awaitable<std::string>()> body = [state, userID, rejecting = std::move(rejecting)] {
        return state->validCredential(userID, rejecting);
    };
    auto running = state->serial.run(std::move(body));
    co_return co_await std::move(running);
}

asio::awaitable<void> AuthSession::clear() {
    auto state = state_;
    std::function<asio::awaitable<void>()> body = [state] { return state->clear(); };
    auto running = state->serial.run(std::move(body));
    co_await std::move(running);
}

asio::awaitable<void> AuthSession::signOut() {
    auto state = state_;
    std::function<asio::awaitable<void>()> body = [state] { return state->signOut(); };
    auto running = state->serial.run(std::move(body));
    co_await std::move(running);
}

}  // namespace Morvik
