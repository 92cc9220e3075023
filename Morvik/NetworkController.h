#pragma once
// The host's client of the privileged helper: it sends commands over the
// helper's control socket, keeps the host's view of the tunnel (`status`
// and the last reply), maps helper error codes to NativeError, and offers
// the tunnel operations.
//
// - Each exchange runs the shared socket exchange (one connection, one frame
//   each way) as a job on the runtime's blocking pool, with the calling
//   task's operation id bound there so connect, disconnect and policy carry
//   it as their trace id; the reply is recorded on the main thread, which
//   never blocks. Several exchanges may be in flight; the reply that
//   completed last wins.
// - connect waits for the tunnel, polling the status every `pollInterval`,
//   until a deadline on the injected boot-time clock (which counts through
//   sleep). The first query goes out as soon as the start is answered, and
//   the helper holds that answer until its attempt came up or failed (at
//   most one poll interval), so a tunnel that comes up fast costs no poll's
//   wait. Every failure after the start command went out sends a stop for
//   the request's device, except a failure the helper reports while it
//   retries protection.
// - Failures: NativeException (busy, approvalRequired, serviceUnavailable,
//   mapped helper codes), Cancelled, and the exchange's own errors
//   (Brisko::HelperControlException, the command's validation error, the
//   reply's decoding error) unchanged. refresh() absorbs an unreachable
//   helper, counting it; at the threshold the status becomes invalid.
//
// Thread safety: main thread only; every operation is a coroutine there.
// Limits: no retry except connect's polling; no connection is kept open.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "Brisko/HelperCommand.h"
#include "Brisko/HelperReply.h"
#include "Brisko/ProviderStatus.h"
#include "Brisko/RoutingPolicy.h"
#include "Brisko/TunnelStartRequest.h"
#include "Morvik/NativeError.h"
#include "Morvik/Runtime.h"
#include "platform/Clock.h"
#include "platform/UUID.h"

namespace Morvik {

class NetworkController {
public:
    enum class Status { invalid, disconnected, connecting, connected };

    struct Settings {
        // Empty: the helper's socket under the system root.
        std::string socketPath;
        std::uint32_t serverUID = 0;
        // Empty: the system's boot-time clock.
        std::shared_ptr<platform::Clock> clock;
        std::chrono::nanoseconds pollInterval = std::chrono::milliseconds(250);
        std::chrono::nanoseconds connectTimeout = std::chrono::seconds(45);
        std::int64_t unavailableThreshold = 3;
    };

    explicit NetworkController(Runtime& runtime);
    NetworkController(Runtime& runtime, Settings settings);
    NetworkController(const NetworkController&) = delete;
    NetworkController& operator=(const NetworkController&) = delete;

    asio::awaitable<Brisko::HelperReply> exchange(Brisko::HelperCommand command);
    asio::awaitable<void> refresh();
    asio::awaitable<std::optional<Brisko::ProviderStatus>> currentStatus();
    asio::awaitable<Brisko::ProviderStatus> connect(Brisko::TunnelStartRequest request);
    asio::awaitable<void> disconnect();
    asio::awaitable<Brisko::ProviderStatus> applyPolicy(Brisko::RoutingPolicy policy, platform::UUID deviceID);
    asio::awaitable<void> disarmProtection(platform::UUID deviceID);

    bool policyDiffers(const Brisko::RoutingPolicy& policy) const;
    bool isTunnelReady(const std::optional<platform::UUID>& deviceID) const;
    bool isHealthUnavailable(const std::optional<platform::UUID>& deviceID) const;
    bool retryingProtection(const std::optional<platform::UUID>& deviceID) const;
    bool statusMatches(const std::optional<platform::UUID>& deviceID) const;
    static NativeError mapHelperError(const std::optional<std::string>& code);

    Status status() const { return status_; }
    const std::optional<Brisko::HelperReply>& latest() const { return latest_; }
    bool changing() const { return changing_; }
    std::int64_t consecutiveUnavailable() const { return consecutiveUnavailable_; }
    const Settings& settings() const { return settings_; }

private:
    bool sameDevice(const std::optional<platform::UUID>& deviceID) const;
    asio::awaitable<Brisko::ProviderStatus> waitForTunnel(const Brisko::TunnelStartRequest& request);

    Runtime& runtime_;
    Settings settings_;
    Status status_ = Status::invalid;
    std::optional<Brisko::HelperReply> latest_;
    bool changing_ = false;
    std::int64_t consecutiveUnavailable_ = 0;
};

std::string_view toString(NetworkController::Status status);

}  // namespace Morvik
