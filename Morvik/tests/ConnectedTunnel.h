#pragma once
// What the helper reports for a tunnel that is up for a device: the
// provider's status with the tunnel, its DNS and its proxy ready, and the
// connected reply that carries it. A test adds what its case needs (a
// policy, counters) to the status. Plain values; any thread.
#include "Brisko/HelperReply.h"
#include "Brisko/ProviderStatus.h"
#include "platform/UUID.h"

namespace Morvik::testing {

inline Brisko::ProviderStatus connectedTunnel(const platform::UUID& device) {
    Brisko::ProviderStatus status;
    status.deviceID = device;
    status.ready = true;
    status.dnsReady = true;
    status.proxyReady = true;
    return status;
}

inline Brisko::HelperReply connectedReply(const platform::UUID& device) {
    return Brisko::HelperReply(Brisko::HelperReply::Phase::connected, connectedTunnel(device));
}

}  // namespace Morvik::testing
