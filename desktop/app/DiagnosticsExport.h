#pragma once
// The save_diagnostics command after its gate: the save panel, then four
// parts at once (the bundle collected on the blocking pool; the helper's
// paged log beside its status; the host's "diagnostics" export within 8 s;
// the egress check), the snapshot attached, the archive written on the
// blocking pool, the file revealed and the outcome journaled as
// "exportFinished". One export at a time in the process.
//
// Replies {"status": "saved" | "partial" | "cancelled"} (a saved one also
// with "path", the archive's absolute path, for the page to show), or fails with
// "busy" (another export runs; nothing shown) or "export_failed" (the
// collection or the write failed; the chosen file keeps its content).
// EXPORTING is cleared on every way out after it was set, also when the
// task is dropped. Each step is a member of ExportSteps so tests can stand
// in for the panel, the host and the helper; default_steps() is the app's.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop/app/NativeBridge.h"
#include "desktop/diagnostics/Bundle.h"

typedef struct _GtkWindow GtkWindow;

namespace wrenfield::diagnostics {

extern std::atomic<bool> EXPORTING;

struct ExportSteps {
    // The chosen path, or nothing when the user cancelled.
    std::function<asio::awaitable<std::optional<std::filesystem::path>>(std::string title, std::string name)> choose;
    // The host's "diagnostics" export; nothing when it failed.
    std::function<asio::awaitable<std::optional<nlohmann::json>>(std::chrono::milliseconds limit)> host;
    std::function<asio::awaitable<nlohmann::json>()> helper_logs;
    std::function<asio::awaitable<nlohmann::json>()> helper_state;
    std::function<asio::awaitable<nlohmann::json>()> egress_check;
    std::function<pindle::Bundle()> collect;
    // Shows the written file; failures are ignored.
    std::function<void(const std::filesystem::path&)> reveal;
    std::function<void(std::string_view event, std::string_view stage)> emit;
    std::chrono::milliseconds host_limit{8000};
};

// The app's steps, the panel attached to WINDOW (may be null).
ExportSteps default_steps(GtkWindow* window);
// Where the save panel starts: the user's Downloads folder when there is
// one, else the home folder.
std::string start_folder();

asio::awaitable<native::Outcome> export_diagnostics(std::string language, ExportSteps steps);

// "Сохранить диагностику" for exactly "ru", else "Save diagnostic logs".
std::string panel_title(std::string_view language);
// "VelkoVPN-diagnostics-<seconds>.zip", 0 before the epoch.
std::string suggested_name(std::int64_t unix_seconds);

}  // namespace wrenfield::diagnostics
