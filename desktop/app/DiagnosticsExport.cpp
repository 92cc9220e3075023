/*
 * Builds a diagnostics archive on request and answers with its outcome. export_diagnostics is one
 * coroutine working through the functions in ExportSteps: it gets a target path, gathers its
 * inputs concurrently, merges the helper, host and egress results into one JSON snapshot, attaches
 * that to the bundle and writes the file off the main thread. default_steps supplies the real
 * functions and carries the panel's answer from the GTK main thread to the coroutine through a
 * channel. A process-wide flag, taken at the start and released by a guard object, keeps a second
 * export out.
 */
#include "desktop/app/DiagnosticsExport.h"

#include <gtk/gtk.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <system_error>

#include "desktop/agent/EgressCheck.h"
#include "desktop/agent/HelperStatus.h"
#include "desktop/agent/ManualLogs.h"
#include "desktop/app/Journal.h"
#include "desktop/app/MainThread.h"
#include "desktop/app/TaskRuntime.h"
#include "platform/FileManager.h"

namespace wrenfield::diagnostics {

std::atomic<bool> EXPORTING{false};

namespace {

using nlohmann::json;

// Must be created only after the flag was won. A guard made before that check would let a refused
// call clear the flag of the export still running.
struct ClearOnExit {
    ~ClearOnExit() { EXPORTING.store(false); }
};

std::int64_t wall_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The helper's log and status side by side.
asio::awaitable<std::pair<json, json>> helper_part(const ExportSteps& steps) {
    using namespace asio::experimental::awaitable_operators;
    // Named first: GCC 12 mangles temporaries inside a co_await expression.
    auto logs_part = steps.helper_logs();
    auto state_part = steps.helper_state();
    // The && operator runs both awaitables concurrently and resumes when both are done. If one
    // throws, the other is cancelled and the exception reaches the caller.
    auto [logs, state] = co_await (std::move(logs_part) && std::move(state_part));
    co_return std::make_pair(std::move(logs), std::move(state));
}

// The steps reference is used after this coroutine suspends, so the caller's ExportSteps must
// outlive it; export_diagnostics keeps it in its own frame. The job itself is a copy.
asio::awaitable<std::optional<pindle::Bundle>> collect_part(const ExportSteps& steps) {
    std::function<pindle::Bundle()> job = steps.collect;
    co_return co_await TaskRuntime::shared().run_blocking<pindle::Bundle>(std::move(job));
}

// Asks org.freedesktop.FileManager1 on the session bus to show the file in
// its folder; the path travels as one URI argument, never through a shell.
// The same call as the command-line tool's; here a failure is ignored.
void reveal_in_file_manager(const std::filesystem::path& path) { (void)platform::revealInFileManager(path); }

}  // namespace

std::string panel_title(std::string_view language) {
    return language == "ru" ? "Сохранить диагностику" : "Save diagnostic logs";
}

std::string suggested_name(std::int64_t unix_seconds) {
    return "VelkoVPN-diagnostics-" + std::to_string(unix_seconds < 0 ? 0 : unix_seconds) + ".zip";
}

asio::awaitable<native::Outcome> export_diagnostics(std::string language, ExportSteps steps) {
    // exchange reads and sets in one atomic step, so two calls arriving together cannot both see
    // false.
    if (EXPORTING.exchange(true)) co_return native::Outcome::failure("busy");
    ClearOnExit clear;

    std::string title = panel_title(language);
    std::string name = suggested_name(wall_seconds());
    // The flag is already held while the panel is open, so a second request in that time gets
    // "busy". Nothing is collected until a path is chosen, and a cancel counts as success.
    std::optional<std::filesystem::path> target = co_await steps.choose(title, name);
    if (!target) co_return native::Outcome::success(json{{"status", "cancelled"}});

    using namespace asio::experimental::awaitable_operators;
    auto limit = steps.host_limit;
    // These calls only prepare the awaitables; the coroutines' work starts at the joined co_await
    // below, which is what makes the parts overlap.
    auto collecting = collect_part(steps);
    auto helping = helper_part(steps);
    auto hosting = steps.host(limit);
    auto checking = steps.egress_check();
    auto [bundle, helper, host, egress] =
        co_await (std::move(collecting) && std::move(helping) && std::move(hosting) && std::move(checking));
    // The bundle is the one part whose absence ends the export. A missing host reply only leaves
    // the snapshot with less in it.
    if (!bundle) co_return native::Outcome::failure("export_failed");

    json snapshot = host && host->is_object() ? std::move(*host) : json::object();
    auto& [helper_logs, helper_state] = helper;
    // A missing "available" reads as null, which does not equal true, so only a real JSON true
    // counts.
    const bool host_has_helper = snapshot.contains("helper") && snapshot["helper"].is_object() &&
                                 snapshot["helper"].value("available", json()) == true;
    // The directly read log wins when it is available. If it is not, a host section marked
    // available is kept; if neither is, the direct result is stored anyway, so "helper" is always
    // present. helper_logs must be a JSON object, because value() throws on other types.
    if (helper_logs.value("available", json()) == true || !host_has_helper) snapshot["helper"] = std::move(helper_logs);
    snapshot["helperState"] = std::move(helper_state);
    snapshot["egressCheck"] = std::move(egress);
    bundle->attach_snapshot(std::move(snapshot));

    // std::function needs a copyable callable, so the bundle sits behind a shared pointer and
    // copies of the job share it.
    auto shared_bundle = std::make_shared<pindle::Bundle>(std::move(*bundle));
    auto path = *target;
    auto reveal = steps.reveal;
    std::function<json()> write = [shared_bundle, path, reveal]() -> json {
        json result;
        try {
            result = std::move(*shared_bundle).write(path);
        } catch (const std::system_error&) {
            // The marker carries a write failure out of the pool as a value. It stays internal:
            // the caller turns it into "export_failed".
            return json{{"failed", true}};
        }
        std::error_code error;
        // A relative "logs.zip" chosen while running in /tmp becomes "/tmp/logs.zip". If it cannot
        // be resolved, the write still counts, but nothing is revealed and no path is added.
        auto absolute = path.empty() ? path : std::filesystem::absolute(path, error);
        if (!error && !absolute.empty() && reveal) reveal(absolute);
        // The page says where the file went.
        if (!error && !absolute.empty() && result.is_object()) result["path"] = absolute.string();
        return result;
    };
    std::optional<json> written = co_await TaskRuntime::shared().run_blocking<json>(std::move(write));
    if (!written) co_return native::Outcome::failure("export_failed");
    if (written->contains("failed")) {
        // Calling an empty std::function throws, so emit, like reveal, is tested first and may be
        // left unset.
        if (steps.emit) steps.emit("exportFinished", "failed");
        co_return native::Outcome::failure("export_failed");
    }
    if (steps.emit) steps.emit("exportFinished", "successful");
    co_return native::Outcome::success(std::move(*written));
}

std::string start_folder() {
    const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    // GLib gives null when no such folder is configured, and a configured one may have been
    // deleted, hence both tests. GLib owns the string, so it is copied and not freed.
    if (downloads != nullptr && g_file_test(downloads, G_FILE_TEST_IS_DIR)) return downloads;
    return g_get_home_dir();
}

ExportSteps default_steps(GtkWindow* window) {
    ExportSteps steps;
    // The window is captured as a plain pointer with no reference taken, so it must still be valid
    // when the panel is created.
    steps.choose = [window](std::string title,
                            std::string name) -> asio::awaitable<std::optional<std::filesystem::path>> {
        using Channel = asio::experimental::concurrent_channel<void(asio::error_code, std::optional<std::string>)>;
        // Room for one message lets the answer be stored even if it is sent before async_receive
        // begins. The concurrent kind is needed because sender and receiver are on different
        // threads.
        auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
        const bool posted = MainThread::post(
            [channel, window, title, name] {
                GtkFileChooserNative* panel =
                    gtk_file_chooser_native_new(title.c_str(), window, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
                gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(panel), name.c_str());
                // The process's own folder may not be the user's to write:
                // the panel starts in the user's Downloads, else the home.
                gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(panel), start_folder().c_str());
                gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(panel), TRUE);
                GtkFileFilter* filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, "ZIP");
                gtk_file_filter_add_pattern(filter, "*.zip");
                gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(panel), filter);
                gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(panel), TRUE);
                // The signal takes only a raw pointer, so a heap-held shared pointer keeps the
                // channel alive until the user answers. The handler frees it and drops the panel's
                // reference, so it must run once per panel.
                auto* held = new std::shared_ptr<Channel>(channel);
                g_signal_connect(panel, "response",
                                 G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                                     auto* slot = static_cast<std::shared_ptr<Channel>*>(data);
                                     std::optional<std::string> chosen;
                                     // Any other response, such as cancel or closing the panel,
                                     // leaves the choice empty. The file name is also null when
                                     // the choice has no local path, and g_free accepts null.
                                     if (response == GTK_RESPONSE_ACCEPT) {
                                         gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                                         if (file) chosen = std::string(file);
                                         g_free(file);
                                     }
                                     (*slot)->try_send(asio::error_code{}, std::move(chosen));
                                     delete slot;
                                     g_object_unref(dialog);
                                 }),
                                 held);
                gtk_native_dialog_show(GTK_NATIVE_DIALOG(panel));
            },
            [channel] { channel->try_send(asio::error_code{}, std::nullopt); });
        // A panel that could not be posted is treated like a cancel; waiting on the channel here
        // could otherwise never end.
        if (!posted) co_return std::nullopt;
        auto [error, chosen] = co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (error || !chosen) co_return std::nullopt;
        co_return std::filesystem::path(*chosen);
    };
    steps.host = [](std::chrono::milliseconds limit) -> asio::awaitable<std::optional<json>> {
        // The helper's log comes from helper_logs, so this request carries skipHelper. A failed
        // outcome becomes an empty value and the archive is made without the host's part.
        json request = {{"operation", "diagnostics"}, {"skipHelper", true}};
        native::Outcome outcome = co_await native::request(std::move(request), limit);
        if (!outcome.ok()) co_return std::nullopt;
        co_return std::move(outcome.value);
    };
    steps.helper_logs = [] { return kestrow_agent::diagnostics::manual_logs(); };
    steps.helper_state = [] { return kestrow_agent::diagnostics::network(); };
    steps.egress_check = [] { return kestrow_agent::diagnostics::export_egress_check(); };
    steps.collect = [] { return pindle::Bundle::collect(); };
    steps.reveal = reveal_in_file_manager;
    steps.emit = [](std::string_view event, std::string_view stage) { journal::emit(event, stage); };
    return steps;
}

}  // namespace wrenfield::diagnostics
