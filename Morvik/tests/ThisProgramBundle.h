#pragma once
// An app bundle `name`.app in a folder whose executable is this test
// program, for tests that start, quit and reopen apps: the running
// instances it becomes are this program, which the tests drive. The
// executable is a hard link where the file system allows one (the program
// is large in sanitizer builds), else a copy. Throws what std::filesystem
// throws; any thread, each bundle its own folder.
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace Morvik::testing {

inline std::filesystem::path thisProgramBundle(const std::filesystem::path& folder, const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path root = folder / (name + ".app");
    fs::create_directories(root / "Contents" / "MacOS");
    std::ofstream(root / "Contents" / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleExecutable</key><string>"
        << name << "</string></dict></plist>\n";
    const auto executable = root / "Contents" / "MacOS" / name;
    std::error_code linkError;
    fs::create_hard_link(fs::read_symlink("/proc/self/exe"), executable, linkError);
    if (linkError) fs::copy_file("/proc/self/exe", executable);
    return root;
}

}  // namespace Morvik::testing
