/*
 * Turns typed requests to the control service into checked results. A public call wraps one client
 * method in a callable, which passes through sendErased() onto the strand and into State::send(),
 * where client() builds a client around a token and attempt() runs the callable on the pool. Back
 * in the public call, subject, device, state and lease are compared, and a mismatch ends in
 * invalid(). State holds what the calls share: the session, the transport, the clock and the last
 * server time, which is read and written on the strand.
 */
#include "Morvik/ControlAPI.h"

#include <utility>

#include <asio/post.hpp>

#include "Brisko/Brand.h"
#include "Brisko/DiagnosticLog.h"
#include "Morvik/BearerMiddleware.h"
#include "Morvik/Cancelled.h"
#include "Morvik/ControlStatusMiddleware.h"
#include "Morvik/NativeError.h"
#include "Morvik/Serial.h"
#include "api/runtime/Coding.h"
#include "api/runtime/CurlTransport.h"

namespace Morvik {
namespace {

// Refused content ends here, so a failed check looks to callers just like an answer that could not
// be decoded.
[[noreturn]] void invalid() { throw ControlException(ControlFailure::invalid_response); }

// Changes only A to Z, so the result does not depend on the locale: 'B' - 'A' + 'a' gives 'b',
// while digits and hyphens stay as they are.
std::string lowerUUID(const platform::UUID& id) {
    auto text = id.toString();
    for (auto& c : text) c = char((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    return text;
}

// Compares parsed values and not text, so a difference in spelling that the parser accepts is no
// mismatch. Text that does not parse matches no device.
bool sameDevice(const std::string& text, const platform::UUID& id) {
    auto parsed = platform::UUID::fromString(text);
    return parsed && *parsed == id;
}

// The last member name of a coding path ("device.leaseExpiresAt",
// "[2].id", "profile.dnsServers[1]"), or none.
std::optional<std::string> lastKey(std::string path) {
    // Trailing indexes go first, as they name no member: "profile.dnsServers[1]" becomes
    // "profile.dnsServers", and the cut at the last dot then leaves "dnsServers". A path of
    // indexes alone, such as "[2]", ends up empty and gives none.
    while (!path.empty() && path.back() == ']') {
        auto open = path.rfind('[');
        if (open == std::string::npos) return std::nullopt;
        path.erase(open);
    }
    auto dot = path.rfind('.');
    if (dot != std::string::npos) path.erase(0, dot + 1);
    if (path.empty()) return std::nullopt;
    return path;
}

// Digs through nested client errors for the decoding error at the bottom. The pointer must not be
// null, because it is rethrown at once; hence the test before the recursive call. Any other
// failure has no field to report.
std::optional<std::string> decodingField(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const api::DecodingError& e) {
        return lastKey(e.codingPath());
    } catch (const api::ClientError& e) {
        return e.underlyingError() ? decodingField(e.underlyingError()) : std::nullopt;
    } catch (...) {}
    return std::nullopt;
}

// The range is tested on the wide value, before the conversion. Converted first, 65537 would wrap
// to 1 in sixteen bits and pass for a valid number.
template <typename T>
T checkedRange(std::int64_t value, std::int64_t low, std::int64_t high) {
    if (value < low || value > high) invalid();
    return T(value);
}

}  // namespace

// Parses and narrows each wire field, then leaves the rules about the content to validate(). The
// caller passes `now`, so the lease is judged by the caller's clock.
Brisko::TunnelProfile tunnelProfile(const ServiceSchemas::TunnelProfile& from,
                                    std::chrono::system_clock::time_point now) {
    Brisko::TunnelProfile profile;
    auto device = platform::UUID::fromString(from.deviceID);
    if (!device) invalid();
    profile.deviceID = *device;
    // Without this test a revision of -1 would turn into the largest unsigned 64-bit value and
    // look newer than any other.
    if (from.revision < 0) invalid();
    profile.revision = std::uint64_t(from.revision);
    profile.serverPublicKey = from.serverPublicKey;
    profile.endpointAddress = from.endpointAddress;
    profile.endpointPort = checkedRange<std::uint16_t>(from.endpointPort, 0, 65535);
    profile.ipv4Address = from.ipv4Address;
    profile.ipv6Address = from.ipv6Address;
    profile.dnsServers = from.dnsServers;
    profile.mtu = checkedRange<std::uint16_t>(from.mtu, 0, 65535);
    profile.leaseExpiresAt = from.leaseExpiresAt;
    // The profile type's own exception is translated here, so callers have a single failure type
    // to handle for a bad profile.
    try {
        profile.validate(now, true);
    } catch (const Brisko::TunnelProfileException&) {
        invalid();
    }
    return profile;
}

// Works like tunnelProfile(), but flow and fingerprint come from the host's constants instead of
// the answer.
Brisko::VlessProfile vlessProfile(const ServiceSchemas::VlessProfile& from, std::chrono::system_clock::time_point now) {
    Brisko::VlessProfile profile;
    auto uuid = platform::UUID::fromString(from.uuid);
    if (!uuid) invalid();
    profile.uuid = *uuid;
    profile.serverPort = checkedRange<std::uint16_t>(from.serverPort, 0, 65535);
    profile.serverAddress = from.serverAddress;
    profile.serverName = from.serverName;
    profile.publicKey = from.publicKey;
    profile.shortId = from.shortId;
    // The schema allows one value of each; decoding refused any other.
    profile.flow = std::string(Brisko::VlessProfile::requiredFlow);
    profile.fingerprint = std::string(Brisko::VlessProfile::requiredFingerprint);
    profile.leaseExpiresAt = from.leaseExpiresAt;
    try {
        profile.validate(now, true);
    } catch (const Brisko::TunnelProfileException&) {
        invalid();
    }
    return profile;
}

// Lives apart from ControlAPI under shared ownership, so a running request can hold it by itself.
// The runtime and session pointers own nothing.
struct ControlAPI::State : std::enable_shared_from_this<State> {
    Runtime* runtime;
    std::int64_t userID;
    std::string subject;
    AuthSession* session;
    std::string url;
    std::shared_ptr<const api::ClientTransport> transport;
    std::shared_ptr<platform::Clock> wallClock;
    Serial serial;
    // Empty until a first time has been observed. Touch it only on the strand, since observers
    // report from wherever the request runs.
    std::optional<std::int64_t> serverTime;

    State(Runtime& runtime, std::int64_t userID, AuthSession& session, std::string url,
          std::shared_ptr<const api::ClientTransport> transport, std::shared_ptr<platform::Clock> wallClock)
        : runtime(&runtime),
          userID(userID),
          subject(std::to_string(userID)),
          session(&session),
          url(std::move(url)),
          transport(std::move(transport)),
          wallClock(std::move(wallClock)),
          serial(runtime.background()) {}

    // Reads the injected clock as time since the epoch and casts it to the system clock's
    // resolution, so lease checks follow the clock given to the constructor.
    std::chrono::system_clock::time_point now() const {
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(wallClock->now()));
    }

    // The token stays beside the client made with it, because a retry must tell the session which
    // token was refused.
    struct Attempt {
        std::shared_ptr<const Dornick::Client> client;
        std::string token;
    };

    // Obtains a token and builds a client for one attempt. `rejected` is empty on the first
    // attempt and holds the refused token on the second, so the session can tell that this one
    // will not do.
    asio::awaitable<Attempt> client(const std::optional<std::string>& rejected) {
        std::string token;
        bool refused = false;
        try {
            auto asking = session->validCredential(userID, rejected);
            token = co_await std::move(asking);
        } catch (const NativeException&) {
            // Session failures of this type reach the caller unchanged; everything else the
            // session throws is reduced to `unavailable` below.
            throw;
        } catch (...) {
            // The session's own cancellation is no cancellation of this caller.
            refused = true;
        }
        // The caller's own cancellation is looked at before the flag, so a cancelled caller gets
        // Cancelled and not `unavailable`. The flag exists because a coroutine cannot co_await
        // inside a catch handler.
        co_await checkCancellation();
        if (refused) throw ControlException(ControlFailure::unavailable);
        // The clock is stored on the strand, after whatever ran there before.
        std::weak_ptr<State> weak = weak_from_this();
        // The observer holds its own copy of the executor and only a weak reference to the state.
        // It can therefore post at any time without prolonging the state's life, and a time that
        // arrives after the state is gone is dropped.
        auto strand = serial.executor();
        auto observe = [weak, strand](std::int64_t seconds) {
            asio::post(strand.strand(), [weak, seconds] {
                if (auto self = weak.lock()) self->serverTime = seconds;
            });
        };
        std::vector<std::shared_ptr<const api::ClientMiddleware>> middlewares = {
            std::make_shared<BearerMiddleware>(token), std::make_shared<ControlStatusMiddleware>(observe)};
        auto client = std::make_shared<const Dornick::Client>(url, api::Configuration{}, transport, middlewares);
        co_return Attempt{std::move(client), std::move(token)};
    }

    // Hands the failure back as a value, null for success, so that send() can co_await a second
    // attempt, which it could not do from a catch handler.
    asio::awaitable<std::exception_ptr> attempt(const Attempt& current,
                                                const std::function<void(const Dornick::Client&)>& operation) {
        // The job captures copies of the client and the operation, so it does not refer to this
        // coroutine's frame while it runs on a pool thread.
        auto client = current.client;
        auto job = [client, operation] { operation(*client); };
        std::exception_ptr failure;
        try {
            co_await runtime->blocking(std::move(job));
        } catch (...) {
            failure = std::current_exception();
        }
        co_return failure;
    }

    // Runs the operation once, and a second time only when the first failure maps to
    // `unauthorized`. The operation must therefore be repeatable: it may be called twice, each
    // time with a different client.
    asio::awaitable<void> send(std::function<void(const Dornick::Client&)> operation) {
        const std::optional<std::string> none;
        auto first = co_await client(none);
        auto failure = co_await attempt(first, operation);
        if (!failure) co_return;
        // The first client is of no more use and is let go before the retry; its token is still
        // needed below.
        first.client.reset();
        // Must come before the mapping: failure() has no case for Cancelled and would report it as
        // `unavailable`.
        co_await checkCancellation();
        auto mapped = ControlAPI::failure(failure);
        if (mapped != ControlFailure::unauthorized) throw ControlException(mapped);
        const std::optional<std::string> rejected = first.token;
        auto second = co_await client(rejected);
        failure = co_await attempt(second, operation);
        if (!failure) co_return;
        // As after the first attempt, cancellation goes first. A second `unauthorized` is thrown
        // like any other failure, with no third attempt.
        co_await checkCancellation();
        throw ControlException(ControlAPI::failure(failure));
    }

    // The service names users by text, so the comparison is with the decimal form of the user id:
    // for user 42 "42" passes and "042" does not.
    void checkSubject(const std::string& text) const {
        if (text != subject) invalid();
    }
    // Demands an active device, so it does not suit the answer to a revocation.
    void checkDevice(const ServiceSchemas::Device& device, const platform::UUID& id) const {
        checkSubject(device.subject);
        if (!sameDevice(device.id, id) || device.status != ServiceSchemas::Device::statusPayload::active) invalid();
    }
};

const std::string& ControlAPI::serviceURL() { return Brisko::Brand::textServiceOrigin(); }

ControlAPI::ControlAPI(Runtime& runtime, std::int64_t userID, AuthSession& session, std::string url,
                       std::shared_ptr<const api::ClientTransport> transport,
                       std::shared_ptr<platform::Clock> wallClock)
    : state_(std::make_shared<State>(runtime, userID, session, std::move(url), std::move(transport),
                                     std::move(wallClock))) {}

ControlAPI::~ControlAPI() = default;

std::int64_t ControlAPI::userID() const { return state_->userID; }

asio::awaitable<std::optional<std::int64_t>> ControlAPI::serverTime() {
    auto state = state_;
    // Reads the value on the strand, where the observers store it, so no lock is needed. The
    // lambda's copy of the pointer keeps the state alive meanwhile.
    std::function<asio::awaitable<std::optional<std::int64_t>>()> body =
        [state]() -> asio::awaitable<std::optional<std::int64_t>> { co_return state->serverTime; };
    auto running = state->serial.run(std::move(body));
    co_return co_await std::move(running);
}

asio::awaitable<void> ControlAPI::sendErased(std::function<void(const Dornick::Client&)> operation) {
    auto state = state_;
    // The callable is const inside this lambda, so send() receives a copy of it, and the captured
    // state lasts as long as the body does.
    std::function<asio::awaitable<void>()> body = [state, operation = std::move(operation)] {
        return state->send(operation);
    };
    auto running = state->serial.run(std::move(body));
    co_await std::move(running);
}

// Maps by exception type, unwrapping client errors recursively. The pointer must not be null. The
// call can also write a diagnostic record, so map each failure once; send() does so once per
// attempt.
ControlFailure ControlAPI::failure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ControlException& e) {
        return e.failure();
    } catch (const api::ClientError& e) {
        // A client error without a cause says nothing more precise than `unavailable`.
        auto mapped = e.underlyingError() ? failure(e.underlyingError()) : ControlFailure::unavailable;
        // Recorded at this level because the client error knows the operation and perhaps the
        // response, which the bare decoding error does not. The cause cannot be null here, since a
        // missing one was mapped to `unavailable` above.
        if (mapped == ControlFailure::invalid_response) {
            auto field = decodingField(e.underlyingError());
            std::optional<std::int64_t> status;
            if (e.response()) status = e.response()->status;
            Brisko::DiagnosticLog::shared().record(
                Brisko::DiagnosticEvent::apiResponseFailure,
                {.action = e.operationId(), .code = "invalid_response", .field = field, .value = status});
        }
        return mapped;
    } catch (const api::DecodingError&) {
        return ControlFailure::invalid_response;
    } catch (const api::TransportError& e) {
        using Kind = api::TransportError::Kind;
        // Only these three kinds mean that the service could not be reached; other transport
        // errors count as `unavailable`.
        if (e.kind() == Kind::connection || e.kind() == Kind::timeout || e.kind() == Kind::tls)
            return ControlFailure::api_unreachable;
        return ControlFailure::unavailable;
    } catch (...) {
        return ControlFailure::unavailable;
    }
}

asio::awaitable<ServiceSchemas::Account> ControlAPI::account() {
    std::function<ServiceSchemas::Account(const Dornick::Client&)> operation = [](const Dornick::Client& client) {
        return client.getClientAccount().ok().body.json;
    };
    auto sending = send(std::move(operation));
    auto account = co_await std::move(sending);
    state_->checkSubject(account.subject);
    co_return account;
}

asio::awaitable<ServiceSchemas::Account> ControlAPI::redeemPromo(std::string code) {
    // The code is captured by value, since the callable runs later on another thread and perhaps
    // twice.
    std::function<ServiceSchemas::Account(const Dornick::Client&)> operation = [code](const Dornick::Client& client) {
        return client.postClientPromoRedeem(api::JsonBody<ServiceSchemas::PromoRedeemInput>{{code}}).ok().body.json;
    };
    auto sending = send(std::move(operation));
    auto account = co_await std::move(sending);
    state_->checkSubject(account.subject);
    co_return account;
}

asio::awaitable<ServiceSchemas::Registration> ControlAPI::registerDevice(platform::UUID deviceID, std::string publicKey,
                                                                         std::string name) {
    // The input is built once and captured by copy, so a retry sends exactly the same
    // registration.
    ServiceSchemas::DeviceInput input{.deviceID = lowerUUID(deviceID),
                                      .publicKey = std::move(publicKey),
                                      .name = std::move(name),
                                      .platform = ServiceSchemas::DeviceInput::platformPayload::macos,
                                      // No bundle short version exists on this platform.
                                      .appVersion = std::string(Brisko::UpdateTrust::version)};
    std::function<ServiceSchemas::Registration(const Dornick::Client&)> operation =
        [input](const Dornick::Client& client) {
            return client.postClientDevice(api::JsonBody<ServiceSchemas::DeviceInput>{input}).ok().body.json;
        };
    auto sending = send(std::move(operation));
    co_return co_await std::move(sending);
}

// Ties state and profile together: a ready registration must carry a profile for this device with
// the device's own lease end, and any other state must carry none. The profile is converted only
// for the checks this involves, and the result is discarded.
void ControlAPI::validate(const ServiceSchemas::Registration& registration, const platform::UUID& deviceID) const {
    state_->checkDevice(registration.device, deviceID);
    using StateCase = ServiceSchemas::Registration::statePayload;
    if (registration.state == StateCase::ready) {
        if (!registration.profile) invalid();
        if (!sameDevice(registration.profile->deviceID, deviceID)) invalid();
        if (registration.profile->leaseExpiresAt != registration.device.leaseExpiresAt) invalid();
        (void)tunnelProfile(*registration.profile, state_->now());
    } else if (registration.profile) {
        invalid();
    }
}

// Asks for the plan first and falls back to a renewal only when the service answers `not_found`.
// Both paths give "ready" exactly when a profile is present.
asio::awaitable<ConnectionResult> ControlAPI::connection(platform::UUID deviceID) {
    auto state = state_;
    const std::string id = lowerUUID(deviceID);
    std::function<ServiceSchemas::ConnectionPlan(const Dornick::Client&)> plan = [id](const Dornick::Client& client) {
        return client.postClientConnection(api::JsonBody<ServiceSchemas::DeviceIDInput>{{id}}).ok().body.json;
    };
    try {
        auto sending = send(std::move(plan));
        auto answer = co_await std::move(sending);
        state->checkDevice(answer.device, deviceID);
        using StateCase = ServiceSchemas::ConnectionPlan::statePayload;
        if (answer.state == StateCase::pending) {
            // A pending answer that already carries a profile contradicts itself and is refused
            // rather than used in part.
            if (answer.profile || answer.vless) invalid();
            co_return ConnectionResult{"pending", std::nullopt, std::nullopt};
        }
        // The order matters: the presence test guards the two dereferences after it. The lease
        // must equal the device's, so a profile left from another lease period is not accepted.
        if (!answer.profile || !sameDevice(answer.profile->deviceID, deviceID) ||
            answer.profile->leaseExpiresAt != answer.device.leaseExpiresAt)
            invalid();
        ConnectionResult result{"ready", tunnelProfile(*answer.profile, state->now()), std::nullopt};
        if (answer.vless) result.vless = vlessProfile(*answer.vless, state->now());
        co_return result;
    } catch (const ControlException& e) {
        // Failed checks from the block above pass through here too, as `invalid_response`, and are
        // rethrown. The handler only falls through, because the renewal has to be awaited outside
        // it.
        if (e.failure() != ControlFailure::not_found) throw;
    }
    // The service keeps no plan for the device: renew its registration, once.
    std::function<ServiceSchemas::Registration(const Dornick::Client&)> renewal = [id](const Dornick::Client& client) {
        return client.postClientRenew(api::JsonBody<ServiceSchemas::DeviceIDInput>{{id}}).ok().body.json;
    };
    auto sending = send(std::move(renewal));
    auto registration = co_await std::move(sending);
    // Must precede the conversion. It ensures that a profile is present only in the ready state,
    // so the two tests below cannot disagree. A renewal brings no VLESS profile, and that member
    // stays empty.
    validate(registration, deviceID);
    ConnectionResult result{"pending", std::nullopt, std::nullopt};
    if (registration.profile) result.profile = tunnelProfile(*registration.profile, state->now());
    if (registration.state == ServiceSchemas::Registration::statePayload::ready) result.state = "ready";
    co_return result;
}

asio::awaitable<std::vector<ServiceSchemas::Device>> ControlAPI::devices() {
    std::function<std::vector<ServiceSchemas::Device>(const Dornick::Client&)> operation =
        [](const Dornick::Client& client) { return client.getClientDevices().ok().body.json; };
    auto sending = send(std::move(operation));
    auto list = co_await std::move(sending);
    // One foreign or unparsable entry refuses the whole list, while an empty list passes. The
    // status is not checked, so devices that are not active are listed too.
    for (const auto& device : list) {
        state_->checkSubject(device.subject);
        if (!platform::UUID::fromString(device.id)) invalid();
    }
    co_return list;
}

asio::awaitable<ServiceSchemas::Device> ControlAPI::revoke(platform::UUID deviceID) {
    const std::string id = lowerUUID(deviceID);
    std::function<ServiceSchemas::Device(const Dornick::Client&)> operation = [id](const Dornick::Client& client) {
        return client.postClientRevoke(api::JsonBody<ServiceSchemas::DeviceIDInput>{{id}}).ok().body.json;
    };
    auto sending = send(std::move(operation));
    auto device = co_await std::move(sending);
    state_->checkSubject(device.subject);
    // Success needs the service to confirm this very device as revoked; an answer that still shows
    // it active is a failure.
    if (!sameDevice(device.id, deviceID) || device.status != ServiceSchemas::Device::statusPayload::revoked) invalid();
    co_return device;
}

// A false result means that the service answered without accepting the submission; failures of the
// request itself are thrown.
asio::awaitable<bool> ControlAPI::submitDiagnostics(ServiceSchemas::DiagnosticSubmission submission) {
    std::function<bool(const Dornick::Client&)> operation = [submission](const Dornick::Client& client) {
        return client.postClientDiagnostics(api::JsonBody<ServiceSchemas::DiagnosticSubmission>{submission})
            .ok()
            .body.json.accepted;
    };
    auto sending = send(std::move(operation));
    co_return co_await std::move(sending);
}

// The answer is passed on as decoded, with no subject or device comparison here.
asio::awaitable<ServiceSchemas::ManagedSites> ControlAPI::managedSites() {
    std::function<ServiceSchemas::ManagedSites(const Dornick::Client&)> operation = [](const Dornick::Client& client) {
        return client.getClientSites().ok().body.json;
    };
    auto sending = send(std::move(operation));
    co_return co_await std::move(sending);
}

}  // namespace Morvik
