// A peer of the agent socket for tests that need a real process of its own:
//   send SOCKET REPORT BODY   connects, writes BODY as one frame, reads until
//                             the endpoint closes, and writes to REPORT what
//                             happened ("connected; received N bytes" or
//                             "not connected")
//   serve FOLDER READY [--delay OPERATION MS]... [--state JSON]
//                             runs the real endpoint on FOLDER with the
//                             scripted host until killed; writes READY once
//                             the socket is bound
//   listen FD                 listens on the bound socket FD that it was
//                             handed (so the listener is this process and
//                             its user, while the socket file keeps the
//                             owner who bound it), writes "listening", then
//                             for each connection "received N bytes" once
//                             the client closes or 5 s pass, to standard
//                             output
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "desktop/agent/AgentControl.h"
#include "desktop/agent/tests/AgentEndpoint.h"

namespace {

int send(const std::string& socketPath, const std::string& report, const std::string& body) {
    asio::io_context context;
    asio::local::stream_protocol::socket socket(context);
    std::error_code error;
    socket.connect(asio::local::stream_protocol::endpoint(socketPath), error);
    std::ofstream out(report);
    if (error) {
        out << "not connected";
        return 0;
    }
    timeval limit{20, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string frame = kestrow_agent::testing::frameOf(body);
    asio::write(socket, asio::buffer(frame), error);
    std::size_t received = 0;
    char buffer[4096];
    for (;;) {
        std::size_t n = socket.read_some(asio::buffer(buffer), error);
        received += n;
        if (error) break;
    }
    out << "connected; received " << received << " bytes";
    return 0;
}

int serve(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2) return 2;
    auto host = kestrow_agent::testing::ScriptedHost::create();
    for (std::size_t i = 2; i < arguments.size(); ++i) {
        if (arguments[i] == "--delay" && i + 2 < arguments.size()) {
            host->delay(arguments[i + 1], std::chrono::milliseconds(std::stoll(arguments[i + 2])));
            i += 2;
        } else if (arguments[i] == "--state" && i + 1 < arguments.size()) {
            auto state = nlohmann::json::parse(arguments[i + 1]);
            host->edit([&](nlohmann::json& s, nlohmann::json&) { s.update(state); });
            i += 1;
        } else {
            return 2;
        }
    }
    asio::io_context context;
    auto work = asio::make_work_guard(context);
    auto endpoint = host->endpoint();
    endpoint.bind.folder = arguments[0];
    wrenfield::agent_control::start(context.get_executor(), std::move(endpoint));
    std::string ready = arguments[1];
    std::thread watcher([ready, folder = arguments[0]] {
        std::string socket = folder + "/control.sock";
        for (int i = 0; i < 3000; ++i) {
            struct stat info {};
            if (::lstat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
                std::ofstream(ready) << "ready";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    watcher.detach();
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { context.run(); });
    context.run();
    for (auto& t : threads) t.join();
    return 0;
}

int listenOn(int descriptor) {
    asio::io_context context;
    asio::local::stream_protocol::acceptor acceptor(context);
    std::error_code error;
    acceptor.assign(asio::local::stream_protocol(), descriptor, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        std::cerr << "listen: " << error.message() << "\n";
        return 1;
    }
    std::cout << "listening" << std::endl;
    for (;;) {
        asio::local::stream_protocol::socket peer(context);
        acceptor.accept(peer, error);
        if (error) return 1;
        timeval limit{5, 0};
        ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::size_t received = 0;
        char buffer[4096];
        for (;;) {
            std::size_t n = peer.read_some(asio::buffer(buffer), error);
            received += n;
            if (error) break;
        }
        std::cout << "received " << received << " bytes" << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 4 && arguments[0] == "send") return send(arguments[1], arguments[2], arguments[3]);
    if (arguments.size() == 2 && arguments[0] == "listen") return listenOn(std::stoi(arguments[1]));
    if (!arguments.empty() && arguments[0] == "serve")
        return serve(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
    std::cerr << "usage: velko-agent-test-peer send SOCKET REPORT BODY | serve FOLDER READY [...] | listen FD\n";
    return 2;
}
