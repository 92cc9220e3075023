#pragma once
// The helper's update installer. So far it holds the command runner that
// the launchd job stopper and the update worker share: one system tool run
// to its end, with exactly the environment PATH "/usr/bin:/bin:/usr/sbin:/sbin",
// HOME "/var/root" and LANG "en_US.UTF-8", the working folder "/", no input,
// and nothing it prints read (its output is dropped). Any thread; blocks the
// caller for the run, which a deadline bounds.
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace SentrelKit {

// The tool could not be started (missing, not executable, a malformed
// request); what() says why.
class CommandLaunchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class MacUpdateInstaller {
public:
    // Runs the tool at the absolute path (through platform::toolPath) and
    // returns when it exited with 0. Throws Brisko::UpdateError(updateFailed)
    // for another exit status, a signal or a run past the deadline (the tool
    // is then killed), and CommandLaunchError when it cannot be started.
    static void command(const std::string& executable, const std::vector<std::string>& arguments,
                        std::chrono::milliseconds deadline = std::chrono::minutes(2));
};

}  // namespace SentrelKit
