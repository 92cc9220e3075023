#include "desktop/diagnostics/NetworkConflicts.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fstream>

#include "desktop/diagnostics/tests/SourceTestSupport.h"
#include "platform/tests/TempFolder.h"

namespace wrenfield::network_conflicts {
namespace {

using nlohmann::json;

TEST(NetworkConflictsTests, CandidateRules) {
    std::map<std::uint32_t, std::string> processes = {
        {10, "NordVPN"},
        {11, "OpenVPNConnect.exe"},
        {12, "xray.exe.exe"},
        {13, "exe"},
        {14, "dnsmasq"},
        {15, "vpn-plovek"},
        {16, "Halvern.EXE"},
        {17, std::string(129, 'a')},
        {18, "wire\tguard"},
        {19, ""},
        {20, "sing-box"},
        {21, "unrelated"},
        {22, "xray"},
        {99, "clash"},
        {23, "bad\xc2\x85name"},
    };
    std::set<std::uint32_t> listeners = {14, 15, 16, 17, 18, 19, 20, 23, 1000};
    auto list = candidates(processes, listeners, 99);
    std::vector<Candidate> expected = {
        {"", "", 19, "dnsListener"},
        {"dnsmasq", "dnsmasq", 14, "dnsListener"},
        {"sing-box", "sing-box", 20, "dnsListener"},
        {"NordVPN", "NordVPN", 10, "runningApp"},
        {"OpenVPN", "OpenVPNConnect.exe", 11, "runningApp"},
        {"Xray", "xray", 22, "runningApp"},
    };
    EXPECT_EQ(list, expected);
    EXPECT_EQ(list[4].toJson(),
              (json{{"evidence", "runningApp"}, {"name", "OpenVPN"}, {"pid", 11}, {"process", "OpenVPNConnect.exe"}}));
}

TEST(NetworkConflictsTests, SixAtMostInTheirOrder) {
    std::map<std::uint32_t, std::string> processes = {{7, "openvpn"}, {3, "openvpn"}, {5, "xray"},   {4, "clash"},
                                                      {9, "v2ray"},   {8, "mihomo"},  {6, "nextdns"}};
    auto list = candidates(processes, {6}, 1);
    ASSERT_EQ(list.size(), 6u);
    std::vector<std::pair<std::string, std::uint32_t>> got;
    for (const auto& c : list) got.emplace_back(c.name, c.pid);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint32_t>>{{"NextDNS", 6},
                                                                       {"Clash / Mihomo", 4},
                                                                       {"Clash / Mihomo", 8},
                                                                       {"OpenVPN", 3},
                                                                       {"OpenVPN", 7},
                                                                       {"V2Ray", 9}}));
}

TEST(NetworkConflictsTests, ListenerLines) {
    std::string output =
        "p100\nf5\nn*:53\n"
        "p200\nn127.0.0.1:53\r\n"
        "p300\nn10.0.0.2:5353\n"
        "p400\nn192.0.2.10:50000->203.0.113.5:53\n"
        "pnot-a-number\nn*:53\n"
        "p+500\nn[::1]:53\n"
        "p4294967296\nn*:53\n"
        "n:53\n"
        "p600\nn53\n"
        "x700\nn*:53\n";
    // "x700" is no process line, so the last name still belongs to 600.
    EXPECT_EQ(parse_listeners(output), (std::set<std::uint32_t>{100, 200, 500, 600}));
    EXPECT_EQ(parse_listeners("n*:53\n"), (std::set<std::uint32_t>{}));
}

TEST(NetworkConflictsTests, TheCachedScanStartsNoSecondChild) {
    ::platform::testing::TempFolder folder;
    auto count = folder / "runs";
    pindle::testing::script(folder / "tools" / "usr" / "bin", "lsof",
                            "echo run >> '" + count.string() + "'\nprintf 'p42\\nn*:53\\n'");
    pindle::testing::ToolRoot root(folder / "tools");
    auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    Scanner scanner(Scanner::Sources{[] {
                                         return std::map<std::uint32_t, std::string>{{42, "dnscrypt-proxy"}};
                                     },
                                     platform::dns_listeners, [&] { return now; }});
    auto runs = [&] {
        std::ifstream in(count);
        return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
    };
    std::vector<Candidate> expected = {{"DNSCrypt", "dnscrypt-proxy", 42, "dnsListener"}};
    EXPECT_EQ(scanner.scan(), expected);
    now += std::chrono::seconds(10);
    EXPECT_EQ(scanner.scan(), expected);
    now -= std::chrono::seconds(60);  // the clock reads earlier than the scan: still cached
    EXPECT_EQ(scanner.scan(), expected);
    EXPECT_EQ(runs(), 1);
    now += std::chrono::seconds(80);
    scanner.scan();
    EXPECT_EQ(runs(), 2);
}

TEST(NetworkConflictsTests, ASlowOrFloodingLsofIsCutShort) {
    ::platform::testing::TempFolder folder;
    auto tools = folder / "tools" / "usr" / "bin";
    {
        pindle::testing::script(tools, "lsof", "printf 'p7\\nn*:53\\n'; exec sleep 30");
        pindle::testing::ToolRoot root(folder / "tools");
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(platform::dns_listeners(), (std::set<std::uint32_t>{7}));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    }
    {
        // The first 32,768 bytes count, a line cut at the boundary included.
        std::string head = "p8\n" + std::string(32'768 - 12, 'f') + "\np9\nn*:53";
        std::ofstream(folder / "out") << head << "\np10\nn*:53\n";
        pindle::testing::script(tools, "lsof", "cat '" + (folder / "out").string() + "'; yes");
        pindle::testing::ToolRoot root(folder / "tools");
        EXPECT_EQ(platform::dns_listeners(), (std::set<std::uint32_t>{9}));
    }
    {
        pindle::testing::ToolRoot root(folder / "nothing");
        std::filesystem::remove(tools / "lsof");
        // Falls back to the machine's lsof, which may or may not find anything: it must not throw.
        (void)platform::dns_listeners();
    }
}

TEST(NetworkConflictsTests, TheRealProcessTableHoldsThisProcess) {
    auto names = process_names();
    auto self = names.find(static_cast<std::uint32_t>(::getpid()));
    ASSERT_NE(self, names.end());
    EXPECT_EQ(self->second, "pindle_tests");
    EXPECT_TRUE(candidates(names, {static_cast<std::uint32_t>(::getpid())}, ::getpid()).size() <= max_candidates);
}

// A daemon of root's, seen by a user who may not read its executable.
TEST(NetworkConflictsTests, AUserFindsRootsDnsAndVpnDaemons) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a root daemon and to become another user";
    ::platform::testing::TempFolder folder;
    ::chmod(folder.path().c_str(), 0755);
    std::vector<pid_t> daemons;
    for (const char* name : {"dnsmasq", "openvpn"}) {
        auto program = folder.path() / name;
        std::filesystem::copy_file("/bin/sleep", program);
        ::chmod(program.c_str(), 0700);  // root's alone, as a daemon's would be
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::execl(program.c_str(), name, "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        daemons.push_back(pid);
    }
    // The exec is done once the kernel names the process after the program.
    for (pid_t pid : daemons) {
        std::string comm;
        while (comm != "dnsmasq" && comm != "openvpn") {
            ASSERT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the daemon did not start";
            std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> comm;
            std::this_thread::yield();
        }
    }
    pid_t scan = ::fork();
    ASSERT_GE(scan, 0);
    if (scan == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
        auto names = process_names();
        auto list = candidates(names, {}, static_cast<std::uint32_t>(::getpid()));
        int missing = 0;
        for (std::size_t i = 0; i < daemons.size(); ++i) {
            Candidate want{i == 0 ? "dnsmasq" : "OpenVPN", i == 0 ? "dnsmasq" : "openvpn",
                           static_cast<std::uint32_t>(daemons[i]), "runningApp"};
            if (std::find(list.begin(), list.end(), want) == list.end()) missing |= 1 << i;
        }
        ::_exit(missing);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(scan, &status, 0), scan);
    for (pid_t pid : daemons) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bit 0: dnsmasq not found, bit 1: openvpn not found";
}

}  // namespace
}  // namespace wrenfield::network_conflicts
