#include "SentrelKit/HelperControlListener.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "Brisko/HelperControlSocket.h"
#include "SentrelKit/tests/Eventually.h"
#include "platform/FramedSocket.h"
#include "platform/LocalEndpoint.h"
#include "platform/tests/TempFolder.h"

extern char** environ;

namespace SentrelKit::testing {
namespace {

using Brisko::HelperCommand;
using Brisko::HelperReply;

// The listener as the daemon runs it (io threads, the blocking pool, a
// socket that passes credentials), with no signature check and a handler
// that answers at once.
class ServedListener {
public:
    ServedListener() {
        // The listener itself refuses another user's peer.
        listener_ = HelperControlListener::create(io_.get_executor(), pool_.get_executor(),
                                                  [](int, const platform::ConnectedPeer&) {});
        std::error_code error;
        auto listening = platform::listenAtSocketFile(path, ::getuid(), ::getgid(), 0600,
                                                      static_cast<int>(HelperControlListener::permits), error);
        if (!listening) return;
        HelperControlListener::Handler handle = [](HelperCommand::Decoded,
                                                   std::int32_t) -> asio::awaitable<HelperReply> {
            co_return HelperControlListener::baseReply();
        };
        asio::co_spawn(io_, listener_->serve(std::move(listening), ::getuid(), handle), asio::detached);
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~ServedListener() {
        listener_->stop();
        work_.reset();
        io_.stop();
        for (auto& thread : threads_) thread.join();
        pool_.join();
    }
    std::size_t freePermits() const { return listener_->freePermits(); }

    platform::testing::TempFolder folder;
    const std::string path = (folder / "control.sock").string();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    asio::thread_pool pool_{8};
    std::shared_ptr<HelperControlListener> listener_;
    std::vector<std::thread> threads_;
};

// Connections that end while the loop takes the next permit give theirs
// back on the same strand: under more clients at once than permits (processes of their
// own, as one process holds at most four connections) no permit is lost,
// which would in the end leave the loop waiting for good, and none is made
// up.
TEST(HelperControlListener, everyPermitComesBackUnderManyClientsAtOnce) {
    ServedListener served;
    const std::string frame = (served.folder / "status.json").string();
    std::ofstream(frame) << HelperCommand(HelperCommand::Operation::status).encode();
    constexpr int clients = 16;
    std::string client = VELKO_TEST_CLIENT, repeat = "repeat", exchanges = "600";
    std::string path = served.path, file = frame;
    char* arguments[] = {client.data(), path.data(), repeat.data(), exchanges.data(), file.data(), nullptr};
    std::vector<pid_t> children;
    for (int c = 0; c < clients; ++c) {
        pid_t child = 0;
        ASSERT_EQ(::posix_spawn(&child, client.c_str(), nullptr, nullptr, arguments, environ), 0);
        children.push_back(child);
    }
    int answeredAll = 0;
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++answeredAll;
    }
    EXPECT_EQ(answeredAll, clients);
    EXPECT_TRUE(eventually([&] { return served.freePermits() == HelperControlListener::permits; }))
        << served.freePermits() << " permits free";
}

}  // namespace
}  // namespace SentrelKit::testing
