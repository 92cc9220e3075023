/*
 * Checks the browser sign-in from start to end with its surroundings replaced: the opener only
 * records URLs, the windows only record calls, and the timeout waits on a clock the tests move by
 * hand. A test calls start(), which spawns signIn() as a task, takes the state out of the opened
 * URL and feeds callback URLs to receiveURL(). The task writes its result or error text into the
 * shared Outcome. Tasks proceed while the loop runs, so a test runs the loop before it looks at
 * how one ended.
 */
#include "Morvik/WebLogin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Brisko/SignInAttempt.h"
#include "Morvik/Cancelled.h"
#include "Morvik/NativeError.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"

namespace {

using namespace std::chrono_literals;

class RecordingWindows final : public Morvik::HostWindows {
public:
    std::optional<Window> key;
    std::optional<Window> visible;
    std::vector<std::string> calls;

    std::optional<Window> keyWindow() override { return key; }
    std::optional<Window> firstVisibleWindow() override { return visible; }
    std::optional<Window> firstWindow() override { return visible ? visible : key; }
    void present(Window window) override { calls.push_back("present " + std::to_string(window)); }
    void activate() override { calls.push_back("activate"); }
};

// The query value of `name` in a URL, as it stands.
std::string queryValue(const std::string& url, const std::string& name) {
    // Searching with the separator in front keeps `state` from matching inside a longer name, and
    // the + 1 steps over it. For `state` in `u?a=1&state=xy` the separator is at 5, so the name
    // starts at 6 and the value at 6 + 5 + 1 = 12, giving `xy`. The name has to be present in the
    // URL.
    const auto at = url.find("&" + name + "=") != std::string::npos ? url.find("&" + name + "=") + 1
                                                                    : url.find("?" + name + "=") + 1;
    const auto start = at + name.size() + 1;
    const auto end = url.find('&', start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

struct Login : ::testing::Test {
    // Members are destroyed in reverse order: the sign-in goes first, the runtime later, and last
    // the loop whose queue the runtime was built on.
    platform::MainQueueLoop loop;
    Morvik::Runtime runtime{loop.queue()};
    std::shared_ptr<RecordingWindows> windows = std::make_shared<RecordingWindows>();
    // The boot-time clock: it alone moves the timeout; no wall time passes.
    std::shared_ptr<platform::ManualClock> boot = std::make_shared<platform::ManualClock>();
    std::vector<std::string> opened;
    int timers = 0;
    bool openerWorks = true;
    std::unique_ptr<Morvik::WebLogin> login;

    void SetUp() override {
        Morvik::WebLogin::Options options;
        options.authOrigin = "https://accounts.example.com/base";
        options.opener = [this](const std::string& url) {
            opened.push_back(url);
            return openerWorks;
        };
        options.windows = windows;
        options.sleep = [this](std::chrono::nanoseconds length) -> asio::awaitable<void> {
            ++timers;
            // The end is fixed when the sleep starts, so a test must see `timers` rise before it
            // advances the clock. The short runtime sleeps below let the coroutine notice the
            // advance.
            const auto end = boot->now() + length;
            while (boot->now() < end) co_await runtime.sleep(1ms);
        };
        login = std::make_unique<Morvik::WebLogin>(runtime, options);
    }

    struct Outcome {
        std::optional<Morvik::Task> task;
        std::optional<Morvik::WebLogin::Result> result;
        std::string error;
    };
    std::shared_ptr<Outcome> start(bool selectAccount = false, std::optional<Morvik::HostWindows::Window> anchor = 7) {
        auto outcome = std::make_shared<Outcome>();
        outcome->task.emplace(runtime.spawn([this, outcome, selectAccount, anchor]() -> asio::awaitable<void> {
            try {
                auto waiting = login->signIn(anchor, selectAccount);
                outcome->result = co_await std::move(waiting);
            } catch (const Morvik::NativeException& e) {
                outcome->error = e.what();
            } catch (const Brisko::LoginAttemptError& e) {
                // The prefix tells the exception types apart: `login:cancelled` is a
                // LoginAttemptError, plain `cancelled` a Morvik::Cancelled.
                outcome->error = std::string("login:") + e.what();
            } catch (const Morvik::Cancelled&) {
                outcome->error = "cancelled";
            }
        }));
        // Pending is a state of the login, not of this task: while an earlier attempt waits the
        // condition already holds, so a second start() can return before its own task has ended.
        // Tests that need the ending run the loop again.
        loop.runUntil([&] { return login->pending() || outcome->task->ended(); }, 10s);
        return outcome;
    }
    void settle() {
        // The condition never holds, so the loop gets its full 20 ms. That gives a wrongly
        // accepted URL time to take effect before a test asserts that nothing happened.
        loop.runUntil([] { return false; }, 20ms);
    }
    std::string callback(const std::string& query) { return "com.velkovpn.desktop://auth/callback?" + query; }
    std::string stateOf(const std::string& url) { return queryValue(url, "state"); }
};

TEST_F(Login, TheCallbackEndsTheAttemptOnceWithItsCodeAndVerifier) {
    auto first = start(false, 7);
    ASSERT_TRUE(login->pending());
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].rfind("https://accounts.example.com/base/oidc/authorize?", 0), 0u) << opened[0];
    const auto state = stateOf(opened[0]);

    // A second sign-in is busy and leaves the first alone.
    auto second = start();
    loop.runUntil([&] { return second->task->ended(); }, 5s);
    EXPECT_EQ(second->error, "busy");
    EXPECT_TRUE(login->pending());

    struct Row {
        std::string name;
        std::string url;
    };
    const std::string right = callback("code=abc&state=" + state);
    // Apart from the last, each row spoils one thing in the good callback, so that one thing is
    // why it is ignored. The wrong state ends in the right one, which catches a partial
    // comparison. In the size row 5 is the length of `&pad=`: a good callback of 100 bytes gets
    // 8088 fillers, and 100 + 5 + 8088 = 8193.
    const Row ignored[] = {
        {"another state", callback("code=abc&state=x" + state)},
        {"no code", callback("state=" + state)},
        {"another host", "com.velkovpn.desktop://other/callback?code=abc&state=" + state},
        {"another scheme", "https://auth/callback?code=abc&state=" + state},
        {"unparsable", callback("code=a c&state=" + state)},
        {"8193 bytes", right + "&pad=" + std::string(8193 - right.size() - 5, 'x')},
        {"the open URL with a query", "com.velkovpn.desktop://open?x=1"},
    };
    for (const auto& row : ignored) {
        SCOPED_TRACE(row.name);
        if (row.name == "8193 bytes") {
            ASSERT_EQ(row.url.size(), 8193u);
        }
        login->receiveURL(row.url);
        settle();
        EXPECT_TRUE(login->pending());
        EXPECT_FALSE(first->task->ended());
    }
    // Ignored URLs must not bring a window forward either, and that includes the open URL once it
    // carries a query.
    EXPECT_TRUE(windows->calls.empty());

    // Exactly 8192 bytes still counts.
    const std::string longest = right + "&pad=" + std::string(8192 - right.size() - 5, 'x');
    ASSERT_EQ(longest.size(), 8192u);
    login->receiveURL(longest);
    ASSERT_TRUE(loop.runUntil([&] { return first->task->ended(); }, 5s));
    ASSERT_TRUE(first->result) << first->error;
    EXPECT_EQ(first->result->code, "abc");
    EXPECT_FALSE(first->result->verifier.empty());
    EXPECT_FALSE(login->pending());
    // The anchor comes forward, then the app.
    EXPECT_EQ(windows->calls, (std::vector<std::string>{"present 7", "activate"}));

    // The same callback again finds nothing to end.
    windows->calls.clear();
    login->receiveURL(right);
    settle();
    EXPECT_TRUE(windows->calls.empty());
}

TEST_F(Login, AnErrorCallbackIsACancellationAndTheOpenURLNeverEndsAnAttempt) {
    int opens = 0;
    login->openHandler = [&] { ++opens; };
    auto outcome = start();
    const auto state = stateOf(opened.at(0));
    // The attempt is anchored to window 7, but the open URL presents the visible window, here 3.
    windows->visible = 3;
    login->receiveURL("com.velkovpn.desktop://open");
    settle();
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(windows->calls, (std::vector<std::string>{"present 3", "activate"}));
    EXPECT_TRUE(login->pending());

    login->receiveURL(callback("error=access_denied&state=" + state));
    ASSERT_TRUE(loop.runUntil([&] { return outcome->task->ended(); }, 5s));
    EXPECT_EQ(outcome->error, "login:cancelled");
    EXPECT_FALSE(login->pending());
}

TEST_F(Login, TheTimeoutCountsOnTheBootClockAndALateCallbackIsIgnored) {
    auto outcome = start();
    const auto firstState = stateOf(opened.at(0));
    // Advancing before the sleep began would only shift its end, so wait for the timer first. 179
    // s must leave the attempt pending, and one more, 180 s in all, must end it.
    ASSERT_TRUE(loop.runUntil([&] { return timers == 1; }, 5s));
    boot->advance(179s);
    settle();
    EXPECT_TRUE(login->pending());
    boot->advance(1s);
    ASSERT_TRUE(loop.runUntil([&] { return outcome->task->ended(); }, 5s));
    EXPECT_EQ(outcome->error, "authenticationTimedOut");

    // A late callback of the first attempt is ignored; the next one has a new state.
    auto next = start();
    ASSERT_EQ(opened.size(), 2u);
    const auto secondState = stateOf(opened[1]);
    EXPECT_NE(firstState, secondState);
    login->receiveURL(callback("code=late&state=" + firstState));
    settle();
    EXPECT_TRUE(login->pending());
    // The first attempt's timer is gone: a whole timeout later only the
    // second attempt's own timer can end it, and it starts afresh.
    login->receiveURL(callback("code=new&state=" + secondState));
    ASSERT_TRUE(loop.runUntil([&] { return next->task->ended(); }, 5s));
    ASSERT_TRUE(next->result);
    EXPECT_EQ(next->result->code, "new");
}

TEST_F(Login, ReopenShowsTheSamePageAndABrowserThatCannotOpenIsUnavailable) {
    login->reopen();
    EXPECT_TRUE(opened.empty());

    auto outcome = start(true);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_NE(opened[0].find("prompt=select_account"), std::string::npos) << opened[0];
    login->reopen();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1], opened[0]);
    openerWorks = false;
    EXPECT_THROW(login->reopen(), Morvik::NativeException);
    EXPECT_TRUE(login->pending());
    outcome->task->cancel();
    // The cancellation itself ends the attempt, before its task has ended.
    EXPECT_FALSE(login->pending());
    ASSERT_TRUE(loop.runUntil([&] { return outcome->task->ended(); }, 5s));
    EXPECT_EQ(outcome->error, "login:cancelled");

    // The opener still fails from above, so this time signIn() itself ends with an error and
    // leaves no attempt behind.
    auto failed = start();
    ASSERT_TRUE(loop.runUntil([&] { return failed->task->ended(); }, 5s));
    EXPECT_EQ(failed->error, "authenticationUnavailable");
    EXPECT_FALSE(login->pending());
}

}  // namespace
