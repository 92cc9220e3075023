/*
 * Reads the log files back into JSON Lines text for a snapshot or an export and cuts finished text
 * into pages. DiagnosticStore::snapshot walks files and lines from newest to oldest until the byte
 * limit is reached, then puts the kept lines in oldest-first order. Each line is parsed and
 * rebuilt by sanitisedLine from known keys, so nothing else in a file reaches the result. slice
 * works on the finished text alone, and the to_json and from_json pairs carry snapshots and pages
 * as JSON.
 */
#include "Brisko/DiagnosticSnapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "Brisko/DiagnosticStore.h"

namespace Brisko {
namespace {

// The unsigned test must come first, because is_number_integer is true for unsigned values too and
// a large one would wrap to a negative. 9223372036854775808, one above the maximum, gives nothing,
// as do 1.0 and "1".
std::optional<std::int64_t> integerMember(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

// The pointer refers into object and is valid only while that JSON value lives unchanged.
const std::string* stringMember(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

bool isContinuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// Copies bytes as UTF-8, replacing each invalid sequence by U+FFFD.
std::string validUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        // Bounds for the second byte only. They are narrowed below to refuse overlong forms (E0,
        // F0), surrogates (ED) and code points above U+10FFFF (F4).
        unsigned char low = 0x80, high = 0xBF;
        if (c < 0x80)
            length = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            length = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        }
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        // Counts the bytes that fit, the first included, so the outer loop moves on even when a
        // sequence breaks. E2 82 41 becomes one U+FFFD for E2 82, and 41 is then read afresh as
        // "A".
        std::size_t taken = 1;
        while (taken < length && i + taken < bytes.size()) {
            auto next = static_cast<unsigned char>(bytes[i + taken]);
            bool ok = taken == 1 ? (next >= low && next <= high) : isContinuation(next);
            if (!ok) break;
            ++taken;
        }
        if (taken == length)
            out.append(bytes.substr(i, length));
        else
            out += "\xEF\xBF\xBD";
        i += taken;
    }
    return out;
}

void keepAllowed(nlohmann::ordered_json& out, const nlohmann::json& record, const char* key,
                 const DiagnosticRecord::Set& set) {
    if (const std::string* value = stringMember(record, key)) out[key] = set.contains(*value) ? *value : "unknown";
}

void keepUUID(nlohmann::ordered_json& out, const nlohmann::json& object, const char* key) {
    if (const std::string* value = stringMember(object, key))
        if (auto uuid = canonicalUUID(*value)) out[key] = *uuid;
}

void keepInteger(nlohmann::ordered_json& out, const nlohmann::json& object, const char* key) {
    if (auto value = integerMember(object, key)) out[key] = *value;
}

// Digits, dots, hyphens and plus signs only: "1.4.2+7" passes, "1.4-beta" does not.
bool isVersionText(const std::string& text) {
    return text.size() <= 39 && text.find_first_not_of("0123456789.-+") == std::string::npos;
}

}  // namespace

void to_json(nlohmann::json& json, const DiagnosticSnapshot& snapshot) {
    json =
        nlohmann::json{{"available", snapshot.available}, {"truncated", snapshot.truncated}, {"jsonl", snapshot.jsonl}};
}

// A missing key or a wrong type throws, and the members read before it keep their new values.
void from_json(const nlohmann::json& json, DiagnosticSnapshot& snapshot) {
    snapshot.available = json.at("available").get<bool>();
    snapshot.truncated = json.at("truncated").get<bool>();
    snapshot.jsonl = json.at("jsonl").get<std::string>();
}

void to_json(nlohmann::json& json, const DiagnosticPage& page) {
    json = nlohmann::json{{"snapshot", page.snapshot}};
    if (page.token) json["token"] = *page.token;
    if (page.nextOffset) json["nextOffset"] = *page.nextOffset;
}

void from_json(const nlohmann::json& json, DiagnosticPage& page) {
    page.snapshot = json.at("snapshot").get<DiagnosticSnapshot>();
    // The target may be a page used before, so old values must not survive when these optional
    // keys are absent.
    page.token.reset();
    page.nextOffset.reset();
    if (auto it = json.find("token"); it != json.end() && !it->is_null()) {
        auto uuid = canonicalUUID(it->get<std::string>());
        if (!uuid) throw nlohmann::json::other_error::create(501, "token is not a UUID", &json);
        page.token = *uuid;
    }
    if (auto it = json.find("nextOffset"); it != json.end() && !it->is_null())
        page.nextOffset = it->get<std::int64_t>();
}

namespace DiagnosticExport {

// Flattens a stored line: the event's own members sit in the nested "record", those of the session
// around it. A line without a usable schema version, time or event is rejected whole; any other
// bad member is dropped alone, or becomes "unknown" if it has an allow-list.
std::optional<nlohmann::ordered_json> sanitisedLine(const nlohmann::json& stored) {
    if (!stored.is_object()) return std::nullopt;
    auto recordIt = stored.find("record");
    if (recordIt == stored.end() || !recordIt->is_object()) return std::nullopt;
    const nlohmann::json& record = *recordIt;
    auto schema = integerMember(record, "schemaVersion");
    auto timestamp = integerMember(record, "timestampMs");
    const std::string* event = stringMember(record, "event");
    // An empty optional is unequal to 1, so a missing schemaVersion is rejected here as well.
    if (schema != 1 || !timestamp || !event || !diagnosticEventFromString(*event)) return std::nullopt;

    nlohmann::ordered_json out;
    out["schemaVersion"] = 1;
    out["timestampMs"] = *timestamp;
    out["event"] = *event;
    keepAllowed(out, record, "action", DiagnosticRecord::actions());
    keepAllowed(out, record, "phase", DiagnosticRecord::phases());
    keepAllowed(out, record, "code", DiagnosticRecord::codes());
    keepAllowed(out, record, "field", DiagnosticRecord::fields());
    keepUUID(out, record, "operationID");
    keepInteger(out, record, "durationMs");
    keepInteger(out, record, "value");
    keepUUID(out, record, "traceID");
    keepUUID(out, stored, "session");
    keepInteger(out, stored, "processID");
    if (const std::string* component = stringMember(stored, "component"))
        if (*component == "client" || *component == "helper") out["component"] = *component;
    if (const std::string* version = stringMember(stored, "version"))
        if (isVersionText(*version)) out["version"] = *version;
    keepInteger(out, stored, "sequence");
    keepInteger(out, stored, "elapsedMs");
    return out;
}

DiagnosticPage slice(const DiagnosticSnapshot& exported, const std::string& token, std::int64_t offset) {
    const std::string& text = exported.jsonl;
    const auto count = static_cast<std::int64_t>(text.size());
    // An offset equal to the size is allowed and gives a page with empty text and no nextOffset.
    if (offset < 0 || offset > count) return {};
    bool more = offset + pageSize < count;
    std::int64_t end = std::min(count, offset + pageSize);
    if (more)
        while (end > offset + 1 && isContinuation(static_cast<unsigned char>(text[end]))) --end;
    // Refuses an offset in the middle of a character. A nextOffset handed out for valid UTF-8 text
    // does not point there.
    if (offset < count && isContinuation(static_cast<unsigned char>(text[offset]))) return {};
    DiagnosticPage page;
    page.snapshot.available = exported.available;
    page.snapshot.truncated = exported.truncated;
    page.snapshot.jsonl = validUtf8(std::string_view(text).substr(offset, end - offset));
    page.token = token;
    if (more) page.nextOffset = end;
    return page;
}

}  // namespace DiagnosticExport

DiagnosticSnapshot DiagnosticStore::snapshot(DiagnosticClock::time_point now, std::int64_t windowMs,
                                             std::int64_t limit) const {
    using namespace DiagnosticLimits;
    DiagnosticSnapshot result;
    std::optional<int> dirFd = openDirectory(false);
    if (!dirFd) return result;
    result.available = true;
    const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();

    std::vector<Entry> listed = entries(*dirFd);
    // Relies on entries being listed oldest first: the surplus is cut from the front, and the loop
    // below starts at the back.
    if (listed.size() > maxFiles) listed.erase(listed.begin(), listed.end() - maxFiles);

    std::vector<std::string> kept;  // newest first
    std::int64_t keptBytes = 0;
    bool full = false;
    const uid_t user = geteuid();
    for (auto entry = listed.rbegin(); entry != listed.rend() && !full; ++entry) {
        // A file dated after now counts as new (a clock stepped back); its
        // lines are still held to the time window below.
        if (nowMs - entry->created >= maxAgeMs) continue;
        // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a FIFO
        // that has no writer.
        int fd = ::openat(*dirFd, entry->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            result.truncated = true;
            continue;
        }
        struct stat st {};
        std::string content;
        // Tested on the open descriptor, so the file checked is the file read. The size limit also
        // bounds the buffer allocated below.
        bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == user && st.st_nlink == 1 &&
                  (st.st_mode & 077) == 0 && st.st_size <= maxFileBytes;
        if (ok) {
            content.resize(static_cast<std::size_t>(st.st_size));
            ssize_t got = content.empty() ? 0 : ::read(fd, content.data(), content.size());
            ok = got == static_cast<ssize_t>(content.size());
        }
        ::close(fd);
        if (!ok) {
            result.truncated = true;
            continue;
        }

        // Walks the lines backwards, with stop just past the current line. In "a\nb\n" it goes 4,
        // 3, 1, 0: first the empty piece after the last newline, then "b", then "a".
        std::size_t stop = content.size();
        while (stop > 0 && !full) {
            std::size_t begin = content.rfind('\n', stop - 1);
            begin = begin == std::string::npos ? 0 : begin + 1;
            std::string_view line(content.data() + begin, stop - begin);
            stop = begin == 0 ? 0 : begin - 1;
            if (line.empty()) continue;
            if (line.size() > maxEnvelopeBytes) {
                result.truncated = true;
                continue;
            }
            auto parsed = nlohmann::json::parse(line, nullptr, false);
            auto rebuilt = parsed.is_discarded() ? std::nullopt : DiagnosticExport::sanitisedLine(parsed);
            if (!rebuilt) {
                result.truncated = true;
                continue;
            }
            std::int64_t timestamp = (*rebuilt)["timestampMs"].get<std::int64_t>();
            // The range test comes first so that the subtraction cannot overflow. Lines outside
            // the window do not count as truncation, and one exactly windowMs old is kept.
            if (timestamp < 0 || timestamp > nowMs || nowMs - timestamp > windowMs) continue;
            std::string serialised;
            try {
                serialised = rebuilt->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
            } catch (const nlohmann::json::exception&) {
                continue;
            }
            auto n = static_cast<std::int64_t>(serialised.size());
            // The 1 is for the newline. With a limit of 24,000 and 23,900 bytes kept, a line of 99
            // bytes still fits and one of 100 does not. Reading stops there instead of trying
            // smaller older lines, which would leave a gap in the middle.
            if (keptBytes + n + 1 > limit) {
                result.truncated = true;
                full = true;
                break;
            }
            keptBytes += n + 1;
            kept.push_back(std::move(serialised));
        }
    }
    ::close(*dirFd);

    std::reverse(kept.begin(), kept.end());
    result.jsonl.reserve(static_cast<std::size_t>(keptBytes));
    for (const std::string& line : kept) {
        result.jsonl += line;
        result.jsonl += '\n';
    }
    return result;
}

}  // namespace Brisko
