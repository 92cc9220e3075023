// Any text as a crash report: a summary object comes out, without throwing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/diagnostics/Incidents.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto summary = pindle::sources::incident_summary(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!summary.is_object()) std::abort();
    summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);  // valid UTF-8 throughout
    return 0;
}
