/*
 * Keeps the filter and proxy configurations as JSON documents and converts them to and from the
 * structs of the header. The public functions at the end take storeLock() and then use the
 * unlocked helpers above them. A load goes from readDocument through decoded to a ...FromJson
 * function, and a save goes from toJson to writeDocument. The proxies share one document, so
 * changing one means reading, editing and rewriting the whole list while the lock is held.
 * Failures of the file or JSON code are turned into NetworkExtensionError on the way out.
 */
#include "platform/NetworkExtensionPreferences.h"

#include <filesystem>
#include <mutex>

#include "platform/AtomicFile.h"
#include "platform/SystemRoot.h"
#include "platform/UUID.h"

namespace platform {
namespace {

using Json = nlohmann::json;

// The mutex is built on first use, so the order of static initialisation does not matter. It is
// not recursive: code that holds it must call the ...Locked helpers, because calling a public
// function such as loadAllProxies() would lock it a second time.
std::mutex& storeLock() {
    static std::mutex lock;
    return lock;
}

std::filesystem::path folder() { return systemPath("/Library/Preferences/com.velkovpn.desktop.networkextension"); }

std::optional<Json> readDocument(const std::string& name, const std::filesystem::path& in = folder()) {
    const auto file = in / name;
    std::error_code error;
    // symlink_status looks at the link itself, so a dangling link goes on to the read instead of
    // counting as nothing saved.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, error))) return std::nullopt;
    std::string text;
    try {
        text = readFile(file, 1024 * 1024);
    } catch (const std::exception&) {
        throw NetworkExtensionError("The configuration cannot be read.");
    }
    // With exceptions turned off, malformed or empty text gives a discarded value, which the next
    // line turns into the layer's own error.
    auto json = Json::parse(text, nullptr, false);
    if (json.is_discarded()) throw NetworkExtensionError("The configuration is invalid.");
    return json;
}

void writeDocument(const std::string& name, const Json& json, const std::filesystem::path& in = folder(),
                   mode_t folderMode = 0700, mode_t fileMode = 0600) {
    try {
        // The folder has to exist before the file can be written into it. dump() throws on a
        // string that is not valid UTF-8, so it stays inside the try and also surfaces as a failed
        // save.
        createDirectories(in, folderMode);
        writeFileAtomically(in / name, json.dump(2) + "\n", fileMode);
    } catch (const std::exception&) {
        throw NetworkExtensionError("The configuration cannot be saved.");
    }
}

void removeDocument(const std::string& name, const std::filesystem::path& in = folder()) {
    std::error_code error;
    // remove() sets no error when the file is missing, so removing what was never saved succeeds.
    std::filesystem::remove(in / name, error);
    if (error) throw NetworkExtensionError("The configuration cannot be removed.");
}

// Runs a conversion and returns its result. The JSON library throws its own exceptions for a
// missing key or a wrong type, and these become the one "invalid" error here.
template <typename Reader>
auto decoded(Reader read) {
    try {
        // This handler must come first: NetworkExtensionError is itself a std::exception, and the
        // next handler would replace its message.
        return read();
    } catch (const NetworkExtensionError&) {
        throw;
    } catch (const std::exception&) {
        throw NetworkExtensionError("The configuration is invalid.");
    }
}

Json toJson(const FilterConfiguration& c) {
    Json json = {{"localizedDescription", c.localizedDescription}, {"enabled", c.enabled}};
    // The key is left out when there is no provider, so a load gives an empty optional again and
    // not a provider with both flags false.
    if (c.providerConfiguration) {
        Json provider = {{"filterPackets", c.providerConfiguration->filterPackets},
                         {"filterSockets", c.providerConfiguration->filterSockets}};
        if (c.providerConfiguration->filterPacketProviderBundleIdentifier)
            provider["filterPacketProviderBundleIdentifier"] =
                *c.providerConfiguration->filterPacketProviderBundleIdentifier;
        json["providerConfiguration"] = provider;
    }
    return json;
}

// A missing key takes its default, but a description or flag of the wrong type throws, which
// decoded() reports. A provider that is not an object, or a bundle identifier that is not a
// string, is treated as absent.
FilterConfiguration filterFromJson(const Json& json) {
    FilterConfiguration c;
    c.localizedDescription = json.value("localizedDescription", "");
    c.enabled = json.value("enabled", false);
    if (auto found = json.find("providerConfiguration"); found != json.end() && found->is_object()) {
        FilterProviderConfiguration provider;
        provider.filterPackets = found->value("filterPackets", false);
        provider.filterSockets = found->value("filterSockets", false);
        if (auto id = found->find("filterPacketProviderBundleIdentifier"); id != found->end() && id->is_string())
            provider.filterPacketProviderBundleIdentifier = id->get<std::string>();
        c.providerConfiguration = provider;
    }
    return c;
}

Json toJson(const TransparentProxyConfiguration& c) {
    Json json = {{"identifier", c.identifier},
                 {"localizedDescription", c.localizedDescription},
                 {"onDemandEnabled", c.onDemandEnabled},
                 {"enabled", c.enabled}};
    if (c.protocolConfiguration) {
        json["protocolConfiguration"] = {
            {"providerBundleIdentifier", c.protocolConfiguration->providerBundleIdentifier},
            {"serverAddress", c.protocolConfiguration->serverAddress},
            {"providerConfiguration", c.protocolConfiguration->providerConfiguration}};
    }
    return json;
}

TransparentProxyConfiguration proxyFromJson(const Json& json) {
    TransparentProxyConfiguration c;
    // The identifier is the one required key: at() throws without it, and then the whole list
    // fails to load, not just this entry.
    c.identifier = json.at("identifier").get<std::string>();
    c.localizedDescription = json.value("localizedDescription", "");
    c.onDemandEnabled = json.value("onDemandEnabled", false);
    c.enabled = json.value("enabled", false);
    if (auto found = json.find("protocolConfiguration"); found != json.end() && found->is_object()) {
        TunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = found->value("providerBundleIdentifier", "");
        protocol.serverAddress = found->value("serverAddress", "");
        // Taken over as whatever JSON it is; without the key the struct's empty object stays.
        if (auto provider = found->find("providerConfiguration"); provider != found->end())
            protocol.providerConfiguration = *provider;
        c.protocolConfiguration = protocol;
    }
    return c;
}

// The caller must hold storeLock(). No document means an empty list, while a document without
// "configurations" is an error.
std::vector<TransparentProxyConfiguration> proxiesLocked() {
    auto document = readDocument("proxies.json");
    if (!document) return {};
    return decoded([&] {
        std::vector<TransparentProxyConfiguration> out;
        for (const auto& entry : document->at("configurations")) out.push_back(proxyFromJson(entry));
        return out;
    });
}

void writeProxiesLocked(const std::vector<TransparentProxyConfiguration>& list) {
    // Starts as an array because a default Json is null; an empty list is then written as [] and
    // loads as an empty list.
    Json entries = Json::array();
    for (const auto& entry : list) entries.push_back(toJson(entry));
    writeDocument("proxies.json", Json{{"configurations", entries}});
}

}  // namespace

namespace NetworkExtensionPreferences {

// This folder is separate from folder() because the two need different modes: inside the 0700
// folder of the proxies, other users could not reach the filter whatever the file's own mode.
std::filesystem::path filterFile() {
    return systemPath("/Library/Preferences/com.velkovpn.desktop.networkextension.filter") / "filter.json";
}

std::optional<FilterConfiguration> loadFilter() {
    std::lock_guard guard(storeLock());
    auto document = readDocument("filter.json", filterFile().parent_path());
    if (!document) return std::nullopt;
    return decoded([&] {
        if (!document->is_object()) throw NetworkExtensionError("The configuration is invalid.");
        return filterFromJson(*document);
    });
}

void saveFilter(const FilterConfiguration& configuration) {
    std::lock_guard guard(storeLock());
    // Readable by all (the app reads it), written by root alone.
    writeDocument("filter.json", toJson(configuration), filterFile().parent_path(), 0755, 0644);
}

void removeFilter() {
    std::lock_guard guard(storeLock());
    removeDocument("filter.json", filterFile().parent_path());
}

std::vector<TransparentProxyConfiguration> loadAllProxies() {
    std::lock_guard guard(storeLock());
    return proxiesLocked();
}

// The lock spans reading and writing, so two threads saving different proxies cannot overwrite
// each other's entry. The argument is a copy, which lets a new identifier be filled in and
// returned.
TransparentProxyConfiguration saveProxy(TransparentProxyConfiguration configuration) {
    std::lock_guard guard(storeLock());
    // Reading comes first, so a damaged document throws here and is left as it was.
    auto list = proxiesLocked();
    if (configuration.identifier.empty()) configuration.identifier = UUID::random().toString();
    bool replaced = false;
    // An entry is replaced in place and keeps its position: with A and B saved, saving a new B
    // gives A, B, and saving C then gives A, B, C.
    for (auto& entry : list) {
        if (entry.identifier == configuration.identifier) {
            entry = configuration;
            replaced = true;
        }
    }
    if (!replaced) list.push_back(configuration);
    writeProxiesLocked(list);
    return configuration;
}

void removeProxy(const std::string& identifier) {
    std::lock_guard guard(storeLock());
    auto list = proxiesLocked();
    std::erase_if(list, [&](const auto& entry) { return entry.identifier == identifier; });
    // The list is written even if nothing matched, so this call can create a document with an
    // empty list.
    writeProxiesLocked(list);
}

}  // namespace NetworkExtensionPreferences

}  // namespace platform
