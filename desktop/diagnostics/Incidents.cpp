/*
 * Gathers recent crash reports of the product's processes and reduces each to a small JSON
 * summary. os_incidents first calls mac_incidents for the report folders, then adds apport reports
 * and coredumpctl records and works out the status again over the merged list. A folder report
 * goes through incident_summary, which parses up to two JSON documents for structured or falls
 * back to the line scan in legacy. Linux records are reduced by apport_summary and
 * coredump_incidents. The steps pass on summaries and two flags, truncated and permission; nothing
 * is kept between calls.
 */
#include "desktop/diagnostics/Incidents.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "desktop/diagnostics/LogFiles.h"
#include "desktop/diagnostics/Utf8.h"
#include "desktop/diagnostics/Uuid.h"
#include "platform/ProcessRunner.h"
#include "platform/SystemRoot.h"
#include "platform/UserAccount.h"

namespace pindle::sources {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Bounds the directory entries looked at in one folder, and also the header lines that
// apport_summary scans.
constexpr std::size_t max_entries = 4096;
constexpr std::size_t max_reports = 5;
constexpr std::uint64_t max_report_bytes = 2'097'152;
// Seven days of 86,400 seconds. The age checks use a strict greater-than, so a report exactly this
// old still counts.
constexpr std::int64_t max_age_seconds = 604'800;
constexpr std::size_t max_depth = 128;

constexpr std::array<std::string_view, 7> exception_types = {"EXC_BAD_ACCESS", "EXC_BAD_INSTRUCTION", "EXC_BREAKPOINT",
                                                             "EXC_CRASH",      "EXC_GUARD",           "EXC_RESOURCE",
                                                             "EXC_SOFTWARE"};

// The match is exact: "EXC_CRASH" passes, "EXC_CRASH (SIGABRT)" does not, which is why legacy cuts
// out the first word before asking.
bool allowed_type(std::string_view type) {
    return std::find(exception_types.begin(), exception_types.end(), type) != exception_types.end();
}

bool candidate_name(std::string_view name) {
    // The hyphen is part of the prefix, so "VelkoVPN-1.ips" matches while "VelkoVPN.ips" does not.
    bool prefix = name.starts_with("Wrenfield-") || name.starts_with("Sentrel-") || name.starts_with("VelkoVPN-") ||
                  name.starts_with("vpn-plovek-");
    return prefix && (name.ends_with(".ips") || name.ends_with(".crash"));
}

// A document builder that refuses nesting past max_depth.
class BoundedBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
public:
    using Base = nlohmann::detail::json_sax_dom_parser<json>;
    // Passing false turns off the base's exceptions; a syntax error then shows through is_errored
    // and the parse result.
    explicit BoundedBuilder(json& out) : Base(out, false) {}
    bool start_object(std::size_t size) {
        // The base methods are not virtual. Hiding them works because sax_parse is a template on
        // the builder's own type. Objects and arrays share one count: level 128 is accepted, level
        // 129 returns false and ends the parse.
        if (++depth_ > max_depth) return false;
        return Base::start_object(size);
    }
    bool end_object() {
        --depth_;
        return Base::end_object();
    }
    bool start_array(std::size_t size) {
        if (++depth_ > max_depth) return false;
        return Base::start_array(size);
    }
    bool end_array() {
        --depth_;
        return Base::end_array();
    }

private:
    std::size_t depth_ = 0;
};

std::optional<json> parse_next(std::istream& in) {
    json out;
    BoundedBuilder builder(out);
    bool ok = false;
    try {
        // The last argument drops the demand that the input end after the value, so a second
        // document may follow and the next call picks it up from the stream.
        ok = json::sax_parse(in, &builder, json::input_format_t::json, false);
    } catch (const std::exception&) {
        ok = false;
    }
    // A depth refusal only makes ok false, without marking the builder as errored, so ok has to be
    // tested too. The half-built value in out is dropped.
    if (!ok || builder.is_errored()) return std::nullopt;
    return out;
}

// The pointer reaches into object and holds only while that object lives unchanged. Null means a
// missing key or a parent of another type; a JSON null that is present comes back as a pointer to
// it.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> unsigned_value(const json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    // A non-negative number can also be stored as signed, in a value built by code instead of
    // parsed. Negative numbers and floating-point numbers give nothing.
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    }
    return std::nullopt;
}

json unsigned_or_null(const json* value) {
    auto number = unsigned_value(value);
    return number ? json(*number) : json(nullptr);
}

std::optional<std::string> uuid_of(const json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return parse_uuid(value->get_ref<const std::string&>());
}

json structured(const json& header, const json& body) {
    json summary = json::object();
    summary["pid"] = unsigned_or_null(member(body, "pid"));
    summary["faultingThread"] = unsigned_or_null(member(body, "faultingThread"));
    for (const char* key : {"incident", "slice_uuid"}) {
        const json* value = member(body, key);
        // The header is asked only when the body has no string under the key. A body string that
        // is not a UUID leaves the key out of the summary; it does not fall back to the header.
        if (value == nullptr || !value->is_string()) value = member(header, key);
        if (auto uuid = uuid_of(value)) summary[key] = *uuid;
    }
    // Dereferenced without a test: the caller must have checked that body has an "exception"
    // object, as incident_summary does.
    const json& exception = *member(body, "exception");
    if (const json* type = member(exception, "type"); type != nullptr && type->is_string()) {
        if (allowed_type(type->get_ref<const std::string&>())) summary["exceptionType"] = *type;
    }
    if (const json* codes = member(exception, "rawCodes"); codes != nullptr && codes->is_array()) {
        json kept = json::array();
        // Looks at the first 8 elements and drops those that are not unsigned numbers, closing the
        // gap: [1, -5, 0] becomes [1, 0].
        for (std::size_t i = 0; i < codes->size() && i < 8; ++i) {
            if (auto number = unsigned_value(&(*codes)[i])) kept.push_back(*number);
        }
        summary["exceptionCodes"] = std::move(kept);
    } else {
        summary["exceptionCodes"] = nullptr;
    }
    summary["frames"] = nullptr;
    // Without a usable faultingThread the frames come from thread 0, while the summary's own
    // faultingThread stays null. The range check below covers an empty thread list.
    auto thread_index = unsigned_value(member(body, "faultingThread")).value_or(0);
    if (const json* threads = member(body, "threads");
        threads != nullptr && threads->is_array() && thread_index < threads->size()) {
        if (const json* frames = member((*threads)[thread_index], "frames"); frames != nullptr && frames->is_array()) {
            json kept = json::array();
            for (std::size_t i = 0; i < frames->size() && i < 32; ++i) {
                const json& frame = (*frames)[i];
                // An entry that is no object still gives a frame, with both values null, so the
                // depth of the later frames in the stack does not shift.
                kept.push_back({{"imageIndex", unsigned_or_null(member(frame, "imageIndex"))},
                                {"imageOffset", unsigned_or_null(member(frame, "imageOffset"))}});
            }
            summary["frames"] = std::move(kept);
        }
    }
    summary["images"] = nullptr;
    if (const json* images = member(body, "usedImages"); images != nullptr && images->is_array()) {
        json kept = json::array();
        // Each image looked at yields one entry, even when all its fields are null, because a
        // frame's imageIndex is a position in this list.
        for (std::size_t i = 0; i < images->size() && i < 256; ++i) {
            const json& image = (*images)[i];
            auto uuid = uuid_of(member(image, "uuid"));
            json name = nullptr;
            if (const json* text = member(image, "name"); text != nullptr && text->is_string()) {
                const auto& value = text->get_ref<const std::string&>();
                // A name with a slash, backslash or @, or longer than 127 bytes, is stored as null
                // instead of being shortened.
                if (value.size() <= 127 && value.find_first_of("/\\@") == std::string::npos) name = value;
            }
            kept.push_back({{"uuid", uuid ? json(*uuid) : json(nullptr)},
                            {"base", unsigned_or_null(member(image, "base"))},
                            {"size", unsigned_or_null(member(image, "size"))},
                            {"name", std::move(name)}});
        }
        summary["images"] = std::move(kept);
    }
    return summary;
}

bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Gives a view into text, empty when there is nothing but white space: "  EXC_CRASH (SIGABRT)"
// gives "EXC_CRASH".
std::string_view first_word(std::string_view text) {
    while (!text.empty() && white(text.front())) text.remove_prefix(1);
    std::size_t end = 0;
    while (end < text.size() && !white(text[end])) ++end;
    return text.substr(0, end);
}

std::optional<std::uint64_t> parse_digits(std::string_view text, int base) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must be digits: from_chars stops at the first other character, so "12x" is
    // refused here, as is a number above 64 bits. It takes no plus sign, which is why legacy
    // strips one first.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Scans at most 4,096 lines for three labels and takes no other text. It always returns an object;
// text without these labels gives the format alone. When a label repeats, the later line replaces
// the codes or thread, and the type if its word is allow-listed.
json legacy(std::string_view text) {
    json summary{{"format", "legacyCrash"}};
    std::size_t lines = 0;
    while (lines < 4096) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++lines;
        if (line.starts_with("Exception Type:")) {
            // 15 is the length of "Exception Type:", and the offsets in the branches below are
            // label lengths in the same way.
            auto word = first_word(line.substr(15));
            if (allowed_type(word)) summary["exceptionType"] = std::string(word);
        } else if (line.starts_with("Exception Codes:")) {
            json codes = json::array();
            std::string_view rest = line.substr(16);
            // The limit counts codes kept, not words read. Words without 0x are passed over:
            // "KERN_INVALID_ADDRESS at 0x0000000000000010" gives [16].
            while (!rest.empty() && codes.size() < 8) {
                std::size_t start = 0;
                while (start < rest.size() && (white(rest[start]) || rest[start] == ',')) ++start;
                std::size_t stop = start;
                while (stop < rest.size() && !white(rest[stop]) && rest[stop] != ',') ++stop;
                std::string_view piece = rest.substr(start, stop - start);
                rest.remove_prefix(stop);
                if (piece.size() > 2 && piece[0] == '0' && (piece[1] == 'x')) {
                    std::string_view digits = piece.substr(2);
                    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
                    if (auto value = parse_digits(digits, 16)) codes.push_back(*value);
                }
                if (stop == start) break;
            }
            summary["exceptionCodes"] = std::move(codes);
        } else if (line.starts_with("Crashed Thread:")) {
            auto word = first_word(line.substr(15));
            if (!word.empty() && word.front() == '+') word.remove_prefix(1);
            auto value = parse_digits(word, 10);
            // A line such as "Crashed Thread:  3  Dispatch queue" gives 3. A word that is no
            // number gives null, whereas a report without the line has no faultingThread key at
            // all.
            summary["faultingThread"] = value ? json(*value) : json(nullptr);
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return summary;
}

struct Candidate {
    fs::path path;
    std::optional<std::int64_t> modified_ns;
};

}  // namespace

// Decides the form by content. The first document is the header and the last one parsed is the
// body, so a report with a single document serves as both.
json incident_summary(std::string_view text) {
    std::istringstream in{std::string(text)};
    std::optional<json> header;
    std::optional<json> body;
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto document = parse_next(in);
        if (!document) break;
        // Copied, not moved, because the same document becomes the body on the next line.
        if (!header) header = *document;
        body = std::move(document);
    }
    if (body) {
        const json* exception = member(*body, "exception");
        // JSON without an exception object is not summarised as JSON; the line scan below then
        // handles the text.
        if (exception != nullptr && exception->is_object()) return structured(*header, *body);
    }
    return legacy(text);
}

// Lists matching names in all folders first, then opens the newest five of the combined list, so
// one folder can fill every place.
json mac_incidents(const std::vector<fs::path>& folders, std::int64_t now_seconds) {
    bool permission = false;
    std::vector<Candidate> candidates;
    for (const auto& folder : folders) {
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) {
            // A folder that does not exist is normal and stays silent. Any other failure to open
            // is remembered, and the remaining folders are still read.
            if (errno != ENOENT) permission = true;
            continue;
        }
        for (std::size_t examined = 0; examined < max_entries;) {
            errno = 0;
            dirent* entry = ::readdir(dir);
            if (entry == nullptr) break;
            std::string_view raw = entry->d_name;
            if (raw == "." || raw == "..") continue;
            ++examined;
            // The cleaned name is used only for matching; the path below is built from the raw
            // bytes, since a replaced byte would name another file.
            std::string name = utf8_replace(raw);
            if (!candidate_name(name)) continue;
            Candidate candidate{folder / std::string(raw), std::nullopt};
            struct stat st {};
            // lstat describes the entry itself, so a link is dated by its own time and not by its
            // target's. On failure the candidate stays, without a time.
            if (::lstat(candidate.path.c_str(), &st) == 0) {
                candidate.modified_ns =
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
            }
            candidates.push_back(std::move(candidate));
        }
        ::closedir(dir);
    }
    bool truncated = candidates.size() > max_reports;
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        // Sorts oldest first with unknown times in front. The loop below walks backwards, so it
        // meets the newest first and unknown times last.
        if (!a.modified_ns || !b.modified_ns) return !a.modified_ns && b.modified_ns;
        return *a.modified_ns < *b.modified_ns;
    });
    json summaries = json::array();
    std::size_t examined = 0;
    // Each candidate uses one of the five places even when it is skipped as unreadable or too old;
    // no older report moves up in its stead.
    for (auto it = candidates.rbegin(); it != candidates.rend() && examined < max_reports; ++it, ++examined) {
        auto opened = logs::open(it->path, max_report_bytes);
        if (!opened.file) {
            truncated = true;
            continue;
        }
        // Asked of the opened file, not taken from the listing. A time in the future counts as
        // recent, and an unknown time does not exclude the report.
        if (auto modified = opened.file->modified_seconds();
            modified && *modified < now_seconds && now_seconds - *modified > max_age_seconds) {
            continue;
        }
        auto bytes = opened.file->read_up_to(max_report_bytes + 1);
        if (!bytes || !valid_utf8(*bytes)) {
            truncated = true;
            continue;
        }
        summaries.push_back(incident_summary(*bytes));
    }
    // The order is the rule: an incomplete read outranks a closed folder, and both outrank
    // success, so data may hold summaries under any status but "notFound".
    const char* status = truncated            ? "truncated"
                         : permission         ? "permissionDenied"
                         : !summaries.empty() ? "collected"
                                              : "notFound";
    return json{{"status", status}, {"data", std::move(summaries)}};
}

namespace {

// The product's executables, as a crash record names them.
constexpr std::array<std::string_view, 4> product_names = {"Wrenfield", "Sentrel", "VelkoVPN", "vpn-plovek"};
constexpr std::size_t max_records = 4096;
constexpr std::size_t max_header_bytes = 64 * 1024;
constexpr std::size_t max_coredumpctl_output = 1024 * 1024;

// The product name that is a path's last component, or nothing.
std::optional<std::string_view> product_of(std::string_view path) {
    // A path that ends in a slash has an empty last component and matches nothing. The view
    // returned points at the constant table, so it outlives the path.
    std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    for (auto product : product_names)
        if (name == product) return product;
    return std::nullopt;
}

// "<executable path, / as _>_NAME.UID.crash", apport's name for a crash of
// NAME run by UID.
bool apport_name(std::string_view name) {
    // Worked example: "_opt_velko_VelkoVPN.1000.crash" loses ".crash", then ".1000" as the UID,
    // and what is left ends in "_VelkoVPN". An empty or non-digit UID is refused.
    if (!name.ends_with(".crash")) return false;
    name.remove_suffix(6);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
    for (char c : name.substr(dot + 1))
        if (c < '0' || c > '9') return false;
    name = name.substr(0, dot);
    for (auto product : product_names)
        if (name.ends_with("_" + std::string(product))) return true;
    return false;
}

json signal_or_null(std::optional<std::uint64_t> value) {
    // Keeps 1 to 127; zero, larger numbers and a missing value become null.
    return value && *value > 0 && *value < 128 ? json(*value) : json(nullptr);
}

struct LinuxCandidate {
    fs::path path;
    std::int64_t modified_ns = 0;
};

}  // namespace

std::vector<SystemIncident> coredump_incidents(std::string_view output, std::int64_t now_seconds, std::uint32_t reader,
                                               bool& more) {
    // more is only ever set to true here, so the caller must start it at false.
    std::istringstream in{std::string(output)};
    auto document = parse_next(in);
    std::vector<SystemIncident> found;
    if (!document || !document->is_array()) return found;
    for (std::size_t i = 0; i < document->size() && i < max_records; ++i) {
        const json& record = (*document)[i];
        const json* exe = member(record, "exe");
        if (exe == nullptr || !exe->is_string()) continue;
        auto product = product_of(exe->get_ref<const std::string&>());
        // Microseconds since 1970.
        auto time = unsigned_value(member(record, "time"));
        // A crash of another user's process is none of this user's
        // diagnostics; root's are the helper's.
        auto uid = unsigned_value(member(record, "uid"));
        // A record without a usable time or uid is dropped, because neither its age nor its owner
        // could be checked.
        if (!product || !time || !uid || (*uid != reader && *uid != 0)) continue;
        // 1,700,000,000,000,000 microseconds become 1,700,000,000 seconds. Dividing before the
        // cast keeps even the largest unsigned value within the signed range.
        const auto seconds = static_cast<std::int64_t>(*time / 1'000'000);
        // Applied before the limit of five, so old records neither take a place nor set more.
        if (seconds < now_seconds && now_seconds - seconds > max_age_seconds) continue;
        json summary = {{"format", "coredump"},
                        {"process", *product},
                        {"pid", unsigned_or_null(member(record, "pid"))},
                        {"signal", signal_or_null(unsigned_value(member(record, "sig")))}};
        found.push_back({seconds, std::move(summary)});
    }
    // Records past the limit were not looked at, so more is set without knowing whether any of
    // them is the product's.
    if (document->size() > max_records) more = true;
    std::stable_sort(found.begin(), found.end(),
                     [](const SystemIncident& a, const SystemIncident& b) { return a.time_seconds > b.time_seconds; });
    if (found.size() > max_reports) {
        more = true;
        found.resize(max_reports);
    }
    return found;
}

std::optional<json> apport_summary(std::string_view text) {
    std::optional<std::string_view> problem, executable, signal;
    for (std::size_t lines = 0; !text.empty() && lines < max_entries; ++lines) {
        auto end = text.find('\n');
        // With no line feed left, end is npos and substr takes the rest; the next statement then
        // empties text and the loop ends.
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Continuation lines of a long value start with a space.
        if (line.empty() || line.front() == ' ') continue;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
        // The core follows; nothing after it is header.
        if (key == "CoreDump") break;
        // The three values are views into the original text, and a repeated key overwrites the
        // earlier one.
        if (key == "ProblemType") problem = value;
        if (key == "ExecutablePath") executable = value;
        if (key == "Signal") signal = value;
    }
    // An absent ProblemType also differs from "Crash", so this one test covers both cases.
    if (problem != "Crash" || !executable) return std::nullopt;
    auto product = product_of(*executable);
    if (!product) return std::nullopt;
    std::optional<std::uint64_t> number;
    // A missing or non-decimal signal does not reject the report; it is stored as null.
    if (signal) number = parse_digits(*signal, 10);
    return json{{"format", "apportCrash"}, {"process", *product}, {"signal", signal_or_null(number)}};
}

json os_incidents(const SystemIncidentPlaces& places, std::int64_t now_seconds) {
    json result = mac_incidents(places.report_folders, now_seconds);
    // mac_incidents reports only its strongest status, so a closed folder may be hidden behind
    // "truncated". Nothing is lost, as "truncated" also wins in the final status.
    bool truncated = result["status"] == "truncated";
    bool permission = result["status"] == "permissionDenied";
    std::vector<SystemIncident> found;

    // apport's reports, as the DiagnosticReports folders are read.
    std::vector<LinuxCandidate> candidates;
    if (!places.apport_folder.empty()) {
        if (DIR* dir = ::opendir(places.apport_folder.c_str()); dir == nullptr) {
            if (errno != ENOENT) permission = true;
        } else {
            for (std::size_t examined = 0; examined < max_entries;) {
                dirent* entry = ::readdir(dir);
                if (entry == nullptr) break;
                std::string_view raw = entry->d_name;
                if (raw == "." || raw == "..") continue;
                ++examined;
                if (!apport_name(raw)) continue;
                LinuxCandidate candidate{places.apport_folder / std::string(raw)};
                struct stat st {};
                // The owner is checked before the candidate is listed, so other users' reports
                // take none of the five places. If lstat fails, the time stays 0 and the candidate
                // sorts last.
                if (::lstat(candidate.path.c_str(), &st) == 0) {
                    // Another user's report is not this user's to read, nor a
                    // sign that this user's diagnostics are incomplete.
                    if (st.st_uid != ::geteuid() && st.st_uid != 0) continue;
                    candidate.modified_ns =
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
                }
                candidates.push_back(std::move(candidate));
            }
            ::closedir(dir);
        }
    }
    if (candidates.size() > max_reports) truncated = true;
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const LinuxCandidate& a, const LinuxCandidate& b) { return a.modified_ns > b.modified_ns; });
    for (std::size_t i = 0; i < candidates.size() && i < max_reports; ++i) {
        // The core makes a report as large as the process was: the size is
        // no refusal, only what is read is bounded.
        auto opened = logs::open(candidates[i].path, UINT64_MAX);
        if (!opened.file) {
            truncated = true;
            continue;
        }
        // The owner is read again from the open descriptor, because the path may name another file
        // by now than it did at the listing.
        struct stat st {};
        if (::fstat(opened.file->fd(), &st) != 0) {
            truncated = true;
            continue;
        }
        // Another user's crash is none of this user's diagnostics.
        if (st.st_uid != ::geteuid() && st.st_uid != 0) continue;
        auto modified = opened.file->modified_seconds();
        if (modified && *modified < now_seconds && now_seconds - *modified > max_age_seconds) continue;
        // A full 65,536 bytes means the text may stop in mid-line. If it then holds no line feed
        // at all, it is emptied and gives no summary.
        auto bytes = opened.file->read_up_to(max_header_bytes);
        if (!bytes) {
            truncated = true;
            continue;
        }
        // A header cut by the read limit ends at its last whole line.
        if (bytes->size() == max_header_bytes)
            bytes->resize(bytes->rfind('\n') == std::string::npos ? 0 : bytes->rfind('\n') + 1);
        std::string_view header = *bytes;
        // Cuts off the core but keeps the line feed before it, so the UTF-8 check covers the
        // header alone.
        if (auto core = header.find("\nCoreDump:"); core != std::string_view::npos) header = header.substr(0, core + 1);
        if (!valid_utf8(header)) {
            truncated = true;
            continue;
        }
        // A header that is no crash of the product is skipped without setting truncated. An
        // unknown time becomes 0 and sorts last.
        if (auto summary = apport_summary(header)) found.push_back({modified.value_or(0), std::move(*summary)});
    }

    // systemd-coredump's records of the last 7 days.
    std::error_code missing;
    // The error_code overload keeps exists from throwing; a path that cannot be checked counts as
    // absent.
    if (!places.coredumpctl.empty() && places.coredumpctl.is_absolute() && fs::exists(places.coredumpctl, missing)) {
        platform::ProcessRequest request;
        request.executable = places.coredumpctl.string();
        request.arguments = {"--json=short", "--no-pager", "--quiet",
                             "--since=@" + std::to_string(now_seconds - max_age_seconds), "list"};
        request.outputLimit = max_coredumpctl_output;
        request.deadline = platform::Deadline::after(std::chrono::seconds(5));
        auto run = platform::runProcess(request);
        // Only a timeout or too much output marks the result incomplete. The output of such a run
        // is not parsed.
        if (run.failure == platform::ProcessFailure::timedOut ||
            run.failure == platform::ProcessFailure::outputTooLarge) {
            truncated = true;
        } else if (run.succeeded()) {
            // It exits non-zero when it has no record; that is none.
            bool more = false;
            for (auto& incident :
                 coredump_incidents(run.standardOutput, now_seconds, static_cast<std::uint32_t>(::geteuid()), more))
                found.push_back(std::move(incident));
            truncated = truncated || more;
        }
    }

    std::stable_sort(found.begin(), found.end(),
                     [](const SystemIncident& a, const SystemIncident& b) { return a.time_seconds > b.time_seconds; });
    json& data = result["data"];
    // Reports from mac_incidents keep their places and these fill what is left: with 3 there and 4
    // here, two are added and the status becomes "truncated".
    for (auto& incident : found) {
        if (data.size() >= max_reports) {
            truncated = true;
            break;
        }
        data.push_back(std::move(incident.summary));
    }
    const char* status = truncated       ? "truncated"
                         : permission    ? "permissionDenied"
                         : !data.empty() ? "collected"
                                         : "notFound";
    // Replaces the status from mac_incidents, which knew nothing of the Linux records.
    result["status"] = status;
    return result;
}

json os_incidents() {
    SystemIncidentPlaces places;
    // If the first systemPath throws, the second is not reached and apport_folder stays empty,
    // which os_incidents reads as none. The home folder is still tried.
    try {
        places.report_folders.push_back(platform::systemPath("/Library/Logs/DiagnosticReports"));
        places.apport_folder = platform::systemPath("/var/crash");
    } catch (const std::exception&) {}
    if (auto home = platform::homeFolder()) {
        places.report_folders.push_back(fs::path(*home) / "Library" / "Logs" / "DiagnosticReports");
    }
    places.coredumpctl = platform::toolPath("/usr/bin/coredumpctl");
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return os_incidents(places, static_cast<std::int64_t>(now.count()));
}

// Reads the report folders alone, without apport or coredumpctl. A systemPath that throws or a
// missing home folder merely shortens the list.
json mac_incidents() {
    std::vector<fs::path> folders;
    try {
        folders.push_back(platform::systemPath("/Library/Logs/DiagnosticReports"));
    } catch (const std::exception&) {}
    if (auto home = platform::homeFolder()) {
        folders.push_back(fs::path(*home) / "Library" / "Logs" / "DiagnosticReports");
    }
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return mac_incidents(folders, static_cast<std::int64_t>(now.count()));
}

}  // namespace pindle::sources
