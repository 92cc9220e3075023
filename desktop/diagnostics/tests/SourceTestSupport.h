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

// Sets a variable for the life of the object.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const fs::path& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (saved_.empty()) {
            ::unsetenv(name_);
        } else {
            ::setenv(name_, saved_.c_str(), 1);
        }
    }

private:
    const char* name_;
    std::string saved_;
};

// Points platform::toolPath at root for the life of the object.
class ToolRoot : ScopedVariable {
public:
    explicit ToolRoot(const fs::path& root) : ScopedVariable("VELKO_TOOL_ROOT", root) {}
};

// Points platform::systemPath at root for the life of the object.
class SystemRoot : ScopedVariable {
public:
    explicit SystemRoot(const fs::path& root) : ScopedVariable("VELKO_SYSTEM_ROOT", root) {}
};

inline fs::path standin_tools() { return platform::testing::sourceTree() / "standins" / "tools"; }

}  // namespace pindle::testing
