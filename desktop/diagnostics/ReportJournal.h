#pragma once
// The diagnostic-report journal ("diagnostic-reports.json" in the app's
// Application Support folder): what the report loop keeps across restarts,
// the installation id every report carries, the account subject the rest
// belongs to, the daily budget, the last reported failure and the reports
// the service has not accepted yet. Beside it, the loop's pure helpers: the
// failure key of a host state, one log component of the host's export
// sanitised, and the check a queued report passes before it is sent.
//
// load_journal never fails: a missing, oversize (600,000 bytes or more) or
// malformed file gives a fresh journal and is left in place until the next
// save. save_journal throws std::system_error and leaves the old file whole:
// the file is 0600 in a 0700 folder, flushed before it is renamed over the
// old one (a crash keeps the queue and the installation id). Both block;
// the loop runs them on the blocking pool and is their only user, so
// nothing here locks. The other functions are pure and thread-safe.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace wrenfield::diagnostic_reporting {

inline constexpr std::uintmax_t journal_size_limit = 600'000;

struct Pending {
    std::uint64_t created = 0;  // Unix seconds
    nlohmann::json action;      // the "reportDiagnostics" request as it will be sent
};

struct Journal {
    std::string installation;  // lower-case UUID text; read back unchecked
    std::string subject;
    std::uint64_t daily = 0;       // Unix seconds of the last queued report
    std::uint64_t budget_day = 0;  // Unix days that count refers to
    std::uint32_t count = 0;
    std::string failure;  // failure key of the last queued report
    std::vector<Pending> queue;

    // A new random installation id, everything else empty.
    static Journal fresh();
    // Compact, members in their declared order.
    std::string encode() const;
    // Strict: all seven members (and both of each queue entry) present once,
    // of their types; unknown members ignored; only white space after.
    static std::optional<Journal> decode(std::string_view text);
};

// HOME (when set and not empty, else the user database's home) joined with
// "Library/Application Support/com.velkovpn.desktop/diagnostic-reports.json";
// nothing without a home folder.
std::optional<std::filesystem::path> journal_path();

Journal load_journal(const std::filesystem::path& path);
void save_journal(const std::filesystem::path& path, const Journal& journal);

// Empty for a state that is no failure; else "error:setupState:" and the
// phase as compact JSON. "none" counts as no error.
std::string failure_key(const nlohmann::json& phase, std::string_view error, std::string_view setup_state);

struct SanitizedComponent {
    bool available = false;
    bool truncated = false;
    std::string text;
};

// The reply's component NAME ("client" or "helper") sanitised with a 72-hour
// window; nothing when the reply has no such object.
std::optional<SanitizedComponent> sanitize_component(const nlohmann::json& reply, std::string_view name,
                                                     std::uint64_t now_ms);

// The request that may be sent for a queued report, rebuilt from its checked
// fields: exactly "operation" "reportDiagnostics" and the five texts, with
// "reason" one of "failure", "recovery", "daily", "reportID" a UUID, and
// "installationID" and "subject" those of the journal. Nothing for any other
// action: an edited journal must not make the app run another host
// operation.
std::optional<nlohmann::json> checked_request(const Pending& pending, const Journal& journal);

}  // namespace wrenfield::diagnostic_reporting
