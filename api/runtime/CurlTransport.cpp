/*
 * Performs one HTTP exchange through libcurl and hands back the answer, or throws TransportError.
 * send joins and checks the URL, sets up a fresh easy handle and runs it; meanwhile onHeader and
 * onBody fill a local Exchange, which send then turns into the result or an error. Between calls a
 * transport keeps just its settings and Shared, through which its handles reuse connections, TLS
 * sessions and name lookups. libcurl must be initialised before Shared is built, and no send may
 * still be running when the transport is destroyed.
 */
#include "api/runtime/CurlTransport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

namespace api {

namespace {

// Concurrent callers wait on the flag until the first initialisation has finished, so the
// constructor can go straight on to curl_share_init.
void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The host is taken by value so it can be lowercased in place, for ASCII letters and regardless of
// locale. libcurl's URL parser leaves an IPv6 host in its brackets, hence "[::1]".
bool isLoopbackHost(std::string host) {
    for (auto& c : host) c = char((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8 in dotted-decimal form only.
    unsigned parts[4];
    char rest;
    if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &rest) != 4)
        return false;
    // %u also skips leading blanks and accepts a sign, so "127.0.0.+1" gets through sscanf and is
    // turned away here.
    if (host.find_first_not_of("0123456789.") != std::string::npos) return false;
    for (unsigned p : parts)
        if (p > 255) return false;
    return parts[0] == 127;
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// An absent part and a failed lookup both come back as an empty string, which is why
// checkServiceURL tests for an empty host. The text is allocated by libcurl, so it is copied and
// released with curl_free.
std::string urlPart(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return {};
    std::string out(text);
    curl_free(text);
    return out;
}

// What the callbacks collect during one transfer. send must set the limit before it starts: at the
// default of 0 the first body byte would already be too much.
struct Exchange {
    std::size_t limit = 0;
    bool tooLarge = false;
    std::string body;
    bool receivedBody = false;
    HeaderFields headers;
};

// Keeps at most limit bytes. With a limit of 10 and 8 bytes held, a chunk of 5 adds 2 and stops
// the transfer, while a chunk of 2 fills the body exactly and passes.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto* exchange = static_cast<Exchange*>(context);
    std::size_t bytes = size * count;
    if (exchange->body.size() + bytes > exchange->limit) {
        exchange->body.append(data, exchange->limit - exchange->body.size());
        exchange->receivedBody = true;
        exchange->tooLarge = true;
        return 0;  // aborts the transfer
    }
    exchange->body.append(data, bytes);
    exchange->receivedBody = true;
    return bytes;
}

// libcurl calls this once for each header line. It reports the full size even for lines it
// ignores, such as the blank one ending the head, because any other count would abort the
// transfer.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto* exchange = static_cast<Exchange*>(context);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        exchange->headers = HeaderFields();  // a new head (after an interim answer)
    } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        exchange->headers.add(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
}

// Sorts libcurl's result codes into the kinds callers act on. send passes the raw code along as
// well, so failures that land in other can still be told apart.
TransportError::Kind kindOf(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return TransportError::Kind::timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            return TransportError::Kind::connection;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            return TransportError::Kind::tls;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return TransportError::Kind::invalidURL;
        case CURLE_FILESIZE_EXCEEDED:
            return TransportError::Kind::responseTooLarge;
        default:
            return TransportError::Kind::other;
    }
}

// A URL that does not parse counts as not loopback; send calls this after checkServiceURL has
// accepted the same URL.
bool isLoopbackURL(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    return isLoopbackHost(urlPart(parsed.get(), CURLUPART_HOST));
}

}  // namespace

void checkServiceURL(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    // With flags 0 libcurl neither guesses nor adds a scheme, so "example.com/x" fails here as
    // invalidURL.
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        throw TransportError(TransportError::Kind::invalidURL, "the service URL is not a valid URL");
    auto scheme = urlPart(parsed.get(), CURLUPART_SCHEME);
    auto host = urlPart(parsed.get(), CURLUPART_HOST);
    if (host.empty()) throw TransportError(TransportError::Kind::invalidURL, "the service URL has no host");
    if (scheme == "https") return;
    if (scheme == "http" && isLoopbackHost(host)) return;
    throw TransportError(TransportError::Kind::insecureURL,
                         "the service URL must use https (plain http only to a loopback host)");
}

std::string joinURL(const std::string& baseURL, const std::string& path) {
    std::string base = baseURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (path.empty()) return base;
    return path.front() == '/' ? base + path : base + "/" + path;
}

// The connection cache, TLS sessions and name lookups that this transport's
// exchanges share, each behind its own lock.
struct CurlTransport::Shared {
    CURLSH* share = nullptr;
    // Indexed by the curl_lock_data value that libcurl passes to lock and unlock.
    std::mutex locks[CURL_LOCK_DATA_LAST];

    Shared() {
        share = curl_share_init();
        if (!share) throw TransportError(TransportError::Kind::other, "could not set up the connection cache");
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock);
        // The callbacks reach the mutexes through this pointer, so the object must not move; the
        // transport holds it by unique_ptr.
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    // libcurl does not free a share that an easy handle still uses, so the handles must be cleaned
    // up first; send's handle is gone by the time it returns.
    ~Shared() { curl_share_cleanup(share); }

    // The access kind is ignored: a request for shared access takes the mutex exclusively too.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* context) {
        static_cast<Shared*>(context)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* context) {
        static_cast<Shared*>(context)->locks[data].unlock();
    }
};

CurlTransport::CurlTransport() : CurlTransport(Settings{}) {}

CurlTransport::CurlTransport(Settings settings) : settings_(std::move(settings)) {
    initialiseCurlOnce();
    shared_ = std::make_unique<Shared>();
}

// Defined here because unique_ptr needs the complete Shared type to delete it, and the header just
// declares it.
CurlTransport::~CurlTransport() = default;

ResponseWithBody CurlTransport::send(const Request& request, const Body& body, const std::string& baseURL,
                                     std::string_view) const {
    std::string url = joinURL(baseURL, request.path);
    // The check covers the joined URL, the very string handed to libcurl, and comes before any
    // handle exists.
    checkServiceURL(url);

    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) throw TransportError(TransportError::Kind::other, "could not start an HTTP exchange");
    CURL* h = handle.get();
    char errorText[CURL_ERROR_SIZE] = {};
    Exchange exchange;
    exchange.limit = settings_.maxResponseBodyBytes;

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process and
    // its other threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // This sets the lowest version accepted; newer TLS versions can still be negotiated.
    curl_easy_setopt(h, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    // The system's proxy settings apply as they do for every other program, but
    // a service on this machine is always reached directly: a proxy must not
    // see the bearer token of a loopback service at any 127.x.y.z address.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    // An empty proxy string turns proxies off for this handle, even one named in the environment.
    if (isLoopbackURL(url)) curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (!settings_.caCertificatesPem.empty()) {
        curl_blob blob{const_cast<char*>(settings_.caCertificatesPem.data()), settings_.caCertificatesPem.size(),
                       CURL_BLOB_COPY};
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
        // Clearing the default bundle and directory keeps the system's authorities from being
        // trusted beside the given ones.
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    auto requestMs = long(settings_.requestTimeout.count());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, requestMs);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(settings_.resourceTimeout.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // The stall limit is in whole seconds, and 0 would switch it off: 12000 ms gives 12, while 500
    // ms divides to 0 and is raised to 1.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, requestMs / 1000));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);

    switch (request.method) {
        case Method::get:
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            break;
        case Method::head:
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
            break;
        case Method::post:
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            break;
        default:
            // The POSTFIELDS set below make libcurl treat the request as a POST; this name keeps
            // PUT or PATCH on the request line. libcurl copies the string, so the temporary may
            // go.
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(methodName(request.method)).c_str());
            break;
    }
    if (body) {
        // libcurl keeps this pointer without copying, so body must stay unchanged until the
        // transfer ends. The explicit size lets the content hold zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
    } else if (request.method == Method::post || request.method == Method::put || request.method == Method::patch) {
        // Methods whose content has a meaning announce an empty one (Content-Length: 0).
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
    }

    // Exactly the request's fields: curl's own defaults for Content-Type,
    // Accept and Expect are taken out unless the request sets them.
    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (!grown) {
            curl_slist_free_all(list);
            throw TransportError(TransportError::Kind::other, "out of memory for header fields");
        }
        list = grown;
    };
    for (const auto& [name, value] : request.headers.entries()) {
        if (name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
            throw TransportError(TransportError::Kind::other, "a header field holds a line break or colon in its name");
        // In libcurl's list "Name:" removes a field, so one with an empty value has to be written
        // "Name;" to be sent at all.
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    for (const char* name : {"Content-Type", "Accept", "Expect"})
        if (!request.headers.contains(name)) append(std::string(name) + ":");
    std::unique_ptr<curl_slist, ListDeleter> headerList(list);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());

    CURLcode code = curl_easy_perform(h);
    // Tested before the result code, because the abort from onBody surfaces as a write error,
    // which kindOf would report as other.
    if (exchange.tooLarge) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        ResponseWithBody truncated{{int(status), std::move(exchange.headers)}, std::move(exchange.body)};
        throw TransportError(TransportError::Kind::responseTooLarge,
                             "the response body exceeds " + std::to_string(settings_.maxResponseBodyBytes) + " bytes",
                             std::move(truncated));
    }
    // An HTTP error status such as 404 is not a failure here; it returns to the caller as an
    // ordinary response.
    if (code != CURLE_OK) {
        std::string detail = errorText[0] ? errorText : curl_easy_strerror(code);
        throw TransportError(kindOf(code), "the HTTP exchange failed: " + detail, int(code));
    }

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    ResponseWithBody out;
    out.response.status = int(status);
    out.response.headers = std::move(exchange.headers);
    // The body stays absent, rather than empty, when onBody was not called.
    if (exchange.receivedBody) out.body = std::move(exchange.body);
    return out;
}

}  // namespace api
