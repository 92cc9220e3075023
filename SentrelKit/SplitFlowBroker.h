#pragma once
// The split-flow broker: while session protection is armed, the routing
// engine has each flow that split routing sends outside the tunnel granted
// by the guard service through it. The engine connects to a loopback TCP port
// once per flow and sends a 41-byte request (the 32-byte key, the protocol,
// the local port, the peer's IPv4 address and port, all big-endian); the
// broker checks it, asks the guard for a grant, answers the single byte 1,
// and revokes the grant when the engine's side of the connection ends.
//
// Any local process can reach the port; only the key, 32 random bytes made
// for each broker and compared in constant time, tells the engine apart. A
// request that is not acknowledged within 2 s of its connection is dropped;
// at most 1024 requests are open at a time. The engine learns of a refusal
// only by the connection closing without the byte. Each finished request is
// revoked once, granted or not.
//
// Thread safety: all state lives on one strand ("vpn.split-grants") of the
// broker's own thread, a serial queue that no caller can starve. Guard calls
// block, so they run on the blocking pool and hop back onto the strand. Every
// callback holds the broker weakly. disarm() and stop() block until the
// strand has run them and throw std::logic_error when called on it.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "Brisko/SessionProtectionControl.h"
#include "platform/UUID.h"

namespace SentrelKit {

class SplitFlowBroker : public std::enable_shared_from_this<SplitFlowBroker> {
public:
    static constexpr std::size_t requestSize = 41;
    static constexpr std::size_t maximumOpen = 1024;
    static constexpr std::chrono::milliseconds defaultDeadline{2000};

    // Listens on 127.0.0.1 with a port of the system's choice. source is the
    // physical interface's IPv4 address in dotted decimal ("0.0.0.0" without
    // one); key must be 32 bytes (else std::invalid_argument). A listener
    // that cannot be set up throws its asio::system_error. deadline: how
    // long a request may wait for its acknowledgement (2 s).
    static std::shared_ptr<SplitFlowBroker> create(asio::any_io_executor blockingPool, const std::string& source,
                                                   const std::vector<std::uint8_t>& key,
                                                   std::shared_ptr<Brisko::SessionProtectionControl> control,
                                                   std::chrono::milliseconds deadline = defaultDeadline);
    ~SplitFlowBroker();
    SplitFlowBroker(const SplitFlowBroker&) = delete;
    SplitFlowBroker& operator=(const SplitFlowBroker&) = delete;

    // "<port>,<source>,<key as 64 lower-case hexadecimal digits>", for the
    // engine's VELKO_SPLIT_GUARD.
    const std::string& settings() const { return settings_; }
    std::uint16_t port() const { return port_; }

    // From now on valid requests are acknowledged without a grant, and a
    // pending refusal too; grants already made stay until their flows end.
    void disarm();
    // Stops listening and ends every open request with a revoke. Final.
    void stop();

private:
    struct Client {
        std::shared_ptr<asio::ip::tcp::socket> socket;
        std::shared_ptr<asio::steady_timer> timer;
        std::shared_ptr<std::array<std::uint8_t, requestSize>> request;
    };

    SplitFlowBroker(asio::any_io_executor blockingPool, const std::vector<std::uint8_t>& key,
                    std::shared_ptr<Brisko::SessionProtectionControl> control);
    void acceptNext();
    void accept(asio::ip::tcp::socket socket);
    void handle(const platform::UUID& id, std::size_t length);
    void acknowledge(const platform::UUID& id);
    void finish(const platform::UUID& id);
    void finishOpen(const platform::UUID& id, const std::shared_ptr<asio::ip::tcp::socket>& socket);
    void runOnStrand(std::function<void()> work);

    // Declared first, destroyed last: everything below runs on it.
    std::shared_ptr<asio::io_context> io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    asio::strand<asio::any_io_executor> strand_;
    asio::any_io_executor pool_;
    asio::ip::tcp::acceptor acceptor_;
    std::map<platform::UUID, Client> clients_;
    std::vector<std::uint8_t> key_;
    std::shared_ptr<Brisko::SessionProtectionControl> control_;
    std::string settings_;
    std::uint16_t port_ = 0;
    std::chrono::milliseconds deadline_ = defaultDeadline;
    bool bypass_ = false;
    bool stopped_ = false;
    std::set<platform::UUID> authorized_;
};

}  // namespace SentrelKit
