#pragma once
// The interface of the guard service (the network system extension, which
// ships in the bundle but is not part of this system). Declaration only: the
// clients in the helper reach it through an XPC connection, and each call
// hands its outcome to its reply handler, which the service calls once.
//
// remoteInterface() is the same declaration in the form the XPC layer takes:
// the selectors, in declaration order, with their argument and reply types.
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/UUID.h"
#include "platform/Xpc.h"

namespace Brisko {

class SessionProtectionControl {
public:
    using BoolReply = std::function<void(bool)>;

    virtual ~SessionProtectionControl() = default;

    // "prepare:source:endpoint:port:reply:"
    virtual void prepare(std::uint32_t interfaceIndex, const std::vector<std::uint8_t>& source,
                         const std::vector<std::uint8_t>& endpoint, std::uint16_t port, BoolReply reply) = 0;
    // "prepareTransport:source:endpoint:port:proto:reply:"
    virtual void prepareTransport(std::uint32_t interfaceIndex, const std::vector<std::uint8_t>& source,
                                  const std::vector<std::uint8_t>& endpoint, std::uint16_t port, std::uint8_t proto,
                                  BoolReply reply) = 0;
    // "transportPorts:reply:"
    virtual void transportPorts(const std::vector<std::uint16_t>& ports, BoolReply reply) = 0;
    // "healthyWithReply:"
    virtual void healthy(BoolReply reply) = 0;
    // "closeGateWithReply:"
    virtual void closeGate(BoolReply reply) = 0;
    // "grant:proto:local:peer:port:reply:"
    virtual void grant(const platform::UUID& flow, std::uint8_t proto, std::uint16_t local, std::uint32_t peer,
                       std::uint16_t port, BoolReply reply) = 0;
    // "revoke:reply:" — the reply carries no value.
    virtual void revoke(const platform::UUID& flow, std::function<void()> reply) = 0;
    // "capture:reply:"
    virtual void capture(std::uint32_t interfaceIndex, BoolReply reply) = 0;
    // "releaseBootGateWithReply:"
    virtual void releaseBootGate(BoolReply reply) = 0;

    static const platform::XpcInterface& remoteInterface();
};

}  // namespace Brisko
