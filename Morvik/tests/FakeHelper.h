#pragma once
// A scripted helper on a real Unix socket, speaking the helper's framing: it
// records every command it receives and answers each with the script's reply
// for it, or holds the connection unanswered when the script gives none.
// Runs on a thread of the test process, or in a child process of its own
// (forked) that the script may end between two commands.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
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
    enum class Mode { thread, process };

    FakeHelper(std::string path, Script script, Mode mode = Mode::thread)
        : path_(std::move(path)), script_(std::move(script)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto address = Brisko::HelperControlSocket::socketAddress(path_);
        ::unlink(path_.c_str());
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0) {
            throw std::runtime_error("fake helper cannot listen");
        }
        if (mode == Mode::process) {
            child_ = ::fork();
            if (child_ == 0) {
                serve();
                ::_exit(0);
            }
            ::close(listener_);
            listener_ = -1;
        } else {
            thread_ = std::thread([this] { serve(); });
        }
    }

    ~FakeHelper() { stop(); }

    void stop() {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
            child_ = -1;
        }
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
    bool childExited() {
        if (child_ <= 0) return true;
        int status = 0;
        if (::waitpid(child_, &status, WNOHANG) == child_) {
            child_ = -1;
            return true;
        }
        return false;
    }

private:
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
            auto reply = script_(command, counts[operation]++);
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
    pid_t child_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_ = false;
    mutable std::mutex lock_;
    std::vector<nlohmann::json> commands_;
    std::vector<int> held_;
};

}  // namespace Morvik::testing
