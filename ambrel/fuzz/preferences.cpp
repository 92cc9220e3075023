// Preference repair on arbitrary stored and default documents: the input is
// split at its first NUL into the two texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ambrel/vpn_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    std::string stored = input.substr(0, input.find('\0'));
    std::string defaults = stored.size() < input.size() ? input.substr(stored.size() + 1) : std::string();

    static const char* const typicalDefaults =
        R"({"autoConnect":false,"language":"en","protocolMode":"auto","countryRouting":true,"showTrafficSpeed":false})";
    char* repaired = vpn_client_recover_preferences(stored.c_str(), typicalDefaults);
    // Own defaults always give an answer.
    if (repaired == nullptr) std::abort();
    vpn_client_string_free(repaired);

    vpn_client_string_free(vpn_client_recover_preferences(stored.c_str(), defaults.c_str()));
    vpn_client_string_free(vpn_client_recover_preferences(nullptr, stored.c_str()));
    return 0;
}
