/*
 * Drives the guard service through blocking calls and turns its answers into plain booleans or
 * helper failures. prepare comes first: it has the guard accept interface, source and server, then
 * stores the server's address, port and protocol that capture reads later, and creates the broker.
 * The coroutine methods wrap a guard call in a closure and await it through firstOf, so the
 * awaiting executor is not held up. The captured state is a cache that lets a repeated capture
 * skip the guard, so close, disarm and forgetCapture must drop it.
 */
#include "SentrelKit/MacSessionProtection.h"

#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "Brisko/Brand.h"
#include "Brisko/ModelJson.h"
#include "Brisko/SetupIdentity.h"
#include "Brisko/TransportPorts.h"
#include "Brisko/VPNIPAddress.h"
#include "SentrelKit/HelperFailure.h"
#include "platform/AtomicFile.h"
#include "platform/NetworkInterfaces.h"
#include "platform/Random.h"
#include "platform/UUID.h"
#include "platform/Xpc.h"

namespace SentrelKit {
namespace {

using Brisko::SessionProtectionControl;

// Both fields derive from the same team and identifier, so the socket that is dialled and the
// signature demanded of its owner always belong together.
struct GuardIdentity {
    std::filesystem::path socket;
    std::string requirement;
};

// The guard service is named by the helper's own team, ".", and the bundle
// identifier with ".guard"; it must be signed so and run as root.
GuardIdentity guardIdentity() {
    std::string team = Brisko::SetupIdentity::ownTeam();
    std::string identifier = std::string(Brisko::Brand::bundleId) + ".guard";
    return {platform::xpcSocketPath(team + "." + identifier), Brisko::SetupIdentity::requirement(identifier, team)};
}

// SessionProtectionControl over the XPC layer, one blocking call at a time
// per caller thread. Every reply runs before the method returns; a call that
// is refused, unreachable or unanswered answers false.
class GuardProxy final : public SessionProtectionControl {
public:
    GuardProxy(const GuardIdentity& identity, std::chrono::milliseconds timeout)
        : client_(remoteInterface(), identity.socket, {identity.requirement, 0}, timeout) {}

    // The array must hold its values in the order of the selector's parts, without an entry for
    // the reply. The byte vectors travel as Base64 text because JSON has no binary type.
    void prepare(std::uint32_t index, const std::vector<std::uint8_t>& source,
                 const std::vector<std::uint8_t>& endpoint, std::uint16_t port, BoolReply reply) override {
        reply(ask("prepare:source:endpoint:port:reply:",
                  {index, Brisko::encodeBase64(source), Brisko::encodeBase64(endpoint), port}));
    }
    void prepareTransport(std::uint32_t index, const std::vector<std::uint8_t>& source,
                          const std::vector<std::uint8_t>& endpoint, std::uint16_t port, std::uint8_t proto,
                          BoolReply reply) override {
        reply(ask("prepareTransport:source:endpoint:port:proto:reply:",
                  {index, Brisko::encodeBase64(source), Brisko::encodeBase64(endpoint), port, proto}));
    }
    // The braces wrap the list as the single argument: ports 5000 and 5001 go out as
    // [[5000,5001]], and an empty set as [[]].
    void transportPorts(const std::vector<std::uint16_t>& ports, BoolReply reply) override {
        reply(ask("transportPorts:reply:", {ports}));
    }
    // An explicit empty array is passed because a default-constructed JSON value would be null,
    // not an argument list.
    void healthy(BoolReply reply) override { reply(ask("healthyWithReply:", nlohmann::json::array())); }
    void closeGate(BoolReply reply) override { reply(ask("closeGateWithReply:", nlohmann::json::array())); }
    void grant(const platform::UUID& flow, std::uint8_t proto, std::uint16_t local, std::uint32_t peer,
               std::uint16_t port, BoolReply reply) override {
        reply(ask("grant:proto:local:peer:port:reply:", {flow.toString(), proto, local, peer, port}));
    }
    // The reply runs even when the call throws, so a caller waiting on it continues; it cannot
    // tell from the reply whether the guard took the revocation.
    void revoke(const platform::UUID& flow, std::function<void()> reply) override {
        try {
            client_.call("revoke:reply:", {flow.toString()});
        } catch (const std::exception&) {}
        reply();
    }
    void capture(std::uint32_t index, BoolReply reply) override { reply(ask("capture:reply:", {index})); }
    void releaseBootGate(BoolReply reply) override { reply(ask("releaseBootGateWithReply:", nlohmann::json::array())); }

private:
    // Only a reply of exactly one JSON boolean true counts as consent. An empty reply, a number 1
    // or a text "true" gives false, just as an exception does.
    bool ask(std::string_view selector, const nlohmann::json& arguments) {
        try {
            auto reply = client_.call(selector, arguments);
            return reply.size() == 1 && reply[0].is_boolean() && reply[0].get<bool>();
        } catch (const std::exception&) {
            return false;
        }
    }

    platform::XpcClient client_;
};

// Runs a blocking guard call on the pool and resumes the awaiting coroutine
// with the first of its answer and false at the time-out. The call's thread
// learns nothing of a lost race; its answer is dropped.
asio::awaitable<bool> firstOf(asio::any_io_executor pool, std::chrono::milliseconds timeout,
                              std::function<bool()> call) {
    // The pool, time-out and call arrive as arguments beside the handler, so the lambda captures
    // nothing and owns what it is given.
    auto initiation = [](auto handler, asio::any_io_executor pool, std::chrono::milliseconds timeout,
                         std::function<bool()> call) {
        using Handler = decltype(handler);
        // The timer's wait and the pool's job each hold a shared pointer to this, so it outlives
        // whichever side loses.
        struct Race {
            Race(asio::any_io_executor on, Handler waiting) : handler(std::move(waiting)), timer(std::move(on)) {}
            void finish(bool value) {
                // The handler is moved out under the lock and used after it. The first caller
                // empties the optional, the second finds it empty and returns, so the coroutine is
                // resumed only once.
                std::optional<Handler> taken;
                {
                    std::lock_guard lock(mutex);
                    if (!handler) return;
                    taken.emplace(std::move(*handler));
                    handler.reset();
                }
                // Posting to the handler's own executor keeps the coroutine from continuing on the
                // pool thread that happened to deliver the answer.
                auto resume = asio::get_associated_executor(*taken, timer.get_executor());
                asio::post(resume, [waiting = std::move(*taken), value]() mutable { std::move(waiting)(value); });
            }
            std::mutex mutex;
            std::optional<Handler> handler;
            asio::steady_timer timer;
        };
        // The executor has to be read before the next line moves the handler away.
        asio::any_io_executor on = asio::get_associated_executor(handler);
        auto race = std::make_shared<Race>(on, std::move(handler));
        // The clock starts before the call is queued, so time spent waiting for a pool thread
        // counts. With a 2 s limit and a 3 s queue the coroutine gets false at 2 s, yet the call
        // still runs afterwards: false means unconfirmed, not that the guard did nothing.
        race->timer.expires_after(timeout);
        race->timer.async_wait([race](std::error_code error) {
            // A cancelled wait arrives here with an error and must not be taken for a time-out.
            if (!error) race->finish(false);
        });
        asio::post(pool, [race, call = std::move(call)] {
            bool answer = false;
            try {
                answer = call();
            } catch (const std::exception&) {}
            race->finish(answer);
            // The timer is not thread-safe: it is cancelled where it waits.
            asio::post(race->timer.get_executor(), [race] { race->timer.cancel(); });
        });
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(std::move(initiation), asio::use_awaitable,
                                                                           std::move(pool), timeout, std::move(call));
}

// None covers both an unreadable interface list and an interface without an IPv4 address; with
// several addresses the first in list order wins.
std::optional<std::string> firstIPv4(const std::string& interface) {
    auto list = platform::interfaceAddresses();
    if (!list) return std::nullopt;
    for (const auto& entry : *list)
        if (entry.family == AF_INET && entry.interface == interface) return entry.address;
    return std::nullopt;
}

[[noreturn]] void raise(HelperFailure failure) { throw HelperFailureException(failure); }

}  // namespace

// The time-out is handed to the client as well as kept for firstOf, because prepare and close call
// the proxy directly and have only the client's limit to bound them.
MacSessionProtection::MacSessionProtection(asio::any_io_executor blockingPool, std::chrono::milliseconds callTimeout)
    : pool_(std::move(blockingPool)),
      callTimeout_(callTimeout),
      proxy_(std::make_shared<GuardProxy>(guardIdentity(), callTimeout)) {}

// The broker exists only after a successful prepare. An exception leaving a destructor would end
// the process, so it is swallowed here.
MacSessionProtection::~MacSessionProtection() {
    if (!broker_) return;
    try {
        broker_->stop();
    } catch (const std::exception&) {
        // Released on the broker's own strand: its flows end with their sockets.
    }
}

// Nothing is stored until the guard has agreed, so a refused prepare leaves no peer address and no
// broker behind.
void MacSessionProtection::prepare(const Brisko::TunnelStartRequest& request, const std::string& interface,
                                   const std::string& transport) {
    std::uint32_t index = platform::interfaceIndex(interface);
    std::string source = firstIPv4(interface).value_or("0.0.0.0");
    std::string server;
    std::uint16_t port = 0;
    // IP protocol numbers: 17 is UDP, 6 is TCP. The value chosen here selects the guard call below
    // and later decides whether capture reports ports.
    std::uint8_t proto = 17;
    if (transport == "vless") {
        if (!request.vless) raise(HelperFailure::vlessUnavailable);
        if (index == 0) raise(HelperFailure::protectionUnavailable);
        server = request.vless->serverAddress;
        port = request.vless->serverPort;
        proto = 6;
    } else {
        if (index == 0) raise(HelperFailure::protectionUnavailable);
        server = request.profile.endpointAddress;
        port = request.profile.endpointPort;
    }
    // The guard pins the tunnel to one address; a name would be resolved by
    // whoever answers DNS, so only a literal is accepted.
    auto address = Brisko::VPNIPAddress::parse(server);
    if (!address) raise(HelperFailure::protectionUnavailable);
    auto sourceAddress = Brisko::VPNIPAddress::parse(source);
    std::vector<std::uint8_t> sourceBytes(sourceAddress->bytes().begin(), sourceAddress->bytes().end());
    std::vector<std::uint8_t> endpoint(address->bytes().begin(), address->bytes().end());
    // Capturing this local by reference works because the proxy runs its reply before the call
    // returns.
    bool ready = false;
    if (proto == 6)
        proxy_->prepareTransport(index, sourceBytes, endpoint, port, 6, [&](bool ok) { ready = ok; });
    else
        proxy_->prepare(index, sourceBytes, endpoint, port, [&](bool ok) { ready = ok; });
    if (!ready) raise(HelperFailure::protectionUnavailable);
    peer_ = endpoint;
    port_ = port;
    transportProto_ = proto;
    std::vector<std::uint8_t> key;
    try {
        key = platform::randomBytes(32);
    } catch (const std::exception&) {
        raise(HelperFailure::protectionUnavailable);
    }
    // The broker shares this object's guard connection and gets a fresh random key with each
    // prepare.
    broker_ = SplitFlowBroker::create(pool_, source, key, proxy_);
}

// Before prepare there is no peer to match sockets against, so the set is empty.
std::set<std::uint16_t> MacSessionProtection::currentTransportPorts(pid_t pid) const {
    std::set<std::uint16_t> ports;
    if (peer_.empty()) return ports;
    std::uint16_t slots[16] = {};
    auto found = vpn_transport_ports(pid, peer_.data(), peer_.size(), port_, slots, 16);
    // The count is clamped to the 16 slots, and a negative one skips the loop. Zero slots are
    // dropped and duplicates merge: a count of 3 with 51820, 0, 51820 yields just 51820.
    for (std::int32_t i = 0; i < std::min<std::int32_t>(found, 16); ++i)
        if (slots[i] != 0) ports.insert(slots[i]);
    return ports;
}

// Works on a copy of the state, since the lock must not be held across a co_await. The disarmed
// check precedes the pid check, so a disarmed session answers true even for pid 0.
asio::awaitable<bool> MacSessionProtection::capture(pid_t pid) {
    GuardState state = guardState();
    if (state.disarmed) co_return true;
    if (pid <= 0) co_return false;
    bool udp = transportProto_ == 17;
    auto ports = udp ? currentTransportPorts(pid) : std::set<std::uint16_t>();
    std::vector<std::uint16_t> list(ports.begin(), ports.end());  // ascending
    // The closures own the proxy rather than this object, because a call that lost to the time-out
    // may still be running when this object is gone.
    auto proxy = proxy_;
    std::function<bool()> sendPorts = [proxy, list] {
        bool ok = false;
        proxy->transportPorts(list, [&](bool answer) { ok = answer; });
        return ok;
    };

    // The cached capture holds only while the interface name still maps to the same index. If
    // utun4 was captured at index 12 and has been recreated at 15, the whole capture below runs
    // again.
    if (state.captured && state.captured->pid == pid &&
        platform::interfaceIndex(state.captured->interfaceName) == state.captured->interfaceIndex) {
        if (!udp || ports == state.captured->ports) co_return true;
        bool ok = co_await firstOf(pool_, callTimeout_, sendPorts);
        if (ok) {
            std::lock_guard lock(captureLock_);
            // The state may have been dropped or replaced during the await, so the new ports are
            // written only if the same capture is still there.
            if (state_.captured && state_.captured->pid == pid &&
                state_.captured->interfaceIndex == state.captured->interfaceIndex) {
                state_.captured->ports = ports;
            }
        }
        co_return ok;
    }

    // The guard must accept the ports before it is told the tunnel interface; a refusal ends the
    // attempt with nothing recorded.
    if (udp) {
        bool accepted = co_await firstOf(pool_, callTimeout_, sendPorts);
        if (!accepted) co_return false;
    }
    std::string_view tunnel = Brisko::Brand::networkTunnelIPv4;
    tunnel = tunnel.substr(0, tunnel.find('/'));
    auto list2 = platform::interfaceAddresses();
    if (!list2) co_return false;
    for (const auto& entry : *list2) {
        // Name and address must both match, so another interface holding the same address is
        // skipped. The first match decides the result; later entries are not tried.
        if (entry.family != AF_INET || entry.address != tunnel || !entry.interface.starts_with("utun")) continue;
        std::uint32_t index = platform::interfaceIndex(entry.interface);
        // Index 0 means the interface vanished between the listing and this lookup.
        if (index == 0) co_return false;
        std::function<bool()> call = [proxy, index] {
            bool answer = false;
            proxy->capture(index, [&](bool value) { answer = value; });
            return answer;
        };
        bool ok = co_await firstOf(pool_, callTimeout_, std::move(call));
        if (ok) {
            std::lock_guard lock(captureLock_);
            state_.captured = CaptureState{pid, entry.interface, index, ports};
        }
        co_return ok;
    }
    co_return false;
}

// The answer changes no cached state. After an unhealthy one, a capture for the same pid can still
// be answered from the cache until it is forgotten.
asio::awaitable<bool> MacSessionProtection::refresh() {
    auto proxy = proxy_;
    std::function<bool()> call = [proxy] {
        bool answer = false;
        proxy->healthy([&](bool value) { answer = value; });
        return answer;
    };
    bool ok = co_await firstOf(pool_, callTimeout_, std::move(call));
    co_return ok;
}

// The cache is dropped first, so a later capture has to go to the guard again instead of answering
// true from before the gate closed. The lock is released before the blocking call to keep
// guardState quick.
void MacSessionProtection::close() {
    {
        std::lock_guard lock(captureLock_);
        state_.captured.reset();
    }
    proxy_->closeGate([](bool) {});
}

// Both fields change under one lock, so a reader never sees a disarmed session that still has its
// old capture. Nothing here sets the flag back.
void MacSessionProtection::disarm() {
    {
        std::lock_guard lock(captureLock_);
        state_.disarmed = true;
        state_.captured.reset();
    }
    if (broker_) broker_->disarm();
}

void MacSessionProtection::forgetCapture() {
    std::lock_guard lock(captureLock_);
    state_.captured.reset();
}

MacSessionProtection::GuardState MacSessionProtection::guardState() const {
    std::lock_guard lock(captureLock_);
    return state_;
}

std::string MacSessionProtection::brokerSettings() const { return broker_ ? broker_->settings() : std::string(); }

std::optional<std::string> MacSessionProtection::currentBootSessionID() {
    try {
        auto text = platform::readFile("/proc/sys/kernel/random/boot_id", 128);
        constexpr std::string_view whitespace = " \t\n\r\v\f";
        // Cuts at the first NUL, or keeps everything if there is none. The trim then turns "
        // ab12\n" into "ab12": first 1, last 4, length 4 - 1 + 1.
        text = text.substr(0, text.find('\0'));
        auto first = text.find_first_not_of(whitespace);
        if (first == std::string::npos) return std::nullopt;
        return text.substr(first, text.find_last_not_of(whitespace) - first + 1);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

asio::awaitable<bool> MacSessionProtection::releaseBootGate(asio::any_io_executor blockingPool,
                                                            std::chrono::milliseconds timeout) {
    std::shared_ptr<SessionProtectionControl> proxy;
    try {
        proxy = connectGuard(timeout);
    } catch (const std::exception&) {
        co_return false;
    }
    // The closure keeps this connection alive until the call has ended, even if the coroutine has
    // already resumed with false.
    std::function<bool()> call = [proxy] {
        bool answer = false;
        proxy->releaseBootGate([&](bool value) { answer = value; });
        return answer;
    };
    bool ok = co_await firstOf(std::move(blockingPool), timeout, std::move(call));
    co_return ok;
}

std::shared_ptr<SessionProtectionControl> MacSessionProtection::connectGuard(std::chrono::milliseconds timeout) {
    return std::make_shared<GuardProxy>(guardIdentity(), timeout);
}

}  // namespace SentrelKit
