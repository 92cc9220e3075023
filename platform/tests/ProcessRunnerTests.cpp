#include "platform/ProcessRunner.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/FramedSocket.h"
#include "platform/tests/TempFolder.h"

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
    EXPECT_EQ(result.standardOutput.size(), 4096u);  // the prefix up to the limit, whole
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

TEST(ProcessRunner, AProgramThatExitsWithoutReadingItsInputDoesNotEndTheCaller) {
    // The default SIGPIPE action would end this test process; it must see a
    // plain result instead, from this thread and from another at once.
    ASSERT_NE(::signal(SIGPIPE, SIG_DFL), SIG_ERR);
    auto request = shell("exec true");
    request.standardInput = std::string(4 * 1024 * 1024, 'i');
    platform::ProcessResult other;
    std::thread second([&] { other = platform::runProcess(request); });
    auto result = platform::runProcess(request);
    second.join();
    for (const auto* r : {&result, &other}) {
        EXPECT_EQ(r->failure, ProcessFailure::none) << r->message;
        EXPECT_EQ(r->exitCode, 0);
    }
}

TEST(ProcessRunner, TheProgramGetsOnlyItsStandardDescriptors) {
    platform::testing::TempFolder folder;
    // A listener's socket and a descriptor someone left without close-on-exec.
    platform::FramedListenerOptions options;
    options.path = folder / "svc.sock";
    options.peerUid = ::geteuid();
    platform::FramedListener listener(options, [](const platform::FramedRequest&) { return std::nullopt; });
    platform::UniqueFd leaked(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_TRUE(leaked.valid());
    auto result = platform::runProcess(shell("ls /proc/$$/fd"));
    ASSERT_TRUE(result.succeeded()) << result.message;
    EXPECT_EQ(result.standardOutput, "0\n1\n2\n");
}

TEST(ProcessRunner, ATimeOutEndsEverythingTheProgramStarted) {
    // In the program's group, in a session of its own (out of the group's
    // reach), and left by a subshell that has exited (its parent is gone).
    for (const std::string script : {"sleep 300 & echo $!; wait", "setsid sleep 300 & echo $!; wait",
                                     "(setsid sleep 300 >/dev/null 2>&1 </dev/null & echo $!); sleep 300"}) {
        auto request = shell(script);
        request.deadline = platform::Deadline::after(2s);
        auto result = platform::runProcess(request);
        EXPECT_EQ(result.failure, ProcessFailure::timedOut) << script;
        pid_t descendant = std::atoi(result.standardOutput.c_str());
        ASSERT_GT(descendant, 1) << script;
        // Killed; once it is reaped, the pid is gone.
        bool gone = false;
        for (int i = 0; i < 600 && !gone; ++i) {
            gone = ::kill(descendant, 0) != 0 && errno == ESRCH;
            if (!gone) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(gone) << "the descendant " << descendant << " of `" << script << "` outlived the time-out";
        if (!gone) ::kill(descendant, SIGKILL);
    }
}

TEST(ProcessRunner, WhatAFinishedProgramLeftWithoutItsStreamsRunsOn) {
    auto result = platform::runProcess(shell("setsid sleep 300 >/dev/null 2>&1 </dev/null & echo $!"));
    ASSERT_TRUE(result.succeeded()) << result.message;
    const pid_t left = std::atoi(result.standardOutput.c_str());
    ASSERT_GT(left, 1);
    EXPECT_EQ(::kill(left, 0), 0) << "a background process of a program that ended well was stopped";
    ::kill(left, SIGKILL);
}

// `sudo -b` and its like exit while what they started keeps their streams:
// on the null device the call returns with the program's own exit, and what
// it left runs on, holding nothing of the caller's.
TEST(ProcessRunner, OnTheNullDeviceOnlyTheProgramsOwnExitIsAwaited) {
    platform::testing::TempFolder folder;
    const auto record = folder / "left";
    // The dynamic loader of the program left behind holds its libraries
    // open while it starts, so its descriptors are listed once that is over
    // (a descriptor inherited from the caller would stay for good).
    const std::string descriptors = "'" + record.string() + ".fd'";
    auto request = shell(
        "sleep 300 <&0 & echo $! > '" + record.string() + ".part'; for i in $(seq 1000); do ls -l /proc/$!/fd/ > " +
        descriptors + "; grep -q ' 3 -> ' " + descriptors + " || break; sleep 0.01; done; cat " + descriptors +
        " >> '" + record.string() + ".part'; mv '" + record.string() + ".part' '" + record.string() + "'; exit 3");
    request.streams = platform::ProcessStreams::nullDevice;
    request.deadline = platform::Deadline::never();
    auto result = platform::runProcess(request);
    EXPECT_EQ(result.failure, ProcessFailure::none) << result.message;
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.standardOutput, "");
    std::ifstream in(record);
    pid_t left = 0;
    in >> left;
    ASSERT_GT(left, 1);
    EXPECT_EQ(::kill(left, 0), 0) << "what the program left was stopped";
    ::kill(left, SIGKILL);
    std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* stream : {" 0 -> /dev/null", " 1 -> /dev/null", " 2 -> /dev/null"})
        EXPECT_NE(listing.find(stream), std::string::npos) << stream << " in " << listing;
    EXPECT_EQ(listing.find(" 3 -> "), std::string::npos) << listing;

    // Input has nowhere to go.
    request.standardInput = "text";
    EXPECT_EQ(platform::runProcess(request).failure, ProcessFailure::invalidRequest);
}
