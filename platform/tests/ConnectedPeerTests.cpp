#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>

#include "platform/FramedSocket.h"
#include "platform/PeerIdentity.h"
#include "platform/UniqueFd.h"
#include "platform/tests/TempFolder.h"

namespace {

using platform::ConnectedPeer;
using platform::UniqueFd;

// What the child does before it (or a child of its own) connects again.
enum class Step : char {
    connect = 'c',
    // unshare(CLONE_NEWUSER), then connect.
    leaveUserNamespace = 'u',
    // unshare(CLONE_NEWPID); the first process of the new namespace connects.
    connectFromANewPidNamespace = 'p',
};

// A forked process of this user that connects to a listening socket once
// for each step it is given, and keeps every connection open while it runs.
class Connector {
public:
    explicit Connector(const std::string& path) : address_(platform::unixSocketAddress(path)) {
        if (::pipe2(orders_, O_CLOEXEC) != 0 || ::pipe2(answers_, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) run();
        ::close(orders_[0]);
        ::close(answers_[1]);
    }
    ~Connector() {
        ::close(orders_[1]);
        ::close(answers_[0]);
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    // Whether the step was done and its connection made.
    bool take(Step step) {
        if (pid_ <= 0) return false;
        const char order = static_cast<char>(step);
        char answer = 0;
        return ::write(orders_[1], &order, 1) == 1 && ::read(answers_[0], &answer, 1) == 1 && answer == 'y';
    }

private:
    // Only what a child of fork may do in a threaded process.
    [[noreturn]] void run() {
        ::close(orders_[1]);
        ::close(answers_[0]);
        const auto connectOnce = [&] {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            return fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) == 0;
        };
        // Ends the new namespace's process once this one ends.
        int inner[2];
        if (::pipe(inner) != 0) ::_exit(2);
        char order = 0;
        while (::read(orders_[0], &order, 1) == 1) {
            bool done = false;
            switch (static_cast<Step>(order)) {
                case Step::connect:
                    done = connectOnce();
                    break;
                case Step::leaveUserNamespace:
                    done = ::unshare(CLONE_NEWUSER) == 0 && connectOnce();
                    break;
                case Step::connectFromANewPidNamespace: {
                    if (::unshare(CLONE_NEWPID) != 0) break;
                    const pid_t first = ::fork();
                    if (first == 0) {
                        const char answer = connectOnce() ? 'y' : 'n';
                        if (::write(answers_[1], &answer, 1) != 1) ::_exit(2);
                        char ignored = 0;
                        ::close(inner[1]);
                        while (::read(inner[0], &ignored, 1) > 0) {}
                        ::_exit(0);
                    }
                    // Its process answers for it.
                    if (first > 0) continue;
                    break;
                }
            }
            const char answer = done ? 'y' : 'n';
            if (::write(answers_[1], &answer, 1) != 1) break;
        }
        ::_exit(0);
    }

    const sockaddr_un address_;
    pid_t pid_ = -1;
    int orders_[2] = {-1, -1};
    int answers_[2] = {-1, -1};
};

class ConnectedPeerLook : public ::testing::Test {
protected:
    void SetUp() override {
        listening_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_un address = platform::unixSocketAddress(path_);
        ASSERT_EQ(::bind(listening_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listening_.get(), 8), 0);
    }

    // The listener's look at the next connection.
    std::optional<ConnectedPeer> lookAtNext() {
        UniqueFd connection(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) return std::nullopt;
        return ConnectedPeer::look(connection.get(), ::getuid());
    }

    platform::testing::TempFolder folder_;
    const std::string path_ = (folder_ / "peer.sock").string();
    UniqueFd listening_;
    Connector connector_{path_};
};

// A look reads a process's pid namespace once, since no process leaves its
// own. Its user namespace it may leave at any time, so a process looked at
// before is still refused once it has.
TEST_F(ConnectedPeerLook, AProcessSeenBeforeIsRefusedOnceItLeftItsUserNamespace) {
    ASSERT_TRUE(connector_.take(Step::connect));
    ASSERT_TRUE(lookAtNext().has_value());
    ASSERT_TRUE(connector_.take(Step::connect));
    ASSERT_TRUE(lookAtNext().has_value()) << "the same process, looked at again";
    if (!connector_.take(Step::leaveUserNamespace)) GTEST_SKIP() << "this system makes no user namespace";
    EXPECT_FALSE(lookAtNext().has_value()) << "taken for a process in this process's own user namespace";
}

// What a look remembers of a process's pid namespace is that process's
// alone: the first process of a pid namespace its parent made is refused,
// though its parent was seen in this one and is still taken.
TEST_F(ConnectedPeerLook, APidNamespaceSeenForOneProcessIsNotTakenForItsChild) {
    ASSERT_TRUE(connector_.take(Step::connect));
    ASSERT_TRUE(lookAtNext().has_value());
    if (!connector_.take(Step::connectFromANewPidNamespace)) GTEST_SKIP() << "a pid namespace needs root";
    EXPECT_FALSE(lookAtNext().has_value()) << "a process of another pid namespace was taken";
    ASSERT_TRUE(connector_.take(Step::connect));
    EXPECT_TRUE(lookAtNext().has_value()) << "the parent never left its pid namespace";
}

}  // namespace
