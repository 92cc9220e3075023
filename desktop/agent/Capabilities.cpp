/*
 * Builds one fixed JSON document from constants, so the answer depends on no stored state. The 120
 * in maxWaitSeconds equals the upper bound Controller::handle puts on a request's wait, so the two
 * have to change together.
 */
#include "desktop/agent/Capabilities.h"

namespace kestrow_agent::protocol {

// An inner list becomes an object only if its elements are all pairs that begin with a string, so
// skillTargets stays an array of two words.
nlohmann::json capabilities() {
    // "platform" names the product's platform, which the agent skills and
    // scripts key on; this build keeps the word.
    return nlohmann::json{
        {"commands",
         {"protection on|off",
          "restore-internet",
          "routing on|off",
          "sites list",
          "sites add URL",
          "sites remove URL",
          "sites check URL",
          "sites open URL",
          "sites managed on|off",
          "apps list",
          "apps add PATH",
          "apps remove PATH",
          "capabilities",
          "status",
          "connect",
          "disconnect",
          "operation",
          "doctor",
          "egress",
          "usage",
          "skill status",
          "skill install",
          "skill remove",
          "cli install",
          "cli remove"}},
        {"countersIncludeDirect", true},
        {"maxWaitSeconds", 120},
        {"nonInteractive", true},
        {"platform", "macos"},
        {"protocolVersion", 3},
        {"scope", "local-user"},
        {"skillTargets", {"codex", "claude"}},
    };
}

}  // namespace kestrow_agent::protocol
