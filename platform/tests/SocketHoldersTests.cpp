#include "platform/SocketHolders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/PeerIdentity.h"
#include "platform/UniqueFd.h"
#include "platform/tests/ForkUnderPid.h"
#include "platform/tests/PassedDescriptor.h"
#include "platform/tests/TempFolder.h"

namespace {

using platform::HolderSource;
using platform::UniqueFd;

std::uint64_t inodeOf(int fd) {
    struct stat info {};
    ::fstat(fd, &info);
    return info.st_ino;
}

// A connected socket pair: the end the walks look for, its other end, and
// the first one's inode. Both invalid when no pair could be made.
struct Ends {
    UniqueFd mine, other;
    std::uint64_t inode = 0;
};

Ends connectedEnds() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
    Ends ends{UniqueFd(pair[0]), UniqueFd(pair[1])};
    ends.inode = inodeOf(ends.mine.get());
    return ends;
}

using platform::testing::receiveDescriptor;
using platform::testing::sendDescriptor;

// A forked process running `body`, ended and reaped when it goes away.
class Child {
public:
    explicit Child(const std::function<void()>& body) {
        pid_ = ::fork();
        if (pid_ == 0) {
            body();
            ::_exit(0);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Until the process is blocked in a system call (so a poll it makes is
// seen as one), generously.
void waitUntilBlocked(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
        std::string first;
        file >> first;
        if (!first.empty() && first != "running") return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool waitForever(int fd, bool withPoll) {
    if (withPoll) {
        pollfd entry{fd, POLLIN, 0};
        return ::poll(&entry, 1, -1) >= 0;
    }
    char byte;
    return ::read(fd, &byte, 1) >= 0;
}

}  // namespace

// The kernel's walk, skipped where this process may not load it.
class SocketHolders : public ::testing::Test {
protected:
    void SetUp() override {
        if (!holders.available()) GTEST_SKIP() << "this process may not load BPF (needs root)";
    }
    platform::SocketHolders& holders = platform::SocketHolders::shared();
};

TEST_F(SocketHolders, CountsDescriptorsCopiesElsewhereAndCopiesInFlight) {
    auto ends = connectedEnds();
    auto& mine = ends.mine;
    const auto inode = ends.inode;
    ASSERT_TRUE(mine.valid());

    auto own = holders.inProcess(::getpid(), inode);
    ASSERT_TRUE(own);
    ASSERT_EQ(own->size(), 1u);
    EXPECT_EQ(own->front().fd, mine.get());
    EXPECT_EQ(own->front().references, 1u);

    // A copy in another process: one more reference, not one more
    // descriptor here, and the other process among the holders.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    UniqueFd readyRead(ready[0]), readyWrite(ready[1]);
    Child keeper([&] {
        char byte = 'k';
        (void)!::write(ready[1], &byte, 1);
        ::pause();
    });
    char byte = 0;
    ASSERT_EQ(::read(readyRead.get(), &byte, 1), 1);
    own = holders.inProcess(::getpid(), inode);
    ASSERT_TRUE(own);
    ASSERT_EQ(own->size(), 1u);
    EXPECT_EQ(own->front().references, 2u);
    auto all = holders.everywhere(inode);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u);
    EXPECT_TRUE(std::any_of(all->begin(), all->end(), [&](const auto& d) { return d.process == keeper.pid(); }));
}

TEST_F(SocketHolders, ACopyInFlightIsAReferenceOfNoTable) {
    auto ends = connectedEnds();
    auto& mine = ends.mine;
    const auto inode = ends.inode;
    ASSERT_TRUE(mine.valid());
    int courier[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, courier), 0);
    UniqueFd sending(courier[0]), receiving(courier[1]);
    sendDescriptor(sending.get(), mine.get());
    auto own = holders.inProcess(::getpid(), inode);
    ASSERT_TRUE(own);
    ASSERT_EQ(own->size(), 1u);
    EXPECT_EQ(own->front().references, 2u);
    UniqueFd received(receiveDescriptor(receiving.get()));
    ASSERT_TRUE(received.valid());
    own = holders.inProcess(::getpid(), inode);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->size(), 2u);
    EXPECT_EQ(own->front().references, 2u);
}

// A process that holds the end at more descriptors than one read of the walk
// brings (a record cut between two reads), and once more far past them, must
// not hide a copy behind a read that came back full: the walk reads on until
// the kernel has ended it, and the sole-holder check still says no.
TEST_F(SocketHolders, AWalkOfManyReadsFindsEveryCopy) {
    auto ends = connectedEnds();
    auto& mine = ends.mine;
    const auto inode = ends.inode;
    ASSERT_TRUE(mine.valid());
    // 24 bytes for each: about three reads of the walk's buffer.
    constexpr int copies = 500;
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max < copies + 64) GTEST_SKIP() << "too few descriptors allowed";
    const int far = static_cast<int>(std::min<rlim_t>(files.rlim_max - 1, 20000));
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    UniqueFd readyRead(ready[0]), readyWrite(ready[1]);
    Child hoarder([&] {
        rlimit raised = files;
        raised.rlim_cur = raised.rlim_max;
        char byte = ::setrlimit(RLIMIT_NOFILE, &raised) == 0 ? 'k' : 'f';
        for (int i = 0; i < copies && byte == 'k'; ++i)
            if (::fcntl(mine.get(), F_DUPFD, 0) < 0) byte = 'f';
        if (::fcntl(mine.get(), F_DUPFD, far) != far) byte = 'f';
        (void)!::write(ready[1], &byte, 1);
        ::pause();
    });
    char byte = 0;
    ASSERT_EQ(::read(readyRead.get(), &byte, 1), 1);
    ASSERT_EQ(byte, 'k') << "the hoarder could not copy the end";

    // Its inherited descriptor, its copies, and the one far past them.
    const std::size_t held = copies + 2;
    auto theirs = holders.inProcess(hoarder.pid(), inode);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->size(), held);
    EXPECT_TRUE(std::any_of(theirs->begin(), theirs->end(), [&](const auto& d) { return d.fd == far; }));
    EXPECT_TRUE(std::all_of(theirs->begin(), theirs->end(),
                            [&](const auto& d) { return d.process == hoarder.pid() && d.references == held + 1; }));
    auto all = holders.everywhere(inode);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), held + 1);
    EXPECT_EQ(std::count_if(all->begin(), all->end(), [&](const auto& d) { return d.process == hoarder.pid(); }),
              static_cast<std::ptrdiff_t>(held));
    EXPECT_FALSE(platform::peerEndHeldOnlyBy(ends.other.get(), ::getpid()));
}

// Walks of several threads run at once, each for a socket of its own: none
// may find another's socket, nor miss its own, or a listener that checks
// several peers at once would judge one peer's end by another's holders.
// (A walk of the same table at the same time holds each file for a moment,
// so a count may read higher, never lower: that only sends a check the long
// way.)
TEST_F(SocketHolders, WalksOfThreadsAtOnceFindEachTheirOwnSocket) {
    constexpr int threads = 8;
    constexpr int rounds = 300;
    std::vector<std::future<int>> mistakes;
    for (int t = 0; t < threads; ++t) {
        mistakes.push_back(std::async(std::launch::async, [&holders = holders, t] {
            auto ends = connectedEnds();
            auto& mine = ends.mine;
            const auto inode = ends.inode;
            if (!mine.valid()) return rounds;
            // Every other thread also keeps a copy, so that its table and
            // its count differ from the others'.
            std::optional<UniqueFd> copy;
            if (t % 2 == 1) copy.emplace(::fcntl(mine.get(), F_DUPFD_CLOEXEC, 0));
            const std::size_t expected = copy ? 2 : 1;
            int wrong = 0;
            for (int r = 0; r < rounds; ++r) {
                auto own = holders.inProcess(::getpid(), inode);
                const bool right = own && own->size() == expected &&
                                   std::all_of(own->begin(), own->end(), [&](const auto& descriptor) {
                                       return descriptor.references >= expected &&
                                              (descriptor.fd == mine.get() || (copy && descriptor.fd == copy->get()));
                                   });
                if (!right) ++wrong;
            }
            return wrong;
        }));
    }
    for (auto& mistake : mistakes) EXPECT_EQ(mistake.get(), 0);
}

// The peer holds one end of a socket pair; the test holds the other and asks
// whether anybody but the peer holds the peer's end.
struct HolderCase {
    const char* name;
    bool peerPolls;     // the peer waits in poll on its end, else in read
    bool peerThreaded;  // the peer has a second thread
    enum { none, forkedChild, passedCopy, copyAndPollElsewhere } copy;
    bool alone;
    // The peer keeps running (as for the moment after its request) instead
    // of waiting in a call.
    bool peerRuns = false;
};

void PrintTo(const HolderCase& example, std::ostream* out) { *out << example.name; }

class PeerEndHolders : public ::testing::TestWithParam<std::tuple<HolderCase, HolderSource>> {};

TEST_P(PeerEndHolders, OnlyThePeerMayHoldItsEnd) {
    const auto& [example, source] = GetParam();
    int pair[2], courier[2], ready[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, courier), 0);
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    UniqueFd ours(pair[0]), readyRead(ready[0]);
    const int theirs = pair[1];

    // Another process that takes a copy passed to it and keeps it.
    std::optional<Child> receiver;
    if (example.copy == HolderCase::passedCopy) {
        receiver.emplace([&] {
            ::close(pair[0]);
            ::close(pair[1]);
            int copy = receiveDescriptor(courier[1]);
            char byte = copy >= 0 ? 'r' : 'x';
            (void)!::write(ready[1], &byte, 1);
            ::pause();
        });
    }
    // clang 14 cannot capture a structured binding, so the case comes by name.
    Child peer([&, &example = example] {
        // Its own group, so the test ends a child it forks with it.
        ::setpgid(0, 0);
        ::close(pair[0]);
        // Only the peer's own end of the test's connection to it is in
        // question; the courier is closed where it is not used.
        if (example.copy != HolderCase::passedCopy && example.copy != HolderCase::copyAndPollElsewhere) {
            ::close(courier[0]);
            ::close(courier[1]);
        }
        if (example.copy == HolderCase::forkedChild || example.copy == HolderCase::copyAndPollElsewhere) {
            if (::fork() == 0) {
                ::pause();
                ::_exit(0);
            }
        }
        if (example.copy == HolderCase::passedCopy) sendDescriptor(courier[0], theirs);
        if (example.peerThreaded) std::thread([] { ::pause(); }).detach();
        char byte = 'p';
        (void)!::write(ready[1], &byte, 1);
        if (example.peerRuns) {
            for (volatile std::uint64_t spins = 0;; spins = spins + 1) {}
        } else if (example.copy == HolderCase::copyAndPollElsewhere) {
            // Waits in poll, but on another socket, which nobody writes.
            waitForever(courier[1], true);
        } else {
            waitForever(theirs, example.peerPolls);
        }
    });
    ::close(pair[1]);
    ::close(ready[1]);
    const int expected = example.copy == HolderCase::passedCopy ? 2 : 1;
    for (int i = 0; i < expected; ++i) {
        char byte = 0;
        ASSERT_EQ(::read(readyRead.get(), &byte, 1), 1);
        ASSERT_NE(byte, 'x');
    }
    if (!example.peerRuns) waitUntilBlocked(peer.pid());
    // The kernel's tables count a copy that the peer itself passed to a
    // process outside its tree; /proc alone does not see it.
    if (source == HolderSource::automatic) platform::SocketHolders::shared();
    const bool seen = source == HolderSource::automatic || example.copy != HolderCase::passedCopy;
    EXPECT_EQ(platform::peerEndHeldOnlyBy(ours.get(), peer.pid(), source), example.alone || !seen);
    ::close(courier[0]);
    ::close(courier[1]);
    // The forked grandchild of the peer is ended with the peer's group.
    ::kill(-peer.pid(), SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerEndHolders,
    ::testing::Combine(
        ::testing::Values(HolderCase{"aloneInRead", false, false, HolderCase::none, true},
                          HolderCase{"aloneInPoll", true, false, HolderCase::none, true},
                          HolderCase{"aloneWithThreads", true, true, HolderCase::none, true},
                          HolderCase{"forkedChildKeepsIt", false, false, HolderCase::forkedChild, false},
                          HolderCase{"forkedChildWhilePeerPolls", true, false, HolderCase::forkedChild, false},
                          HolderCase{"forkedChildWithThreads", true, true, HolderCase::forkedChild, false},
                          HolderCase{"copyPassedToAnotherProcess", true, false, HolderCase::passedCopy, false},
                          HolderCase{"copyElsewhereWhilePeerPollsAnother", true, false,
                                     HolderCase::copyAndPollElsewhere, false},
                          HolderCase{"aloneWhileRunning", false, false, HolderCase::none, true, true},
                          HolderCase{"copyPassedWhilePeerRuns", false, false, HolderCase::passedCopy, false, true}),
        ::testing::Values(HolderSource::automatic, HolderSource::procfs)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == HolderSource::automatic ? "Automatic" : "Procfs");
    });

// The check keeps a diagnostics socket per thread, which sees only the
// sockets of the network namespace it was made in: a thread that moved to
// another namespace still finds the ends of the sockets made there.
TEST(PeerEndHolders, AThreadThatMovedToAnotherNetworkStillFindsThePeersEnd) {
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    std::optional<bool> before, after;
    bool moved = false;
    // A thread of its own, so that the test process stays in its network.
    std::thread([&] {
        auto heldAlone = [] {
            int ends[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
            UniqueFd ours(ends[0]), theirs(ends[1]);
            return platform::peerEndHeldOnlyBy(ours.get(), ::getpid());
        };
        before = heldAlone();
        moved = ::unshare(CLONE_NEWNET) == 0;
        if (moved) after = heldAlone();
    }).join();
    if (!moved) GTEST_SKIP() << "cannot make a network namespace";
    EXPECT_EQ(before, true);
    EXPECT_EQ(after, true);
}

// A peer holding two connections with this process, the first kept under a
// descriptor that would survive an exec: while this process holds the
// first, it counts against the peer; once this process has left it (the
// peer has yet to close its end), it is no connection of anyone's and does
// not, however soon the peer closes it.
TEST(PeerEndHolders, AConnectionThisProcessLeftNoLongerCountsAgainstThePeer) {
    platform::testing::TempFolder folder;
    const auto path = (folder / "peer.sock").string();
    const sockaddr_un address = [&] {
        sockaddr_un made{};
        made.sun_family = AF_UNIX;
        std::strncpy(made.sun_path, path.c_str(), sizeof made.sun_path - 1);
        return made;
    }();
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    UniqueFd readyRead(ready[0]), readyWrite(ready[1]);
    Child peer([&] {
        UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listening.get(), 4) != 0)
            ::_exit(1);
        char byte = 'l';
        (void)!::write(ready[1], &byte, 1);
        const int leftover = ::accept(listening.get(), nullptr, nullptr);
        const int own = ::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC);
        byte = leftover >= 0 && own >= 0 ? 'a' : 'x';
        (void)!::write(ready[1], &byte, 1);
        for (;;) ::pause();
    });
    char byte = 0;
    ASSERT_EQ(::read(readyRead.get(), &byte, 1), 1);
    const auto connect = [&] {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        return fd;
    };
    UniqueFd first = connect();
    UniqueFd second = connect();
    ASSERT_EQ(::read(readyRead.get(), &byte, 1), 1);
    ASSERT_EQ(byte, 'a');
    EXPECT_FALSE(platform::peerEndHeldOnlyBy(second.get(), peer.pid()));
    first.reset();
    EXPECT_TRUE(platform::peerEndHeldOnlyBy(second.get(), peer.pid()));
}

// A peer that connected, handed its end to a process of its user and left:
// its pid, given again to a process that holds that end, names another
// process. Nobody may read the reply off a connection whose peer is gone.
TEST(PeerEndHolders, APidGivenAgainToAProcessHoldingTheEndIsNotThePeer) {
    if (::geteuid() != 0) GTEST_SKIP() << "choosing a child's pid needs root";
    platform::testing::TempFolder folder;
    const std::string path = (folder / "peer.sock").string();
    UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening.get(), 4), 0);
    int courier[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, courier), 0);
    UniqueFd sending(courier[0]), receiving(courier[1]);

    // The peer waits alone on its end until told to hand it over.
    const pid_t peer = ::fork();
    if (peer == 0) {
        UniqueFd end(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(end.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
        char go = 0;
        if (::read(sending.get(), &go, 1) != 1) ::_exit(2);
        sendDescriptor(sending.get(), end.get());
        ::_exit(0);
    }
    ASSERT_GT(peer, 1);
    UniqueFd ours(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(ours.valid());
    waitUntilBlocked(peer);
    // A listener's look, taken at accept and carried to the check.
    auto look = platform::ConnectedPeer::look(ours.get());
    ASSERT_TRUE(look);
    // Checked while it runs (the check may keep what it read of it)...
    for (auto source : {HolderSource::automatic, HolderSource::procfs}) {
        EXPECT_TRUE(platform::peerEndHeldOnlyBy(ours.get(), peer, source));
        EXPECT_TRUE(platform::peerEndHeldOnlyBy(ours.get(), *look, source));
    }
    // ...then it hands its end over and leaves.
    ASSERT_EQ(::write(receiving.get(), "g", 1), 1);
    UniqueFd theirs(receiveDescriptor(receiving.get()));
    ASSERT_TRUE(theirs.valid());
    int status = 0;
    ASSERT_EQ(::waitpid(peer, &status, 0), peer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The peer's pid, now free, goes to a process that keeps the end.
    const pid_t heir = platform::testing::forkUnderPid(peer);
    if (heir == 0) {
        waitForever(theirs.get(), false);
        ::_exit(0);
    }
    if (heir < 0) GTEST_SKIP() << "the peer's pid was taken before it could be given again";
    theirs.reset();
    waitUntilBlocked(heir);
    for (auto source : {HolderSource::automatic, HolderSource::procfs}) {
        EXPECT_FALSE(platform::peerEndHeldOnlyBy(ours.get(), peer, source))
            << (source == HolderSource::automatic ? "automatic" : "procfs");
        EXPECT_FALSE(platform::peerEndHeldOnlyBy(ours.get(), *look, source))
            << "the look, " << (source == HolderSource::automatic ? "automatic" : "procfs");
    }
    // Nor does the look pass as the peer any longer.
    EXPECT_FALSE(look->stillRuns());
    ::kill(heir, SIGKILL);
    ::waitpid(heir, nullptr, 0);
}

namespace {

// Whether the check finds the peer's end held by the peer alone, the peer
// being a child waiting in read on its end and, when `shared`, with a child
// of its own (of the same user) that keeps a copy of it.
std::optional<bool> heldAloneWhileWaiting(bool shared) {
    int pair[2], ready[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
    if (::pipe2(ready, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd ours(pair[0]), theirs(pair[1]), readyRead(ready[0]), readyWrite(ready[1]);
    Child peer([&] {
        ::setpgid(0, 0);
        ours.reset();
        if (shared && ::fork() == 0) {
            ::pause();
            ::_exit(0);
        }
        char byte = 'p';
        (void)!::write(readyWrite.get(), &byte, 1);
        waitForever(theirs.get(), false);
    });
    theirs.reset();
    readyWrite.reset();
    char byte = 0;
    if (::read(readyRead.get(), &byte, 1) != 1) return std::nullopt;
    waitUntilBlocked(peer.pid());
    const bool alone = platform::peerEndHeldOnlyBy(ours.get(), peer.pid());
    ::kill(-peer.pid(), SIGKILL);
    return alone;
}

// In a process where nothing loaded the kernel's walk yet: its load is held
// back while the checks run, then let go. The exit code names the first
// answer that was wrong.
int checkWhileTheWalkLoads() {
    std::promise<void> letGo;
    std::shared_future<void> released = letGo.get_future().share();
    platform::SocketHolders::loadInBackground([released] { released.wait(); });
    if (platform::SocketHolders::unlessLoading() != nullptr) return 10;
    if (heldAloneWhileWaiting(false) != true) return 11;
    if (heldAloneWhileWaiting(true) != false) return 12;
    // Still loading all along, so /proc gave both answers.
    if (platform::SocketHolders::unlessLoading() != nullptr) return 13;
    letGo.set_value();
    // Once loaded, the kernel's walk (where it may load) says the same.
    auto& loaded = platform::SocketHolders::shared();
    if (platform::SocketHolders::unlessLoading() != &loaded) return 14;
    if (heldAloneWhileWaiting(false) != true) return 15;
    if (heldAloneWhileWaiting(true) != false) return 16;
    return 0;
}

}  // namespace

// A listener starts the walk's load and serves at once: a copy of the
// peer's end elsewhere is refused while the load runs, and an end of the
// peer's own accepted.
TEST(PeerEndHolders, WhileTheKernelWalkLoadsTheAnswerIsTheSame) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(::_exit(checkWhileTheWalkLoads()), ::testing::ExitedWithCode(0), "");
}

// As on the helper socket: the peer passes its end to a process outside its
// tree, then writes its request and waits for the reply; the check runs
// once the request is read, before any reply, whatever the peer is doing by
// then (still running towards its wait, or waiting in poll or in read).
TEST(PeerEndHolders, ACopyPassedOnBeforeTheRequestIsRefusedOnceTheRequestIsRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "counting a copy outside the peer's tree reads the kernel's tables";
    platform::SocketHolders::shared();
    for (bool polls : {true, false}) {
        for (int round = 0; round < 3; ++round) {
            int pair[2], courier[2], ready[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, courier), 0);
            ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
            UniqueFd ours(pair[0]), readyRead(ready[0]);
            Child receiver([&] {
                ::close(pair[0]);
                ::close(pair[1]);
                const int copy = receiveDescriptor(courier[1]);
                char byte = copy >= 0 ? 'r' : 'x';
                (void)!::write(ready[1], &byte, 1);
                ::pause();
            });
            Child peer([&] {
                ::close(pair[0]);
                ::close(courier[1]);
                sendDescriptor(courier[0], pair[1]);
                ::close(courier[0]);
                const char request[] = "status";
                if (::write(pair[1], request, sizeof request) != static_cast<ssize_t>(sizeof request)) ::_exit(1);
                waitForever(pair[1], polls);
            });
            ::close(pair[1]);
            ::close(courier[0]);
            ::close(courier[1]);
            ::close(ready[1]);
            char byte = 0;
            ASSERT_EQ(::read(readyRead.get(), &byte, 1), 1);
            ASSERT_EQ(byte, 'r');
            char request[7] = {};
            ASSERT_EQ(::recv(ours.get(), request, sizeof request, MSG_WAITALL), static_cast<ssize_t>(sizeof request));
            EXPECT_FALSE(platform::peerEndHeldOnlyBy(ours.get(), peer.pid())) << (polls ? "poll" : "read") << round;
        }
    }
}
