#pragma once
// A tool root of the test's own: links to the recording stand-ins of
// standins/tools that the test names, its own standin.env (a log and the
// words that make steps fail) and VELKO_TOOL_ROOT pointing at it for the
// fixture's lifetime.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tests/BuildTree.h"
#include "platform/tests/TempFolder.h"

namespace platform::testing {

class StandInTools {
public:
    StandInTools(std::initializer_list<std::string> tools, const std::string& failWords = "") {
        const std::filesystem::path standins = sourceTree() / "standins" / "tools";
        for (const auto& tool : tools) {
            auto link = folder_.path() / tool.substr(1);
            std::filesystem::create_directories(link.parent_path());
            std::filesystem::create_symlink(standins / tool.substr(1), link);
        }
        std::ofstream(folder_ / "standin.env") << "VELKO_TOOL_LOG=" << log().string() << "\n"
                                               << "VELKO_STANDIN_FAIL=" << failWords << "\n";
        if (const char* old = std::getenv("VELKO_TOOL_ROOT")) saved_ = old;
        ::setenv("VELKO_TOOL_ROOT", folder_.path().c_str(), 1);
    }
    ~StandInTools() {
        if (saved_)
            ::setenv("VELKO_TOOL_ROOT", saved_->c_str(), 1);
        else
            ::unsetenv("VELKO_TOOL_ROOT");
    }
    StandInTools(const StandInTools&) = delete;
    StandInTools& operator=(const StandInTools&) = delete;

    std::filesystem::path log() const { return folder_ / "tools.log"; }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(log());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    const TempFolder& folder() const { return folder_; }

private:
    TempFolder folder_;
    std::optional<std::string> saved_;
};

}  // namespace platform::testing
