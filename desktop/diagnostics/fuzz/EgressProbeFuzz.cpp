// Any JSON as a trace probe's result, a host state, an egress record or a
// connection-attempts document: the sanitisers never throw and what they
// write passes through them again unchanged; the summaries never throw.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "desktop/diagnostics/BackendSummary.h"
#include "desktop/diagnostics/EgressProbe.h"
#include "desktop/diagnostics/EgressSummary.h"
#include "desktop/diagnostics/StateSanitize.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = nlohmann::json::parse(data, data + size, nullptr, false);
    if (value.is_discarded()) return 0;
    if (auto record = pindle::egress::sanitize_trace(value)) {
        if (pindle::egress::sanitize_trace(*record) != record) std::abort();
        if (record->dump().size() > 200) std::abort();
    }
    auto state = pindle::sanitize_state(value, true);
    if (pindle::sanitize_state(state, true) != state) std::abort();
    (void)pindle::egress::summary_text(value);
    (void)pindle::attempts::backend_summary(value);
    return 0;
}
