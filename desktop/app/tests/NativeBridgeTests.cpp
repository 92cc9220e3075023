/*
 * Tests the bridge between the app and its host, with a fake host driven by a JSON script file and
 * read back through a log file. The fixture points the host at both files through environment
 * variables and runs a main loop on its own thread, while run_task blocks the test thread until a
 * coroutine on the workers finishes. Hooks record the journalled operations and let a test change
 * the time limit, the window visibility and the conflict scan.
 */
#include "desktop/app/NativeBridge.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include "desktop/app/tests/MainLoopThread.h"
#include "platform/tests/TempFolder.h"

namespace wrenfield::native {
namespace {

using nlohmann::json;
using wrenfield::testing::run_task;

struct IpcRecord {
    std::string operation;
    bool failed;
};

// The loop thread starts when the fixture is constructed, before SetUp writes the script and
// installs the hooks, so requests belong in the test bodies.
class NativeBridgeTests : public ::testing::Test {
protected:
    void SetUp() override {
        script_ = folder_ / "script.json";
        log_ = folder_ / "log.jsonl";
        ::setenv("VELKO_FAKE_HOST_SCRIPT", script_.c_str(), 1);
        ::setenv("VELKO_FAKE_HOST_LOG", log_.c_str(), 1);
        write_script(json::object());
        install_hooks({});
    }
    void TearDown() override {
        // The loop is stopped by hand because records_ and lock_ are declared after loop_ and so
        // destroyed before it; the ipc hook uses both through this. Stopping again in the
        // destructor does nothing.
        loop_.stop();
        set_hooks({});
        ::unsetenv("VELKO_FAKE_HOST_SCRIPT");
        ::unsetenv("VELKO_FAKE_HOST_LOG");
    }

    // Replaces whatever ipc hook the caller passed with the recording one. The argument is a copy,
    // so a later change to the caller's Hooks has no effect until it is installed again.
    void install_hooks(Hooks hooks) {
        hooks.ipc = [this](std::string_view operation, std::chrono::milliseconds, bool failed) {
            std::lock_guard guard(lock_);
            records_.push_back({std::string(operation), failed});
        };
        set_hooks(std::move(hooks));
    }
    // The temporary stream truncates the old script and closes at the end of the statement, so the
    // new text is on disk before the next request goes out.
    void write_script(const json& script) { std::ofstream(script_) << script.dump(); }
    std::vector<json> host_log() {
        std::vector<json> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
        return lines;
    }
    std::vector<IpcRecord> records() {
        std::lock_guard guard(lock_);
        return records_;
    }

    platform::testing::TempFolder folder_;
    std::filesystem::path script_;
    std::filesystem::path log_;
    wrenfield::testing::MainLoopThread loop_;
    std::mutex lock_;
    std::vector<IpcRecord> records_;
};

// A request of exactly `size` serialised bytes: a JSON string.
json request_of_size(std::size_t size) { return json(std::string(size - 2, 'a')); }

// The limit is inclusive and counts serialised bytes. A JSON string adds two quotes, so a size of
// 10 means 8 letters; that is why the logged string is request_limit - 2 long.
TEST_F(NativeBridgeTests, RequestSizeLimit) {
    auto sent = run_task(request(request_of_size(request_limit)));
    EXPECT_TRUE(sent.ok()) << sent.error.value_or("");
    auto refused = run_task(request(request_of_size(request_limit + 1)));
    EXPECT_EQ(refused.error, "invalid_request");
    auto log = host_log();
    ASSERT_EQ(log.size(), 1u);  // the oversized one never reached the host
    EXPECT_EQ(log[0]["request"].get<std::string>().size(), request_limit - 2);
    // Invalid UTF-8 cannot be serialised and is refused the same way.
    EXPECT_EQ(run_task(request(json("\xff\xfe"))).error, "invalid_request");
}

TEST_F(NativeBridgeTests, BadRepliesAreInvalidResponses) {
    // Each key under "replies" is an operation name, and its object says how the host answers that
    // operation. Both a null reply and text that is not JSON must come back as an error value, not
    // as an exception out of run_task.
    write_script({{"replies",
                   {{"nullReply", {{"mode", "null"}}},
                    {"nope", {{"mode", "raw"}, {"raw", "nope"}}},
                    {"sync", {{"mode", "sync"}, {"reply", {{"phase", "connected"}}}}}}}});
    EXPECT_EQ(run_task(request({{"operation", "nullReply"}})).error, "invalid_response");
    EXPECT_EQ(run_task(request({{"operation", "nope"}})).error, "invalid_response");
    // An answer on the caller's thread, before the entry returns, is a value.
    auto sync = run_task(request({{"operation", "sync"}}));
    ASSERT_TRUE(sync.ok());
    EXPECT_EQ(sync.value["phase"], "connected");
}

TEST_F(NativeBridgeTests, ShortenedLimitTimesOutAndALateReplyIsHarmless) {
    Hooks hooks;
    hooks.limit = std::chrono::milliseconds(200);
    install_hooks(hooks);
    // (A host that never answers keeps its context for good, by design; the
    // quit flow's tests cover that case in the app.)
    write_script({{"replies", {{"late", {{"delayMs", 1500}}}}}});
    // The caller gives up after 200 ms while the reply is due at 1500 ms. The 2000 ms sleep that
    // follows covers the remaining 1300 ms or so with room to spare, and the status request then
    // shows that the bridge still works.
    EXPECT_EQ(run_task(request({{"operation", "late"}})).error, "operationTimedOut");
    // Let the late reply arrive into a context whose waiter is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    auto after = run_task(request({{"operation", "status"}}));
    EXPECT_TRUE(after.ok());
}

TEST_F(NativeBridgeTests, ADroppedContextIsServiceUnavailable) {
    // This entry never calls the reply function. It hands the context back from the main loop
    // instead, and the waiter must then end with its own error rather than run into the time
    // limit.
    HostEntry dropping = [](const std::uint8_t*, std::intptr_t, ReplyFn, void* context) {
        MainThread::post([context] { release_unanswered(context); });
    };
    EXPECT_EQ(run_task(bridge(dropping, json{{"operation", "status"}})).error, "serviceUnavailable");
}

TEST_F(NativeBridgeTests, JournalsFailuresByOperation) {
    const json failed_state = {{"revision", 2}, {"phase", "signedOut"}, {"error", "networkUnavailable"}};
    write_script({{"default", {{"reply", failed_state}}}});
    run_task(request({{"operation", "status"}}));
    run_task(request({{"operation", "connect"}}));
    run_task(request({{"operation", "analyticsView"}}));
    run_task(request({{"noOperation", true}}));
    write_script({{"default", {{"mode", "null"}}}});
    run_task(request({{"operation", "analyticsInteraction"}}));

    // Five requests leave four records: the analyticsView reply carried an error but was not
    // journalled. The status reply carried the same error and is journalled as not failed, whereas
    // for connect it counts as a failure.
    auto r = records();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].operation, "status");
    EXPECT_FALSE(r[0].failed);
    EXPECT_EQ(r[1].operation, "connect");
    EXPECT_TRUE(r[1].failed);
    EXPECT_EQ(r[2].operation, "unknown");
    EXPECT_TRUE(r[2].failed);  // a state with an error
    EXPECT_EQ(r[3].operation, "analyticsInteraction");
    EXPECT_TRUE(r[3].failed);
    // The request without an operation went out unchanged.
    EXPECT_EQ(host_log()[3]["request"], (json{{"noOperation", true}}));
}

TEST_F(NativeBridgeTests, ConflictRule) {
    // Atomic because the test thread changes it while the hook may be called from another thread.
    std::atomic<bool> visible{true};
    Hooks hooks;
    hooks.windows_visible = [&visible] { return visible.load(); };
    hooks.conflict_scan = [] {
        return json::array({{{"name", "Other VPN"}, {"process", "othervpn"}, {"pid", 42}, {"evidence", "runningApp"}}});
    };
    install_hooks(hooks);
    const json conflicted = {{"phase", "disconnected"}, {"error", "dnsUnavailable"}};
    const json stale = {{"phase", "connected"}, {"networkConflicts", json::array()}};
    write_script({{"replies",
                   {{"connect", {{"reply", conflicted}}},
                    {"status", {{"reply", stale}}},
                    {"analyticsView", {{"reply", stale}}}}}});

    // The scripted connect reply has no networkConflicts key, so the entry with pid 42 can only
    // come from the scan hook.
    auto with = run_task(request({{"operation", "connect"}}));
    ASSERT_TRUE(with.value.contains("networkConflicts"));
    EXPECT_EQ(with.value["networkConflicts"][0]["pid"], 42);

    // The same stale reply is used twice: status loses the empty list the host sent, while
    // analyticsView keeps it.
    EXPECT_FALSE(run_task(request({{"operation", "status"}})).value.contains("networkConflicts"));
    EXPECT_TRUE(run_task(request({{"operation", "analyticsView"}})).value.contains("networkConflicts"));

    // Only the visibility changes here. The same failing connect reply now comes back without a
    // list.
    visible = false;
    EXPECT_FALSE(run_task(request({{"operation", "connect"}})).value.contains("networkConflicts"));

    // A scan that fails gives an empty list.
    visible = true;
    hooks.conflict_scan = []() -> json { throw std::runtime_error("scan failed"); };
    // Installed again because the bridge holds the earlier copy of the hooks. The key must be
    // present with an empty array, which differs from the hidden case, where it is absent.
    install_hooks(hooks);
    EXPECT_EQ(run_task(request({{"operation", "connect"}})).value["networkConflicts"], json::array());
}

TEST_F(NativeBridgeTests, AppPickerErrorsBecomeErrors) {
    // A picker reply with an error string becomes a failed outcome carrying that string, while a
    // null error leaves the reply as a value. Neither call is journalled.
    write_script({{"picker",
                   {{"pick", {{"reply", {{"error", "cancelled"}}}}},
                    {"prepare", {{"reply", {{"mode", "closed"}, {"error", nullptr}}}}}}}});
    EXPECT_EQ(run_task(app_picker({{"operation", "pick"}})).error, "cancelled");
    auto prepared = run_task(app_picker({{"operation", "prepare"}}));
    ASSERT_TRUE(prepared.ok());
    EXPECT_EQ(prepared.value["mode"], "closed");
    EXPECT_TRUE(records().empty());
}

TEST_F(NativeBridgeTests, MainThreadCallsFailOnceTheLoopEnded) {
    auto value = run_task(
        []() -> asio::awaitable<std::optional<int>> { co_return co_await MainThread::call<int>([] { return 7; }); }());
    EXPECT_EQ(value, 7);
    // After the stop, a call must finish with an empty optional. If it waited for the ended loop
    // instead, run_task would throw after its 60 seconds.
    loop_.stop();
    auto refused = run_task(
        []() -> asio::awaitable<std::optional<int>> { co_return co_await MainThread::call<int>([] { return 7; }); }());
    EXPECT_FALSE(refused.has_value());
}

}  // namespace
}  // namespace wrenfield::native
