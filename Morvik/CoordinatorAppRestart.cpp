/*
 * Connects the app-restart logic to the running coordinator. The service forwards its calls to one
 * AppRestart, which reaches the coordinator through the callbacks built in `appRestartSources`:
 * window, picker, path normalisation and routing facts. Each callback asks at the time of its
 * call, so later preference changes are seen.
 */
#include "Morvik/CoordinatorAppRestart.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Brisko/SitePreferences.h"
#include "Morvik/AppCoordinator.h"
#include "Morvik/AppPicker.h"
#include "Morvik/AppPickerDialog.h"
#include "Morvik/NetworkController.h"

namespace Morvik {
namespace {

class CoordinatorAppRestart final : public AppRestartService {
public:
    CoordinatorAppRestart(AppCoordinator& coordinator, AppRestartSources sources)
        : restart_(coordinator.runtime(), std::move(sources)) {}

    asio::awaitable<std::optional<std::string>> pick(bool russian) override {
        // An asio awaitable is move-only and is consumed by awaiting it, hence the named local and
        // the move.
        auto picking = restart_.pick(russian);
        co_return co_await std::move(picking);
    }
    // `added` is taken by value because the body starts only when awaited, when the caller's
    // argument may be gone; the coroutine frame owns it.
    asio::awaitable<std::string> prepare(std::vector<std::string> added) override { co_return restart_.prepare(added); }
    void cancel() override { restart_.cancel(); }
    asio::awaitable<std::optional<std::string>> reopen() override {
        auto reopening = restart_.reopen();
        co_return co_await std::move(reopening);
    }

private:
    AppRestart restart_;
};

std::optional<std::string> normalized(const AppCoordinator& coordinator, const std::string& path) {
    try {
        return coordinator.normalizeApplicationPath(path);
    } catch (...) {
        // A refused path is no selection and no list entry.
        return std::nullopt;
    }
}

}  // namespace

AppRoutingFacts routingFacts(AppCoordinator& coordinator) {
    const AppPreferences& preferences = coordinator.preferences;
    AppRoutingFacts facts;
    facts.countryRouting = preferences.countryRouting;
    facts.apps = preferences.apps;
    // Sites and hosts are compared in their combined form, while `facts` above carries the user's
    // plain country switch.
    const auto effective =
        preferences.sitePreferences.policy(preferences.countryRouting, preferences.sites, preferences.hosts);
    Brisko::RoutingPolicy wanted;
    wanted.countryRouting = effective.countryRouting;
    wanted.sites = effective.sites;
    wanted.hosts = effective.hosts;
    wanted.apps = preferences.apps;
    // Without a network controller the policy counts as not differing.
    facts.policyDiffers = coordinator.network && coordinator.network->policyDiffers(wanted);
    return facts;
}

AppRestartSources appRestartSources(AppCoordinator& coordinator) {
    // The callbacks keep this bare pointer after the function returns, so the coordinator must
    // outlive the sources and any service made from them.
    AppCoordinator* host = &coordinator;
    AppRestartSources sources;
    sources.keyWindowVisible = [] { return AppPicker::keyWindow() != nullptr; };
    sources.pick = [host](bool russian) {
        AppPicker::ScanSources scanning;
        scanning.normalize = [host](const std::string& path) { return normalized(*host, path); };
        scanning.displayName = [host](const std::string& path) { return host->appView(path).name; };
        // `scanning` is captured by copy, because the scan can run on its worker after this
        // callback has returned.
        AppPicker::Dialog::Scan scan = [scanning] { return AppPicker::scan(AppPicker::roots(), scanning); };
        return AppPicker::pick(AppPicker::keyWindow(), russian, std::move(scan));
    };
    sources.normalize = [host](const std::string& path) { return normalized(*host, path); };
    sources.routing = [host] { return routingFacts(*host); };
    return sources;
}

std::shared_ptr<AppRestartService> makeAppRestartService(AppCoordinator& coordinator, AppRestartSources sources) {
    return std::make_shared<CoordinatorAppRestart>(coordinator, std::move(sources));
}

// The sources and the runtime must come from the same coordinator, so both are taken from the
// shared one.
std::shared_ptr<AppRestartService> standardAppRestart() {
    AppCoordinator& coordinator = AppCoordinator::shared();
    return makeAppRestartService(coordinator, appRestartSources(coordinator));
}

}  // namespace Morvik
