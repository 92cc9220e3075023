#pragma once
// A home folder of its own for the installer's tests: HOME points into a
// temporary folder, SHELL and CODEX_HOME are cleared, and a tool file stands
// where a bundle's command-line tool would.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/tests/TempFolder.h"

namespace kestrow_agent::install::testing {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class InstallFixture {
public:
    InstallFixture() {
        fs::create_directories(home_);
        ::setenv("HOME", home_.c_str(), 1);
        ::unsetenv("SHELL");
        ::unsetenv("CODEX_HOME");
        write_text(tool_, "#!/bin/sh\n");
    }
    const fs::path& home() const { return home_; }
    const fs::path& tool() const { return tool_; }
    fs::path root() const { return folder_.path(); }

    // Every file under the home with its bytes (links as "-> target").
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> all;
        for (const auto& entry : fs::recursive_directory_iterator(home_)) {
            const auto relative = fs::relative(entry.path(), home_).string();
            if (entry.is_symlink()) {
                all[relative] = "-> " + fs::read_symlink(entry.path()).string();
            } else if (entry.is_regular_file()) {
                all[relative] = read_text(entry.path());
            } else {
                all[relative] = "<folder>";
            }
        }
        return all;
    }

private:
    platform::testing::TempFolder folder_;
    fs::path home_ = folder_ / "home";
    fs::path tool_ = folder_ / "Applications/VelkoVPN.app/Contents/MacOS/velko";
};

}  // namespace kestrow_agent::install::testing
