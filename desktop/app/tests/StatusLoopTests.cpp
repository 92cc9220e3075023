/*
 * Checks the status polling loop: how long it waits between rounds, when it presents, which thread
 * its rounds run on and how wake-ups cut a wait short. A Loop object puts a FakeHost behind the
 * loop's Environment and spawns run() on the status thread of the shared TaskRuntime, while the
 * test thread polls the number of recorded requests until enough have arrived. Both threads use
 * the FakeHost, so its mutex has to be held for access to its data once the loop has started.
 */
#include "desktop/app/StatusLoop.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <set>
#include <thread>

#include "desktop/app/TaskRuntime.h"

namespace wrenfield::status {
namespace {

using nlohmann::json;

TEST(StatusLoopTests, ThePeriodIsShortWhileSomethingShowsOrChanges) {
    struct Row {
        std::optional<json> last;
        bool visible;
        bool fast;
    };
    // Several rows differ from a neighbour in one value, which pins what tips the choice: for a
    // hidden window, a connected snapshot with update phase "verifying" expects 2s and with
    // "ready" 15s. A "busy" of the wrong type does not count as busy, whereas a phase of the wrong
    // type gets the short period, as a missing one does.
    const std::vector<Row> rows = {
        {std::nullopt, false, true},
        {json{{"phase", "disconnected"}}, false, false},
        {json{{"phase", "disconnected"}}, true, true},
        {json{{"error", "busy"}}, false, true},  // no phase counts as loading
        {json{{"phase", 3}}, false, true},
        {json{{"phase", "loading"}}, false, true},
        {json{{"phase", "signingIn"}}, false, true},
        {json{{"phase", "connecting"}}, false, true},
        {json{{"phase", "disconnecting"}}, false, true},
        {json{{"phase", "updating"}}, false, true},
        {json{{"phase", "restarting"}}, false, true},
        {json{{"phase", "signedOut"}, {"busy", true}}, false, true},
        {json{{"phase", "signedOut"}, {"busy", "yes"}}, false, false},
        {json{{"phase", "connected"}, {"routingPending", true}}, false, true},
        {json{{"phase", "connected"}, {"updateProgress", {{"phase", "verifying"}}}}, false, true},
        {json{{"phase", "connected"}, {"updateProgress", {{"phase", "ready"}}}}, false, false},
        {json{{"phase", "connected"}, {"showTrafficSpeed", true}}, false, true},
        {json{{"phase", "connected"}, {"showTrafficSpeed", false}}, false, false},
        {json{{"phase", "disconnected"}, {"showTrafficSpeed", true}}, false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(period(row.last, row.visible), row.fast ? 2s : 15s)
            << (row.last ? row.last->dump() : "none") << " visible " << row.visible;
    }
}

// A host that answers from a list (the last reply repeats) and counts.
struct FakeHost {
    std::mutex lock;
    std::deque<json> replies;
    json last_reply = json{{"revision", 1}, {"phase", "disconnected"}};
    std::vector<json> requests;
    std::set<std::thread::id> threads;  // where the requests were made
    // The size tells how often present ran and each value how many requests had been made by then,
    // so a single 4 means once, after the fourth request.
    std::vector<json> presented_after;  // the reply count when present ran
    std::function<void()> during_request;
    std::chrono::milliseconds answer_after{0};

    std::size_t count() {
        std::lock_guard guard(lock);
        return requests.size();
    }
};

// The request is recorded before any delay, so count() rises when the host is asked, not when it
// answers. The arguments are taken by value because the coroutine still needs them after it has
// been suspended.
asio::awaitable<native::Outcome> fake_request(std::shared_ptr<FakeHost> host, json request) {
    // Copied under the lock and used after its release: holding the mutex across the callback and
    // the co_await would block the test thread in count(), and a callback that took the lock
    // itself would deadlock.
    std::function<void()> during;
    std::chrono::milliseconds delay;
    {
        std::lock_guard guard(host->lock);
        host->requests.push_back(request);
        host->threads.insert(std::this_thread::get_id());
        during = host->during_request;
        delay = host->answer_after;
    }
    if (during) during();
    if (delay.count() > 0) {
        // The timer uses the coroutine's own executor, so a delayed answer resumes where the loop
        // runs.
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
    }
    std::lock_guard guard(host->lock);
    if (!host->replies.empty()) {
        host->last_reply = host->replies.front();
        host->replies.pop_front();
    }
    co_return native::Outcome::success(host->last_reply);
}

asio::awaitable<bool> never_visible() { co_return false; }

// Owns one loop's host, wake-up and stop flag through shared pointers, because the destructor only
// asks the loop to stop and does not wait for it; the coroutine may outlive this object.
struct Loop {
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<Wake> wake = std::make_shared<Wake>(TaskRuntime::shared().status_thread());
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

    void start(bool present_first, Periods periods) {
        Environment environment;
        // The callbacks capture this copy and not the Loop itself, which can be gone while a round
        // still runs.
        auto shared_host = host;
        environment.request = [shared_host](json request) { return fake_request(shared_host, std::move(request)); };
        environment.any_visible = never_visible;
        environment.present = [shared_host] {
            std::lock_guard guard(shared_host->lock);
            shared_host->presented_after.push_back(shared_host->requests.size());
        };
        environment.periods = periods;
        environment.stop = stop;
        TaskRuntime::shared().spawn_on_status_thread(run(std::move(environment), wake, present_first));
    }
    ~Loop() {
        // The flag is set before the wake-up so that the woken loop finds it; without the wake-up
        // a loop with one-hour periods would sit out its wait.
        stop->store(true);
        wake->fire();
    }
    bool wait_for_requests(std::size_t n, std::chrono::seconds deadline = 60s) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            if (host->count() >= n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
};

TEST(StatusLoopTests, PresentsOnceAfterTheFirstReplyThatIsNotLoading) {
    for (bool present_first : {true, false}) {
        Loop loop;
        const json loading = {{"revision", 1}, {"phase", "loading"}};
        loop.host->replies = {loading, loading, loading, json{{"revision", 2}, {"phase", "signedOut"}}};
        loop.start(present_first, Periods{1ms, 1ms});
        // Eight requests go well past the fourth, the first answer that is not loading, so a
        // second present would have shown by now.
        ASSERT_TRUE(loop.wait_for_requests(8));
        std::lock_guard guard(loop.host->lock);
        if (present_first) {
            ASSERT_EQ(loop.host->presented_after.size(), 1u);
            EXPECT_EQ(loop.host->presented_after[0], 4u);
        } else {
            EXPECT_TRUE(loop.host->presented_after.empty());
        }
        EXPECT_EQ(loop.host->requests[0], (json{{"operation", "status"}, {"uiVisible", false}}));
    }
}

// Every round, its timer and the host's late answers included, stays on the
// loop's one thread, so that a round wakes no other.
TEST(StatusLoopTests, EveryRoundRunsOnTheLoopsOwnThread) {
    Loop loop;
    loop.host->answer_after = 1ms;
    loop.start(false, Periods{1ms, 1ms});
    ASSERT_TRUE(loop.wait_for_requests(50));
    std::lock_guard guard(loop.host->lock);
    EXPECT_EQ(loop.host->threads.size(), 1u);
}

TEST(StatusLoopTests, AWakeEndsTheWaitAndAWakeDuringARequestIsKept) {
    Loop loop;
    // Periods no test waits for: only wake-ups move the loop.
    loop.start(true, Periods{1h, 1h});
    ASSERT_TRUE(loop.wait_for_requests(1));
    // Long enough for an unwanted second request to show.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(loop.host->count(), 1u);
    // A window shown: a request at once.
    loop.wake->fire();
    ASSERT_TRUE(loop.wait_for_requests(2));

    // A wake-up while the host is still answering: one more request right
    // after, then the loop waits again.
    {
        std::lock_guard guard(loop.host->lock);
        loop.host->answer_after = 200ms;
        auto wake = loop.wake;
        // The wake-up has to come from the third request only. The 200ms answer leaves time to
        // clear the callback before the fourth, which would otherwise cause a fifth.
        loop.host->during_request = [wake] { wake->fire(); };
    }
    loop.wake->fire();
    ASSERT_TRUE(loop.wait_for_requests(3));
    {
        std::lock_guard guard(loop.host->lock);
        loop.host->during_request = nullptr;
    }
    ASSERT_TRUE(loop.wait_for_requests(4));
    // Outlasts the fourth answer, still delayed by 200ms, so that a surplus fifth request would be
    // counted.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(loop.host->count(), 4u);
}

}  // namespace
}  // namespace wrenfield::status
