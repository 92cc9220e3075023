/*
 * Collects the helper's log by asking for one page after another and joining the text, then shapes
 * the answer as one JSON object. The overload taking settings drives the loop: bounded() races
 * each exchange against a shared deadline and yields a reply or a failure word, and the loop
 * checks the page before taking it. Offset, text and token advance together, so the offset equals
 * the bytes collected so far. A failed exchange before the first page switches to legacy(); a
 * later one returns the text already held through partial(). A malformed page ends the loop
 * without trying legacy().
 */
#include "desktop/agent/ManualLogs.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <cctype>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "desktop/agent/DiagnosticExchange.h"

namespace kestrow_agent::diagnostics {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A UUID in its hyphenated, plain, braced or URN form, either case, written
// back hyphenated in lower case.
std::optional<std::string> uuid_text(std::string_view text) {
    // The prefix must be wholly lower or wholly upper case: 9 characters plus the 36 of the
    // hyphenated form make 45. Text of any length other than 36 or 32 after these two steps is
    // refused.
    if (text.size() == 45 && (text.starts_with("urn:uuid:") || text.starts_with("URN:UUID:"))) text.remove_prefix(9);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < 36; ++i) {
            bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
            if (hyphen != (text[i] == '-')) return std::nullopt;
            if (!hyphen) digits += text[i];
        }
    } else if (text.size() == 32) {
        digits = text;
    } else {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 0; i < 32; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(digits[i]))) return std::nullopt;
        if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(digits[i])));
    }
    return out;
}

// One exchange bounded by UNTIL: the reply, or the failure word.
asio::awaitable<std::variant<json, std::string>> bounded(json request, const std::filesystem::path& socket,
                                                         Clock::time_point until) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    // Whichever side finishes first cancels the other. as_tuple turns the timer's error code into
    // a value, so the wait ends without throwing. The timer's alternative matches neither branch
    // of the visitor, which leaves the preset "timeout" standing.
    auto outcome = co_await (diagnostic_exchange(std::move(request), socket) ||
                             timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    // The operators flatten the exchange's own variant into the outcome's.
    std::variant<json, std::string> result = std::string("timeout");
    std::visit(
        [&](auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, json>)
                result = std::move(value);
            else if constexpr (std::is_same_v<T, ExchangeError>)
                result = std::string(toString(value));
        },
        outcome);
    co_return result;
}

// Yields null for a missing member or a value that is not an object, so lookups can be chained
// without checks. The reference points into the argument or the static null, so the argument must
// outlive it.
const json& at(const json& value, const char* key) {
    static const json absent;
    if (!value.is_object()) return absent;
    auto found = value.find(key);
    return found == value.end() ? absent : *found;
}

json partial(std::string text) { return json{{"available", true}, {"jsonl", std::move(text)}, {"truncated", true}}; }

asio::awaitable<json> legacy(const ManualLogSettings& settings, const std::string& paging_reason) {
    // GCC 12 miscompiles temporaries inside a co_await expression: name them first.
    json request = {{"version", 1}, {"operation", "diagnostics"}};
    // Counted from now, so time spent on paging does not shorten this attempt.
    auto until = Clock::now() + settings.legacy_limit;
    auto outcome = co_await bounded(std::move(request), settings.socket, until);
    json result;
    if (auto* reply = std::get_if<json>(&outcome)) {
        const json& logs = at(*reply, "diagnostics");
        if (logs.is_object() && at(logs, "available") == true)
            result = logs;
        else
            result = json{{"available", false}, {"reason", "helperLogsUnavailable"}};
    } else {
        const std::string& failure = std::get<std::string>(outcome);
        // A paging timeout outranks the word from this second attempt; after any other paging
        // failure the second attempt's own word is reported.
        std::string reason = paging_reason == "timeout" ? std::string("timeout") : failure;
        result = json{{"available", false}, {"reason", reason}};
    }
    result["legacy"] = true;
    co_return result;
}

}  // namespace

asio::awaitable<json> manual_logs() {
    ManualLogSettings settings;
    co_return co_await manual_logs(std::move(settings));
}

asio::awaitable<json> manual_logs(ManualLogSettings settings) {
    // One time point serves all pages, so a slow page leaves less time for the rest.
    auto deadline = Clock::now() + settings.paging_limit;
    std::optional<std::string> token;
    std::uint64_t offset = 0;
    std::string text;
    bool truncated = false;
    // Full pages would reach the text limit after 64 rounds (64 x 32,768 = 2,097,152); the higher
    // bound leaves room for shorter pages.
    for (std::uint32_t pages = 0; pages < manual_log_pages; ++pages) {
        json request = {{"version", 1},
                        {"operation", "diagnosticsPage"},
                        {"token", token ? json(*token) : json(nullptr)},
                        {"offset", offset}};
        auto outcome = co_await bounded(std::move(request), settings.socket, deadline);
        std::optional<std::string> failure;
        if (auto* word = std::get_if<std::string>(&outcome))
            failure = *word;
        else if (at(at(at(std::get<json>(outcome), "diagnosticPage"), "snapshot"), "available") != true)
            failure = "helperLogsUnavailable";
        if (failure) {
            if (offset != 0) co_return partial(std::move(text));
            co_return co_await legacy(settings, *failure);
        }

        const json& page = at(std::get<json>(outcome), "diagnosticPage");
        const json& jsonl = at(at(page, "snapshot"), "jsonl");
        const json& page_token = at(page, "token");
        if (!jsonl.is_string() || jsonl.get_ref<const std::string&>().size() > manual_log_page_limit ||
            !page_token.is_string())
            break;
        auto this_token = uuid_text(page_token.get_ref<const std::string&>());
        // Both tokens are in uuid_text()'s single spelling, so a change of case or braces between
        // pages is not taken for another snapshot.
        if (!this_token || (token && *this_token != *token)) break;
        const std::string& chunk = jsonl.get_ref<const std::string&>();
        // A page that names a wrong next offset is not taken at all: its own
        // bytes may be what the helper miscounted.
        const json& next = at(page, "nextOffset");
        bool last = next.is_null();
        // At offset 32,768 a page of 1,000 bytes must name 33,768. An empty page that is not the
        // last is refused too, since it would not move the offset.
        if (!last && (!next.is_number_unsigned() || next.get<std::uint64_t>() <= offset ||
                      next.get<std::uint64_t>() != offset + chunk.size()))
            break;
        // A page that would pass the limit is dropped whole, not cut.
        if (text.size() + chunk.size() > manual_log_text_limit) break;
        text += chunk;
        if (at(at(page, "snapshot"), "truncated") == true) truncated = true;
        if (last) co_return json{{"available", true}, {"jsonl", std::move(text)}, {"truncated", truncated}};
        offset = next.get<std::uint64_t>();
        token = this_token;
    }
    // Reached by a refused page or by running out of rounds. Empty text means the first page
    // itself was refused.
    if (!text.empty()) co_return partial(std::move(text));
    co_return json{{"available", false}, {"jsonl", ""}, {"reason", "invalidPage"}, {"truncated", true}};
}

}  // namespace kestrow_agent::diagnostics
