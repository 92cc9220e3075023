#pragma once
// Runs the helper's install and removal scripts for real against a sandbox
// root, with the recording stand-in tools of standins/tools.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "Brisko/tests/DiagnosticTestSupport.h"
#include "platform/ProcessRunner.h"
#include "platform/tests/BuildTree.h"

namespace Brisko::testing {

inline std::filesystem::path sourceRoot() { return platform::testing::sourceTree(); }

// Sets an environment variable for the life of the value.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before the change, because setenv may invalidate the pointer
        // that getenv returned.
        if (const char* old = std::getenv(name)) previous_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // A variable that was empty before becomes empty again, while one that was not set is removed;
    // the optional keeps the two cases apart.
    ~ScopedEnvironment() {
        if (previous_)
            ::setenv(name_, previous_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Just the pointer is kept, so the name must outlive this object; string literals do.
    const char* name_;
    std::optional<std::string> previous_;
};

struct ScriptRun {
    int status = -1;
    std::string output;
    std::string log;  // the stand-ins' record of their calls
};

class HelperScriptSandbox {
public:
    HelperScriptSandbox()
        : root(folder.path() / "root"),
          systemRoot("VELKO_SYSTEM_ROOT", root.string()),
          toolRoot("VELKO_TOOL_ROOT", (sourceRoot() / "standins" / "tools").string()) {
        // Nothing else exists under the root at first, so the script or the test has to create any
        // other folder there.
        std::filesystem::create_directories(root / "Library" / "LaunchDaemons");
        std::filesystem::create_directories(folder.path() / "state");
        std::filesystem::create_directories(folder.path() / "resources");
    }

    // Writes an executable of at least 1,000 bytes whose --check answers
    // with $VELKO_TEST_CHECK_STATUS (0 by default).
    std::filesystem::path writeExecutable(const std::string& name, const std::string& tag) {
        auto file = folder.path() / "resources" / name;
        // The long comment line of 1,000 '#' provides the size. The status variable is expanded
        // when the program runs, not here, so one file can answer differently in each run.
        writeText(file,
                  "#!/bin/sh\n# " + tag + "\n" + std::string(1000, '#') + "\nexit ${VELKO_TEST_CHECK_STATUS:-0}\n",
                  0755);
        return file;
    }

    ScriptRun run(const std::string& text, const std::string& fail = "", int checkStatus = 0) {
        auto script = folder.path() / "script.sh";
        writeText(script, text, 0700);
        auto log = folder.path() / "tools.log";
        // Clears the last run's log, so that run.log holds the calls of this run alone. The state
        // folder is left as it is, which lets a removal find what an installation loaded.
        std::filesystem::remove(log);
        platform::ProcessRequest request;
        request.executable = "/bin/sh";
        request.arguments = {script.string()};
        request.environment = {"VELKO_TOOL_LOG=" + log.string(),
                               "VELKO_TOOL_STATE=" + (folder.path() / "state").string(), "VELKO_STANDIN_FAIL=" + fail,
                               "VELKO_TEST_CHECK_STATUS=" + std::to_string(checkStatus), "PATH=/usr/bin:/bin"};
        request.deadline = platform::Deadline::after(std::chrono::seconds(60));
        auto result = platform::runProcess(request);
        ScriptRun run;
        run.status = result.exitCode;
        // Standard error is appended after standard output, so the order of the text is not the
        // order in time.
        run.output = result.standardOutput + result.standardError;
        // The log may not exist if the script stopped before it called a tool; run.log is then
        // empty.
        if (std::filesystem::exists(log)) run.log = readText(log);
        return run;
    }

    // Whether launchd (the stand-in) has the job loaded.
    bool loaded(const std::string& label) const {
        return std::filesystem::exists(folder.path() / "state" / "launchd" / "system" / label);
    }

    // Uses lstat, so a symbolic link is reported itself and not its target. The mask drops the
    // file type but keeps the set-id and sticky bits: a root-owned file of mode 0755 gives
    // "0:755".
    std::string ownerModeOf(const std::filesystem::path& path) const {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return "missing";
        char text[32];
        std::snprintf(text, sizeof text, "%u:%o", static_cast<unsigned>(st.st_uid), st.st_mode & 07777);
        return text;
    }

    // The order of these members matters: root is built from folder, and systemRoot from root.
    // Destruction goes the other way, so the variables are restored before the folder object ends.
    TempFolder folder;
    std::filesystem::path root;
    ScopedEnvironment systemRoot;
    ScopedEnvironment toolRoot;
};

inline bool syntaxIsValid(const std::string& text) {
    TempFolder folder;
    writeText(folder.path() / "check.sh", text);
    platform::ProcessRequest request;
    request.executable = "/bin/sh";
    // With -n the shell parses without executing, so a missing command or an unset variable goes
    // unnoticed here.
    request.arguments = {"-n", (folder.path() / "check.sh").string()};
    return platform::runProcess(request).succeeded();
}

}  // namespace Brisko::testing
