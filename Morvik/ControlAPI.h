#pragma once
// The host's client of the VPN control service. Every request goes through
// send(): a fresh Dornick client per attempt with the bearer middleware of
// the session's current token and ControlStatusMiddleware next to the
// transport; a 401 is retried once with a renewed token. The operations
// below check that an answer belongs to the signed-in user and this device
// before anyone sees it, and turn the service's connection profiles into the
// host's own, checked, TunnelProfile and VlessProfile.
//
// - A serialised object on its own strand (Morvik/Serial.h); the blocking
//   requests run on the runtime's pool, so several may be in flight at once.
//   `serverTime` is the "Date" of the latest 200 answer that had a readable
//   one, stored on the strand.
// - Failures: ControlException (the service's code, `api_unreachable` for
//   the transport's connection, timeout and TLS failures, `invalid_response`
//   for an unreadable answer or a failed check, `unavailable` otherwise), the
//   session's NativeException, or Cancelled. No partial result reaches a
//   caller. A decoding failure records `apiResponseFailure` with the member
//   at fault and the status, never a value.
//
// Thread safety: the members are coroutines that may be awaited from any
// executor. The Runtime and the AuthSession must outlive the object and
// everything it started.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "Brisko/TunnelProfile.h"
#include "Morvik/AuthSession.h"
#include "Morvik/ControlFailure.h"
#include "Morvik/Runtime.h"
#include "api/Dornick/Client.h"
#include "platform/Clock.h"
#include "platform/UUID.h"

namespace Morvik {

namespace ServiceSchemas = Dornick::Components::Schemas;

// The connection plan as the host uses it: "ready" with a WireGuard profile
// (and a VLESS one when the service sent it), or "pending" with neither.
struct ConnectionResult {
    std::string state;
    std::optional<Brisko::TunnelProfile> profile;
    std::optional<Brisko::VlessProfile> vless;
};

// The service's profiles as the host's, every number range-checked and the
// result validated with an unexpired lease required at `now`. Raise
// ControlException(invalid_response) at the first failing rule.
Brisko::TunnelProfile tunnelProfile(const ServiceSchemas::TunnelProfile& from,
                                    std::chrono::system_clock::time_point now);
Brisko::VlessProfile vlessProfile(const ServiceSchemas::VlessProfile& from, std::chrono::system_clock::time_point now);

class ControlAPI {
public:
    // The one VPN service origin (Brand's), the same as the client's server entry.
    static const std::string& serviceURL();

    ControlAPI(Runtime& runtime, std::int64_t userID, AuthSession& session, std::string url,
               std::shared_ptr<const api::ClientTransport> transport,
               std::shared_ptr<platform::Clock> wallClock = platform::Clock::wall());
    ~ControlAPI();
    ControlAPI(const ControlAPI&) = delete;
    ControlAPI& operator=(const ControlAPI&) = delete;

    std::int64_t userID() const;
    asio::awaitable<std::optional<std::int64_t>> serverTime();

    // Runs one blocking operation on a client, at most twice (see above).
    template <typename Result>
    asio::awaitable<Result> send(std::function<Result(const Dornick::Client&)> operation);

    asio::awaitable<ServiceSchemas::Account> account();
    asio::awaitable<ServiceSchemas::Account> redeemPromo(std::string code);
    // The device's registration, unchecked: the caller checks it with validate().
    asio::awaitable<ServiceSchemas::Registration> registerDevice(platform::UUID deviceID, std::string publicKey,
                                                                 std::string name);
    void validate(const ServiceSchemas::Registration& registration, const platform::UUID& deviceID) const;
    asio::awaitable<ConnectionResult> connection(platform::UUID deviceID);
    asio::awaitable<std::vector<ServiceSchemas::Device>> devices();
    asio::awaitable<ServiceSchemas::Device> revoke(platform::UUID deviceID);
    asio::awaitable<bool> submitDiagnostics(ServiceSchemas::DiagnosticSubmission submission);
    asio::awaitable<ServiceSchemas::ManagedSites> managedSites();

    // Any failure of a request as the service's vocabulary.
    static ControlFailure failure(const std::exception_ptr& error);

    struct State;

private:
    // Runs a type-erased operation through the runner; the result travels
    // in the shared slot.
    asio::awaitable<void> sendErased(std::function<void(const Dornick::Client&)> operation);

    std::shared_ptr<State> state_;
};

template <typename Result>
asio::awaitable<Result> ControlAPI::send(std::function<Result(const Dornick::Client&)> operation) {
    auto slot = std::make_shared<std::optional<Result>>();
    std::function<void(const Dornick::Client&)> erased =
        [slot, operation = std::move(operation)](const Dornick::Client& client) { slot->emplace(operation(client)); };
    auto sending = sendErased(std::move(erased));
    co_await std::move(sending);
    co_return std::move(**slot);
}

}  // namespace Morvik
