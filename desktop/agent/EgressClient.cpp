/*
 * Wraps a libcurl easy handle as a small HTTPS client and sorts its failures into fixed class
 * names. The factory sets the options that hold for the client's lifetime and gives up if one is
 * refused; send then sets the per-request options, collects a bounded body and returns a response
 * or an error record. The classifier works from that record alone, trying result codes first, then
 * system errors, message text and finally the stage reached.
 */
#include "desktop/agent/EgressClient.h"
#include "platform/DevelopmentSettings.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace kestrow_agent::diagnostics {

namespace {

// Must run before the first easy handle is made; call_once makes pool threads that arrive together
// wait for the one doing it.
void initializeCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Changes only A to Z, whatever the locale; other bytes pass through unchanged.
std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// Expects a bare address: a "host:port" text would be taken for IPv6.
bool isIPv6(std::string_view address) { return address.find(':') != std::string_view::npos; }

// Lives on the stack of one send call and is passed to libcurl as the callback's context.
struct Sink {
    std::string body;
    std::size_t limit = 0;
    bool full = false;
};

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto* sink = static_cast<Sink*>(context);
    std::size_t length = size * count;
    // With a limit of 8,192 and 8,000 bytes stored, a piece of 500 adds 192 and the transfer
    // stops.
    read_bounded(sink->body, std::string_view(data, length), sink->limit);
    if (sink->body.size() >= sink->limit) {
        // The rest of the body is never read: refusing the piece ends the transfer.
        sink->full = true;
        return 0;
    }
    return length;
}

// Text groups of the classification, in their order; each list holds the
// words of the original wording and those of libcurl and OpenSSL for the
// same failures.
struct TextGroup {
    // Unused places stay empty and must be skipped in the search, because an empty word is found
    // in any text. The "connectionClosed" list fills all ten places, so another word there needs a
    // larger array.
    std::array<std::string_view, 10> words;
    std::string_view failureClass;
};
// The first group that matches wins, so the order matters: "errsslclosed" also contains "ssl" and
// would become "tlsFailed" if that group came earlier. Words must be lower case, as the message is
// lowered before the search.
constexpr std::array<TextGroup, 6> textGroups = {{
    {{"failed to lookup", "no such host", "dns", "name or service not known", "could not resolve"}, "dnsFailed"},
    {{"unexpected eof", "early eof", "connection closed", "closed before message completed", "errsslclosed", "-9805",
      "-9806", "transfer closed", "empty reply from server", "connection died"},
     "connectionClosed"},
    {{"tls", "ssl", "certificate", "handshake"}, "tlsFailed"},
    {{"unreachable"}, "unreachable"},
    {{"refused"}, "connectionRefused"},
    {{"reset"}, "connectionReset"},
}};

}  // namespace

std::size_t read_bounded(std::string& buffer, std::string_view piece, std::size_t limit) {
    // Also keeps the subtraction below from wrapping when the buffer is already past the limit.
    if (buffer.size() >= limit) return 0;
    std::size_t take = std::min(limit - buffer.size(), piece.size());
    buffer.append(piece.substr(0, take));
    return take;
}

// Owns the easy handle and what it points to. libcurl keeps the lists and the error buffer by
// pointer, so they must live as long as the handle and are freed after it. Being on the heap, they
// keep their addresses when an EgressClient is moved.
struct EgressClient::Handle {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    curl_slist* resolve = nullptr;
    std::string interface;
    std::array<char, CURL_ERROR_SIZE> error{};
    ~Handle() {
        if (curl) curl_easy_cleanup(curl);
        curl_slist_free_all(headers);
        curl_slist_free_all(resolve);
    }
};

EgressClient::EgressClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// Defaulted here because unique_ptr needs the complete Handle type to destroy it.
EgressClient::EgressClient(EgressClient&&) noexcept = default;
EgressClient& EgressClient::operator=(EgressClient&&) noexcept = default;
EgressClient::~EgressClient() = default;

std::variant<EgressClient, ClientInitFailed> egress_client(std::optional<std::string> local_address, bool,
                                                           std::optional<HostOverride> host_override,
                                                           EgressLimits limits) {
    initializeCurl();
    auto handle = std::make_unique<EgressClient::Handle>();
    handle->curl = curl_easy_init();
    if (!handle->curl) return ClientInitFailed{};
    CURL* curl = handle->curl;
    bool ok = true;
    // Remembers any failure while the remaining options are still applied; the result is checked
    // once, before the client is handed out.
    auto set = [&](CURLcode result) { ok = ok && result == CURLE_OK; };
    set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https"));
    set(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
    set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
    // An empty proxy turns proxies off even when the environment names one.
    set(curl_easy_setopt(curl, CURLOPT_PROXY, ""));
    set(curl_easy_setopt(curl, CURLOPT_NOPROXY, "*"));
    set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(limits.connect.count())));
    set(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(limits.total.count())));
    set(curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1)));
    set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, handle->error.data()));
    // Replaces the default certificate bundle; the peer and host name checks set above stay on.
    if (const auto ca = platform::developmentSetting(platform::DevelopmentSetting::probeCaFile))
        set(curl_easy_setopt(curl, CURLOPT_CAINFO, ca->c_str()));
    handle->headers = curl_slist_append(nullptr, "Accept: */*");
    if (!handle->headers) return ClientInitFailed{};
    set(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle->headers));
    set(curl_easy_setopt(curl, CURLOPT_USERAGENT, nullptr));
    // The local address also fixes the family of the lookup, so that an IPv4 source is not paired
    // with an IPv6 destination.
    if (local_address) {
        set(curl_easy_setopt(curl, CURLOPT_IPRESOLVE, isIPv6(*local_address) ? CURL_IPRESOLVE_V6 : CURL_IPRESOLVE_V4));
        // The "host!" prefix makes libcurl read the rest as an address or host name, never as the
        // name of a network interface.
        handle->interface = "host!" + *local_address;
        set(curl_easy_setopt(curl, CURLOPT_INTERFACE, handle->interface.c_str()));
    }
    if (host_override) {
        // A colon or comma in the host would shift the fields of the colon-separated entry built
        // below.
        if (host_override->host.empty() || host_override->host.find_first_of(":,") != std::string::npos ||
            host_override->address.empty())
            return ClientInitFailed{};
        std::string address =
            isIPv6(host_override->address) ? "[" + host_override->address + "]" : host_override->address;
        // Host "Host.test", port 8443 and address "::1" give "host.test:8443:[::1]".
        std::string entry = lowerAscii(host_override->host) + ":" + std::to_string(host_override->port) + ":" + address;
        handle->resolve = curl_slist_append(nullptr, entry.c_str());
        if (!handle->resolve) return ClientInitFailed{};
        set(curl_easy_setopt(curl, CURLOPT_RESOLVE, handle->resolve));
    }
    if (!ok) return ClientInitFailed{};
    return EgressClient(std::move(handle));
}

// Uses the one easy handle again for each request, so calls on the same client must not overlap.
// The address of the local sink is set anew each time because the previous one is gone.
EgressClient::Outcome EgressClient::send(Method method, const std::string& url, std::size_t body_limit) {
    CURL* curl = handle_->curl;
    Sink sink;
    sink.limit = method == Method::head ? 0 : body_limit;
    // Without this, a message left from an earlier request could be reported for this one.
    handle_->error[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, method == Method::head ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    CURLcode code = curl_easy_perform(curl);

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    Outcome outcome;
    // A status of 0 means that no response line arrived, and the field stays empty.
    if (status > 0) outcome.status = status;
    // A full sink is a success with a shortened body; callers that care must compare its size with
    // their limit.
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && sink.full)) {
        outcome.result = EgressResponse{status, std::move(sink.body)};
        return outcome;
    }
    RequestError error;
    error.code = code;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &error.os_errno);
    error.message = handle_->error[0] != '\0' ? std::string(handle_->error.data()) : curl_easy_strerror(code);
    curl_off_t appconnect = 0;
    curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME_T, &appconnect);
    // No finished TLS handshake and no status means that the failure came while resolving,
    // connecting or negotiating. If the handshake finished but no status came, both flags are
    // false and the classifier can fall through to "requestFailed".
    error.connecting = appconnect == 0 && status == 0;
    error.body = status > 0;
    outcome.result = std::move(error);
    return outcome;
}

std::string_view classify_request_error(const RequestError& error) {
    // Time-out pass: libcurl's own time-out, or the system's anywhere.
    if (error.code == CURLE_OPERATION_TIMEDOUT || error.os_errno == ETIMEDOUT) return "timeout";
    // Status pass: only with a status treated as an error, which these
    // clients never ask for; kept so the class exists for one that does.
    if (error.code == CURLE_HTTP_RETURNED_ERROR) return "httpError";
    // The operating system's error kind, the innermost cause libcurl keeps.
    switch (error.os_errno) {
        case EACCES:
        case EPERM:
            return "permissionDenied";
        case ECONNREFUSED:
            return "connectionRefused";
        case ECONNRESET:
        case ECONNABORTED:
            return "connectionReset";
        case EHOSTUNREACH:
        case ENETUNREACH:
            return "unreachable";
        case EADDRNOTAVAIL:
            return "addrNotAvailable";
        default:
            break;
    }
    // Reached only when neither the result code nor the system error settled the class.
    std::string text = lowerAscii(error.message);
    for (const auto& group : textGroups)
        for (auto word : group.words)
            if (!word.empty() && text.find(word) != std::string::npos) return group.failureClass;
    // A bad URL or scheme also fails before any handshake and so looks like a connection problem;
    // these two codes are excluded and end as "requestFailed".
    if (error.connecting && error.code != CURLE_UNSUPPORTED_PROTOCOL && error.code != CURLE_URL_MALFORMAT)
        return "connectFailed";
    if (error.body) return "readFailed";
    return "requestFailed";
}

}  // namespace kestrow_agent::diagnostics
