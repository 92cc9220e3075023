// Any text as a helper log and any JSON as a raw egress check: the attempt
// summary and the egress record never throw, stay within their caps, and
// the record's own summary text never throws either.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/diagnostics/ConnectionAttempts.h"
#include "desktop/diagnostics/EgressRecord.h"
#include "desktop/diagnostics/EgressSummary.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto document = pindle::attempts::summarize(text, size % 2 == 0);
    if (document["attempts"].size() > 7) std::abort();
    (void)document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return 0;
    auto record = pindle::egress::check_record(value, value);
    if (record.dump().size() > 4096) std::abort();
    (void)pindle::egress::summary_text(record);
    return 0;
}
