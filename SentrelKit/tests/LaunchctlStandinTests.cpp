// The launchctl stand-in's job runner, which the update and removal jobs run
// through in the end-to-end tests: what a job is started with, when it is
// started again, and that bootout stops that job and nothing else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "SentrelKit/LaunchdPropertyList.h"
#include "SentrelKit/MacUpdateInstaller.h"
#include "SentrelKit/tests/Eventually.h"
#include "SentrelKit/tests/SystemTestSupport.h"

namespace SentrelKit::testing {
namespace {

namespace fs = std::filesystem;

class LaunchctlJobs : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox.addSettings({"VELKO_STANDIN_JOBS=run", "VELKO_STANDIN_THROTTLE=1", "VELKO_JOB_MARK=from the root",
                             "UNRELATED=never passed"});
    }
    // A job script that appends one line per run to its record and exits
    // with the status the test left in its file (0 when none).
    fs::path script(const std::string& name) {
        const fs::path file = sandbox.folder / name;
        const fs::path record = sandbox.folder / (name + ".runs");
        spill(file,
              "#!/bin/sh\nprintf 'run\\n' >> '" + record.string() + "'\nexit $(cat '" +
                  (sandbox.folder / (name + ".status")).string() + "' 2>/dev/null || echo 0)\n",
              0755);
        return file;
    }
    int runs(const std::string& name) const {
        return static_cast<int>(linesOf(slurp(sandbox.folder / (name + ".runs"))).size());
    }
    void exitWith(const std::string& name, int status) {
        spill(sandbox.folder / (name + ".status"), std::to_string(status));
    }
    fs::path plist(const std::string& label, const std::string& body) {
        const fs::path file = sandbox.folder / (label + ".plist");
        spill(file,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n<key>Label</key><string>" +
                  label + "</string>\n" + body + "</dict></plist>\n");
        return file;
    }
    static std::string program(const std::vector<std::string>& arguments) {
        std::string out = "<key>ProgramArguments</key><array>";
        for (const auto& argument : arguments) out += "<string>" + argument + "</string>";
        return out + "</array>\n";
    }
    int launchctl(const std::vector<std::string>& arguments) {
        return MacUpdateInstaller::toolStatus("/bin/launchctl", arguments, std::chrono::seconds(30)).value_or(-1);
    }
    std::vector<std::string> exits() const { return linesOf(slurp(sandbox.jobs() / "exits")); }

    SystemSandbox sandbox;
};

TEST_F(LaunchctlJobs, AJobRunsWithItsArgumentsFolderMaskAndOnlyTheVariablesItIsGiven) {
    const fs::path report = sandbox.folder / "report";
    const fs::path folder = sandbox.folder / "work";
    fs::create_directories(folder);
    spill(sandbox.folder / "job",
          "#!/bin/sh\n{ printf '%s|' \"$@\"; echo; pwd; umask; env | sort; } > '" + report.string() + "'\n", 0755);
    // The property list as the helper writes its own jobs.
    LaunchdPropertyList job;
    job.label = "com.example.report";
    job.programArguments = {(sandbox.folder / "job").string(), "--two words", "a&b<c>"};
    job.workingDirectory = folder.string();
    const fs::path file = sandbox.folder / "report.plist";
    spill(file, job.xml());

    ASSERT_EQ(launchctl({"bootstrap", "system", file.string()}), 0);
    ASSERT_TRUE(eventually([&] { return exits().size() == 1; })) << slurp(report);
    const auto lines = linesOf(slurp(report));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "--two words|a&b<c>|");
    EXPECT_EQ(lines[1], folder.string());
    EXPECT_EQ(lines[2], "0077");
    std::vector<std::string> variables(lines.begin() + 3, lines.end());
    std::erase_if(variables, [](const std::string& line) { return line.starts_with("PWD="); });
    EXPECT_EQ(variables,
              (std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "VELKO_JOB_MARK=from the root",
                                        "VELKO_STANDIN_FAIL=", "VELKO_STANDIN_JOBS=run", "VELKO_STANDIN_THROTTLE=1",
                                        "VELKO_TOOL_LOG=" + sandbox.logFile().string(),
                                        "VELKO_TOOL_STATE=" + (sandbox.folder / "state").string()}));
    // Exited with 0: never run again, but still loaded until it is booted out.
    EXPECT_EQ(exits(), (std::vector<std::string>{"com.example.report 0"}));
    EXPECT_EQ(launchctl({"print", "system/com.example.report"}), 0);
    EXPECT_EQ(launchctl({"bootout", "system/com.example.report"}), 0);
    EXPECT_NE(launchctl({"print", "system/com.example.report"}), 0);
}

TEST_F(LaunchctlJobs, KeepAliveDecidesWhichExitsAreRunAgain) {
    struct Row {
        const char* keepAlive;
        int status;
        bool again;
    };
    const Row rows[] = {
        {"<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>", 1, true},
        {"<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>", 0, false},
        {"<key>KeepAlive</key><dict><key>SuccessfulExit</key><true/></dict>", 0, true},
        {"<key>KeepAlive</key><dict><key>SuccessfulExit</key><true/></dict>", 3, false},
        {"<key>KeepAlive</key><true/>", 0, true},
        {"", 1, false},
    };
    int index = 0;
    for (const auto& row : rows) {
        const std::string name = "job" + std::to_string(index++);
        const fs::path job = script(name);
        exitWith(name, row.status);
        ASSERT_EQ(launchctl({"bootstrap", "system",
                             plist(name, program({job.string()}) + "<key>RunAtLoad</key><true/>\n" + row.keepAlive +
                                             "\n<key>ThrottleInterval</key><integer>30</integer>\n")
                                 .string()}),
                  0);
    }
    index = 0;
    for (const auto& row : rows) {
        const std::string name = "job" + std::to_string(index++);
        if (row.again) {
            // Started again after the shortened throttle, and again after that.
            EXPECT_TRUE(eventually([&] { return runs(name) >= 3; })) << row.keepAlive << " " << row.status;
        } else {
            EXPECT_TRUE(eventually([&] { return !sandbox.jobRunning(name); })) << row.keepAlive;
            EXPECT_EQ(runs(name), 1) << row.keepAlive << " " << row.status;
        }
    }
    // A job that failed until now ends for good once it succeeds.
    exitWith("job0", 0);
    EXPECT_TRUE(eventually([&] { return !sandbox.jobRunning("job0"); }));
    const int final = runs("job0");
    EXPECT_EQ(launchctl({"print", "system/job0"}), 0);
    EXPECT_EQ(runs("job0"), final);
}

TEST_F(LaunchctlJobs, BootoutStopsThatJobOnlyAndARemovedJobIsNotRunAgain) {
    const std::string keep = "<key>RunAtLoad</key><true/>\n<key>KeepAlive</key><true/>\n";
    ASSERT_EQ(launchctl({"bootstrap", "system", plist("first", program({"/bin/sleep", "600"}) + keep).string()}), 0);
    ASSERT_EQ(launchctl({"bootstrap", "system", plist("second", program({"/bin/sleep", "600"}) + keep).string()}), 0);
    // The same label twice is refused, as launchd refuses it.
    EXPECT_EQ(launchctl({"bootstrap", "system", plist("first", program({"/bin/true"}) + keep).string()}), 37);
    auto jobPid = [&](const std::string& label) {
        pid_t pid = 0;
        std::ifstream(sandbox.jobs() / (label + ".pid")) >> pid;
        return pid;
    };
    ASSERT_TRUE(eventually([&] { return jobPid("first") > 0 && jobPid("second") > 0; }));
    const pid_t first = jobPid("first");
    const pid_t second = jobPid("second");
    // The refused bootstrap rewrote first's file: the job still runs what
    // the file said when it was loaded.
    ASSERT_EQ(::kill(first, 0), 0);

    ASSERT_EQ(launchctl({"bootout", "system/first"}), 0);
    EXPECT_NE(::kill(first, 0), 0);
    EXPECT_FALSE(sandbox.jobRunning("first"));
    EXPECT_EQ(::kill(second, 0), 0);
    EXPECT_EQ(launchctl({"print", "system/second"}), 0);
    EXPECT_NE(launchctl({"bootout", "system/first"}), 0);  // no longer loaded

    ASSERT_EQ(launchctl({"remove", "second"}), 0);
    EXPECT_NE(::kill(second, 0), 0);
    EXPECT_NE(launchctl({"print", "system/second"}), 0);
}

TEST_F(LaunchctlJobs, ARunnerFileNamingAnotherProcessGetsNoSignal) {
    // A process of the test, and runner records that name it with another
    // start time (its pid reused) or with none: bootout signals it for neither.
    const pid_t bystander = ::fork();
    if (bystander == 0) {
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(bystander, 0);
    fs::create_directories(sandbox.jobs());
    spill(sandbox.jobs() / "reused", "");
    spill(sandbox.jobs() / "reused.runner", std::to_string(bystander) + " 1\n");
    EXPECT_EQ(launchctl({"bootout", "system/reused"}), 0);
    spill(sandbox.jobs() / "named", "");
    spill(sandbox.jobs() / "named.runner", std::to_string(bystander) + "\n");
    EXPECT_EQ(launchctl({"bootout", "system/named"}), 0);
    // A target that climbs out of the job folder names no job.
    EXPECT_NE(launchctl({"bootout", "system/../../tools.log"}), 0);
    EXPECT_TRUE(fs::exists(sandbox.logFile()));
    int status = 0;
    EXPECT_EQ(::waitpid(bystander, &status, WNOHANG), 0) << "the bystander was signalled";
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, &status, 0);
}

}  // namespace
}  // namespace SentrelKit::testing
