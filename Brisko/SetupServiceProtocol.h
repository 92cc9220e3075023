#pragma once
// The interface of the setup service, which ships in the bundle but is not
// part of this system; it listens under SetupIdentity::service. Declaration
// only: the host's set-up reaches it through an XPC connection, and the
// service calls the reply handler once, with a string or with none.
//
// remoteInterface() is the same declaration in the form the XPC layer takes.
#include <functional>
#include <optional>
#include <string>

#include "platform/Xpc.h"

namespace Brisko {

class SetupServiceProtocol {
public:
    virtual ~SetupServiceProtocol() = default;

    // "perform:version:withReply:"
    virtual void perform(const std::string& operation, const std::string& version,
                         std::function<void(std::optional<std::string>)> reply) = 0;

    static const platform::XpcInterface& remoteInterface();
};

}  // namespace Brisko
