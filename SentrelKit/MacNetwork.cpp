#include "SentrelKit/MacNetwork.h"

#include <net/if.h>

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "SentrelKit/HelperFailure.h"
#include "SentrelKit/MacUpdateInstaller.h"
#include "platform/DynamicStore.h"
#include "platform/NetworkInterfaces.h"
#include "platform/ProcessRunner.h"
#include "platform/SystemRoot.h"

namespace SentrelKit::MacNetwork {
namespace {

constexpr std::string_view whitespace = " \t\n\r\v\f";

std::string_view trimmed(std::string_view text) {
    auto first = text.find_first_not_of(whitespace);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(whitespace);
    return text.substr(first, last - first + 1);
}

platform::ProcessRequest toolRequest(std::string_view tool, std::vector<std::string> arguments) {
    platform::ProcessRequest request;
    request.executable = platform::toolPath(tool).string();
    request.arguments = std::move(arguments);
    request.environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=en_US.UTF-8"};
    request.deadline = platform::Deadline::after(std::chrono::seconds(10));
    request.outputLimit = 256 * 1024;
    return request;
}

std::optional<std::string> stringMember(const nlohmann::json& object, const char* name) {
    auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The store's values that the helper reads on every tick (console user,
// primary network), through one session that watches them: a value is
// asked for once and then again only after the store said it changed, so
// an idle helper neither dials the store nor waits for it. A lost session,
// or a store at another path (a test's new sandbox), starts afresh.
class WatchedStore {
public:
    static WatchedStore& shared() {
        static WatchedStore* store = new WatchedStore;
        return *store;
    }

    // False without a store to ask.
    bool reachable() {
        std::lock_guard lock(mutex_);
        return session();
    }
    // The value under the key (none when absent or unreadable).
    std::optional<nlohmann::json> value(const std::string& key) {
        std::lock_guard lock(mutex_);
        if (!session()) return std::nullopt;
        if (auto known = values_.find(key); known != values_.end()) return known->second;
        // Watched before it is read, so that no change slips between.
        bool watching = watched_.count(key) != 0;
        if (!watching && watched_.size() < platform::DynamicStore::maximumWatchedKeys) {
            watched_.insert(key);
            watching = session_->setNotificationKeys({watched_.begin(), watched_.end()});
            if (!watching) watched_.erase(key);
        }
        auto value = session_->copyValue(key);
        const int status = session_->lastError();
        if (watching && (status == platform::DynamicStoreStatus::ok || status == platform::DynamicStoreStatus::noKey))
            values_[key] = value;
        return value;
    }

private:
    // The session for the store's current path, its copies brought up to date.
    bool session() {
        const auto path = platform::dynamicStoreSocketPath();
        if (session_ && (path != path_ || !session_->connected())) forget();
        if (session_) {
            for (const auto& key : session_->copyNotifiedKeys()) values_.erase(key);
            // The notifications may have ended with the session.
            if (session_->connected()) return true;
            forget();
        }
        session_ = platform::DynamicStore::open(Brisko::Brand::displayName, path);
        path_ = path;
        return session_ != nullptr;
    }
    void forget() {
        session_.reset();
        values_.clear();
        watched_.clear();
    }

    std::mutex mutex_;
    std::unique_ptr<platform::DynamicStore> session_;
    std::filesystem::path path_;
    std::set<std::string> watched_;
    std::map<std::string, std::optional<nlohmann::json>> values_;
};

std::optional<std::string> primaryIPv4(WatchedStore& store, const std::string& service, const std::string& interface) {
    for (const auto& key :
         {"State:/Network/Service/" + service + "/IPv4", "State:/Network/Interface/" + interface + "/IPv4"}) {
        auto value = store.value(key);
        if (!value || !value->is_object()) continue;
        auto addresses = value->find("Addresses");
        if (addresses == value->end() || !addresses->is_array()) continue;
        for (const auto& item : *addresses) {
            if (!item.is_string()) continue;
            auto address = trimmed(item.get_ref<const std::string&>());
            if (!address.empty()) return std::string(address);
        }
    }
    return std::nullopt;
}

[[noreturn]] void raise(HelperFailure failure) { throw HelperFailureException(failure); }

}  // namespace

bool isPhysicalInterfaceName(std::string_view name) {
    return platform::isInterfaceName(name) && name != "lo" && !name.starts_with("utun");
}

bool isPhysicalInterface(std::string_view name) {
    if (!isPhysicalInterfaceName(name)) return false;
    // The store's name may be one the kernel does not have (yet); one it has
    // must not be a loopback or a tunnel.
    auto flags = platform::interfaceFlags(name);
    return !flags || (*flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) == 0;
}

void flushDNSCache() {
    // Each tool's outcome is irrelevant: a cache that stays is only stale.
    // The two caches are apart, so their tools run side by side: a connect
    // waits for the longer only.
    auto directory = std::async(std::launch::async,
                                [] { platform::runProcess(toolRequest("/usr/bin/dscacheutil", {"-flushcache"})); });
    platform::runProcess(toolRequest("/usr/bin/killall", {"-HUP", "mDNSResponder"}));
    directory.get();
}

bool conflicts(const Brisko::VPNIPAddress& address) {
    return address.isInSubnet(Brisko::Brand::networkTunnelNetworkIPv4) ||
           address.isInSubnet(Brisko::Brand::networkTunnelNetworkIPv6);
}

bool conflicts(std::string_view routeOutput, int exitStatus) {
    if (exitStatus != 0) return false;
    while (!routeOutput.empty()) {
        auto end = routeOutput.find('\n');
        auto line = routeOutput.substr(0, end);
        routeOutput = end == std::string_view::npos ? std::string_view() : routeOutput.substr(end + 1);
        std::vector<std::string_view> fields;
        std::size_t at = 0;
        while (at < line.size()) {
            auto start = line.find_first_not_of(whitespace, at);
            if (start == std::string_view::npos) break;
            auto stop = line.find_first_of(whitespace, start);
            fields.push_back(line.substr(start, stop == std::string_view::npos ? line.size() - start : stop - start));
            at = stop == std::string_view::npos ? line.size() : stop;
        }
        if (fields.size() == 2 && fields[0] == "interface:" && fields[1].starts_with("utun")) return true;
    }
    return false;
}

void checkCollisions() {
    auto addresses = platform::interfaceAddresses();
    if (!addresses) raise(HelperFailure::networkUnavailable);
    for (const auto& entry : *addresses) {
        std::string_view text = entry.address;
        text = text.substr(0, text.find('%'));
        auto address = Brisko::VPNIPAddress::parse(text);
        if (address && conflicts(*address)) raise(HelperFailure::conflictingNetwork);
    }
    // Both families' routes are asked at once, each a process of its own on
    // the connect path; the answers are judged in the same order as ever.
    const auto routeRequest = [](const char* family, const char* destination) {
        return toolRequest("/sbin/route", {"-n", "get", family, destination});
    };
    auto six = std::async(std::launch::async, [request = routeRequest("-inet6", "2001:4860:4860::8888")] {
        return platform::runProcess(request);
    });
    platform::ProcessResult four = platform::runProcess(routeRequest("-inet", "1.1.1.1"));
    platform::ProcessResult sixResult = six.get();
    for (const platform::ProcessResult* answer : {&four, &sixResult}) {
        const platform::ProcessResult& result = *answer;
        if (result.failure == platform::ProcessFailure::invalidRequest ||
            result.failure == platform::ProcessFailure::spawnFailed) {
            throw CommandLaunchError(result.message);
        }
        // A route tool that hangs or floods tells nothing about a route.
        int status = result.failure == platform::ProcessFailure::none && result.signal == 0 ? result.exitCode : 1;
        if (conflicts(result.standardOutput, status)) raise(HelperFailure::conflictingNetwork);
    }
}

void waitForTeardown(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    if (std::chrono::steady_clock::now() >= deadline) return;
    for (;;) {
        try {
            checkCollisions();
            return;
        } catch (const HelperFailureException& failure) {
            if (failure.failure() != HelperFailure::conflictingNetwork) return;
        } catch (const std::exception&) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (std::chrono::steady_clock::now() >= deadline) return;
    }
}

std::optional<uid_t> consoleUID() {
    auto user =
        platform::DynamicStore::consoleUserFrom(WatchedStore::shared().value(std::string(platform::consoleUserKey)));
    if (!user || user->name == "loginwindow" || user->uid < 501) return std::nullopt;
    return user->uid;
}

PhysicalNetwork physical() {
    auto& store = WatchedStore::shared();
    if (!store.reachable()) raise(HelperFailure::networkUnavailable);
    for (std::string family : {"IPv4", "IPv6"}) {
        auto value = store.value("State:/Network/Global/" + family);
        if (!value || !value->is_object()) continue;
        auto service = stringMember(*value, "PrimaryService");
        auto interface = stringMember(*value, "PrimaryInterface");
        if (!service || !interface) continue;
        if (!isPhysicalInterface(*interface)) raise(HelperFailure::conflictingNetwork);
        PhysicalNetwork network;
        network.interface = *interface;
        if (auto router = stringMember(*value, "Router")) {
            auto text = trimmed(*router);
            if (!text.empty()) network.router = std::string(text);
        }
        if (family == "IPv4") network.primaryAddress = primaryIPv4(store, *service, *interface);
        return network;
    }
    raise(HelperFailure::networkUnavailable);
}

}  // namespace SentrelKit::MacNetwork
