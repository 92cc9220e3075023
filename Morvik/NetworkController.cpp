/*
 * Drives the tunnel through the helper and remembers what it last said. Every command passes
 * through exchange(), which records the reply in latest_ and status_ before any error in it is
 * raised; the predicates at the end read that record without asking the helper again. connect()
 * and disconnect() hold changing_ for their whole run, so a second one, or a policy change, is
 * refused as busy. connect() checks the helper's abilities, starts the tunnel and polls until it
 * is usable.
 */
#include "Morvik/NetworkController.h"

#include <exception>

#include "Brisko/Brand.h"
#include "Brisko/HelperControlError.h"
#include "Brisko/HelperControlSocket.h"
#include "Morvik/Cancelled.h"

namespace Morvik {
namespace {

using Brisko::HelperCommand;
using Brisko::HelperReply;
using Operation = HelperCommand::Operation;

// Idle and failed both read as disconnected; the failure itself stays visible in the recorded
// reply. Invalid never comes from a reply, only from the initial state and refresh().
NetworkController::Status statusOf(HelperReply::Phase phase) {
    switch (phase) {
        case HelperReply::Phase::connecting:
            return NetworkController::Status::connecting;
        case HelperReply::Phase::connected:
            return NetworkController::Status::connected;
        case HelperReply::Phase::idle:
        case HelperReply::Phase::failed:
            break;
    }
    return NetworkController::Status::disconnected;
}

// Holds `changing` for a connect or disconnect; every way out clears it.
class Changing {
public:
    // The flag must be tested before this is built: the destructor clears it unconditionally, so a
    // second holder would release the first one's claim.
    explicit Changing(bool& flag) : flag_(flag) { flag_ = true; }
    ~Changing() { flag_ = false; }
    Changing(const Changing&) = delete;
    Changing& operator=(const Changing&) = delete;

private:
    bool& flag_;
};

[[noreturn]] void raise(NativeError error) { throw NativeException(error); }

// A failure the helper reports while it retries protection on its own:
// stopping the tunnel now would undo that, so no stop follows.
struct FailedWhileRetryingProtection {
    NativeError error;
};

}  // namespace

std::string_view toString(NetworkController::Status status) {
    switch (status) {
        case NetworkController::Status::invalid:
            return "invalid";
        case NetworkController::Status::disconnected:
            return "disconnected";
        case NetworkController::Status::connecting:
            return "connecting";
        case NetworkController::Status::connected:
            return "connected";
    }
    return "invalid";
}

NetworkController::NetworkController(Runtime& runtime) : NetworkController(runtime, Settings{}) {}

NetworkController::NetworkController(Runtime& runtime, Settings settings)
    : runtime_(runtime), settings_(std::move(settings)) {
    if (settings_.socketPath.empty()) settings_.socketPath = Brisko::Brand::helperSocket().string();
    if (!settings_.clock) settings_.clock = platform::Clock::boot();
}

asio::awaitable<HelperReply> NetworkController::exchange(HelperCommand command) {
    // Read before the command is moved into the job below.
    const bool statusQuery = command.operation == Operation::status;
    // The job owns copies of all it uses, since it runs on a pool thread while this coroutine is
    // suspended.
    auto job = [command = std::move(command), path = settings_.socketPath, uid = settings_.serverUID] {
        return Brisko::HelperControlSocket::exchange(command, path, uid);
    };
    HelperReply reply = co_await runtime_.blocking(std::move(job));
    // Any reply proves the helper reachable, even one that carries an error. If the exchange
    // throws, the count, status and last reply stay as they were.
    consecutiveUnavailable_ = 0;
    status_ = statusOf(reply.phase);
    latest_ = reply;
    // An error in a status reply is handed back rather than raised, so that waitForTunnel() can
    // still look at the phase and at retryingProtection.
    if (reply.error && !statusQuery) raise(mapHelperError(reply.error));
    co_return reply;
}

asio::awaitable<void> NetworkController::refresh() {
    try {
        HelperCommand query(Operation::status);
        co_await exchange(std::move(query));
    } catch (const Brisko::HelperControlException& e) {
        if (e.error() != Brisko::HelperControlError::unavailable) throw;
        ++consecutiveUnavailable_;
        // With the default threshold of 3, a connected tunnel keeps its status through two
        // failures in a row and turns invalid at the third, so a brief gap is not shown as a loss.
        // A status that is already invalid needs no such patience.
        if (status_ == Status::invalid || consecutiveUnavailable_ >= settings_.unavailableThreshold) {
            latest_.reset();
            status_ = Status::invalid;
        }
    }
}

// Unlike refresh(), an unreachable helper is reported to the caller and not counted.
asio::awaitable<std::optional<Brisko::ProviderStatus>> NetworkController::currentStatus() {
    HelperCommand query(Operation::status);
    HelperReply reply = co_await exchange(std::move(query));
    co_return reply.status;
}

asio::awaitable<Brisko::ProviderStatus> NetworkController::connect(Brisko::TunnelStartRequest request) {
    // Nothing suspends between this test and the guard, so on the main thread no other operation
    // can slip in between.
    if (changing_) raise(NativeError::busy);
    Changing guard(changing_);
    request.validate(std::chrono::system_clock::now());

    HelperCommand query(Operation::status);
    HelperReply capabilities = co_await exchange(std::move(query));
    // An ability the helper does not mention is an empty optional, which compares unequal to true
    // and counts as unsupported. Refusing here needs no stop, because nothing has been started
    // yet.
    const bool policyVersionOK = capabilities.routingPolicyVersion == HelperCommand::routingPolicyVersion;
    const bool protectionOK = !request.wantsProtection() || capabilities.supportsSessionProtection == true;
    const bool vlessOK = request.protocolMode != Brisko::ProtocolMode::vless || capabilities.supportsVless == true;
    if (!policyVersionOK || !protectionOK || !vlessOK) raise(NativeError::approvalRequired);

    // A handler cannot contain co_await, so the failure is kept here and the stop is sent after
    // the handler has ended.
    std::exception_ptr failure;
    try {
        // The co_await has to stand inside the try; otherwise failures of the wait would pass
        // these handlers by.
        co_return co_await waitForTunnel(request);
    } catch (const FailedWhileRetryingProtection& reported) {
        raise(reported.error);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        HelperCommand stop(Operation::disconnect, std::nullopt, request.profile.deviceID);
        co_await exchange(std::move(stop));
    } catch (...) {
        // The stop never changes the error the connect fails with.
    }
    std::rethrow_exception(failure);
}

asio::awaitable<Brisko::ProviderStatus> NetworkController::waitForTunnel(const Brisko::TunnelStartRequest& request) {
    HelperCommand start(Operation::connect, request);
    // A start the helper refuses is raised by exchange(), so no polling follows.
    co_await exchange(std::move(start));
    // Counted from the answer to the start, so the time the helper held that answer does not use
    // up the timeout.
    const auto deadline = settings_.clock->now() + settings_.connectTimeout;
    const auto& device = request.profile.deviceID;
    while (settings_.clock->now() < deadline) {
        co_await checkCancellation();
        HelperCommand query(Operation::status);
        HelperReply reply = co_await exchange(std::move(query));
        // Connected alone is not enough: the status must name the requested device and report
        // tunnel, DNS and proxy ready. Until then the loop goes on polling.
        if (reply.phase == HelperReply::Phase::connected && reply.status && reply.status->deviceID == device &&
            reply.status->ready && reply.status->dnsReady && reply.status->proxyReady) {
            co_return *reply.status;
        }
        if (reply.phase == HelperReply::Phase::failed) {
            if (reply.retryingProtection == true) throw FailedWhileRetryingProtection{mapHelperError(reply.error)};
            raise(mapHelperError(reply.error));
        }
        co_await runtime_.sleep(settings_.pollInterval);
    }
    // The deadline passed; connect() catches this like other failures and sends the stop.
    raise(NativeError::serviceUnavailable);
}

asio::awaitable<void> NetworkController::disconnect() {
    if (changing_) raise(NativeError::busy);
    Changing guard(changing_);
    HelperCommand query(Operation::status);
    HelperReply reply = co_await exchange(std::move(query));
    // The device to stop comes from the helper's fresh answer, not from latest_. With no device
    // there is nothing to stop, and the call succeeds.
    if (!reply.status || !reply.status->deviceID) co_return;
    HelperCommand stop(Operation::disconnect, std::nullopt, reply.status->deviceID);
    co_await exchange(std::move(stop));
}

asio::awaitable<Brisko::ProviderStatus> NetworkController::applyPolicy(Brisko::RoutingPolicy policy,
                                                                       platform::UUID deviceID) {
    // These checks use the recorded reply and send no query; a missing or different device counts
    // as busy.
    if (changing_ || status_ != Status::connected) raise(NativeError::busy);
    if (!latest_ || !latest_->status || latest_->status->deviceID != deviceID) raise(NativeError::busy);
    if (latest_->routingPolicyVersion != HelperCommand::routingPolicyVersion) raise(NativeError::approvalRequired);
    HelperCommand change(Operation::policy, std::nullopt, deviceID, policy);
    HelperReply reply = co_await exchange(std::move(change));
    // The helper's reply must show the new policy in force on a ready tunnel; an answer without an
    // error is not enough.
    if (reply.status && reply.status->ready && reply.status->policy == policy) co_return *reply.status;
    raise(NativeError::serviceUnavailable);
}

asio::awaitable<void> NetworkController::disarmProtection(platform::UUID deviceID) {
    HelperCommand query(Operation::status);
    HelperReply reply = co_await exchange(std::move(query));
    // No device means nothing to disarm, which is a success; protection held for another device is
    // left alone.
    if (!reply.status || !reply.status->deviceID) co_return;
    if (*reply.status->deviceID != deviceID) raise(NativeError::busy);
    HelperCommand release(Operation::disarmProtection, std::nullopt, deviceID);
    co_await exchange(std::move(release));
}

// True also guarantees that latest_ and its status exist, which the predicates below rely on when
// they dereference them after this call. An empty id matches nothing, not even a status without a
// device.
bool NetworkController::sameDevice(const std::optional<platform::UUID>& deviceID) const {
    return deviceID && latest_ && latest_->status && latest_->status->deviceID == deviceID;
}

bool NetworkController::policyDiffers(const Brisko::RoutingPolicy& policy) const {
    if (status_ != Status::connected) return false;
    // While connected, a policy that is not known counts as different.
    return !latest_ || !latest_->status || !latest_->status->policy || !(*latest_->status->policy == policy);
}

bool NetworkController::isTunnelReady(const std::optional<platform::UUID>& deviceID) const {
    return status_ == Status::connected && sameDevice(deviceID) && latest_->status->ready &&
           latest_->status->dnsReady && latest_->status->proxyReady;
}

bool NetworkController::isHealthUnavailable(const std::optional<platform::UUID>& deviceID) const {
    return status_ == Status::connected && sameDevice(deviceID) && latest_->status->healthUnavailable == true;
}

bool NetworkController::retryingProtection(const std::optional<platform::UUID>& deviceID) const {
    // The status is not consulted, since a retry can be reported in the failed phase, which reads
    // as disconnected.
    return sameDevice(deviceID) && latest_->retryingProtection == true;
}

bool NetworkController::statusMatches(const std::optional<platform::UUID>& deviceID) const {
    return status_ == Status::connecting && sameDevice(deviceID);
}

// Unknown and absent codes both become serviceUnavailable, so a new helper code needs a line here
// to be told apart.
NativeError NetworkController::mapHelperError(const std::optional<std::string>& code) {
    if (!code) return NativeError::serviceUnavailable;
    if (*code == "busy") return NativeError::busy;
    if (*code == "setupRequired" || *code == "unsupportedRoutingPolicy") return NativeError::approvalRequired;
    if (*code == "networkUnavailable") return NativeError::networkUnavailable;
    if (*code == "conflictingNetwork") return NativeError::conflictingNetwork;
    if (*code == "dnsUnavailable") return NativeError::dnsUnavailable;
    if (*code == "vlessUnavailable") return NativeError::vlessUnavailable;
    return NativeError::serviceUnavailable;
}

}  // namespace Morvik
