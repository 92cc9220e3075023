/*
 * Changes or reports an agent skill folder. A status request goes straight to skill_status; an
 * install or removal first passes the target and ownership checks, which all come before the first
 * write, and on success ends in that same skill_status call. The cleanup at the end reuses the
 * removal path for both targets.
 */
#include "desktop/agent/SkillInstaller.h"

#include <sys/stat.h>

#include <fstream>
#include <system_error>

#include "desktop/agent/CommandLineLink.h"
#include "desktop/agent/IntegrationStatus.h"
#include "platform/AtomicFile.h"

namespace kestrow_agent::install {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads the mask from /proc because umask() can tell it only by replacing it, for the whole
// process. The octal digits follow the six characters of "Umask:", so 0022 gives 0666 & ~0022 =
// 0644, which is also the fallback.
mode_t default_file_mode() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) == 0)
            return 0666 & ~static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
    return 0644;
}

// lstat does not follow links, so a dangling symbolic link counts as an entry too.
bool own_entry_exists(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

Result<json> skill(const fs::path& home, std::string_view target, std::string_view operation, const fs::path& tool) {
    if (operation == "status") return skill_status(home, target, tool);
    if (target != "codex" && target != "claude") return Result<json>::failure("invalid_arguments");
    const fs::path folder = skill_folder(home, target);
    const bool exists = own_entry_exists(folder);
    if (target == "codex" && !exists && alternate_codex(home)) return Result<json>::failure("skill_conflict");
    if (exists && !receipt(folder).ok()) return Result<json>::failure("skill_conflict");

    if (operation == "install") {
        std::error_code error;
        fs::create_directories(folder / "agents", error);
        if (error) return Result<json>::failure("storage_unavailable");
        Receipt written{std::string(receipt_owner), {}};
        const auto managed = files(tool);
        // These are hashes of the content about to be written, not of files read back.
        for (const auto& [key, content] : managed) written.files[key] = hash(content);
        const mode_t mode = default_file_mode();
        try {
            for (const auto& [key, content] : managed) platform::writeFileAtomically(folder / key, content, mode);
            platform::writeFileAtomically(folder / std::string(marker_name), marker_text(written), mode);
        } catch (const std::exception&) {
            return Result<json>::failure("storage_unavailable");
        }
        return skill_status(home, target, tool);
    }
    if (operation == "remove") {
        // With no folder there is nothing to delete, and the status is still the answer.
        if (exists) {
            for (const char* key : {"SKILL.md", "agents/openai.yaml", "command.txt", ".velko-managed.json"}) {
                if (::unlink((folder / key).c_str()) != 0) return Result<json>::failure("storage_unavailable");
            }
            // Only when empty: files the user added keep their folders.
            ::rmdir((folder / "agents").c_str());
            ::rmdir(folder.c_str());
        }
        return skill_status(home, target, tool);
    }
    // An unknown operation gets here only after the checks above, so a conflict is reported first.
    return Result<json>::failure("invalid_arguments");
}

void remove_owned_integrations(const fs::path& home, const fs::path& tool) {
    (void)skill(home, "codex", "remove", tool);
    (void)skill(home, "claude", "remove", tool);
    (void)cli_platform(home, "remove", tool);
    // This overload reports errors instead of throwing, and a missing file is no error to it.
    std::error_code error;
    fs::remove(link_setting_path(home), error);
}

}  // namespace kestrow_agent::install
