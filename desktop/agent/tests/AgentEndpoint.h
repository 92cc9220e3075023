#pragma once
// The agent endpoint as a test runs it: the real endpoint task on a private
// folder, served by its own threads, with a scripted host, and a blocking
// client that sends raw bytes over the real socket; and, for tests run as
// root, a user of the test's own to run code as.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "desktop/agent/AgentControl.h"
#include "desktop/agent/FrameCodec.h"
#include "desktop/agent/tests/ScriptedHost.h"
#include "platform/SocketAddress.h"
#include "platform/tests/TempFolder.h"

namespace kestrow_agent::testing {

inline std::string frameHeader(std::uint32_t length) {
    return {char(length >> 24), char((length >> 16) & 0xFF), char((length >> 8) & 0xFF), char(length & 0xFF)};
}

inline std::string frameOf(const std::string& body) { return frameHeader(std::uint32_t(body.size())) + body; }

class AgentEndpoint {
public:
    AgentEndpoint() : host(ScriptedHost::create()) { folder = temp.path() / "agent"; }
    ~AgentEndpoint() { stop(); }

    // Starts the endpoint task; `adjust` may change its settings first.
    template <class F>
    void start(F&& adjust) {
        auto endpoint = host->endpoint();
        endpoint.bind.folder = folder;
        endpoint.log = [this](std::string_view line) {
            std::lock_guard guard(linesLock_);
            lines_.emplace_back(line);
        };
        endpoint.serve.log = endpoint.log;
        adjust(endpoint);
        work_.emplace(context_.get_executor());
        wrenfield::agent_control::start(context_.get_executor(), std::move(endpoint));
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    void start() {
        start([](wrenfield::agent_control::Endpoint&) {});
    }
    void stop() {
        work_.reset();
        context_.stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    std::filesystem::path socket() const { return folder / "control.sock"; }
    std::vector<std::string> lines() {
        std::lock_guard guard(linesLock_);
        return lines_;
    }
    // Waits (generously) until the socket is bound or a line was written.
    bool waitUntilReady() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            struct stat info {};
            if (::lstat(socket().c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return true;
            if (!lines().empty()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    bool waitForLines(std::size_t count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (lines().size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    platform::testing::TempFolder temp;
    std::filesystem::path folder;
    std::shared_ptr<ScriptedHost> host;

private:
    asio::io_context context_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::mutex linesLock_;
    std::vector<std::string> lines_;
};

// A blocking client on the real socket.
class Client {
public:
    explicit Client(const std::filesystem::path& path) : socket_(context_) {
        // At any length, as the product's own clients reach it.
        auto address = ::platform::SocketAddress::of(path, error_);
        if (address) socket_.connect(asio::local::stream_protocol::endpoint(std::string(address->name())), error_);
    }
    bool connected() const { return !error_; }
    void send(const std::string& bytes) {
        std::error_code ignored;
        asio::write(socket_, asio::buffer(bytes), ignored);
    }
    // One byte at a time, `gap` apart.
    void drip(const std::string& bytes, std::chrono::milliseconds gap) {
        for (char c : bytes) {
            std::error_code error;
            asio::write(socket_, asio::buffer(&c, 1), error);
            if (error) return;
            std::this_thread::sleep_for(gap);
        }
    }
    // The reply's body, or nothing when the endpoint closed first. Waits at
    // most `limit`.
    std::optional<std::string> reply(std::chrono::seconds limit = std::chrono::seconds(60)) {
        timeval value{static_cast<time_t>(limit.count()), 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
        std::array<std::uint8_t, 4> header{};
        std::error_code error;
        asio::read(socket_, asio::buffer(header), error);
        if (error) return std::nullopt;
        std::size_t length =
            (std::size_t(header[0]) << 24) | (std::size_t(header[1]) << 16) | (std::size_t(header[2]) << 8) | header[3];
        std::string body(length, '\0');
        asio::read(socket_, asio::buffer(body), error);
        if (error) return std::nullopt;
        return body;
    }
    // Whether the endpoint closed without writing a byte.
    bool closedSilently(std::chrono::seconds limit = std::chrono::seconds(60)) {
        timeval value{static_cast<time_t>(limit.count()), 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
        char byte;
        std::error_code error;
        std::size_t n = socket_.read_some(asio::buffer(&byte, 1), error);
        return n == 0 && (error == asio::error::eof || error == asio::error::connection_reset);
    }
    void close() { socket_.close(); }

private:
    asio::io_context context_;
    asio::local::stream_protocol::socket socket_;
    std::error_code error_;
};

// One exchange: the reply as JSON, or null when the endpoint closed.
inline nlohmann::json exchange(const std::filesystem::path& path, const std::string& body) {
    Client client(path);
    if (!client.connected()) return "not connected";
    client.send(frameOf(body));
    auto reply = client.reply();
    if (!reply) return nullptr;
    return nlohmann::json::parse(*reply);
}

inline std::string requestText(const std::string& id, const std::string& command, int wait = 5) {
    return R"({"version":3,"id":")" + id + R"(","waitSeconds":)" + std::to_string(wait) + R"(,"command":)" + command +
           "}";
}

// Distinct valid ids.
inline std::string idNumber(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// A user of the test's own, for a test run as root: a folder in /tmp that
// the user reaches (the test's own TMPDIR may be closed to other users) and
// code run as the user in a forked child.
class TestUser {
public:
    // An id from `first` on, picked by the run's process id so that no other
    // run at the same time shares the user's /tmp names.
    explicit TestUser(uid_t first) : id(first + static_cast<uid_t>(::getpid() % 2000)), temp("/tmp") {
        ::chmod(temp.path().c_str(), 0755);
        own(tmp, 0700);
    }

    // Makes `folder` (and what it lies in) with `mode`, `folder` the user's.
    bool own(const std::filesystem::path& folder, mode_t mode) const {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        return !error && ::chown(folder.c_str(), id, id) == 0 && ::chmod(folder.c_str(), mode) == 0;
    }

    // `body` as the user in a child with TMPDIR in the user's folder and no
    // VELKO_AGENT_FOLDER. The child carries on no test of the suite: it ends
    // with what `body` returns, 10 when it could not become the user, 20 when
    // `body` threw. The child's exit status, or -1 when it did not exit.
    template <class F>
    int run(F&& body) const {
        const pid_t child = ::fork();
        if (child == 0) {
            int status = 20;
            try {
                if (::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) ::_exit(10);
                ::setenv("TMPDIR", tmp.c_str(), 1);
                ::unsetenv("VELKO_AGENT_FOLDER");
                status = body();
            } catch (...) {
                status = 20;
            }
            ::_exit(status);
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

    const uid_t id;
    platform::testing::TempFolder temp;
    const std::filesystem::path tmp = temp.path() / "tmp";
};

}  // namespace kestrow_agent::testing
