#include "SentrelKit/MacUpdateInstaller.h"

#include "Brisko/UpdateManifest.h"
#include "platform/ProcessRunner.h"
#include "platform/SystemRoot.h"

namespace SentrelKit {

void MacUpdateInstaller::command(const std::string& executable, const std::vector<std::string>& arguments,
                                 std::chrono::milliseconds deadline) {
    platform::ProcessRequest request;
    try {
        request.executable = platform::toolPath(executable).string();
    } catch (const std::invalid_argument& error) {
        throw CommandLaunchError(error.what());
    }
    request.arguments = arguments;
    request.environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/var/root", "LANG=en_US.UTF-8"};
    request.workingDirectory = "/";
    // Nothing is read; the limit only keeps a runaway tool from filling memory.
    request.outputLimit = 16 * 1024 * 1024;
    request.deadline = platform::Deadline::after(deadline);
    auto result = platform::runProcess(request);
    switch (result.failure) {
        case platform::ProcessFailure::invalidRequest:
        case platform::ProcessFailure::spawnFailed:
            throw CommandLaunchError(result.message);
        case platform::ProcessFailure::outputTooLarge:
        case platform::ProcessFailure::timedOut:
            throw Brisko::UpdateError(Brisko::UpdateFailure::updateFailed, result.message);
        case platform::ProcessFailure::none:
            break;
    }
    if (!result.succeeded()) {
        throw Brisko::UpdateError(Brisko::UpdateFailure::updateFailed,
                                  executable + " exited with " + std::to_string(result.exitCode));
    }
}

}  // namespace SentrelKit
