/*
 * Checks the facts that a helper process writes about itself and about the kernel's two firewall
 * tables. They go from observe() through publish() into a file, and read() gives them back only
 * while the process that wrote them still runs in the same boot. freshTables() then adds a limit
 * on age before the tables count. The file tests need root and work below a temporary system root;
 * the nft listing is parsed once from fixed JSON and once from a real ruleset.
 */
#include "Brisko/HelperFacts.h"

#include "Brisko/HelperCommand.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "Brisko/Brand.h"
#include "Brisko/tests/HelperScriptTestSupport.h"
#include "Brisko/tests/RootReportCases.h"
#include "platform/tests/ForkedNetworkNamespace.h"
#include "platform/tests/TempFolder.h"

namespace Brisko {
namespace {

using HelperFacts::Table;
using nlohmann::json;

// The ask writes its command as text, past the codec: the text must be what
// the codec makes and the helper's reader takes.
TEST(HelperFactsTests, TheAsksCommandIsTheCodecsOwn) {
    using Brisko::HelperCommand;
    EXPECT_EQ(HelperCommand(HelperCommand::Operation::helperFacts).encode(), Brisko::HelperFacts::askCommandText);
    EXPECT_EQ(HelperCommand::decode(std::string(Brisko::HelperFacts::askCommandText)).operation,
              HelperCommand::Operation::helperFacts);
}

TEST(HelperFactsTests, TheFactsOfOneTableOfTheListing) {
    auto listing = json::parse(R"([
        {"metainfo": {"version": "1.0.6"}},
        {"table": {"family": "inet", "name": "velko_guard", "handle": 1}},
        {"chain": {"family": "inet", "table": "velko_guard", "name": "output", "hook": "output", "policy": "accept"}},
        {"rule": {"family": "inet", "table": "velko_guard", "chain": "output",
                  "expr": [{"counter": {"packets": 3, "bytes": 300}}, {"accept": null}]}},
        {"rule": {"family": "inet", "table": "velko_guard", "chain": "output",
                  "expr": [{"counter": {"packets": 5, "bytes": 500}}, {"drop": null}]}},
        {"rule": {"family": "inet", "table": "velko_guard", "chain": "input",
                  "expr": [{"counter": {"packets": 2, "bytes": 20}}, {"reject": null}]}},
        {"table": {"family": "inet", "name": "other", "handle": 2}},
        {"chain": {"family": "inet", "table": "other", "name": "input", "hook": "input", "policy": "drop"}},
        {"rule": {"family": "inet", "table": "other", "chain": "input",
                  "expr": [{"counter": {"packets": 9, "bytes": 9}}, {"drop": null}]}},
        {"table": {"family": "ip", "name": "velko_egress", "handle": 3}},
        {"table": {"family": "inet", "name": "quiet", "handle": 4}},
        {"chain": {"family": "inet", "table": "quiet", "name": "input", "hook": "input", "policy": "accept"}},
        "not an item", {"rule": "not an object"}
    ])");
    // The 7 is the 5 packets of the drop rule plus the 2 of the reject rule, from two different
    // chains. The 3 packets of the accept rule stay out, as do the 9 of the other table. The two
    // malformed items at the end of the listing have to be passed over without an exception.
    EXPECT_EQ(HelperFacts::tableFacts(listing, "velko_guard"), (Table{true, true, 7}));
    EXPECT_EQ(HelperFacts::tableFacts(listing, "other"), (Table{true, true, 9}));
    // Another family's table of the same name is not the product's.
    EXPECT_EQ(HelperFacts::tableFacts(listing, "velko_egress"), (Table{false, false, 0}));
    // A table whose chain accepts by policy and has no rules is present but blocks nothing, so
    // only the first flag is set.
    EXPECT_EQ(HelperFacts::tableFacts(listing, "quiet"), (Table{true, false, 0}));
    // A document without any listing in it reads as an absent table and does not throw.
    EXPECT_EQ(HelperFacts::tableFacts(json::object(), "velko_guard"), (Table{false, false, 0}));
}

// Changes or adds one key of an otherwise valid document, so that a refusal can be traced to that
// one value. Text that is not JSON throws from json::parse.
json with(const std::string& text, const char* key, json value) {
    json document = json::parse(text);
    document[key] = std::move(value);
    return document;
}

class HelperFactsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the facts are root's";
    }
    // Writes past publish(), so a test can store a document that no Facts value would give.
    void write(const json& document) const { std::ofstream(HelperFacts::path()) << document.dump(); }
    // The folder has to be declared before the variable that points at it: members are built in
    // this order and destroyed in reverse.
    platform::testing::TempFolder folder;
    testing::ScopedEnvironment root{"VELKO_SYSTEM_ROOT", folder.path().string()};
};

TEST_F(HelperFactsFiles, ReadOnlyWhileTheirWriterRunsAndTablesOnlyWhileFresh) {
    HelperFacts::Facts facts = HelperFacts::observe();
    EXPECT_EQ(facts.pid, ::getpid());
    EXPECT_FALSE(facts.bootID.empty());
    HelperFacts::publish(facts);
    EXPECT_FALSE(HelperFacts::read()) << "nothing is written before the helper made its run folder";
    std::filesystem::create_directories(Brand::runtimeDirectory());
    // Fixed tables replace whatever observe() found on this machine, so the comparisons below do
    // not depend on its firewall.
    facts.killSwitch = Table{true, true, 4};
    facts.egressGuard = Table{false, false, 0};
    HelperFacts::publish(facts);
    EXPECT_EQ(std::filesystem::status(HelperFacts::path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));
    auto read = HelperFacts::read();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, facts);
    EXPECT_EQ(HelperFacts::freshTables(*read), std::make_pair(*facts.killSwitch, *facts.egressGuard));

    // Each copy differs in one point from the facts just accepted. An age of 31 seconds is already
    // too much, and a time 60 seconds ahead is refused too, not taken for very fresh.
    auto stale = facts;
    stale.observedAtMs -= 31'000;
    EXPECT_FALSE(HelperFacts::freshTables(stale));
    stale.observedAtMs = HelperFacts::bootTimeMs() + 60'000;  // from a later moment than now
    EXPECT_FALSE(HelperFacts::freshTables(stale));
    // One unset table is enough for no answer, although the egress guard is still there: the two
    // come as a pair or not at all.
    auto unlisted = facts;
    unlisted.killSwitch.reset();
    EXPECT_FALSE(HelperFacts::freshTables(unlisted));

    // A writer that ended, a pid now another process's, another boot.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child records its own pid and start time. It leaves by _exit(), which skips the exit
        // handlers and buffered output it inherited from the test process.
        HelperFacts::publish(HelperFacts::observe());
        ::_exit(0);
    }
    // The wait also reaps the child. Until then it would be a zombie that still holds its pid, and
    // a look for that pid could still find it.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(HelperFacts::read()) << "the child that wrote them is gone";
    auto other = facts;
    // The pid is still that of this running test, so only the start time can tell the writer from
    // a later process with the same number.
    other.startTime += 1;
    HelperFacts::publish(other);
    EXPECT_FALSE(HelperFacts::read());
    other = facts;
    other.bootID = "00000000-0000-0000-0000-000000000000";
    HelperFacts::publish(other);
    EXPECT_FALSE(HelperFacts::read());
}

TEST_F(HelperFactsFiles, FactsNotRootsOrNotPlainAreNone) {
    std::filesystem::create_directories(Brand::runtimeDirectory());
    const auto path = HelperFacts::path();
    HelperFacts::publish(HelperFacts::observe());
    const std::string good = [&] {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // The unaltered text is accepted, so each refusal below comes from what its case changed.
    ASSERT_TRUE(HelperFacts::read());
    auto cases = testing::hostileReports(path, folder / "elsewhere", good);
    cases.insert(cases.end(), {{"a pid of the wrong kind", [&] { write(with(good, "pid", "1")); }},
                               {"pid 1", [&] { write(with(good, "pid", 1)); }},
                               {"no document at all", [&] { std::ofstream(path) << "running"; }}});
    for (const auto& c : cases) {
        // Each case starts with nothing at the path. If the last one left a link there, remove()
        // takes the link and not its target.
        std::filesystem::remove(path);
        c.make();
        EXPECT_FALSE(HelperFacts::read()) << c.name;
    }
}

// The listing is nft's, of the kernel's tables: in a network of its own, the
// product's two tables as the kill switch and the egress guard load them.
TEST_F(HelperFactsFiles, TheHelpersViewOfTheKernelsTables) {
    if (!std::filesystem::exists("/usr/sbin/nft")) GTEST_SKIP() << "needs nft";
    const auto status = platform::testing::inForkedNetworkNamespace([] {
        // The result comes back as one number, so each check has its own bit: 3 would mean that
        // both failed. A failing nft command ends the run at once with 10.
        int failures = 0;
        auto facts = HelperFacts::observe();
        // An unset table is not equal to Table{}, so an empty ruleset must be reported as two
        // tables known to be absent.
        if (facts.killSwitch != Table{} || facts.egressGuard != Table{}) failures |= 1;
        for (
            const char* command :
            {"/usr/sbin/nft add table inet velko_guard",
             "/usr/sbin/nft 'add chain inet velko_guard output { type filter hook output priority 0; policy accept; }'",
             "/usr/sbin/nft add rule inet velko_guard output oifname lo accept",
             "/usr/sbin/nft add rule inet velko_guard output counter drop", "/usr/sbin/nft add table inet velko_egress",
             "/usr/sbin/nft 'add chain inet velko_egress output { type filter hook output priority 0; }'"}) {
            if (std::system(command) != 0) return 10;
        }
        facts = HelperFacts::observe();
        // The guard's drop rule sets the second flag even though its counter is still 0. The
        // egress table has a chain but no rule, so its flag stays false.
        if (facts.killSwitch != Table{true, true, 0} || facts.egressGuard != Table{true, false, 0}) failures |= 2;
        return failures;
    });
    ASSERT_TRUE(status);
    if (*status == platform::testing::noNetworkNamespace) GTEST_SKIP() << "no network namespace";
    EXPECT_EQ(*status, 0) << "bits: 1 an empty ruleset, 2 both tables";
}

}  // namespace
}  // namespace Brisko
