#include "SentrelKit/HelperControlListener.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "Brisko/HelperControlSocket.h"
#include "SentrelKit/tests/Eventually.h"
#include "platform/Deadline.h"
#include "platform/FramedSocket.h"
#include "platform/LocalEndpoint.h"
#include "platform/tests/TempFolder.h"

extern char** environ;

namespace SentrelKit::testing {
namespace {

using Brisko::HelperCommand;
using Brisko::HelperReply;

// The listener as the daemon runs it (io threads, a socket that passes
// credentials), with no signature check and a handler that answers at once.
class ServedListener {
public:
    static asio::awaitable<HelperReply> answerAtOnce(HelperCommand::Decoded, std::int32_t) {
        co_return HelperControlListener::baseReply();
    }

    // `recordingWriters`: the listening socket passes credentials, as the
    // daemon's does; a plain one when false.
    // `frameDeadline`: the listener's time for a frame while nobody waits.
    explicit ServedListener(
        HelperControlListener::Handler handle = answerAtOnce, bool recordingWriters = true,
        std::chrono::seconds frameDeadline = std::chrono::seconds(HelperControlListener::timeoutSeconds)) {
        // The listener itself refuses another user's peer.
        listener_ = HelperControlListener::create(
            io_.get_executor(), [](int, const platform::ConnectedPeer&) {}, frameDeadline);
        platform::UniqueFd listening;
        if (recordingWriters) {
            std::error_code error;
            listening = platform::listenAtSocketFile(path, ::getuid(), ::getgid(), 0600,
                                                     static_cast<int>(HelperControlListener::permits), error);
        } else {
            listening = platform::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const sockaddr_un address = platform::unixSocketAddress(path);
            if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(listening.get(), static_cast<int>(HelperControlListener::permits)) != 0)
                listening.reset();
        }
        if (!listening) return;
        asio::co_spawn(io_, listener_->serve(std::move(listening), ::getuid(), handle), asio::detached);
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~ServedListener() {
        listener_->stop();
        work_.reset();
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }
    std::size_t freePermits() const { return listener_->freePermits(); }
    asio::any_io_executor executor() { return io_.get_executor(); }

    platform::testing::TempFolder folder;
    const std::string path = (folder / "control.sock").string();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::shared_ptr<HelperControlListener> listener_;
    std::vector<std::thread> threads_;
};

// A process of the test client (signed as the command-line tool) against
// the listener's socket.
class ClientProcess {
public:
    explicit ClientProcess(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), VELKO_TEST_CLIENT);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~ClientProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // The exit status once it ended; nothing while it runs.
    std::optional<int> ended() {
        if (status_) return status_;
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }
    int wait() {
        while (!ended()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return *status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

std::string statusCommand() { return HelperCommand(HelperCommand::Operation::status).encode(); }

// Whether the listener closed the connection (it never writes to one it
// refuses or that sends nothing).
bool closedByListener(int fd) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 0) != 1) return false;
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// The writer of the command is what the kernel recorded as it was sent,
// which it records only on a socket that asks for it from the start: the
// listener takes that from its listening socket and never asks again on the
// connection. So a listening socket that does not pass credentials gets
// every command refused, even a client's that names itself.
TEST(HelperControlListener, aCommandIsAnsweredOnlyWhereTheListeningSocketRecordsItsWriter) {
    for (const bool recordingWriters : {true, false}) {
        SCOPED_TRACE(recordingWriters ? "passes credentials" : "a plain listening socket");
        ServedListener served(ServedListener::answerAtOnce, recordingWriters);
        const auto deadline = platform::Deadline::after(std::chrono::seconds(5));
        // This process is the peer. Its own socket passes credentials too:
        // whether the writer reaches the listener is the receiving end's.
        auto connection = platform::connectUnixSocket(served.path, deadline);
        platform::writeFrame(connection.get(), statusCommand(), deadline);
        std::optional<std::string> reply;
        try {
            reply = platform::readFrame(connection.get(), deadline);
        } catch (const platform::FramedSocketError&) {
            // Closed without a reply.
        }
        EXPECT_EQ(reply.has_value(), recordingWriters);
        if (reply) EXPECT_EQ(HelperReply::decode(*reply).phase, HelperControlListener::baseReply().phase);
    }
}

// The frame's deadline of the two tests below, and how long their idle peers
// wait for their close: far longer than any peer may hold its permit without
// its frame while another waits, however loaded the machine, and far shorter
// than that deadline, so that a peer held to the deadline gives up first.
constexpr std::chrono::seconds longFrameDeadline{120};
const std::string patience = std::to_string(std::chrono::milliseconds(std::chrono::seconds(40)).count());

// The threads accept side by side; the permits stay eight. Eight peers that
// never send hold every permit while nobody else waits, with no byte written;
// a ninth that comes takes one back from them long before their deadline,
// closed unanswered while it still waits; then every permit comes back.
TEST(HelperControlListener, eightSilentPeersHoldEveryPermitUntilANinthWaitsForOne) {
    ServedListener served(ServedListener::answerAtOnce, true, longFrameDeadline);
    std::vector<std::unique_ptr<ClientProcess>> silent;
    for (std::size_t i = 0; i < HelperControlListener::permits; ++i) {
        silent.push_back(std::make_unique<ClientProcess>(std::vector<std::string>{served.path, "patient", patience}));
        ASSERT_TRUE(silent.back()->started());
    }
    ASSERT_TRUE(eventually([&] { return served.freePermits() == 0; })) << served.freePermits() << " permits free";
    // Longer than a holder may go without its frame while another waits:
    // with nobody waiting they keep their permits.
    std::this_thread::sleep_for(2 * HelperControlListener::heldWithoutFrame);
    EXPECT_EQ(served.freePermits(), 0u);
    for (auto& peer : silent) EXPECT_FALSE(peer->ended()) << "closed while nobody waited";
    ClientProcess ninth({served.path, "exchange", statusCommand()});
    ASSERT_TRUE(ninth.started());
    EXPECT_EQ(ninth.wait(), 0);
    // At least the one whose permit the ninth took was closed unanswered;
    // none gave up waiting first. Those still open keep theirs now that
    // nobody waits, until they end. A closed peer sees its close and ends a
    // moment after the ninth's answer, which may come first.
    EXPECT_TRUE(eventually([&] {
        return std::any_of(silent.begin(), silent.end(),
                           [](const auto& peer) { return peer->ended() == std::optional<int>(3); });
    }));
    std::size_t closed = 0;
    for (auto& peer : silent) {
        const auto status = peer->ended();
        EXPECT_TRUE(!status || *status == 3) << "not closed by the listener while it waited: " << *status;
        closed += status == std::optional<int>(3) ? 1 : 0;
    }
    EXPECT_GE(closed, 1u);
    silent.clear();
    EXPECT_TRUE(eventually([&] { return served.freePermits() == HelperControlListener::permits; }))
        << served.freePermits() << " permits free";
}

// Three times the permits of idle peers in processes of their own, each
// within its share, half of them sending nothing and half only a frame's
// length, and an honest call after them: the honest call is answered before
// any of them gives up waiting for its close (held to the deadline, eight
// after eight, they would all give up first), and none is answered. Those
// that came after the honest call keep their permits to the deadline, until
// they end.
TEST(HelperControlListener, idlePeersInProcessesOfTheirOwnGiveThePermitsBackToAnHonestCall) {
    ServedListener served(ServedListener::answerAtOnce, true, longFrameDeadline);
    std::vector<std::unique_ptr<ClientProcess>> idle;
    for (std::size_t i = 0; i < 3 * HelperControlListener::permits; ++i) {
        std::vector<std::string> arguments{served.path, "patient", patience};
        if (i % 2 == 1) arguments.emplace_back("100");
        idle.push_back(std::make_unique<ClientProcess>(std::move(arguments)));
        ASSERT_TRUE(idle.back()->started());
    }
    ASSERT_TRUE(eventually([&] { return served.freePermits() == 0; })) << served.freePermits() << " permits free";
    ClientProcess honest({served.path, "exchange", statusCommand()});
    ASSERT_TRUE(honest.started());
    EXPECT_EQ(honest.wait(), 0);
    // Those that came after the honest call in the queue may keep their
    // permits now that nobody waits; none gave up before it was answered.
    for (auto& peer : idle) EXPECT_NE(peer->ended(), std::optional<int>(4)) << "gave up before the honest call";
    for (auto& peer : idle) EXPECT_NE(peer->ended(), std::optional<int>(0)) << "answered";
    // Those still open end; their permits come back.
    idle.clear();
    EXPECT_TRUE(eventually([&] { return served.freePermits() == HelperControlListener::permits; }));
}

// A hostile process of the owner that floods the socket with connections it
// never writes to, all at once to the threads that accept side by side,
// holds no more than its four: the rest are closed at once, and another
// process is answered without waiting for the flood's deadline.
TEST(HelperControlListener, aFloodOfOneProcessHoldsOnlyItsShareWhileAnotherIsAnswered) {
    ServedListener served;
    constexpr std::size_t flood = 3 * HelperControlListener::permits;
    const auto deadline = platform::Deadline::after(std::chrono::seconds(20));
    std::vector<platform::UniqueFd> connections;
    for (std::size_t i = 0; i < flood; ++i) connections.push_back(platform::connectUnixSocket(served.path, deadline));
    const std::size_t refused = flood - HelperControlListener::permitsPerPeer;
    const auto closed = [&] {
        return static_cast<std::size_t>(std::count_if(connections.begin(), connections.end(),
                                                      [](const auto& fd) { return closedByListener(fd.get()); }));
    };
    EXPECT_TRUE(eventually([&] { return closed() == refused; }, std::chrono::seconds(4)))
        << closed() << " closed of " << flood;
    EXPECT_EQ(served.freePermits(), HelperControlListener::permits - HelperControlListener::permitsPerPeer);
    const auto asked = std::chrono::steady_clock::now();
    ClientProcess other({served.path, "exchange", statusCommand()});
    ASSERT_TRUE(other.started());
    EXPECT_EQ(other.wait(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(HelperControlListener::timeoutSeconds))
        << "the other process waited for the flood's deadline";
    EXPECT_EQ(closed(), refused) << "the four held ones are closed only at their deadline";
    EXPECT_TRUE(eventually([&] { return closed() == flood; }));
    EXPECT_TRUE(eventually([&] { return served.freePermits() == HelperControlListener::permits; }));
}

// The host's exchanges share one line per process, as wide as the helper's
// share for one process: a burst of twenty at once from one process (site
// checks from several velko runs beside the app's own polls), each answered
// only after a while, is all answered, none closed unanswered.
static_assert(HelperControlListener::permitsPerPeer == Brisko::HelperControlSocket::connectionsPerProcess);
TEST(HelperControlListener, aBurstOfTwentyExchangesOfOneProcessIsAllAnswered) {
    ServedListener served([](HelperCommand::Decoded, std::int32_t) -> asio::awaitable<HelperReply> {
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::use_awaitable);
        co_return HelperControlListener::baseReply();
    });
    std::atomic<int> answered{0};
    std::vector<std::string> failures(20);
    std::vector<std::thread> burst;
    for (std::size_t i = 0; i < failures.size(); ++i)
        burst.emplace_back([&, i] {
            try {
                auto reply = Brisko::HelperControlSocket::exchange(HelperCommand(HelperCommand::Operation::status),
                                                                   served.path, static_cast<std::uint32_t>(::getuid()));
                if (reply.version == 1) ++answered;
            } catch (const std::exception& error) {
                failures[i] = error.what();
            }
        });
    for (auto& thread : burst) thread.join();
    EXPECT_EQ(answered.load(), 20);
    for (const auto& failure : failures) EXPECT_EQ(failure, "");
    EXPECT_EQ(Brisko::HelperControlSocket::connectionQueue().held(), 0u);
    EXPECT_TRUE(eventually([&] { return served.freePermits() == HelperControlListener::permits; }));
}

// A connection's thread waits for its handler's reply; a handler that never
// answers (the daemon stops while a command waits at its start-up gate)
// must not keep the listener from going: the thread gives the connection up
// and the peer sees a close.
TEST(HelperControlListener, aHandlerThatNeverAnswersDoesNotHoldTheListenersEnd) {
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto served = std::make_unique<ServedListener>(
        [entered](HelperCommand::Decoded, std::int32_t) -> asio::awaitable<HelperReply> {
            entered->store(true);
            asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            std::error_code ignored;
            co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            co_return HelperControlListener::baseReply();
        });
    ClientProcess waiting({served->path, "exchange", statusCommand()});
    ASSERT_TRUE(waiting.started());
    ASSERT_TRUE(eventually([&] { return entered->load(); }));
    served.reset();
    EXPECT_EQ(waiting.wait(), 2) << "closed unanswered";
}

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
