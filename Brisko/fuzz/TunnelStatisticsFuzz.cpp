// WireGuard runtime text comes from the engine's interface: whatever it
// holds, the parser must neither crash nor fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Brisko/TunnelStatistics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto statistics = Brisko::TunnelStatistics::fromWireGuardRuntimeConfiguration(text);
    if (statistics.source != "wireguard") std::abort();
    if (statistics.lastHandshakeAt && *statistics.lastHandshakeAt <= 0) std::abort();
    return 0;
}
