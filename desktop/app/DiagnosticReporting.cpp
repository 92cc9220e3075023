/*
 * Drives a ReportLoop from one long-lived coroutine: the loop object decides what is due, and this
 * code does the waiting, the host requests and the journal file work. A pass has a fixed order: an
 * optional diagnostics request, a save if needed, then at most one report and a second save if its
 * answer calls for it. Only that coroutine touches the ReportLoop, so it needs no lock, and the
 * disk jobs get their own copies.
 */
#include "desktop/app/DiagnosticReporting.h"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include "desktop/app/NativeBridge.h"
#include "desktop/app/TaskRuntime.h"
#include "desktop/diagnostics/ReportLoop.h"

namespace wrenfield::diagnostic_reporting {
namespace {

using nlohmann::json;

std::uint64_t wall_seconds() {
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives 0; a plain cast would turn -1 into a huge unsigned number.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

asio::awaitable<void> sleep(std::chrono::seconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<std::optional<json>> ask(json request, std::chrono::seconds limit) {
    native::Outcome outcome = co_await native::request(std::move(request), limit);
    if (!outcome.ok()) co_return std::nullopt;
    co_return std::move(outcome.value);
}

asio::awaitable<bool> save(std::filesystem::path path, Journal journal) {
    // The job runs on another thread, so it holds copies of the path and journal.
    std::function<bool()> job = [path, journal] {
        save_journal(path, journal);
        return true;
    };
    auto saved = co_await TaskRuntime::shared().run_blocking<bool>(std::move(job));
    co_return saved.value_or(false);
}

asio::awaitable<void> report_task() {
    auto path = journal_path();
    if (!path) co_return;
    std::function<Journal()> load = [path = *path] { return load_journal(path); };
    auto loaded = co_await TaskRuntime::shared().run_blocking<Journal>(std::move(load));
    auto loop = std::make_unique<ReportLoop>(loaded ? std::move(*loaded) : Journal::fresh());
    co_await sleep(std::chrono::seconds(15));
    for (;;) {
        // GCC 12 miscompiles a co_await inside a condition: name each result first.
        const bool ask_host = loop->begin_pass(wall_seconds(), OBSERVED.copy());
        if (ask_host) {
            json request = {{"operation", "diagnostics"}};
            std::optional<json> reply = co_await ask(std::move(request), std::chrono::seconds(10));
            loop->export_reply(reply);
        }
        // Saving before next_request puts changes from the first half of the pass on disk before a
        // report goes out. A failed save is told to the loop and does not end the task.
        if (loop->needs_save()) {
            const bool ok = co_await save(*path, loop->journal());
            loop->saved(ok);
        }
        std::optional<json> report = loop->next_request();
        if (report) {
            std::optional<json> answer = co_await ask(std::move(*report), std::chrono::seconds(30));
            loop->send_reply(answer);
            if (loop->needs_save()) {
                const bool ok = co_await save(*path, loop->journal());
                loop->saved(ok);
            }
        }
        // The pause counts from the end of a pass: if both requests use their full 10 s and 30 s,
        // passes start about 100 s apart.
        co_await sleep(std::chrono::seconds(60));
    }
}

}  // namespace

void start() { TaskRuntime::shared().spawn(report_task()); }

}  // namespace wrenfield::diagnostic_reporting
