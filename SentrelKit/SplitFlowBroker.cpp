/*
 * Answers flow requests on a loopback port: a connection sends one fixed-size request, gets a
 * single byte once the guard grants it, and holds the grant until it closes. A connection passes
 * from accept() through handle() and acknowledge() to finish(), which gives the grant back. The
 * client tables and flags are used on one strand, run by the broker's own thread, while guard
 * calls go to the blocking pool and their answers are posted back. Handlers hold weak references,
 * so pending work does not keep the broker alive; call stop() before dropping it to give back open
 * grants.
 */
#include "SentrelKit/SplitFlowBroker.h"

#include <openssl/crypto.h>

#include <future>
#include <stdexcept>

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "Brisko/VPNIPAddress.h"
#include "platform/UUID.h"

namespace SentrelKit {
namespace {

// Network byte order: 0x01 0xBB gives 443.
std::uint16_t be16(const std::uint8_t* bytes) { return std::uint16_t((bytes[0] << 8) | bytes[1]); }

std::uint32_t be32(const std::uint8_t* bytes) {
    return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) |
           std::uint32_t(bytes[3]);
}

platform::UUID newID() { return *platform::UUID::fromString(platform::UUID::random().toString()); }

void closeQuietly(asio::ip::tcp::socket& socket) {
    std::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace

// The work guard has to exist before the thread calls run(), which would otherwise return at once
// for lack of work. The thread holds its own reference to the io_context, so a detached thread can
// finish after the broker is gone.
SplitFlowBroker::SplitFlowBroker(asio::any_io_executor blockingPool, const std::vector<std::uint8_t>& key,
                                 std::shared_ptr<Brisko::SessionProtectionControl> control)
    : io_(std::make_shared<asio::io_context>(1)),
      work_(asio::make_work_guard(*io_)),
      thread_([io = io_] { io->run(); }),
      strand_(asio::make_strand(io_->get_executor())),
      pool_(std::move(blockingPool)),
      acceptor_(strand_),
      key_(key),
      control_(std::move(control)) {}

std::shared_ptr<SplitFlowBroker> SplitFlowBroker::create(asio::any_io_executor blockingPool, const std::string& source,
                                                         const std::vector<std::uint8_t>& key,
                                                         std::shared_ptr<Brisko::SessionProtectionControl> control,
                                                         std::chrono::milliseconds deadline) {
    // handle() compares this many bytes at the start of a request and expects the protocol at
    // offset 32, right behind them.
    if (key.size() != 32) throw std::invalid_argument("the broker key must be 32 bytes");
    if (!control) throw std::invalid_argument("the broker needs the guard");
    std::shared_ptr<SplitFlowBroker> broker(new SplitFlowBroker(blockingPool, key, std::move(control)));
    broker->deadline_ = deadline;
    // Port 0 lets the system choose a free port, which is read back after the bind. Failures
    // throw, and the broker is then destroyed with its thread joined.
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    broker->acceptor_.open(endpoint.protocol());
    broker->acceptor_.bind(endpoint);
    broker->acceptor_.listen(asio::socket_base::max_listen_connections);
    broker->port_ = broker->acceptor_.local_endpoint().port();
    static constexpr char hex[] = "0123456789abcdef";
    // Builds "port,source,key" with the key as 64 lowercase hex digits; a byte 0xA7 becomes "a7".
    // The text contains the key, so treat it as a secret.
    std::string text = std::to_string(broker->port_) + "," + source + ",";
    for (auto byte : key) {
        text += hex[byte >> 4];
        text += hex[byte & 0xF];
    }
    broker->settings_ = std::move(text);
    // Only now, with the broker whole, does it take connections.
    asio::dispatch(broker->strand_, [weak = std::weak_ptr(broker)] {
        if (auto self = weak.lock()) self->acceptNext();
    });
    return broker;
}

SplitFlowBroker::~SplitFlowBroker() {
    std::error_code ignored;
    acceptor_.close(ignored);
    // Dropping the guard and stopping the context makes run() return without running the handlers
    // still queued.
    work_.reset();
    io_->stop();
    // The last reference may go inside one of the broker's own handlers; that
    // thread then ends by itself, keeping the queue it runs alive.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void SplitFlowBroker::acceptNext() {
    if (stopped_) return;
    // One accept is outstanding at a time, and its handler starts the next. operation_aborted
    // means the acceptor was closed, which ends the chain.
    acceptor_.async_accept(
        asio::bind_executor(strand_, [weak = weak_from_this()](std::error_code error, asio::ip::tcp::socket socket) {
            auto self = weak.lock();
            if (!self || self->stopped_) return;  // the socket closes with the handler
            if (!error) self->accept(std::move(socket));
            if (error != asio::error::operation_aborted) self->acceptNext();
        }));
}

void SplitFlowBroker::accept(asio::ip::tcp::socket socket) {
    // Connections that have not yet sent their request count towards the limit too.
    if (clients_.size() >= maximumOpen) {
        closeQuietly(socket);  // never registered, so never revoked
        return;
    }
    auto id = newID();
    Client client;
    client.socket = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
    client.timer = std::make_shared<asio::steady_timer>(strand_);
    client.request = std::make_shared<std::array<std::uint8_t, requestSize>>();
    // The map gets a copy whose pointers share the same socket, timer and buffer, so the calls
    // below on client act on the registered ones.
    clients_.emplace(id, client);
    std::weak_ptr<SplitFlowBroker> weak = weak_from_this();
    // The handler holds the buffer and socket, so both outlive a finish() that erases the client
    // during the read. The error is dropped because an early end shows as a short length, which
    // handle() refuses.
    asio::async_read(*client.socket, asio::buffer(*client.request), asio::transfer_exactly(requestSize),
                     asio::bind_executor(strand_, [weak, id, request = client.request, socket = client.socket](
                                                      std::error_code, std::size_t got) {
                         if (auto self = weak.lock()) self->handle(id, got);
                     }));
    client.timer->expires_after(deadline_);
    // The deadline covers both the request and the guard's answer; a client acknowledged by then
    // is left alone. The timer holds the socket weakly and so does not prolong its life.
    client.timer->async_wait(
        asio::bind_executor(strand_, [weak, id, socket = std::weak_ptr(client.socket)](std::error_code error) {
            auto self = weak.lock();
            if (!self || error) return;
            auto found = self->clients_.find(id);
            if (found == self->clients_.end() || found->second.socket != socket.lock()) return;
            if (!self->authorized_.contains(id)) self->finish(id);
        }));
}

void SplitFlowBroker::handle(const platform::UUID& id, std::size_t length) {
    auto found = clients_.find(id);
    if (found == clients_.end()) return;  // finished meanwhile
    const auto& bytes = *found->second.request;
    if (length != requestSize) return finish(id);
    // The key is compared in constant time: the port is open to every local
    // process, and the key is all that tells the engine apart.
    if (CRYPTO_memcmp(bytes.data(), key_.data(), key_.size()) != 0) return finish(id);
    // Behind the key come the protocol at 32 (6 is TCP, 17 is UDP), the local port at 33, the IPv4
    // peer at 35 and its port at 39, all big-endian. The last byte read is at offset 40, so
    // requestSize must be at least 41.
    std::uint8_t proto = bytes[32];
    if (proto != 6 && proto != 17) return finish(id);
    auto peerAddress = Brisko::VPNIPAddress::fromBytes(std::span(bytes.data() + 35, 4));
    if (!peerAddress || !peerAddress->isPublicDestination()) return finish(id);
    std::uint16_t local = be16(bytes.data() + 33);
    std::uint32_t peer = be32(bytes.data() + 35);
    std::uint16_t peerPort = be16(bytes.data() + 39);
    // After disarm() the guard is no longer asked, but the key, protocol and public-address tests
    // above still apply.
    if (bypass_) return acknowledge(id);

    // Nothing of the broker's queue travels with the call: a grant that ends
    // after the broker finds it gone and does nothing.
    asio::post(pool_, [weak = weak_from_this(), control = control_, id, proto, local, peer, peerPort] {
        control->grant(id, proto, local, peer, peerPort, [weak, id](bool granted) {
            auto self = weak.lock();
            if (!self) return;
            // The answer may arrive on another thread, so it returns to the strand before touching
            // the client table.
            asio::post(self->strand_, [weak, id, granted] {
                auto self = weak.lock();
                if (!self) return;
                // If the client left while the guard was deciding, finish() sends another revoke,
                // since the one sent when it left may have run before the grant. A refusal is
                // still acknowledged if disarm() came in between.
                if (self->clients_.contains(id) && (granted || self->bypass_))
                    self->acknowledge(id);
                else
                    self->finish(id);
            });
        });
    });
}

void SplitFlowBroker::acknowledge(const platform::UUID& id) {
    auto found = clients_.find(id);
    if (found == clients_.end()) return;
    // Marked before the write, so that a deadline passing while the byte is on its way does not
    // end the flow.
    authorized_.insert(id);
    auto socket = found->second.socket;
    // Static, because the buffer must outlive this call until the write completes.
    static const std::uint8_t ack = 1;
    std::weak_ptr<SplitFlowBroker> weak = weak_from_this();
    asio::async_write(
        *socket, asio::buffer(&ack, 1),
        asio::bind_executor(strand_, [weak, id, socket](std::error_code error, std::size_t) {
            auto self = weak.lock();
            if (!self) return;
            if (error) return self->finishOpen(id, socket);
            // The byte is our side's last word; the flow lasts as
            // long as the engine keeps its side open.
            std::error_code ignored;
            socket->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            auto byte = std::make_shared<std::uint8_t>();
            // Waits for the engine to close its side. The result is ignored, so a byte sent by the
            // engine ends the flow just as end of file does.
            asio::async_read(*socket, asio::buffer(byte.get(), 1), asio::transfer_exactly(1),
                             asio::bind_executor(self->strand_, [weak, id, byte, socket](std::error_code, std::size_t) {
                                 if (auto self = weak.lock()) self->finishOpen(id, socket);
                             }));
        }));
}

void SplitFlowBroker::finishOpen(const platform::UUID& id, const std::shared_ptr<asio::ip::tcp::socket>& socket) {
    // A flow that stop() or an earlier end already finished is not revoked
    // again when its cancelled receive completes.
    auto found = clients_.find(id);
    if (found != clients_.end() && found->second.socket == socket) finish(id);
}

// Revokes even when the client is already gone or no grant was ever requested, as after a wrong
// key. The revoke owns its control and id, so it still works after the broker is destroyed.
void SplitFlowBroker::finish(const platform::UUID& id) {
    if (auto found = clients_.find(id); found != clients_.end()) {
        found->second.timer->cancel();
        closeQuietly(*found->second.socket);
        clients_.erase(found);
    }
    authorized_.erase(id);
    asio::post(pool_, [control = control_, id] { control->revoke(id, [] {}); });
}

// The lambda may capture locals by reference because this call waits until it has run. On the
// strand itself that wait would never end, hence the exception.
void SplitFlowBroker::runOnStrand(std::function<void()> work) {
    if (strand_.running_in_this_thread()) throw std::logic_error("the broker's own strand cannot wait for itself");
    std::promise<void> done;
    auto finished = done.get_future();
    asio::post(strand_, [&] {
        work();
        done.set_value();
    });
    finished.wait();
}

// Nothing here switches it back. On return, requests handled later see the bypass; those already
// with the guard still wait for its answer or the deadline.
void SplitFlowBroker::disarm() {
    runOnStrand([this] { bypass_ = true; });
}

void SplitFlowBroker::stop() {
    runOnStrand([this] {
        std::error_code ignored;
        acceptor_.close(ignored);
        if (stopped_) return;
        // The ids are copied first because finish() erases from clients_, which would invalidate
        // the iteration.
        std::vector<platform::UUID> open;
        for (const auto& [id, client] : clients_) open.push_back(id);
        for (const auto& id : open) finish(id);
        // Pending handlers that see this flag drop their connection, and a second stop() returns
        // early without revoking again.
        stopped_ = true;
    });
}

}  // namespace SentrelKit
