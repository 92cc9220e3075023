#pragma once
// The HTTP client of one egress probe, over one libcurl easy handle.
//
// It never takes a detour: https only (any other scheme fails before a
// connection is made), no redirects (a 3xx comes back as it is), no proxy at
// all (the proxy environment and settings are ignored), no cookies, only the
// header "Accept: */*", HTTP/1.1. Connecting (TCP and TLS) may take 2 s and
// the whole request 2.5 s. Verification is always on, against the system's
// roots; a development build may take a CA file from VELKO_PROBE_CA_FILE,
// which a release build ignores. The local address fixes the family
// ("0.0.0.0" for IPv4, "::" for IPv6) and the host override pins one host
// name to one address in place of name resolution.
//
// An EgressClient serves one thread at a time; send blocks (run it on the
// blocking pool). Errors come back as values: RequestError keeps what
// classify_request_error needs and nothing of a body.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrow_agent::diagnostics {

struct HostOverride {
    std::string host;     // compared without regard to ASCII case
    std::string address;  // a literal IPv4 or IPv6 address
    std::uint16_t port = 443;
};

// A failed exchange as libcurl reported it.
struct RequestError {
    int code = 0;             // the CURLcode
    long os_errno = 0;        // CURLINFO_OS_ERRNO, 0 when none
    std::string message;      // libcurl's error text (never a body)
    bool connecting = false;  // no connection (TCP and TLS) was established
    bool body = false;        // the response head had arrived
};

struct EgressResponse {
    long status = 0;
    // At most the request's body limit; the rest was never read.
    std::string body;
};

struct ClientInitFailed {};

// Connecting (TCP and TLS) and the whole request; the probes' budget by
// default.
struct EgressLimits {
    std::chrono::milliseconds connect{2000};
    std::chrono::milliseconds total{2500};
};

class EgressClient {
public:
    enum class Method { get, head };

    EgressClient(EgressClient&&) noexcept;
    EgressClient& operator=(EgressClient&&) noexcept;
    ~EgressClient();

    // One request. `body_limit` bounds the body read (read_bounded); a HEAD
    // reads none. When the head arrived and the body then failed, the error
    // has `body` set and `status` holds the head's status.
    struct Outcome {
        std::optional<long> status;
        std::variant<EgressResponse, RequestError> result;
    };
    Outcome send(Method method, const std::string& url, std::size_t body_limit);

private:
    friend std::variant<EgressClient, ClientInitFailed> egress_client(std::optional<std::string> local_address,
                                                                      bool http1_only,
                                                                      std::optional<HostOverride> host_override,
                                                                      EgressLimits limits);
    struct Handle;
    explicit EgressClient(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

// `http1_only` changes nothing on the wire: the client speaks HTTP/1.1 only.
std::variant<EgressClient, ClientInitFailed> egress_client(std::optional<std::string> local_address, bool http1_only,
                                                           std::optional<HostOverride> host_override,
                                                           EgressLimits limits = {});

// The failure class of a failed exchange: "timeout", "httpError",
// "permissionDenied", "connectionRefused", "connectionReset", "unreachable",
// "addrNotAvailable", "connectionClosed", "dnsFailed", "tlsFailed",
// "readFailed", "requestFailed" or "connectFailed". Never empty.
std::string_view classify_request_error(const RequestError& error);
// The same function under the other name that callers use.
inline std::string_view classify_transport_error(const RequestError& error) { return classify_request_error(error); }

// Takes the first bytes of one body piece that still fit under the limit;
// gives how many it took. The transfer stops once the buffer holds `limit`.
std::size_t read_bounded(std::string& buffer, std::string_view piece, std::size_t limit);

}  // namespace kestrow_agent::diagnostics
