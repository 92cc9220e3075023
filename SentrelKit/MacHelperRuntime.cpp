#include "SentrelKit/MacHelperRuntime.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "Brisko/DiagnosticLog.h"
#include "Brisko/ModelJson.h"
#include "SentrelKit/HelperFailure.h"
#include "SentrelKit/HelperPaths.h"
#include "SentrelKit/MacNetwork.h"
#include "SentrelKit/OwnedPath.h"
#include "platform/AtomicFile.h"
#include "platform/Random.h"
#include "platform/Sha256.h"

namespace SentrelKit {
namespace {

namespace fs = std::filesystem;
using Brisko::DiagnosticEvent;

[[noreturn]] void fail(HelperFailure failure) { throw HelperFailureException(failure); }

void record(DiagnosticEvent event) { Brisko::DiagnosticLog::shared().record(event); }

// 32 random bytes in unpadded URL-safe base64: 43 characters, made per start.
std::string makeSecret() {
    std::array<std::uint8_t, 32> bytes{};
    try {
        platform::fillRandom(bytes);
    } catch (...) {
        fail(HelperFailure::serviceUnavailable);
    }
    std::string secret = Brisko::encodeBase64(bytes);
    for (auto& c : secret) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (!secret.empty() && secret.back() == '=') secret.pop_back();
    return secret;
}

// A loopback port that is free now; the engine binds it a moment later.
std::uint16_t freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(HelperFailure::serviceUnavailable);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    if (!ok) fail(HelperFailure::serviceUnavailable);
    return ntohs(address.sin_port);
}

// What a rule-set path held before a rewrite, to put back after a failed one.
struct Previous {
    fs::path path;
    std::optional<std::string> bytes;  // none: nothing regular was there
};

}  // namespace

MacHelperRuntime::Options MacHelperRuntime::defaults(uid_t owner, asio::any_io_executor blockingPool) {
    Options options;
    options.owner = owner;
    options.install = HelperPaths::install();
    options.state = HelperPaths::state();
    options.blockingPool = std::move(blockingPool);
    return options;
}

MacHelperRuntime::MacHelperRuntime(Options options)
    : options_(std::move(options)),
      process_((options_.state / "tmp").string()),
      controller_(options_.blockingPool, options_.listenerCheck) {
    if (!options_.checkCollisions) options_.checkCollisions = [] { MacNetwork::checkCollisions(); };
    if (!options_.waitForTeardown) {
        options_.waitForTeardown = [](std::chrono::milliseconds timeout) { MacNetwork::waitForTeardown(timeout); };
    }
}

MacHelperRuntime::~MacHelperRuntime() { stop(); }

MacHelperRuntime::MutableState MacHelperRuntime::snapshot() const {
    std::lock_guard guard(lock_);
    return state_;
}

std::optional<EngineController::Endpoint> MacHelperRuntime::endpoint() const {
    auto state = snapshot();
    if (!state.context) return std::nullopt;
    return EngineController::Endpoint{state.context->controllerPort(), state.context->controllerSecret(),
                                      state.context->healthDomain(), [this] { return process_.pid(); }};
}

bool MacHelperRuntime::consoleIsOwner() {
    auto console = MacNetwork::consoleUID();
    return console && *console == options_.owner;
}

PhysicalNetwork MacHelperRuntime::network() { return MacNetwork::physical(); }

void MacHelperRuntime::start(const Brisko::TunnelStartRequest& request, const PhysicalNetwork& network) {
    start(request, network, "wireguard");
}

void MacHelperRuntime::start(const Brisko::TunnelStartRequest& request, const PhysicalNetwork& network,
                             const std::string& transport) {
    OwnedPath::check(options_.install, true, options_.placesOwner);
    OwnedPath::check(options_.install / "vpn-plovek", false, options_.placesOwner);
    OwnedPath::check(options_.state, true, options_.placesOwner);
    options_.checkCollisions();
    {
        std::lock_guard guard(lock_);
        state_.bootProtectionReleased = false;
    }
    if (request.wantsProtection()) fail(HelperFailure::protectionUnavailable);
    std::error_code ignored;
    fs::remove(options_.state / "protection-boot-session", ignored);
    {
        std::lock_guard guard(lock_);
        state_.protectionDisarmed = false;
    }
    std::optional<std::string> gateway;
    if (transport == "vless") {
        if (request.vless) gateway = request.vless->serverAddress;
    } else {
        gateway = request.profile.endpointAddress;
    }
    const std::string secret = makeSecret();
    const std::uint16_t port = freeLoopbackPort();
    Brisko::PlovekConfiguration::Context context(network.interface, options_.state.string(), port, secret);
    fs::remove(options_.state / "exceptions.json", ignored);
    fs::remove(options_.state / "domains.db", ignored);
    updatePolicy(request.policy);
    record(DiagnosticEvent::routingConfiguration);
    const std::string document = Brisko::PlovekConfiguration::make(request, context, transport);
    const std::string clockPath =
        (options_.state / ("handshake-clock-" + platform::toHex(platform::sha256(request.privateKey)))).string();
    process_.start((options_.install / "vpn-plovek").string(), document, clockPath, request.handshakeSeed,
                   std::nullopt);
    std::lock_guard guard(lock_);
    state_.context = context;
    state_.activeTransport = transport;
    state_.activeGatewayIP = gateway;
}

void MacHelperRuntime::stop() {
    egressGuard_.disable();
    {
        std::lock_guard guard(lock_);
        state_.protectionDisarmed = false;
        state_.context.reset();
        state_.activeTransport = "wireguard";
        state_.activeGatewayIP.reset();
    }
    const pid_t engine = process_.pid();
    process_.stop();
    if (engine > 0) options_.waitForTeardown(std::chrono::milliseconds(500));
}

void MacHelperRuntime::disarmProtection() {
    std::optional<std::string> interface, gateway;
    {
        std::lock_guard guard(lock_);
        state_.protectionDisarmed = true;
        if (state_.context) interface = state_.context->physicalInterface();
        gateway = state_.activeGatewayIP;
    }
    std::error_code ignored;
    fs::remove(options_.state / "protection-boot-session", ignored);
    if (interface) egressGuard_.enable(*interface, gateway);
}

asio::awaitable<bool> MacHelperRuntime::confirmProtection() {
    // No session protection runs without the guard service.
    co_return false;
}

bool MacHelperRuntime::writeIfChanged(const fs::path& path, const std::string& document) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::size_t>(info.st_size) == document.size()) {
        bool same = false;
        try {
            same = platform::readFile(path, document.size() + 1) == document;
        } catch (...) {
            same = false;
        }
        if (same) {
            if ((info.st_mode & 0777) != 0600 && ::chmod(path.c_str(), 0600) != 0) {
                fail(HelperFailure::serviceUnavailable);
            }
            return false;
        }
    }
    // The rename replaces whatever is at the path, a link included, unfollowed.
    platform::writeFileAtomically(path, document, 0600);
    if (::chmod(path.c_str(), 0600) != 0) fail(HelperFailure::serviceUnavailable);
    return true;
}

void MacHelperRuntime::updatePolicy(const Brisko::RoutingPolicy& policy) {
    OwnedPath::check(options_.state, true, options_.placesOwner);
    // All three documents first: an invalid policy changes no file.
    const std::vector<std::pair<fs::path, std::string>> documents = {
        {options_.state / std::string(Brisko::PlovekConfiguration::sitesRuleSetFile),
         Brisko::PlovekConfiguration::sites(policy)},
        {options_.state / std::string(Brisko::PlovekConfiguration::appsRuleSetFile),
         Brisko::PlovekConfiguration::apps(policy)},
        {options_.state / std::string(Brisko::PlovekConfiguration::countryRuleSetFile),
         Brisko::PlovekConfiguration::policy(policy)},
    };
    std::vector<Previous> replaced;
    try {
        for (const auto& [path, document] : documents) {
            Previous previous{path, std::nullopt};
            struct stat info {};
            if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
                try {
                    previous.bytes = platform::readFile(path);
                } catch (...) {
                    previous.bytes.reset();
                }
            }
            if (writeIfChanged(path, document)) replaced.push_back(std::move(previous));
        }
    } catch (...) {
        // Never a mixed set: the files already replaced go back to what they held.
        for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
            try {
                if (it->bytes) {
                    platform::writeFileAtomically(it->path, *it->bytes, 0600);
                } else {
                    std::error_code ignored;
                    fs::remove(it->path, ignored);
                }
            } catch (...) {}
        }
        throw;
    }
}

asio::awaitable<bool> MacHelperRuntime::confirmPolicy(Brisko::RoutingPolicy policy) {
    co_return co_await controller_.confirmPolicy(endpoint(), std::move(policy));
}

bool MacHelperRuntime::isRunning() { return process_.isRunning(); }

asio::awaitable<bool> MacHelperRuntime::probe() {
    // Without session protection every probe uses the longer limit.
    co_return co_await controller_.probe(endpoint(), true);
}

asio::awaitable<Brisko::SiteFinding> MacHelperRuntime::siteCheck(std::string url, bool readyOnly) {
    co_return co_await controller_.siteCheck(endpoint(), std::move(url), readyOnly);
}

asio::awaitable<std::optional<Brisko::TunnelStatistics>> MacHelperRuntime::statistics() {
    co_return co_await controller_.statistics(endpoint());
}

void MacHelperRuntime::enableDNS() {
    const auto state = snapshot();
    dns_.enable(state.activeTransport != "vless");
    if (state.context) egressGuard_.enable(state.context->physicalInterface(), state.activeGatewayIP);
    record(DiagnosticEvent::dnsEnabled);
}

void MacHelperRuntime::disableDNS() {
    egressGuard_.disable();
    dns_.disable();
    record(DiagnosticEvent::dnsDisabled);
}

bool MacHelperRuntime::protectionReleasedAfterReboot() const {
    std::lock_guard guard(lock_);
    return state_.bootProtectionReleased;
}

}  // namespace SentrelKit
