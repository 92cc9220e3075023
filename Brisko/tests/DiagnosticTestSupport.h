#pragma once
// Small helpers shared by the diagnostic log tests: a private temporary
// folder and readers for the JSON lines the log leaves in it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Brisko/DiagnosticLog.h"
#include "platform/tests/TempFolder.h"

namespace Brisko::testing {

using platform::testing::TempFolder;

inline std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void writeText(const std::filesystem::path& file, const std::string& text, mode_t mode = 0600) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    ::chmod(file.c_str(), mode);
}

inline std::vector<std::filesystem::path> logFiles(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& item : std::filesystem::directory_iterator(folder))
        if (item.path().extension() == ".jsonl") files.push_back(item.path());
    std::sort(files.begin(), files.end());
    return files;
}

inline std::vector<nlohmann::json> jsonlLines(const std::string& jsonl) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(jsonl);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// Every line of every log file in the folder, in file-name order.
inline std::vector<nlohmann::json> logLines(const std::filesystem::path& folder) {
    std::vector<nlohmann::json> lines;
    for (const auto& file : logFiles(folder))
        for (auto& line : jsonlLines(readText(file))) lines.push_back(std::move(line));
    return lines;
}

// The process's shared log, started in a folder of one test's own and
// stopped with it, so that the next test run by the same process starts it
// in its own folder rather than writing to this one's.
class SharedLogForTest {
public:
    SharedLogForTest(const std::filesystem::path& folder, std::string_view component) {
        DiagnosticLog::shared().start(folder.string(), component);
    }
    ~SharedLogForTest() { DiagnosticLog::shared().stop(); }
    SharedLogForTest(const SharedLogForTest&) = delete;
    SharedLogForTest& operator=(const SharedLogForTest&) = delete;
};

}  // namespace Brisko::testing
