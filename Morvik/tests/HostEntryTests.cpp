/*
 * Drives the library's two C entries from outside and, in a second fixture, the diagnostics report
 * path inside this process. A library case sends bytes with a reply function and a context, then
 * pumps the main loop until the reply has been stored. Replies made within the call need no
 * pumping, and the cases tell the two kinds apart. The second fixture instead builds a signed-in
 * coordinator against a loopback server and counts what reaches it. Cases that involve a root
 * helper or a keyring skip where the machine has none.
 */
#include "Morvik/HostEntry.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "Brisko/HelperConnections.h"
#include "Brisko/HelperControlSocket.h"
#include "Brisko/HelperReply.h"
#include "Brisko/tests/CountingHelper.h"
#include "Morvik/AuthSession.h"
#include "Morvik/ControlAPI.h"
#include "Morvik/CredentialVault.h"
#include "Morvik/KeychainWorker.h"
#include "Morvik/tests/CoordinatorHarness.h"
#include "Morvik/tests/FakeHelper.h"
#include "api/runtime/testing/TestServer.h"
#include "platform/Keychain.h"
#include "platform/UUID.h"
#include "platform/tests/TempFolder.h"

// The real libMorvik.so, loaded as the app loads it: only its C entries are
// reachable, with every default the product uses. One process per case: the
// library keeps process-wide state from its first load (its host reads HOME
// and the sandbox root once, and logs its first transition once), so a case
// in a process that has loaded it already, as a run of the whole executable
// has, runs again alone in a child of this executable and takes its verdict.
namespace {

using namespace std::chrono_literals;
using Morvik::testing::pumpUntil;
using nlohmann::json;

using Entry = void (*)(const std::uint8_t*, std::intptr_t, void (*)(const char*, void*), void*);

// The context behind one request. The object must outlive its reply, because the library holds
// only a raw pointer to it. The call count exposes a request answered twice.
struct Answer {
    std::atomic<bool> done{false};
    std::string text;
    std::thread::id thread;
    int calls = 0;
    static void receive(const char* text, void* context) {
        auto* answer = static_cast<Answer*>(context);
        answer->text = text;
        answer->thread = std::this_thread::get_id();
        ++answer->calls;
        // Stored last: whoever sees done as true may then read the text, thread and count without
        // a lock.
        answer->done = true;
    }
};

// Gives each case a freshly loaded library with its own home and system root. When the library is
// already resident, SetUp leaves both entry pointers null, so a case must call ranAlone() first
// and return if it says true.
class Library : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOLOAD yields a handle only if the library is already in the process, and never
        // loads it. A successful probe still takes a reference, which is given back at once.
        if (void* loaded = ::dlopen(MORVIK_SHARED_LIBRARY, RTLD_NOW | RTLD_NOLOAD)) {
            ::dlclose(loaded);
            loadedBefore = true;
            return;
        }
        home = temp.path() / "home";
        root = temp.path() / "root";
        std::filesystem::create_directories(home);
        // The helper's socket is bound in this folder, and bind does not create missing parents.
        std::filesystem::create_directories(root / "var/run/com.velkovpn.desktop");
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("VELKO_SYSTEM_ROOT", root.c_str(), 1);
        ::setenv("VELKO_ANALYTICS_ORIGIN", "http://127.0.0.1:9", 1);
        // The supervision pass's update check stays on the machine too.
        ::setenv("VELKO_UPDATE_ORIGIN", "http://127.0.0.1:9", 1);
        // Loaded only after the environment is set, since the library reads it once. RTLD_LOCAL
        // keeps its symbols from resolving anything else here, so the entries are found by dlsym
        // alone.
        handle = ::dlopen(MORVIK_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << ::dlerror();
        request = reinterpret_cast<Entry>(::dlsym(handle, "morvik_request"));
        picker = reinterpret_cast<Entry>(::dlsym(handle, "morvik_app_picker_request"));
        ASSERT_NE(request, nullptr);
        ASSERT_NE(picker, nullptr);
    }

    // True once the case has run alone in a child process (its failure, if
    // any, recorded here): the case's body then has nothing left to do.
    bool ranAlone() {
        if (!loadedBefore) return false;
        // Names exactly one case, for example
        // --gtest_filter=Library.ReportsWhileSignedOutAreRefused. The child starts as a new image
        // without the library, so its own ranAlone() returns false and the body runs there instead
        // of spawning again.
        const std::string filter =
            std::string("--gtest_filter=Library.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const std::string output = (temp.path() / "alone.log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The order matters: descriptor 1 is opened on the log first, then 2 is made a copy of it,
        // so both streams share one file and one write position.
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
        pid_t child = -1;
        const int spawned = ::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0);
        // A status of -1 does not read as a normal exit, so a spawn that failed also fails the
        // verdict below.
        int status = -1;
        if (spawned == 0) {
            EXPECT_EQ(::waitpid(child, &status, 0), child);
        }
        // Read only after the child has ended, so the log is complete when it is quoted in a
        // failure.
        std::ifstream log(output);
        const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << filter << " alone:\n" << text;
        return true;
    }

    std::string socketPath() const { return (root / "var/run/com.velkovpn.desktop/control.sock").string(); }

    // Sends bytes and returns the answer object, to be pumped for.
    std::shared_ptr<Answer> send(Entry entry, const std::string& text) {
        // The caller has to keep the returned pointer until the reply is in. The library is handed
        // the bare address and does not share the ownership.
        auto answer = std::make_shared<Answer>();
        entry(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::intptr_t>(text.size()),
              &Answer::receive, answer.get());
        return answer;
    }
    // Waits by running the main loop, so it belongs on the test's main thread; the thread check
    // would fail anywhere else. If the wait times out, the text returned is still empty.
    std::string ask(Entry entry, const std::string& text) {
        auto answer = send(entry, text);
        EXPECT_TRUE(pumpUntil([&] { return answer->done.load(); })) << text;
        EXPECT_EQ(answer->thread, std::this_thread::get_id());
        return answer->text;
    }
    json askJson(const json& document) { return json::parse(ask(request, document.dump())); }

    platform::testing::TempFolder temp;
    std::filesystem::path home;
    std::filesystem::path root;
    void* handle = nullptr;
    Entry request = nullptr;
    Entry picker = nullptr;
    bool loadedBefore = false;
};

const std::string invalid = "{\"error\":\"invalid_request\"}";

// The length is judged before the content. The status text is 22 bytes, yet 65537 is passed with
// it, so the entry must refuse without reading that far. 65536 is the largest length taken.
TEST_F(Library, RefusesBadLengthsAtOnceOnTheCallingThread) {
    if (ranAlone()) return;
    ASSERT_EQ(invalid.size(), 27u);
    const std::string status = R"({"operation":"status"})";
    for (Entry entry : {request, picker}) {
        for (std::intptr_t length : {std::intptr_t{0}, std::intptr_t{-1}, std::intptr_t{65537}}) {
            // An answer on the stack is enough here because the refusal arrives before the entry
            // returns.
            Answer answer;
            int context = 0;
            entry(reinterpret_cast<const std::uint8_t*>(status.data()), length, &Answer::receive, &answer);
            EXPECT_TRUE(answer.done) << length;
            EXPECT_EQ(answer.text, invalid);
            EXPECT_EQ(answer.thread, std::this_thread::get_id());
            (void)context;
        }
        Answer null;
        // A positive length does not help a null pointer: it gets the same immediate refusal.
        entry(nullptr, 10, &Answer::receive, &null);
        EXPECT_EQ(null.text, invalid);
        // No reply function: nothing is done and nothing answers.
        entry(reinterpret_cast<const std::uint8_t*>(status.data()), 22, nullptr, nullptr);
    }
    // The largest request is taken and answered later.
    std::string large = status;
    // Padded from 22 to 65536 bytes with blanks, which JSON allows after a document, so only the
    // size is being tried.
    large.resize(65536, ' ');
    auto answer = send(request, large);
    // An accepted request is not answered inside the call, even when the caller is on the main
    // thread.
    EXPECT_FALSE(answer->done);
    ASSERT_TRUE(pumpUntil([&] { return answer->done.load(); }));
    EXPECT_EQ(json::parse(answer->text)["revision"], 1);
    EXPECT_EQ(answer->calls, 1);
}

// A request of acceptable length that does not decode gets the same refusal text as a bad length,
// but later, through the main loop. Callers must therefore be ready for both timings.
TEST_F(Library, DeferredRefusalsAndFullStates) {
    if (ranAlone()) return;
    // The last entries show that reportDiagnostics is strict: a number as payload or one extra
    // member refuses it. A status request with an unknown member is answered normally further
    // down.
    const std::vector<std::string> refused = {
        "not json",
        "[]",
        "\"status\"",
        "{}",
        R"({"operation":"nothing"})",
        R"({"operation":"reportDiagnostics"})",
        R"({"operation":"status","uiVisible":"yes"})",
        R"({"operation":"reportDiagnostics","subject":"7","reportID":"r","installationID":"i","reason":"manual","payload":1})",
        R"({"operation":"reportDiagnostics","subject":"7","reportID":"r","installationID":"i","reason":"manual","payload":"p","extra":false})",
    };
    for (const auto& text : refused) {
        auto answer = send(request, text);
        EXPECT_FALSE(answer->done) << text;
        ASSERT_TRUE(pumpUntil([&] { return answer->done.load(); }));
        EXPECT_EQ(answer->text, invalid) << text;
    }
    auto state = askJson({{"operation", "status"}, {"extra", {{"any", 1}}}});
    EXPECT_EQ(state["phase"], "loading");
    EXPECT_EQ(state["revision"], 1);
    // The members must exist even when they have no value. contains() is true for a null member,
    // which is how activeTransport passes both this loop and the null check after it.
    for (const char* member : {"apps", "sites", "hosts", "devices", "setupState", "busy", "language", "protocolMode",
                               "appliedCountryRouting", "activeTransport", "connectingStage", "countryRanges"}) {
        EXPECT_TRUE(state.contains(member)) << member;
    }
    EXPECT_TRUE(state["activeTransport"].is_null());
    // Settled: the next status keeps the revision.
    EXPECT_EQ(askJson({{"operation", "status"}})["revision"], 1);
}

// The entry may be called from any thread, but replies come back on the main one. While the main
// thread sits in join no loop is running, so the eight replies wait for the pump.
TEST_F(Library, CallsFromAnotherThreadAreAnsweredOnTheMainThread) {
    if (ranAlone()) return;
    std::vector<std::shared_ptr<Answer>> answers;
    std::thread caller([&] {
        for (int i = 0; i < 8; ++i) answers.push_back(send(request, R"({"operation":"status"})"));
    });
    // The join also hands over the vector: the caller thread alone fills it, and the main thread
    // reads it only afterwards.
    caller.join();
    ASSERT_TRUE(pumpUntil(
        [&] { return std::all_of(answers.begin(), answers.end(), [](const auto& a) { return a->done.load(); }); }));
    for (const auto& answer : answers) {
        EXPECT_EQ(answer->thread, std::this_thread::get_id());
        EXPECT_EQ(answer->calls, 1);
        // Eight status requests in a row leave the revision at 1, so asking does not count as a
        // change.
        EXPECT_EQ(json::parse(answer->text)["revision"], 1);
    }
}

TEST_F(Library, TheFirstTransitionIsLoggedInAPrivateFile) {
    if (ranAlone()) return;
    askJson({{"operation", "status"}});
    // A diagnostics export waits for the log's queue, so the records are on
    // disk once it answers.
    auto exported = askJson({{"operation", "diagnostics"}, {"skipHelper", true}});
    // This lies under the case's temporary home, because SetUp pointed HOME there before the load.
    const auto folder = home / "Library/Logs/com.velkovpn.desktop";
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask drops the file type bits. 0700 on the folders and 0600 on the files keep the log
    // from other users.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((home / "Library/Logs").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::string all;
    // The files are joined into one text, so the record is found whichever file holds it.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << entry.path();
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    // The phase allow-list has no "loading", so the record says "unknown".
    EXPECT_NE(all.find(R"("event":"stateChanged","phase":"unknown")"), std::string::npos) << all;
    EXPECT_NE(exported["client"]["jsonl"].get<std::string>().find("stateChanged"), std::string::npos);
}

TEST_F(Library, TheExportSkipsTheHelperOnlyWhenAskedWithABoolean) {
    if (ranAlone()) return;
    std::atomic<int> frames{0};
    std::unique_ptr<Morvik::testing::FakeHelper> helper;
    // Only root can run a helper the host will ask. Without root the skipping half of the case
    // still runs, and the case is marked as skipped after it.
    if (::geteuid() == 0) {
        helper = std::make_unique<Morvik::testing::FakeHelper>(socketPath(), [&](const json& command, int) {
            // Counted on the helper's thread before the reply is written, so the number is settled
            // once the export has answered. The counter is declared before the helper and so
            // outlives its thread.
            if (command.value("operation", "") == "diagnostics") ++frames;
            Brisko::DiagnosticSnapshot snapshot{true, false, "{\"helper\":1}\n"};
            return std::optional<Brisko::HelperReply>(Brisko::HelperReply(
                Brisko::HelperReply::Phase::idle, std::nullopt, std::nullopt, std::nullopt, snapshot));
        });
    }
    const json emptyHelper = {{"available", false}, {"truncated", false}, {"jsonl", ""}};
    // The number 1 counts as true here, so both requests leave the helper alone and report it as
    // unavailable with an empty log.
    for (const json& skip : {json(true), json(1)}) {
        auto exported = askJson({{"operation", "diagnostics"}, {"skipHelper", skip}});
        EXPECT_EQ(exported.size(), 3u);
        EXPECT_EQ(exported["helper"], emptyHelper);
        EXPECT_EQ(exported["state"].size(), 17u);
        EXPECT_EQ(exported["state"]["subject"], "");
        EXPECT_EQ(exported["state"]["error"], "none");
        EXPECT_EQ(exported["state"]["helperInstalled"], "false");
        for (const auto& [key, value] : exported["state"].items()) EXPECT_TRUE(value.is_string()) << key;
    }
    EXPECT_EQ(frames, 0);
    if (!helper) GTEST_SKIP() << "a helper the host believes runs as root; run as root";
    // The string "true" is not taken as a yes: the helper is asked, and its log lands in the
    // export.
    auto exported = askJson({{"operation", "diagnostics"}, {"skipHelper", "true"}});
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(exported["helper"]["available"], true);
    EXPECT_EQ(exported["helper"]["jsonl"], "{\"helper\":1}\n");
}

// The app's process carries two lines for helper connections: the
// library's own, and the app's (this executable stands for it, keeping to
// its share as the app's main does). Together they never pass the helper's
// limit, however many exchanges each side starts at once.
TEST_F(Library, TheLibraryAndTheAppTogetherStayWithinTheHelpersShare) {
    if (ranAlone()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "a helper the host believes runs as root; run as root";
    // The share has to be set before this executable's first exchange. The call reports false when
    // it comes too late, and the case then stops.
    ASSERT_TRUE(Brisko::HelperControlSocket::keepToShare(Brisko::HelperControlSocket::appShare))
        << "this executable's line was used before the case: run it alone";
    Brisko::testing::CountingHelper helper(socketPath());
    std::atomic<int> exchanged{0};
    std::vector<std::thread> app;
    for (int i = 0; i < 10; ++i)
        app.emplace_back([&] {
            // An exception that left the thread would end the whole process. Swallowed here, it
            // shows as an exchanged count below 10.
            try {
                auto reply = Brisko::HelperControlSocket::exchange(
                    Brisko::HelperCommand(Brisko::HelperCommand::Operation::status), helper.path.native(), 0);
                if (reply.version == 1) ++exchanged;
            } catch (const std::exception&) {}
        });
    // Started while the app's ten threads are running, so both sides compete for the helper at the
    // same time.
    std::vector<std::shared_ptr<Answer>> exports;
    for (int i = 0; i < 10; ++i) exports.push_back(send(request, R"({"operation":"diagnostics"})"));
    // An expectation rather than an assertion, so a timeout still reaches the joins. Destroying a
    // thread that was not joined would end the process.
    EXPECT_TRUE(pumpUntil([&] {
        return std::all_of(exports.begin(), exports.end(), [](const auto& answer) { return answer->done.load(); });
    }));
    for (auto& thread : app) thread.join();
    // The first two checks show that the surplus exchanges waited their turn: all ten of the app's
    // got a reply and the helper turned none away. The last bounds how many it served at once.
    EXPECT_EQ(exchanged.load(), 10);
    EXPECT_EQ(helper.refused.load(), 0);
    EXPECT_LE(helper.most.load(), 4);
}

// The listener answers correctly in the helper's own framing, so the user it runs as is the only
// thing that sets it apart.
TEST_F(Library, AHelperThatIsNotRootIsNotAsked) {
    if (ranAlone()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener of another user";
    // A listener that runs as uid 501 and answers anything.
    const std::string path = socketPath();
    // Another user needs search permission on every folder above the socket, and write permission
    // on the last one to create the socket there.
    for (const auto& folder : {temp.path(), root, root / "var", root / "var/run"}) ::chmod(folder.c_str(), 0755);
    ::chmod((root / "var/run/com.velkovpn.desktop").c_str(), 0777);
    // The child sends one byte once it is listening, so the export cannot run before there is
    // something to connect to.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: after the user id is given up, the process may no longer change
        // its group.
        if (::setresgid(501, 501, 501) != 0 || ::setresuid(501, 501, 501) != 0) ::_exit(2);
        int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        auto address = Brisko::HelperControlSocket::socketAddress(path);
        // The child leaves with _exit, so it never runs the test framework's or the parent's
        // clean-up.
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
        ::listen(listener, 4);
        (void)!::write(ready[1], "x", 1);
        // Serves until it is killed. A failed exchange is ignored, so one broken connection does
        // not end the listener.
        for (;;) {
            int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) continue;
            try {
                Brisko::HelperControlSocket::read(fd);
                Brisko::DiagnosticSnapshot snapshot{true, false, "impostor\n"};
                Brisko::HelperReply reply(Brisko::HelperReply::Phase::idle, std::nullopt, std::nullopt, std::nullopt,
                                          snapshot);
                Brisko::HelperControlSocket::write(fd, reply.encode());
            } catch (...) {}
            ::close(fd);
        }
    }
    char byte;
    // The socket's folder must let uid 501 bind.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "listener did not start (folder permissions)";
    auto exported = askJson({{"operation", "diagnostics"}});
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Had the reply been accepted, available would be true and the text "impostor". Instead the
    // export looks as if no helper were there.
    EXPECT_EQ(exported["helper"]["available"], false);
    EXPECT_EQ(exported["helper"]["jsonl"], "");
}

// All the members are present and well typed, so the request decodes. With nobody signed in, the
// reply is a refused report rather than invalid_request.
TEST_F(Library, ReportsWhileSignedOutAreRefused) {
    if (ranAlone()) return;
    auto answer = ask(request, json{{"operation", "reportDiagnostics"},
                                    {"subject", "7"},
                                    {"reportID", "r"},
                                    {"installationID", "i"},
                                    {"reason", "manual"},
                                    {"payload", "p"}}
                                   .dump());
    EXPECT_EQ(answer, "{\"accepted\":false}");
}

// The picker decodes within the call, unlike the other entry, so a wrongly typed member is refused
// before it returns and a stack answer is enough.
TEST_F(Library, ThePickerRefusesWhatDoesNotDecodeAtOnce) {
    if (ranAlone()) return;
    for (const char* text :
         {"{}", R"({"operation":1})", R"({"operation":"pick","russian":"yes"})",
          R"({"operation":"prepare","added":[1]})", R"({"operation":"prepare","added":"x"})", "[]", "nope"}) {
        Answer answer;
        picker(reinterpret_cast<const std::uint8_t*>(text), static_cast<std::intptr_t>(std::strlen(text)),
               &Answer::receive, &answer);
        EXPECT_TRUE(answer.done) << text;
        EXPECT_EQ(answer.text, invalid) << text;
    }
    // Unknown members are ignored here as well. A request that decodes is answered from the main
    // loop, even one as small as a cancel.
    auto cancelled = send(picker, R"({"operation":"cancel","extra":[]})");
    EXPECT_FALSE(cancelled->done);
    ASSERT_TRUE(pumpUntil([&] { return cancelled->done.load(); }));
    EXPECT_EQ(cancelled->text, "{}");
    // Any string decodes as an operation, so an unknown name passes the immediate check and is
    // refused only later, with the same text.
    auto unknown = send(picker, R"({"operation":"restartEverything"})");
    EXPECT_FALSE(unknown->done);
    ASSERT_TRUE(pumpUntil([&] { return unknown->done.load(); }));
    EXPECT_EQ(unknown->text, invalid);
    // No key window to anchor the sheet: nothing is picked, so nothing is
    // selected to restart.
    EXPECT_EQ(ask(picker, R"({"operation":"pick","russian":true})"), "{}");
    EXPECT_EQ(ask(picker, R"({"operation":"prepare","added":["/Applications/Routed.app"]})"), "{\"mode\":\"closed\"}");
    // The earlier pick selected nothing, so there is no app to open again.
    EXPECT_EQ(ask(picker, R"({"operation":"reopen"})"), "{\"error\":\"missingSelection\"}");
}

// A signed-in host in this process: the coordinator with a credential and a
// VPN service client on a loopback service that records what it is sent.
class SignedInReports : public Morvik::testing::CoordinatorHarness {
protected:
    // A skip ends only the function it is raised in, so the base class's skip has to be checked
    // before going on.
    void SetUp() override {
        CoordinatorHarness::SetUp();
        if (IsSkipped()) return;
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no D-Bus session with a keyring";
        // The handler reads the receipt member at each request, so a case can change the service's
        // answer between two reports. Other paths get a 404.
        server.respondWith([this](const api::testing::RecordedRequest& request) {
            if (request.path == "/client/diagnostics") return receipt;
            return api::testing::CannedResponse{.status = 404, .body = R"({"code":"not_found"})"};
        });
        wire();
        Morvik::CredentialVault vault(std::nullopt, service);
        // The expiry is taken from the harness's clock, the one the session and client also use.
        // At 3600 seconds ahead, the access token is still valid when a report is sent.
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(wallClock->now()).count();
        const Morvik::Credential credential{42, "tester", "access-1", "refresh-1",
                                            Morvik::Credential::fromUnix(double(now) + 3600)};
        // Saved before the session is built, so the vault it is given already holds the
        // credential.
        vault.save(credential, Morvik::CredentialVault::sessionAccount);
        auto& c = coordinator();
        session = std::make_unique<Morvik::AuthSession>(
            c.runtime(), keychain,
            Morvik::AuthSession::Options{server.baseURL(), server.transport(), vault, wallClock});
        // The credential and the client must name the same user, 42, because a report's subject is
        // checked against the signed-in one.
        c.credential = credential;
        c.api = std::make_shared<Morvik::ControlAPI>(c.runtime(), 42, *session, server.baseURL(), server.transport(),
                                                     wallClock);
    }
    void TearDown() override {
        // A skipped SetUp may leave no coordinator, hence the check. The client goes before the
        // session it was built on.
        if (AppCoordinator::sharedExists()) coordinator().api.reset();
        session.reset();
        // Removes what the case stored in the keyring. Without a bus nothing was saved, so there
        // is nothing to clear.
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) platform::Keychain().removeAll(service);
    }
    using AppCoordinator = Morvik::AppCoordinator;

    // Only the subject and the reason vary between cases; the payload is a string that happens to
    // contain JSON, not an object.
    std::string report(const std::string& subject, const std::string& reason) {
        return request(json{{"operation", "reportDiagnostics"},
                            {"subject", subject},
                            {"reportID", "3f0c8a52-1d2e-4b7a-9c61-0e5d4f3a2b1c"},
                            {"installationID", "installation"},
                            {"reason", reason},
                            {"payload", "{\"events\":[]}"}}
                           .dump());
    }
    // Filters by path, so any other traffic to the server does not disturb the counts.
    std::vector<api::testing::RecordedRequest> sent() const {
        std::vector<api::testing::RecordedRequest> out;
        for (const auto& recorded : server.requests())
            if (recorded.path == "/client/diagnostics") out.push_back(recorded);
        return out;
    }

    api::testing::TestServer server;
    api::testing::CannedResponse receipt{.body = R"({"accepted":true})"};
    Morvik::KeychainWorker keychain;
    // A random name for each case keeps its keyring entries apart from real ones and from other
    // runs.
    std::string service = "com.velkovpn.test." + platform::UUID::random().toString();
    std::unique_ptr<Morvik::AuthSession> session;
};

TEST_F(SignedInReports, AReportOfTheSignedInUserIsSentWithItsFourMembersAndTheReceiptAnswers) {
    EXPECT_EQ(report("42", "failure"), "{\"accepted\":true}");
    auto requests = sent();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer access-1");
    auto body = json::parse(requests[0].body);
    // The whole body is compared, so an extra member would fail. The subject is checked in the
    // host and not sent, and the payload travels as the same string.
    EXPECT_EQ(body, (json{{"reportID", "3f0c8a52-1d2e-4b7a-9c61-0e5d4f3a2b1c"},
                          {"installationID", "installation"},
                          {"reason", "failure"},
                          {"payload", "{\"events\":[]}"}}));

    // The service's own "no" and a failed call both read as not accepted.
    receipt = {.body = R"({"accepted":false})"};
    EXPECT_EQ(report("42", "manual"), "{\"accepted\":false}");
    receipt = {.status = 500, .body = R"({"code":"internal","reason":"x","message":"x"})"};
    EXPECT_EQ(report("42", "recovery"), "{\"accepted\":false}");
    // One request for each of the three reports: the one answered with 500 was not tried again.
    EXPECT_EQ(sent().size(), 3u);
}

// These refusals happen before the network. The subject is compared as text, so "042" is not user
// 42, and reasons match by exact case, so "Manual" is unknown.
TEST_F(SignedInReports, AnUnknownReasonOrAnotherSubjectSendsNothing) {
    for (const auto& [subject, reason] : std::vector<std::pair<std::string, std::string>>{
             {"42", "weekly"}, {"42", "Manual"}, {"42", ""}, {"7", "manual"}, {"042", "manual"}, {"", "daily"}}) {
        EXPECT_EQ(report(subject, reason), "{\"accepted\":false}") << subject << " " << reason;
    }
    EXPECT_TRUE(sent().empty());
    // Signed out again: the client is gone and nothing is sent either.
    coordinator().api.reset();
    EXPECT_EQ(report("42", "daily"), "{\"accepted\":false}");
    EXPECT_TRUE(sent().empty());
}

}  // namespace
