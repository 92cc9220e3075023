#include "Morvik/SystemRestart.h"

#include <gtest/gtest.h>

#include "Morvik/Cancelled.h"
#include "Morvik/NativeError.h"
#include "Morvik/tests/NativeFailure.h"
#include "platform/AtomicFile.h"
#include "platform/tests/StandInTools.h"

namespace {

using Morvik::testing::nativeError;
using namespace std::chrono_literals;
using platform::testing::StandInTools;

struct Restart : ::testing::Test {
    platform::MainQueueLoop loop;
    Morvik::Runtime runtime{loop.queue()};

    std::exception_ptr run(Morvik::Task::Body body) {
        auto task = runtime.spawn(std::move(body));
        EXPECT_TRUE(loop.runUntil([&] { return task.ended(); }, 60s));
        return task.failure();
    }
    std::exception_ptr script(std::string text) {
        return run([&]() -> asio::awaitable<void> { co_await Morvik::runAdministratorScript(runtime, text); });
    }
};

TEST_F(Restart, AnAdministratorScriptRunsAndItsFailuresAreCancellationOrSetupFailed) {
    {
        StandInTools tools({"/usr/bin/pkexec"});
        const auto marker = tools.folder() / "ran";
        EXPECT_FALSE(script("printf 'a \"b\" \\\\c' > '" + marker.string() + "'\n"));
        EXPECT_EQ(platform::readFile(marker), "a \"b\" \\c");
        EXPECT_EQ(nativeError(script("exit 1\n")), Morvik::NativeError::setupFailed);
    }
    {
        StandInTools tools({"/usr/bin/pkexec"}, "pkexec-dismiss");
        EXPECT_TRUE(Morvik::isCancellation(script("exit 0\n")));
    }
    StandInTools tools({"/usr/bin/pkexec"}, "pkexec-refuse");
    EXPECT_EQ(nativeError(script("exit 0\n")), Morvik::NativeError::setupFailed);
}

TEST_F(Restart, TheRequestIsHandedOverOrIsServiceUnavailable) {
    auto restart = Morvik::SystemRestart::system(runtime);
    {
        StandInTools tools({"/usr/bin/systemctl"});
        EXPECT_FALSE(run([&]() -> asio::awaitable<void> { co_await restart.request(); }));
        EXPECT_EQ(tools.lines(), std::vector<std::string>{"systemctl reboot"});
    }
    StandInTools tools({"/usr/bin/systemctl"}, "systemctl-reboot");
    EXPECT_EQ(nativeError(run([&]() -> asio::awaitable<void> { co_await restart.request(); })),
              Morvik::NativeError::serviceUnavailable);
}

}  // namespace
