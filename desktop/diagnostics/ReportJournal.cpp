/*
 * Turns the journal into JSON text and back, and holds the checks around it. Loading goes from the
 * size test through a parse that notices duplicate keys to decoding field by field, and a failure
 * on that way ends in a fresh journal with a new installation id. A queue entry is decoded with
 * only its time checked and its action present; what the action holds is judged by
 * checked_request, against the installation and subject of the same journal.
 */
#include "desktop/diagnostics/ReportJournal.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <system_error>

#include "Brisko/Brand.h"
#include "desktop/diagnostics/Sanitize.h"
#include "desktop/diagnostics/Uuid.h"
#include "platform/AtomicFile.h"
#include "platform/UUID.h"
#include "platform/UserAccount.h"

namespace wrenfield::diagnostic_reporting {
namespace {

using nlohmann::json;

constexpr std::uint64_t report_window_ms = 259'200'000;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The parser marks an integer as unsigned only when it has no minus sign and fits 64 bits, so -1,
// 1.0 and 1e3 are all refused here.
std::optional<std::uint64_t> unsigned_member(const json& value) {
    if (!value.is_number_unsigned()) return std::nullopt;
    return value.get<std::uint64_t>();
}

// Parses with a duplicate check on the journal's own object and on each
// queue entry; the actions inside are any JSON and are not checked here.
std::optional<json> parse_checked(std::string_view text) {
    bool duplicate = false;
    // One element per object still open, the innermost last: the keys seen so far, or nothing for
    // an object that is not checked.
    std::vector<std::optional<std::set<std::string>>> objects;
    std::string top_key;
    auto callback = [&](int depth, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: {
                // In {"queue":[{"created":1}]} the outer object starts at depth 0, the array at 1
                // and the entry at 2. The size test asks that only the outer object is open, so in
                // {"queue":{"a":{}}} the innermost object, also at depth 2, is not taken for an
                // entry.
                bool checked = depth == 0 || (depth == 2 && top_key == "queue" && objects.size() == 1);
                objects.emplace_back(checked ? std::optional<std::set<std::string>>(std::set<std::string>())
                                             : std::nullopt);
                break;
            }
            case json::parse_event_t::object_end:
                if (!objects.empty()) objects.pop_back();
                break;
            case json::parse_event_t::key:
                if (depth == 1) top_key = parsed.get<std::string>();
                if (!objects.empty() && objects.back() && !objects.back()->insert(parsed.get<std::string>()).second)
                    duplicate = true;
                break;
            default:
                break;
        }
        // True keeps every value. A duplicate is only noted in the flag, because the parser itself
        // accepts repeated keys and would silently keep one value.
        return true;
    };
    // The last argument turns exceptions off: a syntax error comes back as a discarded value.
    json value = json::parse(text.begin(), text.end(), callback, false);
    if (value.is_discarded() || duplicate) return std::nullopt;
    return value;
}

std::optional<Pending> decode_pending(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto created = entry.find("created");
    auto action = entry.find("action");
    if (created == entry.end() || action == entry.end()) return std::nullopt;
    auto time = unsigned_member(*created);
    if (!time) return std::nullopt;
    return Pending{*time, *action};
}

}  // namespace

Journal Journal::fresh() {
    Journal journal;
    journal.installation = lower(platform::UUID::random().toString());
    return journal;
}

std::string Journal::encode() const {
    // Texts go through the JSON library for quotes and escapes; the numbers are unsigned and
    // written plainly, the form unsigned_member accepts on reading back.
    std::string out = "{\"installation\":" + json(installation).dump() + ",\"subject\":" + json(subject).dump() +
                      ",\"daily\":" + std::to_string(daily) + ",\"budget_day\":" + std::to_string(budget_day) +
                      ",\"count\":" + std::to_string(count) + ",\"failure\":" + json(failure).dump() + ",\"queue\":[";
    for (std::size_t i = 0; i < queue.size(); ++i) {
        if (i) out += ',';
        out += "{\"created\":" + std::to_string(queue[i].created) + ",\"action\":" + queue[i].action.dump() + "}";
    }
    return out + "]}";
}

std::optional<Journal> Journal::decode(std::string_view text) {
    auto parsed = parse_checked(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& object = *parsed;
    // Presence is settled first, because operator[] on a const object has undefined behaviour for
    // a missing key, and the steps below rely on it.
    for (const char* key : {"installation", "subject", "daily", "budget_day", "count", "failure", "queue"})
        if (!object.contains(key)) return std::nullopt;
    Journal journal;
    for (auto [key, field] : {std::pair{"installation", &journal.installation}, std::pair{"subject", &journal.subject},
                              std::pair{"failure", &journal.failure}}) {
        if (!object[key].is_string()) return std::nullopt;
        *field = object[key].get<std::string>();
    }
    auto daily = unsigned_member(object["daily"]);
    auto day = unsigned_member(object["budget_day"]);
    auto count = unsigned_member(object["count"]);
    // The count is kept in 32 bits. Without the range test 4,294,967,296 would be cast to 0 and
    // open the daily budget again.
    if (!daily || !day || !count || *count > UINT32_MAX || !object["queue"].is_array()) return std::nullopt;
    journal.daily = *daily;
    journal.budget_day = *day;
    journal.count = static_cast<std::uint32_t>(*count);
    for (const json& entry : object["queue"]) {
        auto pending = decode_pending(entry);
        // One bad entry refuses the whole journal rather than being skipped.
        if (!pending) return std::nullopt;
        journal.queue.push_back(std::move(*pending));
    }
    return journal;
}

std::optional<std::filesystem::path> journal_path() {
    const auto home = platform::homeFolder();
    if (!home) return std::nullopt;
    return std::filesystem::path(*home) / "Library" / "Application Support" / std::string(Brisko::Brand::bundleId) /
           "diagnostic-reports.json";
}

Journal load_journal(const std::filesystem::path& path) {
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    // A missing file shows up as an error here. A size of 599,999 is still read, 600,000 is not;
    // the read below gets the same bound, as the file may have grown since.
    if (error || size >= journal_size_limit) return Journal::fresh();
    try {
        if (auto journal = Journal::decode(platform::readFile(path, journal_size_limit - 1))) return *journal;
    } catch (const std::exception&) {}
    return Journal::fresh();
}

void save_journal(const std::filesystem::path& path, const Journal& journal) {
    // The folder comes first: the file cannot be written into one that does not exist.
    platform::createDirectories(path.parent_path(), 0700);
    platform::writeFileAtomically(path, journal.encode(), 0600);
}

// Error "none" with phase "failed" and an empty setup state gives ::"failed", the quotes being
// part of the key. Since all three parts are in it, the same error in another phase or setup state
// is a different failure to the loop.
std::string failure_key(const json& phase, std::string_view error, std::string_view setup_state) {
    std::string first = error == "none" ? std::string() : std::string(error);
    bool failure = !first.empty() || setup_state == "unreachable" || setup_state == "rebootRequired" ||
                   setup_state == "approvalRequired" || phase == "failed";
    if (!failure) return {};
    return first + ":" + std::string(setup_state) + ":" + phase.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<SanitizedComponent> sanitize_component(const json& reply, std::string_view name, std::uint64_t now_ms) {
    if (!reply.is_object()) return std::nullopt;
    auto found = reply.find(std::string(name));
    if (found == reply.end() || !found->is_object()) return std::nullopt;
    const json& component = *found;
    SanitizedComponent out;
    // Compared with a JSON true, so a missing member, the number 1 and the text "true" all count
    // as false.
    out.available = component.value("available", json()) == true;
    auto jsonl = component.find("jsonl");
    std::string text = jsonl != component.end() && jsonl->is_string() ? jsonl->get<std::string>() : std::string();
    auto sanitized = pindle::logs::sanitize(text, now_ms, report_window_ms);
    // Set when the host had already shortened the log or when sanitising did.
    out.truncated = sanitized.truncated || component.value("truncated", json()) == true;
    out.text = std::move(sanitized.text);
    return out;
}

std::optional<json> checked_request(const Pending& pending, const Journal& journal) {
    const json& action = pending.action;
    // Six members here and six required names below mean that no other member can be present.
    if (!action.is_object() || action.size() != 6) return std::nullopt;
    for (const char* key : {"operation", "subject", "reportID", "installationID", "reason", "payload"})
        if (!action.contains(key) || !action[key].is_string()) return std::nullopt;
    const std::string& reason = action["reason"].get_ref<const std::string&>();
    // The journal's ids are compared so that a report queued for one account or installation is
    // never handed out under another.
    if (action["operation"] != "reportDiagnostics" ||
        (reason != "failure" && reason != "recovery" && reason != "daily") ||
        !pindle::is_hyphenated_uuid(action["reportID"].get<std::string>()) ||
        action["installationID"] != journal.installation || action["subject"] != journal.subject)
        return std::nullopt;
    // Rebuilt member by member: nothing of the stored object is sent unread.
    return json{{"installationID", journal.installation},
                {"operation", "reportDiagnostics"},
                {"payload", action["payload"].get<std::string>()},
                {"reason", reason},
                {"reportID", action["reportID"].get<std::string>()},
                {"subject", journal.subject}};
}

}  // namespace wrenfield::diagnostic_reporting
