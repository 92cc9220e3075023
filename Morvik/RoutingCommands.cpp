// The routing commands: per-app and per-site routing, the managed site list,
// country routing, and the site checks that ask the helper's engine how a
// site is routed.
//
// Every change works on a copy of the preferences that is validated, saved
// and only then adopted, so a refused change leaves the stored document byte
// for byte. Site addresses reach the preferences only through the policy
// core's normalisation, app paths only through normalizeApplicationPath.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Brisko/HelperCommand.h"
#include "Brisko/HelperControlSocket.h"
#include "Brisko/PlovekError.h"
#include "Brisko/SitePreferences.h"
#include "Morvik/AppCoordinator.h"
#include "Morvik/ControlFailure.h"
#include "Morvik/NativeError.h"
#include "platform/UrlOpener.h"

namespace Morvik {

namespace {

using Op = HostAction::Operation;

constexpr std::size_t appLimit = 64;
constexpr std::size_t vetoLimit = 256;

[[noreturn]] void refuse(NativeError error) { throw NativeException(error); }
[[noreturn]] void invalidRequest() { throw ControlException(ControlFailure::invalid_request); }

template <typename List, typename Value>
bool contains(const List& list, const Value& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

template <typename List, typename Predicate>
void removeWhere(List& list, Predicate predicate) {
    list.erase(std::remove_if(list.begin(), list.end(), predicate), list.end());
}

// The policy core's limit of sites, and of hosts, in an effective policy.
constexpr std::size_t siteLimit = 64;

// The site list names its refusals itself: the policy core only says that a
// text is not a site.
Brisko::SitePreferences::NormalizedSite normalizedSite(const std::string& text) {
    try {
        return Brisko::SitePreferences::normalize(text);
    } catch (const Brisko::PlovekException&) {
        refuse(NativeError::invalid_domain);
    }
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

Brisko::RoutingPolicy AppCoordinator::effectivePolicy(const AppPreferences& from) {
    auto policy = from.sitePreferences.policy(from.countryRouting, from.sites, from.hosts);
    policy.apps = from.apps;
    return policy;
}

asio::awaitable<void> AppCoordinator::commitRouting(AppPreferences copy, bool dropAppViews) {
    effectivePolicy(copy).validate();
    copy.save(defaults_);
    // No wait between the save and the adoption: nothing else changes the
    // preferences in between.
    preferences = std::move(copy);
    if (dropAppViews) cachedAppViews.reset();
    if (network->status() != NetworkController::Status::connected || !identity) co_return;
    // The next connect carries the policy otherwise. A failure here keeps
    // the new preferences, saved and adopted.
    auto applying = network->applyPolicy(effectivePolicy(preferences), identity->id);
    const Brisko::ProviderStatus status = co_await std::move(applying);
    applyStatistics(status);
}

asio::awaitable<void> AppCoordinator::changeRouting(HostAction action) {
    if ((flags(state.phase) & PhaseFlag::blocksRoutingChanges) != 0 || state.updateRequired) refuse(NativeError::busy);
    AppPreferences copy = preferences;
    switch (action.operation) {
        case Op::appAdd: {
            if (!action.appPath) invalidRequest();
            const std::string path = normalizeApplicationPath(*action.appPath);
            if (!contains(copy.apps, path)) {
                if (copy.apps.size() >= appLimit) refuse(NativeError::tooManyApps);
                copy.apps.push_back(path);
            }
            auto committing = commitRouting(std::move(copy), true);
            co_await std::move(committing);
            co_return;
        }
        case Op::appRemove: {
            if (!action.appPath) invalidRequest();
            const std::string sent = *action.appPath;
            // A path that no longer normalises (the app is gone) is removed
            // as it was sent.
            std::string path = sent;
            try {
                path = normalizeApplicationPath(sent);
            } catch (...) {}
            removeWhere(copy.apps, [&](const std::string& entry) { return entry == path || entry == sent; });
            auto committing = commitRouting(std::move(copy), true);
            co_await std::move(committing);
            co_return;
        }
        case Op::countryRouting: {
            if (!action.countryRouting) invalidRequest();
            copy.countryRouting = *action.countryRouting;
            auto committing = commitRouting(std::move(copy), false);
            co_await std::move(committing);
            co_return;
        }
        case Op::siteManaged: {
            if (!action.enabled) invalidRequest();
            copy.sitePreferences.disabled = !*action.enabled;
            auto committing = commitRouting(std::move(copy), true);
            co_await std::move(committing);
            co_return;
        }
        case Op::siteAdd:
        case Op::siteRemove:
        case Op::siteOpen:
            break;
        default:
            invalidRequest();
    }

    if (action.operation == Op::siteOpen && !preferences.countryRouting) refuse(NativeError::splitRoutingDisabled);
    if (!action.siteURL) invalidRequest();
    const auto site = normalizedSite(*action.siteURL);
    // Only a web page is ever opened: any other scheme is refused before
    // anything is stored.
    if (action.operation == Op::siteOpen && !platform::isWebURL(site.url)) invalidRequest();
    auto& veto = copy.sitePreferences.veto;
    if (action.operation == Op::siteRemove) {
        removeWhere(copy.sites, [&](const std::string& entry) { return entry == site.site; });
        const std::string below = "." + site.site;
        removeWhere(copy.hosts, [&](const std::string& entry) { return entry == site.site || endsWith(entry, below); });
        if (!contains(veto, site.site)) veto.push_back(site.site);
    } else {
        removeWhere(veto, [&](const std::string& entry) { return entry == site.site; });
        if (!contains(copy.sites, site.site)) copy.sites.push_back(site.site);
        if (!contains(copy.hosts, site.host)) copy.hosts.push_back(site.host);
        // The policy check would refuse it too, without saying why.
        const auto effective = effectivePolicy(copy);
        if (effective.sites.size() > siteLimit || effective.hosts.size() > siteLimit) {
            refuse(NativeError::too_many_domains);
        }
    }
    if (veto.size() > vetoLimit) invalidRequest();
    auto committing = commitRouting(std::move(copy), true);
    co_await std::move(committing);
    if (action.operation == Op::siteOpen) {
        auto opening = siteOpen(std::move(action));
        co_await std::move(opening);
    }
}

// The site is added and saved whatever this part then refuses.
asio::awaitable<void> AppCoordinator::siteOpen(HostAction action) {
    if (!preferences.countryRouting) refuse(NativeError::splitRoutingDisabled);
    if (network->status() != NetworkController::Status::connected ||
        network->policyDiffers(effectivePolicy(preferences)) || !identity) {
        refuse(NativeError::busy);
    }
    const auto site = normalizedSite(*action.siteURL);
    auto checking = siteCheckReply(site.url, identity->id, true);
    const Brisko::HelperReply reply = co_await std::move(checking);
    co_await checkCancellation();
    if (!preferences.countryRouting) refuse(NativeError::splitRoutingDisabled);
    if (network->status() != NetworkController::Status::connected ||
        network->policyDiffers(effectivePolicy(preferences))) {
        refuse(NativeError::busy);
    }
    if (!reply.siteFinding || reply.siteFinding->ready != true || !platform::isWebURL(site.url)) {
        refuse(NativeError::busy);
    }
    // Opening is handed over and not followed, as the system's browser
    // opening is.
    platform::openWebURL(site.url);
}

asio::awaitable<void> AppCoordinator::siteCheck(HostAction action) {
    if (!preferences.countryRouting) refuse(NativeError::splitRoutingDisabled);
    if (network->status() != NetworkController::Status::connected || !identity || !action.siteURL ||
        network->policyDiffers(effectivePolicy(preferences))) {
        refuse(NativeError::busy);
    }
    const auto site = normalizedSite(*action.siteURL);
    // Past its preconditions a check replaces the old finding, even when it
    // then fails.
    state.siteFinding.reset();
    auto checking = siteCheckReply(site.url, identity->id, std::nullopt);
    const Brisko::HelperReply reply = co_await std::move(checking);
    if (!preferences.countryRouting || reply.error == "splitRoutingDisabled") {
        refuse(NativeError::splitRoutingDisabled);
    }
    if (!reply.siteFinding) refuse(NativeError::busy);
    state.siteFinding = reply.siteFinding;
}

asio::awaitable<Brisko::HelperReply> AppCoordinator::siteCheckReply(std::string url, platform::UUID deviceID,
                                                                    std::optional<bool> readyOnly) {
    Brisko::HelperCommand command(Brisko::HelperCommand::Operation::siteCheck);
    command.deviceID = deviceID;
    command.siteURL = std::move(url);
    command.readyOnly = readyOnly;
    struct Exchange {
        Brisko::HelperCommand command;
        std::string path;
        std::uint32_t serverUID;
        Brisko::HelperReply operator()() const {
            return Brisko::HelperControlSocket::exchange(command, path, serverUID);
        }
    };
    Exchange exchange{std::move(command), network->settings().socketPath, network->settings().serverUID};
    auto reply = std::make_shared<std::optional<Brisko::HelperReply>>();
    Runtime* runtime = runtime_.get();
    Task::Body body = [runtime, exchange, reply]() -> asio::awaitable<void> {
        Exchange job = exchange;
        auto running = runtime->blocking(std::move(job));
        reply->emplace(co_await std::move(running));
    };
    // A task of its own with an empty context: none of the action's values
    // travel with the exchange, and a cancelled action stops waiting while
    // the exchange runs out on the pool.
    Task task = runtime_->spawn(std::move(body), std::make_shared<TaskContext>());
    auto waiting = task.value();
    co_await std::move(waiting);
    co_return std::move(**reply);
}

}  // namespace Morvik
