#include "desktop/app/QuitFlow.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "desktop/app/Journal.h"
#include "desktop/app/MainThread.h"
#include "platform/tests/TempFolder.h"

namespace wrenfield {
namespace {

// A quit that ends once the loop is already gone (a host's terminate request
// as the session ends, an uninstall's reply) has nobody left to deliver the
// exit: the flow ends the process itself, and the shell's own end still
// runs first, so the run journal records the stop as a clean one.
TEST(QuitFlowTests, AnExitAfterTheLoopHasEndedStillRecordsACleanStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit runs in a fresh run of this test, which finds the parent's
    // folder through the environment.
    platform::testing::TempFolder folder;
    if (std::getenv("VELKO_TEST_QUIT_RECORDS") == nullptr)
        ::setenv("VELKO_TEST_QUIT_RECORDS", (folder / "records").c_str(), 1);
    const std::filesystem::path records = std::getenv("VELKO_TEST_QUIT_RECORDS");
    EXPECT_EXIT(
        {
            journal::set_sink({nullptr, [records](std::string_view event, std::string_view stage) {
                                   std::ofstream(records, std::ios::app) << event << " " << stage << "\n";
                               }});
            MainThread::close();
            quit::exit_without_host_quit();
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
    ::unsetenv("VELKO_TEST_QUIT_RECORDS");
    std::ifstream in(records);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "processStopped cleanExit\n");
}

}  // namespace
}  // namespace wrenfield
