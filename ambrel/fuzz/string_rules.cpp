// Every rule that takes a string, given arbitrary bytes: each must answer
// without crashing, and the settled phase must be one of the known names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ambrel/vpn_client.h"

// The copy adds the final zero byte that the C functions need, since the fuzzer's buffer has none.
// A zero byte within the input ends the string early for those functions.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* s = text.c_str();
    // The parity of the length picks the boolean arguments: 3 bytes give true, 4 give false.
    bool flag = size % 2 == 1;

    vpn_client_command_admission(s);
    vpn_client_phase_flags(s);
    const char* phase = vpn_client_settled(s, flag, s, !flag, flag, !flag);
    // Unknown names also have flags 0, so "connected" must be compared by name.
    if (phase == nullptr || (vpn_client_phase_flags(phase) == 0 && std::string(phase) != "connected")) std::abort();
    phase = vpn_client_settled("connected", true, s, flag, !flag, flag);
    if (phase == nullptr) std::abort();
    vpn_client_account_requires_disconnect(s);
    vpn_client_device_requires_disconnect(s);
    vpn_client_invalidates_session(s);
    vpn_client_cached_profile_allowed(s, s);
    vpn_client_cached_profile_allowed("unavailable", s);
    vpn_client_completes_update_recovery(true, flag, s);
    // Scaling the length lets short inputs cross the idle limit: 9 bytes count as 900 seconds.
    vpn_client_should_auto_apply_idle(s, size * 100, !flag, size, flag, s, s);
    vpn_client_should_auto_apply_idle("connected", 1000, false, size, true, s, nullptr);
    vpn_client_should_auto_apply_startup(s, "1.0", s, true, false);
    vpn_client_should_auto_apply_startup("2.0", s, s, flag, false);
    return 0;
}
