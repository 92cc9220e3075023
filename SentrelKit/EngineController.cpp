#include "SentrelKit/EngineController.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "Brisko/PlovekConfiguration.h"
#include "SentrelKit/HelperFailure.h"
#include "platform/Random.h"
#include "platform/Sha256.h"

namespace SentrelKit {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t appsLimit = 4096;
constexpr std::size_t siteLimit = 8192;
constexpr std::size_t dnsLimit = 65536;
constexpr std::size_t totalsLimit = 4096;
constexpr std::size_t connectionsLimit = 4'194'304;
constexpr int maxConfirmationAttempts = 50;

std::uint8_t hexDigitOf(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    return 0xff;
}

// The controller's HTTP/1.1 over a loopback TCP connection of its own per
// exchange, through Asio on a private io_context that lives for the one
// exchange: libcurl would bring some thirty libraries (TLS, Kerberos, LDAP,
// SSH, HTTP/2) into the resident helper for four plain loopback GETs.
// Only what the engine's answers need is read: a status line, header fields
// (Content-Length, Transfer-Encoding: chunked), 1xx interim answers skipped,
// and a body framed by its length, by chunks or by the close.
constexpr std::size_t headerLimit = 16384;

class ProtocolError : public std::runtime_error {
public:
    ProtocolError() : std::runtime_error("the controller's answer is not HTTP") {}
};
class BodyTooLarge : public std::runtime_error {
public:
    BodyTooLarge() : std::runtime_error("the controller's answer is over its limit") {}
};
class RefusedListener : public std::runtime_error {
public:
    RefusedListener() : std::runtime_error("another process listens on the controller's port") {}
};

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trimmedField(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A decimal or hex count no larger than `limit` (else none); none for an
// empty or malformed one.
std::optional<std::size_t> count(std::string_view digits, int base, std::size_t limit) {
    if (digits.empty()) return std::nullopt;
    std::size_t value = 0;
    for (char c : digits) {
        const std::uint8_t digit = base == 16 ? hexDigitOf(c) : (c >= '0' && c <= '9' ? std::uint8_t(c - '0') : 0xff);
        if (digit >= base) return std::nullopt;
        if (value > (limit - digit) / static_cast<std::size_t>(base)) return limit + 1;
        value = value * static_cast<std::size_t>(base) + digit;
    }
    return value;
}

// The bytes of one connection as they arrive: the parser takes what it
// needs from the front and asks for more.
class Incoming {
public:
    explicit Incoming(asio::ip::tcp::socket& socket) : socket_(socket) {}

    // Reads more; false once the peer closed.
    asio::awaitable<bool> more() {
        char chunk[16384];
        std::error_code error;
        const std::size_t got =
            co_await socket_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::eof) co_return false;
        if (error) throw std::system_error(error);
        pending_.append(chunk, got);
        co_return true;
    }
    // One line up to CRLF (without it), at most `limit` bytes.
    asio::awaitable<std::string> line(std::size_t limit) {
        for (;;) {
            const auto end = pending_.find("\r\n");
            if (end != std::string::npos) {
                if (end > limit) throw ProtocolError();
                std::string text = pending_.substr(0, end);
                pending_.erase(0, end + 2);
                co_return text;
            }
            if (pending_.size() > limit) throw ProtocolError();
            const bool arrived = co_await more();
            if (!arrived) throw ProtocolError();
        }
    }
    // Exactly `size` bytes appended to `out`.
    asio::awaitable<void> exactly(std::size_t size, std::string& out) {
        while (pending_.size() < size) {
            const bool arrived = co_await more();
            if (!arrived) throw ProtocolError();
        }
        out.append(pending_, 0, size);
        pending_.erase(0, size);
        co_return;
    }
    // Everything up to the close appended to `out`, while it stays under `limit`.
    asio::awaitable<void> untilClose(std::string& out, std::size_t limit) {
        for (;;) {
            if (out.size() + pending_.size() >= limit) throw BodyTooLarge();
            out += pending_;
            pending_.clear();
            const bool arrived = co_await more();
            if (!arrived) co_return;
        }
    }

private:
    asio::ip::tcp::socket& socket_;
    std::string pending_;
};

struct Head {
    long status = 0;
    std::optional<std::size_t> length;
    bool chunked = false;
};

// One answer's status line and header fields, at most headerLimit bytes in all.
asio::awaitable<Head> readHead(Incoming& in, std::size_t maxBytes) {
    Head head;
    std::size_t used = 0;
    const std::string statusLine = co_await in.line(headerLimit);
    used += statusLine.size() + 2;
    // "HTTP/1.x DDD reason"
    if (statusLine.size() < 12 || !(statusLine.starts_with("HTTP/1.1 ") || statusLine.starts_with("HTTP/1.0 ")) ||
        (statusLine.size() > 12 && statusLine[12] != ' ')) {
        throw ProtocolError();
    }
    const auto code = count(std::string_view(statusLine).substr(9, 3), 10, 999);
    if (!code || *code < 100) throw ProtocolError();
    head.status = static_cast<long>(*code);
    for (;;) {
        if (used >= headerLimit) throw ProtocolError();
        const std::string fieldLine = co_await in.line(headerLimit - used);
        used += fieldLine.size() + 2;
        if (fieldLine.empty()) break;
        const auto colon = fieldLine.find(':');
        if (colon == std::string::npos || colon == 0) throw ProtocolError();
        const std::string name = lowered(std::string_view(fieldLine).substr(0, colon));
        if (name.find_first_of(" \t") != std::string::npos) throw ProtocolError();
        const std::string_view value = trimmedField(std::string_view(fieldLine).substr(colon + 1));
        if (name == "content-length") {
            // Counted to the limit only: a longer body is refused unread.
            const auto length = count(value, 10, maxBytes);
            if (!length || (head.length && *head.length != *length)) throw ProtocolError();
            head.length = length;
        } else if (name == "transfer-encoding") {
            // The request asks for no coding: chunks are all an answer may carry.
            if (lowered(value) != "chunked" || head.chunked) throw ProtocolError();
            head.chunked = true;
        }
    }
    co_return head;
}

asio::awaitable<void> readChunked(Incoming& in, std::string& body, std::size_t maxBytes) {
    for (;;) {
        const std::string sizeLine = co_await in.line(1024);
        const std::string_view digits = trimmedField(std::string_view(sizeLine).substr(0, sizeLine.find(';')));
        const auto size = count(digits, 16, maxBytes);
        if (!size) throw ProtocolError();
        if (*size == 0) break;
        if (body.size() + *size >= maxBytes) throw BodyTooLarge();
        co_await in.exactly(*size, body);
        const std::string end = co_await in.line(0);
        if (!end.empty()) throw ProtocolError();
    }
    // Trailer fields, read and dropped.
    for (std::size_t used = 0;;) {
        const std::string trailer = co_await in.line(headerLimit);
        if (trailer.empty()) break;
        used += trailer.size() + 2;
        if (used >= headerLimit) throw ProtocolError();
    }
    co_return;
}

struct Request {
    const EngineController::Endpoint* endpoint = nullptr;
    const EngineController::ListenerCheck* check = nullptr;
    std::string bytes;
    std::size_t maxBytes = 0;
};

// The connection's own end on a port only root may bind, where one of a few
// tried is free; the kernel's ephemeral choice otherwise (as without root).
// Never the engine's own port: the engine's controller comes from the same
// ports, and a connection from that port to itself, made while a slow
// engine has not bound it yet, connects to itself and keeps the engine from
// its port.
void bindRootOnlySource(asio::ip::tcp::socket& socket, std::uint16_t engine) {
    std::error_code error;
    socket.open(asio::ip::tcp::v4(), error);
    if (error) return;
    EngineController::eachRootOnlyPort(
        [&](std::uint16_t port) {
            if (port == engine) return false;
            std::error_code failed;
            socket.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), failed);
            return !failed;
        },
        16);
}

asio::awaitable<EngineController::Answer> transact(asio::ip::tcp::socket& socket, const Request& request) {
    const asio::ip::tcp::endpoint engine(asio::ip::address_v4::loopback(), request.endpoint->port);
    bindRootOnlySource(socket, request.endpoint->port);
    co_await socket.async_connect(engine, asio::use_awaitable);
    // Connected, and not a byte of the request (with its secret) sent yet.
    const pid_t pid = request.endpoint->enginePid ? request.endpoint->enginePid() : 0;
    if (pid <= 0 || !(*request.check)(request.endpoint->port, pid)) throw RefusedListener();
    co_await asio::async_write(socket, asio::buffer(request.bytes), asio::use_awaitable);
    Incoming in(socket);
    Head head = co_await readHead(in, request.maxBytes);
    // Interim answers (100 Continue, 103) come before the final one.
    while (head.status < 200) {
        if (head.status == 101) throw ProtocolError();
        head = co_await readHead(in, request.maxBytes);
    }
    EngineController::Answer answer;
    answer.status = head.status;
    if (head.status == 204 || head.status == 304) co_return answer;
    if (head.chunked) {
        co_await readChunked(in, answer.body, request.maxBytes);
    } else if (head.length) {
        if (*head.length >= request.maxBytes) throw BodyTooLarge();
        co_await in.exactly(*head.length, answer.body);
    } else {
        co_await in.untilClose(answer.body, request.maxBytes);
    }
    co_return answer;
}

// Text that goes into the request's head: no line break, no control byte.
bool fitsHead(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    return true;
}

std::optional<std::uint64_t> unsignedMember(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_number_unsigned()) {
        if (found != object.end() && found->is_number_integer() && found->get<std::int64_t>() >= 0) {
            return found->get<std::uint64_t>();
        }
        return std::nullopt;
    }
    return found->get<std::uint64_t>();
}

std::optional<Brisko::TunnelStatistics> totals(const std::string& body) {
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto upload = unsignedMember(json, "uploadTotal");
    auto download = unsignedMember(json, "downloadTotal");
    if (!upload || !download) return std::nullopt;
    return Brisko::TunnelStatistics(*download, *upload, "routing");
}

// The whitespace-separated field at index (0-based) of a line, or empty.
std::string_view field(std::string_view line, int index) {
    std::size_t position = 0;
    for (int i = 0;; ++i) {
        position = line.find_first_not_of(' ', position);
        if (position == std::string_view::npos) return {};
        std::size_t end = line.find(' ', position);
        if (end == std::string_view::npos) end = line.size();
        if (i == index) return line.substr(position, end - position);
        position = end;
    }
}

// Which listeners a connect to 127.0.0.1:port can reach. The kernel hands
// the connection to the listener bound most specifically: 127.0.0.1 itself,
// else a wildcard (0.0.0.0, or a dual-stack ::, which takes IPv4 too), also
// in their IPv4-mapped IPv6 forms. A listener on 127.0.0.2, on ::1 or on an
// IPv6-only :: never sees the connection, so it cannot hear the secret and
// says nothing about the engine.
bool takesLoopbackV4(const std::uint8_t (&v4)[4]) {
    return (v4[0] == 127 && v4[1] == 0 && v4[2] == 0 && v4[3] == 1) ||
           (v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0);
}

bool takesLoopbackV6(const std::uint8_t (&v6)[16], bool v6only) {
    bool zeroPrefix = true;
    for (int i = 0; i < 10; ++i) zeroPrefix = zeroPrefix && v6[i] == 0;
    if (!zeroPrefix) return false;
    const std::uint8_t tail[4] = {v6[12], v6[13], v6[14], v6[15]};
    if (v6[10] == 0xff && v6[11] == 0xff) return takesLoopbackV4(tail);  // ::ffff:a.b.c.d
    const bool any = v6[10] == 0 && v6[11] == 0 && tail[0] == 0 && tail[1] == 0 && tail[2] == 0 && tail[3] == 0;
    return any && !v6only;
}

// /proc/net/tcp{,6} print an address as 32-bit words in the host's byte order.
template <std::size_t N>
bool procAddress(std::string_view hex, std::uint8_t (&bytes)[N]) {
    if (hex.size() != 2 * N) return false;
    for (std::size_t word = 0; word < N / 4; ++word) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            const auto digit = hexDigitOf(hex[word * 8 + i]);
            if (digit > 15) return false;
            value = (value << 4) | digit;
        }
        std::memcpy(bytes + word * 4, &value, 4);
    }
    return true;
}

// The socket inodes of the TCP listeners on a port that can take the
// controller's connection, from one /proc/net table. A busy machine lists
// thousands of sockets: one read, no stream parsing. The table does not say
// whether a :: listener is IPv6-only; it counts as one that takes IPv4.
void listeningInodes(const char* table, bool v6, std::uint16_t port, std::set<std::string>& inodes, bool& readable) {
    std::ifstream in(table, std::ios::binary);
    if (!in) return;
    readable = true;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ":%04X", static_cast<unsigned>(port));
    std::string_view rest(text);
    rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));  // header
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(rest.size(), end + 1));
        const std::string_view local = field(line, 1);
        if (local.size() < 5 || local.substr(local.size() - 5) != suffix) continue;
        if (field(line, 3) != "0A") continue;  // LISTEN
        const std::string_view address = local.substr(0, local.size() - 5);
        bool takes = false;
        if (v6) {
            std::uint8_t bytes[16];
            takes = procAddress(address, bytes) && takesLoopbackV6(bytes, false);
        } else {
            std::uint8_t bytes[4];
            takes = procAddress(address, bytes) && takesLoopbackV4(bytes);
        }
        if (takes) inodes.insert(std::string(field(line, 9)));
    }
}

// Whether an IPv6 listener's diagnostics say it is IPv6-only.
bool v6OnlyAttribute(const nlmsghdr* header) {
    const auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    const auto* attribute =
        reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(entry) + NLMSG_ALIGN(sizeof(inet_diag_msg)));
    int length = static_cast<int>(header->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(inet_diag_msg)));
    for (; RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1)
            return *static_cast<const std::uint8_t*>(RTA_DATA(attribute)) != 0;
    }
    return false;
}

// The listening TCP sockets of the port that can take the controller's
// connection, through the kernel's socket diagnostics: only the listening
// table is walked, so the answer stays quick on a machine with thousands of
// connections. False when the query itself fails.
bool diagnosticListeners(std::uint16_t port, std::set<std::string>& inodes) {
    for (const std::uint8_t family : {std::uint8_t(AF_INET), std::uint8_t(AF_INET6)}) {
        const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd < 0) return false;
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        message.request.sdiag_family = family;
        message.request.sdiag_protocol = IPPROTO_TCP;
        message.request.idiag_states = 1u << 10;  // TCP_LISTEN
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
            ::close(fd);
            return false;
        }
        bool done = false;
        bool ok = true;
        alignas(nlmsghdr) char buffer[16384];
        while (!done) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ok = false;
                break;
            }
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, static_cast<unsigned>(n));
                 header = NLMSG_NEXT(header, n)) {
                if (header->nlmsg_type == NLMSG_DONE) {
                    done = true;
                    break;
                }
                if (header->nlmsg_type == NLMSG_ERROR) {
                    ok = false;
                    done = true;
                    break;
                }
                const auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
                if (ntohs(entry->id.idiag_sport) != port) continue;
                bool takes = false;
                if (entry->idiag_family == AF_INET) {
                    std::uint8_t bytes[4];
                    std::memcpy(bytes, entry->id.idiag_src, 4);
                    takes = takesLoopbackV4(bytes);
                } else if (entry->idiag_family == AF_INET6) {
                    std::uint8_t bytes[16];
                    std::memcpy(bytes, entry->id.idiag_src, 16);
                    takes = takesLoopbackV6(bytes, v6OnlyAttribute(header));
                }
                if (takes) inodes.insert(std::to_string(entry->idiag_inode));
            }
        }
        ::close(fd);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

EngineController::EngineController(asio::any_io_executor blockingPool, ListenerCheck check, Limits limits)
    : pool_(std::move(blockingPool)), check_(std::move(check)), limits_(limits) {
    if (!check_) check_ = &EngineController::listenersBelongTo;
}

EngineController::ListenerVerdict EngineController::judgeListeners(std::uint16_t port, pid_t pid) {
    std::set<std::string> listeners;
    if (!diagnosticListeners(port, listeners)) {
        listeners.clear();
        bool readable = false;
        listeningInodes("/proc/net/tcp", false, port, listeners, readable);
        listeningInodes("/proc/net/tcp6", true, port, listeners, readable);
        if (!readable) return ListenerVerdict::unknown;
    }
    if (listeners.empty()) return ListenerVerdict::none;
    std::set<std::string> owned;
    if (pid > 0) {
        const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) return ListenerVerdict::unknown;
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            char target[128];
            const std::string link = folder + "/" + entry->d_name;
            ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            std::string text(target, static_cast<std::size_t>(n));
            if (text.rfind("socket:[", 0) == 0 && text.back() == ']') owned.insert(text.substr(8, text.size() - 9));
        }
        ::closedir(dir);
    }
    for (const auto& inode : listeners) {
        if (!owned.count(inode)) return ListenerVerdict::foreign;
    }
    return ListenerVerdict::engine;
}

bool EngineController::listenersBelongTo(std::uint16_t port, pid_t pid) {
    return pid > 0 && judgeListeners(port, pid) == ListenerVerdict::engine;
}

namespace {

// The request's bytes, or none for a method, path or secret that would not
// stay inside its line of the head.
std::optional<std::string> requestBytes(const EngineController::Endpoint& endpoint, const std::string& method,
                                        const std::string& path, const std::string& body) {
    if (endpoint.port == 0 || !fitsHead(path) || !fitsHead(endpoint.secret) || path.find(' ') != std::string::npos ||
        (method != "GET" && method != "POST")) {
        return std::nullopt;
    }
    std::string bytes = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(endpoint.port) +
                        "\r\nAuthorization: Bearer " + endpoint.secret + "\r\nConnection: close\r\n";
    if (method == "POST") {
        bytes += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    bytes += "\r\n";
    if (method == "POST") bytes += body;
    return bytes;
}

EngineController::Outcome outcomeOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const RefusedListener&) {
        return EngineController::Outcome::refusedListener;
    } catch (const BodyTooLarge&) {
        return EngineController::Outcome::tooLarge;
    } catch (...) {
        return EngineController::Outcome::transportFailed;
    }
}

}  // namespace

namespace {

// The TCP ports the system's services list names, read once in one pass: a
// service it names may start later and want its port.
const std::bitset<65536>& namedPorts() {
    static const std::bitset<65536> named = [] {
        std::bitset<65536> ports;
        ::setservent(0);
        servent entry{};
        servent* found = nullptr;
        std::array<char, 4096> buffer{};
        while (::getservent_r(&entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
            if (found->s_proto != nullptr && std::string_view(found->s_proto) == "tcp")
                ports.set(ntohs(static_cast<std::uint16_t>(found->s_port)));
        }
        ::endservent();
        return ports;
    }();
    return named;
}

}  // namespace

std::uint16_t EngineController::unprivilegedPortStart() {
    try {
        std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
        long value = -1;
        if (in >> value && value >= 0 && value <= 65536)
            return static_cast<std::uint16_t>(std::min<long>(value, 65535));
    } catch (...) {
        // The kernel's own default below.
    }
    return 1024;
}

bool EngineController::eachRootOnlyPort(const std::function<bool(std::uint16_t)>& take, std::size_t attempts) {
    const std::uint16_t start = unprivilegedPortStart();
    const std::uint16_t low =
        std::max<std::uint16_t>(start / 2, Brisko::PlovekConfiguration::Context::minimumControllerPort);
    if (start <= low) return false;
    const std::uint32_t width = start - low;
    std::array<std::uint8_t, 4> random{};
    try {
        platform::fillRandom(random);
    } catch (...) {
        // From the bottom, then: the ports are no secret.
    }
    const std::uint32_t offset = (std::uint32_t{random[0]} << 24 | std::uint32_t{random[1]} << 16 |
                                  std::uint32_t{random[2]} << 8 | std::uint32_t{random[3]}) %
                                 width;
    std::size_t tried = 0;
    for (std::uint32_t i = 0; i < width && tried < attempts; ++i) {
        const auto port = static_cast<std::uint16_t>(low + (offset + i) % width);
        if (namedPorts().test(port)) continue;
        ++tried;
        if (take(port)) return true;
    }
    return false;
}

EngineController::Outcome EngineController::exchange(const Endpoint& endpoint, const std::string& method,
                                                     const std::string& path, const std::string& body,
                                                     std::size_t maxBytes, std::chrono::milliseconds timeout,
                                                     Answer& answer) const {
    auto bytes = requestBytes(endpoint, method, path, body);
    if (!bytes) return Outcome::transportFailed;
    Request request{&endpoint, &check_, std::move(*bytes), maxBytes};
    asio::io_context io(1);
    asio::ip::tcp::socket socket(io);
    std::optional<Outcome> outcome;
    asio::co_spawn(io, transact(socket, request), [&](std::exception_ptr failure, Answer received) {
        if (failure) {
            outcome = outcomeOf(failure);
            return;
        }
        answer = std::move(received);
        outcome = Outcome::answered;
    });
    // One deadline for the whole exchange, as a slow peer that drips a byte
    // at a time must not stretch it.
    io.run_for(timeout);
    if (!outcome) {
        std::error_code ignored;
        socket.close(ignored);
        io.restart();
        io.run();
        // Past the deadline, whatever the last bytes said.
        answer = Answer{};
        return Outcome::transportFailed;
    }
    return *outcome;
}

asio::awaitable<EngineController::Outcome> EngineController::exchangeHere(Endpoint endpoint, std::string method,
                                                                          std::string path, std::string body,
                                                                          std::size_t maxBytes,
                                                                          std::chrono::milliseconds timeout,
                                                                          Answer& answer) const {
    auto bytes = requestBytes(endpoint, method, path, body);
    if (!bytes) co_return Outcome::transportFailed;
    Request request{&endpoint, &check_, std::move(*bytes), maxBytes};
    const auto executor = co_await asio::this_coro::executor;
    // Shared with the deadline's handler, which may run after this frame.
    auto socket = std::make_shared<asio::ip::tcp::socket>(executor);
    auto expired = std::make_shared<bool>(false);
    asio::steady_timer deadline(executor, timeout);
    deadline.async_wait([socket, expired](const std::error_code& error) {
        if (error) return;
        *expired = true;
        std::error_code ignored;
        socket->close(ignored);
    });
    std::exception_ptr failure;
    Answer received;
    try {
        received = co_await transact(*socket, request);
    } catch (...) {
        failure = std::current_exception();
    }
    deadline.cancel();
    if (*expired) co_return Outcome::transportFailed;
    if (failure) co_return outcomeOf(failure);
    answer = std::move(received);
    co_return Outcome::answered;
}

bool EngineController::confirmPolicyNow(const std::optional<Endpoint>& endpoint,
                                        const Brisko::ValidatedPolicy& policy) const {
    if (!endpoint) return true;
    std::string expected;
    try {
        expected = platform::sha256Hex(Brisko::PlovekConfiguration::apps(policy));
    } catch (...) {
        return false;
    }
    // One overall deadline: the host gives up on the command after 6 s.
    const auto deadline = Clock::now() + limits_.confirmation;
    for (int attempt = 0; attempt < maxConfirmationAttempts; ++attempt) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds(0)) break;
        Answer answer;
        if (exchange(*endpoint, "GET", "/apps", "", appsLimit, std::min(limits_.request, left), answer) ==
                Outcome::answered &&
            answer.status == 200) {
            auto json = nlohmann::json::parse(answer.body, nullptr, false);
            if (json.is_object() && json.contains("digest") && json["digest"].is_string() &&
                json["digest"].get<std::string>() == expected) {
                return true;
            }
        }
        const auto pause = std::min(limits_.confirmationPause,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (pause > std::chrono::milliseconds(0)) std::this_thread::sleep_for(pause);
    }
    return false;
}

namespace {

std::string probePath(const EngineController::Endpoint& endpoint) {
    return "/dns/query?name=" + endpoint.healthDomain + "&type=A";
}

bool healthyProbe(EngineController::Outcome outcome, const EngineController::Answer& answer) {
    if (outcome != EngineController::Outcome::answered || answer.status != 200) return false;
    auto json = nlohmann::json::parse(answer.body, nullptr, false);
    if (!json.is_object() || !json.contains("Status") || !json["Status"].is_number_integer()) return false;
    const auto status = json["Status"].get<std::int64_t>();
    return status == 0 || status == 3;
}

}  // namespace

bool EngineController::probeNow(const std::optional<Endpoint>& endpoint, bool unprotected) const {
    if (!endpoint) return false;
    Answer answer;
    const auto timeout = unprotected ? limits_.unprotectedProbe : limits_.request;
    const auto outcome = exchange(*endpoint, "GET", probePath(*endpoint), "", dnsLimit, timeout, answer);
    return healthyProbe(outcome, answer);
}

Brisko::SiteFinding EngineController::siteCheckNow(const std::optional<Endpoint>& endpoint, const std::string& url,
                                                   bool readyOnly) const {
    if (!endpoint) throw HelperFailureException(HelperFailure::busy);
    const std::string body = nlohmann::json{{"url", url}, {"readyOnly", readyOnly}}.dump();
    Answer answer;
    if (exchange(*endpoint, "POST", "/sites/check", body, siteLimit, limits_.siteCheck, answer) != Outcome::answered ||
        answer.status != 200) {
        throw HelperFailureException(HelperFailure::serviceUnavailable);
    }
    return Brisko::SiteFinding::fromJson(nlohmann::json::parse(answer.body));
}

std::optional<Brisko::TunnelStatistics> EngineController::statisticsNow(const std::optional<Endpoint>& endpoint) const {
    if (!endpoint) return std::nullopt;
    Answer answer;
    if (exchange(*endpoint, "GET", "/traffic/totals", "", totalsLimit, limits_.request, answer) != Outcome::answered) {
        return std::nullopt;
    }
    if (answer.status == 200) return totals(answer.body);
    if (answer.status != 404) return std::nullopt;
    Answer connections;
    if (exchange(*endpoint, "GET", "/connections", "", connectionsLimit, limits_.request, connections) !=
            Outcome::answered ||
        connections.status != 200) {
        return std::nullopt;
    }
    return totals(connections.body);
}

namespace {

// The blocking work as a coroutine of its own on the pool. Written as a plain
// function template: a lambda coroutine with captures would outlive them.
template <typename T, typename Work>
asio::awaitable<T> runBlocking(Work work) {
    co_return work();
}

template <typename T, typename Work>
asio::awaitable<T> onPool(const asio::any_io_executor& pool, Work work) {
    return asio::co_spawn(pool, runBlocking<T>(std::move(work)), asio::use_awaitable);
}

}  // namespace

asio::awaitable<bool> EngineController::confirmPolicy(std::optional<Endpoint> endpoint,
                                                      Brisko::ValidatedPolicy policy) {
    if (!endpoint) co_return true;
    auto work = [this, endpoint, policy] { return confirmPolicyNow(endpoint, policy); };
    co_return co_await onPool<bool>(pool_, work);
}

// The health probe and the statistics come every few seconds while a
// tunnel runs: they are exchanged on the caller's executor, where the
// answer wakes the thread that waits for it anyway, not through a pool
// thread and back. Their listener check only reads the kernel's tables.
asio::awaitable<bool> EngineController::probe(std::optional<Endpoint> endpoint, bool unprotected) {
    if (!endpoint) co_return false;
    Answer answer;
    const auto timeout = unprotected ? limits_.unprotectedProbe : limits_.request;
    const auto outcome = co_await exchangeHere(*endpoint, "GET", probePath(*endpoint), "", dnsLimit, timeout, answer);
    co_return healthyProbe(outcome, answer);
}

asio::awaitable<Brisko::SiteFinding> EngineController::siteCheck(std::optional<Endpoint> endpoint, std::string url,
                                                                 bool readyOnly) {
    if (!endpoint) throw HelperFailureException(HelperFailure::busy);
    auto work = [this, endpoint, url, readyOnly] { return siteCheckNow(endpoint, url, readyOnly); };
    co_return co_await onPool<Brisko::SiteFinding>(pool_, work);
}

asio::awaitable<std::optional<Brisko::TunnelStatistics>> EngineController::statistics(
    std::optional<Endpoint> endpoint) {
    if (!endpoint) co_return std::nullopt;
    Answer answer;
    const auto outcome =
        co_await exchangeHere(*endpoint, "GET", "/traffic/totals", "", totalsLimit, limits_.request, answer);
    if (outcome != Outcome::answered) co_return std::nullopt;
    if (answer.status == 200) co_return totals(answer.body);
    if (answer.status != 404) co_return std::nullopt;
    Answer connections;
    const auto listed =
        co_await exchangeHere(*endpoint, "GET", "/connections", "", connectionsLimit, limits_.request, connections);
    if (listed != Outcome::answered || connections.status != 200) co_return std::nullopt;
    co_return totals(connections.body);
}

}  // namespace SentrelKit
