/*
 * Works out whether the command link and the two skill folders are in place under a home folder,
 * and reports it as JSON. integrations calls skill_status for each target; that looks at the
 * folder, has receipt check it against its own marker file, then compares the recorded digests
 * with what files would produce now. Nothing here writes to disk: files and marker_text only make
 * contents. A path that is not UTF-8 ends the report with an error, as JSON text cannot carry it.
 */
#include "desktop/agent/IntegrationStatus.h"

#include <cstdlib>
#include <system_error>
#include <vector>

#include "desktop/agent/SkillText.h"
#include "platform/AtomicFile.h"
#include "platform/Sha256.h"
#include "platform/UserAccount.h"

namespace kestrow_agent::install {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t file_limit = 1 << 20;

// The same keys that files produces; a receipt must name exactly these, so the two lists have to
// change together.
const char* const managed_keys[] = {"SKILL.md", "agents/openai.yaml", "command.txt"};

bool is_managed_key(const std::string& key) {
    for (const char* k : managed_keys) {
        if (key == k) return true;
    }
    return false;
}

// Looks at the entry itself without following a link, so a dangling symlink still counts as
// present.
std::optional<fs::file_status> own_entry(const fs::path& path) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (error || status.type() == fs::file_type::not_found || status.type() == fs::file_type::none) return std::nullopt;
    return status;
}

// Follows links, unlike own_entry: a dangling symlink gives false.
bool resolves(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::status(path, error));
}

// Splits at slashes and drops empty parts: "/a//b/" gives "a" and "b". "." and ".." stay as they
// are.
std::vector<std::string> segments(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find('/', start);
        const auto part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty()) parts.push_back(part);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

// segments loses the leading slash, so it is compared apart; otherwise "/usr/bin" would equal
// "usr/bin".
bool same_components(const std::string& a, const std::string& b) {
    const bool a_absolute = !a.empty() && a[0] == '/';
    const bool b_absolute = !b.empty() && b[0] == '/';
    return a_absolute == b_absolute && segments(a) == segments(b);
}

// dump throws on invalid UTF-8, which a Linux path may contain, so a trial dump serves as the
// check.
bool utf8(const std::string& text) {
    try {
        (void)json(text).dump();
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

json status_record(const fs::path& path, const char* status, std::string_view target) {
    return json{{"path", path.string()}, {"status", status}, {"target", std::string(target)}};
}

}  // namespace

Result<fs::path> home() {
    const auto value = platform::environmentHome();
    if (!value) return Result<fs::path>::failure("home_unavailable");
    return Result<fs::path>::success(fs::path(*value));
}

// "/opt/x/app" gives "/opt/x/velko". A path ending in a slash has no file name and a bare "app"
// has no parent; both fail.
Result<fs::path> executable_beside(const fs::path& running) {
    const fs::path name = running.filename();
    if (running.empty() || name.empty() || !running.has_parent_path())
        return Result<fs::path>::failure("cli_unavailable");
    return Result<fs::path>::success(running.parent_path() / "velko");
}

Result<fs::path> executable() {
    std::error_code error;
    // Linux appends " (deleted)" to this target once the running file is unlinked; that does no
    // harm, since only the folder is used.
    const fs::path running = fs::read_symlink("/proc/self/exe", error);
    if (error) return Result<fs::path>::failure("cli_unavailable");
    return executable_beside(running);
}

fs::path link_path(const fs::path& home) { return home / std::string(link_relative); }
fs::path link_setting_path(const fs::path& home) { return home / std::string(link_setting_relative); }

// Every target other than "codex" gets the claude folder, so skill_status rejects unknown names
// before it calls this.
fs::path skill_folder(const fs::path& home, std::string_view target) {
    return home / std::string(target == "codex" ? codex_relative : claude_relative);
}

// Compares the link's stored text and does not resolve it: a dangling link to the tool's path
// counts as installed, while a relative link does not match an absolute tool path.
bool cli_installed(const fs::path& home, const fs::path& tool) {
    std::error_code error;
    const auto status = fs::symlink_status(link_path(home), error);
    if (error || status.type() != fs::file_type::symlink) return false;
    const fs::path stored = fs::read_symlink(link_path(home), error);
    if (error) return false;
    return same_components(stored.string(), tool.string());
}

std::optional<fs::path> alternate_codex(const fs::path& home) {
    std::vector<fs::path> candidates = {home / ".codex/skills/velkovpn"};
    // An empty CODEX_HOME names no folder; read as a path it would resolve
    // against whatever folder the caller happens to be in.
    if (const char* codex_home = std::getenv("CODEX_HOME"); codex_home != nullptr && *codex_home != '\0')
        candidates.push_back(fs::path(codex_home) / "skills/velkovpn");
    for (const auto& candidate : candidates) {
        if (own_entry(candidate)) return candidate;
    }
    return std::nullopt;
}

// command.txt holds the tool's path, so moving the tool changes its digest and an intact skill
// then reads as update_available.
std::map<std::string, std::string> files(const fs::path& tool) {
    return {{"SKILL.md", std::string(skill_text)},
            {"agents/openai.yaml", std::string(agent_interface_text)},
            {"command.txt", tool.string() + "\n"}};
}

std::string hash(std::string_view bytes) { return platform::sha256Hex(bytes); }

// Succeeds only for a real folder whose marker has the expected owner and whose managed files
// still match the digests recorded there. It detects changes since the marker was written, not an
// outdated skill; any failed check gives the same skill_conflict.
Result<Receipt> receipt(const fs::path& folder) {
    const auto conflict = Result<Receipt>::failure("skill_conflict");
    const auto entry = own_entry(folder);
    if (!entry || entry->type() != fs::file_type::directory) return conflict;
    std::string text;
    try {
        text = platform::readFile(folder / std::string(marker_name), file_limit);
    } catch (const std::exception&) {
        return conflict;
    }
    const json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return conflict;
    auto owner = parsed.find("owner");
    auto recorded = parsed.find("files");
    if (owner == parsed.end() || !owner->is_string() || recorded == parsed.end() || !recorded->is_object())
        return conflict;
    Receipt result;
    result.owner = owner->get<std::string>();
    // Object keys are unique, so a size of 3 together with the key check below means that each
    // managed file is recorded once.
    if (result.owner != receipt_owner || recorded->size() != 3) return conflict;
    for (const auto& [key, digest] : recorded->items()) {
        if (!is_managed_key(key) || !digest.is_string()) return conflict;
        result.files[key] = digest.get<std::string>();
    }
    for (const auto& [key, digest] : result.files) {
        const fs::path file = folder / key;
        const auto file_entry = own_entry(file);
        // A symlink is refused even when its target has the right content.
        if (!file_entry || file_entry->type() != fs::file_type::regular) return conflict;
        std::string content;
        try {
            content = platform::readFile(file, file_limit);
        } catch (const std::exception&) {
            return conflict;
        }
        if (hash(content) != digest) return conflict;
    }
    // own_entry does not follow the last component only, so the check of agents/openai.yaml would
    // pass through a linked agents folder; this catches that.
    const auto agents = own_entry(folder / "agents");
    if (!agents || agents->type() == fs::file_type::symlink) return conflict;
    return Result<Receipt>::success(std::move(result));
}

// Lays out by hand the JSON that receipt parses; dump quotes and escapes each string, and the last
// entry gets no comma.
std::string marker_text(const Receipt& receipt) {
    std::string text = "{\n  \"owner\": " + json(receipt.owner).dump() + ",\n  \"files\": {\n";
    std::size_t i = 0;
    for (const auto& [key, digest] : receipt.files) {
        text += "    " + json(key).dump() + ": " + json(digest).dump();
        text += ++i < receipt.files.size() ? ",\n" : "\n";
    }
    text += "  }\n}";
    return text;
}

Result<json> skill_status(const fs::path& home, std::string_view target, const fs::path& tool) {
    if (target != "codex" && target != "claude") return Result<json>::failure("invalid_arguments");
    const fs::path folder = skill_folder(home, target);
    // Another codex location matters only when the standard folder leads nowhere. A dangling link
    // there gives "external" if an alternate exists, otherwise "external_or_modified".
    if (target == "codex" && !resolves(folder)) {
        if (auto alternate = alternate_codex(home))
            return Result<json>::success(status_record(*alternate, "external", target));
    }
    if (!own_entry(folder)) return Result<json>::success(status_record(folder, "not_installed", target));
    const auto checked = receipt(folder);
    if (!checked.ok()) return Result<json>::success(status_record(folder, "external_or_modified", target));
    // The files on disk match their receipt by now, so comparing recorded digests with current
    // contents is enough to spot an older skill.
    for (const auto& [key, content] : files(tool)) {
        auto it = checked.value->files.find(key);
        if (it == checked.value->files.end() || it->second != hash(content))
            return Result<json>::success(status_record(folder, "update_available", target));
    }
    return Result<json>::success(status_record(folder, "installed", target));
}

Result<json> integrations(const fs::path& home, const fs::path& tool) {
    if (!utf8(home.string()) || !utf8(tool.string())) return Result<json>::failure("unavailable");
    json skills = json::array();
    for (const char* target : {"codex", "claude"}) {
        auto status = skill_status(home, target, tool);
        if (!status.ok()) return Result<json>::failure(status.error);
        // An alternate folder may come from CODEX_HOME, which the check of home above does not
        // cover.
        if (!utf8(status.value->at("path").get<std::string>())) return Result<json>::failure("unavailable");
        skills.push_back(std::move(*status.value));
    }
    return Result<json>::success(
        json{{"cliInstalled", cli_installed(home, tool)}, {"executable", tool.string()}, {"skills", skills}});
}

Result<json> integrations() {
    const auto h = home();
    if (!h.ok()) return Result<json>::failure(h.error);
    const auto tool = executable();
    if (!tool.ok()) return Result<json>::failure(tool.error);
    return integrations(*h.value, *tool.value);
}

}  // namespace kestrow_agent::install
