#pragma once
// Facts about the running system that diagnostics report.
//
// Thread safety: any thread. Never fails: a fact that cannot be read is an
// empty string.
#include <string>

namespace platform {

// The kernel's name and release as the system reports them, for example
// "Linux 6.1.0-18-amd64".
std::string operatingSystemVersion();

}  // namespace platform
