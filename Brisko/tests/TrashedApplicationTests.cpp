/*
 * Checks how a bundle in the user's Trash is recognised as this product's own, and how a bookmark
 * finds a bundle again after it has moved. The fixture builds a private home with a Trash inside a
 * temporary folder, and tests then put bundles there and spoil one condition at a time. A bundle
 * is confirmed when it lies directly in that home's Trash with a plain record beside it, its own
 * property list names the product, and nothing is left at the installed path. Links and open
 * folders on the way make the answer no.
 */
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

// The arguments go into the XML as they are, so a caller has to escape special characters itself,
// as the test with the ampersand does.
std::string infoPlist(const std::string& identifier, const std::string& executable) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "  <key>CFBundleExecutable</key>\n  <string>" +
           executable +
           "</string>\n"
           "  <key>CFBundleIdentifier</key>\n  <string>" +
           identifier + "</string>\n</dict>\n</plist>\n";
}

// Gives a test a home with an empty Trash and an Applications folder without the product, which is
// the state after the user has thrown the bundle away.
class TrashedApplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(trash(home));
        // The name x serves only to reach the folder that holds the records; no record is written.
        fs::create_directories(TrashedApplication::trashInfo(home, "x").parent_path());
        fs::create_directories(folder.path() / "Applications");
    }
    // Writes the smallest bundle that can be confirmed and returns its path. A bundle put directly
    // into the Trash of home also gets its record; one placed anywhere else gets none. Tests that
    // build a bundle folder by hand must call record themselves.
    fs::path makeBundle(const fs::path& at, const std::string& identifier = "com.velkovpn.desktop",
                        const std::string& executable = "Wrenfield") {
        fs::create_directories(at / "Contents");
        testing::writeText(at / "Contents" / "Info.plist", infoPlist(identifier, executable));
        // Trashed as a file manager does it: with its record.
        if (at.parent_path() == trash(home))
            testing::writeText(TrashedApplication::trashInfo(home, at.filename().string()), "[Trash Info]\n");
        return at;
    }
    static fs::path trash(const fs::path& of) { return TrashedApplication::trashFiles(of); }
    void record(const std::string& name) {
        testing::writeText(TrashedApplication::trashInfo(home, name), "[Trash Info]\n");
    }
    // Leaves out the fourth argument, the user id, which the test for root passes explicitly.
    bool confirmed(const fs::path& candidate) { return TrashedApplication::confirmed(candidate, installed, home); }

    // Must stay declared before home and installed: members are initialised in order of
    // declaration, and both paths are derived from this one.
    testing::TempFolder folder;
    fs::path home = folder.path() / "home";
    fs::path installed = folder.path() / "Applications" / "VelkoVPN.app";
};

TEST_F(TrashedApplicationTest, ConfirmsOnlyThisProductsBundleDirectlyInTheTrash) {
    auto trashed = makeBundle(trash(home) / "VelkoVPN 10.43.12.app");  // renamed by the Trash
    EXPECT_TRUE(confirmed(trashed));
    // The same bundle spelled differently: a dot component here, a doubled and a trailing slash on
    // the next line. Paths are therefore not compared as raw text.
    EXPECT_TRUE(confirmed(trash(home) / "." / "VelkoVPN 10.43.12.app"));
    EXPECT_TRUE(confirmed(fs::path(home.string() + "//.local/share/Trash/files/VelkoVPN 10.43.12.app/")));

    // One level too deep, and on the next line the Trash of some other home.
    EXPECT_FALSE(confirmed(makeBundle(trash(home) / "folder" / "VelkoVPN.app")));
    EXPECT_FALSE(confirmed(makeBundle(trash(folder.path() / "other") / "VelkoVPN.app")));
    // The next bundles lie in the right place with a record, so what refuses them is their
    // property list: a foreign identifier, a foreign executable, an empty identifier.
    EXPECT_FALSE(confirmed(makeBundle(trash(home) / "Other.app", "com.example.other")));
    EXPECT_FALSE(confirmed(makeBundle(trash(home) / "Wrong.app", "com.velkovpn.desktop", "Other")));
    EXPECT_FALSE(confirmed(makeBundle(trash(home) / "Empty.app", "", "Wrenfield")));
    fs::create_directories(trash(home) / "NoInfo.app" / "Contents");
    // The record is written so that the absent property list is what decides, not an absent
    // record.
    record("NoInfo.app");
    EXPECT_FALSE(confirmed(trash(home) / "NoInfo.app"));
    testing::writeText(trash(home) / "Plain.app", "not a bundle");
    record("Plain.app");
    EXPECT_FALSE(confirmed(trash(home) / "Plain.app"));
    EXPECT_FALSE(confirmed("relative/.Trash/VelkoVPN.app"));
}

TEST_F(TrashedApplicationTest, RefusesWhileAnythingIsAtTheInstalledPath) {
    auto trashed = makeBundle(trash(home) / "VelkoVPN.app");
    makeBundle(installed);
    EXPECT_FALSE(confirmed(trashed));
    fs::remove_all(installed);
    fs::create_symlink(trashed, installed);
    EXPECT_FALSE(confirmed(trashed));  // even a symbolic link
    fs::remove(installed);
    // The same bundle passes once the path is free, so the refusals above came from the installed
    // path and not from the bundle.
    EXPECT_TRUE(confirmed(trashed));
}

TEST_F(TrashedApplicationTest, RefusesSymbolicLinksOnTheWay) {
    auto real = makeBundle(folder.path() / "elsewhere" / "VelkoVPN.app");
    // The target is a genuine bundle of the product, but it lies outside the Trash and only a link
    // stands inside.
    fs::create_directory_symlink(real, trash(home) / "VelkoVPN.app");
    EXPECT_FALSE(confirmed(trash(home) / "VelkoVPN.app"));

    // A linked HOME is the user's own doing and is followed, whichever form
    // of the path the candidate comes in.
    makeBundle(trash(home) / "Real.app");
    const fs::path alias = folder.path() / "alias";
    fs::create_directory_symlink(home, alias);
    EXPECT_TRUE(TrashedApplication::confirmed(trash(alias) / "Real.app", installed, alias));
    // The candidate comes by the real path while home is given as the link, so both sides have to
    // be resolved before they are compared.
    EXPECT_TRUE(TrashedApplication::confirmed(trash(home) / "Real.app", installed, alias));
    // Not when a folder on its resolved path is open to others, who could
    // have placed the link.
    ::chmod(folder.path().c_str(), 0777);
    // The home is a child of the folder that was just opened to everyone, so the check has to look
    // above the home itself. The mode is put back afterwards because the checks that follow would
    // otherwise fail for this reason.
    EXPECT_FALSE(TrashedApplication::confirmed(trash(alias) / "Real.app", installed, alias));
    ::chmod(folder.path().c_str(), 0700);
    // A Trash that is itself a link stays refused, through a plain or a linked HOME.
    const fs::path other = folder.path() / "other";
    fs::create_directories(other);
    // Creates everything down to the Trash folder but not its files folder, since that last name
    // has to be free for the link.
    fs::create_directories(trash(other).parent_path());
    fs::create_directory_symlink(trash(home), trash(other));
    EXPECT_FALSE(TrashedApplication::confirmed(trash(other) / "Real.app", installed, other));
    // The candidate is the real path that the link leads to. Resolving the linked Trash and
    // comparing the results would accept it.
    EXPECT_FALSE(TrashedApplication::confirmed(trash(home) / "Real.app", installed, other));
}

TEST_F(TrashedApplicationTest, APropertyListThatIsAFifoOrALinkIsRefusedWithoutWaiting) {
    fs::create_directories(trash(home) / "Fifo.app" / "Contents");
    record("Fifo.app");
    // Opening a FIFO for reading normally blocks until a writer appears. None ever comes here, so
    // a plain open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((trash(home) / "Fifo.app" / "Contents" / "Info.plist").c_str(), 0644), 0);
    EXPECT_FALSE(confirmed(trash(home) / "Fifo.app"));
    auto real = makeBundle(folder.path() / "elsewhere" / "VelkoVPN.app");
    fs::create_directories(trash(home) / "Linked.app" / "Contents");
    record("Linked.app");
    // The link leads to a property list with the right contents, so the link itself is the reason
    // for the refusal.
    fs::create_symlink(real / "Contents" / "Info.plist", trash(home) / "Linked.app" / "Contents" / "Info.plist");
    EXPECT_FALSE(confirmed(trash(home) / "Linked.app"));
    // The same bundle with its own property list is the product's.
    fs::remove(trash(home) / "Linked.app" / "Contents" / "Info.plist");
    // Copying makes it a regular file inside the bundle. Nothing else differs from the refused
    // state.
    fs::copy_file(real / "Contents" / "Info.plist", trash(home) / "Linked.app" / "Contents" / "Info.plist");
    EXPECT_TRUE(confirmed(trash(home) / "Linked.app"));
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
    fs::create_directories(trash(home) / "Nested.app" / "Contents");
    record("Nested.app");
    // The product's identifier stands in the text twice, but the key at the top level says
    // com.example.other. A plain text search would be fooled; only parsing finds the value that
    // counts.
    testing::writeText(trash(home) / "Nested.app" / "Contents" / "Info.plist", borrowed);
    EXPECT_FALSE(confirmed(trash(home) / "Nested.app"));

    // A binary property list of this product is read as well as an XML one.
    plist_t dictionary = plist_new_dict();
    // The dictionary takes ownership of the strings set into it, so freeing the dictionary below
    // frees them too.
    plist_dict_set_item(dictionary, "CFBundleIdentifier", plist_new_string("com.velkovpn.desktop"));
    plist_dict_set_item(dictionary, "CFBundleExecutable", plist_new_string("Wrenfield"));
    char* binary = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(dictionary, &binary, &length);
    plist_free(dictionary);
    ASSERT_NE(binary, nullptr);
    fs::create_directories(trash(home) / "Binary.app" / "Contents");
    record("Binary.app");
    // The length is passed because a binary property list can hold zero bytes, at which a string
    // built from the pointer alone would end. The copy lets the library's buffer be freed right
    // after.
    testing::writeText(trash(home) / "Binary.app" / "Contents" / "Info.plist", std::string(binary, length));
    std::free(binary);
    EXPECT_TRUE(confirmed(trash(home) / "Binary.app"));

    // A bundle whose Contents is a link to this product's real contents.
    auto real = makeBundle(folder.path() / "elsewhere" / "VelkoVPN.app");
    fs::create_directories(trash(home) / "Linked.app");
    record("Linked.app");
    // Here the property list is a regular file, and the link sits one level higher. Checking the
    // last path component alone would miss it.
    fs::create_directory_symlink(real / "Contents", trash(home) / "Linked.app" / "Contents");
    EXPECT_FALSE(confirmed(trash(home) / "Linked.app"));
}

// Only what a file manager trashed counts: the item with its record, the
// record a plain file, and its folder no link.
TEST_F(TrashedApplicationTest, NeedsTheTrashRecordBesideTheItem) {
    auto trashed = makeBundle(trash(home) / "VelkoVPN.app");
    const auto info = TrashedApplication::trashInfo(home, "VelkoVPN.app");
    // Establishes that the bundle passes as it stands, so that each later refusal comes from the
    // change to the record.
    EXPECT_TRUE(confirmed(trashed));
    fs::remove(info);
    EXPECT_FALSE(confirmed(trashed));
    // Something with the right name exists again, but it is a folder and no plain file.
    fs::create_directory(info);
    EXPECT_FALSE(confirmed(trashed));
    fs::remove(info);
    testing::writeText(folder.path() / "record", "[Trash Info]\n");
    fs::create_symlink(folder.path() / "record", info);
    EXPECT_FALSE(confirmed(trashed));
    fs::remove(info);
    const auto infos = info.parent_path();
    // Moves the whole folder of records away and puts a link in its place.
    fs::rename(infos, folder.path() / "infos");
    fs::create_directory_symlink(folder.path() / "infos", infos);
    // Through the link a plain record with the right name can be found again, which leaves the
    // linked folder as the one thing wrong.
    testing::writeText(folder.path() / "infos" / "VelkoVPN.app.trashinfo", "[Trash Info]\n");
    EXPECT_FALSE(confirmed(trashed));
}

// The desktop's own trash command, which does what a file manager does.
TEST_F(TrashedApplicationTest, ABundleTrashedByTheDesktopIsConfirmed) {
    if (!fs::exists("/usr/bin/gio")) GTEST_SKIP() << "no gio on this machine";
    makeBundle(installed);
    // gio finds the Trash through HOME alone, as root's helper does.
    std::string command =
        "env -u XDG_DATA_HOME HOME='" + home.string() + "' /usr/bin/gio trash '" + installed.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(confirmed(trash(home) / "VelkoVPN.app"));
}

TEST_F(TrashedApplicationTest, TheRecordNamesTheOriginalPathEncoded) {
    std::tm when{};
    // Years count from 1900 and months from 0, so 126 and 0 stand for January 2026.
    when.tm_year = 2026 - 1900;
    when.tm_mon = 0;
    when.tm_mday = 2;
    when.tm_hour = 3;
    when.tm_min = 4;
    when.tm_sec = 5;
    // A negative value lets mktime work out whether daylight saving applies. The time is local on
    // the way in and in the record, so the expected text does not depend on the machine's time
    // zone.
    when.tm_isdst = -1;
    // The blank becomes %20, the percent sign %25 and the two UTF-8 bytes of the accented letter
    // %C3%A9, while slashes and the dot stay readable.
    EXPECT_EQ(TrashedApplication::trashInfoRecord("/Applications/Velko VPN%\xC3\xA9.app", std::mktime(&when)),
              "[Trash Info]\nPath=/Applications/Velko%20VPN%25%C3%A9.app\nDeletionDate=2026-01-02T03:04:05\n");
}

TEST_F(TrashedApplicationTest, BookmarkFindsTheBundleAfterAMove) {
    auto bundle = makeBundle(installed);
    std::string data = TrashedApplication::bookmark(bundle);
    EXPECT_EQ(TrashedApplication::resolve(data), bundle);
    // The bundle was built at the installed path, so makeBundle wrote no record for the place it
    // moves to.
    record("VelkoVPN.app");
    // A rename within one file system keeps the inode, so the bundle can still be found although
    // the path in the bookmark is out of date.
    fs::rename(bundle, trash(home) / "VelkoVPN.app");
    EXPECT_EQ(TrashedApplication::resolve(data), trash(home) / "VelkoVPN.app");
    EXPECT_TRUE(confirmed(TrashedApplication::resolve(data)));

    fs::remove_all(trash(home) / "VelkoVPN.app");
    // With the bundle gone there is nothing to find, and the call throws instead of returning the
    // last known path.
    EXPECT_THROW(TrashedApplication::resolve(data), std::system_error);
    // This text is not even JSON, yet the caller sees a system_error and not the parser's own
    // exception.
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
    // The ampersand is written as an entity, and the reader has to return it decoded.
    std::string document = infoPlist("com.velkovpn.desktop", "Wren&amp;field");
    EXPECT_EQ(TrashedApplication::propertyListString(document, "CFBundleIdentifier"), "com.velkovpn.desktop");
    EXPECT_EQ(TrashedApplication::propertyListString(document, "CFBundleExecutable"), "Wren&field");
    EXPECT_EQ(TrashedApplication::propertyListString(document, "CFBundleName"), "");
    EXPECT_EQ(TrashedApplication::propertyListString("<key>CFBundleIdentifier</key><true/>", "CFBundleIdentifier"), "");
    // A bare key and string are not a property list without the plist and dict elements around
    // them, so the value is not picked up.
    EXPECT_EQ(TrashedApplication::propertyListString(
                  "<key>CFBundleIdentifier</key><string>com.velkovpn.desktop</string>", "CFBundleIdentifier"),
              "");
    EXPECT_EQ(TrashedApplication::propertyListString("", "CFBundleIdentifier"), "");
}

}  // namespace

TEST_F(TrashedApplicationTest, RootAsksAboutTheHomeOfTheUserItNames) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the home to another user";
    auto trashed = makeBundle(trash(home) / "VelkoVPN.app");
    ::chown(home.c_str(), 501, 501);
    EXPECT_FALSE(TrashedApplication::confirmed(trashed, installed, home));
    // Passes because the id named matches the owner of the home. Without an id, or with 502 as on
    // the next line, the same bundle is refused.
    EXPECT_TRUE(TrashedApplication::confirmed(trashed, installed, home, 501));
    EXPECT_FALSE(TrashedApplication::confirmed(trashed, installed, home, 502));
}

}  // namespace Brisko
