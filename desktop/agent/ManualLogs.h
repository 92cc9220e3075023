#pragma once
// The helper's diagnostic log for a manual export (the app's diagnostics
// export and the command-line tool's diagnostics command): paged from one
// frozen snapshot of the helper's log, named by its token, or, when the
// helper does not page, from its older single-reply operation (marked
// "legacy").
//
// The result is always an object {"available", "truncated", "jsonl"}, with
// "reason" when nothing was obtained ("timeout", "invalidPage",
// "helperLogsUnavailable" or an exchange error word) and "legacy" true for
// the older operation. A page is accepted only with the same token as the
// first, at most 32,768 bytes, and a next offset equal to its own offset
// plus its length; anything else ends the paging with what was read so far,
// marked truncated. Bounds: 265 pages, 2,097,152 bytes of text, 12 s for
// the paging and then 4 s for the older operation (both settable). Never
// fails. A coroutine on the caller's executor.
#include <chrono>
#include <filesystem>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "desktop/agent/HelperSocket.h"

namespace kestrow_agent::diagnostics {

inline constexpr std::size_t manual_log_page_limit = 32'768;
inline constexpr std::size_t manual_log_text_limit = 2'097'152;
inline constexpr std::uint32_t manual_log_pages = 265;

struct ManualLogSettings {
    std::filesystem::path socket = helper_socket_path();
    std::chrono::milliseconds paging_limit{12'000};
    std::chrono::milliseconds legacy_limit{4'000};
};

asio::awaitable<nlohmann::json> manual_logs();
asio::awaitable<nlohmann::json> manual_logs(ManualLogSettings settings);

}  // namespace kestrow_agent::diagnostics
