/*
 * Pins how a marker file and the current boot ID together choose the startup action, and how the
 * marker is written. The tests put content in place with spill, or let markArmed and markReleased
 * write it, and then ask startupAction, once for a runtime just created and once for a later
 * start.
 */
#include "SentrelKit/ProtectionBootMarker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "SentrelKit/tests/FileMode.h"
#include "SentrelKit/tests/SystemTestSupport.h"

using SentrelKit::ProtectionBootMarker;
using Action = ProtectionBootMarker::StartupAction;
using namespace SentrelKit::testing;

namespace {

// The current boot in these tests. B1 in a marker stands for an earlier one.
const std::string boot = "B2";

}  // namespace

TEST(ProtectionBootMarker, StartupActionsFromRealFiles) {
    struct Row {
        std::string name;
        std::optional<std::string> content;  // none: no file
        std::optional<std::string> bootID;
        Action created;  // with createdRuntime
        Action later;    // without
    };
    // Content that cannot be used gives the same pair as a missing file: releaseOnce with
    // createdRuntime, none without. The size rows pin the limit: "armed:B1" is 8 bytes, so 248
    // blanks make 256, which is still read as an earlier boot's marker, and 249 make 257, which is
    // not.
    const std::vector<Row> rows = {
        {"no boot id", "armed:B1\n", std::nullopt, Action::none, Action::none},
        {"empty boot id", "armed:B1\n", "", Action::none, Action::none},
        {"no marker", std::nullopt, boot, Action::releaseOnce, Action::none},
        {"armed now", "armed:B2\n", boot, Action::none, Action::none},
        {"armed now with spaces and CR LF", "armed:B2 \r\n", boot, Action::none, Action::none},
        {"released now", "released:B2\n", boot, Action::alreadyReleased, Action::alreadyReleased},
        {"armed before", "armed:B1\n", boot, Action::releaseStale, Action::releaseStale},
        {"released before", "released:B1\n", boot, Action::releaseOnce, Action::none},
        {"other text", "something\n", boot, Action::releaseOnce, Action::none},
        {"letter case counts", "ARMED:B2\n", boot, Action::releaseOnce, Action::none},
        {"empty file", "", boot, Action::releaseOnce, Action::none},
        {"only blanks", " \n\t", boot, Action::releaseOnce, Action::none},
        {"257 bytes", "armed:B1" + std::string(249, ' '), boot, Action::releaseOnce, Action::none},
        {"256 bytes", "armed:B1" + std::string(248, ' '), boot, Action::releaseStale, Action::releaseStale},
        {"not UTF-8", "armed:B1\xff\n", boot, Action::releaseOnce, Action::none},
    };
    for (const auto& row : rows) {
        TempFolder folder;
        ProtectionBootMarker marker(folder / "protection-boot-session");
        if (row.content) spill(marker.path(), *row.content, 0600);
        // Both questions go to the same file, so the first must leave the marker as it was.
        EXPECT_EQ(marker.startupAction(true, row.bootID), row.created) << row.name;
        EXPECT_EQ(marker.startupAction(false, row.bootID), row.later) << row.name;
    }
}

TEST(ProtectionBootMarker, LinksAndOtherFileTypesCountAsAbsent) {
    TempFolder folder;
    // Read as a regular file this content would give releaseStale, so releaseOnce below shows that
    // the link was not followed.
    spill(folder / "elsewhere", "armed:B1\n", 0600);
    ProtectionBootMarker link(folder / "link");
    std::filesystem::create_symlink(folder / "elsewhere", link.path());
    EXPECT_EQ(link.startupAction(true, boot), Action::releaseOnce);
    EXPECT_EQ(link.startupAction(false, boot), Action::none);

    ProtectionBootMarker pipe(folder / "pipe");
    ASSERT_EQ(::mkfifo(pipe.path().c_str(), 0600), 0);
    EXPECT_EQ(pipe.startupAction(false, boot), Action::none);  // never blocks on the pipe
    ProtectionBootMarker directory(folder / "directory");
    std::filesystem::create_directory(directory.path());
    EXPECT_EQ(directory.startupAction(true, boot), Action::releaseOnce);
}

TEST(ProtectionBootMarker, MarkersAreOneLineOwnerOnly) {
    TempFolder folder;
    ProtectionBootMarker marker(folder / "protection-boot-session");
    // Without a boot ID, missing or empty, there is nothing to compare later, so no file may
    // appear.
    marker.markArmed(std::nullopt);
    marker.markArmed("");
    EXPECT_FALSE(std::filesystem::exists(marker.path()));

    marker.markArmed(boot);
    EXPECT_EQ(slurp(marker.path()), "armed:B2\n");
    EXPECT_EQ(modeOf(marker.path()), "600");
    EXPECT_EQ(marker.startupAction(true, boot), Action::none);

    ::chmod(marker.path().c_str(), 0644);
    // The marker was just widened to 0644, so the 600 below shows that rewriting does not keep the
    // old file's mode.
    marker.markReleased(boot);
    EXPECT_EQ(slurp(marker.path()), "released:B2\n");
    EXPECT_EQ(modeOf(marker.path()), "600");
    EXPECT_EQ(marker.startupAction(false, boot), Action::alreadyReleased);

    // A write that cannot happen changes nothing and says nothing.
    ProtectionBootMarker nowhere(folder / "missing" / "protection-boot-session");
    nowhere.markArmed(boot);
    EXPECT_FALSE(std::filesystem::exists(nowhere.path()));
}
