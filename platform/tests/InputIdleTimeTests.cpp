#include "platform/InputIdleTime.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include <gtest/gtest.h>

extern char** environ;

namespace {

// An X server of the test's own, on the display number it picks itself.
class VirtualDisplay {
public:
    VirtualDisplay() {
        int numbers[2];
        if (::pipe(numbers) != 0) return;
        const std::string fd = std::to_string(numbers[1]);
        std::vector<std::string> args{"/usr/bin/Xvfb", "-displayfd", fd,  "-nolisten",
                                      "tcp",           "-screen",    "0", "640x480x24"};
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

}  // namespace
