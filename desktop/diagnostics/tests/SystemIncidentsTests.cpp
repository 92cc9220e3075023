// What Linux records of a crash of the product's processes, as the
// "os-incidents" source reads it: systemd-coredump's records through
// coredumpctl (a recording program in its place, since this machine has no
// systemd-coredump) and apport's reports in a crash folder of the test's own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "desktop/diagnostics/Incidents.h"
#include "platform/AtomicFile.h"
#include "platform/tests/TempFolder.h"

namespace pindle::sources {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

json record(const std::string& exe, std::int64_t time_s, json pid = 7, json sig = 11, json uid = 1000) {
    return {{"time", time_s * 1'000'000 + 123},
            {"pid", pid},
            {"uid", uid},
            {"gid", 1000},
            {"sig", sig},
            {"corefile", "present"},
            {"exe", exe},
            {"size", 4096}};
}

TEST(SystemIncidents, CoredumpRecordsKeepOnlyTheProductsNameAndNumbers) {
    const auto now = nowSeconds();
    json records = json::array({
        record("/opt/velko/Contents/Resources/Helper/Sentrel", now - 10, 77, 6),
        record("/usr/bin/bash", now - 5),                      // another program
        record("/home/me/Sentrel/tool", now - 5),              // the name is a folder, not the program
        record("/opt/velko/Sentrel-evil", now - 5),            // a name that only starts like one
        record("/opt/velko/Wrenfield", now - 8 * 86400),       // older than 7 days
        record("/opt/velko/vpn-plovek", now - 20, -1, 300),    // numbers out of range become null
        record("/opt/velko/Wrenfield", now - 3, 8, 11, 1001),  // another user's
        record("/opt/velko/Wrenfield", now - 3, 8, 11, nullptr),
        {{"time", "soon"}, {"exe", "/opt/velko/Wrenfield"}},
        "not a record",
    });
    bool more = false;
    auto found = coredump_incidents(records.dump(), now, 1000, more);
    EXPECT_FALSE(more);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].summary, (json{{"format", "coredump"}, {"process", "Sentrel"}, {"pid", 77}, {"signal", 6}}));
    EXPECT_EQ(found[0].time_seconds, now - 10);
    EXPECT_EQ(found[1].summary,
              (json{{"format", "coredump"}, {"process", "vpn-plovek"}, {"pid", nullptr}, {"signal", nullptr}}));
    EXPECT_EQ(found[0].summary.dump().find("/opt"), std::string::npos);

    // Seven records: the five newest, newest first, and more were there.
    json many = json::array();
    for (int i = 0; i < 7; ++i) many.push_back(record("/usr/lib/Wrenfield", now - 100 + i, i));
    found = coredump_incidents(many.dump(), now, 1000, more);
    EXPECT_TRUE(more);
    ASSERT_EQ(found.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(found[std::size_t(i)].summary["pid"], 6 - i);

    for (const std::string& junk : {std::string("No coredumps found.\n"), std::string("{\"exe\":\"/x/Sentrel\"}"),
                                    std::string(200, '[') + std::string(200, ']'), std::string("\xff\xfe[]")}) {
        bool any = false;
        EXPECT_TRUE(coredump_incidents(junk, now, 1000, any).empty()) << junk.substr(0, 40);
        EXPECT_FALSE(any);
    }
}

const std::string apportHeader =
    "ProblemType: Crash\n"
    "Architecture: amd64\n"
    "Date: Tue Dec 29 01:02:03 2026\n"
    "ExecutablePath: /opt/velko/Contents/Resources/Helper/Sentrel\n"
    "ProcCmdline: /opt/velko/Sentrel --secret-token abc\n"
    "ProcEnviron:\n"
    " HOME=/home/me\n"
    " ExecutablePath: /usr/bin/other\n"
    "Signal: 11\n"
    "UserGroups: me\n";

TEST(SystemIncidents, AnApportHeaderKeepsTheProblemTheProgramAndTheSignal) {
    EXPECT_EQ(apport_summary(apportHeader + "CoreDump: base64\n H4sICAAAAAAC/0NvcmVEdW1wAA==\n"),
              (json{{"format", "apportCrash"}, {"process", "Sentrel"}, {"signal", 11}}));
    struct Case {
        std::string text;
        std::optional<json> expected;
    };
    const Case cases[] = {
        {"ProblemType: KernelOops\nExecutablePath: /x/Sentrel\n", std::nullopt},
        {"ProblemType: Crash\nExecutablePath: /usr/bin/python3\nSignal: 6\n", std::nullopt},
        {"ProblemType: Crash\nSignal: 6\n", std::nullopt},
        {"ProblemType: Crash\r\nExecutablePath: /x/Wrenfield\r\nSignal: eleven\r\n",
         json{{"format", "apportCrash"}, {"process", "Wrenfield"}, {"signal", nullptr}}},
        // What follows the core is no header, however it reads.
        {"ProblemType: Crash\nCoreDump: base64\nExecutablePath: /x/Sentrel\n", std::nullopt},
        {"ProblemType: Crash\nExecutablePath: /x/VelkoVPN\nSignal: 99999999999999999999999\n",
         json{{"format", "apportCrash"}, {"process", "VelkoVPN"}, {"signal", nullptr}}},
    };
    for (const auto& item : cases) EXPECT_EQ(apport_summary(item.text), item.expected) << item.text;
}

class CrashFolders : public ::testing::Test {
protected:
    platform::testing::TempFolder temp;
    fs::path crash = temp.path() / "crash";
    fs::path tool = temp.path() / "coredumpctl";
    std::int64_t now = nowSeconds();

    SystemIncidentPlaces places() const { return {{temp.path() / "none"}, crash, tool}; }
    json run() const { return os_incidents(places(), now); }

    fs::path report(const std::string& name, const std::string& text, std::int64_t age_s = 0) {
        fs::create_directories(crash);
        auto path = crash / name;
        std::ofstream(path, std::ios::binary) << text;
        struct timespec times[2] = {{now - age_s, 0}, {now - age_s, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
        return path;
    }
    // A coredumpctl in its place: records its arguments, prints `output` and
    // exits with `status` (after `pause` seconds).
    void coredumpctl(const std::string& output, int status = 0, int pause = 0) {
        platform::writeFileAtomically(temp.path() / "records.json", output, 0644);
        std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >'" +
                             (temp.path() / "arguments").string() + "'\n";
        if (pause > 0) script += "exec /bin/sleep " + std::to_string(pause) + "\n";
        script += "/bin/cat '" + (temp.path() / "records.json").string() + "'\nexit " + std::to_string(status) + "\n";
        platform::writeFileAtomically(tool, script, 0755);
    }
    std::string crashName(const std::string& program) const {
        return "_opt_velko_" + program + "." + std::to_string(::geteuid()) + ".crash";
    }
};

TEST_F(CrashFolders, NothingRecordedIsNotFound) {
    EXPECT_EQ(run(), (json{{"status", "notFound"}, {"data", json::array()}}));
    coredumpctl("No coredumps found.\n", 1);
    fs::create_directories(crash);
    EXPECT_EQ(run(), (json{{"status", "notFound"}, {"data", json::array()}}));
}

TEST_F(CrashFolders, BothRecordsAreReadNewestFirstWithExactArguments) {
    report(crashName("Sentrel"), apportHeader + "CoreDump: base64\n AAAA\n", 30);
    // This user's crash counts (and root's, the helper's).
    coredumpctl(json::array({record("/opt/velko/Wrenfield", now - 10, 5, 6, ::geteuid()),
                             record("/opt/velko/Sentrel", now - 40, 9, 6, ::geteuid() + 1)})
                    .dump());
    auto result = run();
    EXPECT_EQ(result["status"], "collected");
    ASSERT_EQ(result["data"].size(), 2u) << result.dump();
    EXPECT_EQ(result["data"][0]["format"], "coredump");
    EXPECT_EQ(result["data"][1], (json{{"format", "apportCrash"}, {"process", "Sentrel"}, {"signal", 11}}));
    EXPECT_EQ(platform::readFile(temp.path() / "arguments"),
              "--json=short\n--no-pager\n--quiet\n--since=@" + std::to_string(now - 604'800) + "\nlist\n");
    EXPECT_EQ(result.dump().find("secret"), std::string::npos);
    EXPECT_EQ(result.dump().find("/opt"), std::string::npos);
}

TEST_F(CrashFolders, HugeLinkedJunkAndOthersReportsAreBoundedAndRefused) {
    // A 1 GiB report (its core) is read no further than its header.
    auto big = report(crashName("Wrenfield"), apportHeader + "CoreDump: base64\n");
    ASSERT_EQ(::truncate(big.c_str(), off_t(1) << 30), 0);
    auto result = run();
    EXPECT_EQ(result["status"], "collected");
    ASSERT_EQ(result["data"].size(), 1u);
    fs::remove(big);

    // A name of the product whose header names another program, another
    // program's name, and an old report are left out quietly.
    report(crashName("Sentrel"), "ProblemType: Crash\nExecutablePath: /usr/bin/bash\n");
    report("_usr_bin_bash.0.crash", apportHeader);
    report("_opt_Sentrel.x.crash", apportHeader);
    report(crashName("vpn-plovek"), apportHeader, 8 * 86400);
    EXPECT_EQ(run()["status"], "notFound");

    // A link and binary junk are refused and say so.
    auto elsewhere = temp.path() / "elsewhere";
    std::ofstream(elsewhere) << apportHeader;
    fs::create_symlink(elsewhere, crash / ("_x_VelkoVPN." + std::to_string(::geteuid()) + ".crash"));
    EXPECT_EQ(run()["status"], "truncated");
    fs::remove(crash / ("_x_VelkoVPN." + std::to_string(::geteuid()) + ".crash"));
    report("_y_Sentrel.0.crash", "ProblemType: Crash\nExecutablePath: /x/Sentrel\xff\xfe\x00\x01\n");
    EXPECT_EQ(run()["status"], "truncated");
    fs::remove(crash / "_y_Sentrel.0.crash");

    // Another user's crash is none of this user's diagnostics.
    if (::geteuid() == 0) {
        auto theirs = report("_z_Sentrel.4242.crash", apportHeader);
        ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
        EXPECT_EQ(run()["status"], "notFound");
    }
}

TEST_F(CrashFolders, ASlowOrTalkativeCoredumpctlIsCutOff) {
    coredumpctl("[]", 0, 30);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run()["status"], "truncated");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));

    json many = json::array();
    for (int i = 0; i < 6000; ++i) many.push_back(record("/opt/velko/Sentrel", now - 1, i, std::string(200, 'x')));
    coredumpctl(many.dump());
    EXPECT_EQ(run()["status"], "truncated");
}

}  // namespace
}  // namespace pindle::sources
