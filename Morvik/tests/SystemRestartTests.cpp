#include "Morvik/SystemRestart.h"

#include <gtest/gtest.h>

#include "Morvik/Cancelled.h"
#include "Morvik/NativeError.h"
#include "Morvik/tests/NativeFailure.h"
#include "platform/AtomicFile.h"
#include "platform/tests/SessionManagerFake.h"
#include "platform/tests/StandInTools.h"
#include "platform/tests/TempFolder.h"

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
    // The body refers to `text` by reference, which holds because run() waits here for the task to
    // end.
    std::exception_ptr script(std::string text) {
        return run([&]() -> asio::awaitable<void> { co_await Morvik::runAdministratorScript(runtime, text); });
    }
};

TEST_F(Restart, AnAdministratorScriptRunsAndItsFailuresAreCancellationOrSetupFailed) {
    {
        StandInTools tools({"/usr/bin/pkexec"});
        const auto marker = tools.folder() / "ran";
        // The backslashes pass through two readings: four in the source are two in the script, and
        // printf prints those as one, which gives a "b" \c in the file.
        EXPECT_FALSE(script("printf 'a \"b\" \\\\c' > '" + marker.string() + "'\n"));
        EXPECT_EQ(platform::readFile(marker), "a \"b\" \\c");
        EXPECT_EQ(nativeError(script("exit 1\n")), Morvik::NativeError::setupFailed);
    }
    {
        StandInTools tools({"/usr/bin/pkexec"}, "pkexec-dismiss");
        // The script would exit with 0, so the result comes from the prompt and not from the
        // script.
        EXPECT_TRUE(Morvik::isCancellation(script("exit 0\n")));
    }
    StandInTools tools({"/usr/bin/pkexec"}, "pkexec-refuse");
    EXPECT_EQ(nativeError(script("exit 0\n")), Morvik::NativeError::setupFailed);
}

// A request that something took succeeds, whatever the user then says;
// one that nothing takes is serviceUnavailable.
TEST_F(Restart, TheRequestIsHandedOverOrIsServiceUnavailable) {
    platform::testing::TempFolder folder;
    platform::testing::RestartBuses buses(folder.path());
    int asked = 0;
    bool answer = false;
    // Plays the user: counts how often it is asked and gives the current answer.
    auto confirm = [&](const std::vector<platform::RebootBlocker>&) {
        ++asked;
        return answer;
    };
    auto request = [&]() -> asio::awaitable<void> {
        co_await Morvik::SystemRestart::sendRestartEvent(runtime, confirm);
    };
    {
        platform::testing::SessionManagerFake gnome(buses.session->address(),
                                                    platform::testing::SessionManagerFake::gnome);
        EXPECT_FALSE(run(request));
        EXPECT_EQ(gnome.calls().size(), 1u);
    }
    // The session manager is gone, so the user is asked here and says no. The request still
    // succeeds, without a reboot.
    EXPECT_FALSE(run(request));
    answer = true;
    EXPECT_FALSE(run(request));
    // Three requests but two questions: the session manager's round asked nothing here. Only the
    // second answer was yes, hence the single reboot call.
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(buses.system->rebootCalls(), std::vector<std::string>{"RebootWithFlags 1"});
    buses.stopLogind();
    EXPECT_EQ(nativeError(run(request)), Morvik::NativeError::serviceUnavailable);
}

}  // namespace
