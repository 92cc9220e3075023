#pragma once
// The agent skill folders: install, update, report and remove the folder
// that teaches a coding agent to drive the command-line tool, for "codex"
// and "claude"; a folder that fails its receipt check (written by someone
// else or edited since) is never written. Also the cleanup that removes
// every integration this app owns after an uninstall or the Trash.
//
// The marker is written last on install and deleted last on remove, so an
// operation cut short leaves a folder that fails the check.
//
// Thread safety: re-entrant, no locks.
// Failure: "invalid_arguments", "skill_conflict", "storage_unavailable";
// the cleanup ignores every failure.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "desktop/agent/InstallResult.h"

namespace kestrow_agent::install {

// The target's status record after the operation ("status", "install" or
// "remove").
Result<nlohmann::json> skill(const std::filesystem::path& home, std::string_view target, std::string_view operation,
                             const std::filesystem::path& tool);

void remove_owned_integrations(const std::filesystem::path& home, const std::filesystem::path& tool);

}  // namespace kestrow_agent::install
