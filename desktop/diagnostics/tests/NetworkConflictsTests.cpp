/*
 * Checks the search for other VPN and DNS programs that may get in the way. Process names come
 * from the process table, and the owners of port 53 from lsof output or the kernel's socket
 * tables; candidates() joins them into one short, sorted list, and Scanner caches that list for a
 * while. The first tests feed fixed text and tables to the parsers and to candidates(). The later
 * ones run the real path with a scripted lsof, or with forked processes that give up root, and
 * those report back through exit codes, since a failed expectation in a child would be lost.
 */
#include "desktop/diagnostics/NetworkConflicts.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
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
    // Just one .exe is stripped, so OpenVPNConnect.exe is known but xray.exe.exe is not. Names
    // with control characters are dropped, both the tab and the two-byte U+0085, and so is the one
    // of 129 bytes. Processes 15 and 16 are left out although they listen.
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
    // Process 1000 listens but has no name in the table, so it yields nothing. The 99 passed below
    // is the scanning process itself, which is why clash is missing from the result.
    std::set<std::uint32_t> listeners = {14, 15, 16, 17, 18, 19, 20, 23, 1000};
    auto list = candidates(processes, listeners, 99);
    // Listeners come before running apps, and each group is sorted by name. An unknown program
    // such as 21 is listed only if it listens.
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
    // Seven processes match. The listener leads, the rest are ordered by name and then by pid, so
    // Clash / Mihomo 4 comes before 8, and Xray, last by name, falls to the cap of six.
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
    // A p line names a process and the n lines after it are its sockets. 300 is out because its
    // port is 5353, and 400 because its 53 is on the remote side of the arrow. A bad p line must
    // clear the current process, or the socket after pnot-a-number would be counted for 400.
    // 4294967296 is one more than 32 bits hold.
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
    // A socket line before any process line has no owner and is ignored.
    EXPECT_EQ(parse_listeners("n*:53\n"), (std::set<std::uint32_t>{}));
}

TEST(NetworkConflictsTests, SocketTableLines) {
    std::string tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:0035 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1001 1 0\n"
        "   1: 3500007F:0035 00000000:0000 0A 00000000:00000000 00:00000000 00000000   101        0 1002 1 0\n"
        "   2: 0100007F:0035 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 1003 1 0\n"
        "   3: 00000000:14E9 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1004 1 0\n"
        "   4: 0100007F:0035 00000000:0000 0A 00000000:00000000 00:00000000 00000000   abc        0 1005 1 0\n"
        "   5: 0100007G:0035 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1006 1 0\n"
        "   6: 0100007F:0035 00000000:0000 0A\n";
    // The table gives the user id and the inode but neither a pid nor a user name, so those two
    // stay unset at this stage.
    std::vector<PortListener> expected = {{"127.0.0.1:53", 0, 1001, std::nullopt, ""},
                                          {"127.0.0.53:53", 101, 1002, std::nullopt, ""}};
    EXPECT_EQ(parse_socket_table(tcp, true), expected);
    // UDP has no listening state: every socket bound to port 53 serves it.
    std::string udp6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
        "   7: 00000000000000000000000001000000:0035 00000000000000000000000000000000:0000 07 00000000:00000000 "
        "00:00000000 00000000   998        0 2001 2 0 0\n"
        "   8: 00000000000000000000000000000000:0035 00000000000000000000000000000000:0000 01 00000000:00000000 "
        "00:00000000 00000000     0        0 2002 2 0 0\n";
    // An IPv6 address is four 32-bit words, each with its bytes swapped, so the final word
    // 01000000 makes ::1. Both states, 07 and 01, are accepted here because the second argument is
    // false.
    EXPECT_EQ(parse_socket_table(udp6, false), (std::vector<PortListener>{{"[::1]:53", 998, 2001, std::nullopt, ""},
                                                                          {"[::]:53", 0, 2002, std::nullopt, ""}}));
    EXPECT_TRUE(parse_socket_table("", false).empty());
}

TEST(NetworkConflictsTests, ASocketWhoseProcessIsUnknownIsNamedByItsAddress) {
    // Sockets 1 and 2 share an address and merge into one candidate. The one with pid 77 is not
    // named by its address, because its process is known.
    std::vector<PortListener> sockets = {
        {"0.0.0.0:53", 0, 1, std::nullopt, "root"},     {"0.0.0.0:53", 0, 2, std::nullopt, "root"},
        {"[::]:53", 0, 3, std::nullopt, "root"},        {"127.0.0.53:53", 101, 4, std::nullopt, "systemd-resolve"},
        {"127.0.0.54:53", 101, 5, std::nullopt, "x"},   {"172.31.254.2:53", 0, 6, std::nullopt, "root"},
        {"[fd7e:7665:6c6b:6fff::2]:53", 0, 7, {}, "r"}, {"192.0.2.1:53", 0, 8, 77, "root"},
    };
    auto list = candidates({{10, "NordVPN"}}, {}, 1, sockets);
    // With no process to name, the address becomes the name, the owning user stands in the process
    // field and the pid is 0.
    std::vector<Candidate> expected = {{"0.0.0.0:53", "root", 0, "dnsListener"},
                                       {"[::]:53", "root", 0, "dnsListener"},
                                       {"NordVPN", "NordVPN", 10, "runningApp"}};
    EXPECT_EQ(list, expected);
    // lsof's view leaves the system resolver's stub out the same way.
    EXPECT_EQ(parse_listeners("p5\nn127.0.0.53:53\np6\nn127.0.0.54:53\np7\nn127.0.0.1:53\n"),
              (std::set<std::uint32_t>{7}));
}

// A DNS server of root's under a name the scan does not know, on ports of
// both protocols, beside systemd-resolved's stub: a user's scan finds the
// server by its socket, and root's scan by its process as well.
TEST(NetworkConflictsTests, AUserFindsRootsUnknownDnsListenerByItsSocket) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and to become another user";
    pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        // The namespace is entered in a child, so the test process keeps its own network and port
        // 53 of the machine is not touched. Codes from 77 up mean the set-up failed; 1 to 4 are
        // verdicts.
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
        // A new network namespace starts with its loopback interface down, and the binds below
        // need its addresses.
        if (std::system("/usr/sbin/ip link set lo up") != 0) ::_exit(78);
        std::vector<int> held;
        // Binds one socket and keeps its descriptor in held, so that it stays open for as long as
        // the server lives. TCP must also listen, since only listening TCP sockets count.
        auto bound = [&held](int type, const char* address) {
            int fd = ::socket(AF_INET, type, 0);
            sockaddr_in where{};
            where.sin_family = AF_INET;
            where.sin_port = htons(53);
            ::inet_pton(AF_INET, address, &where.sin_addr);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) ::_exit(79);
            if (type == SOCK_STREAM && ::listen(fd, 4) != 0) ::_exit(79);
            held.push_back(fd);
        };
        bound(SOCK_DGRAM, "127.0.0.1");
        bound(SOCK_STREAM, "127.0.0.1");
        bound(SOCK_DGRAM, "127.0.0.53");
        // Taken before the second fork, so it is the server's pid.
        std::uint32_t self = static_cast<std::uint32_t>(::getpid());
        pid_t user = ::fork();
        if (user < 0) ::_exit(80);
        if (user == 0) {
            // Only the server holds them, as a daemon would.
            for (int fd : held) ::close(fd);
            // The user id goes last, because without root the groups could no longer be changed.
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
            // Other processes of the machine may be candidates too: the
            // process table is not the namespace's.
            auto list = Scanner().scan();
            // This user cannot read root's descriptors, so the pid is 0 and the socket's owner,
            // root, is named instead. The UDP and TCP sockets share the address, so exactly one
            // candidate must match.
            Candidate want{"127.0.0.1:53", "root", 0, "dnsListener"};
            int found = 0;
            for (const auto& candidate : list) {
                if (candidate == want) ++found;
                if (candidate.name.starts_with("127.0.0.53")) ::_exit(4);
            }
            ::_exit(found == 1 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(user, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 81);
        // Root reads every process's descriptors: the socket's process is
        // known, and it is this one, which the scan never names.
        for (const auto& socket : platform::port_listeners())
            if (socket.pid != self) ::_exit(2);
        ::_exit(platform::port_listeners().size() == 2 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(server, &status, 0), server);
    ASSERT_TRUE(WIFEXITED(status));
    // Where the machine does not permit a new namespace, the test is skipped rather than failed.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace";
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: not found by the user's scan, 2: a socket of another process, 3: not both sockets, 4: the stub named";
}

TEST(NetworkConflictsTests, TheCachedScanStartsNoSecondChild) {
    ::platform::testing::TempFolder folder;
    auto count = folder / "runs";
    // This lsof adds a line to the file at each start, so runs() counts the real child processes
    // and not just the calls to scan().
    pindle::testing::script(folder / "tools" / "usr" / "bin", "lsof",
                            "echo run >> '" + count.string() + "'\nprintf 'p42\\nn*:53\\n'");
    pindle::testing::ToolRoot root(folder / "tools");
    // An hour past the clock's zero leaves room to step backwards below.
    auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    // Only the process table and the clock are faked; the listeners still come from running the
    // tool. The clock lambda holds now by reference, so changing the variable moves the scanner's
    // time.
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
    // Counted from the first scan, the clock has read 10 and then -50 seconds and now reads 10 -
    // 60 + 80 = 30, by which age the cached list has expired.
    now += std::chrono::seconds(80);
    scanner.scan();
    EXPECT_EQ(runs(), 2);
}

TEST(NetworkConflictsTests, ASlowOrFloodingLsofIsCutShort) {
    ::platform::testing::TempFolder folder;
    auto tools = folder / "tools" / "usr" / "bin";
    {
        // The complete lines printed before the cut must still count. With exec, sleep takes the
        // place of the shell, so ending that one process ends the whole tool.
        pindle::testing::script(tools, "lsof", "printf 'p7\\nn*:53\\n'; exec sleep 30");
        pindle::testing::ToolRoot root(folder / "tools");
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(platform::dns_listeners(), (std::set<std::uint32_t>{7}));
        // Well below the tool's 30 seconds, so passing proves that the call did not wait for it to
        // finish.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    }
    {
        // The first 32,768 bytes count, a line cut at the boundary included.
        std::string head = "p8\n" + std::string(32'768 - 12, 'f') + "\np9\nn*:53";
        std::ofstream(folder / "out") << head << "\np10\nn*:53\n";
        // yes never stops writing, so the reader itself has to end the child once it has enough.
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
    // This is the name of the test executable, so renaming that target means changing this line.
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
        // A copy of sleep under the daemon's file name is enough, because the scan goes by process
        // names.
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
            // Zero means the child is still running. If the exec failed, the child has exited with
            // 127 and this ends a loop that would otherwise never finish.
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
        // The listener set is empty, so both daemons must be found by name alone, as running apps.
        auto list = candidates(names, {}, static_cast<std::uint32_t>(::getpid()));
        int missing = 0;
        for (std::size_t i = 0; i < daemons.size(); ++i) {
            Candidate want{i == 0 ? "dnsmasq" : "OpenVPN", i == 0 ? "dnsmasq" : "openvpn",
                           static_cast<std::uint32_t>(daemons[i]), "runningApp"};
            // One bit per daemon, so an exit code of 3 means that neither was found.
            if (std::find(list.begin(), list.end(), want) == list.end()) missing |= 1 << i;
        }
        ::_exit(missing);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(scan, &status, 0), scan);
    // The daemons are stopped before the scan's verdict is checked, so a failed scan does not
    // leave them running for the rest of their 60 seconds.
    for (pid_t pid : daemons) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bit 0: dnsmasq not found, bit 1: openvpn not found";
}

}  // namespace
}  // namespace wrenfield::network_conflicts
