// The stored preferences are a file in the user's home that anything of the
// user may have written: any bytes must load as preferences whose language
// is one of the two, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Brisko/ModelJson.h"
#include "Morvik/AppPreferences.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto json = nlohmann::json::parse(bytes, nullptr, false);
    if (!json.is_discarded()) {
        try {
            (void)Morvik::AppPreferences::fromJson(json).toJson().dump();
        } catch (const Brisko::DecodingError&) {}
    }
    auto repaired = Morvik::AppPreferences::recover(bytes);
    if (repaired.language != "ru" && repaired.language != "en") __builtin_trap();
    if (repaired.countryRouting || repaired.desiredConnected) __builtin_trap();
    return 0;
}
