/*
 * Starts and stops real child processes through RoutingProcess and checks what reached the child
 * and which diagnostic events came out. EngineFolder supplies the folders, a document and an
 * engine binary whose starts are recorded; setSwitches changes how that engine behaves, so tests
 * call it before start. Events arrive through the recorder callback, some from a reader thread,
 * and collect under a mutex, from which recorded() and count() read copies.
 */
#include "SentrelKit/RoutingProcess.h"

#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <openssl/sha.h>

#include "Brisko/DiagnosticLog.h"
#include "Brisko/tests/DiagnosticTestSupport.h"
#include "SentrelKit/HelperFailure.h"
#include "SentrelKit/tests/EngineTestSupport.h"
#include "SentrelKit/tests/HelperFailureOf.h"

namespace SentrelKit::testing {
namespace {

using Brisko::DiagnosticEvent;
using ::testing::ElementsAre;

// Each byte gives two lower-case digits, high half first: 0xa7 adds hex[10] and then hex[7], which
// is "a7".
std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : digest) {
        out += hex[byte >> 4];
        out += hex[byte & 15];
    }
    return out;
}

// One recorded event. The code is copied into a string of its own, so an entry does not depend on
// the lifetime of the fields passed to the recorder.
struct Event {
    DiagnosticEvent event;
    std::optional<std::int64_t> value;
    std::optional<std::string> code;
};

class RoutingProcessTests : public ::testing::Test {
protected:
    EngineFolder folder;
    std::mutex lock;
    std::vector<Event> events;
    // The reader thread records too: the recorder must outlive it, so it
    // holds the shared state, never the fixture.
    std::shared_ptr<std::pair<std::mutex, std::vector<Event>>> shared =
        std::make_shared<std::pair<std::mutex, std::vector<Event>>>();
    // Declared after folder and shared because its initialiser uses both. Members are destroyed in
    // reverse order, so the process also goes before the folder it runs from.
    RoutingProcess process{folder.engineTemp.string(),
                           [shared = shared](DiagnosticEvent event, const Brisko::DiagnosticFields& fields) {
                               // Held through the log call too, so the vector and the log receive
                               // events in the same order. The mutex is not recursive: nothing
                               // called from here may come back to recorded().
                               std::lock_guard guard(shared->first);
                               Event entry{event, fields.value, {}};
                               if (fields.code) entry.code = std::string(*fields.code);
                               shared->second.push_back(entry);
                               Brisko::DiagnosticLog::shared().record(event, fields);
                           }};

    // Returns a copy, so that callers can loop over it without the lock while the reader thread
    // still appends.
    std::vector<Event> recorded() {
        std::lock_guard guard(shared->first);
        return shared->second;
    }
    int count(DiagnosticEvent event) {
        int n = 0;
        for (const auto& e : recorded()) n += e.event == event;
        return n;
    }
    void start(const std::string& document, std::optional<std::int64_t> seed = std::nullopt,
               std::optional<std::string> guard = std::nullopt) {
        process.start(folder.binary.string(), document, folder.clock.string(), seed, guard);
    }
};

TEST_F(RoutingProcessTests, spawnsWithTheExactArgumentsEnvironmentInputAndDescriptors) {
    const std::string document = folder.document();
    start(document);
    ASSERT_GT(process.pid(), 0);
    // The start is recorded some time after the spawn, so the test waits for the record before
    // reading it.
    auto starts = folder.waitForStarts(1);
    ASSERT_EQ(starts.size(), 1u);
    const auto& record = starts[0];
    EXPECT_EQ(record["pid"], process.pid());
    // The document is not among the arguments: it goes in on standard input, and the length and
    // hash below show that it arrived whole.
    EXPECT_EQ(record["argv"], nlohmann::json({folder.binary.string(), "run", "-c", "stdin"}));
    EXPECT_EQ(record["environment"],
              nlohmann::json({"PATH=/usr/bin:/bin", "HOME=/var/root", "TMPDIR=" + folder.engineTemp.string(),
                              "VELKO_HANDSHAKE_CLOCK=" + folder.clock.string()}));
    EXPECT_EQ(record["stdinLength"], document.size());
    EXPECT_EQ(record["stdinSHA256"], sha256Hex(document));
    // A descriptor of the helper that leaked into the engine would show up here as a further
    // number.
    EXPECT_EQ(record["descriptors"], nlohmann::json({0, 1, 2}));
    EXPECT_EQ(record["controllerPort"], folder.port);
    // The secret appears in no record.
    EXPECT_EQ(readAll(folder.bin / "vpn-plovek.record.jsonl").find(folder.secret), std::string::npos);
    EXPECT_TRUE(process.isRunning());
    // The engine's temporary folder is the caller's, private to the helper's user.
    struct stat info {};
    ASSERT_EQ(::lstat(folder.engineTemp.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask takes in the setuid, setgid and sticky bits, so none of them may be set either.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());

    process.stop();
    EXPECT_EQ(process.pid(), 0);
    EXPECT_FALSE(process.isRunning());
    // One ordinary stop yields both routingStopped and routingExited. No forced stop may follow,
    // because this engine ends on SIGTERM.
    EXPECT_EQ(count(DiagnosticEvent::routingStarted), 1);
    EXPECT_EQ(count(DiagnosticEvent::routingStopped), 1);
    EXPECT_EQ(count(DiagnosticEvent::routingExited), 1);
    EXPECT_EQ(count(DiagnosticEvent::routingForcedStop), 0);
}

TEST_F(RoutingProcessTests, seedWithinRangeAndSplitGuardExtendTheEnvironment) {
    struct Case {
        std::optional<std::int64_t> seed;
        std::optional<std::string> guard;
        std::vector<std::string> extra;
    };
    // Seeds from 1 to 4102444800 are passed on. A value just outside, such as 0 or 4102444801, is
    // left out without failing the start. The JSON arrays compare in order, so the last row also
    // pins the split guard before the seed.
    const std::vector<Case> cases = {
        {0, std::nullopt, {}},
        {-1, std::nullopt, {}},
        {4'102'444'801, std::nullopt, {}},
        {1, std::nullopt, {"VELKO_HANDSHAKE_SEED=1"}},
        {4'102'444'800, std::nullopt, {"VELKO_HANDSHAKE_SEED=4102444800"}},
        {std::nullopt, "4000,0.0.0.0,abc", {"VELKO_SPLIT_GUARD=4000,0.0.0.0,abc"}},
        {7, "4000,0.0.0.0,abc", {"VELKO_SPLIT_GUARD=4000,0.0.0.0,abc", "VELKO_HANDSHAKE_SEED=7"}},
    };
    // Records pile up in one folder across the cases, so case n waits for n + 1 starts and reads
    // the record at n.
    std::size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(index);
        start(folder.document(), c.seed, c.guard);
        auto starts = folder.waitForStarts(index + 1);
        ASSERT_EQ(starts.size(), index + 1);
        std::vector<std::string> expected = {"PATH=/usr/bin:/bin", "HOME=/var/root",
                                             "TMPDIR=" + folder.engineTemp.string(),
                                             "VELKO_HANDSHAKE_CLOCK=" + folder.clock.string()};
        expected.insert(expected.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(starts[index]["environment"], nlohmann::json(expected));
        process.stop();
        ++index;
    }
}

TEST_F(RoutingProcessTests, documentSizeLimitAndEmptyDocument) {
    // 65,535 bytes is the largest document accepted. One more is refused as busy before anything
    // is spawned, hence no pid and no record.
    EXPECT_EQ(failureOf([&] { start(std::string(65'536, ' ')); }), HelperFailure::busy);
    EXPECT_EQ(process.pid(), 0);
    EXPECT_TRUE(folder.records().empty());

    EXPECT_EQ(failureOf([&] { start(std::string(65'535, ' ')); }), std::nullopt);
    auto starts = folder.waitForStarts(1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["stdinLength"], 65'535);
    process.stop();

    EXPECT_EQ(failureOf([&] { start(""); }), std::nullopt);
    starts = folder.waitForStarts(2);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1]["stdinLength"], 0);  // end of file at once
    process.stop();
}

TEST_F(RoutingProcessTests, startWhileAnEngineIsRecordedSpawnsNothing) {
    folder.setSwitches({{"exitAtStart", 0}});
    start(folder.document());
    const pid_t first = process.pid();
    ASSERT_GT(first, 0);
    folder.waitForStarts(1);
    // Ended but not reaped: still recorded.
    ASSERT_TRUE(eventually([&] {
        // The command name in this file stands in parentheses and may hold a ')' itself, so the
        // last one marks its end. The state letter is two places further on: in "12 (x) Z" the
        // parenthesis is at 5 and the Z, an ended process not yet reaped, at 7.
        std::string stat = readAll("/proc/" + std::to_string(first) + "/stat");
        auto close = stat.rfind(')');
        return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
    }));
    EXPECT_EQ(failureOf([&] { start(folder.document()); }), HelperFailure::busy);
    EXPECT_EQ(process.pid(), first);
    EXPECT_EQ(folder.records().size(), 1u);
    // This call is what reaps the ended engine, so the checks that it is still recorded have to
    // come before it. Afterwards pid() is 0.
    EXPECT_FALSE(process.isRunning());
    EXPECT_EQ(process.pid(), 0);
}

TEST_F(RoutingProcessTests, engineThatExitsAtOnceIsReapedWithItsStatus) {
    folder.setSwitches({{"exitAtStart", 1}});
    // Whether the write or a later check sees the exit depends on the
    // engine's speed; either way it is reaped once, with the raw status.
    auto failure = failureOf([&] { start(folder.document()); });
    // If start() failed, the engine must already be reaped when the exception arrives; otherwise
    // polling isRunning() does it.
    if (failure) {
        EXPECT_EQ(failure, HelperFailure::serviceUnavailable);
    } else {
        EXPECT_TRUE(eventually([&] { return !process.isRunning(); }));
    }
    EXPECT_EQ(process.pid(), 0);
    const auto before = recorded().size();
    process.stop();
    EXPECT_EQ(recorded().size(), before);  // nothing to stop, nothing recorded
    std::vector<std::int64_t> exits;
    for (const auto& e : recorded()) {
        if (e.event == DiagnosticEvent::routingExited) exits.push_back(*e.value);
    }
    // The raw wait status holds the exit code in its second byte, so exit code 1 is recorded as 1
    // * 256 = 256. A single element also shows that the exit was recorded once.
    EXPECT_THAT(exits, ElementsAre(256));
}

TEST_F(RoutingProcessTests, engineIgnoringSigtermIsKilledAfterTwoSeconds) {
    folder.setSwitches({{"ignoreSigterm", true}});
    start(folder.document());
    const pid_t engine = process.pid();
    // A SIGTERM that arrived before the engine had applied the switch would end it at once, and
    // the two seconds would not pass.
    folder.waitForStarts(1);
    const auto began = std::chrono::steady_clock::now();
    process.stop();
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
    EXPECT_EQ(process.pid(), 0);
    std::vector<DiagnosticEvent> order;
    for (const auto& e : recorded()) {
        if (e.event == DiagnosticEvent::routingStopped || e.event == DiagnosticEvent::routingForcedStop) {
            order.push_back(e.event);
            // Both stop events carry the engine's pid, unlike routingExited, whose value is a
            // status.
            EXPECT_EQ(e.value, engine);
        }
    }
    EXPECT_THAT(order, ElementsAre(DiagnosticEvent::routingStopped, DiagnosticEvent::routingForcedStop));
    // Signal 0 only tests whether the pid exists. It would still succeed for an ended process that
    // nobody had reaped.
    EXPECT_NE(::kill(engine, 0), 0);  // reaped, gone
}

TEST_F(RoutingProcessTests, standardErrorBecomesEightClassifiedRecordsAndNoText) {
    const fs::path logs = folder.temp / "logs";
    Brisko::testing::SharedLogForTest log(logs, "helper");
    folder.setSwitches({{"stderr",
                         {"bind: address already in use", "dial: network is unreachable", "panic: runtime error",
                          "read: i/o timeout", "decode config failed", "open: permission denied",
                          "strange secret-engine-text", "write: message too long", "ninth line never counted"}}});
    start(folder.document());
    const pid_t engine = process.pid();
    // Waits for at least eight; the exact list below, read after the stop, is what shows that the
    // ninth line added nothing.
    ASSERT_TRUE(eventually([&] { return count(DiagnosticEvent::routingDiagnostic) >= 8; }));
    process.stop();
    std::vector<std::string> codes;
    for (const auto& e : recorded()) {
        if (e.event != DiagnosticEvent::routingDiagnostic) continue;
        codes.push_back(e.code.value_or(""));
        EXPECT_EQ(e.value, engine);
    }
    // The codes follow the order of the lines. A line that matches no known kind, here the
    // seventh, becomes engineError.
    EXPECT_THAT(codes, ElementsAre("addressInUse", "networkUnavailable", "enginePanic", "timeout",
                                   "invalidConfiguration", "permissionDenied", "engineError", "packetTooLarge"));
    // Entries may still be waiting to be written, so the log is flushed before its files are read.
    Brisko::DiagnosticLog::shared().flush();
    std::string written;
    for (const auto& entry : fs::recursive_directory_iterator(logs)) {
        if (entry.is_regular_file()) written += readAll(entry.path());
    }
    // Without this check the searches below would also pass on an empty log.
    EXPECT_NE(written.find("routingDiagnostic"), std::string::npos);
    for (const char* text : {"secret-engine-text", "address already", "ninth"}) {
        EXPECT_EQ(written.find(text), std::string::npos) << text;
    }
}

TEST_F(RoutingProcessTests, untrustedTemporaryFolderSpawnsNothing) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> arrange;
    };
    const std::vector<Case> cases = {
        {"group and others may enter", [](const fs::path& p) { ::chmod(p.c_str(), 0755); }},
        {"a link", [](const fs::path& p) { fs::create_directory_symlink(p.parent_path().parent_path(), p); }},
        {"a file", [](const fs::path& p) { writeAll(p, "x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // On a link, remove_all deletes the link and not its target, so clearing up after the link
        // case leaves the folder it points to alone.
        fs::remove_all(folder.engineTemp);
        fs::create_directory(folder.engineTemp);
        // The link and the file need the path itself to be free, while the mode case needs a real
        // folder to change.
        if (std::string(c.name) != "group and others may enter") fs::remove_all(folder.engineTemp);
        c.arrange(folder.engineTemp);
        EXPECT_EQ(failureOf([&] { start(folder.document()); }), HelperFailure::setupRequired);
        EXPECT_EQ(process.pid(), 0);
    }
    // Checked once after the loop, so it covers the three cases together.
    EXPECT_TRUE(folder.records().empty());
}

TEST_F(RoutingProcessTests, missingEngineRecordsTheSpawnError) {
    EXPECT_EQ(failureOf([&] {
                  process.start((folder.bin / "absent").string(), "{}", folder.clock.string(), std::nullopt,
                                std::nullopt);
              }),
              HelperFailure::serviceUnavailable);
    EXPECT_EQ(process.pid(), 0);
    auto events = recorded();
    // A failed spawn leaves one event and no routingStarted.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, DiagnosticEvent::routingExited);
    // Here routingExited carries the errno of the spawn, not a wait status as it does for an
    // engine that ran.
    EXPECT_EQ(events[0].value, ENOENT);
}

TEST_F(RoutingProcessTests, stopWithoutEngineRecordsNothing) {
    // No start came before, so stop() and isRunning() must both cope with having no child and stay
    // silent.
    process.stop();
    EXPECT_FALSE(process.isRunning());
    EXPECT_TRUE(recorded().empty());
}

}  // namespace
}  // namespace SentrelKit::testing
