// The agent socket over the real per-user socket: binding and its trust
// rules, the accept loop's limits, and one connection from the first byte
// to the last, against hostile peers.
#include "desktop/agent/Transport.h"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "desktop/agent/AgentClient.h"
#include "desktop/agent/tests/AgentEndpoint.h"
#include "platform/FramedSocket.h"
#include "platform/tests/RunCoroutine.h"

// POSIX leaves this declaration to the program. It passes the test's environment on to the peer
// started with posix_spawn.
extern char** environ;

namespace {

using kestrow_agent::testing::AgentEndpoint;
using kestrow_agent::testing::Client;
using kestrow_agent::testing::exchange;
using kestrow_agent::testing::frameHeader;
using kestrow_agent::testing::frameOf;
using kestrow_agent::testing::idNumber;
using kestrow_agent::testing::requestText;
using nlohmann::json;
namespace transport = kestrow_agent::transport;
namespace fs = std::filesystem;

// Gives an empty string for a reply that is no object or whose error is no object, so a success
// never matches an expected code. A reply that is an object must have the "error" key, since a
// const lookup of a missing key is undefined.
std::string code(const json& reply) {
    if (!reply.is_object() || !reply["error"].is_object()) return "";
    return reply["error"]["code"];
}

// The first body is wrong in version, id and waitSeconds at once and must be reported as
// "incompatible_protocol", so the version is looked at before the rest. The other bodies each
// break one rule.
TEST(Transport, EnvelopeChecksInOrder) {
    AgentEndpoint endpoint;
    endpoint.start();
    ASSERT_TRUE(endpoint.waitUntilReady());
    struct Case {
        std::string body;
        std::string code;
    };
    const std::string status = R"({"operation":"status"})";
    const std::vector<Case> cases{
        {R"({"version":2,"id":"nope","waitSeconds":0,"command":{"operation":"status"}})", "incompatible_protocol"},
        {requestText("nope", status), "invalid_arguments"},
        {requestText(idNumber(1), status, 0), "invalid_arguments"},
        {requestText(idNumber(1), status, 121), "invalid_arguments"},
        {requestText(idNumber(1), R"({"operation":"bypassAdd","pattern":"x"})"), "unsupported_command"},
        {requestText(idNumber(1), R"({"operation":"operation","id":"nope"})"), "invalid_arguments"},
        {requestText(idNumber(1), R"({"operation":"status","extra":1})"), "invalid_request"},
        {"not json", "invalid_request"},
    };
    for (const auto& c : cases) {
        auto reply = exchange(endpoint.socket(), c.body);
        EXPECT_EQ(code(reply), c.code) << c.body;
        // A refused request shows no host state and gets no operation id.
        EXPECT_TRUE(reply["state"].is_null()) << c.body;
        EXPECT_TRUE(reply["operationId"].is_null()) << c.body;
    }
    // None of them reached the host.
    EXPECT_TRUE(endpoint.host->requests().empty());
    // The two ends of the allowed range: 0 and 121 were refused above, 1 and 120 pass.
    for (int wait : {1, 120}) {
        auto reply = exchange(endpoint.socket(), requestText(idNumber(2), status, wait));
        EXPECT_EQ(reply["outcome"], "observed");
    }
}

TEST(Transport, StatusGoesThroughTheAllowListWithoutTouchingTheTray) {
    AgentEndpoint endpoint;
    endpoint.start();
    ASSERT_TRUE(endpoint.waitUntilReady());
    auto reply = exchange(endpoint.socket(), requestText(idNumber(1), R"({"operation":"status"})"));
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["state"]["appRunning"], true);
    // The scripted host state does hold "revision", so its absence here shows that the reply is
    // filtered and not passed through.
    EXPECT_FALSE(reply["state"].contains("revision"));
    EXPECT_EQ(reply["state"]["network"]["available"], true);
    EXPECT_TRUE(endpoint.host->trays().empty());
    ASSERT_EQ(endpoint.host->requests().size(), 1u);
    // The host sees the bare command: the envelope's id and waitSeconds are not handed on.
    EXPECT_EQ(endpoint.host->requests()[0], json({{"operation", "status"}}));
}

TEST(Transport, FrameLengthsAtAndPastTheLimit) {
    AgentEndpoint endpoint;
    // A long read limit: a refusal that comes back before it proves the body
    // was never waited for.
    endpoint.start([](auto& e) { e.serve.read_limit = std::chrono::seconds(120); });
    ASSERT_TRUE(endpoint.waitUntilReady());
    // No bytes at all, one byte past the limit, and the largest value the 32-bit header can hold.
    // Only the header is sent each time.
    for (std::uint32_t length : {0u, 131073u, 0xFFFFFFFFu}) {
        Client client(endpoint.socket());
        client.send(frameHeader(length));
        // Half the read limit set above, so a server still waiting for the body would fail here by
        // timeout.
        auto reply = client.reply(std::chrono::seconds(60));
        ASSERT_TRUE(reply) << length;
        EXPECT_EQ(code(json::parse(*reply)), "invalid_request") << length;
    }
    // Exactly 131,072 bytes: a valid request padded with white space.
    std::string body = requestText(idNumber(3), R"({"operation":"status"})");
    // Spaces after the closing brace are still valid JSON, so the frame's length is the only thing
    // out of the ordinary.
    body.append(131072 - body.size(), ' ');
    auto reply = exchange(endpoint.socket(), body);
    EXPECT_EQ(reply["outcome"], "observed");
}

TEST(Transport, SilenceAndDripWritersGetInvalidRequestAfterOneDeadline) {
    AgentEndpoint endpoint;
    endpoint.start();
    ASSERT_TRUE(endpoint.waitUntilReady());
    {
        // Connects and never sends a byte; the refusal must come from the deadline alone.
        Client silent(endpoint.socket());
        auto reply = silent.reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(code(json::parse(*reply)), "invalid_request");
    }
    {
        // Every byte well inside 3 s of the one before, the whole request far
        // beyond: a per-read limit would let it through.
        Client drip(endpoint.socket());
        // Writes on its own thread because the refusal is expected while bytes are still going
        // out. At 60 ms a byte, 100 bytes take 6 s.
        std::thread writer([&] {
            drip.drip(frameOf(requestText(idNumber(4), R"({"operation":"status"})")), std::chrono::milliseconds(60));
        });
        auto reply = drip.reply();
        // Joined before the assertion: a failed ASSERT returns from the test, and destroying a
        // thread that is still joinable ends the process.
        writer.join();
        ASSERT_TRUE(reply);
        EXPECT_EQ(code(json::parse(*reply)), "invalid_request");
    }
    EXPECT_TRUE(endpoint.host->requests().empty());
}

TEST(Transport, TheSeventeenthClientWaitsForASlot) {
    AgentEndpoint endpoint;
    // All from this one process, so its share is lifted to the whole.
    endpoint.start([](auto& e) {
        // Long enough that no silent holder times out during the test and frees its slot early.
        e.serve.read_limit = std::chrono::seconds(120);
        // One more than the 16 slots in all, so it is the total that holds the last client back
        // and not the share of one process.
        e.serve.slots_per_peer = 17;
    });
    ASSERT_TRUE(endpoint.waitUntilReady());
    std::vector<std::unique_ptr<Client>> holders;
    for (int i = 0; i < 16; ++i) holders.push_back(std::make_unique<Client>(endpoint.socket()));
    // Give the loop time to take all sixteen slots.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Client seventeenth(endpoint.socket());
    ASSERT_TRUE(seventeenth.connected());  // in the listen queue
    // Sent before the client is accepted. The bytes wait in the socket's buffer and are read once
    // a slot is free.
    seventeenth.send(frameOf(requestText(idNumber(5), R"({"operation":"status"})")));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Only the lack of a slot can explain this: the whole request was written half a second ago.
    EXPECT_TRUE(endpoint.host->requests().empty());
    // A zero length is refused at once, which ends this connection and gives its slot to the
    // client in the queue.
    holders[0]->send(frameHeader(0));
    EXPECT_TRUE(holders[0]->reply());
    holders[0]->close();
    auto reply = seventeenth.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::parse(*reply)["outcome"], "observed");
}

TEST(Transport, SilentConnectionsOfOneProcessLeaveSlotsForAnother) {
    AgentEndpoint endpoint;
    // The share per process keeps its default here, unlike in the test before. The long read limit
    // keeps the silent connections from timing out and making room by themselves.
    endpoint.start([](auto& e) { e.serve.read_limit = std::chrono::seconds(120); });
    ASSERT_TRUE(endpoint.waitUntilReady());
    // Far more silent connections than slots, all from this process.
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 40; ++i) silent.push_back(std::make_unique<Client>(endpoint.socket()));
    // Built before the fork, so the child finds the frame ready in its copy of the memory.
    const std::string frame = frameOf(requestText(idNumber(6), R"({"operation":"status"})"));
    // Another process asks for the status and waits for the reply (at most
    // 60 s, far beyond a prompt answer).
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    // The child leaves through _exit on every path, so it neither runs the rest of the tests nor
    // destroys its copies of the parent's objects.
    if (other == 0) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and one byte is left out of the copy, so the path always ends in
        // a null byte, which strncpy alone does not promise.
        std::strncpy(address.sun_path, endpoint.socket().c_str(), sizeof address.sun_path - 1);
        timeval limit{60, 0};
        // Checked from left to right, and the first failure ends the child with 2. The receive
        // timeout is set before the request goes out, so the reads below cannot block for good.
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
            ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
            ::_exit(2);
        char header[4];
        std::size_t got = 0;
        // A stream may deliver the four header bytes in pieces. Zero means the server closed and a
        // negative result an error or the timeout; both exit with 1. The header is enough to show
        // that a reply came, so the body is not read.
        while (got < sizeof header) {
            ssize_t n = ::recv(fd, header + got, sizeof header - got, 0);
            if (n <= 0) ::_exit(1);
            got += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    int status = 0;
    // A signal can interrupt the wait; without the retry, status would be read before the child
    // had ended.
    while (::waitpid(other, &status, 0) < 0 && errno == EINTR) {}
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: closed or no reply in time, 2: could not ask";
}

TEST(Transport, FolderIsMadePrivateAndTheInodeRecorded) {
    AgentEndpoint endpoint;
    endpoint.start();
    ASSERT_TRUE(endpoint.waitUntilReady());
    struct stat info {};
    ASSERT_EQ(::lstat(endpoint.folder.c_str(), &info), 0);
    // The mask takes in the setuid, setgid and sticky bits as well, so the mode must be exactly
    // 0700.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(endpoint.socket().c_str(), &info), 0);
    auto active = transport::platform::active_socket();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->path, endpoint.socket());
    // The recorded inode must be that of the file on disk now, since the inode is what tells this
    // socket from a later one at the same path.
    EXPECT_EQ(active->inode, info.st_ino);
}

TEST(Transport, TheSocketsNameAppearsOnlyOnceItListens) {
    // A client that finds the name is never refused: refused, another
    // agent's probe would remove a live endpoint's socket.
    platform::testing::TempFolder temp;
    const fs::path folder = temp.path() / "agent";
    const fs::path path = folder / "control.sock";
    std::atomic<bool> done{false};
    std::atomic<int> refused{0};
    std::thread prober([&] {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        while (!done.load()) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED)
                ++refused;
            ::close(fd);
        }
    });
    asio::io_context context;
    // Each listener is kept, its socket moved aside: a prober that found the
    // name just before it went still meets a listening socket.
    std::vector<transport::platform::Listener> kept;
    kept.reserve(500);
    for (int round = 0; round < 500; ++round) {
        auto result = transport::platform::bind(context.get_executor(), {.folder = folder});
        ASSERT_TRUE(result.listener) << result.error.message();
        fs::rename(path, temp.path() / ("aside-" + std::to_string(round)));
        kept.push_back(std::move(*result.listener));
    }
    done = true;
    prober.join();
    EXPECT_EQ(refused.load(), 0);
    // Nothing of a bind is left beside the socket.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 0);
}

TEST(Transport, UntrustedFoldersAndSocketPathsStopTheEndpointWithOneLine) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> prepare;
    };
    const std::vector<Case> cases{
        {"open folder",
         [](const fs::path& folder) {
             // The mode is set by a chmod of its own, because the umask would narrow the one given
             // at creation.
             fs::create_directory(folder);
             ::chmod(folder.c_str(), 0755);
         }},
        {"linked folder",
         [](const fs::path& folder) {
             // The folder behind the link is private and in order, so the link itself is the only
             // thing to refuse.
             fs::create_directory(folder.string() + "-real");
             ::chmod((folder.string() + "-real").c_str(), 0700);
             fs::create_directory_symlink(folder.string() + "-real", folder);
         }},
        {"regular control.sock",
         [](const fs::path& folder) {
             fs::create_directory(folder);
             ::chmod(folder.c_str(), 0700);
             // The folder passes here; a plain file stands where the socket belongs, and it must
             // not be replaced.
             std::ofstream(folder / "control.sock") << "x";
         }},
    };
    for (const auto& c : cases) {
        AgentEndpoint endpoint;
        c.prepare(endpoint.folder);
        struct stat before {};
        ::lstat(endpoint.folder.c_str(), &before);
        // With a first retry after 10 ms, the 300 ms below would leave room for more lines if the
        // endpoint tried again. One line shows that it stopped.
        endpoint.start([](auto& e) { e.first_retry = std::chrono::milliseconds(10); });
        ASSERT_TRUE(endpoint.waitForLines(1)) << c.name;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(endpoint.lines(),
                  std::vector<std::string>{"Велко VPN agent endpoint unavailable: untrusted_local_endpoint"})
            << c.name;
        struct stat after {};
        ::lstat(endpoint.folder.c_str(), &after);
        EXPECT_EQ(before.st_mode, after.st_mode) << c.name;  // never repaired
        struct stat sock {};
        // lstat may well succeed, as in the case of the plain file, so the file type has to be
        // checked too.
        EXPECT_FALSE(::lstat(endpoint.socket().c_str(), &sock) == 0 && S_ISSOCK(sock.st_mode)) << c.name;
    }
}

TEST(Transport, InTheSharedTmpAnUntrustedFolderIsTriedAgainAndTheEndpointBindsOnceItIsGone) {
    AgentEndpoint endpoint;
    // Where another user made the name first (here: a folder open to others,
    // which fails the same check), then removes it.
    ::mkdir(endpoint.folder.c_str(), 0755);
    endpoint.start([](auto& e) {
        // This flag is what turns the final refusal of the test above into repeated tries.
        e.bind.shared = true;
        e.first_retry = std::chrono::milliseconds(10);
        e.longest_retry = std::chrono::milliseconds(40);
    });
    // Three lines prove that it keeps trying. The short retry times keep the wait small.
    ASSERT_TRUE(endpoint.waitForLines(3));
    for (const auto& line : endpoint.lines())
        EXPECT_EQ(line, "Велко VPN agent endpoint unavailable: untrusted_local_endpoint");
    // Removes an empty folder only and throws otherwise, so it also shows that the endpoint put
    // nothing into the folder it refused.
    fs::remove(endpoint.folder);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    struct stat info {};
    // info starts as zeros, which is no socket, so the assertion after the loop fails if the
    // deadline passed with nothing bound.
    while (!(::lstat(endpoint.socket().c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(S_ISSOCK(info.st_mode));
    ASSERT_EQ(::lstat(endpoint.folder.c_str(), &info), 0);
    // The old folder had 0755; this mode shows that the endpoint made a new one of its own.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST(Transport, AnEndpointInTmpMovesToTheRuntimeFolderOnceLogindMakesIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "a user of the test's own needs root";
    const kestrow_agent::testing::TestUser user(65000);
    // The user's folder under the runtime base, not yet as logind leaves it:
    // open to others, so no runtime folder for the user.
    const fs::path base = user.temp.path() / "user";
    const fs::path runtime = base / std::to_string(user.id);
    ASSERT_TRUE(user.own(runtime, 0755));
    const fs::path shared = "/tmp/velko-agent-" + std::to_string(user.id);
    // A folder left by an earlier run would decide the outcome, so it goes before the test and
    // again after it.
    fs::remove_all(shared);
    // Each number names the step that failed: 11 the starting folder, 12 never ready, 13 no answer
    // or moved too early, 14 the new folder not used, 15 the old socket still there, 16 no answer
    // at the new place or a line logged. Zero means all held.
    const int status = user.run([&] {
        ::setenv("VELKO_RUNTIME_BASE", base.c_str(), 1);
        namespace place = kestrow_agent::transport::platform;
        if (place::socket_folder() != shared) return 11;
        AgentEndpoint endpoint;
        endpoint.folder = shared;
        endpoint.start([](auto& e) { e.move_check = std::chrono::milliseconds(10); });
        // Kept now, because socket() follows endpoint.folder, which is changed further down.
        const fs::path tmpSocket = endpoint.socket();
        const std::string request = requestText(idNumber(1), R"({"operation":"status"})");
        if (!endpoint.waitUntilReady()) return 12;
        // Ten checks: a folder that fails logind's checks is no place to go.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (exchange(tmpSocket, request)["outcome"] != "observed" || fs::exists(runtime / "velko-agent")) return 13;
        // Logind's folder now; every new velko looks there.
        ::chmod(runtime.c_str(), 0700);
        // The endpoint is already running and is not told of this; the line only points the test's
        // own checks at the place where it should turn up.
        endpoint.folder = place::socket_folder();
        if (endpoint.folder != runtime / "velko-agent" || !endpoint.waitUntilReady()) return 14;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The new socket is ready before the old one has to be gone, so the removal is waited for
        // separately.
        while (fs::exists(fs::symlink_status(tmpSocket)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (fs::exists(fs::symlink_status(tmpSocket))) return 15;
        return exchange(endpoint.socket(), request)["outcome"] == "observed" && endpoint.lines().empty() ? 0 : 16;
    });
    fs::remove_all(shared);
    EXPECT_EQ(status, 0);
}

// A checkout or a home in deep folders puts the agent's folder at a path
// longer than a socket address holds: the endpoint binds there, its own
// client and the product's reach it.
TEST(Transport, AnEndpointAtAPathLongerThanASocketAddressHoldsAnswers) {
    AgentEndpoint endpoint;
    fs::path deep = endpoint.temp.path();
    while (deep.native().size() < 150) deep /= "a-folder-of-the-users-own";
    fs::create_directories(deep);
    endpoint.folder = deep / "agent";
    // A Linux socket address has 108 bytes for the path, which leaves 107 before the closing null
    // byte. The check makes sure the path really is too long for it.
    ASSERT_GT(endpoint.socket().native().size(), 107u);
    endpoint.start();
    ASSERT_TRUE(endpoint.waitUntilReady()) << (endpoint.lines().empty() ? "" : endpoint.lines().front());
    auto reply = exchange(endpoint.socket(), requestText(idNumber(1), R"({"operation":"status"})"));
    EXPECT_EQ(reply["outcome"], "observed");
    asio::io_context context;
    // The product's client takes the folder and not the socket's path.
    auto connection = platform::testing::runCoroutine(context, transport::platform::connect(endpoint.folder));
    EXPECT_TRUE(connection.socket) << connection.error.message();
    connection.socket.reset();
    EXPECT_TRUE(endpoint.lines().empty());
}

TEST(Transport, AStaleSocketIsReplaced) {
    AgentEndpoint endpoint;
    fs::create_directory(endpoint.folder);
    ::chmod(endpoint.folder.c_str(), 0700);
    {
        // A listener that died: its file stays, nobody answers.
        asio::io_context context;
        // This constructor binds and listens at once. Closing the acceptor does not delete the
        // file, which gives the leftover the test needs.
        asio::local::stream_protocol::acceptor dead(context, endpoint.socket().native());
        dead.close();
    }
    struct stat stale {};
    // Without the leftover file the test would pass on an ordinary first bind.
    ASSERT_EQ(::lstat(endpoint.socket().c_str(), &stale), 0);
    endpoint.start();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The file is there from the start, so its presence proves nothing; the recorded active socket
    // is what shows the new bind.
    while (!transport::platform::active_socket() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto reply = exchange(endpoint.socket(), requestText(idNumber(1), R"({"operation":"status"})"));
    EXPECT_EQ(reply["outcome"], "observed");
    EXPECT_TRUE(endpoint.lines().empty());
}

TEST(Transport, ASecondInstanceStopsAndTheFirstKeepsAnswering) {
    AgentEndpoint first;
    first.start();
    ASSERT_TRUE(first.waitUntilReady());
    struct stat before {};
    ::lstat(first.socket().c_str(), &before);

    // The second instance binds the same folder from another endpoint task.
    AgentEndpoint second;
    // Set before start(), so that both endpoints compete for one path.
    second.folder = first.folder;
    second.start();
    ASSERT_TRUE(second.waitForLines(1));
    EXPECT_EQ(second.lines(), std::vector<std::string>{"Велко VPN agent endpoint unavailable: agent_already_running"});
    second.stop();

    struct stat after {};
    ASSERT_EQ(::lstat(first.socket().c_str(), &after), 0);
    // The same inode means the second instance did not remove and rebind the file, even for a
    // moment.
    EXPECT_EQ(before.st_ino, after.st_ino);
    auto reply = exchange(first.socket(), requestText(idNumber(1), R"({"operation":"status"})"));
    EXPECT_EQ(reply["outcome"], "observed");
}

TEST(Transport, AFullBacklogCountsAsALiveEndpoint) {
    platform::testing::TempFolder temp;
    fs::path folder = temp.path() / "agent";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    fs::path path = folder / "control.sock";
    // A listener that never accepts, its backlog filled.
    asio::io_context context;
    asio::local::stream_protocol::acceptor busy(context);
    busy.open();
    busy.bind(path.native());
    // The smallest useful queue. The eight clients below are more than it holds, and nobody
    // accepts them.
    busy.listen(1);
    std::vector<std::unique_ptr<asio::local::stream_protocol::socket>> queued;
    for (int i = 0; i < 8; ++i) {
        auto socket = std::make_unique<asio::local::stream_protocol::socket>(context);
        socket->open();
        // Once the queue is full, a blocking connect would hang the test; a non-blocking one
        // returns an error, which is ignored.
        socket->non_blocking(true);
        std::error_code error;
        socket->connect(path.native(), error);
        // Kept open until the end: a closed client could give the impression of a listener with
        // room to spare.
        queued.push_back(std::move(socket));
    }
    auto result = transport::platform::bind(context.get_executor(), {.folder = folder});
    EXPECT_FALSE(result.listener);
    // A full queue refuses a new client much as a dead listener does, but here the owner is alive,
    // so its file must not be taken for stale.
    EXPECT_EQ(result.error, transport::make_error_code(transport::EndpointError::agent_already_running));
    EXPECT_TRUE(fs::exists(path));
}

TEST(Transport, CleanupLeavesANewerInstancesSocket) {
    platform::testing::TempFolder temp;
    fs::path folder = temp.path() / "agent";
    asio::io_context context;
    {
        auto result = transport::platform::bind(context.get_executor(), {.folder = folder});
        ASSERT_TRUE(result.listener);
        fs::path path = result.listener->record().path;
        // A newer instance replaced the file meanwhile.
        fs::remove(path);
        asio::local::stream_protocol::acceptor newer(context, path.native());
        // Noted before the cleanup, to tell the newer file from any other at the same path.
        auto newerInode = platform::socketFileIdentity(path.native())->inode;
        transport::platform::cleanup();
        // The second call finds no active socket and must leave the newer file alone as well.
        transport::platform::cleanup();
        EXPECT_FALSE(transport::platform::active_socket());
        ASSERT_TRUE(platform::socketFileIdentity(path.native()));
        EXPECT_EQ(platform::socketFileIdentity(path.native())->inode, newerInode);
        // Dropping the old listener leaves it too.
    }
    // Both listeners are gone by now. asio does not delete the file on close, so it is still here
    // unless the old listener's drop removed it.
    EXPECT_TRUE(fs::exists(folder / "control.sock"));
    // Our own socket is removed by cleanup, and cleanup after the drop does nothing.
    fs::remove(folder / "control.sock");
    auto result = transport::platform::bind(context.get_executor(), {.folder = folder});
    ASSERT_TRUE(result.listener);
    transport::platform::cleanup();
    EXPECT_FALSE(fs::exists(folder / "control.sock"));
}

// A peer of another user, run as a real process through setpriv: it
// connects, writes a whole valid request and reports what came back.
int runAsOtherUser(const fs::path& socket, const fs::path& report) {
    // The groups are cleared along with the ids, so no group of root's gives the peer access.
    std::vector<std::string> argv{
        "/usr/bin/setpriv", "--reuid=501",         "--regid=501",
        "--clear-groups",   VELKO_AGENT_TEST_PEER, "send",
        socket.string(),    report.string(),       requestText(idNumber(9), R"({"operation":"status"})")};
    // These pointers lead into argv's strings, so argv must not change or go away before the
    // spawn. The list has to end in a null pointer.
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // -1 stands for a peer that could not be started or was ended by a signal; otherwise it is the
    // peer's own exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Transport, APeerOfAnotherUserIsClosedSilentlyAndTheThirdIsLogged) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as uid 501";
    AgentEndpoint endpoint;
    endpoint.start();
    ASSERT_TRUE(endpoint.waitUntilReady());
    // Past the folder's mode, as a peer handed a way in would be: the uid
    // rule at accept is what stands then.
    ::chmod(endpoint.folder.c_str(), 0711);
    ::chmod(endpoint.socket().c_str(), 0777);
    ::chmod(endpoint.temp.path().c_str(), 0755);
    // Open to all, since the peer writes its report as uid 501 while the test reads it as root.
    fs::path reports = endpoint.temp.path() / "reports";
    fs::create_directory(reports);
    ::chmod(reports.c_str(), 0777);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        fs::path report = reports / ("report-" + std::to_string(attempt));
        ASSERT_EQ(runAsOtherUser(endpoint.socket(), report), 0) << attempt;
        std::ifstream in(report);
        // The extra parentheses keep this from being parsed as the declaration of a function.
        std::string text((std::istreambuf_iterator<char>(in)), {});
        // The connection is made and then closed with no reply, not even an error frame, although
        // the request was valid.
        EXPECT_EQ(text, "connected; received 0 bytes") << attempt;
    }
    ASSERT_TRUE(endpoint.waitForLines(1));
    // Three refusals give a single line, and it carries the number 3: the first two were not
    // logged.
    EXPECT_EQ(endpoint.lines(),
              std::vector<std::string>{"agent transport transient accept error (attempt 3): untrusted_local_endpoint"});
    EXPECT_TRUE(endpoint.host->requests().empty());
    // A trusted peer is still served afterwards.
    auto reply = exchange(endpoint.socket(), requestText(idNumber(1), R"({"operation":"status"})"));
    EXPECT_EQ(reply["outcome"], "observed");
}

TEST(Transport, TransientAcceptErrors) {
    EXPECT_TRUE(
        transport::is_transient(transport::make_error_code(transport::EndpointError::untrusted_local_endpoint)));
    EXPECT_TRUE(transport::is_transient(std::make_error_code(std::errc::connection_aborted)));
    // Running out of file descriptors is not counted as transient, unlike a single peer that was
    // refused or gave up.
    EXPECT_FALSE(transport::is_transient(std::make_error_code(std::errc::too_many_files_open)));
    // The error has a category of its own and still compares equal to the standard condition, so
    // callers can test for an address in use without knowing EndpointError.
    EXPECT_TRUE(transport::make_error_code(transport::EndpointError::agent_already_running) ==
                std::errc::address_in_use);
}

}  // namespace
