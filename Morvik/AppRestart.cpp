/*
 * Restarts an app that the user has just added to the routed apps, if it is running. The calls
 * build on each other: pick stores selection_, prepare checks it against the running processes and
 * stores target_, and reopen uses up target_, asks the app to quit, waits and starts it again.
 * attempt_ names the reopen under way; cancel or a new pick clears it, and the waiting loop then
 * ends without opening anything. Processes, settings and the clock are reached through sources_.
 */
#include "Morvik/AppRestart.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <system_error>
#include <thread>

#include "Brisko/TrashedApplication.h"
#include "Morvik/Cancelled.h"
#include "Morvik/Runtime.h"
#include "platform/UUID.h"

namespace Morvik {
namespace {

constexpr std::size_t infoListLimit = 1024 * 1024;

// Lowers ASCII letters only, so the result does not depend on the locale; other bytes pass
// unchanged.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

// Links resolved and the path standardised, as far as it exists.
std::filesystem::path standardised(const std::filesystem::path& path) {
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(path, error);
    return error ? path.lexically_normal() : resolved;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// Fills in only what the caller left open: a negative ownProcess becomes this process's id, and
// the default process list covers the current user alone.
AppRestart::AppRestart(Runtime& runtime, AppRestartSources sources) : runtime_(runtime), sources_(std::move(sources)) {
    if (sources_.ownProcess < 0) sources_.ownProcess = ::getpid();
    if (!sources_.running) {
        const uid_t user = ::getuid();
        sources_.running = [user] { return platform::runningApplications(user); };
    }
}

std::optional<std::filesystem::path> AppRestart::bundleExecutable(const std::filesystem::path& bundle) {
    std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary);
    if (!in) return std::nullopt;
    // One byte more than the limit is requested, so a file of exactly the limit passes and a
    // longer one shows up in gcount without being read whole.
    std::string document(infoListLimit + 1, '\0');
    in.read(document.data(), static_cast<std::streamsize>(document.size()));
    if (in.gcount() > static_cast<std::streamsize>(infoListLimit)) return std::nullopt;
    document.resize(static_cast<std::size_t>(in.gcount()));
    const std::string name = Brisko::TrashedApplication::propertyListString(document, "CFBundleExecutable");
    // A name is one path component: no separator, no dot folders.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return std::nullopt;
    const auto executable = bundle / "Contents" / "MacOS" / name;
    std::error_code error;
    if (!std::filesystem::is_regular_file(executable, error)) return std::nullopt;
    return executable;
}

// Records the identities of the bundle folder and of the running executable now, so that intact
// can compare them with the disk later.
std::optional<AppRestart::Target> AppRestart::makeTarget(const platform::RunningApplication& app,
                                                         const std::filesystem::path& url) const {
    auto fileID = platform::fileIdentity(url);
    if (!fileID || app.executable.empty()) return std::nullopt;
    return Target{app, url, *fileID, app.executableIdentity};
}

// Reads the property list again, so a changed executable name is noticed too. The file on disk
// must be the one the process was started from; an app replaced while running is not intact.
bool AppRestart::intact(const Target& target) const {
    const auto executable = bundleExecutable(target.url);
    if (!executable) return false;
    const auto fileID = platform::fileIdentity(target.url);
    const auto executableID = platform::fileIdentity(*executable);
    return fileID && executableID && *fileID == target.fileID && *executableID == target.executableID;
}

bool AppRestart::matches(const platform::RunningApplication& app, const std::filesystem::path& url) const {
    if (app.pid == sources_.ownProcess || sources_.hasTerminated(app)) return false;
    // The executable lies in <bundle>/Contents/MacOS; a replaced file keeps
    // its place in the name the kernel reports.
    std::string path = app.executable.string();
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    const std::filesystem::path executable(path);
    const auto macos = executable.parent_path();
    if (macos.filename() != "MacOS" || macos.parent_path().filename() != "Contents") return false;
    const auto bundle = macos.parent_path().parent_path();
    // Both sides are resolved, so a bundle reached through a symbolic link still matches its real
    // location.
    return standardised(bundle).string() == standardised(url).string();
}

std::vector<platform::RunningApplication> AppRestart::runningInstances(const std::filesystem::path& url) const {
    std::vector<platform::RunningApplication> found;
    for (auto& app : sources_.running()) {
        if (matches(app, url)) found.push_back(std::move(app));
    }
    return found;
}

// Checked both before the quit request and before the app is opened, because settings and bundle
// can change during the wait. The apps list must hold the target's path letter for letter.
bool AppRestart::routingStillApplies(const Target& target) const {
    const AppRoutingFacts facts = sources_.routing ? sources_.routing() : AppRoutingFacts{};
    return facts.countryRouting && contains(facts.apps, target.url.string()) && !facts.policyDiffers && intact(target);
}

// Clears only its own attempt, so a reopen that ends late does not wipe out a newer one.
void AppRestart::finishAttempt(const std::string& attempt) {
    if (attempt_ == attempt) attempt_.reset();
}

asio::awaitable<std::optional<std::string>> AppRestart::pick(bool russian) {
    if (picking_ || !sources_.pick || !sources_.keyWindowVisible || !sources_.keyWindowVisible())
        co_return std::nullopt;
    // Set before the first suspension, so a second call made while the sheet is open returns
    // nothing at once.
    picking_ = true;
    selection_.reset();
    target_.reset();
    attempt_.reset();
    std::optional<std::string> picked;
    try {
        picked = co_await sources_.pick(russian);
    } catch (...) {
        // Without this reset, one failed pick would block every later one.
        picking_ = false;
        throw;
    }
    // The normalised path is kept for prepare, while the caller receives the path as picked.
    if (picked && sources_.normalize) selection_ = sources_.normalize(*picked);
    picking_ = false;
    co_return picked;
}

// "closed" means there is nothing to restart, "folder" that the selection is no app bundle, and
// "manual" that the app runs but cannot be restarted from here, for instance with two instances.
// Only "running" leaves a target for reopen.
std::string AppRestart::prepare(const std::vector<std::string>& added) {
    if (!selection_ || !contains(added, *selection_)) return "closed";
    const AppRoutingFacts facts = sources_.routing ? sources_.routing() : AppRoutingFacts{};
    if (!contains(facts.apps, *selection_)) return "closed";
    const std::filesystem::path url(*selection_);
    if (lowered(url.extension().string()) != ".app") return "folder";
    const auto instances = runningInstances(url);
    if (instances.empty()) return "closed";
    if (instances.size() != 1) return "manual";
    auto target = makeTarget(instances.front(), url);
    if (!target) return "manual";
    target_ = std::move(target);
    return "running";
}

asio::awaitable<std::optional<std::string>> AppRestart::reopen() {
    if (!target_) co_return std::string("missingSelection");
    // The target is taken out before any wait, so one prepare allows one reopen; a second call
    // gets "missingSelection".
    const Target target = std::move(*target_);
    target_.reset();
    const std::string attempt = platform::UUID::random().toString();
    attempt_ = attempt;
    auto finish = [this, &attempt](std::optional<std::string> outcome) {
        finishAttempt(attempt);
        return outcome;
    };

    if (!routingStillApplies(target) || sources_.hasTerminated(target.app))
        co_return finish(std::string("closeFailed"));
    const auto instances = runningInstances(target.url);
    // The sole instance must still be the process that prepare saw; one started since then is not
    // asked to quit.
    if (instances.size() != 1 || instances.front() != target.app) co_return finish(std::string("closeFailed"));
    if (!sources_.requestQuit(target.app)) co_return finish(std::string("closeFailed"));

    const auto deadline = sources_.clock->now() + sources_.quitWait;
    bool taskCancelled = false;
    for (;;) {
        // Tested before the deadline, so an app that ends during the last wait is still reopened.
        if (sources_.hasTerminated(target.app)) {
            // After a cancel the app stays closed, and the empty outcome reports no failure.
            if (attempt_ != attempt) co_return finish(std::nullopt);
            if (!routingStillApplies(target)) co_return finish(std::string("routingChanged"));
            // If the app is already running again, opening it here would start it a second time.
            if (!runningInstances(target.url).empty()) co_return finish(std::nullopt);
            const auto executable = bundleExecutable(target.url);
            if (!executable || !sources_.open(*executable)) co_return finish(std::string("reopenFailed"));
            co_return finish(std::nullopt);
        }
        if (attempt_ != attempt) co_return finish(std::nullopt);
        if (sources_.clock->now() >= deadline) co_return finish(std::string("closeFailed"));
        if (!taskCancelled) {
            try {
                co_await runtime_.sleep(sources_.pollInterval);
            } catch (const Cancelled&) {
                // A wait cut short by cancellation counts as a completed
                // wait. Every later sleep of a cancelled task would end at
                // once too, so the remaining waits are kept on the pool, or
                // the loop would spin until the deadline.
                taskCancelled = true;
            }
        } else {
            // Copied so that the pool's thread works on its own value and does not reach into
            // sources_.
            const auto interval = sources_.pollInterval;
            co_await runtime_.blocking([interval] { std::this_thread::sleep_for(interval); });
        }
    }
}

// A quit already requested is not taken back; reopen merely stops following it. picking_ is left
// to pick, which resets it when its sheet ends.
void AppRestart::cancel() {
    selection_.reset();
    target_.reset();
    attempt_.reset();
}

}  // namespace Morvik
