#pragma once
// Shared pieces of the journal tests: a temporary HOME, fake clocks and
// readers of the files the writer leaves.
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/diagnostics/runtime/Journal.h"
#include "platform/tests/TempFolder.h"

namespace pindle::runtime::testing {

namespace fs = std::filesystem;
using nlohmann::json;

inline constexpr const char* uuid_a = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
inline constexpr const char* uuid_b = "1b2c3d4e-5f60-4b7c-9d8e-0f1a2b3c4d5e";

// Clocks a test moves by hand; they start at the real time.
struct FakeClocks {
    std::atomic<std::int64_t> wall{1'760'000'000'000};
    std::atomic<std::int64_t> mono_offset_ms{0};
    void advance(std::int64_t ms) {
        wall += ms;
        mono_offset_ms += ms;
    }
};

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

inline std::vector<fs::path> files_in(const fs::path& folder, std::string_view prefix) {
    std::vector<fs::path> out;
    std::error_code error;
    if (!fs::is_directory(folder, error)) return out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// True once condition holds, false after a generous deadline.
inline bool eventually(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

class JournalFixture {
public:
    platform::testing::TempFolder folder;
    fs::path home = folder.path() / "home";
    fs::path logs = home / "Library" / "Logs" / "com.velkovpn.desktop";
    fs::path runs = logs / "runtime";
    fs::path incidents = runs / "incidents";
    FakeClocks clocks;

    JournalSettings settings(std::chrono::milliseconds idle = std::chrono::seconds(60)) {
        JournalSettings s;
        s.log_folder = [this]() -> std::optional<fs::path> { return logs; };
        s.version = "0.4.5";
        s.wall_ms = [this] { return clocks.wall.load(); };
        auto base = std::chrono::steady_clock::now();
        s.monotonic = [this, base] { return base + std::chrono::milliseconds(clocks.mono_offset_ms.load()); };
        s.idle_wait = idle;
        s.start_wait = std::chrono::seconds(5);
        s.flush_wait = std::chrono::seconds(10);
        return s;
    }

    // Every line of every run file, oldest file first, parsed.
    std::vector<json> records() {
        std::vector<json> out;
        for (const auto& file : files_in(runs, "run-")) {
            // The writer may be midway through a line: only whole lines count.
            std::string text = read_file(file);
            const auto whole = text.rfind('\n');
            text.resize(whole == std::string::npos ? 0 : whole + 1);
            for (const auto& line : lines_of(text)) out.push_back(json::parse(line));
        }
        // File names do not sort by time once the clock is set back.
        std::stable_sort(out.begin(), out.end(),
                         [](const json& a, const json& b) { return a.value("sequence", 0) < b.value("sequence", 0); });
        return out;
    }
    std::vector<json> records_of(std::string_view event) {
        std::vector<json> out;
        for (auto& record : records()) {
            if (record.value("event", "") == event) out.push_back(record);
        }
        return out;
    }
};

}  // namespace pindle::runtime::testing
