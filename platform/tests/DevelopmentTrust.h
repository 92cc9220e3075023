#pragma once
// Trusts the build's development team for one test, in this process (the
// trusted team keys) and in the processes it starts (VELKO_TEAM_KEYS), so
// that the build's signed stand-ins and programs pass the signature checks.
// The keys are the build's own, in codesign/team-keys of the build folder,
// which is the folder above the test executable's.
//
// Made and dropped on the test's thread; while one lives, nothing else may
// set the trusted keys. Keys that do not load leave this process trusting
// nothing more. Going, it trusts no team again and restores the variable.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/CodeSignature.h"

namespace platform::testing {

class DevelopmentTrust {
public:
    DevelopmentTrust() {
        if (const char* old = std::getenv("VELKO_TEAM_KEYS")) previous_ = old;
        const auto keys =
            std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "codesign" / "team-keys";
        ::setenv("VELKO_TEAM_KEYS", keys.c_str(), 1);
        if (auto loaded = platform::TeamKeys::load(keys)) platform::setTrustedTeamKeys(*loaded);
    }
    ~DevelopmentTrust() {
        platform::setTrustedTeamKeys(platform::TeamKeys());
        if (previous_)
            ::setenv("VELKO_TEAM_KEYS", previous_->c_str(), 1);
        else
            ::unsetenv("VELKO_TEAM_KEYS");
    }
    DevelopmentTrust(const DevelopmentTrust&) = delete;
    DevelopmentTrust& operator=(const DevelopmentTrust&) = delete;

private:
    std::optional<std::string> previous_;
};

}  // namespace platform::testing
