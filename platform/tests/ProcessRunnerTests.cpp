#include <gtest/gtest.h>

#include "platform/ProcessRunner.h"

using namespace std::chrono_literals;
using platform::ProcessFailure;
using platform::ProcessRequest;

namespace {

ProcessRequest shell(std::string script) {
    ProcessRequest request;
    request.executable = "/bin/sh";
    request.arguments = {"-c", std::move(script)};
    request.deadline = platform::Deadline::after(10s);
    return request;
}

}  // namespace

TEST(ProcessRunner, PassesExactArgumentsAndEnvironment) {
    auto request = shell("printf '%s|' \"$@\"; printf '%s' \"$ONLY\"; env | grep -c . >&2");
    request.arguments.insert(request.arguments.end(), {"argv0", "a b", "$HOME", "'; rm -rf /"});
    request.environment = {"ONLY=value"};
    auto result = platform::runProcess(request);
    ASSERT_TRUE(result.succeeded()) << result.message;
    // Arguments arrive verbatim: no shell ever re-parses them.
    EXPECT_EQ(result.standardOutput, "a b|$HOME|'; rm -rf /|value");
    // The child sees only what was given (sh itself may add PWD and the like, but nothing inherited).
    EXPECT_LE(std::stoi(result.standardError), 4);
}

TEST(ProcessRunner, FeedsStandardInputAndReportsExitStatus) {
    auto request = shell("cat; exit 3");
    request.standardInput = std::string(300000, 'z');
    auto result = platform::runProcess(request);
    EXPECT_EQ(result.failure, ProcessFailure::none);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.standardOutput.size(), 300000u);
}

TEST(ProcessRunner, KillsAProgramThatMissesItsDeadline) {
    auto request = shell("sleep 30");
    request.deadline = platform::Deadline::after(200ms);
    auto started = std::chrono::steady_clock::now();
    auto result = platform::runProcess(request);
    EXPECT_EQ(result.failure, ProcessFailure::timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(ProcessRunner, KillsAProgramThatWritesTooMuch) {
    auto request = shell("yes");
    request.outputLimit = 4096;
    auto result = platform::runProcess(request);
    EXPECT_EQ(result.failure, ProcessFailure::outputTooLarge);
    EXPECT_LE(result.standardOutput.size(), 4096u);
}

TEST(ProcessRunner, RefusesMalformedRequestsWithoutStartingAnything) {
    struct Case {
        const char* name;
        ProcessRequest request;
    };
    ProcessRequest relative = shell("true");
    relative.executable = "sh";
    ProcessRequest nul = shell(std::string("tr\0ue", 5));
    ProcessRequest env = shell("true");
    env.environment = {"NOEQUALS"};
    ProcessRequest emptyName = shell("true");
    emptyName.environment = {"=x"};
    for (const auto& c :
         {Case{"relative", relative}, Case{"nul", nul}, Case{"env", env}, Case{"empty name", emptyName}}) {
        EXPECT_EQ(platform::runProcess(c.request).failure, ProcessFailure::invalidRequest) << c.name;
    }
    ProcessRequest missing = shell("true");
    missing.executable = "/nonexistent/program";
    EXPECT_EQ(platform::runProcess(missing).failure, ProcessFailure::spawnFailed);
}

TEST(ProcessRunner, ReportsTheSignalThatEndedTheProgram) {
    auto result = platform::runProcess(shell("kill -TERM $$"));
    EXPECT_EQ(result.failure, ProcessFailure::none);
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_FALSE(result.succeeded());
}
