#pragma once
// The state between the steps in which the settings window adds an app to
// the per-app routing: "pick" remembers the chosen application, "prepare"
// tells the window what to offer once the addition is saved (a restart now,
// one by hand, a folder note, or nothing), "reopen" quits the one running
// instance, waits for it to end and opens it again, and "cancel" forgets
// everything, which also ends a reopen still waiting without opening
// anything.
//
// Here a bundle is a folder whose name ends in ".app"; its executable is
// Contents/MacOS/<CFBundleExecutable of Contents/Info.plist>. Its running
// instances are this user's processes whose executable lies in the bundle's
// Contents/MacOS, the host's own process excluded; identities are the
// (st_dev, st_ino) pairs of the bundle folder and of the file the instance
// runs. The quit is one SIGTERM; a process that ignores it stays open. No
// process has the activation policy that may never be activated, so that
// reason for "manual" never occurs here.
//
// Thread safety: main thread only (the host's main queue); pick and reopen
// suspend without holding it, so "cancel" and other requests run meanwhile.
// Failure: every answer is a mode or an error code of the tables below;
// nothing throws out of the four operations.
// Limits: reopen waits at most quitWait (120 s on the boot clock), checking
// every pollInterval (0.2 s) and after every wait whether it was cancelled.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/Clock.h"
#include "platform/RunningApplications.h"

namespace Morvik {

class Runtime;

// What the coordinator knows of the routing at the moment of asking.
struct AppRoutingFacts {
    bool countryRouting = false;    // the split-routing switch
    std::vector<std::string> apps;  // the preferences' app list
    // The connected helper's policy differs from the one the preferences give.
    bool policyDiffers = false;
};

struct AppRestartSources {
    // Whether the app has a visible key window for the picker's sheet.
    std::function<bool()> keyWindowVisible;
    // The picker on that window; nothing when the user chose nothing.
    std::function<asio::awaitable<std::optional<std::string>>(bool russian)> pick;
    // The coordinator's path normalisation; nothing when it refuses the path.
    std::function<std::optional<std::string>(const std::string& path)> normalize;
    std::function<AppRoutingFacts()> routing;
    // The processes to consider and the operations on them (the system's by
    // default).
    std::function<std::vector<platform::RunningApplication>()> running;
    std::function<bool(const platform::RunningApplication&)> requestQuit = platform::requestQuit;
    std::function<bool(const platform::RunningApplication&)> hasTerminated = platform::hasTerminated;
    std::function<bool(const std::filesystem::path& executable)> open = platform::openDetached;
    pid_t ownProcess = -1;  // never counts as an instance; -1: getpid()
    std::shared_ptr<platform::Clock> clock = platform::Clock::boot();
    std::chrono::nanoseconds quitWait = std::chrono::seconds(120);
    std::chrono::nanoseconds pollInterval = std::chrono::milliseconds(200);
};

class AppRestart {
public:
    AppRestart(Runtime& runtime, AppRestartSources sources);

    // The path as the picker gave it, or nothing.
    asio::awaitable<std::optional<std::string>> pick(bool russian);
    // "closed", "folder", "manual" or "running".
    std::string prepare(const std::vector<std::string>& added);
    // Nothing on success, or "missingSelection", "closeFailed",
    // "routingChanged" or "reopenFailed".
    asio::awaitable<std::optional<std::string>> reopen();
    void cancel();

    // The executable of a bundle, read afresh; nothing without one.
    static std::optional<std::filesystem::path> bundleExecutable(const std::filesystem::path& bundle);

private:
    struct Target {
        platform::RunningApplication app;
        std::filesystem::path url;
        platform::FileIdentity fileID;
        platform::FileIdentity executableID;
    };

    std::optional<Target> makeTarget(const platform::RunningApplication& app, const std::filesystem::path& url) const;
    bool intact(const Target& target) const;
    bool matches(const platform::RunningApplication& app, const std::filesystem::path& url) const;
    std::vector<platform::RunningApplication> runningInstances(const std::filesystem::path& url) const;
    bool routingStillApplies(const Target& target) const;
    void finishAttempt(const std::string& attempt);

    Runtime& runtime_;
    AppRestartSources sources_;
    std::optional<std::string> selection_;
    std::optional<Target> target_;
    std::optional<std::string> attempt_;
    bool picking_ = false;
};

}  // namespace Morvik
