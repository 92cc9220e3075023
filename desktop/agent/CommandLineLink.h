#pragma once
// The command-line link and the shell PATH block: a symbolic link
// HOME/.local/bin/velko to the bundled tool, a block in the chosen login
// profile (.bash_profile when SHELL ends in "/bash", else .zprofile) that
// puts HOME/.local/bin on PATH, and the link setting agent-cli.json that
// remembers whether the user wants the link. Install and remove touch only
// a link that points at this tool and blocks of the exact text.
//
// Every check runs before anything is written; the link changes before the
// profiles; nothing is undone after a later failure (running again
// completes the work). A profile is replaced atomically (a temporary file in
// its folder with its mode, flushed and renamed), so a failed write leaves
// it byte for byte.
//
// Thread safety: re-entrant, no locks; concurrent runs each re-read what
// they decide on.
// Failure: "cli_conflict", "cli_unavailable", "storage_unavailable",
// "invalid_arguments", and from change() also "home_unavailable".
// Limits: a profile over 16 MiB cannot be read ("storage_unavailable").
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "desktop/agent/InstallResult.h"

namespace kestrow_agent::install {

inline constexpr std::string_view path_block_start = "# >>> Велко VPN CLI";
inline constexpr std::string_view path_block =
    "\n# >>> Велко VPN CLI\nexport PATH=\"$HOME/.local/bin:$PATH\"\n# <<< Велко VPN CLI\n";

// The link and the profiles only.
Result<Done> cli_platform(const std::filesystem::path& home, std::string_view operation,
                          const std::filesystem::path& tool);
// cli_platform, then the link setting.
Result<Done> cli(const std::filesystem::path& home, std::string_view operation, const std::filesystem::path& tool);
// The start-up step: links the tool when it runs from an app bundle and the
// link setting is missing or says enabled. Reports nothing.
void install_bundled_cli();
// The command-line tool's "cli install|remove": cli, then the integrations
// report.
Result<nlohmann::json> change(std::string_view operation);

}  // namespace kestrow_agent::install
