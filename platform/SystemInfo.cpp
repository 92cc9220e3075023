#include "platform/SystemInfo.h"

#include <sys/utsname.h>

namespace platform {

std::string operatingSystemVersion() {
    utsname name{};
    if (::uname(&name) != 0) return {};
    return std::string(name.sysname) + " " + name.release;
}

}  // namespace platform
