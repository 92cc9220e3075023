#pragma once
// The read-only half of the integrations installer: where the command-line
// link and the two agent skill folders live under HOME, where the bundled
// tool is, how a skill folder is proven to be this app's (its marker
// ".velko-managed.json" with the SHA-256 of each managed file) and the
// integrations report the settings page and agents read. Nothing here
// writes; every call reads the file system and the environment afresh.
//
// Thread safety: re-entrant, no locks.
// Failure: "home_unavailable" (HOME unset or empty), "cli_unavailable" (no
// path of the running executable), "invalid_arguments" (a target other than
// "codex" or "claude"), "skill_conflict" from the receipt check,
// "unavailable" when a path that is not UTF-8 would go into the report.
// File-system failures while computing a status are statuses, not errors.
// Limits: a marker or managed file over 1 MiB fails the receipt check.
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/agent/InstallResult.h"

namespace kestrow_agent::install {

inline constexpr std::string_view receipt_owner = "com.velkovpn.desktop.skill.v1";
inline constexpr std::string_view marker_name = ".velko-managed.json";
inline constexpr std::string_view link_relative = ".local/bin/velko";
inline constexpr std::string_view codex_relative = ".agents/skills/velkovpn";
inline constexpr std::string_view claude_relative = ".claude/skills/velkovpn";
inline constexpr std::string_view link_setting_relative =
    "Library/Application Support/com.velkovpn.desktop/agent-cli.json";

struct Receipt {
    std::string owner;
    std::map<std::string, std::string> files;  // key -> lowercase hex digest
};

Result<std::filesystem::path> home();
// The file "velko" beside the running executable, as the kernel reports the
// executable (resolved: a tool started through its own link still finds the
// bundle's path).
Result<std::filesystem::path> executable();
// Derives the tool path from an executable path.
Result<std::filesystem::path> executable_beside(const std::filesystem::path& running);

std::filesystem::path link_path(const std::filesystem::path& home);
std::filesystem::path link_setting_path(const std::filesystem::path& home);
std::filesystem::path skill_folder(const std::filesystem::path& home, std::string_view target);

bool cli_installed(const std::filesystem::path& home, const std::filesystem::path& tool);
std::optional<std::filesystem::path> alternate_codex(const std::filesystem::path& home);
// The managed files by key, in byte order, as this app would write them now.
std::map<std::string, std::string> files(const std::filesystem::path& tool);
std::string hash(std::string_view bytes);
Result<Receipt> receipt(const std::filesystem::path& folder);
// The marker's text for a receipt: two-space indent, no final line feed.
std::string marker_text(const Receipt& receipt);
Result<nlohmann::json> skill_status(const std::filesystem::path& home, std::string_view target,
                                    const std::filesystem::path& tool);
Result<nlohmann::json> integrations();
Result<nlohmann::json> integrations(const std::filesystem::path& home, const std::filesystem::path& tool);

}  // namespace kestrow_agent::install
