/*
 * Tests how the user's home folder is found, from HOME or from the user database, and that the
 * running executable's path is known. The database is a function passed in, so fakes with the
 * signature of getpwuid_r can return short-buffer errors, odd records or failures. lookupHome
 * covers the database alone, environmentHome the variable alone, and homeFolder the choice between
 * them.
 */
#include "platform/UserAccount.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace platform {
namespace {

// A user database that reports a too-small buffer `ranges` times, then gives
// a record with `home`.
PasswdLookup fakeDatabase(int ranges, const char* home, std::vector<std::size_t>* sizes) {
    // The lambda is mutable because it counts down its own copy of ranges. It writes through
    // sizes, so that vector must outlive it.
    return [ranges, home, sizes](uid_t, struct passwd* record, char* buffer, std::size_t size,
                                 struct passwd** result) mutable {
        sizes->push_back(size);
        *result = nullptr;
        // With ranges at 3, the first three calls report ERANGE and the fourth gives the record.
        if (ranges-- > 0) return ERANGE;
        // Zeroing leaves pw_dir null when no home is given.
        std::memset(record, 0, sizeof *record);
        if (home != nullptr) {
            std::strncpy(buffer, home, size - 1);
            // strncpy adds no terminator when the text fills the space.
            buffer[size - 1] = '\0';
            // As with getpwuid_r, the home points into the caller's buffer, so it is valid only as
            // long as that buffer.
            record->pw_dir = buffer;
        }
        *result = record;
        return 0;
    };
}

TEST(UserAccountTests, BufferGrowsTenTimesAndFailsOnTheEleventh) {
    struct Case {
        int ranges;
        bool found;
    };
    // Ten short-buffer errors still leave an eleventh call that succeeds; with eleven, that last
    // call fails too and ERANGE is reported.
    for (const Case c : {Case{0, true}, Case{3, true}, Case{10, true}, Case{11, false}, Case{50, false}}) {
        std::vector<std::size_t> sizes;
        auto result = lookupHome(501, fakeDatabase(c.ranges, "/home/user", &sizes));
        EXPECT_EQ(result.home.has_value(), c.found) << c.ranges;
        if (c.found) {
            EXPECT_EQ(*result.home, "/home/user");
        } else {
            EXPECT_EQ(result.error.kind, UserAccountErrorKind::system);
            EXPECT_EQ(result.error.systemError, ERANGE);
        }
        // The first size is the start constant, and growth must stop within the limit after at
        // most 11 calls, even with 50 errors on offer.
        EXPECT_EQ(sizes.front(), passwdBufferStart);
        EXPECT_LE(sizes.back(), passwdBufferLimit);
        EXPECT_LE(sizes.size(), 11u);
    }
}

TEST(UserAccountTests, RecordsWithoutAUsableHome) {
    std::vector<std::size_t> sizes;
    // A null home counts as no record, while an empty or relative one is invalid data.
    EXPECT_EQ(lookupHome(501, fakeDatabase(0, nullptr, &sizes)).error.kind, UserAccountErrorKind::notFound);
    EXPECT_EQ(lookupHome(501, fakeDatabase(0, "", &sizes)).error.kind, UserAccountErrorKind::invalidData);
    EXPECT_EQ(lookupHome(501, fakeDatabase(0, "relative/home", &sizes)).error.kind, UserAccountErrorKind::invalidData);
    // Returning 0 with a null result is how getpwuid_r says that there is no such user.
    auto none = [](uid_t, struct passwd*, char*, std::size_t, struct passwd** result) {
        *result = nullptr;
        return 0;
    };
    EXPECT_EQ(lookupHome(501, none).error.kind, UserAccountErrorKind::notFound);
    auto broken = [](uid_t, struct passwd*, char*, std::size_t, struct passwd** result) {
        *result = nullptr;
        return EIO;
    };
    auto failed = lookupHome(501, broken);
    EXPECT_EQ(failed.error.systemError, EIO);
    EXPECT_NE(failed.error.describe().find("os error 5"), std::string::npos);
    EXPECT_EQ(UserAccountError{UserAccountErrorKind::permissionDenied}.describe(), "permission denied");
}

// Every per-user path hangs off this one answer, so a HOME that would make
// those paths relative to the working folder must not be taken.
TEST(UserAccountTests, HomeFolderTakesAnAbsoluteHomeElseTheUserDatabase) {
    // An optional keeps an unset HOME apart from an empty one, so the end of the test can restore
    // either.
    std::optional<std::string> saved;
    if (const char* value = std::getenv("HOME")) saved = value;
    struct Case {
        const char* variable;  // nullptr: unset
        const char* database;  // nullptr: no record
        std::optional<std::string> expected;
    };
    // In the last row both sources are relative, so there is no answer at all.
    for (const auto& c : {Case{"/home/set", "/home/db", "/home/set"}, Case{"", "/home/db", "/home/db"},
                          Case{"relative/home", "/home/db", "/home/db"}, Case{nullptr, "/home/db", "/home/db"},
                          Case{nullptr, nullptr, std::nullopt}, Case{"relative", "relative/db", std::nullopt}}) {
        // setenv needs a real string, so the null case goes through unsetenv.
        if (c.variable != nullptr) {
            ::setenv("HOME", c.variable, 1);
        } else {
            ::unsetenv("HOME");
        }
        std::vector<std::size_t> sizes;
        EXPECT_EQ(homeFolder(fakeDatabase(0, c.database, &sizes)), c.expected)
            << (c.variable ? c.variable : "(unset)") << " / " << (c.database ? c.database : "(none)");
        // The environment's own HOME never asks the user database.
        const std::optional<std::string> environment =
            c.variable != nullptr && *c.variable != '\0' ? std::optional<std::string>(c.variable) : std::nullopt;
        // Unlike homeFolder, environmentHome returns a relative HOME as it stands: "relative/home"
        // comes back here, while the check above expects /home/db.
        EXPECT_EQ(environmentHome(), environment) << (c.variable ? c.variable : "(unset)");
    }
    if (saved) {
        ::setenv("HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

TEST(UserAccountTests, TheRunningExecutableIsKnown) {
    auto path = executablePath();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->front(), '/');
    // The path must name a file that this process may execute, not merely look absolute.
    EXPECT_EQ(::access(path->c_str(), X_OK), 0);
}

}  // namespace
}  // namespace platform
