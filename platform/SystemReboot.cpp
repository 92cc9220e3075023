#include "platform/SystemReboot.h"

#include <cstdlib>
#include <string>

#include "platform/ProcessRunner.h"
#include "platform/SystemRoot.h"

namespace platform {

bool requestReboot() {
    ProcessRequest request;
    request.executable = toolPath("/usr/bin/systemctl").string();
    request.arguments = {"reboot"};
    request.environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C.UTF-8"};
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0')
            request.environment.push_back(std::string(name) + "=" + value);
    }
    request.outputLimit = 64 * 1024;
    request.deadline = Deadline::after(std::chrono::seconds(120));
    return runProcess(request).succeeded();
}

}  // namespace platform
