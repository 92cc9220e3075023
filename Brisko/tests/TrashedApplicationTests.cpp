#include "Brisko/TrashedApplication.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "Brisko/tests/DiagnosticTestSupport.h"

namespace Brisko {
namespace {

namespace fs = std::filesystem;

std::string infoPlist(const std::string& identifier, const std::string& executable) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "  <key>CFBundleExecutable</key>\n  <string>" +
           executable +
           "</string>\n"
           "  <key>CFBundleIdentifier</key>\n  <string>" +
           identifier + "</string>\n</dict>\n</plist>\n";
}

class TrashedApplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home / ".Trash");
        fs::create_directories(folder.path() / "Applications");
    }
    fs::path makeBundle(const fs::path& at, const std::string& identifier = "com.velkovpn.desktop",
                        const std::string& executable = "Wrenfield") {
        fs::create_directories(at / "Contents");
        testing::writeText(at / "Contents" / "Info.plist", infoPlist(identifier, executable));
        return at;
    }
    bool confirmed(const fs::path& candidate) { return TrashedApplication::confirmed(candidate, installed, home); }

    testing::TempFolder folder;
    fs::path home = folder.path() / "home";
    fs::path installed = folder.path() / "Applications" / "VelkoVPN.app";
};

TEST_F(TrashedApplicationTest, ConfirmsOnlyThisProductsBundleDirectlyInTheTrash) {
    auto trashed = makeBundle(home / ".Trash" / "VelkoVPN 10.43.12.app");  // renamed by the Trash
    EXPECT_TRUE(confirmed(trashed));
    EXPECT_TRUE(confirmed(home / ".Trash" / "." / "VelkoVPN 10.43.12.app"));
    EXPECT_TRUE(confirmed(fs::path(home.string() + "//.Trash/VelkoVPN 10.43.12.app/")));

    EXPECT_FALSE(confirmed(makeBundle(home / ".Trash" / "folder" / "VelkoVPN.app")));
    EXPECT_FALSE(confirmed(makeBundle(folder.path() / "other" / ".Trash" / "VelkoVPN.app")));
    EXPECT_FALSE(confirmed(makeBundle(home / ".Trash" / "Other.app", "com.example.other")));
    EXPECT_FALSE(confirmed(makeBundle(home / ".Trash" / "Wrong.app", "com.velkovpn.desktop", "Other")));
    EXPECT_FALSE(confirmed(makeBundle(home / ".Trash" / "Empty.app", "", "Wrenfield")));
    fs::create_directories(home / ".Trash" / "NoInfo.app" / "Contents");
    EXPECT_FALSE(confirmed(home / ".Trash" / "NoInfo.app"));
    testing::writeText(home / ".Trash" / "Plain.app", "not a bundle");
    EXPECT_FALSE(confirmed(home / ".Trash" / "Plain.app"));
    EXPECT_FALSE(confirmed("relative/.Trash/VelkoVPN.app"));
}

TEST_F(TrashedApplicationTest, RefusesWhileAnythingIsAtTheInstalledPath) {
    auto trashed = makeBundle(home / ".Trash" / "VelkoVPN.app");
    makeBundle(installed);
    EXPECT_FALSE(confirmed(trashed));
    fs::remove_all(installed);
    fs::create_symlink(trashed, installed);
    EXPECT_FALSE(confirmed(trashed));  // even a symbolic link
    fs::remove(installed);
    EXPECT_TRUE(confirmed(trashed));
}

TEST_F(TrashedApplicationTest, RefusesSymbolicLinksOnTheWay) {
    auto real = makeBundle(folder.path() / "elsewhere" / "VelkoVPN.app");
    fs::create_directory_symlink(real, home / ".Trash" / "VelkoVPN.app");
    EXPECT_FALSE(confirmed(home / ".Trash" / "VelkoVPN.app"));

    // A linked HOME is the user's own doing and is followed, whichever form
    // of the path the candidate comes in.
    makeBundle(home / ".Trash" / "Real.app");
    const fs::path alias = folder.path() / "alias";
    fs::create_directory_symlink(home, alias);
    EXPECT_TRUE(TrashedApplication::confirmed(alias / ".Trash" / "Real.app", installed, alias));
    EXPECT_TRUE(TrashedApplication::confirmed(home / ".Trash" / "Real.app", installed, alias));
    // Not when a folder on its resolved path is open to others, who could
    // have placed the link.
    ::chmod(folder.path().c_str(), 0777);
    EXPECT_FALSE(TrashedApplication::confirmed(alias / ".Trash" / "Real.app", installed, alias));
    ::chmod(folder.path().c_str(), 0700);
    // A Trash that is itself a link stays refused, through a plain or a linked HOME.
    const fs::path other = folder.path() / "other";
    fs::create_directories(other);
    fs::create_directory_symlink(home / ".Trash", other / ".Trash");
    EXPECT_FALSE(TrashedApplication::confirmed(other / ".Trash" / "Real.app", installed, other));
    EXPECT_FALSE(TrashedApplication::confirmed(home / ".Trash" / "Real.app", installed, other));
}

TEST_F(TrashedApplicationTest, ReadsOnlyTheTopLevelIdentifierOfItsOwnPropertyList) {
    // Another app's property list that names this product only in a nested
    // dictionary and in a comment.
    const std::string borrowed =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "  <!-- <key>CFBundleIdentifier</key><string>com.velkovpn.desktop</string> -->\n"
        "  <key>Nested</key>\n  <dict>\n"
        "    <key>CFBundleIdentifier</key>\n    <string>com.velkovpn.desktop</string>\n  </dict>\n"
        "  <key>CFBundleExecutable</key>\n  <string>Wrenfield</string>\n"
        "  <key>CFBundleIdentifier</key>\n  <string>com.example.other</string>\n"
        "</dict>\n</plist>\n";
    fs::create_directories(home / ".Trash" / "Nested.app" / "Contents");
    testing::writeText(home / ".Trash" / "Nested.app" / "Contents" / "Info.plist", borrowed);
    EXPECT_FALSE(confirmed(home / ".Trash" / "Nested.app"));

    // A binary property list of this product is read as well as an XML one.
    plist_t dictionary = plist_new_dict();
    plist_dict_set_item(dictionary, "CFBundleIdentifier", plist_new_string("com.velkovpn.desktop"));
    plist_dict_set_item(dictionary, "CFBundleExecutable", plist_new_string("Wrenfield"));
    char* binary = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(dictionary, &binary, &length);
    plist_free(dictionary);
    ASSERT_NE(binary, nullptr);
    fs::create_directories(home / ".Trash" / "Binary.app" / "Contents");
    testing::writeText(home / ".Trash" / "Binary.app" / "Contents" / "Info.plist", std::string(binary, length));
    std::free(binary);
    EXPECT_TRUE(confirmed(home / ".Trash" / "Binary.app"));

    // A bundle whose Contents is a link to this product's real contents.
    auto real = makeBundle(folder.path() / "elsewhere" / "VelkoVPN.app");
    fs::create_directories(home / ".Trash" / "Linked.app");
    fs::create_directory_symlink(real / "Contents", home / ".Trash" / "Linked.app" / "Contents");
    EXPECT_FALSE(confirmed(home / ".Trash" / "Linked.app"));
}

TEST_F(TrashedApplicationTest, BookmarkFindsTheBundleAfterAMove) {
    auto bundle = makeBundle(installed);
    std::string data = TrashedApplication::bookmark(bundle);
    EXPECT_EQ(TrashedApplication::resolve(data), bundle);
    fs::rename(bundle, home / ".Trash" / "VelkoVPN.app");
    EXPECT_EQ(TrashedApplication::resolve(data), home / ".Trash" / "VelkoVPN.app");
    EXPECT_TRUE(confirmed(TrashedApplication::resolve(data)));

    fs::remove_all(home / ".Trash" / "VelkoVPN.app");
    EXPECT_THROW(TrashedApplication::resolve(data), std::system_error);
    EXPECT_THROW(TrashedApplication::resolve("garbage"), std::system_error);
    // Damaged data of the right shape still fails with the platform's error.
    for (const char* damaged :
         {R"({"path":"/x","device":"1","inode":2})", R"({"path":"/x","device":1,"inode":-2})",
          R"({"path":"/x","device":1,"inode":2,"mountID":"7","handle":"AAAA"})",
          R"({"path":"/x","device":1,"inode":2,"mountID":7,"handleType":[],"handle":"AAAA"})", R"([1,2])"})
        EXPECT_THROW(TrashedApplication::resolve(damaged), std::system_error) << damaged;
    EXPECT_THROW(TrashedApplication::bookmark(folder.path() / "missing"), std::system_error);
}

TEST(PropertyListStringTest, ReadsTopLevelStrings) {
    std::string document = infoPlist("com.velkovpn.desktop", "Wren&amp;field");
    EXPECT_EQ(TrashedApplication::propertyListString(document, "CFBundleIdentifier"), "com.velkovpn.desktop");
    EXPECT_EQ(TrashedApplication::propertyListString(document, "CFBundleExecutable"), "Wren&field");
    EXPECT_EQ(TrashedApplication::propertyListString(document, "CFBundleName"), "");
    EXPECT_EQ(TrashedApplication::propertyListString("<key>CFBundleIdentifier</key><true/>", "CFBundleIdentifier"), "");
    EXPECT_EQ(TrashedApplication::propertyListString(
                  "<key>CFBundleIdentifier</key><string>com.velkovpn.desktop</string>", "CFBundleIdentifier"),
              "");
    EXPECT_EQ(TrashedApplication::propertyListString("", "CFBundleIdentifier"), "");
}

}  // namespace

TEST_F(TrashedApplicationTest, RootAsksAboutTheHomeOfTheUserItNames) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the home to another user";
    auto trashed = makeBundle(home / ".Trash" / "VelkoVPN.app");
    ::chown(home.c_str(), 501, 501);
    EXPECT_FALSE(TrashedApplication::confirmed(trashed, installed, home));
    EXPECT_TRUE(TrashedApplication::confirmed(trashed, installed, home, 501));
    EXPECT_FALSE(TrashedApplication::confirmed(trashed, installed, home, 502));
}

}  // namespace Brisko
