// The dynamic store stand-in.
//
//   dynamic-store serve [--socket PATH] [--set KEY=JSON]... [--follow-network]
//       serves the store on PATH (default: the platform's store socket under
//       VELKO_SYSTEM_ROOT), prints "ready" once it listens, and runs until
//       SIGTERM or SIGINT. It refuses to take over a socket someone serves.
//       With --follow-network the network keys follow the kernel of the
//       store's network namespace, as the system's configuration agent
//       keeps them: the primary interface and router from the default
//       routes, each link's addresses, IPv4 and IPv6 (platform/RouteMonitor).
//       A burst of the kernel's announcements is taken as one change, and a
//       key is written only when its value changed.
//   dynamic-store set KEY JSON | get KEY | remove KEY [--socket PATH]
//       one request through a session of its own, for scripts.
//
// A session may watch keys ({"op":"notify","keys":[...]}): each change to
// one of them (a write, a removal, a closed session's value going) sends it
// {"changed": KEY} before the change's own answer leaves, as the system's
// store notifies its sessions.
//
// Anyone may read; only root and the store's own user may write. A session's
// temporary values go when its connection closes. One thread, one poll loop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/AtomicFile.h"
#include "platform/DynamicStore.h"
#include "platform/RouteMonitor.h"
#include "platform/SocketAddress.h"

namespace {

namespace Status = platform::DynamicStoreStatus;
using platform::DynamicStore;

constexpr std::size_t maximumConnections = 128;
constexpr std::size_t maximumEntries = 4096;
constexpr std::size_t maximumPendingOutput = 1024 * 1024;

struct Entry {
    nlohmann::json value;
    std::uint64_t owner = 0;  // the session of a temporary value; 0 for a lasting one
};

struct Connection {
    int fd = -1;
    uid_t uid = 0;
    std::uint64_t id = 0;
    bool opened = false;
    std::set<std::string> watched;
    std::string in;
    std::string out;
};

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    char byte = 1;
    [[maybe_unused]] auto ignored = ::write(signalPipe[1], &byte, 1);
}

bool validKey(const nlohmann::json& key) {
    if (!key.is_string()) return false;
    const auto& text = key.get_ref<const std::string&>();
    return !text.empty() && text.size() <= DynamicStore::maximumKey && text.find('\0') == std::string::npos;
}

class Store {
public:
    explicit Store(uid_t self) : self_(self) {}

    void setLasting(const std::string& key, nlohmann::json value) { entries_[key] = Entry{std::move(value), 0}; }

    // Brings the keys the kernel's facts own to `keys`: the global entries,
    // and every key an earlier call wrote. Each key whose value differs is
    // written (or removed) and noted as a change; the others stay untouched.
    void follow(const std::map<std::string, nlohmann::json>& keys) {
        std::set<std::string> owned = std::exchange(followed_, {});
        owned.insert({"State:/Network/Global/IPv4", "State:/Network/Global/IPv6"});
        for (const auto& [key, value] : keys) {
            owned.erase(key);
            followed_.insert(key);
            auto found = entries_.find(key);
            if (found != entries_.end() && found->second.value == value) continue;
            entries_[key] = Entry{value, 0};
            changed_.push_back(key);
        }
        for (const auto& key : owned) {
            if (entries_.erase(key) != 0) changed_.push_back(key);
        }
    }

    nlohmann::json handle(Connection& connection, const nlohmann::json& message) {
        auto status = [](int code) { return nlohmann::json{{"status", code}}; };
        auto op = message.find("op");
        if (op == message.end() || !op->is_string()) return status(Status::invalidArgument);
        const auto& name = op->get_ref<const std::string&>();
        if (name == "open") {
            auto session = message.find("name");
            if (connection.opened || session == message.end() || !session->is_string() ||
                session->get_ref<const std::string&>().empty() ||
                session->get_ref<const std::string&>().size() > DynamicStore::maximumName) {
                return status(Status::invalidArgument);
            }
            connection.opened = true;
            return status(Status::ok);
        }
        if (!connection.opened) return status(Status::noStoreSession);
        if (name == "notify") {
            auto keys = message.find("keys");
            if (keys == message.end() || !keys->is_array() || keys->size() > DynamicStore::maximumWatchedKeys)
                return status(Status::invalidArgument);
            std::set<std::string> watched;
            for (const auto& item : *keys) {
                if (!validKey(item)) return status(Status::invalidArgument);
                watched.insert(item.get<std::string>());
            }
            connection.watched = std::move(watched);
            return status(Status::ok);
        }
        auto key = message.find("key");
        if (key == message.end() || !validKey(*key)) return status(Status::invalidArgument);
        const auto& keyText = key->get_ref<const std::string&>();
        auto found = entries_.find(keyText);
        if (name == "copy") {
            if (found == entries_.end()) return status(Status::noKey);
            return {{"status", Status::ok}, {"value", found->second.value}};
        }
        // A store others can write would let any process of any user steer
        // the helper's view of the network.
        if (connection.uid != 0 && connection.uid != self_) return status(Status::accessError);
        if (name == "remove") {
            if (found == entries_.end()) return status(Status::noKey);
            entries_.erase(found);
            changed_.push_back(keyText);
            return status(Status::ok);
        }
        auto value = message.find("value");
        if (value == message.end()) return status(Status::invalidArgument);
        if (found == entries_.end() && entries_.size() >= maximumEntries) return status(Status::failed);
        if (name == "addTemporary") {
            if (found != entries_.end()) return status(Status::keyExists);
            entries_[keyText] = Entry{*value, connection.id};
            changed_.push_back(keyText);
            return status(Status::ok);
        }
        if (name == "set") {
            entries_[keyText] = Entry{*value, 0};
            changed_.push_back(keyText);
            return status(Status::ok);
        }
        return status(Status::invalidArgument);
    }

    void closed(const Connection& connection) {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.owner == connection.id) {
                changed_.push_back(it->first);
                it = entries_.erase(it);
            } else
                ++it;
        }
    }

    // The keys changed since the last call.
    std::vector<std::string> takeChanges() { return std::exchange(changed_, {}); }

private:
    uid_t self_;
    std::map<std::string, Entry> entries_;
    std::set<std::string> followed_;
    std::vector<std::string> changed_;
};

void appendFrame(Connection& connection, const std::string& body) {
    std::uint32_t length = htonl(static_cast<std::uint32_t>(body.size()));
    connection.out.append(reinterpret_cast<const char*>(&length), 4);
    connection.out += body;
}

bool flushOutput(Connection& connection);

// Tells the watchers of each changed key, sending at once, so that the
// change reaches them before its writer hears it was made.
void notifyWatchers(Store& store, std::map<int, Connection>& connections) {
    for (const auto& key : store.takeChanges()) {
        const std::string body = nlohmann::json{{"changed", key}}.dump();
        for (auto& [fd, watcher] : connections) {
            if (!watcher.watched.count(key)) continue;
            // A watcher that never reads is cut off rather than left
            // believing nothing changed; the poll loop closes it.
            if (watcher.out.size() > maximumPendingOutput) {
                ::shutdown(fd, SHUT_RDWR);
                continue;
            }
            appendFrame(watcher, body);
            flushOutput(watcher);
        }
    }
}

// Reads what arrived and answers every complete frame; false closes the connection.
bool serviceInput(Store& store, Connection& connection, std::map<int, Connection>& connections) {
    char buffer[16 * 1024];
    ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (got <= 0) return false;
    connection.in.append(buffer, static_cast<std::size_t>(got));
    while (connection.in.size() >= 4) {
        std::uint32_t size;
        std::memcpy(&size, connection.in.data(), 4);
        size = ntohl(size);
        if (size == 0 || size > DynamicStore::maximumBody) return false;
        if (connection.in.size() < 4 + std::size_t{size}) break;
        auto message =
            nlohmann::json::parse(connection.in.begin() + 4, connection.in.begin() + 4 + size, nullptr, false);
        connection.in.erase(0, 4 + std::size_t{size});
        if (!message.is_object()) return false;
        std::string reply =
            store.handle(connection, message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (reply.size() > DynamicStore::maximumBody) {
            reply = nlohmann::json{{"status", Status::failed}}.dump();
        }
        notifyWatchers(store, connections);
        appendFrame(connection, reply);
        // A client that sends without ever reading gets cut off.
        if (connection.out.size() > maximumPendingOutput) return false;
    }
    return true;
}

bool flushOutput(Connection& connection) {
    while (!connection.out.empty()) {
        ssize_t sent = ::send(connection.fd, connection.out.data(), connection.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && (errno == EINTR)) continue;
        if (sent < 0 && errno == EAGAIN) return true;
        if (sent <= 0) return false;
        connection.out.erase(0, static_cast<std::size_t>(sent));
    }
    return true;
}

int fail(const std::string& message) {
    std::cerr << "dynamic-store: " << message << "\n";
    return 1;
}

// A burst of announcements (a link coming up brings its link, addresses and
// routes one by one) is read as one change once it has been quiet this long,
// but never later than the cap after its first announcement.
constexpr auto settleQuiet = std::chrono::milliseconds(100);
constexpr auto settleCap = std::chrono::milliseconds(500);

int serve(const std::filesystem::path& socketPath, const std::vector<std::pair<std::string, nlohmann::json>>& values,
          bool followNetwork) {
    platform::createDirectories(socketPath.parent_path(), 0755);
    std::error_code unaddressable;
    const auto address = platform::SocketAddress::of(socketPath, unaddressable);
    if (!address) return fail(platform::socketAddressProblem(socketPath, unaddressable));

    // Never take over a live store: dial first, remove only a dead socket.
    struct stat existing {};
    if (::lstat(socketPath.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) return fail("something else lies at " + socketPath.string());
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 && ::connect(probe, address->address(), address->length()) == 0;
        if (probe >= 0) ::close(probe);
        if (live) return fail("a store already serves " + socketPath.string());
        ::unlink(socketPath.c_str());
    }

    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) return fail("cannot make a socket");
    if (::bind(listener, address->address(), address->length()) != 0) {
        return fail("cannot bind " + socketPath.string() + ": " + std::strerror(errno));
    }
    // Everyone may connect and read, as everyone may read the system's store.
    ::chmod(socketPath.c_str(), 0666);
    if (::listen(listener, 64) != 0) return fail("cannot listen");

    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail("cannot make a pipe");
    struct sigaction action {};
    action.sa_handler = onSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // A store whose starter died (a test that crashed) goes with it, so none
    // outlives its sandbox.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);

    Store store(::geteuid());
    for (const auto& [key, value] : values) store.setLasting(key, value);
    std::unique_ptr<platform::RouteMonitor> monitor;
    if (followNetwork) {
        monitor = platform::RouteMonitor::open();
        if (!monitor) return fail("cannot read the kernel's network tables");
        store.follow(platform::networkStoreKeys(monitor->network()));
        store.takeChanges();
    }
    using SteadyClock = std::chrono::steady_clock;
    std::optional<SteadyClock::time_point> burstBegan, burstQuiet;

    std::cout << "ready" << std::endl;

    std::map<int, Connection> connections;
    std::uint64_t nextId = 1;
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({signalPipe[0], POLLIN, 0});
        fds.push_back({listener, POLLIN, 0});
        fds.push_back({monitor ? monitor->fd() : -1, POLLIN, 0});
        for (const auto& [fd, connection] : connections) {
            short events = POLLIN;
            if (!connection.out.empty()) events |= POLLOUT;
            fds.push_back({fd, events, 0});
        }
        int wait = -1;
        if (burstBegan) {
            const auto due = std::min(*burstQuiet + settleQuiet, *burstBegan + settleCap);
            wait = static_cast<int>(std::max<std::int64_t>(
                0, std::chrono::ceil<std::chrono::milliseconds>(due - SteadyClock::now()).count()));
        }
        if (::poll(fds.data(), fds.size(), wait) < 0) {
            if (errno == EINTR) continue;
            return fail("poll failed");
        }
        if (fds[0].revents != 0) break;
        if (monitor && fds[2].revents != 0 && monitor->drain()) {
            burstQuiet = SteadyClock::now();
            if (!burstBegan) burstBegan = burstQuiet;
        }
        if (burstBegan && SteadyClock::now() >= std::min(*burstQuiet + settleQuiet, *burstBegan + settleCap)) {
            burstBegan.reset();
            burstQuiet.reset();
            if (monitor->refresh()) {
                store.follow(platform::networkStoreKeys(monitor->network()));
                notifyWatchers(store, connections);
            } else {
                // Tables that cannot be read now keep the keys as they
                // were, and are read again a second later.
                burstQuiet = SteadyClock::now() + std::chrono::seconds(1) - settleQuiet;
                burstBegan = burstQuiet;
            }
        }
        if (fds[1].revents & POLLIN) {
            for (;;) {
                int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) break;
                ucred peer{};
                socklen_t length = sizeof peer;
                if (connections.size() >= maximumConnections ||
                    ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
                    ::close(fd);
                    continue;
                }
                Connection connection;
                connection.fd = fd;
                connection.uid = peer.uid;
                connection.id = nextId++;
                connections.emplace(fd, std::move(connection));
            }
        }
        for (std::size_t i = 3; i < fds.size(); ++i) {
            auto it = connections.find(fds[i].fd);
            if (it == connections.end() || fds[i].revents == 0) continue;
            bool keep = true;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) keep = serviceInput(store, it->second, connections);
            if (keep) keep = flushOutput(it->second);
            if (!keep) {
                store.closed(it->second);
                ::close(it->first);
                connections.erase(it);
                notifyWatchers(store, connections);
            }
        }
    }
    for (auto& [fd, connection] : connections) ::close(fd);
    ::close(listener);
    ::unlink(socketPath.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::filesystem::path socketPath;
    std::vector<std::pair<std::string, nlohmann::json>> values;
    std::vector<std::string> rest;
    bool followNetwork = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--follow-network") {
            followNetwork = true;
        } else if (args[i] == "--socket" && i + 1 < args.size()) {
            socketPath = args[++i];
        } else if (args[i] == "--set" && i + 1 < args.size()) {
            const auto& item = args[++i];
            auto equals = item.find('=');
            if (equals == std::string::npos) return fail("--set needs KEY=JSON");
            auto value = nlohmann::json::parse(item.substr(equals + 1), nullptr, false);
            if (value.is_discarded()) return fail("--set " + item.substr(0, equals) + ": not JSON");
            values.emplace_back(item.substr(0, equals), std::move(value));
        } else {
            rest.push_back(args[i]);
        }
    }
    try {
        if (socketPath.empty()) socketPath = platform::dynamicStoreSocketPath();
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    if (rest.size() == 1 && rest[0] == "serve") return serve(socketPath, values, followNetwork);

    auto session = DynamicStore::open("dynamic-store", socketPath);
    if (!session) return fail("no store at " + socketPath.string());
    if (rest.size() == 3 && rest[0] == "set") {
        auto value = nlohmann::json::parse(rest[2], nullptr, false);
        if (value.is_discarded()) return fail("not JSON: " + rest[2]);
        return session->setValue(rest[1], value) ? 0 : fail("status " + std::to_string(session->lastError()));
    }
    if (rest.size() == 2 && rest[0] == "get") {
        auto value = session->copyValue(rest[1]);
        if (!value) return fail("status " + std::to_string(session->lastError()));
        std::cout << value->dump() << "\n";
        return 0;
    }
    if (rest.size() == 2 && rest[0] == "remove") {
        return session->removeValue(rest[1]) ? 0 : fail("status " + std::to_string(session->lastError()));
    }
    return fail("usage: dynamic-store serve | set KEY JSON | get KEY | remove KEY [--socket PATH] [--set KEY=JSON]");
}
