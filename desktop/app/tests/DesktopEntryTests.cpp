// The desktop entry as the build lays it out for installation, and the icon
// it names.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "desktop/app/ui/AssetServer.h"
#include "platform/tests/BuildTree.h"

namespace wrenfield {
namespace {

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(DesktopEntryTests, TheEntryNamesAThemeIconThatIsTheWindowsOwnDrawing) {
    const auto share = platform::testing::buildTree() / "share";
    const std::string entry = read_all(share / "applications" / "com.velkovpn.desktop.desktop");
    ASSERT_TRUE(entry.starts_with("[Desktop Entry]\n")) << entry;
    std::istringstream lines(entry);
    std::string line;
    std::vector<std::string> icons;
    while (std::getline(lines, line)) {
        if (line.starts_with("Icon=")) icons.push_back(line.substr(5));
    }
    ASSERT_EQ(icons.size(), 1u) << entry;
    // A theme name, not a path: the desktop looks it up in the data folders'
    // icon themes, where the entry's own installation puts it.
    const std::string& name = icons.front();
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_FALSE(name.ends_with(".png")) << name;

    const auto icon = share / "icons" / "hicolor" / "512x512" / "apps" / (name + ".png");
    ASSERT_TRUE(std::filesystem::is_regular_file(icon)) << icon;
    const auto drawing = assets::file("/window-icon.png");
    ASSERT_TRUE(drawing);
    EXPECT_TRUE(read_all(icon) == *drawing) << "the entry's icon is not the windows' drawing";
}

}  // namespace
}  // namespace wrenfield
