#include "SentrelKit/LaunchdJob.h"

#include <thread>

#include "Brisko/UpdateManifest.h"
#include "SentrelKit/MacUpdateInstaller.h"

namespace SentrelKit::LaunchdJob {

void stop(const std::string& label, std::chrono::milliseconds timeout) {
    const std::string launchctl = "/bin/launchctl";
    try {
        MacUpdateInstaller::command(launchctl, {"bootout", label});
    } catch (const std::exception&) {
        // Not loaded, or already on its way out: the loop below decides.
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        try {
            MacUpdateInstaller::command(launchctl, {"print", label});
        } catch (const std::exception&) {
            return;  // launchd no longer knows the job
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw Brisko::UpdateError(Brisko::UpdateFailure::updateFailed, label + " is still loaded");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace SentrelKit::LaunchdJob
