/*
 * Describes the guard service's calls to the XPC layer as a table of selectors with their argument
 * and reply types.
 */
#include "Brisko/SessionProtectionControl.h"

namespace Brisko {

const platform::XpcInterface& SessionProtectionControl::remoteInterface() {
    using T = platform::XpcType;
    // Built on the first call and shared by every later one, so the returned reference stays good.
    // Each type list follows its method's parameters in order: grant takes a uuid, then uint8,
    // uint16, uint32 and uint16. revoke has an empty reply list because its handler takes no
    // value.
    static const platform::XpcInterface interface {
        "SessionProtectionControl", {
            {"prepare:source:endpoint:port:reply:", {T::uint32, T::data, T::data, T::uint16}, {T::boolean}},
                {"prepareTransport:source:endpoint:port:proto:reply:",
                 {T::uint32, T::data, T::data, T::uint16, T::uint8},
                 {T::boolean}},
                {"transportPorts:reply:", {T::uint16Array}, {T::boolean}}, {"healthyWithReply:", {}, {T::boolean}},
                {"closeGateWithReply:", {}, {T::boolean}},
                {"grant:proto:local:peer:port:reply:",
                 {T::uuid, T::uint8, T::uint16, T::uint32, T::uint16},
                 {T::boolean}},
                {"revoke:reply:", {T::uuid}, {}}, {"capture:reply:", {T::uint32}, {T::boolean}},
                {"releaseBootGateWithReply:", {}, {T::boolean}},
        }
    };
    return interface;
}

}  // namespace Brisko
