// The diagnostics export after its gate, with stand-ins for the save panel,
// the host and the helper, writing a real archive that is read back.
#include "desktop/app/DiagnosticsExport.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <future>
#include <mutex>
#include <vector>

#include "desktop/app/TaskRuntime.h"
#include "platform/AtomicFile.h"
#include "platform/tests/TempFolder.h"

namespace wrenfield::diagnostics {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Blocks the calling thread until the coroutine, running on the shared workers, has finished.
// There is no time limit, so a step that never completes hangs the test; ADroppedTaskClearsTheFlag
// uses a context of its own for that reason.
native::Outcome run(asio::awaitable<native::Outcome> task) {
    std::promise<native::Outcome> done;
    auto future = done.get_future();
    asio::co_spawn(TaskRuntime::shared().workers(), std::move(task), [&](std::exception_ptr error, native::Outcome o) {
        // An exception that escapes the coroutine becomes a failure with its own text, "threw", so
        // a test that expects "export_failed" also proves that the export caught the error itself.
        if (error) o = native::Outcome::failure("threw");
        done.set_value(std::move(o));
    });
    return future.get();
}

// The timer lives in the coroutine's frame, so destroying the suspended coroutine also cancels the
// wait.
asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// The steps write here from worker threads and take the lock. The tests read the fields without
// it, but only after run has returned.
struct Record {
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<std::filesystem::path> revealed;
    std::vector<std::string> titles, names;
};

// Gives a full set of steps that answer at once; a test then replaces the one it cares about. A
// target of nullopt plays a cancelled panel. The lambdas share ownership of the record, so it
// lives as long as any copy of the steps.
ExportSteps stand_ins(std::optional<std::filesystem::path> target, std::shared_ptr<Record> record) {
    ExportSteps steps;
    steps.choose = [target, record](std::string title,
                                    std::string name) -> asio::awaitable<std::optional<std::filesystem::path>> {
        {
            std::lock_guard guard(record->lock);
            record->titles.push_back(title);
            record->names.push_back(name);
        }
        co_return target;
    };
    steps.host = [](std::chrono::milliseconds) -> asio::awaitable<std::optional<json>> {
        co_return json{{"state", {{"phase", "connected"}, {"countryRouting", "true"}}},
                       {"client", {{"available", false}}}};
    };
    // The helper's timeout and the unfinished egress check below arrive as ordinary JSON, not as
    // exceptions, and the export has to finish with them.
    steps.helper_logs = []() -> asio::awaitable<json> {
        co_return json{{"available", false}, {"legacy", true}, {"reason", "timeout"}};
    };
    steps.helper_state = []() -> asio::awaitable<json> { co_return json{{"available", true}, {"connected", true}}; };
    steps.egress_check = []() -> asio::awaitable<json> {
        co_return json{
            {"completed", false}, {"elapsedMs", 3200}, {"error", "budgetExceeded"}, {"probes", json::object()}};
    };
    steps.collect = [] {
        pindle::Bundle bundle;
        bundle.collection["helper"] = {{"reason", "helper_not_collected"}, {"status", "unavailable"}};
        return bundle;
    };
    steps.reveal = [record](const std::filesystem::path& path) {
        std::lock_guard guard(record->lock);
        record->revealed.push_back(path);
    };
    // The views are copied into strings, so the record does not depend on how long the caller's
    // text lives.
    steps.emit = [record](std::string_view event, std::string_view stage) {
        std::lock_guard guard(record->lock);
        record->events.emplace_back(event, stage);
    };
    return steps;
}

// The consistency check makes libzip refuse a damaged archive. A file that cannot be opened gives
// an empty list, so the callers' searches for an entry fail instead of crashing.
std::vector<std::string> entry_names(const std::filesystem::path& file) {
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    std::vector<std::string> names;
    if (!archive) return names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) names.push_back(zip_get_name(archive, i, 0));
    zip_close(archive);
    return names;
}

// A host without an answer is no failure: the outcome is ok with the status "partial", the file is
// revealed, and the event still says "successful".
TEST(DiagnosticsExport, ASlowHostStillGivesAnArchive) {
    platform::testing::TempFolder folder;
    auto record = std::make_shared<Record>();
    auto target = folder / "export.zip";
    ExportSteps steps = stand_ins(target, record);
    steps.host_limit = 200ms;
    steps.host = [](std::chrono::milliseconds limit) -> asio::awaitable<std::optional<json>> {
        co_await pause(limit);  // the bridge gives up at the limit
        co_return std::nullopt;
    };
    native::Outcome outcome = run(export_diagnostics("ru", steps));
    ASSERT_TRUE(outcome.ok()) << *outcome.error;
    EXPECT_EQ(outcome.value, (json{{"status", "partial"}, {"path", target.string()}}));
    // The flag must already be down when the caller gets the result, or an export started straight
    // afterwards would be refused as busy.
    EXPECT_FALSE(EXPORTING.load());
    auto names = entry_names(target);
    EXPECT_NE(std::find(names.begin(), names.end(), "egress-check.json"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "summary.txt"), names.end());
    EXPECT_EQ(record->titles, (std::vector<std::string>{"Сохранить диагностику"}));
    // A search limited to position 0 can match only at the start, so this checks the prefix and
    // leaves the number after it open.
    EXPECT_EQ(record->names[0].rfind("VelkoVPN-diagnostics-", 0), 0u);
    EXPECT_EQ(record->revealed, (std::vector<std::filesystem::path>{target}));
    EXPECT_EQ(record->events, (std::vector<std::pair<std::string, std::string>>{{"exportFinished", "successful"}}));
}

// One record serves all four exports, so the event checks are cumulative: nothing after the
// cancelled one, exactly one "failed" after the unwritable target, which also shows that the busy
// call emitted nothing.
TEST(DiagnosticsExport, CancelledBusyAndFailed) {
    platform::testing::TempFolder folder;
    auto record = std::make_shared<Record>();
    native::Outcome cancelled = run(export_diagnostics("en", stand_ins(std::nullopt, record)));
    EXPECT_EQ(cancelled.value, (json{{"status", "cancelled"}}));
    EXPECT_TRUE(record->events.empty());
    EXPECT_EQ(record->titles, (std::vector<std::string>{"Save diagnostic logs"}));

    EXPORTING.store(true);  // another export is running
    native::Outcome busy = run(export_diagnostics("en", stand_ins(folder / "a.zip", record)));
    EXPECT_EQ(busy.error, "busy");
    // A refused call must leave the flag up, because it belongs to the export that is running. The
    // test then lowers it by hand, or the next calls would be busy too.
    EXPECT_TRUE(EXPORTING.load());
    EXPORTING.store(false);

    // The parent folder does not exist, so the panel's answer is accepted but the archive cannot
    // be written there.
    auto target = folder / "missing" / "export.zip";
    native::Outcome failed = run(export_diagnostics("en", stand_ins(target, record)));
    EXPECT_EQ(failed.error, "export_failed");
    EXPECT_EQ(record->events, (std::vector<std::pair<std::string, std::string>>{{"exportFinished", "failed"}}));
    EXPECT_FALSE(EXPORTING.load());
    EXPECT_FALSE(std::filesystem::exists(target));

    ExportSteps broken = stand_ins(folder / "b.zip", record);
    broken.collect = []() -> pindle::Bundle { throw std::runtime_error("collector died"); };
    EXPECT_EQ(run(export_diagnostics("en", broken)).error, "export_failed");
    // The throwing collector gives the same error to the caller but adds no event; the one counted
    // here is from the failed write above.
    EXPECT_EQ(record->events.size(), 1u);
    EXPECT_FALSE(EXPORTING.load());
}

// When the frame is destroyed during a wait, the code after that wait never runs, so the flag has
// to be cleared by the destruction itself.
TEST(DiagnosticsExport, ADroppedTaskClearsTheFlag) {
    platform::testing::TempFolder folder;
    auto record = std::make_shared<Record>();
    ExportSteps steps = stand_ins(folder / "export.zip", record);
    steps.choose = [](std::string, std::string) -> asio::awaitable<std::optional<std::filesystem::path>> {
        co_await pause(60s);  // a panel nobody answers
        co_return std::nullopt;
    };
    {
        auto task = export_diagnostics("en", steps);
        // A private context can be abandoned after 100 ms with the coroutine still suspended,
        // which the shared workers would not allow.
        asio::io_context context;
        asio::co_spawn(context, std::move(task), asio::detached);
        context.run_for(100ms);
        // Shows that the export had started and raised the flag; without this, the final check
        // would also pass for a task that never ran.
        EXPECT_TRUE(EXPORTING.load());
    }  // the context goes, and the task's frame with it
    EXPECT_FALSE(EXPORTING.load());
}

// A time before zero is clamped, so -5 gives 0 in the name. The language match is exact: "ru" gets
// the Russian title in the first test, while "RU" and an empty string fall back to English.
TEST(DiagnosticsExport, SuggestedNamesAndTitles) {
    EXPECT_EQ(suggested_name(1700000000), "VelkoVPN-diagnostics-1700000000.zip");
    EXPECT_EQ(suggested_name(-5), "VelkoVPN-diagnostics-0.zip");
    for (const char* language : {"RU", "en", ""}) EXPECT_EQ(panel_title(language), "Save diagnostic logs");
}

}  // namespace
}  // namespace wrenfield::diagnostics
