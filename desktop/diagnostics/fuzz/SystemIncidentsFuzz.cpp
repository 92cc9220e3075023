// Any text as coredumpctl's output and as an apport report's header: the
// summaries that come out are objects of valid UTF-8, without throwing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/diagnostics/Incidents.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    bool more = false;
    auto records = pindle::sources::coredump_incidents(text, 1'800'000'000, 1000, more);
    if (records.size() > 5) std::abort();
    for (const auto& record : records) {
        if (!record.summary.is_object()) std::abort();
        record.summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    }
    if (auto summary = pindle::sources::apport_summary(text)) {
        if (!summary->is_object()) std::abort();
        summary->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    }
    return 0;
}
