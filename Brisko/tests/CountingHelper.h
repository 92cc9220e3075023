#pragma once
// A helper that, as the real one, closes a process's fifth connection at
// once, without a byte, and answers each of the others with an idle reply
// after 50 ms, so that a burst overlaps. It counts the most connections it
// held at once and those it closed unanswered. Serves on threads of the
// test process; ends them when destroyed.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "Brisko/HelperReply.h"
#include "platform/FramedSocket.h"

namespace Brisko::testing {

class CountingHelper {
public:
    explicit CountingHelper(std::filesystem::path socket) : path(std::move(socket)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::unlink(path.c_str());
        const sockaddr_un address = platform::unixSocketAddress(path.native());
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 64) != 0)
            return;
        accepting_ = std::thread([this] {
            for (;;) {
                const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) return;
                const int now = ++open_;
                std::lock_guard guard(lock_);
                most = std::max(most.load(), now);
                if (now > 4) {
                    ++refused;
                    --open_;
                    ::close(connection);
                    continue;
                }
                served_.emplace_back([this, connection] {
                    try {
                        auto deadline = platform::Deadline::after(std::chrono::seconds(5));
                        platform::readFrame(connection, deadline);
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        platform::writeFrame(connection, Brisko::HelperReply(Brisko::HelperReply::Phase::idle).encode(),
                                             deadline);
                    } catch (const std::exception&) {}
                    --open_;
                    ::close(connection);
                });
            }
        });
    }
    CountingHelper(const CountingHelper&) = delete;
    CountingHelper& operator=(const CountingHelper&) = delete;
    ~CountingHelper() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (accepting_.joinable()) accepting_.join();
        for (auto& thread : served_) thread.join();
    }

    const std::filesystem::path path;
    std::atomic<int> most{0};
    std::atomic<int> refused{0};

private:
    int fd_ = -1;
    std::atomic<int> open_{0};
    std::mutex lock_;
    std::thread accepting_;
    std::vector<std::thread> served_;
};

}  // namespace Brisko::testing
