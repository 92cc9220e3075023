/*
 * Holds the one journal of the process and forwards the free functions to it. The first call to
 * process_journal, from whichever function, fixes the settings and builds the journal. start then
 * starts it and hooks std::terminate, both once however often it is called.
 */
#include "desktop/diagnostics/runtime/Runtime.h"

#include <cstdlib>
#include <exception>
#include <mutex>

namespace pindle::runtime {
namespace {

std::terminate_handler previous_handler = nullptr;

std::mutex settings_mutex;
std::optional<JournalSettings> chosen_settings;
bool journal_made = false;

[[noreturn]] void crash_hook() {
    process_journal().emit("panic", "panic");
    // A terminate handler must not return, so abort covers both a missing previous handler and one
    // that comes back.
    if (previous_handler != nullptr) previous_handler();
    std::abort();
}

}  // namespace

bool set_process_journal_settings(JournalSettings settings) {
    std::lock_guard lock(settings_mutex);
    if (journal_made) return false;
    chosen_settings = std::move(settings);
    return true;
}

Journal& process_journal() {
    // Never destroyed: the writer runs until the process ends.
    static Journal* journal = [] {
        std::lock_guard lock(settings_mutex);
        // Set under the lock that also guards the settings, so a concurrent setter either has its
        // settings used or gets false.
        journal_made = true;
        return new Journal(chosen_settings ? std::move(*chosen_settings) : JournalSettings::defaults());
    }();
    return *journal;
}

void start() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Started before the hook goes in, so a crash that reaches the hook finds the journal
        // already started.
        process_journal().start();
        previous_handler = std::set_terminate(crash_hook);
    });
}

void flush() { process_journal().flush(); }
void emit(std::string_view event, std::string_view stage) { process_journal().emit(event, stage); }
void ui_surface(std::string_view event, std::string_view label) { process_journal().ui_surface(event, label); }
void ui_location(std::optional<std::string> asset, std::optional<std::uint32_t> line,
                 std::optional<std::uint32_t> column) {
    process_journal().ui_location(std::move(asset), line, column);
}
void ipc(std::string_view operation, std::chrono::nanoseconds took, bool failed) {
    process_journal().ipc(operation, took, failed);
}
void observe_state(const nlohmann::json& snapshot) { process_journal().observe_state(snapshot); }

}  // namespace pindle::runtime
