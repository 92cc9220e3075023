#pragma once
// The source and build trees a test reads its fixtures and helper
// executables from: VELKO_SOURCE_DIR and VELKO_BUILD_DIR when they are set
// (CTest sets them; a developer may point them elsewhere), else the build
// tree the running test executable lies in and the source tree it was
// configured from, so that a suite runs the same when its executable is
// started directly. (__FILE__ is no guide: a compiler cache may make it
// relative to the folder the compiler ran in.)
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace platform::testing {

// The nearest folder above the running executable with a CMakeCache.txt.
inline std::filesystem::path buildTree() {
    if (const char* named = std::getenv("VELKO_BUILD_DIR"); named != nullptr && *named != '\0') return named;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe");
    for (auto folder = executable.parent_path(); folder != folder.root_path(); folder = folder.parent_path())
        if (std::filesystem::exists(folder / "CMakeCache.txt")) return folder;
    throw std::runtime_error("no build folder above " + executable.string() + ": set VELKO_BUILD_DIR");
}

// The source folder that build tree's cache names.
inline std::filesystem::path sourceTree() {
    if (const char* named = std::getenv("VELKO_SOURCE_DIR"); named != nullptr && *named != '\0') return named;
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    std::ifstream cache(buildTree() / "CMakeCache.txt");
    for (std::string line; std::getline(cache, line);)
        if (line.starts_with(key)) return line.substr(key.size());
    throw std::runtime_error("the build folder's CMakeCache.txt names no source folder: set VELKO_SOURCE_DIR");
}

}  // namespace platform::testing
