/*
 * Writes zip files with ZipWriter, sound and malformed, and unpacks them with
 * UpdateArchive::extract to check either the resulting tree or the refusal. The refusals are
 * tables of rows run through one loop, where outcome gives the failure as text and an empty text
 * means that nothing was thrown. An archive has to be closed before it is extracted, and it lies
 * beside the out folder, so an entry that climbs one level out of the tree lands where the test
 * looks for it. The link rule and the installer's tree check are also tested on their own.
 */
#include "SentrelKit/UpdateArchive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Brisko/UpdateManifest.h"
#include "SentrelKit/MacUpdateInstaller.h"
#include "SentrelKit/tests/SystemTestSupport.h"
#include "SentrelKit/tests/UpdateRefusal.h"
#include "SentrelKit/tests/ZipWriter.h"
#include "platform/tests/TempFolder.h"

namespace fs = std::filesystem;
using SentrelKit::testing::outcome;
using SentrelKit::testing::slurp;
using SentrelKit::testing::ZipWriter;

namespace {

bool isEmpty(const fs::path& folder) { return fs::is_empty(folder); }

// A small app bundle with the shapes an unpack has to carry over. MacOS and Frameworks have no
// folder entries, so they must be made from the paths of their files. Locked is listed before the
// file inside it: setting its 0555 at once would keep an unpacker that is not root from creating
// that file.
void bundle(ZipWriter& zip) {
    zip.folder("VelkoVPN.app/")
        .folder("VelkoVPN.app/Contents/")
        .add("VelkoVPN.app/Contents/Info.plist", "<plist/>")
        .add("VelkoVPN.app/Contents/MacOS/Wrenfield", std::string(70'000, 'w'), S_IFREG | 0755, true)
        .add("VelkoVPN.app/Contents/Frameworks/Kit.framework/Versions/A/Kit", "kit", S_IFREG | 0755)
        .link("VelkoVPN.app/Contents/Frameworks/Kit.framework/Versions/Current", "A")
        .link("VelkoVPN.app/Contents/Frameworks/Kit.framework/Kit", "Versions/Current/Kit")
        .link("VelkoVPN.app/Contents/Resources/Sideways", "../MacOS/Wrenfield")
        .folder("VelkoVPN.app/Contents/Resources/Locked/", S_IFDIR | 0555)
        .add("VelkoVPN.app/Contents/Resources/Locked/read-only", "r", S_IFREG | 0444);
}

}  // namespace

TEST(UpdateArchive, UnpacksABundleWithItsModesAndInsideLinks) {
    platform::testing::TempFolder folder;
    ZipWriter zip(folder / "update.zip");
    bundle(zip);
    zip.close();
    fs::create_directory(folder / "out");

    SentrelKit::UpdateArchive::extract(folder / "update.zip", folder / "out");

    const auto app = folder / "out" / "VelkoVPN.app";
    EXPECT_EQ(slurp(app / "Contents/MacOS/Wrenfield"), std::string(70'000, 'w'));
    // perms::all is 0777, so these comparisons cover the read, write and execute bits and no
    // others.
    EXPECT_EQ(fs::status(app / "Contents/MacOS/Wrenfield").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(fs::read_symlink(app / "Contents/Frameworks/Kit.framework/Versions/Current"), "A");
    // Read through two links: Kit leads to Versions/Current/Kit, and Current leads to A, which
    // ends at Versions/A/Kit.
    EXPECT_EQ(slurp(app / "Contents/Frameworks/Kit.framework/Kit"), "kit");
    EXPECT_EQ(fs::status(app / "Contents/Resources/Locked").permissions() & fs::perms::all, fs::perms(0555));
    EXPECT_EQ(fs::status(app / "Contents").permissions() & fs::perms::all, fs::perms(0755));
    // What extract produces must also pass the installer's own check. The owner given is the
    // effective user, because the unpacked files belong to the process that wrote them.
    EXPECT_NO_THROW(SentrelKit::MacUpdateInstaller::validateTree(folder / "out", ::geteuid()));
}

TEST(UpdateArchive, RefusesHostileArchivesAsInvalid) {
    struct Row {
        const char* name;
        std::function<void(ZipWriter&)> build;
        // Empty braces take the default limits, and a row that names some fields keeps the
        // defaults of the rest. The row of zeros declares 8,000,000 bytes, far below its maxBytes
        // of 4,000,000,000, so the expansion limits have to refuse it.
        SentrelKit::UpdateArchive::Limits limits;
        bool nothingWritten;  // refused from the central directory alone
    };
    // The first row puts a harmless entry before the bad one and still expects an empty out
    // folder, so every entry must be checked before the first is written.
    const std::vector<Row> rows = {
        {"traversal", [](ZipWriter& z) { z.add("VelkoVPN.app/x", "x").add("../escaped", "x"); }, {}, true},
        {"inner traversal", [](ZipWriter& z) { z.add("VelkoVPN.app/../../escaped", "x"); }, {}, true},
        {"absolute", [](ZipWriter& z) { z.add("/tmp/velko-absolute", "x"); }, {}, true},
        {"empty component", [](ZipWriter& z) { z.add("VelkoVPN.app//x", "x"); }, {}, true},
        {"dot component", [](ZipWriter& z) { z.add("VelkoVPN.app/./x", "x"); }, {}, true},
        {"file and folder of one name",
         [](ZipWriter& z) { z.add("VelkoVPN.app", "x").folder("VelkoVPN.app/"); },
         {},
         true},
        {"escaping link", [](ZipWriter& z) { z.link("VelkoVPN.app/Contents/up", "../../../../etc"); }, {}, true},
        {"absolute link", [](ZipWriter& z) { z.link("VelkoVPN.app/lib", "/usr/lib"); }, {}, true},
        {"link to the root", [](ZipWriter& z) { z.link("VelkoVPN.app/up", ".."); }, {}, true},
        // Each looks inside on its own; followed through the other, the
        // second leaves the tree, whichever comes first.
        {"escape through an inner link",
         [](ZipWriter& z) {
             // By its text, l1 climbs from d/e/l2 back to VelkoVPN.app and ends at
             // VelkoVPN.app/escaped. Followed on disk, l2 is d itself, so the three steps up pass
             // VelkoVPN.app and out, and end at escaped beside the out folder.
             z.folder("VelkoVPN.app/d/e/")
                 .link("VelkoVPN.app/d/e/l2", "..")
                 .link("VelkoVPN.app/l1", "d/e/l2/../../../escaped");
         },
         {},
         true},
        {"escape through a later link",
         [](ZipWriter& z) {
             // When l1 is listed first, nothing yet says that d/e/l2 is a link. A check that
             // judged each entry against the earlier ones would accept it, so links must be
             // resolved against the full set.
             z.link("VelkoVPN.app/l1", "d/e/l2/../../../escaped")
                 .folder("VelkoVPN.app/d/e/")
                 .link("VelkoVPN.app/d/e/l2", "..");
         },
         {},
         true},
        {"link loop", [](ZipWriter& z) { z.link("VelkoVPN.app/a", "b/x").link("VelkoVPN.app/b", "a"); }, {}, true},
        {"write through an archive link",
         [](ZipWriter& z) {
             // The link points inside the tree and so passes the link rule; the fault is a file
             // whose parent is a link. Earlier entries may already be on disk when it is refused,
             // so this row does not ask for an empty folder.
             z.folder("VelkoVPN.app/Contents/").link("VelkoVPN.app/c", "Contents").add("VelkoVPN.app/c/x", "x");
         },
         {},
         false},
        {"setuid file", [](ZipWriter& z) { z.add("VelkoVPN.app/su", "x", S_IFREG | 04755); }, {}, true},
        {"setgid folder", [](ZipWriter& z) { z.folder("VelkoVPN.app/", S_IFDIR | 02755); }, {}, true},
        {"sticky folder", [](ZipWriter& z) { z.folder("VelkoVPN.app/", S_IFDIR | 01777); }, {}, true},
        {"fifo", [](ZipWriter& z) { z.add("VelkoVPN.app/pipe", "", S_IFIFO | 0644); }, {}, true},
        {"device", [](ZipWriter& z) { z.add("VelkoVPN.app/dev", "", S_IFCHR | 0644); }, {}, true},
        {"folder name on a file", [](ZipWriter& z) { z.add("VelkoVPN.app/x/", "", S_IFREG | 0644); }, {}, true},
        {"too many bytes declared",
         [](ZipWriter& z) {
             // Each file fits the limit of 1,000 bytes alone; their sum of 1,200 does not, so the
             // limit must apply to the whole archive.
             z.add("VelkoVPN.app/a", std::string(600, 'a')).add("VelkoVPN.app/b", std::string(600, 'b'));
         },
         {.maxEntries = 20'000, .maxBytes = 1'000},
         true},
        {"a small archive that unpacks to far more than its size",
         [](ZipWriter& z) { z.add("VelkoVPN.app/zeros", std::string(8'000'000, '\0'), S_IFREG | 0644, true); },
         {.maxEntries = 20'000, .maxBytes = 4'000'000'000, .expansionFactor = 4, .expansionAllowance = 1'000'000},
         true},
        {"20,001 entries",
         [](ZipWriter& z) {
             // Counts from 0 to 20,000, one entry more than the default limit takes.
             // TwentyThousandEntriesAreAccepted holds the other side of that boundary.
             for (int i = 0; i < 20'001; ++i) z.add("VelkoVPN.app/f" + std::to_string(i), "");
         },
         {},
         true},
    };
    for (const auto& row : rows) {
        platform::testing::TempFolder folder;
        {
            ZipWriter zip(folder / "update.zip");
            row.build(zip);
            zip.close();
        }
        fs::create_directory(folder / "out");
        EXPECT_EQ(
            outcome([&] { SentrelKit::UpdateArchive::extract(folder / "update.zip", folder / "out", row.limits); }),
            "updateInvalid")
            << row.name;
        if (row.nothingWritten) {
            EXPECT_TRUE(isEmpty(folder / "out")) << row.name;
        }
        // One level above out, where "../escaped", the inner traversal and the resolved l1 links
        // would all arrive.
        EXPECT_FALSE(fs::exists(folder / "escaped")) << row.name;
        // This path is shared by the whole machine, so a file left there by anything else fails
        // every row.
        EXPECT_FALSE(fs::exists("/tmp/velko-absolute")) << row.name;
    }
}

TEST(UpdateArchive, TheTreeCheckFollowsEachLinkThroughTheOthers) {
    platform::testing::TempFolder folder;
    const auto root = folder / "out";
    fs::create_directories(root / "VelkoVPN.app/d/e");
    fs::create_directory_symlink("..", root / "VelkoVPN.app/d/e/l2");
    // Dangling now; resolved, above the tree, where anyone may create it later.
    fs::create_symlink("d/e/l2/../../../../later", root / "VelkoVPN.app/l1");
    // By its text, l1 stays inside at out/later. Through l2, which is d, the four steps up pass
    // VelkoVPN.app, out and the test's folder. The check must refuse it even though the target
    // does not exist.
    EXPECT_EQ(outcome([&] { SentrelKit::MacUpdateInstaller::validateTree(root, ::geteuid()); }), "updateInvalid");
    // create_symlink throws when the name is taken, so the first link has to go.
    fs::remove(root / "VelkoVPN.app/l1");
    // Through the same link, to a place inside: accepted.
    fs::create_symlink("d/e/l2/e", root / "VelkoVPN.app/l1");
    // l2 leads to d, so l1 ends at the existing VelkoVPN.app/d/e. Passing through another link is
    // no reason to refuse; only the final place counts here.
    EXPECT_NO_THROW(SentrelKit::MacUpdateInstaller::validateTree(root, ::geteuid()));
}

TEST(UpdateArchive, TwentyThousandEntriesAreAccepted) {
    platform::testing::TempFolder folder;
    {
        ZipWriter zip(folder / "update.zip");
        for (int i = 0; i < 20'000; ++i) zip.add("VelkoVPN.app/f" + std::to_string(i), "");
        zip.close();
    }
    fs::create_directory(folder / "out");
    EXPECT_EQ(outcome([&] { SentrelKit::UpdateArchive::extract(folder / "update.zip", folder / "out"); }), "");
}

TEST(UpdateArchive, RefusesAMemberThatLiesAboutItsSizeOrCrc) {
    struct Row {
        const char* name;
        std::function<void(ZipWriter&)> damage;
    };
    const std::vector<Row> rows = {
        {"larger than declared", [](ZipWriter& z) { z.declareSize("VelkoVPN.app/big", 10); }},
        {"smaller than declared", [](ZipWriter& z) { z.declareSize("VelkoVPN.app/big", 200'000); }},
        {"wrong crc", [](ZipWriter& z) { z.declareCrc("VelkoVPN.app/big", 0x12345678); }},
        {"duplicate name", [](ZipWriter& z) { z.rename("VelkoVPN.app/bih", "VelkoVPN.app/big"); }},
    };
    for (const auto& row : rows) {
        platform::testing::TempFolder folder;
        ZipWriter zip(folder / "update.zip");
        // big really holds 100,000 bytes, so the rows that declare 10 and 200,000 lie in both
        // directions. bih serves the duplicate row: renaming it to big, a name of the same length,
        // gives two entries with one path.
        zip.add("VelkoVPN.app/big", std::string(100'000, 'b'), S_IFREG | 0644, true)
            .add("VelkoVPN.app/bih", std::string(100, 'h'));
        zip.close();
        // Applied to the finished archive, after close and before extract reads it, so the data
        // was written under its true size and CRC.
        row.damage(zip);
        fs::create_directory(folder / "out");
        EXPECT_EQ(outcome([&] { SentrelKit::UpdateArchive::extract(folder / "update.zip", folder / "out"); }),
                  "updateInvalid")
            << row.name;
        // Never more than the declared bytes reach the disk.
        const auto big = folder / "out/VelkoVPN.app/big";
        // A refusal may come before big is created, so a missing file passes too; file_size would
        // throw on it.
        if (fs::exists(big)) {
            EXPECT_LE(fs::file_size(big), 100'000u) << row.name;
        }
    }
}

TEST(UpdateArchive, RefusesWhatIsNoArchive) {
    platform::testing::TempFolder folder;
    // Starts with the two letters a zip starts with but has no directory behind them, so looking
    // at the first bytes is not enough to accept a file.
    SentrelKit::testing::spill(folder / "update.zip", "PK not really");
    fs::create_directory(folder / "out");
    EXPECT_EQ(outcome([&] { SentrelKit::UpdateArchive::extract(folder / "update.zip", folder / "out"); }),
              "updateInvalid");
}

TEST(UpdateArchive, LinkRuleKeepsTargetsInsideAndBelowTheRoot) {
    struct Row {
        // The folder that holds the link, relative to the unpack root; empty for a link lying in
        // the root itself.
        const char* parent;
        const char* target;
        bool inside;
    };
    // The target must end below the root, not at it: from VelkoVPN.app, ".." ends at the root and
    // is refused, while "../VelkoVPN.app" comes back down and is accepted. From
    // VelkoVPN.app/Contents, "../../x/../../y" reaches the root, enters and leaves x, then climbs
    // once more and is out. Dot and empty components are fine in a target, though entry names may
    // not have them.
    const std::vector<Row> rows = {
        {"VelkoVPN.app/Contents/Frameworks/K.framework/Versions", "A", true},
        {"VelkoVPN.app/Contents/Resources", "../MacOS/Wrenfield", true},
        {"VelkoVPN.app", "./Contents//Info.plist", true},
        {"VelkoVPN.app", "..", false},
        {"VelkoVPN.app", "../VelkoVPN.app", true},
        {"", "..", false},
        {"", ".", false},
        {"VelkoVPN.app/Contents", "../../../../etc", false},
        {"VelkoVPN.app/Contents", "../../x/../../y", false},
        {"VelkoVPN.app", "/usr/lib", false},
        {"VelkoVPN.app", "", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(SentrelKit::UpdateArchive::linkStaysInside(row.parent, row.target), row.inside)
            << row.parent << " -> " << row.target;
    // The length is passed because a string built from the literal alone would end at the NUL and
    // test a plain "b".
    EXPECT_FALSE(SentrelKit::UpdateArchive::linkStaysInside("a", std::string("b\0c", 3)));
    // One component that never climbs, so its length of 1,024 characters is the only ground for
    // refusing it.
    EXPECT_FALSE(SentrelKit::UpdateArchive::linkStaysInside("a", std::string(1'024, 'x')));
}
