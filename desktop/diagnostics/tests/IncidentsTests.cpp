/*
 * Checks how macOS crash reports are boiled down to a few allow-listed facts, and how folders of
 * such reports are scanned. The first tests hand text straight to incident_summary, which reads a
 * JSON report and falls back to a line-based legacy reader when the text is no usable document.
 * The fixture tests write files of chosen ages into two folders and pass both, with one fixed
 * time, to mac_incidents. Its result pairs a status with the summaries, and some skipped files
 * show only in the status, so a test has to look at both.
 */
#include "desktop/diagnostics/Incidents.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "platform/tests/TempFolder.h"

namespace pindle::sources {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* header =
    R"({"app_name":"Wrenfield","incident_id":"x","slice_uuid":"ABCDEF01-2345-4678-9ABC-DEF012345678","name":"/Users/me/secret"})";
// faultingThread is 1, so the frames come from the second thread and the first thread's imageIndex
// 9 must not appear. An unusable list element keeps its place with null fields, as the frame 7 and
// the second image do, so an imageIndex still points at the right image.
const char* body = R"({
  "pid": 412, "faultingThread": 1, "incident": "{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}",
  "exception": {"type": "EXC_BAD_ACCESS", "rawCodes": [1, -2, 3.5, 4, 5, 6, 7, 8, 9, 10], "message": "secret"},
  "threads": [{"frames": [{"imageIndex": 9}]},
              {"name": "secret-thread", "frames": [{"imageIndex": 0, "imageOffset": 100}, 7]}],
  "usedImages": [{"uuid": "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d", "base": 4096, "size": -1, "name": "Wrenfield"},
                 {"uuid": "nope", "name": "/usr/lib/libsecret.dylib"}],
  "registers": {"x0": 1}
})";

TEST(IncidentsTests, AJsonReportKeepsOnlyTheAllowListedFacts) {
    auto summary = incident_summary(std::string(header) + "\n" + body);
    // Of the ten raw codes, -2 and 3.5 are dropped because they are not non-negative integers, and
    // 9 and 10 are cut off, which leaves 1, 4, 5, 6, 7 and 8. UUIDs come out in lower case with
    // dashes, whatever form the report used.
    EXPECT_EQ(summary,
              (json{{"pid", 412},
                    {"faultingThread", 1},
                    {"incident", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
                    {"slice_uuid", "abcdef01-2345-4678-9abc-def012345678"},
                    {"exceptionType", "EXC_BAD_ACCESS"},
                    {"exceptionCodes", {1, 4, 5, 6, 7, 8}},
                    {"frames",
                     {{{"imageIndex", 0}, {"imageOffset", 100}}, {{"imageIndex", nullptr}, {"imageOffset", nullptr}}}},
                    {"images",
                     {{{"uuid", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
                       {"base", 4096},
                       {"size", nullptr},
                       {"name", "Wrenfield"}},
                      {{"uuid", nullptr}, {"base", nullptr}, {"size", nullptr}, {"name", nullptr}}}}}));
}

TEST(IncidentsTests, EdgeCasesOfJsonReports) {
    // No faulting thread: frames of thread 0; an arithmetic exception is left out.
    auto one = incident_summary(
        R"({"exception":{"type":"EXC_ARITHMETIC"},"threads":[{"frames":[{"imageIndex":3,"imageOffset":4}]}]})");
    // On a non-const json, operator[] inserts null for a missing key, so the is_null checks here
    // hold for an absent key as well as for a null one. Only contains() tells the two apart.
    EXPECT_TRUE(one["faultingThread"].is_null());
    EXPECT_EQ(one["frames"].size(), 1u);
    EXPECT_FALSE(one.contains("exceptionType"));
    EXPECT_TRUE(one["images"].is_null());
    EXPECT_TRUE(one["exceptionCodes"].is_null());
    // An invalid incident in the body does not fall back to the header's.
    auto two =
        incident_summary(R"({"incident":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"} {"incident":"bad","exception":{}})");
    EXPECT_FALSE(two.contains("incident"));
    // Names of 128 bytes are dropped, 127 kept.
    auto names = incident_summary(R"({"exception":{},"usedImages":[{"name":")" + std::string(127, 'a') +
                                  R"("},{"name":")" + std::string(128, 'a') + R"("}]})");
    EXPECT_EQ(names["images"][0]["name"], std::string(127, 'a'));
    EXPECT_TRUE(names["images"][1]["name"].is_null());
    // Too deep a document is no document: the text falls back to the legacy reader.
    auto deep = incident_summary(std::string(200, '[') + std::string(200, ']'));
    EXPECT_EQ(deep, (json{{"format", "legacyCrash"}}));
    // Caps on frames and images.
    std::string frames, images;
    for (int i = 0; i < 40; ++i) frames += std::string(i ? "," : "") + R"({"imageIndex":1})";
    for (int i = 0; i < 300; ++i) images += std::string(i ? "," : "") + R"({"base":1})";
    auto big = incident_summary(R"({"exception":{},"threads":[{"frames":[)" + frames + R"(]}],"usedImages":[)" +
                                images + "]}");
    EXPECT_EQ(big["frames"].size(), 32u);
    EXPECT_EQ(big["images"].size(), 256u);
}

TEST(IncidentsTests, ALegacyTextReport) {
    auto summary = incident_summary(
        "Process:               Wrenfield [412]\n"
        "Path:                  /Applications/VelkoVPN.app/Contents/MacOS/Wrenfield\n"
        "Exception Type:        EXC_CRASH (SIGABRT)\r\n"
        "Exception Codes:       0x0000000000000001, 0x0000000000000000\n"
        "Crashed Thread:        2  Dispatch queue: secret\n");
    // Only the first word of the exception type and the leading number of the thread line are
    // kept, so the signal and the queue name are lost on purpose. The CRLF ending must not cling
    // to a value.
    EXPECT_EQ(summary, (json{{"format", "legacyCrash"},
                             {"exceptionType", "EXC_CRASH"},
                             {"exceptionCodes", {1, 0}},
                             {"faultingThread", 2}}));
    // A label with an unusable value still yields its key, as an empty list or null, while a label
    // that never occurs leaves the key out, as the empty text below shows. Codes without 0x do not
    // count.
    EXPECT_EQ(incident_summary("Exception Codes: 1, 0\nCrashed Thread: x\n"),
              (json{{"format", "legacyCrash"}, {"exceptionCodes", json::array()}, {"faultingThread", nullptr}}));
    // Codes may be parted by spaces as well as commas. 0x+1f is read as 31, and the long run of F
    // digits and 0xzz are dropped one by one without spoiling the rest.
    EXPECT_EQ(incident_summary("Exception Codes: 0x+1f 0xFFFFFFFFFFFFFFFFF 0xzz\n")["exceptionCodes"],
              json::array({31}));
    EXPECT_EQ(incident_summary(""), (json{{"format", "legacyCrash"}}));
}

class IncidentFolders : public ::testing::Test {
protected:
    platform::testing::TempFolder temp;
    // Both paths are built from temp, so temp must stay declared before them. Neither folder
    // exists until a test creates it.
    fs::path system = temp.path() / "system";
    fs::path user = temp.path() / "user";
    // Read once per test and used both for the file times and for the scan, so an age stays exact
    // however long the test runs.
    std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

    fs::path report(const fs::path& folder, const std::string& name, const std::string& text, std::int64_t age_s) {
        fs::create_directories(folder);
        auto path = folder / name;
        // The temporary stream is closed at the end of this statement. The times must be set after
        // that, since a later write would move them back to the present.
        std::ofstream(path) << text;
        struct timespec times[2] = {{now - age_s, 0}, {now - age_s, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
        return path;
    }
    json run() { return mac_incidents({system, user}, now); }
};

TEST_F(IncidentFolders, MissingOrEmptyFoldersAreNotFound) {
    EXPECT_EQ(run(), (json{{"status", "notFound"}, {"data", json::array()}}));
    fs::create_directories(system);
    report(system, "Wrenfield.ips", "{}", 0);  // no "-" after the name
    report(system, "Wrenfield-1.txt", "{}", 0);
    EXPECT_EQ(run(), (json{{"status", "notFound"}, {"data", json::array()}}));
}

TEST_F(IncidentFolders, TheFiveNewestAreReadNewestFirst) {
    for (int i = 0; i < 6; ++i) {
        // The reports alternate between the two folders and are 0, 100, 200 and so on up to 500
        // seconds old. The right order can therefore only come from sorting both folders together;
        // number 5, the oldest, is the one dropped.
        report(i % 2 ? system : user, "Sentrel-" + std::to_string(i) + ".crash", "Crashed Thread: " + std::to_string(i),
               100 * i);
    }
    auto result = run();
    EXPECT_EQ(result["status"], "truncated");
    ASSERT_EQ(result["data"].size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(result["data"][i]["faultingThread"], i);
}

TEST_F(IncidentFolders, OldLinkedAndOversizedReportsGiveNothing) {
    report(system, "Wrenfield-new.ips", "Crashed Thread: 1", 10);
    report(system, "Wrenfield-old.ips", "Crashed Thread: 2", 8 * 86400);
    auto result = run();
    EXPECT_EQ(result["status"], "collected");  // an old report is left out quietly
    EXPECT_EQ(result["data"].size(), 1u);

    auto target = report(temp.path(), "elsewhere.ips", "Crashed Thread: 3", 0);
    // The target is fresh and readable, so being a link is the only ground for leaving it out.
    // Unlike the old report, it changes the status.
    fs::create_symlink(target, system / "VelkoVPN-link.ips");
    EXPECT_EQ(run()["status"], "truncated");
    fs::remove(system / "VelkoVPN-link.ips");

    // One byte more than 2 MiB. The report from the system folder still arrives, so one refused
    // file does not stop the others.
    report(user, "vpn-plovek-big.crash", std::string(2'097'153, 'x'), 0);
    auto big = run();
    EXPECT_EQ(big["status"], "truncated");
    EXPECT_EQ(big["data"].size(), 1u);
    fs::remove(user / "vpn-plovek-big.crash");

    // The byte 0xff never occurs in valid UTF-8.
    report(user, "vpn-plovek-bad.crash", "Crashed Thread: \xff", 0);
    EXPECT_EQ(run()["status"], "truncated");
}

// Root lists every folder, so as root the case runs in a child that has
// become another user first.
TEST_F(IncidentFolders, AnUnlistableFolderShowsInTheStatus) {
    // Mode 0 denies listing to the owner too, unless that is root. The last line of the test
    // restores access so that the folder can be cleaned up.
    fs::create_directories(system);
    ::chmod(system.c_str(), 0);
    if (::geteuid() != 0) {
        EXPECT_EQ(run()["status"], "permissionDenied");
    } else {
        ::chmod(temp.path().c_str(), 0755);
        // A failed expectation in the child would not reach this process, so the child sends the
        // status text through a pipe and the checks are made here.
        int channel[2];
        ASSERT_EQ(::pipe(channel), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit on every path, so the fixture's destructor does not
        // delete the folder the parent still uses. Code 2 means the change of user failed, 3 a
        // short write.
        if (child == 0) {
            ::close(channel[0]);
            // Groups go first and the user id last, because after giving up root the process could
            // no longer change its groups.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(501, 501, 501) != 0 || ::setresuid(501, 501, 501) != 0)
                ::_exit(2);
            const std::string status = run()["status"].get<std::string>();
            ::_exit(::write(channel[1], status.data(), status.size()) == static_cast<ssize_t>(status.size()) ? 0 : 3);
        }
        ::close(channel[1]);
        std::string status;
        char buffer[64];
        // Ends when the child's write end closes. The parent had to close its own copy before this
        // loop, or read would wait forever.
        for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;) status.append(buffer, got);
        ::close(channel[0]);
        int exit = -1;
        ASSERT_EQ(::waitpid(child, &exit, 0), child);
        EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit;
        EXPECT_EQ(status, "permissionDenied");
    }
    ::chmod(system.c_str(), 0700);
}

}  // namespace
}  // namespace pindle::sources
