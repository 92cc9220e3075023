#include "platform/InputIdleTime.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/tests/LogindBus.h"
#include "platform/tests/TempFolder.h"

extern char** environ;

namespace {

// An X server of the test's own, on the display number it picks itself.
class VirtualDisplay {
public:
    explicit VirtualDisplay(std::vector<std::string> extra = {}) {
        int numbers[2];
        if (::pipe(numbers) != 0) return;
        const std::string fd = std::to_string(numbers[1]);
        std::vector<std::string> args{"/usr/bin/Xvfb", "-displayfd", fd,  "-nolisten",
                                      "tcp",           "-screen",    "0", "640x480x24"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        ::close(numbers[1]);
        std::string number;
        char c;
        while (pid_ > 0 && ::read(numbers[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(numbers[0]);
        if (!number.empty()) name = ":" + number;
    }
    ~VirtualDisplay() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string name;

private:
    pid_t pid_ = -1;
};

TEST(InputIdleTime, WithoutADisplayTheUserCountsAsPresent) {
    ::unsetenv("DISPLAY");
    // Nor a logind to ask.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
    EXPECT_EQ(platform::secondsSinceLastInput(), 0u);
    // A display that nobody serves.
    EXPECT_EQ(platform::secondsSinceLastInput(":9999"), 0u);
}

TEST(InputIdleTime, AFreshDisplayReportsItsIdleTimeInWholeSeconds) {
    VirtualDisplay display;
    if (display.name.empty()) GTEST_SKIP() << "no Xvfb";
    const auto idle = platform::secondsSinceLastInput(display.name);
    // Nobody has touched the new server: no more idle than it has existed.
    EXPECT_LT(idle, 300u);
    ::setenv("DISPLAY", display.name.c_str(), 1);
    EXPECT_GE(platform::secondsSinceLastInput(), idle);
    ::unsetenv("DISPLAY");
}

// Wayland, or no display at all: logind's idle hint of the session, here
// from the logind stand-in on a private system bus (this machine runs no
// logind).
TEST(InputIdleTime, WithoutTheX11ExtensionLogindsIdleHintCounts) {
    platform::testing::TempFolder temp;
    platform::testing::LogindBus bus(temp.path());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    ::unsetenv("DISPLAY");
    EXPECT_EQ(platform::secondsSinceLastInput(), 0u);  // the session is not idle
    const auto twoMinutesAgo = static_cast<std::uint64_t>(g_get_monotonic_time()) - 125'000'000u;
    bus.setIdle(true, twoMinutesAgo);
    const auto idle = platform::secondsSinceLastInput();
    EXPECT_GE(idle, 125u);
    EXPECT_LT(idle, 125u + 300u);
    // A display whose server lacks the extension counts as none.
    VirtualDisplay plain({"-extension", "MIT-SCREEN-SAVER"});
    if (!plain.name.empty()) {
        EXPECT_GE(platform::secondsSinceLastInput(plain.name), 125u);
    }
    // A hint with no instant, or a time ahead of now, is no idle time.
    bus.setIdle(true, 0);
    EXPECT_EQ(platform::secondsSinceLastInput(), 0u);
    bus.setIdle(true, static_cast<std::uint64_t>(g_get_monotonic_time()) + 60'000'000u);
    EXPECT_EQ(platform::secondsSinceLastInput(), 0u);
    bus.setIdle(false, twoMinutesAgo);
    EXPECT_EQ(platform::secondsSinceLastInput(), 0u);
    bus.setIdle(true, twoMinutesAgo);
    bus.stopLogind();
    EXPECT_EQ(platform::secondsSinceLastInput(), 0u);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
