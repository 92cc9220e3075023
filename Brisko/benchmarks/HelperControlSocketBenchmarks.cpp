// One status exchange with the helper over its Unix socket, end to end (a
// fresh connection, the peer user check, the framed command, the helper's
// strict decoding and its reply, the client's decoding), beside a bare round
// trip of the same shape: connect, send a small frame, receive one, close.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "Brisko/HelperCommand.h"
#include "Brisko/HelperControlSocket.h"
#include "Brisko/HelperReply.h"

namespace {

namespace Socket = Brisko::HelperControlSocket;

class Server {
public:
    // With `helper`, each connection is served as the helper would: decode
    // the command strictly, answer with a reply. Otherwise the frame is echoed.
    explicit Server(bool helper) : helper_(helper) {
        char pattern[] = "/tmp/velko-bench-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        path_ = folder_ + "/control.sock";
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto address = Socket::socketAddress(path_);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), Socket::addressLength);
        ::listen(fd_, 64);
        thread_ = std::thread([this] { run(); });
    }
    ~Server() {
        stopping_ = true;
        int wake = connectClient();
        if (wake >= 0) ::close(wake);
        thread_.join();
        ::close(fd_);
        std::filesystem::remove_all(folder_);
    }
    const std::string& path() const { return path_; }

    int connectClient() const {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto address = Socket::socketAddress(path_);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), Socket::addressLength) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

private:
    void run() {
        const std::string reply = Brisko::HelperReply(Brisko::HelperReply::Phase::idle).encode();
        while (!stopping_) {
            int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            try {
                auto body = Socket::read(fd);
                if (helper_) {
                    Socket::configure(fd, 6);
                    Socket::authenticate(fd, ::getuid());
                    (void)Brisko::HelperCommand::decode(body);
                    (void)Socket::peerPID(fd);
                    Socket::write(fd, reply);
                } else {
                    Socket::write(fd, body);
                }
            } catch (const std::exception&) {}
            ::close(fd);
        }
    }

    bool helper_;
    std::string folder_, path_;
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

void BM_BareSocketRoundTrip(benchmark::State& state) {
    Server server(false);
    const std::string body = R"({"version":1,"operation":"status"})";
    for (auto _ : state) {
        int fd = server.connectClient();
        Socket::write(fd, body);
        benchmark::DoNotOptimize(Socket::read(fd));
        ::close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSocketRoundTrip);

void BM_StatusExchange(benchmark::State& state) {
    Server server(true);
    const Brisko::HelperCommand status(Brisko::HelperCommand::Operation::status);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Socket::exchange(status, server.path(), ::getuid()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusExchange);

}  // namespace
