#include "platform/InputIdleTime.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <cstdlib>

namespace platform {

std::uint64_t secondsSinceLastInput(const std::string& display) {
    const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
    if (name == nullptr || *name == '\0') return 0;
    Display* connection = XOpenDisplay(name);
    if (connection == nullptr) return 0;
    std::uint64_t seconds = 0;
    int eventBase = 0;
    int errorBase = 0;
    if (XScreenSaverQueryExtension(connection, &eventBase, &errorBase)) {
        if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
            if (XScreenSaverQueryInfo(connection, DefaultRootWindow(connection), info)) seconds = info->idle / 1000;
            XFree(info);
        }
    }
    XCloseDisplay(connection);
    return seconds;
}

}  // namespace platform
