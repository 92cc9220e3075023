#pragma once
// A stand-in of the XPC layer's services as a real process (the setup
// service, the guard extension), signed by the build, serving its socket
// under the test's sandbox root to this test executable (signed as the app).
// The test writes the answers and reads the record of every call; the
// stand-in reads the answers afresh for each call. DevelopmentTrust makes
// this process and its children trust the build's development team.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/AtomicFile.h"
#include "platform/tests/DevelopmentTrust.h"
#include "platform/tests/ReadyProcess.h"

namespace Morvik::testing {

using DevelopmentTrust = platform::testing::DevelopmentTrust;

class StandInProcess {
public:
    StandInProcess(const std::string& executable, const std::filesystem::path& folder, std::vector<std::string> extra)
        : record_(folder / (std::filesystem::path(executable).filename().string() + "-record.jsonl")),
          answers_(folder / (std::filesystem::path(executable).filename().string() + "-answers.json")) {
        std::filesystem::remove(record_);
        answer(nlohmann::json::object());
        std::vector<std::string> args{executable, "--record", record_.string(), "--answers", answers_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        process_.emplace(std::move(args), "the stand-in " + executable);
    }

    void stop() {
        if (process_) process_->stop();
    }
    void answer(const nlohmann::json& answers) { platform::writeFileAtomically(answers_, answers.dump(), 0644); }
    std::vector<nlohmann::json> calls() const {
        std::vector<nlohmann::json> found;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) found.push_back(nlohmann::json::parse(line));
        return found;
    }
    // One member of every call.
    std::vector<std::string> field(const char* name) const {
        std::vector<std::string> found;
        for (const auto& call : calls()) found.push_back(call[name]);
        return found;
    }

private:
    std::filesystem::path record_;
    std::filesystem::path answers_;
    std::optional<platform::testing::ReadyProcess> process_;
};

// The setup service, taking calls from this test's user.
class SetupServiceProcess : public StandInProcess {
public:
    explicit SetupServiceProcess(const std::filesystem::path& folder, std::vector<std::string> extra = {})
        : StandInProcess(VELKO_SETUP_SERVICE, folder, std::move(extra)) {}
    std::vector<std::string> operations() const { return field("operation"); }
};

// The guard extension's tunnel session at a starting status.
class GuardExtensionProcess : public StandInProcess {
public:
    GuardExtensionProcess(const std::filesystem::path& folder, int status, std::vector<std::string> extra = {})
        : StandInProcess(VELKO_GUARD_EXTENSION, folder, with(status, std::move(extra))) {}
    std::vector<std::string> selectors() const { return field("selector"); }

private:
    static std::vector<std::string> with(int status, std::vector<std::string> extra) {
        extra.insert(extra.begin(), {"--status", std::to_string(status)});
        return extra;
    }
};

}  // namespace Morvik::testing
