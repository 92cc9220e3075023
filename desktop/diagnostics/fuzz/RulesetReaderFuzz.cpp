// Any bytes as nft's JSON ruleset: the reader gives null or the three flags,
// and a stealth or block-all answer always comes with "enabled".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/diagnostics/SystemSources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto facts = pindle::sources::reduce_ruleset(std::string_view(reinterpret_cast<const char*>(data), size));
    if (facts.is_null()) return 0;
    if (facts.size() != 3 || !facts["enabled"].is_boolean() || !facts["stealthMode"].is_boolean() ||
        !facts["blockAll"].is_boolean()) {
        std::abort();
    }
    if ((facts["stealthMode"] == true || facts["blockAll"] == true) && facts["enabled"] != true) std::abort();
    return 0;
}
