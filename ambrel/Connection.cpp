/*
 * Turns candidate paths and remembered successes into an ordered attempt list, then narrows that
 * list as attempts fail. The Plan constructor does all filtering and sorting once; next() walks
 * the fixed order, failed() adds to the sets of things to skip, and qualifies() consults those
 * sets for both next() and hasRemaining(). remember() maintains the success list that a later Plan
 * reads, and the JSON functions give paths and successes a text form. Nothing here reads a clock:
 * times come in as `now`, in seconds.
 */
#include "ambrel/Connection.h"

#include <algorithm>
#include <limits>
#include <map>

namespace ambrel::connection {

namespace {

// The order of the two tests matters: a success dated after `now` is refused first, so the
// unsigned subtraction cannot wrap. One that is 604,799 seconds old still counts, one of 604,800
// does not.
bool counts(const Success& success, std::uint64_t now) {
    return success.at <= now && now - success.at < successMemorySeconds;
}

// Rank, preference and generation are left out, so a remembered success still applies after those
// change.
bool sameTarget(const Success& success, const Path& path) {
    return success.name == path.name && success.endpoint == path.endpoint && success.adapter == path.adapter;
}

}  // namespace

// The same strings are accepted by windowsWireguardBackends and used as the JSON form, so changing
// one here makes JSON written earlier fail in from_json.
std::optional<std::string_view> backendName(Adapter adapter) noexcept {
    switch (adapter) {
        case Adapter::singBox:
            return "sing-box";
        case Adapter::wireguardGo:
            return "wireguard-go-20210424";
        case Adapter::wireguardNt:
            return "wireguard-nt";
        case Adapter::vless:
            return std::nullopt;
    }
    // Reached only by a value outside the enumeration.
    return std::nullopt;
}

int preferenceRank(Adapter adapter) noexcept {
    switch (adapter) {
        case Adapter::wireguardNt:
            return 0;
        case Adapter::singBox:
            return 1;
        case Adapter::wireguardGo:
            return 2;
        case Adapter::vless:
            return 3;
    }
    return 3;
}

std::string_view toString(SelectionError error) noexcept {
    return error == SelectionError::vlessUnavailable ? "vlessUnavailable" : "invalidConfiguration";
}

// "auto" puts VLESS after the given adapters. With no adapters and no VLESS it yields an empty
// list, not an error; "wireguard" likewise passes an empty list through.
std::variant<std::vector<Adapter>, SelectionError> selectAdapters(std::string_view mode,
                                                                  const std::vector<Adapter>& adapters,
                                                                  bool vlessAvailable) {
    if (mode == "auto") {
        std::vector<Adapter> result = adapters;
        if (vlessAvailable) result.push_back(Adapter::vless);
        return result;
    }
    if (mode == "wireguard") return adapters;
    if (mode == "vless") {
        if (!vlessAvailable) return SelectionError::vlessUnavailable;
        return std::vector<Adapter>{Adapter::vless};
    }
    return SelectionError::invalidConfiguration;
}

std::optional<std::vector<Adapter>> windowsWireguardBackends(std::string_view backend) {
    if (backend == "auto") return std::vector<Adapter>{Adapter::wireguardNt, Adapter::singBox, Adapter::wireguardGo};
    if (backend == "sing-box") return std::vector<Adapter>{Adapter::singBox};
    if (backend == "wireguard-nt") return std::vector<Adapter>{Adapter::wireguardNt};
    if (backend == "wireguard-go-20210424") return std::vector<Adapter>{Adapter::wireguardGo};
    return std::nullopt;
}

Plan::Plan(std::vector<Path> paths, const std::vector<Success>& successes, std::uint64_t now) {
    // Only the newest generation of each group takes part.
    std::map<std::string, std::uint8_t> newest;
    // A full pass comes before any removal because a later path may raise its group's newest
    // generation. Generations 1, 3, 2 under one name leave only the path with 3; paths sharing the
    // newest generation all stay.
    for (const auto& path : paths) {
        auto [entry, inserted] = newest.try_emplace(path.name, path.generation);
        if (!inserted) entry->second = std::max(entry->second, path.generation);
    }
    std::erase_if(paths, [&](const Path& path) { return path.generation < newest[path.name]; });

    auto lastSuccess = [&](const Path& path) -> std::optional<std::uint64_t> {
        std::optional<std::uint64_t> latest;
        for (const auto& success : successes) {
            if (sameTarget(success, path) && counts(success, now) && (!latest || success.at > *latest)) {
                latest = success.at;
            }
        }
        return latest;
    };
    struct Keyed {
        std::optional<std::uint64_t> success;
        Path path;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(paths.size());
    for (auto& path : paths) {
        // Looked up before the path is moved from, and once per path, so the sort does not rescan
        // the successes for every comparison.
        auto success = lastSuccess(path);
        keyed.push_back({success, std::move(path)});
    }
    // Recent success outweighs everything else: a path that succeeded at 900 precedes one at 800,
    // and both precede a preferred path with no success that counts. Rank matters only between
    // paths equal in success and preference.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.success.has_value() != b.success.has_value()) return a.success.has_value();
        if (a.success && *a.success != *b.success) return *a.success > *b.success;
        const Path &x = a.path, &y = b.path;
        if (x.preferred != y.preferred) return x.preferred;
        if (x.rank != y.rank) return x.rank < y.rank;
        if (preferenceRank(x.adapter) != preferenceRank(y.adapter))
            return preferenceRank(x.adapter) < preferenceRank(y.adapter);
        if (x.adapter != y.adapter) return x.adapter < y.adapter;
        if (x.name != y.name) return x.name < y.name;
        return x.endpoint < y.endpoint;
    });
    paths_.reserve(keyed.size());
    for (auto& entry : keyed) paths_.push_back(std::move(entry.path));

    constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
    // Comparing against the largest value less the lifetime avoids overflow in the addition; a
    // `now` too close to the limit gets the largest deadline instead.
    deadline_ = now > largest - planLifetimeSeconds ? largest : now + planLifetimeSeconds;
}

// A failed adapter rules out its paths in every group, and a failed endpoint rules out its paths
// under every name and adapter.
bool Plan::qualifies(const Path& path) const {
    return !tried_.contains(Key{path.name, path.endpoint, path.adapter}) && !failedAdapters_.contains(path.adapter) &&
           !failedEndpoints_.contains(path.endpoint);
}

// A plan made at 1000 still hands out a path at 1239 but none at 1240. Each call scans from the
// front, so failures reported in between take effect at once.
std::optional<Path> Plan::next(std::uint64_t now) {
    if (stopped_ || now >= deadline_ || tried_.size() >= attemptsPerPlan) return std::nullopt;
    for (const auto& path : paths_) {
        if (qualifies(path)) {
            // Marked when handed out, not when it fails, so every attempt uses up one of the
            // eight, and duplicates of the same name, endpoint and adapter are handed out once.
            tried_.insert(Key{path.name, path.endpoint, path.adapter});
            return path;
        }
    }
    return std::nullopt;
}

void Plan::failed(const Path& path, Failure failure) {
    switch (failure) {
        case Failure::cancelled:
        case Failure::unauthorized:
        case Failure::invalidConfiguration:
        case Failure::fatal:
            // Nothing clears this flag, so the plan stays stopped.
            stopped_ = true;
            break;
        case Failure::adapterFailed:
            failedAdapters_.insert(path.adapter);
            break;
        case Failure::endpointFailed:
            failedEndpoints_.insert(path.endpoint);
            break;
        case Failure::transient:
            // Nothing to record: next() has already marked the path as tried.
            break;
    }
}

bool Plan::hasRemaining(Adapter adapter) const {
    if (stopped_ || tried_.size() >= attemptsPerPlan || paths_.empty()) return false;
    return std::any_of(paths_.begin(), paths_.end(),
                       [&](const Path& path) { return path.adapter == adapter && qualifies(path); });
}

void remember(std::vector<Success>& successes, const Path& path, std::uint64_t now) {
    // Dropping the old entry for this target first keeps one per target; expired and future-dated
    // entries go too.
    std::erase_if(successes,
                  [&](const Success& success) { return sameTarget(success, path) || !counts(success, now); });
    successes.push_back({path.name, path.endpoint, path.adapter, now});
    std::stable_sort(successes.begin(), successes.end(),
                     [](const Success& a, const Success& b) { return a.at > b.at; });
    // The list is sorted newest first, so cutting the tail drops the oldest.
    if (successes.size() > rememberedSuccesses) successes.resize(rememberedSuccesses);
}

void to_json(nlohmann::json& out, Adapter adapter) { out = std::string(backendName(adapter).value_or("vless")); }

// A value that is not a string makes get_ref throw; on any throw `adapter` keeps its old value.
void from_json(const nlohmann::json& in, Adapter& adapter) {
    const auto& name = in.get_ref<const std::string&>();
    for (auto candidate : {Adapter::singBox, Adapter::wireguardGo, Adapter::wireguardNt, Adapter::vless}) {
        if (name == backendName(candidate).value_or("vless")) {
            adapter = candidate;
            return;
        }
    }
    throw nlohmann::json::other_error::create(501, "unknown adapter \"" + name + "\"", &in);
}

void to_json(nlohmann::json& out, const Path& path) {
    out = {{"name", path.name}, {"endpoint", path.endpoint},   {"adapter", path.adapter},
           {"rank", path.rank}, {"preferred", path.preferred}, {"generation", path.generation}};
}

// Every member is required, even those with defaults in the struct: at() throws for a missing key,
// leaving the members read before it already overwritten.
void from_json(const nlohmann::json& in, Path& path) {
    in.at("name").get_to(path.name);
    in.at("endpoint").get_to(path.endpoint);
    in.at("adapter").get_to(path.adapter);
    in.at("rank").get_to(path.rank);
    in.at("preferred").get_to(path.preferred);
    in.at("generation").get_to(path.generation);
}

void to_json(nlohmann::json& out, const Success& success) {
    out = {{"name", success.name}, {"endpoint", success.endpoint}, {"adapter", success.adapter}, {"at", success.at}};
}

void from_json(const nlohmann::json& in, Success& success) {
    in.at("name").get_to(success.name);
    in.at("endpoint").get_to(success.endpoint);
    in.at("adapter").get_to(success.adapter);
    in.at("at").get_to(success.at);
}

}  // namespace ambrel::connection
