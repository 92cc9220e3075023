/*
 * Describes the setup service to the XPC layer: one selector taking two strings and replying with
 * an optional string.
 */
#include "Brisko/SetupServiceProtocol.h"

namespace Brisko {

const platform::XpcInterface& SetupServiceProtocol::remoteInterface() {
    using T = platform::XpcType;
    static const platform::XpcInterface interface {
        "SetupServiceProtocol", { {"perform:version:withReply:", {T::string, T::string}, {T::optionalString}}, }
    };
    return interface;
}

}  // namespace Brisko
