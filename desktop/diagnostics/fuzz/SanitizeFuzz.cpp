// Any bytes as a log text: the output stays within its budget and is one
// valid record per line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/diagnostics/SafeRecord.h"
#include "desktop/diagnostics/Sanitize.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto result = pindle::logs::sanitize(text, 1'700'000'000'000, 259'200'000);
    if (result.text.size() > pindle::logs::sanitized_limit) std::abort();
    std::string_view rest = result.text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        if (end == std::string_view::npos) std::abort();
        auto line = nlohmann::json::parse(rest.substr(0, end), nullptr, false);
        if (line.is_discarded() || !pindle::logs::safe_record(line)) std::abort();
        rest.remove_prefix(end + 1);
    }
    return 0;
}
