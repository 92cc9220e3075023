/*
 * Checks the autostart entry behind a login item by calling platform::LoginItem and then looking
 * at the file on disk. The fixture points XDG_CONFIG_HOME at its own folder before each test, so
 * entryPath, status, registerItem and unregister all meet there. One test follows an entry from
 * absent to enabled and back, the other covers refused paths and entries that were put there by
 * other means.
 */
#include "platform/LoginItem.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/AtomicFile.h"
#include "platform/tests/TempFolder.h"

namespace {

namespace LoginItem = platform::LoginItem;
using Status = LoginItem::Status;

struct LoginItemTest : ::testing::Test {
    platform::testing::TempFolder config;
    void SetUp() override { ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
};

TEST_F(LoginItemTest, RegistersOneWordEntryAndUnregistersIt) {
    EXPECT_EQ(LoginItem::entryPath(), config / "autostart/com.velkovpn.desktop.desktop");
    EXPECT_EQ(LoginItem::status(), Status::notRegistered);
    LoginItem::unregister();  // nothing there is no failure
    LoginItem::registerItem("/Apps/it's \"a\" $dir 100%/VelkoVPN.app/Contents/MacOS/Wrenfield");
    EXPECT_EQ(LoginItem::status(), Status::enabled);
    auto text = platform::readFile(LoginItem::entryPath());
    // Inside the quotes a double quote and a dollar sign gain a backslash and the percent sign is
    // doubled, while the apostrophe and the spaces stay, so the path remains one word.
    EXPECT_NE(text.find("Exec=\"/Apps/it's \\\"a\\\" \\$dir 100%%/VelkoVPN.app/Contents/MacOS/Wrenfield\"\n"),
              std::string::npos)
        << text;
    LoginItem::unregister();
    EXPECT_EQ(LoginItem::status(), Status::notRegistered);
}

TEST_F(LoginItemTest, PathsThatWouldAddKeysAreRefusedAndForeignEntriesAreNotTouched) {
    // The second path would otherwise end the Exec line and add Hidden=true as a key of its own.
    for (const char* path : {"relative/Wrenfield", "/a\nHidden=true/Wrenfield", "/a\rb", "/a<b", "/a\tb"})
        EXPECT_THROW(LoginItem::registerItem(path), std::system_error) << path;
    EXPECT_FALSE(std::filesystem::exists(LoginItem::entryPath()));
    // A hidden entry is not registered.
    std::filesystem::create_directories(LoginItem::entryPath().parent_path());
    std::ofstream(LoginItem::entryPath()) << "[Desktop Entry]\nHidden=true\n";
    EXPECT_EQ(LoginItem::status(), Status::notRegistered);
    // A link or a folder in its place is someone else's: seen as registered, never removed.
    std::filesystem::remove(LoginItem::entryPath());
    // Nothing creates "elsewhere", so the link dangles; a check that followed it would report no
    // entry at all.
    std::filesystem::create_symlink(config / "elsewhere", LoginItem::entryPath());
    EXPECT_EQ(LoginItem::status(), Status::enabled);
    EXPECT_THROW(LoginItem::unregister(), std::system_error);
    EXPECT_TRUE(std::filesystem::is_symlink(LoginItem::entryPath()));
}

}  // namespace
