#pragma once
// Facts about the running system that diagnostics report, and the name the
// machine goes by.
//
// Thread safety: any thread. Never fails: a fact that cannot be read is an
// empty string (the device name falls back instead).
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The system's name and version as os-release(5) gives it: PRETTY_NAME
// ("Debian GNU/Linux 12 (bookworm)"), else NAME and VERSION_ID
// ("Debian GNU/Linux 12"); a value counts only as printable UTF-8 and is cut
// to 128 characters. Without either (a missing, unreadable or odd file) the
// kernel's name and release ("Linux 6.1.0-18-amd64"), else "Linux". The
// default file falls back to /usr/lib/os-release when it is missing.
std::string operatingSystemVersion(const std::filesystem::path& osRelease = "/etc/os-release");

// The name the user gave this machine: the pretty host name of
// `machineInfo` (PRETTY_HOSTNAME, quotes and escapes undone), else the
// kernel's host name, else "Mac"; at most `limit` characters, never cut
// inside a UTF-8 sequence. A name that is not valid UTF-8 is passed over.
std::string deviceName(const std::filesystem::path& machineInfo = "/etc/machine-info", std::size_t limit = 80);

// The first `limit` characters (code points) of valid UTF-8 text; empty
// for text that is not valid UTF-8.
std::string firstCharacters(std::string_view text, std::size_t limit);

}  // namespace platform
