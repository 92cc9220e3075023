// The kernel's network announcements are read from a socket: any bytes,
// applied as one datagram or split in two, must leave facts whose store
// keys name only links with names fit for a key, never crash.
#include <cstddef>
#include <cstdint>

#include "platform/NetworkInterfaces.h"
#include "platform/RouteMonitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::KernelNetwork whole;
    whole.apply(data, size);
    platform::KernelNetwork split;
    const std::size_t half = size / 2;
    split.apply(data, half);
    split.apply(data + half, size - half);
    for (const auto* network : {&whole, &split}) {
        for (const auto& [key, value] : platform::networkStoreKeys(*network)) {
            auto interface =
                value.find(key.starts_with("State:/Network/Global/") ? "PrimaryInterface" : "InterfaceName");
            if (interface == value.end() || !platform::isInterfaceName(interface->get<std::string>())) __builtin_trap();
        }
    }
    return 0;
}
