#pragma once
// The update road's view of the world outside the coordinator: where the
// signed feed comes from and which key and release it is checked against,
// the notification server, the user's idle time and the app's windows, and
// the pacing of the foreground staging. The coordinator's update members
// (AppCoordinator.h, "updates") run the road itself on top of it; every
// empty member takes the product's own value (named beside it), so tests
// replace only what they must.
//
// The free functions are the road's pure parts: the installed location, the
// bundle test of the notices, the notices' texts and the bridges to the
// policy core's two automatic-installation rules.
//
// Thread safety: the functions are stateless and safe on any thread; an
// AppUpdates is used on the main thread, except fetchFeed, which the
// coordinator runs on its pool.
// Failures: fetchFeed raises the feed's errors (Brisko/UpdateDownload.h);
// nothing else here raises.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "Brisko/SignedUpdate.h"
#include "platform/DesktopNotifications.h"

namespace Morvik {

struct AppUpdates {
    // The signed feed, blocking: UpdateDownload().latest().
    std::function<Brisko::SignedUpdate()> fetchFeed;
    // The feed's key: UpdateTrust::publicKey().
    std::string publicKey;
    // The running release: UpdateTrust::version.
    std::string runningVersion;
    // The desktop's notification server on the session bus, made when the
    // first notice is posted.
    std::shared_ptr<platform::DesktopNotifications> notifications;
    // Whole seconds since the last keyboard or mouse input:
    // platform::secondsSinceLastInput (0 without a display).
    std::function<std::uint64_t()> secondsSinceLastInput;
    // Whether one of the app's windows is visible: the process's GTK windows.
    std::function<bool()> windowVisible;
    // Brings the app forward, for a click on a notice: the process's GTK
    // application and its first window.
    std::function<void()> openApplication;
    // The pause between two status polls of the foreground staging, on the
    // coordinator's runtime: 0.5 s of Runtime::sleep.
    std::function<asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
    // The foreground staging's limit on the coordinator's monotonic clock.
    std::chrono::nanoseconds stageDeadline = std::chrono::seconds(1200);
    std::chrono::nanoseconds statusInterval = std::chrono::milliseconds(500);
};

// Whether `bundle`, with "." and ".." resolved as text, is the installed app
// ("/Applications/VelkoVPN.app" under the system root), compared exactly.
bool isAtInstalledLocation(const std::filesystem::path& bundle);
// Whether `bundle` is an application bundle with an identifier: its name
// ends in ".app" and its Info.plist names a CFBundleIdentifier.
bool canPostNotifications(const std::filesystem::path& bundle);

// The two notices' title, body and request identifier; "ru" selects the
// Russian texts, every other language the English ones.
struct UpdateNoticeText {
    std::string summary;
    std::string body;
    std::string identifier;
};
UpdateNoticeText updateReadyNotice(std::string_view language, std::string_view version);
UpdateNoticeText updateAvailableNotice(std::string_view language, std::string_view version);

// The policy core's rules, with every text passed as a NUL-terminated copy
// for the call and an absent attempted version as a null pointer.
bool shouldAutoApplyWhenIdle(std::string_view phase, std::uint64_t idleSeconds, bool windowVisible,
                             std::uint64_t recentTrafficBytes, bool trafficSampled, std::string_view version,
                             const std::optional<std::string>& attemptedVersion);
bool shouldAutoApplyAtStartup(std::string_view version, std::string_view runningVersion,
                              const std::optional<std::string>& attemptedVersion, bool helperUsable, bool blocked);

}  // namespace Morvik
