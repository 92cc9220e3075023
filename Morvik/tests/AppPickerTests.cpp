/*
 * Checks the picker's scan and search with no window. The fixture builds an Applications tree in a
 * temporary folder and gives scan() two functions of its own, one that normalises or refuses a
 * path and one that names it. Tests add bundles with app(), then compare the resulting names in
 * order.
 */
#include "Morvik/AppPicker.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/tests/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using Morvik::AppPicker::Entry;

struct AppPickerTests : ::testing::Test {
    platform::testing::TempFolder folder;
    fs::path root = folder / "Applications";
    // A path with "Refused" anywhere in it is turned down. Others have their links resolved, which
    // lets the tests reach one bundle by two routes and expect one entry.
    Morvik::AppPicker::ScanSources sources{[](const std::string& path) -> std::optional<std::string> {
                                               if (path.find("Refused") != std::string::npos) return std::nullopt;
                                               std::error_code error;
                                               auto resolved = fs::weakly_canonical(path, error);
                                               return error ? std::nullopt
                                                            : std::optional<std::string>(resolved.string());
                                           },
                                           [](const std::string& path) { return fs::path(path).stem().string(); }};

    // A bundle here is just a directory with the right suffix and inner folders; missing parents
    // are made too.
    void app(const fs::path& relative) { fs::create_directories(root / relative / "Contents" / "MacOS"); }
    std::vector<std::string> names(const std::vector<Entry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.name);
        return out;
    }
};

TEST_F(AppPickerTests, TheScanListsBundlesAtAnyDepthButNotInsideBundlesHiddenOrRefused) {
    app("Top.app");
    app("Utilities/Deep/Nested.app");
    // Inner must stay out of the list because the scan does not descend into Outer.
    app("Outer.app/Contents/Helpers/Inner.app");
    app(".Hidden.app");
    app(".cache/Secret.app");
    app("Refused.app");
    app("Loud.APP");
    fs::create_directories(root / "Plain");
    std::ofstream(root / "File.app");  // not a folder
    app(std::string("Bad\xff.app"));   // not UTF-8
    // Nested can now be reached through Linked as well, yet is expected once.
    fs::create_directory_symlink(root / "Utilities", root / "Linked");
    // The second root does not exist and must not spoil the result of the first.
    const auto entries = Morvik::AppPicker::scan({root, folder / "missing"}, sources);
    EXPECT_EQ(names(entries), (std::vector<std::string>{"Loud", "Nested", "Outer", "Top"}));
    for (const auto& entry : entries) EXPECT_EQ(entry.path, fs::weakly_canonical(entry.path).string());
}

TEST_F(AppPickerTests, OneEntryPerNormalisedPathInTheFileBrowsersOrder) {
    for (const auto* name : {"App 10.app", "App 2.app", "beta.app", "Alpha.app", "A/Same.app", "B/Same.app"}) app(name);
    // The second root is a link to the first, so twelve finds have to fold into six entries.
    fs::create_directory_symlink(root, folder / "Again");
    const auto entries = Morvik::AppPicker::scan({root, folder / "Again"}, sources);
    // Numbers in names compare by value, putting 2 before 10, and case is ignored, so beta follows
    // App. The two equal names are ordered by path, A before B.
    EXPECT_EQ(names(entries), (std::vector<std::string>{"Alpha", "App 2", "App 10", "beta", "Same", "Same"}));
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_LT(entries[4].path, entries[5].path);
    EXPECT_NE(entries[4].path.find("/A/"), std::string::npos);
}

TEST_F(AppPickerTests, TheSearchTrimsAndIgnoresCaseAndMarks) {
    const std::vector<Entry> entries = {{"Café", "/Applications/Café.app"},
                                        {"Telegram", "/Applications/Telegram.app"},
                                        {"Notes", "/Users/me/Applications/Work/Notes.app"}};
    struct Case {
        std::string query;
        std::vector<std::string> expected;
    };
    // "work/" occurs only in a path, while "  cafe " needs both the trimming and the dropped
    // accent to find Café.
    for (const auto& c : std::vector<Case>{{"", {"Café", "Telegram", "Notes"}},
                                           {"   \n", {"Café", "Telegram", "Notes"}},
                                           {"  cafe ", {"Café"}},
                                           {"CAFÉ", {"Café"}},
                                           {"work/", {"Notes"}},
                                           {"applications", {"Café", "Telegram", "Notes"}},
                                           {"zzz", {}}}) {
        EXPECT_EQ(names(Morvik::AppPicker::filter(entries, c.query)), c.expected) << "'" << c.query << "'";
    }
}

}  // namespace
