#include "platform/FramedSocket.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/tests/TempFolder.h"

namespace {

using namespace std::chrono_literals;
using platform::Deadline;
using platform::FramedSocketError;
using platform::FramedSocketFailure;
using platform::testing::TempFolder;

FramedSocketFailure failureOf(const std::function<void()>& call, std::string* cause = nullptr) {
    try {
        call();
    } catch (const FramedSocketError& error) {
        if (cause != nullptr) *cause = error.cause();
        return error.failure();
    }
    ADD_FAILURE() << "no failure";
    return FramedSocketFailure::invalidMessage;
}

std::string prefix(std::uint32_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
            static_cast<char>(length)};
}

struct Pair {
    platform::UniqueFd a, b;
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
    void raw(const std::string& bytes) const {
        ASSERT_EQ(::send(a.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
};

// Records what a listener logs.
struct LogBook {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<FramedSocketFailure, std::string>> entries;

    platform::FramedListener::Log sink() {
        return [this](const FramedSocketError& error) {
            std::lock_guard lock(mutex);
            entries.emplace_back(error.failure(), error.cause());
            changed.notify_all();
        };
    }
    // Waits (generously) for an entry whose cause holds `text`.
    bool waitFor(const std::string& text) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] {
            for (const auto& entry : entries) {
                if (entry.second.find(text) != std::string::npos) return true;
            }
            return false;
        });
    }
};

platform::FramedListenerOptions optionsFor(const std::filesystem::path& path) {
    platform::FramedListenerOptions options;
    options.path = path;
    options.peerUid = ::geteuid();
    return options;
}

// An echo listener that prefixes its answer.
platform::FramedListener::Handler echo(std::atomic<int>* calls = nullptr) {
    return [calls](const platform::FramedRequest& request) -> std::optional<std::string> {
        if (calls != nullptr) ++*calls;
        if (request.body == "silent") return std::nullopt;
        if (request.body == "throw") throw std::runtime_error("handler refused");
        return "echo:" + request.body;
    };
}

std::string call(const std::filesystem::path& path, const std::string& body, Deadline deadline = Deadline::after(20s)) {
    auto fd = platform::connectUnixSocket(path.native(), deadline);
    platform::writeFrame(fd.get(), body, deadline);
    return platform::readFrame(fd.get(), deadline);
}

// Whether the peer closes `fd` (a read of 0 bytes) before the deadline; a
// byte more or a deadline passed is no.
bool closedBefore(int fd, const Deadline& deadline) {
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, deadline.remainingMilliseconds());
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        char byte = 0;
        return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    }
}

}  // namespace

TEST(FramedSocket, FramesHoldToTheLimitTheCallerSets) {
    Pair pair;
    platform::writeFrame(pair.a.get(), std::string(16, 'x'), Deadline::after(5s), 16);
    EXPECT_EQ(platform::readFrame(pair.b.get(), Deadline::after(5s), 16), std::string(16, 'x'));
    EXPECT_EQ(failureOf([&] { platform::writeFrame(pair.a.get(), std::string(17, 'x'), Deadline::after(5s), 16); }),
              FramedSocketFailure::tooLarge);
    EXPECT_EQ(failureOf([&] { platform::writeFrame(pair.a.get(), "", Deadline::after(5s), 16); }),
              FramedSocketFailure::tooLarge);
    // A length over the limit is refused before the body is read.
    pair.raw(prefix(17) + "rest");
    EXPECT_EQ(failureOf([&] { platform::readFrame(pair.b.get(), Deadline::after(5s), 16); }),
              FramedSocketFailure::tooLarge);
    char left[8];
    EXPECT_EQ(::recv(pair.b.get(), left, sizeof left, MSG_DONTWAIT), 4);
}

TEST(FramedSocket, OneDeadlineCoversTheWholeFrame) {
    // Every byte arrives well within a second of the one before, so a
    // timeout per receive call would never fire; the frame as a whole is late.
    Pair pair;
    std::string frame = prefix(10) + "0123456789";
    std::thread dripper([&] {
        for (char c : frame) {
            if (::send(pair.a.get(), &c, 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(150ms);
        }
    });
    std::string cause;
    EXPECT_EQ(failureOf([&] { platform::readFrame(pair.b.get(), Deadline::after(700ms)); }, &cause),
              FramedSocketFailure::unavailable);
    EXPECT_NE(cause.find("deadline"), std::string::npos) << cause;
    dripper.join();

    // The socket's own receive timeout gives the same one deadline.
    Pair quiet;
    platform::setSocketTimeouts(quiet.b.get(), 300ms);
    quiet.raw(prefix(10) + "01234");
    EXPECT_EQ(failureOf([&] { platform::readFrame(quiet.b.get(), platform::receiveDeadlineOf(quiet.b.get())); }),
              FramedSocketFailure::unavailable);
}

TEST(FramedSocket, FailuresCarryTheirCause) {
    TempFolder folder;
    std::string cause;
    EXPECT_EQ(
        failureOf([&] { platform::connectUnixSocket((folder / "absent.sock").native(), Deadline::after(5s)); }, &cause),
        FramedSocketFailure::unavailable);
    EXPECT_NE(cause.find("connect"), std::string::npos) << cause;
    EXPECT_EQ(failureOf([&] { platform::connectUnixSocket("relative.sock", Deadline::after(5s)); }),
              FramedSocketFailure::invalidMessage);
    EXPECT_EQ(failureOf([&] { platform::unixSocketAddress("/" + std::string(200, 'a')); }),
              FramedSocketFailure::invalidMessage);
    Pair pair;
    pair.raw(prefix(10) + "abc");
    pair.a.reset();
    EXPECT_EQ(failureOf([&] { platform::readFrame(pair.b.get(), Deadline::after(5s)); }, &cause),
              FramedSocketFailure::unavailable);
    EXPECT_NE(cause.find("3 of 10"), std::string::npos) << cause;
}

TEST(FramedListener, AnswersEachRequestAndClosesOnRefusal) {
    TempFolder folder;
    LogBook log;
    platform::FramedListener listener(optionsFor(folder / "echo.sock"), echo(), log.sink());
    EXPECT_EQ(call(folder / "echo.sock", "hello"), "echo:hello");
    for (std::string refused : {"silent", "throw"}) {
        EXPECT_EQ(failureOf([&] { call(folder / "echo.sock", refused); }), FramedSocketFailure::unavailable);
    }
    EXPECT_TRUE(log.waitFor("handler refused"));
}

// A kept connection carries request after request, each handed what the
// handler carried from the one before; a refusal closes it, an idle one
// closes quietly when its time runs out, and stop() waits for neither.
TEST(FramedListener, KeepsAnAnsweredConnectionForTheNextRequest) {
    TempFolder folder;
    LogBook log;
    auto options = optionsFor(folder / "kept.sock");
    options.keptFor = 2s;
    platform::FramedListener listener(
        options,
        [](const platform::FramedRequest& request) -> std::optional<std::string> {
            if (request.body == "silent") return std::nullopt;
            auto seen = request.carried ? *static_cast<std::string*>(request.carried.get()) : std::string("-");
            request.carried = std::make_shared<std::string>(request.body);
            return std::to_string(request.answered) + ":" + seen;
        },
        log.sink());
    const auto deadline = Deadline::after(20s);
    auto fd = platform::connectUnixSocket(options.path.native(), deadline);
    const auto ask = [&](int on, const std::string& body) {
        platform::writeFrame(on, body, deadline);
        return platform::readFrame(on, deadline);
    };
    EXPECT_EQ(ask(fd.get(), "a"), "0:-");
    EXPECT_EQ(ask(fd.get(), "b"), "1:a");
    EXPECT_EQ(ask(fd.get(), "c"), "2:b");
    EXPECT_EQ(failureOf([&] { ask(fd.get(), "silent"); }), FramedSocketFailure::unavailable);
    EXPECT_EQ(failureOf([&] { ask(fd.get(), "d"); }), FramedSocketFailure::unavailable);

    // Left idle past its time: closed, and nothing logged for it.
    auto idle = platform::connectUnixSocket(options.path.native(), deadline);
    EXPECT_EQ(ask(idle.get(), "a"), "0:-");
    EXPECT_TRUE(closedBefore(idle.get(), Deadline::after(60s)));
    {
        std::lock_guard lock(log.mutex);
        EXPECT_TRUE(log.entries.empty()) << log.entries.front().second;
    }
    auto waiting = platform::connectUnixSocket(options.path.native(), deadline);
    EXPECT_EQ(ask(waiting.get(), "a"), "0:-");
    // Well before the kept connection's time would run out.
    const auto stopping = std::chrono::steady_clock::now();
    listener.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1500ms);
    EXPECT_TRUE(closedBefore(waiting.get(), Deadline::after(60s)));
}

// A stop that comes at any moment of an answer on a kept connection closes
// that connection: before the handler returns, while its reply goes out,
// as it is handed back to wait for the next request, and after.
TEST(FramedListener, StopClosesAConnectionAnsweredAtAnyMomentOfItsStop) {
    TempFolder folder;
    for (int round = 0; round < 120; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto options = optionsFor(folder / "kept.sock");
        options.keptFor = 60s;
        // Where the handler is when the stop begins: it holds its answer
        // until the stop has taken the socket file (0), for a moment that
        // grows with the round (1), or answers at once and the stop follows
        // the reply by a moment (2).
        const int phase = round % 3;
        const auto moment = std::chrono::microseconds(round * 20);
        std::atomic<bool> entered{false};
        platform::FramedListener listener(options,
                                          [&](const platform::FramedRequest&) -> std::optional<std::string> {
                                              entered = true;
                                              if (phase == 0) {
                                                  const auto deadline = Deadline::after(60s);
                                                  while (std::filesystem::exists(options.path) && !deadline.expired())
                                                      std::this_thread::sleep_for(100us);
                                              } else if (phase == 1) {
                                                  std::this_thread::sleep_for(moment);
                                              }
                                              return std::string("answer");
                                          },
                                          {});
        const auto deadline = Deadline::after(60s);
        auto fd = platform::connectUnixSocket(options.path.native(), deadline);
        platform::writeFrame(fd.get(), "ask", deadline);
        std::thread stopper;
        if (phase == 2) {
            EXPECT_EQ(platform::readFrame(fd.get(), deadline), "answer");
            std::this_thread::sleep_for(moment);
            listener.stop();
        } else {
            while (!entered && !deadline.expired()) std::this_thread::sleep_for(100us);
            stopper = std::thread([&] { listener.stop(); });
            EXPECT_EQ(platform::readFrame(fd.get(), deadline), "answer");
        }
        const bool closed = closedBefore(fd.get(), deadline);
        if (stopper.joinable()) stopper.join();
        ASSERT_TRUE(closed);
    }
}

TEST(FramedListener, NeverTakesThePathOfALiveListener) {
    TempFolder folder;
    auto path = folder / "svc.sock";
    platform::FramedListener first(optionsFor(path), echo());
    EXPECT_EQ(failureOf([&] { platform::FramedListener second(optionsFor(path), echo()); }),
              FramedSocketFailure::unavailable);
    // The first one still owns its path and answers.
    EXPECT_EQ(call(path, "still"), "echo:still");

    // A file that is not a socket is never replaced.
    std::ofstream(folder / "file.sock") << "data";
    EXPECT_EQ(failureOf([&] { platform::FramedListener(optionsFor(folder / "file.sock"), echo()); }),
              FramedSocketFailure::invalidMessage);
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "file.sock"));
}

TEST(FramedListener, ReplacesOnlyAStaleSocketAndRemovesOnlyItsOwn) {
    TempFolder folder;
    auto path = folder / "svc.sock";
    {
        // A listener that died without removing its socket.
        platform::UniqueFd dead(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        auto address = platform::unixSocketAddress(path.native());
        ASSERT_EQ(::bind(dead.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    auto first = std::make_unique<platform::FramedListener>(optionsFor(path), echo());
    EXPECT_EQ(call(path, "a"), "echo:a");

    // A successor takes the path (its installer removed the old file); when
    // the first listener stops, the successor's socket stays.
    std::filesystem::remove(path);
    platform::FramedListener successor(optionsFor(path), echo());
    first->stop();
    first.reset();
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(call(path, "b"), "echo:b");
    successor.stop();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FramedListener, SlowPeersDelayNoHonestCall) {
    TempFolder folder;
    auto path = folder / "svc.sock";
    auto options = optionsFor(path);
    options.frameTimeout = 4s;
    options.workers = 1;  // even one worker is not held by peers still sending
    LogBook log;
    platform::FramedListener listener(options, echo(), log.sink());

    std::atomic<bool> done{false};
    std::atomic<int> dripping{0};
    std::vector<std::thread> drippers;
    for (int i = 0; i < 4; ++i) {
        drippers.emplace_back([&] {
            auto fd = platform::connectUnixSocket(path.native(), Deadline::after(60s));
            std::string frame = prefix(100) + std::string(100, 'd');
            for (std::size_t at = 0; at < frame.size(); ++at) {
                if (done || ::send(fd.get(), &frame[at], 1, MSG_NOSIGNAL) != 1) return;
                if (at == 0) ++dripping;
                for (int t = 0; t < 25 && !done; ++t) std::this_thread::sleep_for(100ms);
            }
        });
    }
    // Every dripper is connected and has begun its frame, so each stands
    // before the honest call in the listener's backlog.
    const auto started = Deadline::after(60s);
    while (dripping < 4 && !started.expired()) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(dripping, 4);
    // The honest call completes within its own deadline, well before the
    // drippers' frames would have.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call(path, "honest", Deadline::after(3s)), "echo:honest");
    // And the drippers are cut off by the frame deadline.
    EXPECT_TRUE(log.waitFor("did not arrive before its deadline"));
    done = true;
    for (auto& t : drippers) t.join();
}

TEST(FramedListener, BoundsTheConnectionsOpenAtOnce) {
    TempFolder folder;
    auto path = folder / "svc.sock";
    auto options = optionsFor(path);
    options.maximumConnections = 2;
    options.frameTimeout = 2s;
    LogBook log;
    platform::FramedListener listener(options, echo(), log.sink());
    auto idle1 = platform::connectUnixSocket(path.native(), Deadline::after(5s));
    auto idle2 = platform::connectUnixSocket(path.native(), Deadline::after(5s));
    // Wait until the two idle ones are counted, then one more is closed at once.
    std::string refused;
    for (int i = 0; i < 200; ++i) {
        try {
            call(path, "third", Deadline::after(5s));
        } catch (const FramedSocketError& error) {
            refused = error.cause();
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(refused.empty());
    EXPECT_TRUE(log.waitFor("are open"));
    // Once the idle ones run out of time, the slots are free again.
    EXPECT_TRUE(log.waitFor("did not arrive before its deadline"));
    std::string answer;
    for (int i = 0; i < 100 && answer.empty(); ++i) {
        try {
            answer = call(path, "later", Deadline::after(5s));
        } catch (const FramedSocketError&) {
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_EQ(answer, "echo:later");
}

TEST(FramedListener, RefusesAPeerOfAnotherUserBeforeReadingIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    TempFolder folder;
    std::filesystem::permissions(folder.path(), std::filesystem::perms(0755));
    auto path = folder / "svc.sock";
    std::atomic<int> calls{0};
    LogBook log;
    platform::FramedListener listener(optionsFor(path), echo(&calls), log.sink());

    // A real process of uid 501 (a copy of this executable acting as a peer
    // probe) that connects and sends a request.
    auto probe = folder / "probe";
    std::filesystem::copy_file("/proc/self/exe", probe);
    std::filesystem::permissions(probe, std::filesystem::perms(0755));
    std::vector<std::string> variables{"VELKO_PEER_PROBE=" + path.string(), "VELKO_PEER_PROBE_BODY=hello"};
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        const char* argv[] = {"/usr/bin/setpriv", "--reuid=501", "--regid=501",
                              "--clear-groups",   probe.c_str(), nullptr};
        ::execve(argv[0], const_cast<char* const*>(argv), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The probe exits 0 on a close without a reply, or 4 when the close came
    // before it could even send.
    EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 4)) << status;
    EXPECT_TRUE(log.waitFor("runs as uid 501"));
    EXPECT_EQ(calls.load(), 0);
    // The listener's own user is still served.
    EXPECT_EQ(call(path, "own"), "echo:own");
}

TEST(FramedListener, TellsWhichProcessWroteTheRequest) {
    TempFolder folder;
    auto path = folder / "svc.sock";
    std::mutex mutex;
    std::vector<pid_t> writers;
    platform::FramedListener listener(optionsFor(path), [&](const platform::FramedRequest& request) {
        std::lock_guard lock(mutex);
        writers.push_back(request.writer);
        return std::optional<std::string>("ok");
    });
    // A client learns the writer of a reply the same way.
    pid_t writer = -1;
    auto fd = platform::connectUnixSocket(path.native(), Deadline::after(20s));
    platform::writeFrame(fd.get(), "mine", Deadline::after(20s));
    EXPECT_EQ(platform::readFrame(fd.get(), Deadline::after(20s), platform::defaultMaximumFrame, &writer), "ok");
    EXPECT_EQ(writer, ::getpid());
    std::lock_guard lock(mutex);
    EXPECT_EQ(writers, (std::vector<pid_t>{::getpid()}));
}
