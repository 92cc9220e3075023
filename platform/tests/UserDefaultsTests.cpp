/*
 * Exercises a key-value store that keeps its values in one JSON file under a home folder, using
 * real files in a temporary home. The tests reach that file both through the store and directly,
 * by placing raw documents at its path or reading back what was written. The folder listing is the
 * second witness: the number of files shows whether a write, a failed write or a rejected document
 * left what it should. A document that cannot be used has to end up beside its old path, neither
 * deleted nor left in place.
 */
#include "platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/AtomicFile.h"
#include "platform/tests/TempFolder.h"

namespace {

using platform::UserDefaults;

// Sorted because directory_iterator gives no fixed order. It throws if the folder does not exist,
// so callers make or write to the folder first.
std::vector<std::filesystem::path> entries(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(UserDefaults, ValuesKeepTheirKindAcrossWritesAndFiles) {
    platform::testing::TempFolder home;
    UserDefaults store(home.path(), "com.example.test");
    EXPECT_FALSE(store.value("missing"));
    // Zero, 0xff, a quote and a newline cannot all stand unescaped in JSON text, so the bytes only
    // survive if the store encodes them.
    const UserDefaults::Data bytes = {0, 1, 2, 0xff, '"', '\n'};
    store.set("data", bytes);
    // This text is exactly the base64 of the first four bytes above: 00 01 02 gives AAEC and ff
    // gives /w==.
    store.set("text", std::string("AAEC/w=="));
    store.set("flag", true);
    store.set("count", std::int64_t{-7});
    // 0.25 is exact in binary, so the equality check after the round trip needs no tolerance.
    store.set("ratio", 0.25);
    store.set("empty", UserDefaults::Data{});

    UserDefaults again(home.path(), "com.example.test");
    EXPECT_EQ(again.value("data"), UserDefaults::Value(bytes));
    // Text that looks like base64 stays text.
    EXPECT_EQ(again.value("text"), UserDefaults::Value(std::string("AAEC/w==")));
    EXPECT_EQ(again.value("flag"), UserDefaults::Value(true));
    EXPECT_EQ(again.value("count"), UserDefaults::Value(std::int64_t{-7}));
    EXPECT_EQ(again.value("ratio"), UserDefaults::Value(0.25));
    // Empty data is a present value, unlike the missing key above, which gives no value at all.
    EXPECT_EQ(again.value("empty"), UserDefaults::Value(UserDefaults::Data{}));
    // The removal goes through the second object and is checked through the first, which would
    // fail if a store answered from values it had kept in memory.
    again.remove("flag");
    EXPECT_FALSE(store.value("flag"));

    struct stat info {};
    ASSERT_EQ(::stat(store.file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(store.file().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(store.file(), home.path() / "Library/Preferences/com.example.test.json");
    // Only the document itself is in the folder: no temporary left behind.
    EXPECT_EQ(entries(store.file().parent_path()).size(), 1u);
}

TEST(UserDefaults, UnreadableDocumentsAreMovedAsideUnderNewNamesAndReadAsEmpty) {
    platform::testing::TempFolder home;
    UserDefaults store(home.path(), "d");
    std::filesystem::create_directories(store.file().parent_path());
    // The first is not JSON; the other two parse but have no object at the root.
    for (const std::string broken : {"{not json", "[1,2]", "\"text\""}) {
        platform::writeFileAtomically(store.file(), broken);
        EXPECT_FALSE(store.value("key")) << broken;
        EXPECT_FALSE(std::filesystem::exists(store.file()));
    }
    auto aside = entries(store.file().parent_path());
    // Three files mean that each move picked a fresh name; a reused name would have overwritten an
    // earlier document.
    ASSERT_EQ(aside.size(), 3u);
    std::set<std::string> kept;
    for (const auto& path : aside) {
        EXPECT_NE(path.filename().string().find("d.json.unreadable-"), std::string::npos);
        kept.insert(platform::readFile(path));
    }
    EXPECT_EQ(kept, (std::set<std::string>{"{not json", "[1,2]", "\"text\""}));
    // An entry of an unknown shape reads as nothing and survives writes.
    platform::writeFileAtomically(store.file(), R"({"odd":{"colour":"red"},"bad":{"data":"%%%"}})");
    // "odd" has an unknown tag, while "bad" has the known one with text that is not base64.
    EXPECT_FALSE(store.value("odd"));
    EXPECT_FALSE(store.value("bad"));
    store.set("key", true);
    // Parsed from the file itself, since the store reports "odd" as absent whether or not set kept
    // it.
    auto document = nlohmann::json::parse(platform::readFile(store.file()));
    EXPECT_EQ(document["odd"]["colour"], "red");
}

TEST(UserDefaults, AHugeDocumentIsMovedAsideNotRead) {
    platform::testing::TempFolder home;
    UserDefaults store(home.path(), "d");
    std::filesystem::create_directories(store.file().parent_path());
    {
        // The inner scope closes the stream, so the whole document is on disk before the store
        // looks.
        std::ofstream out(store.file());
        // The text alone fills the limit and the JSON around it adds 8 bytes. The document is
        // valid, so its size is the only ground for refusing it.
        out << "{\"k\":\"" << std::string(UserDefaults::maxDocumentBytes, 'a') << "\"}";
    }
    EXPECT_FALSE(store.value("k"));
    EXPECT_EQ(entries(store.file().parent_path()).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(store.file()));
}

TEST(UserDefaults, AFailedWriteRaisesAndKeepsThePreviousDocument) {
    platform::testing::TempFolder home;
    UserDefaults store(home.path(), "d");
    store.set("key", std::string("old"));
    auto before = platform::readFile(store.file());

    // A full disk, as far as this process is concerned.
    auto previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // A 1000-character value cannot fit in 64 bytes. With SIGXFSZ ignored the write fails with
    // EFBIG instead of ending the process. Only the soft limit drops, so it can be raised again
    // without privileges.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(store.set("key", std::string(1000, 'x')), std::system_error);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);

    EXPECT_EQ(platform::readFile(store.file()), before);
    EXPECT_EQ(store.value("key"), UserDefaults::Value(std::string("old")));
    EXPECT_EQ(entries(store.file().parent_path()).size(), 1u);

    // A home whose folder cannot be made.
    platform::testing::TempFolder other;
    std::filesystem::permissions(other.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    UserDefaults readOnly(other.path(), "d");
    // Root ignores the missing write permission, so the failure can only be expected of other
    // users.
    if (::geteuid() != 0) {
        EXPECT_THROW(readOnly.set("key", true), std::system_error);
    }
    std::filesystem::permissions(other.path(), std::filesystem::perms::owner_all);
}

}  // namespace
