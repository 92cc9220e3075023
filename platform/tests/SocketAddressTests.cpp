#include "platform/SocketAddress.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/FramedSocket.h"
#include "platform/LocalEndpoint.h"
#include "platform/tests/TempFolder.h"

namespace {

using namespace std::chrono_literals;
using platform::Deadline;
using platform::SocketAddress;
using platform::testing::TempFolder;
namespace fs = std::filesystem;

// A folder whose path is far longer than sun_path holds, as a checkout in a
// user's folders makes the sandbox's: every step reachable by every user.
fs::path longFolder(const TempFolder& base) {
    ::chmod(base.path().c_str(), 0755);
    fs::path path = base.path();
    while (path.native().size() < 180) path /= "a-checkout-in-a-folder-of-the-users-own";
    fs::create_directories(path);
    return path;
}

std::optional<std::string> bindAt(const SocketAddress& address) {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(fd.get(), address.address(), address.length()) != 0) return std::string(std::strerror(errno));
    return std::nullopt;
}

platform::FramedListenerOptions optionsFor(const fs::path& path) {
    platform::FramedListenerOptions options;
    options.path = path;
    options.peerUid = ::geteuid();
    return options;
}

std::string call(const fs::path& path, const std::string& body) {
    const auto deadline = Deadline::after(60s);
    auto fd = platform::connectUnixSocket(path.native(), deadline);
    platform::writeFrame(fd.get(), body, deadline);
    return platform::readFrame(fd.get(), deadline);
}

platform::FramedSocketFailure failureOf(const std::function<void()>& call, std::string* cause = nullptr) {
    try {
        call();
    } catch (const platform::FramedSocketError& error) {
        if (cause != nullptr) *cause = error.cause();
        return error.failure();
    }
    ADD_FAILURE() << "no failure";
    return platform::FramedSocketFailure::tooLarge;
}

}  // namespace

// The XPC layer's listener and client at a path no sun_path holds: served,
// its own stale socket replaced, a live one never taken, and its file
// removed on stop.
TEST(SocketAddress, AFramedListenerAtALongPathServesAndKeepsItsRules) {
    TempFolder base;
    const fs::path path = longFolder(base) / "TEAM000001.com.velkovpn.desktop.guard.filter";
    ASSERT_GT(path.native().size(), 107u);
    {
        // A listener that died and left its file.
        std::error_code error;
        auto address = SocketAddress::of(path, error);
        ASSERT_TRUE(address) << error.message();
        ASSERT_FALSE(bindAt(*address));
        ASSERT_TRUE(fs::is_socket(path));
    }
    auto echo = [](const platform::FramedRequest& request) -> std::optional<std::string> {
        return "echo:" + request.body;
    };
    platform::FramedListener listener(optionsFor(path), echo);
    EXPECT_EQ(call(path, "far"), "echo:far");
    EXPECT_EQ(platform::probeListener(path).probe, platform::ListenerProbe::live);
    EXPECT_EQ(failureOf([&] { platform::FramedListener second(optionsFor(path), echo); }),
              platform::FramedSocketFailure::unavailable);
    EXPECT_EQ(call(path, "still"), "echo:still");
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u);
    listener.stop();
    EXPECT_FALSE(fs::exists(path));
}

// The helper's socket as the helper binds it: owned by the user it serves,
// its mode set, and answered at its long path.
TEST(SocketAddress, AListeningSocketFileAtALongPathIsOwnedAndAnswered) {
    TempFolder base;
    const fs::path path = longFolder(base) / "control.sock";
    std::error_code error;
    platform::ListenStep step = platform::ListenStep::none;
    auto listening = platform::listenAtSocketFile(path, 501, 0, 0600, 8, error, &step);
    ASSERT_TRUE(listening) << error.message() << " at step " << static_cast<int>(step);
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid() == 0 ? 501u : info.st_uid);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(platform::probeListener(path).probe, platform::ListenerProbe::live);
    auto client = platform::connectUnixSocket(path.native(), Deadline::after(60s));
    pollfd ready{listening.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 60000), 1);
    platform::UniqueFd accepted(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(accepted);
    listening.reset();
    // Gone: nobody listens on the file any more.
    EXPECT_EQ(platform::probeListener(path).probe, platform::ListenerProbe::refused);
}

// A folder renamed away and replaced by a link to another after it was
// opened: the bind still lands in the folder that was opened (and checked).
TEST(SocketAddress, AFolderSwappedAfterItWasOpenedDoesNotMoveTheBind) {
    TempFolder base;
    const fs::path root = longFolder(base);
    const fs::path folder = root / "run";
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(folder);
    fs::create_directories(elsewhere);
    std::error_code error;
    auto address = SocketAddress::of(folder / "service.sock", error);
    ASSERT_TRUE(address) << error.message();
    EXPECT_NE(address->folder(), AT_FDCWD);

    platform::UniqueFd held(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto given = SocketAddress::in(held.get(), "given.sock", error);
    ASSERT_TRUE(given) << error.message();

    fs::rename(folder, root / "run.opened");
    fs::create_directory_symlink(elsewhere, folder);
    ASSERT_FALSE(bindAt(*address));
    ASSERT_FALSE(bindAt(*given));
    for (const char* name : {"service.sock", "given.sock"}) {
        EXPECT_TRUE(fs::is_socket(root / "run.opened" / name)) << name;
        EXPECT_FALSE(fs::exists(elsewhere / name)) << name;
    }
}

// What cannot be a socket's address fails with a line that says why, in
// every function that takes a path.
TEST(SocketAddress, APathThatCannotBeUsedFailsWithAClearLine) {
    TempFolder base;
    const std::string tooLong(platform::longestSocketName() + 1, 'n');
    const fs::path named = longFolder(base) / tooLong;
    std::error_code error;
    EXPECT_FALSE(SocketAddress::of(named, error));
    EXPECT_EQ(error, std::errc::filename_too_long);
    EXPECT_NE(platform::socketAddressProblem(named, error).find("is longer than the"), std::string::npos)
        << platform::socketAddressProblem(named, error);
    // The longest name that may be still works, in a folder of any length.
    const fs::path longest = longFolder(base) / std::string(platform::longestSocketName(), 'n');
    auto address = SocketAddress::of(longest, error);
    ASSERT_TRUE(address) << error.message();
    EXPECT_FALSE(bindAt(*address));

    std::string cause;
    EXPECT_EQ(failureOf([&] { platform::FramedListener listener(optionsFor(named), {}); }, &cause),
              platform::FramedSocketFailure::invalidMessage);
    EXPECT_NE(cause.find("is longer than the"), std::string::npos) << cause;
    EXPECT_EQ(failureOf([&] { platform::connectUnixSocket(named.native(), Deadline::after(5s)); }),
              platform::FramedSocketFailure::invalidMessage);
    platform::ListenStep step = platform::ListenStep::none;
    EXPECT_FALSE(platform::listenAtSocketFile(named, ::geteuid(), 0, 0600, 8, error, &step));
    EXPECT_EQ(error, std::errc::filename_too_long);
    EXPECT_EQ(step, platform::ListenStep::address);

    for (const std::string& unusable : {std::string(""), base.path().string() + "/", std::string("/a\0b", 4)}) {
        EXPECT_FALSE(SocketAddress::of(unusable, error)) << unusable;
        EXPECT_EQ(error, std::errc::invalid_argument) << unusable;
    }
    int folder = ::open(base.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (const char* name : {"", ".", "..", "a/b"}) {
        EXPECT_FALSE(SocketAddress::in(folder, name, error)) << name;
        EXPECT_EQ(error, std::errc::invalid_argument) << name;
    }
    ::close(folder);
    // A long path whose folder is missing: a connect finds nobody there.
    EXPECT_FALSE(SocketAddress::of(longFolder(base) / "missing" / "x.sock", error));
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
    EXPECT_EQ(failureOf([&] {
                  platform::connectUnixSocket((longFolder(base) / "missing" / "x.sock").native(), Deadline::after(5s));
              }),
              platform::FramedSocketFailure::unavailable);
}

// The product's processes mark themselves not dumpable, which gives their
// /proc entries to root: a user's such process still reaches its own
// descriptors, so it binds and connects at a long path as any other.
TEST(SocketAddress, AUsersProcessThatIsNotDumpableBindsAndConnectsAtALongPath) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as uid 501";
    TempFolder base;
    const fs::path folder = longFolder(base) / "user";
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), 501, 501), 0);
    const fs::path path = folder / "agent.sock";
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(501, 501, 501) != 0 || ::setresuid(501, 501, 501) != 0) ::_exit(2);
        if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(3);
        std::error_code error;
        auto listening = platform::listenAtSocketFile(path, 501, 501, 0600, 8, error);
        if (!listening) ::_exit(4);
        try {
            auto client = platform::connectUnixSocket(path.native(), Deadline::after(60s));
        } catch (const std::exception&) {
            ::_exit(5);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::is_socket(path));
}
