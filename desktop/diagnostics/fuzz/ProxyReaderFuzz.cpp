// Any bytes as the proxy variables of an environment: only the summary keys
// come out, each an unsigned number or a plain host or "[redacted]".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/diagnostics/SystemSources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto summary = pindle::sources::reduce_proxy(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& [key, value] : summary.items()) {
        if (value.is_string()) {
            for (char c : value.get<std::string>()) {
                bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                               c == '.' || c == ':' || c == '[' || c == ']';
                if (!allowed) std::abort();
            }
        } else if (!value.is_number_unsigned()) {
            std::abort();
        }
    }
    return 0;
}
