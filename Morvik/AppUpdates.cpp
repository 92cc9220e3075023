// The coordinator's update road: the feed check, the staging and the
// installation through the helper, the helper's progress polled from the
// supervision pass with the background staging, the two notices, the
// traffic sample and the automatic installation when idle and at start-up.
#include "Morvik/AppUpdates.h"

#include <future>
#include <limits>
#include <utility>

#include "AnalyticsKX/AnalyticsClient.h"
#include "Brisko/Brand.h"
#include "Brisko/HelperControlSocket.h"
#include "Brisko/TrashedApplication.h"
#include "Brisko/UpdateDownload.h"
#include "Morvik/AppCoordinator.h"
#include "Morvik/Cancelled.h"
#include "Morvik/HostWindows.h"
#include "ambrel/vpn_client.h"
#include "platform/AtomicFile.h"
#include "platform/InputIdleTime.h"
#include "platform/UUID.h"

namespace Morvik {

namespace {

using Brisko::HelperCommand;
using Brisko::HelperReply;
using Brisko::UpdateError;
using Brisko::UpdateFailure;
using Brisko::UpdateProgress;
using Phase = UpdateProgress::Phase;
using Operation = HelperCommand::Operation;

// The wire code's failure; any other code, or none, is updateFailed.
UpdateFailure failureOf(const std::optional<std::string>& code) {
    return Brisko::updateFailureFromString(code.value_or("")).value_or(UpdateFailure::updateFailed);
}

// The result is added to wallClock_->seconds(), so it counts as seconds. readUpdateFeed passes 0
// after a successful check; pollUpdateStatus passes its failure count after incrementing it, so at
// least 1.
std::int64_t updateRetryDelay(std::uint32_t failures) {
    return static_cast<std::int64_t>(vpn_client_update_check_retry_delay(failures));
}

std::string joined(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (auto part : parts) text += part;
    return text;
}

}  // namespace

// ---- the pure parts

bool isAtInstalledLocation(const std::filesystem::path& bundle) {
    auto standardized = bundle.lexically_normal();
    // lexically_normal keeps a trailing separator, so "/Applications/X.app/" has an empty filename
    // and would not equal the same path without the slash; parent_path drops it. The
    // has_relative_path test leaves a bare root "/" as it is.
    if (standardized.has_relative_path() && standardized.filename().empty()) standardized = standardized.parent_path();
    return standardized.string() == Brisko::Brand::appPath().lexically_normal().string();
}

bool canPostNotifications(const std::filesystem::path& bundle) {
    // The comparison is case-sensitive and looks at the last path component, so "X.app/" with a
    // trailing slash has no extension and gives false before any file is read.
    if (bundle.extension() != ".app") return false;
    try {
        const auto info = platform::readFile(bundle / "Contents/Info.plist", 1024 * 1024);
        return !Brisko::TrashedApplication::propertyListString(info, "CFBundleIdentifier").empty();
    } catch (...) {
        // An Info.plist that cannot be read or parsed counts as having no identifier. The callers
        // then skip the notice instead of failing the update step they are in.
        return false;
    }
}

UpdateNoticeText updateReadyNotice(std::string_view language, std::string_view version) {
    const auto name = Brisko::Brand::displayName;
    // The identifier carries both the kind and the version: for 2.1 it is "velko-update-ready-2.1"
    // here and "velko-update-available-2.1" in the other notice, so the two stay distinct.
    const std::string identifier = joined({"velko-update-ready-", version});
    if (language == "ru") {
        return {joined({"Обновление ", name, " ", version, " готово"}),
                "Нажмите «Перезапустить и обновить» в меню приложения или дождитесь автоперезапуска.", identifier};
    }
    return {joined({name, " ", version, " is ready to install"}),
            "Choose Restart to update in the menu, or wait for automatic restart when idle.", identifier};
}

UpdateNoticeText updateAvailableNotice(std::string_view language, std::string_view version) {
    const auto name = Brisko::Brand::displayName;
    const std::string identifier = joined({"velko-update-available-", version});
    if (language == "ru") {
        return {joined({"Доступно обновление ", name, " ", version}),
                "Загружается в фоне. Установится автоматически при простое или при следующем запуске.", identifier};
    }
    return {joined({name, " ", version, " is available"}),
            "Downloading in the background. It will install automatically when idle or on next restart.", identifier};
}

bool shouldAutoApplyWhenIdle(std::string_view phase, std::uint64_t idleSeconds, bool windowVisible,
                             std::uint64_t recentTrafficBytes, bool trafficSampled, std::string_view version,
                             const std::optional<std::string>& attemptedVersion) {
    const std::string phaseText(phase);
    const std::string versionText(version);
    return vpn_client_should_auto_apply_idle(phaseText.c_str(), idleSeconds, windowVisible, recentTrafficBytes,
                                             trafficSampled, versionText.c_str(),
                                             attemptedVersion ? attemptedVersion->c_str() : nullptr);
}

bool shouldAutoApplyAtStartup(std::string_view version, std::string_view runningVersion,
                              const std::optional<std::string>& attemptedVersion, bool helperUsable, bool blocked) {
    const std::string versionText(version);
    const std::string runningText(runningVersion);
    return vpn_client_should_auto_apply_startup(versionText.c_str(), runningText.c_str(),
                                                attemptedVersion ? attemptedVersion->c_str() : nullptr, helperUsable,
                                                blocked);
}

// ---- the coordinator's members

namespace {

// Reads the coordinator's clock as a duration since UpdateClock's epoch and truncates it to that
// clock's resolution. Signature checks therefore follow a replaced wall clock too.
Brisko::UpdateClock::time_point updateTime(const platform::Clock& wall) {
    return Brisko::UpdateClock::time_point(std::chrono::duration_cast<Brisko::UpdateClock::duration>(wall.now()));
}

// Both readUpdateFeed and stageCheckedRelease verify with this key; they must agree, or a release
// accepted from the feed would be refused when it is staged.
std::string feedKey(const AppUpdates& updates) {
    return updates.publicKey.empty() ? Brisko::UpdateTrust::publicKey() : updates.publicKey;
}

std::string runningRelease(const AppUpdates& updates) {
    return updates.runningVersion.empty() ? std::string(Brisko::UpdateTrust::version) : updates.runningVersion;
}

// Carries its own copies of the command, path and uid, so the blocking exchange reads nothing of
// the coordinator while the main thread goes on changing it.
struct HelperExchange {
    HelperCommand command;
    std::string path;
    std::uint32_t serverUID;
    HelperReply operator()() const { return Brisko::HelperControlSocket::exchange(command, path, serverUID); }
};

struct FeedFetch {
    std::function<Brisko::SignedUpdate()> fetch;
    Brisko::SignedUpdate operator()() const { return fetch ? fetch() : Brisko::UpdateDownload().latest(); }
};

// wait() returns once the future is ready and does not rethrow an exception stored in it, so this
// job orders the steps but does not report how the write ended.
struct JournalWait {
    std::shared_future<void> persisted;
    void operator()() const { persisted.wait(); }
};

}  // namespace

// The qualification is needed: inside the member, the plain name would find the member itself,
// which takes no argument.
bool AppCoordinator::isAtInstalledLocation() const { return Morvik::isAtInstalledLocation(wiring_.ownBundle); }

// The command is taken by value because the coroutine keeps using it after the call expression has
// ended; a reference to the callers' temporaries would dangle.
asio::awaitable<HelperReply> AppCoordinator::sendHelperCommand(HelperCommand command) {
    HelperExchange job{std::move(command), network->settings().socketPath, network->settings().serverUID};
    auto exchanging = runtime_->blocking(std::move(job));
    co_return co_await std::move(exchanging);
}

asio::awaitable<void> AppCoordinator::readUpdateFeed() {
    AppUpdates& road = updates();
    FeedFetch job{road.fetchFeed};
    auto fetching = runtime_->blocking(std::move(job));
    const Brisko::SignedUpdate update = co_await std::move(fetching);
    // If the fetch or this verification throws, nothing below has run yet: the offered release,
    // the retry time and the failure count keep their previous values.
    const auto manifest = update.verify(feedKey(road), updateTime(*wallClock_));

    updateCheckFailures = 0;
    nextUpdateCheck = wallClock_->seconds() + updateRetryDelay(0);
    const std::string running = runningRelease(road);
    const bool newer = manifest.isNewer(running);
    if (newer) {
        // updateRelease holds the signed form that is sent to the helper, availableUpdate the
        // verified manifest for display and comparison. They are set and cleared together here,
        // and the background staging requires both.
        updateRelease = update;
        state.availableUpdate = manifest;
    } else {
        updateRelease.reset();
        state.availableUpdate.reset();
    }
    // Computed for a feed release that is not newer as well, so an earlier "required" is replaced
    // on each successful check.
    state.remoteUpdateRequired = manifest.isRequired(running);
    state.updateCheckedAt = wallClock_->seconds();

    const bool staged = state.updateProgress && state.updateProgress->phase == Phase::ready;
    if (!newer) {
        // A staged release that the feed no longer offers is not ready.
        if (staged) state.updateProgress.reset();
        co_return;
    }
    // With 2.0 staged and 2.1 in the feed the versions differ, so 2.1 is announced as available,
    // not as ready. Repeated checks may call these freely, since the notify methods drop versions
    // already announced.
    if (staged && state.updateProgress->version == manifest.version) {
        notifyUpdateReady(manifest.version);
    } else {
        notifyUpdateAvailable(manifest.version);
    }
}

asio::awaitable<void> AppCoordinator::stageCheckedRelease() {
    if (!updateRelease) co_return;
    AppUpdates& road = updates();
    // A copy, because a feed check that runs while this coroutine is suspended may replace or
    // reset updateRelease.
    const Brisko::SignedUpdate release = *updateRelease;
    // Verified again, with the present time, since time may have passed since the feed was read.
    const auto manifest = release.verify(feedKey(road), updateTime(*wallClock_));

    // The helper has to be usable before it can stage anything. If the installation or the refresh
    // throws, updateRequired stays set and the phase has not yet become updating.
    if (network->status() == NetworkController::Status::invalid || state.updateRequired) {
        auto installing = setup->installHelper();
        co_await std::move(installing);
        auto refreshing = network->refresh();
        co_await std::move(refreshing);
        state.updateRequired = false;
    }
    // While the phase is updating, pollUpdateStatus returns at once, so the background staging
    // does not start requests beside this loop. A failure below does not put the phase back.
    state.phase = HostPhase::updating;

    // Shown only until the helper reports progress of its own: a staging
    // that fails before then must not leave a download on display that
    // nothing runs.
    bool placeholder = false;
    // Holds the failure until the placeholder is taken off the display; the same exception then
    // goes on to the caller.
    std::exception_ptr failure;
    try {
        HelperCommand prepare(Operation::prepareUpdate);
        prepare.update = release;
        auto preparing = sendHelperCommand(std::move(prepare));
        HelperReply reply = co_await std::move(preparing);
        if (!reply.update) {
            state.updateProgress = UpdateProgress{Phase::downloading, manifest.version, 0, std::nullopt};
            placeholder = true;
        } else if (reply.update->phase != Phase::ready) {
            state.updateProgress = reply.update;
        }
        // Measured on the monotonic clock, so setting the wall clock neither shortens nor extends
        // the wait. It starts after the first reply, which means the prepare exchange itself is
        // not counted.
        const auto deadline = monotonicClock_->now() + road.stageDeadline;
        for (;;) {
            // Tested before the progress, because a refusal may come without any; the caller then
            // gets the helper's own code instead of updateInvalid.
            if (reply.error) throw UpdateError(failureOf(reply.error), "the helper refused: " + *reply.error);
            // Checked on every reply, not just the first: if the helper turns to another release
            // during the polling, that one must not be installed in place of the verified one.
            if (!reply.update || reply.update->version != manifest.version) {
                throw UpdateError(UpdateFailure::updateInvalid, "the helper reports another release");
            }
            const UpdateProgress progress = *reply.update;
            state.updateProgress = progress;
            placeholder = false;
            if (progress.phase == Phase::ready) {
                // Recorded and saved before the installation, which can end this process. A failed
                // save throws here and stops the update before it begins; installUpdate clears the
                // value again if the start fails.
                preferences.resumeAfterUpdate = network->status() == NetworkController::Status::connected;
                preferences.updateResultSeen.reset();
                savePreferences();
                auto installing = installUpdate(manifest.version);
                if (!co_await std::move(installing)) {
                    throw UpdateError(UpdateFailure::updateFailed, "the helper did not start the installation");
                }
                break;
            }
            if (progress.phase == Phase::failed || progress.phase == Phase::rolledBack) {
                throw UpdateError(failureOf(progress.error), "the helper's staging ended without a release");
            }
            // Tested after the ready case, so a release that becomes ready on the last poll is
            // still installed. With the defaults, 1200 s at 0.5 s a pause, there are at most about
            // 2400 polls.
            if (monotonicClock_->now() >= deadline) {
                throw UpdateError(UpdateFailure::updateUnavailable, "the staging did not finish in time");
            }
            auto pausing = road.sleep ? road.sleep(road.statusInterval) : runtime_->sleep(road.statusInterval);
            co_await std::move(pausing);
            // The preparation is requested once; from here on the loop just asks for its status.
            // An exchange that throws ends the staging, without a retry.
            auto polling = sendHelperCommand(HelperCommand(Operation::updateStatus));
            reply = co_await std::move(polling);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    if (placeholder) state.updateProgress.reset();
    std::rethrow_exception(failure);
}

asio::awaitable<void> AppCoordinator::pollUpdateStatus() {
    // Leaves early when the helper cannot be asked, when another step owns the phase, or when
    // there is neither an offered release nor progress to follow.
    if (!isAtInstalledLocation() || network->status() == NetworkController::Status::invalid || state.updateRequired ||
        state.phase == HostPhase::updating || state.phase == HostPhase::restarting ||
        state.phase == HostPhase::uninstalled || (!state.availableUpdate && !state.updateProgress)) {
        co_return;
    }
    std::optional<HelperReply> reply;
    try {
        auto polling = sendHelperCommand(HelperCommand(Operation::updateStatus));
        reply = co_await std::move(polling);
    } catch (...) {
        // Nothing heard: the background step decides on its own.
    }
    if (reply && reply->update) {
        const UpdateProgress progress = *reply->update;
        // Without a checked release there is nothing to compare with, so just a finished staging
        // is shown. It is not installed from here, and the test before the background staging then
        // ends the pass.
        if (!state.availableUpdate) {
            if (progress.phase == Phase::ready) state.updateProgress = progress;
        } else if (progress.version == state.availableUpdate->version) {
            state.updateProgress = progress;
            switch (progress.phase) {
                case Phase::ready: {
                    backgroundStageFailures = 0;
                    notifyUpdateReady(progress.version);
                    auto applying = autoApplyUpdateWhenIdle(progress.version);
                    // Installs if the idle rule agrees; otherwise the release stays ready and the
                    // next pass asks again.
                    co_await std::move(applying);
                    co_return;
                }
                case Phase::downloading:
                case Phase::verifying:
                    // The helper is already at work on this release, so it is not asked to prepare
                    // it a second time.
                    co_return;
                case Phase::installing:
                case Phase::complete:
                    break;
                case Phase::rolledBack:
                    // The error is set when the result is newly marked as seen, so repeated polls
                    // do not bring it back after it was shown. A failed save does not hold it
                    // back.
                    if (preferences.markUpdateResultSeen(Phase::rolledBack, progress.version)) {
                        try {
                            savePreferences();
                        } catch (...) {}
                        state.error = std::string(toString(UpdateFailure::updateRolledBack));
                    }
                    co_return;
                case Phase::failed:
                    // Final: staging again would only fail again.
                    if (progress.error == "updateNeedsSpace" || progress.error == "updateInvalid") co_return;
                    // Other failures may pass, so they go on to the staging below, which its retry
                    // time holds back.
                    break;
            }
        }
    }

    // The background staging.
    if (!updateRelease || !state.availableUpdate) co_return;
    // Both automatic installations record the version before they start. A version they have tried
    // is not staged again in the background; the foreground road does not test this mark.
    if (preferences.autoUpdateAttemptedVersion == state.availableUpdate->version) co_return;
    if (wallClock_->seconds() < nextBackgroundStageAt) co_return;
    HelperCommand prepare(Operation::prepareUpdate);
    prepare.update = *updateRelease;
    std::optional<HelperReply> staged;
    try {
        auto preparing = sendHelperCommand(std::move(prepare));
        staged = co_await std::move(preparing);
    } catch (...) {}
    // No reply and a refusal count alike. The first failure makes the count 1 and sets the next
    // attempt to now plus updateRetryDelay(1); until then each pass stops at the time test above.
    if (!staged || staged->error) {
        ++backgroundStageFailures;
        nextBackgroundStageAt = wallClock_->seconds() + updateRetryDelay(backgroundStageFailures);
        co_return;
    }
    backgroundStageFailures = 0;
    if (!staged->update) co_return;
    state.updateProgress = staged->update;
    // availableUpdate is tested again because a feed check during the wait may have cleared it.
    // The idle installation is left to a later pass, which finds the ready phase in the status
    // reply.
    if (staged->update->phase == Phase::ready && state.availableUpdate) {
        notifyUpdateReady(state.availableUpdate->version);
    }
}

// Returns true once the helper reports that it is installing, false when the start fails after the
// journal wait. The version is by value, so the coroutine keeps its own copy across the
// suspensions.
asio::awaitable<bool> AppCoordinator::installUpdate(std::string version) {
    using namespace AnalyticsKX;
    // One identifier ties the beginning, the acceptance and a possible failure to the same update.
    const AnalyticsOperationID operation{platform::UUID::random()};
    analytics->beginUpdate(operation, AnalyticsRelease{version, version, AnalyticsReleaseChannel::stable});
    analytics->capture(AnalyticsEvent::ActionAccepted{operation});
    // The start must be on disk before the helper's job can end this process.
    JournalWait durable{analytics->persisted().share()};
    // The wait runs as a blocking job, so the main thread stays free meanwhile.
    auto waiting = runtime_->blocking(std::move(durable));
    co_await std::move(waiting);

    std::optional<HelperReply> reply;
    // The second try happens when the first exchange threw. A reply that carries an error sets
    // reply and ends the loop, so a refusal is not repeated.
    for (int attempt = 0; attempt < 2 && !reply; ++attempt) {
        try {
            auto installing = sendHelperCommand(HelperCommand(Operation::installUpdate));
            reply = co_await std::move(installing);
        } catch (...) {}
    }
    if (reply && !reply->error && reply->update && reply->update->phase == Phase::installing) {
        state.updateProgress = reply->update;
        // From here pollUpdateStatus returns at its first test and leaves the helper to its
        // installation.
        state.phase = HostPhase::restarting;
        state.error.reset();
        co_return true;
    }
    captureActionFailed(
        operation, std::make_exception_ptr(UpdateError(UpdateFailure::updateFailed, "the installation did not start")));
    // The installation did not start, so a later launch must not find a request to resume after
    // it.
    preferences.resumeAfterUpdate.reset();
    try {
        savePreferences();
    } catch (...) {}
    co_return false;
}

namespace {

void postNotice(AppUpdates& road, const std::weak_ptr<AppCoordinator*>& owner, const UpdateNoticeText& text) {
    if (!road.notifications) road.notifications = std::make_shared<platform::DesktopNotifications>();
    // The handler is set before the notice is posted, so an early click finds it. It holds a weak
    // reference, since the notification object may outlive the coordinator; a click after that
    // does nothing.
    road.notifications->onActivated([owner](const std::string&) {
        auto coordinator = owner.lock();
        if (!coordinator) return;
        // Looked up at the moment of the click, so an openApplication set after the notice was
        // posted is used.
        AppUpdates& current = (*coordinator)->updates();
        if (current.openApplication) {
            current.openApplication();
            return;
        }
        auto windows = HostWindows::standard();
        windows->activate();
        if (auto window = windows->firstWindow()) windows->present(*window);
    });
    road.notifications->post({std::string(Brisko::Brand::displayName), text.summary, text.body, text.identifier});
}

}  // namespace

void AppCoordinator::notifyUpdateReady(const std::string& version) {
    if (preferences.updateReadyNotifiedVersion == version) return;
    preferences.updateReadyNotifiedVersion = version;
    // Marks the version as announced in both senses. For 2.1 "available" may be followed by
    // "ready", but once "ready" is recorded, notifyUpdateAvailable returns without a notice.
    preferences.updateNotifiedVersion = version;
    try {
        savePreferences();
    } catch (...) {}
    // Outside an application bundle the version still counts as notified.
    if (!canPostNotifications(wiring_.ownBundle)) return;
    postNotice(updates(), self_, updateReadyNotice(preferences.language, version));
}

void AppCoordinator::notifyUpdateAvailable(const std::string& version) {
    if (preferences.updateNotifiedVersion == version || preferences.updateReadyNotifiedVersion == version) return;
    // Set before the save and the post: even when the save fails, the mark in memory keeps this
    // process from announcing the version again.
    preferences.updateNotifiedVersion = version;
    try {
        savePreferences();
    } catch (...) {}
    if (!canPostNotifications(wiring_.ownBundle)) return;
    postNotice(updates(), self_, updateAvailableNotice(preferences.language, version));
}

void AppCoordinator::sampleTraffic(std::uint64_t totalBytes, bool connected) {
    if (!connected) {
        // Forgetting the base keeps traffic of one connection out of the next one's interval, and
        // the idle rule is told that no sample exists.
        trafficSampleAt.reset();
        trafficSampleBytes = 0;
        trafficDelta60s = 0;
        hasTrafficSample = false;
        return;
    }
    const std::int64_t now = wallClock_->now().count();
    // The first total after connecting is just a base. A difference needs a second reading, so the
    // sample still counts as missing.
    if (!trafficSampleAt) {
        trafficSampleAt = now;
        trafficSampleBytes = totalBytes;
        trafficDelta60s = 0;
        hasTrafficSample = false;
        return;
    }
    // Earlier readings are skipped, so the interval is at least 60 s, not exactly that. Called
    // every 25 s with a base of 1000 bytes, it skips 25 and 50 s; at 75 s a total of 5000 gives
    // 4000.
    if (now - *trafficSampleAt < std::chrono::nanoseconds(std::chrono::seconds(60)).count()) return;
    // A counter that started again counts its new total as the interval's.
    trafficDelta60s = totalBytes >= trafficSampleBytes ? totalBytes - trafficSampleBytes : totalBytes;
    trafficSampleAt = now;
    trafficSampleBytes = totalBytes;
    hasTrafficSample = true;
}

asio::awaitable<bool> AppCoordinator::autoApplyUpdateWhenIdle(std::string version) {
    AppUpdates& road = updates();
    const std::uint64_t idle =
        road.secondsSinceLastInput ? road.secondsSinceLastInput() : platform::secondsSinceLastInput();
    // uiVisible is tested first; when it is true the windows are not queried at all.
    const bool visible = uiVisible || (road.windowVisible ? road.windowVisible()
                                                          : HostWindows::standard()->firstVisibleWindow().has_value());
    if (!shouldAutoApplyWhenIdle(toString(state.phase), idle, visible, trafficDelta60s, hasTrafficSample, version,
                                 preferences.autoUpdateAttemptedVersion)) {
        co_return false;
    }
    // Recorded before the start, because the installation can end this process; the next launch
    // passes the mark to the start-up rule. It also stays when installUpdate returns false.
    preferences.autoUpdateAttemptedVersion = version;
    preferences.resumeAfterUpdate = network->status() == NetworkController::Status::connected;
    preferences.updateResultSeen.reset();
    try {
        savePreferences();
    } catch (...) {}
    auto installing = installUpdate(version);
    co_return co_await std::move(installing);
}

asio::awaitable<bool> AppCoordinator::autoApplyUpdateAtStartup(Phase phase, std::string version) {
    if (!isAtInstalledLocation() || phase != Phase::ready) co_return false;
    // Start-up does not repair the helper as stageCheckedRelease does; it passes its state to the
    // rule and leaves the decision there.
    const bool helperUsable = network->status() != NetworkController::Status::invalid && !state.updateRequired;
    if (!shouldAutoApplyAtStartup(version, runningRelease(updates()), preferences.autoUpdateAttemptedVersion,
                                  helperUsable, false)) {
        co_return false;
    }
    preferences.autoUpdateAttemptedVersion = version;
    // Taken from the stored wishes, not from the live status as in the idle case: the connection
    // is to return if the user wanted it and allows automatic connecting.
    preferences.resumeAfterUpdate = preferences.desiredConnected && preferences.autoConnect;
    preferences.updateResultSeen.reset();
    try {
        savePreferences();
    } catch (...) {}
    auto installing = installUpdate(version);
    co_return co_await std::move(installing);
}

}  // namespace Morvik
