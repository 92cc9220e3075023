/*
 * Checks which paths OwnedPath::check accepts, using real files in a temporary folder. The single
 * test builds folders of several modes, a file, a link, a pipe and a socket, then runs a table of
 * path, wanted kind and uid through passes(), which turns the check's exception into a bool.
 */
#include "SentrelKit/OwnedPath.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>

#include "SentrelKit/HelperFailure.h"
#include "platform/tests/TempFolder.h"

using SentrelKit::HelperFailure;
using SentrelKit::HelperFailureException;
namespace fs = std::filesystem;

namespace {

// A refusal has to be a HelperFailureException with setupRequired. Another failure code still
// returns false but fails the test, and another exception type escapes to it.
bool passes(const fs::path& path, bool directory, uid_t uid) {
    try {
        SentrelKit::OwnedPath::check(path, directory, uid);
        return true;
    } catch (const HelperFailureException& failure) {
        EXPECT_EQ(failure.failure(), HelperFailure::setupRequired);
        return false;
    }
}

}  // namespace

TEST(OwnedPath, OnlyTheOwnersUnsharedFolderOrFilePasses) {
    platform::testing::TempFolder folder;
    uid_t me = ::geteuid();
    auto dir = [&](const char* name, mode_t mode) {
        auto path = folder / name;
        // Creation is subject to the umask, so the chmod that follows is what makes a mode such as
        // 0775 exact.
        fs::create_directory(path);
        ::chmod(path.c_str(), mode);
        return path;
    };
    auto state = dir("state", 0700);
    auto install = dir("install", 0755);
    auto shared = dir("shared", 0775);
    auto open = dir("open", 0757);
    auto owner = state / "owner";
    ::close(::open(owner.c_str(), O_CREAT | O_WRONLY, 0600));
    ::chmod(owner.c_str(), 0600);
    fs::create_directory_symlink(state, folder / "link");
    ::mkfifo((folder / "pipe").c_str(), 0600);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying one byte less than the field holds leaves the zeroed address its final NUL.
    std::strncpy(address.sun_path, (folder / "sock").c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    struct Row {
        fs::path path;
        bool directory;
        uid_t uid;
        bool passes;
    };
    // 0755 passes, while write permission for the group (0775) or for others (0757) is refused.
    // The last row differs from the first in the uid alone.
    const std::vector<Row> rows = {
        {state, true, me, true},
        {install, true, me, true},
        {shared, true, me, false},
        {open, true, me, false},
        {folder / "link", true, me, false},
        {owner, false, me, true},
        {owner, true, me, false},
        {state, false, me, false},
        {folder / "missing", true, me, false},
        {folder / "missing", false, me, false},
        {folder / "pipe", false, me, false},
        {folder / "sock", false, me, false},
        {state, true, me + 1, false},
    };
    for (const auto& row : rows) EXPECT_EQ(passes(row.path, row.directory, row.uid), row.passes) << row.path;
    ::close(sock);
}
