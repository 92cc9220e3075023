#pragma once
// The process's run journal, as the app records into it. start() begins it
// once per process from pindle::log_directory() (HOME unset: the journal
// stays off for the run) and installs the crash hook; every other call is a
// no-op until then and never blocks its caller on the disk. Thread-safe.
//
// The crash hook chains std::set_terminate: an uncaught exception records
// "panic" before the previous handler runs. There is no fatal-signal
// handler, because recording allocates.
//
// The calls, for the app shell:
//   start()                       early in main, before the window shell;
//   emit(event, stage)            "startupCheckpoint"/"shellReady", "processStopped"/"cleanExit", ...;
//   ui_surface(event, label)      a page's "uiReady", "heartbeat", "resourceError", "unhandledRejection";
//   ui_location(asset, line, col) a page's "jsError";
//   ipc(operation, took, failed)  every host request that finished;
//   observe_state(snapshot)       every host reply that reaches the tray update;
//   flush()                       after "processStopped", waits at most 250 ms.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/diagnostics/runtime/Journal.h"
#include "desktop/diagnostics/runtime/Pruning.h"

namespace pindle::runtime {

void start();
void flush();
void emit(std::string_view event, std::string_view stage);
void ui_surface(std::string_view event, std::string_view label);
void ui_location(std::optional<std::string> asset, std::optional<std::uint32_t> line,
                 std::optional<std::uint32_t> column);
void ipc(std::string_view operation, std::chrono::nanoseconds took, bool failed);
void observe_state(const nlohmann::json& snapshot);

// The process's journal itself (for the calls above and for tests).
Journal& process_journal();

// For test programs only, before any other call here: the settings the
// process's journal is made with (longer waits on a loaded machine, say).
// False once the journal exists.
bool set_process_journal_settings(JournalSettings settings);

}  // namespace pindle::runtime
