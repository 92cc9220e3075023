#pragma once
// A private temporary folder for one test, removed with everything in it.
// Every module's tests and benchmarks use this one.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace platform::testing {

class TempFolder {
public:
    TempFolder() : TempFolder(std::filesystem::temp_directory_path()) {}
    // In `parent` in place of the temporary folder: for a folder that other
    // users must reach, where TMPDIR may be closed to them.
    explicit TempFolder(const std::filesystem::path& parent) {
        std::string pattern = (parent / "velko-test-XXXXXX").string();
        char* made = ::mkdtemp(pattern.data());
        if (made == nullptr) throw std::runtime_error("mkdtemp failed");
        // Canonical, so paths the code under test resolves compare equal.
        path_ = std::filesystem::canonical(made);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace platform::testing
