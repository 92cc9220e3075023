#pragma once
// A path's permission bits as octal text ("600", "4755"), or "missing" when
// nothing is there, for tests that check the modes the helper leaves. Links
// are not followed. Stateless; any thread.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace SentrelKit::testing {

inline std::string modeOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return "missing";
    char text[8];
    std::snprintf(text, sizeof text, "%o", info.st_mode & 07777);
    return text;
}

}  // namespace SentrelKit::testing
