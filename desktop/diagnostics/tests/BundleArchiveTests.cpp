// Bundle::write, checked on the real archive file read back independently.
#include "desktop/diagnostics/Bundle.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <system_error>

#include "desktop/diagnostics/EgressRecord.h"
#include "desktop/diagnostics/tests/ArchiveReader.h"
#include "desktop/diagnostics/tests/SourceTestSupport.h"
#include "platform/AtomicFile.h"
#include "platform/tests/TempFolder.h"

namespace pindle {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_back;
using testing::slurp;

#if defined(__x86_64__)
constexpr const char* arch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* arch = "aarch64";
#else
constexpr const char* arch = "unknown";
#endif

// The fixed end of summary.txt, compared byte for byte. Its leading line feed makes the blank line
// after the section before it.
const std::string closing =
    "\n"
    "connection-attempts.json groups retained Windows attempts and names the last observed boundary. Missing "
    "evidence does not prove a filter or gateway fault.\n"
    "A missing clean exit is uncleanExitUnknown, not proof of a crash. Missing OS evidence does not rule out a "
    "crash.\n"
    "Includes account/device identifiers and network configuration. No credentials, profiles, browsing traffic, raw "
    "memory dumps or support-message text.\n"
    "Attach this ZIP to support yourself. Expanded evidence is not uploaded automatically. Delete the ZIP when no "
    "longer needed.\n";

// Keeps the archive order, which the map from contents loses.
std::vector<std::string> names(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.first);
    return out;
}

// Indexing the result with a name that is not in the archive adds an empty string, so an absent
// entry looks like an empty one. Tests for absence use count instead.
std::map<std::string, std::string> contents(const fs::path& file) {
    std::map<std::string, std::string> out;
    for (auto& [name, content] : read_back(slurp(file))) out[name] = content;
    return out;
}

// Directory order is unspecified, so the result is compared only where at most one name is
// expected.
std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
    return out;
}

TEST(BundleArchiveTests, AMinimalBundleGivesTheSixEntriesExactly) {
    // Guards the literal itself: a slip while rewrapping its pieces would change the length.
    ASSERT_EQ(closing.size(), 542u);
    platform::testing::TempFolder folder;
    Bundle bundle;
    bundle.collection["routes"] = json{{"status", "collected"}};
    bundle.generated_at_ms = 1'700'000'000'123;
    auto target = folder / "export.zip";
    // A known umask makes the mode check below meaningful: a file created with 0666 would come out
    // as 0644 and fail it. The old value is put back before any assertion can leave the test.
    mode_t previous = ::umask(022);
    json result = std::move(bundle).write(target);
    ::umask(previous);
    EXPECT_EQ(result, (json{{"status", "saved"}}));

    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    std::string bytes = slurp(target);
    // The same bytes are read in two ways: header fields straight from the central directory,
    // contents through libzip.
    auto central = testing::parse_central(bytes);
    auto entries = read_back(bytes);
    // With no files in the bundle, the entries derived from its state and collection are still
    // written, and no connection-attempts.json is.
    EXPECT_EQ(names(entries), (std::vector<std::string>{"status.json", "configuration-summary.json", "timeline.jsonl",
                                                        "manifest.json", "report.json", "summary.txt"}));
    ASSERT_EQ(central.entries.size(), entries.size());
    EXPECT_EQ(central.comment_length, 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = central.entries[i];
        // Method 0 means stored without compression, so an entry takes its full size in the
        // archive.
        EXPECT_EQ(e.method, 0);
        // A DOS date packs year - 1980, month and day as 0 << 9 | 1 << 5 | 1 = 0x21, which is 1
        // January 1980. With time 0 the headers do not depend on when the export ran.
        EXPECT_EQ(e.date, 0x21);
        EXPECT_EQ(e.time, 0);
        // Host 3 is Unix, which tells readers to take the upper 16 bits of the external attributes
        // as a file mode: here a regular file with 0600.
        EXPECT_EQ(e.made_by >> 8, 3);
        EXPECT_EQ(e.external, 0100600u << 16);
        // Bit 11 marks a UTF-8 name and stays clear for these ASCII names.
        EXPECT_EQ(e.flags & 0x0800, 0);
        EXPECT_EQ(e.crc, testing::crc32(entries[i].second));
    }
    auto files = contents(target);
    EXPECT_EQ(files["status.json"],
              "{\n  \"observedAtMs\": 1700000000123,\n  \"scope\": \"last app observation; not an active connectivity "
              "test\",\n  \"state\": {}\n}");
    EXPECT_EQ(files["configuration-summary.json"],
              "{\n  \"autoConnect\": null,\n  \"desiredConnected\": null,\n  \"setupComplete\": null\n}");
    EXPECT_EQ(files["timeline.jsonl"], "");
    json manifest = json::parse(files["manifest.json"]);
    EXPECT_EQ(manifest, (json{{"appVersion", "0.4.5"},
                              {"architecture", arch},
                              {"collection", {{"routes", {{"status", "collected"}}}}},
                              {"generatedAtMs", 1'700'000'000'123},
                              {"maxBytesPerComponent", 2097152},
                              {"maxBytesTotal", 10485760},
                              {"partial", false},
                              {"platform", "macos"},
                              {"schemaVersion", 2},
                              {"windowHours", 72}}));
    // Parsing and dumping again must give the same bytes, which fixes the two-space indent and the
    // sorted keys.
    EXPECT_EQ(files["manifest.json"], manifest.dump(2));
    // report.json is the manifest with the state added, so a large state counts in both
    // status.json and report.json.
    json report = manifest;
    report["state"] = json::object();
    EXPECT_EQ(files["report.json"], report.dump(2));
    EXPECT_EQ(files["summary.txt"], std::string("VelkoVPN diagnostic export\nVersion: 0.4.5 / macos / ") + arch +
                                        "\nCollection: complete\nroutes: collected\n" + closing);
}

TEST(BundleArchiveTests, ABundleFromCollectIsPartial) {
    platform::testing::TempFolder folder;
    pindle::testing::ToolRoot root(folder.path() / "no-tools");
    const char* saved = std::getenv("HOME");
    // setenv may invalidate the pointer from getenv, so the value is copied first.
    std::string keep = saved ? saved : "";
    ::setenv("HOME", folder.path().c_str(), 1);
    // HOME points at the temporary folder here, which keeps the user's own files out of the
    // bundle.
    auto bundle = Bundle::collect();
    if (saved) ::setenv("HOME", keep.c_str(), 1);
    // The bytes c3 a9 are one UTF-8 character. This is the one entry name that must carry the
    // UTF-8 flag checked at the end.
    bundle.files.emplace_back("notes-\xc3\xa9.txt", "n");
    auto target = folder / "export.zip";
    EXPECT_EQ(std::move(bundle).write(target), (json{{"status", "partial"}}));
    std::string bytes = slurp(target);
    auto files = contents(target);
    std::string summary = files["summary.txt"];
    EXPECT_NE(summary.find("\nCollection: partial (see manifest.json)\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\nhelper: unavailable\n"), std::string::npos);
    // Without attempts both the summary section and connection-attempts.json are left out.
    EXPECT_EQ(summary.find("Latest connection outcome"), std::string::npos);
    EXPECT_EQ(files.count("connection-attempts.json"), 0u);
    EXPECT_EQ(json::parse(files["manifest.json"])["partial"], true);
    for (const auto& e : testing::parse_central(bytes).entries)
        EXPECT_EQ((e.flags & 0x0800) != 0, e.name == "notes-\xc3\xa9.txt") << e.name;
}

// The helper only logs a failed egress-guard step; the summary says it.
TEST(BundleArchiveTests, TheSummarySaysWhenTheEgressGuardIsNotInForce) {
    platform::testing::TempFolder folder;
    // Each call writes to the same target, so the second archive replaces the first.
    auto summaryFor = [&](const json& guard) {
        Bundle bundle;
        bundle.collection["firewall"] = json{{"status", "unavailable"}, {"egressGuard", guard}};
        auto target = folder / "export.zip";
        std::move(bundle).write(target);
        return contents(target)["summary.txt"];
    };
    EXPECT_NE(summaryFor({{"state", "notInForce"}, {"code", "pfGuardFailed"}})
                  .find("\nEgress guard: NOT IN FORCE, traffic around the tunnel is not blocked (pfGuardFailed)\n"),
              std::string::npos);
    // The line feed straight after inForce matters: the code is printed only when the guard is not
    // in force.
    EXPECT_NE(summaryFor({{"state", "inForce"}, {"code", "pfGuardEnabled"}}).find("\nEgress guard: inForce\n"),
              std::string::npos);
}

// "notFound" alone keeps an export complete, but not when it is every
// system source's word: such an export holds no fact of the machine.
TEST(BundleArchiveTests, AnExportWhereNoSystemSourceCollectedIsPartial) {
    platform::testing::TempFolder folder;
    // The argument names the one source to mark as collected. An empty string matches none of
    // them, so all eleven are notFound.
    auto write = [&](const char* collected) {
        Bundle bundle;
        for (const char* name : {"interfaces", "routes", "dns", "proxy", "reachability", "networkExtensions",
                                 "environment", "service", "os-incidents", "firewall", "signing"}) {
            // The string_view makes this a comparison of text; two const char pointers would
            // compare addresses.
            bundle.collection[name] = json{{"status", std::string_view(name) == collected ? "collected" : "notFound"}};
        }
        auto target = folder / "export.zip";
        json result = std::move(bundle).write(target);
        return std::pair{result, contents(target)["summary.txt"]};
    };
    auto [none, none_summary] = write("");
    EXPECT_EQ(none, (json{{"status", "partial"}}));
    EXPECT_NE(none_summary.find("\nCollection: partial (see manifest.json)\n"), std::string::npos);
    auto [one, one_summary] = write("routes");
    EXPECT_EQ(one, (json{{"status", "saved"}}));
    EXPECT_NE(one_summary.find("\nCollection: complete\n"), std::string::npos);
}

TEST(BundleArchiveTests, DerivedEntriesOrderAndSummarySections) {
    platform::testing::TempFolder folder;
    Bundle bundle;
    bundle.generated_at_ms = 1000;
    bundle.collection["helper"] = json{{"status", "collected"}, {"legacy", true}};
    // A status that is not a string is shown as unavailable in the summary.
    bundle.collection["odd"] = json{{"status", 5}};
    bundle.state = json{{"autoConnect", true}, {"phase", "connected"}, {"observedHelper", json::object()}};
    // The files are listed out of their archive order, and client.jsonl has its later record
    // first, so both orders must come from write. In helper.jsonl the carriage return is tolerated
    // and the line that is not JSON is skipped. The untimed startup record leads the timeline.
    bundle.files = {
        {"client.jsonl", R"({"timestampMs":30,"n":"c1"})"
                         "\n"
                         R"({"timestampMs":10,"n":"c0"})"
                         "\n"},
        {"routes.json", "{}"},
        {"helper.jsonl",
         "{\"operationID\":\"op\",\"event\":\"stateChanged\",\"phase\":\"connecting\",\"timestampMs\":"
         "20}\r\nnot json\n{\"operationID\":\"op\",\"event\":\"stateChanged\",\"phase\":\"failed\","
         "\"timestampMs\":30}"},
        {"incidents.jsonl", R"({"timestampMs":25,"n":"incident"})"},
        {"startup.jsonl", R"({"n":"untimed"})"
                          "\n"
                          R"({"timestampMs":30,"n":"s"})"},
    };
    bundle.add_logs("client", json::object());  // unavailable: the entry stays, the status says so
    // Adds both the egress-check.json entry and the egressCheck status, so it has to run before
    // write consumes the bundle. The empty probes lead to the DNS verdict expected at the end.
    egress::attach_check(bundle, json{{"completed", true}, {"elapsedMs", 5}, {"probes", json::object()}});
    auto target = folder / "export.zip";
    // The unavailable client log is enough to make the export partial.
    EXPECT_EQ(std::move(bundle).write(target), (json{{"status", "partial"}}));
    auto entries = read_back(slurp(target));
    // This order also settles ties in the timeline: of the three records at time 30, startup's
    // comes first, then helper's, then client's.
    EXPECT_EQ(names(entries), (std::vector<std::string>{
                                  "egress-check.json", "connection-attempts.json", "incidents.jsonl", "startup.jsonl",
                                  "status.json", "configuration-summary.json", "helper.jsonl", "client.jsonl",
                                  "routes.json", "timeline.jsonl", "manifest.json", "report.json", "summary.txt"}));
    std::map<std::string, std::string> files(entries.begin(), entries.end());
    json attempts = json::parse(files["connection-attempts.json"]);
    // Written compactly, unlike the indented manifest.
    EXPECT_EQ(files["connection-attempts.json"], attempts.dump());
    EXPECT_EQ(attempts["sourceLimited"], false);
    ASSERT_EQ(attempts["attempts"].size(), 1u);
    // The outcome comes from helper.jsonl, where operation "op" goes from connecting to failed.
    EXPECT_EQ(attempts["attempts"][0]["outcome"], "failed");
    // Equal times keep entry order, then line order; the incident log stays out.
    EXPECT_EQ(files["timeline.jsonl"],
              R"({"n":"untimed"})"
              "\n"
              R"({"n":"c0","timestampMs":10})"
              "\n"
              R"({"event":"stateChanged","operationID":"op","phase":"connecting","timestampMs":20})"
              "\n"
              R"({"n":"s","timestampMs":30})"
              "\n"
              R"({"event":"stateChanged","operationID":"op","phase":"failed","timestampMs":30})"
              "\n"
              R"({"n":"c1","timestampMs":30})");
    // Only these three keys are taken from the state; phase and observedHelper do not appear, and
    // a missing key becomes null.
    EXPECT_EQ(json::parse(files["configuration-summary.json"]),
              (json{{"autoConnect", true}, {"desiredConnected", nullptr}, {"setupComplete", nullptr}}));
    std::string summary = files["summary.txt"];
    // The status lines follow the sorted keys of the collection, whatever order they were added
    // in.
    EXPECT_NE(summary.find("client: unavailable\negressCheck: collected\nhelper: collected\nodd: unavailable\n"
                           "\nLatest connection outcome: failed\nConnected WireGuard backend: not recorded\n"),
              std::string::npos)
        << summary;
    EXPECT_TRUE(
        summary.ends_with("\nUser-session egress check (VPN connected; country routing: unknown; 5 ms):\n"
                          "Verdict: VPN connected, but DNS resolution failed from the user session (check "
                          "tunnel DNS, WFP, or antivirus/firewall blocking user-session apps).\n" +
                          closing))
        << summary;
}

// The filler is not JSON, so even a .jsonl entry made here adds nothing to the timeline and the
// sizes given are the ones that count.
Bundle sized_bundle(std::vector<std::pair<std::string, std::size_t>> sizes) {
    Bundle bundle;
    for (auto& [name, size] : sizes) bundle.files.emplace_back(name, std::string(size, 'x'));
    return bundle;
}

TEST(BundleArchiveTests, EntriesPastTheBudgetAreDroppedWithAMarker) {
    platform::testing::TempFolder folder;
    // helper.jsonl and first.json take 10,000,000 of the 10,485,760 bytes. Another 5,000,000
    // cannot fit, but the 100 bytes of small.json can, so one dropped entry does not stop those
    // after it.
    Bundle bundle = sized_bundle({{"first.json", 6'000'000}, {"big.json.jsonl", 5'000'000}, {"small.json", 100}});
    bundle.files.emplace_back("helper.jsonl", std::string(4'000'000, 'h'));
    for (const char* name : {"first", "small"}) bundle.collection[name] = json{{"status", "collected"}};
    auto target = folder / "export.zip";
    EXPECT_EQ(std::move(bundle).write(target), (json{{"status", "partial"}}));
    auto files = contents(target);
    EXPECT_EQ(files.count("big.json.jsonl"), 0u);
    EXPECT_EQ(files["small.json"].size(), 100u);
    EXPECT_EQ(files["first.json"].size(), 6'000'000u);
    // Larger than the 2,097,152 bytes allowed per component, yet kept whole: write applies only
    // the total budget to files already in the bundle.
    EXPECT_EQ(files["helper.jsonl"].size(), 4'000'000u);  // earlier in priority, so kept first
    json collection = json::parse(files["manifest.json"])["collection"];
    // The marker goes under "big", with both extensions removed, although the collection had no
    // such key before.
    EXPECT_EQ(collection["big"], (json{{"bytes", 0}, {"reason", "total_budget"}, {"status", "truncated"}}));
    EXPECT_NE(files["summary.txt"].find("\nbig: truncated\n"), std::string::npos);
}

TEST(BundleArchiveTests, MoreThanTenMebibytesInAllFailsAndKeepsTheTarget) {
    platform::testing::TempFolder folder;
    auto target = folder / "export.zip";
    platform::writeFileAtomically(target, "old archive", 0600);
    // status.json is budgeted; the same state again in report.json is not, so
    // the whole goes past the total cap.
    Bundle bundle = sized_bundle({{"first.json", 10'000'000}});
    // The first file and status.json come to about 10,300,000 bytes, under the cap of 10,485,760.
    // The same 300,000 bytes in report.json bring the whole to about 10,600,000.
    bundle.state = json{{"pad", std::string(300'000, 'p')}};
    try {
        std::move(bundle).write(target);
        FAIL() << "written";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EINVAL);
    }
    EXPECT_EQ(slurp(target), "old archive");
    // A temporary file left beside the target would show up as a second name.
    EXPECT_EQ(folder_names(folder.path()), (std::vector<std::string>{"export.zip"}));
}

TEST(BundleArchiveTests, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
    platform::testing::TempFolder folder;
    // The parent folder does not exist, and the empty listing below shows that write does not
    // create it either.
    EXPECT_THROW(Bundle().write(folder / "missing" / "export.zip"), std::system_error);
    EXPECT_TRUE(folder_names(folder.path()).empty());

    auto target = folder / "export.zip";
    platform::writeFileAtomically(target, "old archive", 0600);
    // The file size limit applies to a whole process, and an unprivileged one cannot raise its
    // hard limit again, so only a child gets it.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal ends the process. Ignored, it lets the write fail with EFBIG,
        // which can then be checked.
        std::signal(SIGXFSZ, SIG_IGN);
        // 262,144 bytes are far fewer than the 1,000,000 of the stored entry, so the write breaks
        // off after it has begun.
        rlimit limit{256 * 1024, 256 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            // The child reports through _exit, which keeps it from returning into the test runner
            // and running the remaining tests a second time.
            sized_bundle({{"routes.json", 1'000'000}}).write(target);
        } catch (const std::system_error& error) {
            ::_exit(error.code().value() == EFBIG ? 0 : 2);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write succeeded, 2: another error than EFBIG";
    EXPECT_EQ(slurp(target), "old archive");
    EXPECT_EQ(folder_names(folder.path()), (std::vector<std::string>{"export.zip"}));
}

TEST(BundleArchiveTests, TheTimelineTakesTheNewestRecordsThatFit) {
    // Two records whose lines with their line feeds come to exactly 2 MiB fit;
    // one byte more and only the newer one is taken.
    for (std::size_t extra : {0, 1}) {
        platform::testing::TempFolder folder;
        json newer = {{"timestampMs", 2}, {"p", std::string(1'000'000, 'n')}};
        // The added 1 is the line feed, which counts towards the limit even for the last line,
        // although the timeline ends without one.
        std::size_t newer_line = newer.dump().size() + 1;
        json older = {{"timestampMs", 1}, {"p", ""}};
        std::size_t bare = older.dump().size() + 1;
        // Without padding each line takes 25 bytes, so newer_line is 1,000,025. The padding is
        // 2,097,152 - 1,000,025 - 25 = 1,097,102, and the two lines then fill the limit exactly;
        // extra = 1 goes one byte over.
        older["p"] = std::string(per_component_cap - newer_line - bare + extra, 'o');
        Bundle bundle;
        // The older record comes first by file and by time, so keeping it on the strength of its
        // position would fail the second round.
        bundle.files = {{"a.jsonl", older.dump() + "\n"}, {"b.jsonl", newer.dump()}};
        auto target = folder / "export.zip";
        std::move(bundle).write(target);
        auto timeline = contents(target)["timeline.jsonl"];
        // A record that does not fit is left out whole, never cut.
        EXPECT_EQ(timeline, extra == 0 ? older.dump() + "\n" + newer.dump() : newer.dump());
    }
}

}  // namespace
}  // namespace pindle
