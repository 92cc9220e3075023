#pragma once
// Pieces shared by the source tests: small tool scripts in a temporary
// folder, and the stand-in tools of the repository as the tool root.
#include <sys/stat.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/tests/BuildTree.h"
#include "platform/tests/TempFolder.h"

namespace pindle::testing {

namespace fs = std::filesystem;

inline fs::path script(const fs::path& folder, const std::string& name, const std::string& body) {
    auto path = folder / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

// Points platform::toolPath at root for the life of the object.
class ToolRoot {
public:
    explicit ToolRoot(const fs::path& root) {
        if (const char* old = std::getenv("VELKO_TOOL_ROOT")) saved_ = old;
        ::setenv("VELKO_TOOL_ROOT", root.c_str(), 1);
    }
    ~ToolRoot() {
        if (saved_.empty()) {
            ::unsetenv("VELKO_TOOL_ROOT");
        } else {
            ::setenv("VELKO_TOOL_ROOT", saved_.c_str(), 1);
        }
    }

private:
    std::string saved_;
};

inline fs::path standin_tools() { return platform::testing::sourceTree() / "standins" / "tools"; }

}  // namespace pindle::testing
