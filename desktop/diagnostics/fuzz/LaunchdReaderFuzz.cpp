// Any bytes as launchctl print output: at most the four facts, each short.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/diagnostics/SystemSources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto facts = pindle::sources::launchd_facts(std::string_view(reinterpret_cast<const char*>(data), size));
    if (facts.size() > 4) std::abort();
    for (const auto& [key, value] : facts.items()) {
        if (!value.is_string() || value.get<std::string>().size() >= 32) std::abort();
    }
    return 0;
}
