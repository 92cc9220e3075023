/*
 * Turns the tail of a JSON-lines log into compact text. One pass walks the lines from the last one
 * back, puts the parsed ones through safe_record and stops at the line or byte limit; a second
 * pass restores the order of the log.
 */
#include "desktop/diagnostics/Sanitize.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/diagnostics/SafeRecord.h"

namespace pindle::logs {

SanitizedLog sanitize(std::string_view text, std::uint64_t now_ms, std::uint64_t window_ms,
                      std::uint64_t written_by_ms) {
    SanitizedLog result;
    result.truncated = text.size() > sanitized_limit;
    std::vector<std::string> kept;
    std::size_t kept_bytes = 0;
    std::size_t visited = 0;
    // Walk the lines from the end; the empty piece after a final line feed
    // is not a line.
    std::size_t end = text.size();
    if (end > 0 && text[end - 1] == '\n') --end;
    bool more = !text.empty();
    while (more && visited < max_lines) {
        // The test for zero keeps end - 1 from wrapping. With "a\nb\n" end starts at 3, the first
        // turn takes "b" and sets end to 1, and the second finds no feed and takes "a".
        std::size_t feed = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        std::size_t from = feed == std::string_view::npos ? 0 : feed + 1;
        std::string_view line = text.substr(from, end - from);
        more = feed != std::string_view::npos;
        end = more ? feed : 0;
        ++visited;

        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > max_line_bytes) {
            result.truncated = true;
            continue;
        }
        auto value = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
        if (value.is_discarded()) {
            result.truncated = true;
            continue;
        }
        auto record = safe_record(value);
        if (!record) {
            result.truncated = true;
            continue;
        }
        auto timestamp = (*record)["timestampMs"].get<std::uint64_t>();
        if (timestamp > now_ms) {
            if (timestamp > written_by_ms) result.truncated = true;
            continue;
        }
        // The subtraction cannot wrap, as later timestamps were skipped above. An old record does
        // not end the walk, so lines may be out of time order.
        if (now_ms - timestamp > window_ms) continue;
        std::string serialised = record->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // Stops at the first record that does not fit, so that no older, smaller one is kept
        // beyond the gap.
        if (kept_bytes + serialised.size() + 1 > sanitized_limit) {
            result.truncated = true;
            break;
        }
        kept_bytes += serialised.size() + 1;
        kept.push_back(std::move(serialised));
    }
    result.text.reserve(kept_bytes);
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        result.text += *it;
        result.text += '\n';
    }
    return result;
}

}  // namespace pindle::logs
