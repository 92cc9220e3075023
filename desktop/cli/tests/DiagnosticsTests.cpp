// "velko diagnostics" as a process: its usage errors, the default path, an
// export with no helper read back from the ZIP, and the reveal against a
// file manager on a bus of the test's own.
#include "desktop/cli/Diagnostics.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "desktop/diagnostics/tests/ArchiveReader.h"
#include "platform/ProcessRunner.h"
#include "platform/tests/TempFolder.h"

extern char** environ;

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Run {
    int status = -1;
    std::string out;
    std::string err;
};

// velko in a sandbox root where no helper listens, with exactly this
// environment beside it.
Run velko(const std::vector<std::string>& arguments, const fs::path& root, const fs::path& folder,
          const std::vector<std::string>& extra) {
    platform::ProcessRequest request;
    request.executable = VELKO_BINARY;
    request.arguments = arguments;
    request.environment = {"VELKO_SYSTEM_ROOT=" + root.string(), "VELKO_AGENT_FOLDER=" + (root / "agent").string(),
                           "PATH=/usr/bin:/bin"};
    // HOME is absent unless a test passes it in extra, which lets the tests tell a missing home
    // from an empty one.
    request.environment.insert(request.environment.end(), extra.begin(), extra.end());
    request.deadline = platform::Deadline::after(120s);
    // Relative output paths resolve against folder, which may differ from the sandbox root.
    request.workingDirectory = folder.string();
    auto result = platform::runProcess(request);
    return {result.exitCode, result.standardOutput, result.standardError};
}

// A child whose standard output the test reads line by line.
struct Child {
    pid_t pid = -1;
    FILE* out = nullptr;

    // If the pipe cannot be made, pid stays -1 and out stays null; the destructor and line() both
    // accept that state.
    Child(const std::vector<std::string>& command, const std::vector<std::string>& environment) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        // The given entries go before the inherited ones because getenv takes the first match: a
        // bus address passed by a test wins over the one in the user's session.
        std::vector<std::string> env = environment;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        std::vector<char*> argv, envp;
        // posix_spawn wants mutable char pointers, so the strings are copied. The pointers are
        // taken only once each vector is complete, as later growth would move the strings they
        // point into.
        std::vector<std::string> args = command;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        // The parent's write end is closed by now. If it were still open, a read would never reach
        // end of file after the child's exit.
        out = ::fdopen(pipe_fds[0], "r");
    }
    // Waiting after the signal reaps the child and keeps the next step of a test from overlapping
    // with it.
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (out != nullptr) std::fclose(out);
    }
    // Blocks until the child writes a line or closes its output. An empty line and the end of
    // output both give "", and a line beyond 4095 bytes comes back in pieces.
    std::string line() {
        char buffer[4096];
        if (out == nullptr || std::fgets(buffer, sizeof buffer, out) == nullptr) return "";
        std::string text(buffer);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
};

// A session bus of the test's own with a file manager on it, so no other
// test's file manager can answer.
class FileManager {
public:
    // The order matters: the bus prints its address first, and only then can the manager be
    // started with it. Waiting for the manager's "owned" line means that velko is not run before
    // the manager has reported itself ready, so tests assert owned first.
    explicit FileManager(const fs::path& record, bool refuse = false)
        : bus_({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}) {
        address = bus_.line();
        std::vector<std::string> command{VELKO_FILE_MANAGER_STANDIN, record.string()};
        if (refuse) command.push_back("--refuse");
        manager_.emplace(command, std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + address});
        owned = manager_->line() == "owned";
    }
    std::string address;
    bool owned = false;

private:
    // Declared before manager_, so it is destroyed after it and the bus is still running while the
    // manager is stopped. manager_ is optional because its command needs the address that bus_ has
    // to print first.
    Child bus_;
    std::optional<Child> manager_;
};

// A missing file gives an empty vector, while a line that is not JSON throws and fails the test.
std::vector<json> lines(const fs::path& path) {
    std::vector<json> all;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) all.push_back(json::parse(line));
    return all;
}

// Names a socket that does not exist, so the reveal fails without reaching the bus of whoever runs
// the tests.
const std::string no_bus = "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus";

TEST(VelkoDiagnostics, UsageErrorsCollectNothing) {
    platform::testing::TempFolder temp;
    auto two = velko({"diagnostics", "a.zip", "b.zip"}, temp.path(), temp.path(), {"HOME=" + temp.path().string()});
    EXPECT_EQ(two.status, 2);
    EXPECT_EQ(two.err, "Usage: velko diagnostics [output.zip]\n");
    EXPECT_EQ(two.out, "");
    EXPECT_FALSE(fs::exists(temp.path() / "a.zip"));
    // An unset HOME and an empty one have to end alike, since neither gives a folder for the
    // default path.
    for (const auto& home : std::vector<std::vector<std::string>>{{}, {"HOME="}}) {
        auto no_home = velko({"diagnostics"}, temp.path(), temp.path(), home);
        EXPECT_EQ(no_home.status, 2);
        EXPECT_EQ(no_home.err, "Specify an output ZIP path.\n");
        EXPECT_EQ(no_home.out, "");
    }
}

TEST(VelkoDiagnostics, WithoutAHelperTheZipIsPartialAndReadsBack) {
    platform::testing::TempFolder temp;
    // No HOME is passed: a named output path does not need one.
    auto run = velko({"diagnostics", "out.zip"}, temp.path(), temp.path(), {no_bus});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "partial: out.zip\n");
    EXPECT_EQ(run.err, "The ZIP was saved, but its folder could not be opened.\n");
    const auto entries = pindle::testing::read_back(pindle::testing::slurp(temp.path() / "out.zip"));
    std::map<std::string, std::string> files(entries.begin(), entries.end());
    ASSERT_TRUE(files.count("manifest.json")) << entries.size();
    const json manifest = json::parse(files["manifest.json"]);
    EXPECT_EQ(manifest["partial"], true);
    // The helper's absence is recorded, not a failure: both the paging and
    // the older request found no socket.
    EXPECT_EQ(manifest["collection"]["helper"]["status"], "unavailable") << manifest.dump();
    EXPECT_TRUE(files.count("status.json"));
    // The mask keeps the owner, group and other bits, so this asks for exactly read and write for
    // the owner and nothing for anyone else.
    EXPECT_EQ((fs::status(temp.path() / "out.zip").permissions() & fs::perms::all), fs::perms(0600));
}

TEST(VelkoDiagnostics, DefaultPathAndAnOptionLookingPath) {
    platform::testing::TempFolder temp;
    fs::create_directories(temp.path() / "home/Downloads");
    auto by_default =
        velko({"diagnostics"}, temp.path(), temp.path(), {"HOME=" + (temp.path() / "home").string(), no_bus});
    EXPECT_EQ(by_default.status, 0) << by_default.err;
    const std::string prefix = "partial: " + (temp.path() / "home/Downloads/VelkoVPN-diagnostics-").string();
    ASSERT_EQ(by_default.out.substr(0, prefix.size()), prefix) << by_default.out;
    // What lies between the prefix and the five characters of ".zip\n". An output ending in
    // "diagnostics-1234.zip\n" leaves "1234". The assertion above has to come first, because
    // substr throws when the output is shorter than the prefix.
    const std::string stamp = by_default.out.substr(prefix.size(), by_default.out.size() - prefix.size() - 5);
    EXPECT_EQ(by_default.out.substr(by_default.out.size() - 5), ".zip\n");
    EXPECT_FALSE(stamp.empty());
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
    // With the digits-only check this demands a plain positive number without padding.
    EXPECT_NE(stamp[0], '0');
    EXPECT_TRUE(fs::exists(temp.path() / ("home/Downloads/VelkoVPN-diagnostics-" + stamp + ".zip")));

    // The front end hands diagnostics its words before it looks for a JSON mode, so "--json" is a
    // file name here.
    auto json_named = velko({"diagnostics", "--json"}, temp.path(), temp.path(), {no_bus});
    EXPECT_EQ(json_named.status, 0);
    EXPECT_EQ(json_named.out, "partial: --json\n");
    EXPECT_TRUE(fs::is_regular_file(temp.path() / "--json"));
}

TEST(VelkoDiagnostics, AFailedWriteKeepsTheDestination) {
    platform::testing::TempFolder temp;
    // A folder that does not exist: nothing is created, exit 1.
    auto missing = velko({"diagnostics", "no/such/folder/out.zip"}, temp.path(), temp.path(), {no_bus});
    // 1 is an export that was tried and failed, unlike the 2 of a usage error.
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "Diagnostic export failed; destination was preserved.\n");
    // Looks at the topmost missing folder, so a parent created on the way would be noticed too.
    EXPECT_FALSE(fs::exists(temp.path() / "no"));
}

TEST(VelkoDiagnostics, TheRevealShowsTheAbsolutePathAndAFailingOneOnlyTellsSo) {
    platform::testing::TempFolder temp;
    fs::create_directories(temp.path() / "work/sub");
    {
        // The inner block ends this manager and its bus before the refusing pair starts.
        FileManager manager(temp.path() / "shown.jsonl");
        ASSERT_TRUE(manager.owned);
        auto run = velko({"diagnostics", "./sub//../sub/out.zip"}, temp.path(), temp.path() / "work",
                         {"DBUS_SESSION_BUS_ADDRESS=" + manager.address});
        EXPECT_EQ(run.status, 0) << run.err;
        // Standard output repeats the path as typed; only the file manager is given the absolute
        // form.
        EXPECT_EQ(run.out, "partial: ./sub//../sub/out.zip\n");
        EXPECT_EQ(run.err, "");
        auto shown = lines(temp.path() / "shown.jsonl");
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0]["method"], "ShowItems");
        // The leading "./" and the doubled slash are gone but ".." remains. The path is compared
        // unescaped, so the temporary folder's name must hold no character that a URI escapes.
        EXPECT_EQ(shown[0]["uris"], json::array({"file://" + (temp.path() / "work/sub/../sub/out.zip").string()}));
    }
    FileManager refusing(temp.path() / "refused.jsonl", true);
    ASSERT_TRUE(refusing.owned);
    auto run = velko({"diagnostics", "out.zip"}, temp.path(), temp.path() / "work",
                     {"DBUS_SESSION_BUS_ADDRESS=" + refusing.address});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "partial: out.zip\n");
    EXPECT_EQ(run.err, "The ZIP was saved, but its folder could not be opened.\n");
    // One recorded call shows that the request did reach the manager and was refused there, unlike
    // the runs with no_bus, where there is no connection at all.
    EXPECT_EQ(lines(temp.path() / "refused.jsonl").size(), 1u);
    EXPECT_TRUE(fs::exists(temp.path() / "work/out.zip"));
}

// Only "." and empty parts are dropped. ".." stays, since after a symbolic link it need not lead
// back to the folder written before it, and a trailing slash is kept. An empty path has no
// absolute form and gives nullopt.
TEST(VelkoDiagnostics, LexicallyAbsolutePaths) {
    const std::string here = fs::current_path().string();
    EXPECT_EQ(kestrow::lexically_absolute("/a/./b//c/../d/"), "/a/b/c/../d/");
    EXPECT_EQ(kestrow::lexically_absolute("x.zip"), here + "/x.zip");
    EXPECT_EQ(kestrow::lexically_absolute("./x/"), here + "/x/");
    EXPECT_EQ(kestrow::lexically_absolute("/"), "/");
    EXPECT_EQ(kestrow::lexically_absolute(""), std::nullopt);
}

}  // namespace
