/*
 * Builds one pkexec request around the script, runs it to its end and reduces the result to three
 * outcomes.
 */
#include "platform/AdministratorScript.h"

#include <cstdlib>

#include "platform/ProcessRunner.h"
#include "platform/SystemRoot.h"

namespace platform {

AdministratorScriptOutcome runAdministratorScript(const std::string& script) {
    ProcessRequest request;
    request.executable = toolPath("/usr/bin/pkexec").string();
    request.arguments = {"/bin/sh", "-s"};
    request.environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C.UTF-8"};
    for (const char* name :
         {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "HOME"}) {
        // An empty variable is treated like an unset one and is not passed on.
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0')
            request.environment.push_back(std::string(name) + "=" + value);
    }
    request.standardInput = script;
    request.outputLimit = 64 * 1024;
    request.deadline = Deadline::after(std::chrono::hours(24));
    auto result = runProcess(request);
    // Success is decided first; 126 counts as an exit code only when the runner reports no failure
    // and no signal.
    if (result.succeeded()) return AdministratorScriptOutcome::succeeded;
    // pkexec answers 126 when the authentication dialog was dismissed.
    if (result.failure == ProcessFailure::none && result.signal == 0 && result.exitCode == 126)
        return AdministratorScriptOutcome::dismissed;
    // Any other nonzero exit, a signal or a runner failure ends here.
    return AdministratorScriptOutcome::failed;
}

}  // namespace platform
