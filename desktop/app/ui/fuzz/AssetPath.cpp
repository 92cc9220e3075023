// Request paths come from the web view and so from any page it loads: every one must
// get an answer from the table, never a crash or a read outside it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/app/ui/AssetServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const wrenfield::assets::PolicyOrigins origins{"https://a.test", "https://b.test"};
    const auto response =
        wrenfield::assets::answer(std::string_view(reinterpret_cast<const char*>(data), size), origins);
    if (!response) __builtin_trap();
    return 0;
}
