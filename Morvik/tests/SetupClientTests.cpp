/*
 * Calls the setup client against a setup service that runs as its own process, and checks which
 * error, if any, each answer, delay or refusal ends in. A test writes the service's answers,
 * spawns the call on a runtime bound to a main queue loop and pumps that loop until the task ends.
 * The service's record of calls then tells a refusal made before sending from a failure that came
 * after.
 */
#include "Morvik/SetupClient.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "Brisko/Brand.h"
#include "Morvik/Cancelled.h"
#include "Morvik/NativeError.h"
#include "Morvik/tests/NativeFailure.h"
#include "Morvik/tests/StandInProcess.h"
#include "platform/tests/TempFolder.h"

namespace {

using Morvik::testing::nativeError;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Morvik::NativeError;

struct SetupCall : ::testing::Test {
    platform::testing::TempFolder root;
    Morvik::testing::DevelopmentTrust trust;
    platform::MainQueueLoop loop;
    Morvik::Runtime runtime{loop.queue()};
    std::unique_ptr<Morvik::testing::SetupServiceProcess> service;

    void SetUp() override {
        ::setenv("VELKO_SYSTEM_ROOT", (root / "system").c_str(), 1);
        // Made after the root variable is set, as the app's path has to lie under the temporary
        // root by then.
        std::filesystem::create_directories(Brisko::Brand::appPath());
        service = std::make_unique<Morvik::testing::SetupServiceProcess>(root.path());
    }
    void TearDown() override {
        service.reset();
        ::unsetenv("VELKO_SYSTEM_ROOT");
    }

    Morvik::SetupClient::Settings settings() {
        Morvik::SetupClient::Settings s;
        s.bundle = Brisko::Brand::appPath();
        s.serviceUID = ::getuid();
        return s;
    }
    // Pumps the loop for up to 60 seconds and hands back the task's exception, null for success.
    // The coroutine refers to s and operation in this frame, so the task has to end before the
    // function returns.
    std::exception_ptr perform(Morvik::SetupClient::Settings s, std::string operation = "install") {
        auto task = runtime.spawn(
            [&]() -> asio::awaitable<void> { co_await Morvik::SetupClient::perform(runtime, s, operation); });
        EXPECT_TRUE(loop.runUntil([&] { return task.ended(); }, 60s));
        return task.failure();
    }
};

TEST_F(SetupCall, TheServiceReplyDecidesTheOutcome) {
    struct Case {
        Json answer;
        std::optional<NativeError> expected;
    };
    // An error string is matched whole and by case: "busy" becomes busy, while "Busy", an empty
    // string and free text all become setupFailed. Null means success, also when it comes 300 ms
    // late.
    const std::vector<Case> cases = {
        {nullptr, std::nullopt},
        {"busy", NativeError::busy},
        {"serviceUnavailable", NativeError::serviceUnavailable},
        {"Busy", NativeError::setupFailed},
        {"", NativeError::setupFailed},
        {"the disk is full", NativeError::setupFailed},
        // Outside the interface's types: the layer refuses the reply.
        {{{"raw", 7}}, NativeError::serviceUnavailable},
        {{{"raw", {{"error", "busy"}}}}, NativeError::serviceUnavailable},
        {{{"delayMs", 300}, {"reply", nullptr}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        service->answer({{"install", c.answer}});
        auto failure = perform(settings());
        // Null is compared on its own, so that an exception of some other type cannot pass for
        // success.
        EXPECT_EQ(failure == nullptr, !c.expected.has_value());
        EXPECT_EQ(nativeError(failure), c.expected);
    }
    const auto calls = service->calls();
    // One recorded call per row, also for the replies the layer refused: those calls did reach the
    // service, and none was repeated.
    ASSERT_EQ(calls.size(), cases.size());
    EXPECT_EQ(calls[0], (Json{{"operation", "install"}, {"version", std::string(Brisko::Brand::version)}}));
}

TEST_F(SetupCall, ASilentServiceTimesOutAndItsLateReplyChangesNothing) {
    service->answer({{"uninstall", {{"delayMs", 1500}, {"reply", nullptr}}}});
    auto s = settings();
    // Well under the service's delay of 1500 ms, so the timeout has to settle the call first.
    s.timeout = 300ms;
    EXPECT_EQ(nativeError(perform(s, "uninstall")), NativeError::setupTimedOut);
    // The call still reaches the service, and the reply that comes
    // afterwards finds the call settled.
    EXPECT_TRUE(loop.runUntil([&] { return !service->operations().empty(); }, 30s));
    // The condition stays false, so this pumps for the full 1600 ms. That is longer than the 1500
    // ms delay, and the late reply arrives while the loop still runs.
    loop.runUntil([] { return false; }, 1600ms);
    EXPECT_EQ(service->operations(), std::vector<std::string>{"uninstall"});

    service->answer({{"install", {{"never", true}}}});
    // s still carries the 300 ms timeout, so a service that gives no reply at all ends the same
    // way.
    EXPECT_EQ(nativeError(perform(s)), NativeError::setupTimedOut);
}

TEST_F(SetupCall, RefusalsBeforeAnythingIsSent) {
    // Not the installed app.
    auto elsewhere = settings();
    elsewhere.bundle = root / "Downloads/VelkoVPN.app";
    std::filesystem::create_directories(elsewhere.bundle);
    EXPECT_EQ(nativeError(perform(elsewhere)), NativeError::installationRequired);
    // A link that leads to the installed app from elsewhere still resolves
    // to it; a name that only looks alike does not.
    auto lookalike = settings();
    // As plain text this begins with the installed path, so comparing prefixes would let it
    // through; resolved, it is a neighbour of the app with a longer name.
    lookalike.bundle = Brisko::Brand::appPath().string() + "/../VelkoVPN.app.copy";
    EXPECT_EQ(nativeError(perform(lookalike)), NativeError::installationRequired);

    // A caller cancelled before the call is made.
    auto task = runtime.spawn(
        [&]() -> asio::awaitable<void> { co_await Morvik::SetupClient::perform(runtime, settings(), "install"); });
    task.cancel();
    ASSERT_TRUE(loop.runUntil([&] { return task.ended(); }, 30s));
    EXPECT_TRUE(Morvik::isCancellation(task.failure()));
    // Covers all three refusals above: none of them left a call in the service's record.
    EXPECT_TRUE(service->calls().empty());
}

TEST_F(SetupCall, AServiceOfAnotherTeamOrUserOrNoneIsUnavailable) {
    auto otherTeam = settings();
    // The service stays the same in both cases; what changes is the team or user that the client
    // expects of it. No call is recorded for either.
    otherTeam.ownTeam = [] { return std::string("OTHERTEAM1"); };
    EXPECT_EQ(nativeError(perform(otherTeam)), NativeError::serviceUnavailable);
    auto otherUser = settings();
    otherUser.serviceUID = ::getuid() + 1;
    EXPECT_EQ(nativeError(perform(otherUser)), NativeError::serviceUnavailable);
    EXPECT_TRUE(service->calls().empty());

    // With the process gone there is nobody to connect to, and the caller sees the same error as
    // for a service it does not accept.
    service.reset();
    EXPECT_EQ(nativeError(perform(settings())), NativeError::serviceUnavailable);
}

TEST_F(SetupCall, ACallerCancelledWhileWaitingResumesAtOnce) {
    service->answer({{"install", {{"never", true}}}});
    auto task = runtime.spawn(
        [&]() -> asio::awaitable<void> { co_await Morvik::SetupClient::perform(runtime, settings(), "install"); });
    // Waiting for the recorded call makes sure that the cancel meets a client already waiting for
    // its reply. The error is then checked to be a cancellation, which tells it from a timeout.
    ASSERT_TRUE(loop.runUntil([&] { return !service->calls().empty(); }, 30s));
    task.cancel();
    ASSERT_TRUE(loop.runUntil([&] { return task.ended(); }, 5s));
    EXPECT_TRUE(Morvik::isCancellation(task.failure()));
}

TEST(SetupCallerOfTheService, AStandInCallerOfAnotherIdentifierIsRefused) {
    platform::testing::TempFolder root;
    Morvik::testing::DevelopmentTrust trust;
    ::setenv("VELKO_SYSTEM_ROOT", (root / "system").c_str(), 1);
    std::filesystem::create_directories(Brisko::Brand::appPath());
    // Started without the fixture, as the service needs an extra argument: it expects a caller
    // with another identifier than this executable has. The refusal is the service's own, and the
    // client reports it as serviceUnavailable.
    Morvik::testing::SetupServiceProcess service(root.path(), {"--caller", "com.velkovpn.desktop.cli"});
    platform::MainQueueLoop loop;
    Morvik::Runtime runtime{loop.queue()};
    Morvik::SetupClient::Settings s;
    s.bundle = Brisko::Brand::appPath();
    s.serviceUID = ::getuid();
    auto task =
        runtime.spawn([&]() -> asio::awaitable<void> { co_await Morvik::SetupClient::perform(runtime, s, "install"); });
    ASSERT_TRUE(loop.runUntil([&] { return task.ended(); }, 60s));
    EXPECT_EQ(nativeError(task.failure()), NativeError::serviceUnavailable);
    EXPECT_TRUE(service.calls().empty());
    ::unsetenv("VELKO_SYSTEM_ROOT");
}

}  // namespace
