/*
 * Installs or removes the command-line link and the PATH block in the login profiles. Both public
 * entries, the start-up step and the user's command, find the home folder and the tool and then
 * call cli. That runs cli_platform and, only if it succeeds, records the user's choice in the
 * setting, which the next start-up reads. cli_platform first works out the new text of both
 * profiles in memory and writes nothing until every plan is made.
 */
#include "desktop/agent/CommandLineLink.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "desktop/agent/IntegrationStatus.h"
#include "platform/AtomicFile.h"

namespace kestrow_agent::install {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One profile's text before and after the change. The mode holds permission bits and counts only
// when existed is true.
struct Plan {
    fs::path path;
    std::string old_text;
    std::string new_text;
    bool existed = false;
    mode_t mode = 0;
};

// Dumping a JSON string throws on bytes that are not UTF-8, so the dump serves as the check and
// its text is dropped.
bool valid_utf8(const std::string& text) {
    try {
        (void)json(text).dump();
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

bool chooses_bash() {
    const char* shell = std::getenv("SHELL");
    if (shell == nullptr) return false;
    // "/bin/bash" has 9 characters, so the comparison starts at position 4 and finds "/bash". A
    // bare "bash" is too short and does not count.
    const std::string value = shell;
    return valid_utf8(value) && value.size() >= 5 && value.compare(value.size() - 5, 5, "/bash") == 0;
}

// The process's umask, read without changing it (umask(2) cannot be read
// alone, and setting it races other threads).
mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The value is octal text after a tab, which strtoul skips: "Umask:\t0022" gives 022.
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
    // Used where /proc is absent or has no such line.
    return 022;
}

// Copies the text between exact blocks, so every copy goes, along with the newline each block
// starts with: "A", block, "B" becomes "AB".
std::string without_blocks(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    for (auto found = text.find(path_block); found != std::string::npos; found = text.find(path_block, start)) {
        out.append(text, start, found - start);
        start = found + path_block.size();
    }
    out.append(text, start, std::string::npos);
    return out;
}

// bash reads the first of .bash_profile, .bash_login and .profile: a new
// .bash_profile would hide the file it read until now.
std::string bash_profile_preamble(const fs::path& home) {
    // The order is bash's own, and only the first file found is sourced. symlink_status makes a
    // dangling link count as found.
    for (const char* name : {".bash_login", ".profile"}) {
        std::error_code error;
        if (fs::exists(fs::symlink_status(home / name, error)))
            return std::string("[ -f \"$HOME/") + name + "\" ] && . \"$HOME/" + name + "\"\n";
    }
    return {};
}

Result<Done> conflict() { return Result<Done>::failure("cli_conflict"); }
Result<Done> storage() { return Result<Done>::failure("storage_unavailable"); }

}  // namespace

Result<Done> cli_platform(const fs::path& home, std::string_view operation, const fs::path& tool) {
    // The shell, link and ownership are read once here, and the decisions up to the first write
    // rest on them.
    const bool bash = chooses_bash();
    const fs::path link = link_path(home);
    const bool ours = cli_installed(home, tool);
    std::error_code error;
    struct stat link_info {};
    // Anything at the link's path that is not this tool's link stays as it is.
    if (::lstat(link.c_str(), &link_info) == 0) {
        if (!ours) return conflict();
    } else if (errno != ENOENT) {
        // Any other error leaves unknown what is at the path, so it is treated like a foreign
        // file.
        return conflict();
    }

    std::vector<Plan> plans;
    // Both profiles are planned even though one is chosen: a block left in the other, after a
    // change of shell, is taken out.
    for (const char* name : {".zprofile", ".bash_profile"}) {
        const bool chosen = (std::string_view(name) == ".bash_profile") == bash;
        Plan plan;
        plan.path = home / name;
        struct stat info {};
        if (::lstat(plan.path.c_str(), &info) == 0) {
            // A profile that is a symbolic link or a folder is not replaced. For the chosen
            // profile this ends the run, for the other it is skipped.
            if (!S_ISREG(info.st_mode)) {
                if (chosen) return conflict();
                continue;
            }
            plan.existed = true;
            plan.mode = info.st_mode & 07777;
            try {
                plan.old_text = platform::readFile(plan.path);
            } catch (const std::exception&) {
                return storage();
            }
            // Text that is not UTF-8 is refused rather than rewritten.
            if (!valid_utf8(plan.old_text)) return storage();
        } else if (errno != ENOENT) {
            return storage();
        }
        // A start marker with no exact block means the block was edited by hand, and cutting it
        // out could take the user's own lines.
        if (plan.old_text.find(path_block_start) != std::string::npos &&
            plan.old_text.find(path_block) == std::string::npos)
            return conflict();
        // Old blocks go before a new one is appended, so repeated installs leave one block. If it
        // was already last, the text comes out unchanged and the write is skipped.
        plan.new_text = without_blocks(plan.old_text);
        if (operation == "install" && chosen) {
            if (!plan.existed && std::string_view(name) == ".bash_profile") plan.new_text = bash_profile_preamble(home);
            plan.new_text += path_block;
        }
        plans.push_back(std::move(plan));
    }

    if (operation == "remove") {
        // remove also returns false when the link is already gone, so a link that vanished since
        // the check counts as a failure too.
        if (ours && !fs::remove(link, error)) return storage();
        if (error) return storage();
    } else if (operation == "install") {
        if (!fs::is_regular_file(tool, error)) return Result<Done>::failure("cli_unavailable");
        fs::create_directories(link.parent_path(), error);
        if (error) return storage();
        // create_symlink fails on an existing path, so a link that is already right is left alone.
        if (!cli_installed(home, tool)) {
            fs::create_symlink(tool, link, error);
            if (error) return storage();
        }
    } else {
        return Result<Done>::failure("invalid_arguments");
    }

    // With a umask of 022 this gives 0644. An existing profile keeps its own mode instead.
    const mode_t new_mode = 0666 & ~current_umask();
    for (const auto& plan : plans) {
        if (plan.existed && plan.new_text == plan.old_text) continue;
        // A missing profile is not created just to be empty. An existing one that held nothing but
        // the block stays as an empty file.
        if (!plan.existed && plan.new_text.empty()) continue;
        try {
            platform::writeFileAtomically(plan.path, plan.new_text, plan.existed ? plan.mode : new_mode);
        } catch (const std::exception&) {
            return storage();
        }
    }
    return Result<Done>::success({});
}

// cli_platform has refused every word but "install" and "remove" by the time the setting is
// written, so anything other than "install" means disabled here.
Result<Done> cli(const fs::path& home, std::string_view operation, const fs::path& tool) {
    auto done = cli_platform(home, operation, tool);
    if (!done.ok()) return done;
    const fs::path setting = link_setting_path(home);
    std::error_code error;
    fs::create_directories(setting.parent_path(), error);
    if (error) return storage();
    try {
        platform::writeFileAtomically(setting, operation == "install" ? R"({"enabled":true})" : R"({"enabled":false})",
                                      0666 & ~current_umask());
    } catch (const std::exception&) {
        return storage();
    }
    return done;
}

// Each failure ends the step quietly, so start-up does not depend on it.
void install_bundled_cli() {
    const auto h = home();
    const auto tool = executable();
    if (!h.ok() || !tool.ok()) return;
    if (tool.value->string().find(".app/Contents/MacOS/") == std::string::npos) return;
    std::error_code error;
    if (!fs::is_regular_file(*tool.value, error)) return;
    const fs::path setting = link_setting_path(*h.value);
    std::string text;
    struct stat info {};
    if (::stat(setting.c_str(), &info) != 0) {
        // No setting at all means no choice was made yet, so the link is installed. Other stat
        // errors change nothing.
        if (errno == ENOENT) (void)cli(*h.value, "install", *tool.value);
        return;
    }
    try {
        text = platform::readFile(setting, 1 << 16);
    } catch (const std::exception&) {
        return;
    }
    // With exceptions off, bad JSON gives a discarded value, and the step then leaves the link as
    // it is.
    const json value = json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return;
    auto enabled = value.find("enabled");
    // After a removal the setting holds false, which keeps the next start-up from bringing the
    // link back.
    if (enabled != value.end() && enabled->is_boolean() && enabled->get<bool>())
        (void)cli(*h.value, "install", *tool.value);
}

Result<json> change(std::string_view operation) {
    const auto h = home();
    if (!h.ok()) return Result<json>::failure(h.error);
    const auto tool = executable();
    if (!tool.ok()) return Result<json>::failure(tool.error);
    auto done = cli(*h.value, operation, *tool.value);
    if (!done.ok()) return Result<json>::failure(done.error);
    return integrations();
}

}  // namespace kestrow_agent::install
