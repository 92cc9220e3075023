// Bundle::write: the derived entries, the archive order, the size budgets
// and the archive file.
#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "Brisko/Brand.h"
#include "desktop/diagnostics/Architecture.h"
#include "desktop/diagnostics/BackendSummary.h"
#include "desktop/diagnostics/Bundle.h"
#include "desktop/diagnostics/Collector.h"
#include "desktop/diagnostics/ConnectionAttempts.h"
#include "desktop/diagnostics/EgressSummary.h"
#include "desktop/diagnostics/JsonFields.h"
#include "desktop/diagnostics/Utf8.h"
#include "desktop/diagnostics/ZipArchive.h"

namespace pindle {
namespace {

using nlohmann::json;

constexpr std::string_view closing_block =
    "\n"
    "connection-attempts.json groups retained Windows attempts and names the last observed boundary. Missing "
    "evidence does not prove a filter or gateway fault.\n"
    "A missing clean exit is uncleanExitUnknown, not proof of a crash. Missing OS evidence does not rule out a "
    "crash.\n"
    "Includes account/device identifiers and network configuration. No credentials, profiles, browsing traffic, raw "
    "memory dumps or support-message text.\n"
    "Attach this ZIP to support yourself. Expanded evidence is not uploaded automatically. Delete the ZIP when no "
    "longer needed.\n";

std::string pretty(const json& value) { return value.dump(2); }
std::string compact(const json& value) { return value.dump(); }

// Returns a pointer into the vector itself, so it holds until the vector grows or its entries
// move. Callers finish reading through it before they add another entry; nullptr means no entry
// has that name.
const std::string* find_entry(const ArchiveEntries& files, std::string_view name) {
    for (const auto& [entry, content] : files)
        if (entry == name) return &content;
    return nullptr;
}

// Maps an archive name to the key under which write records a dropped entry: "helper.jsonl"
// becomes "helper". Both loops strip repeated endings, and a name with neither ending comes back
// whole.
std::string stem(std::string name) {
    while (name.ends_with(".jsonl")) name.resize(name.size() - 6);
    while (name.ends_with(".json")) name.resize(name.size() - 5);
    return name;
}

// A time that is negative, fractional or text counts as 0. Such a record sorts as the oldest and
// is therefore the first to fall out of the timeline when space runs short.
std::uint64_t timestamp_of(const json& record) {
    const json& time = member(record, "timestampMs");
    return time.is_number_unsigned() ? time.get<std::uint64_t>() : 0;
}

// The newest records of the kept logs, oldest first, within LIMIT bytes.
std::string timeline(const ArchiveEntries& files, std::size_t limit) {
    std::vector<json> records;
    for (const auto& [name, content] : files) {
        if (!name.ends_with(".jsonl") || name == "incidents.jsonl") continue;
        // The cleaned copy must live as long as the loop below, because rest and line are views
        // into it.
        std::string text = utf8_replace(content);
        std::string_view rest = text;
        while (!rest.empty()) {
            auto end = rest.find('\n');
            auto line = rest.substr(0, end);
            // A last line without a newline gives npos: substr then takes the whole remainder, and
            // the view is emptied here so that the loop ends.
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            if (line.ends_with('\r')) line.remove_suffix(1);
            // With exceptions switched off, a torn or empty line gives a discarded value. It costs
            // that line and leaves the rest of the log usable.
            auto value = json::parse(line, nullptr, false);
            if (!value.is_discarded()) records.push_back(std::move(value));
        }
    }
    // The stable sort keeps records with equal times in file order and, within a file, in line
    // order.
    std::stable_sort(records.begin(), records.end(),
                     [](const json& a, const json& b) { return timestamp_of(a) < timestamp_of(b); });
    std::vector<std::string> taken;
    std::size_t used = 0;
    // Walks from the newest record back and stops at the first that does not fit instead of
    // skipping it, so the timeline has no holes. With a limit of 100 and lines of 40, 50, 30 and 5
    // bytes, newest first, used goes to 41 and 92; the third would make 123, so the walk ends,
    // although the fourth would have fitted.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        std::string line = compact(*it);
        // One byte per line is charged for the newline. The joined text has none after its last
        // line, so it stays one byte under what was counted.
        if (used + line.size() + 1 > limit) break;
        used += line.size() + 1;
        taken.push_back(std::move(line));
    }
    std::string out;
    out.reserve(used);
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        if (it != taken.rbegin()) out += '\n';
        out += *it;
    }
    return out;
}

// A missing tool reads "notFound", which alone keeps an export complete; but
// when not one of the system's sources collected anything, the export holds
// no facts of the machine at all, and calling it complete would mislead.
bool no_system_facts(const json& collection) {
    bool any_source = false;
    for (const auto& job : sources::source_table()) {
        auto entry = collection.find(job.name);
        // A source without an entry does not count. If the collection holds none of them, the
        // result is false, and this rule alone does not make the export partial.
        if (entry == collection.end()) continue;
        any_source = true;
        if (member(*entry, "status") == "collected") return false;
    }
    return any_source;
}

// Looks at every entry of the collection, not just the sources of the table. The "truncated"
// entries that write adds for dropped files count too, so this has to run after the budget loop.
bool is_partial(const json& collection) {
    for (const auto& [name, entry] : collection.items()) {
        const json& status = member(entry, "status");
        if (status != "collected" && status != "notFound") return true;
        if (member(entry, "legacy") == true) return true;
    }
    return no_system_facts(collection);
}

std::string summary(const json& collection, bool partial, const ArchiveEntries& files) {
    std::string text = "VelkoVPN diagnostic export\n";
    text += "Version: " + std::string(Brisko::Brand::version) + " / " + std::string(platform_name) + " / " +
            std::string(architecture) + "\n";
    text += std::string("Collection: ") + (partial ? "partial (see manifest.json)" : "complete") + "\n";
    for (const auto& [name, entry] : collection.items()) {
        const json& status = member(entry, "status");
        text += name + ": " + (status.is_string() ? status.get<std::string>() : std::string("unavailable")) + "\n";
    }
    // The helper only logs a failed guard step: say here when nothing stops
    // traffic around the tunnel.
    if (auto wall = collection.find("firewall"); wall != collection.end()) {
        const json& guard = member(*wall, "egressGuard");
        const json& state = member(guard, "state");
        if (state == "notInForce") {
            const json& code = member(guard, "code");
            text += "Egress guard: NOT IN FORCE, traffic around the tunnel is not blocked (" +
                    (code.is_string() ? code.get<std::string>() : std::string("unknown")) + ")\n";
        } else if (state.is_string()) {
            text += "Egress guard: " + state.get<std::string>() + "\n";
        }
    }
    // The files given here are those that survived the budget. If this entry was dropped, its
    // section is simply absent from the summary.
    if (const std::string* attempts = find_entry(files, "connection-attempts.json")) {
        auto document = json::parse(*attempts, nullptr, false);
        if (!document.is_discarded()) text += attempts::backend_summary(document);
    }
    if (const std::string* egress = find_entry(files, "egress-check.json")) {
        auto record = json::parse(*egress, nullptr, false);
        if (!record.is_discarded()) text += egress::summary_text(record);
    }
    text += closing_block;
    return text;
}

// Takes the collection after the budget loop has rewritten it, so dropped entries are listed with
// their reason. The returned document also serves as the base of report.json.
json manifest(const json& collection, std::uint64_t generated_at_ms, bool partial) {
    return json{{"appVersion", Brisko::Brand::version},
                {"architecture", architecture},
                {"collection", collection},
                {"generatedAtMs", generated_at_ms},
                {"maxBytesPerComponent", per_component_cap},
                {"maxBytesTotal", total_cap},
                {"partial", partial},
                {"platform", platform_name},
                {"schemaVersion", 2},
                {"windowHours", 72}};
}

}  // namespace

// Consumes the bundle: files is moved out and collection is rewritten as entries drop out, hence
// the && on the method. Derived entries come first, then sorting and the budget, and last the four
// entries that describe the outcome. A JSON error, such as a dump that meets invalid UTF-8, leaves
// as a system_error with EINVAL.
json Bundle::write(const std::filesystem::path& target) && {
    ArchiveEntries entries = std::move(files);
    try {
        entries.emplace_back("status.json",
                             pretty(json{{"observedAtMs", generated_at_ms},
                                         {"scope", "last app observation; not an active connectivity test"},
                                         {"state", state}}));
        json configuration = json::object();
        for (const char* key : {"autoConnect", "desiredConnected", "setupComplete"}) {
            // Both iterators come from state.end() when state is not an object, and the key is
            // then written as null, just as for a missing key.
            auto found = state.is_object() ? state.find(key) : state.end();
            configuration[key] = state.is_object() && found != state.end() ? *found : json(nullptr);
        }
        entries.emplace_back("configuration-summary.json", pretty(configuration));
        if (const std::string* helper = find_entry(entries, "helper.jsonl")) {
            // Any status other than "collected" means the helper log may have gaps, and summarize
            // passes that on as sourceLimited.
            bool limited = member(member(collection, "helper"), "status") != "collected";
            entries.emplace_back("connection-attempts.json",
                                 compact(attempts::summarize(utf8_replace(*helper), limited)));
        }
    } catch (const json::exception& error) {
        throw std::system_error(EINVAL, std::generic_category(), error.what());
    }

    // A lower priority number comes first and so gets first claim on the budget. Entries of equal
    // priority keep the order in which they were added.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return entry_priority(a.first) < entry_priority(b.first); });

    std::size_t remaining = entry_budget;
    ArchiveEntries kept;
    kept.reserve(entries.size() + 4);
    // An entry that does not fit is skipped, and smaller ones after it may still get in. With 100
    // bytes and sizes 60, 50 and 30, the first leaves 40, the second is dropped and the third
    // leaves 10.
    for (auto& entry : entries) {
        if (entry.second.size() <= remaining) {
            remaining -= entry.second.size();
            kept.push_back(std::move(entry));
        } else {
            // Replaces whatever the collection said under this key, so a source that was
            // "collected" now reads "truncated" because its file is not in the archive.
            collection[stem(entry.first)] = json{{"bytes", 0}, {"reason", "total_budget"}, {"status", "truncated"}};
        }
    }
    entries.clear();

    try {
        // Built from the kept entries alone, with the bytes they left over but at most the cap of
        // one component.
        kept.emplace_back("timeline.jsonl", timeline(kept, std::min(remaining, per_component_cap)));
        bool partial = is_partial(collection);
        json document = manifest(collection, generated_at_ms, partial);
        kept.emplace_back("manifest.json", pretty(document));
        // The text of manifest.json is already made, so the state added here appears in
        // report.json and not in the manifest.
        document["state"] = state;
        kept.emplace_back("report.json", pretty(document));
        kept.emplace_back("summary.txt", summary(collection, partial, kept));

        // The manifest, report and summary were not charged to the entry budget, so the sum is
        // checked again here. Throwing before write_archive means that no archive is begun for an
        // oversized bundle.
        std::size_t total = 0;
        for (const auto& [name, content] : kept) total += content.size();
        if (total > total_cap) throw std::system_error(EINVAL, std::generic_category());

        write_archive(target, kept);
        return json{{"status", partial ? "partial" : "saved"}};
    } catch (const json::exception& error) {
        throw std::system_error(EINVAL, std::generic_category(), error.what());
    }
}

}  // namespace pindle
