#pragma once
// A scripted helper on a real Unix socket, speaking the helper's framing: it
// records every command it receives and answers each with the script's reply
// for it, or holds the connection unanswered when the script gives none.
// Runs on a thread of the test process. A script that calls die() ends the
// helper as a killed process would look from its socket: the command's
// connection and every held one close unanswered, and the listener closes,
// so later connections are refused. (A forked child would be the literal
// form, but a child forked from a threaded sanitizer build can stay blocked
// in the allocator for good.)
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Brisko/HelperControlSocket.h"
#include "Brisko/HelperReply.h"

namespace Morvik::testing {

class FakeHelper {
public:
    // The script sees the command and how many commands of its operation
    // came before it.
    using Script = std::function<std::optional<Brisko::HelperReply>(const nlohmann::json& command, int index)>;

    // Called from a script: the helper dies before it answers this command.
    [[noreturn]] static void die() { throw Death{}; }

    FakeHelper(std::string path, Script script) : path_(std::move(path)), script_(std::move(script)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto address = Brisko::HelperControlSocket::socketAddress(path_);
        ::unlink(path_.c_str());
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0) {
            throw std::runtime_error("fake helper cannot listen");
        }
        thread_ = std::thread([this] { serve(); });
    }

    ~FakeHelper() { stop(); }

    void stop() {
        if (thread_.joinable()) {
            stopping_ = true;
            thread_.join();
        }
        for (int fd : held_) ::close(fd);
        held_.clear();
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
        ::unlink(path_.c_str());
    }

    std::vector<nlohmann::json> commands() const {
        std::lock_guard<std::mutex> hold(lock_);
        return commands_;
    }
    std::vector<std::string> operations() const {
        std::vector<std::string> out;
        for (const auto& command : commands()) out.push_back(command.value("operation", ""));
        return out;
    }

private:
    struct Death {};

    void serve() {
        std::map<std::string, int> counts;
        while (!stopping_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            Brisko::HelperControlSocket::configure(fd, 5);
            nlohmann::json command;
            try {
                command = nlohmann::json::parse(Brisko::HelperControlSocket::read(fd));
            } catch (...) {
                ::close(fd);
                continue;
            }
            {
                std::lock_guard<std::mutex> hold(lock_);
                commands_.push_back(command);
            }
            auto operation = command.value("operation", "");
            std::optional<Brisko::HelperReply> reply;
            try {
                reply = script_(command, counts[operation]++);
            } catch (const Death&) {
                ::close(fd);
                for (int held : held_) ::close(held);
                held_.clear();
                ::close(listener_);
                listener_ = -1;
                return;
            }
            if (!reply) {
                held_.push_back(fd);
                continue;
            }
            try {
                Brisko::HelperControlSocket::write(fd, reply->encode());
            } catch (...) {}
            ::close(fd);
        }
    }

    std::string path_;
    Script script_;
    int listener_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_ = false;
    mutable std::mutex lock_;
    std::vector<nlohmann::json> commands_;
    std::vector<int> held_;
};

}  // namespace Morvik::testing
