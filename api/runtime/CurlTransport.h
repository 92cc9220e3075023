#pragma once
// The HTTPS transport of the service clients, over libcurl with OpenSSL.
//
// - Peer and host verification are always on; there is no setting to turn
//   them off. `caCertificatesPem`, when set, is the only trust anchor (a
//   service's private CA, or a test CA); otherwise the system's store.
// - Only https URLs are sent; plain http only to a loopback host (localhost,
//   127.0.0.0/8, [::1]).
// - Redirects are never followed: a 3xx answer goes back to the client as it
//   came, so no request with an Authorization header or a body (tokens,
//   codes) is ever replayed to another location.
// - Response bodies are capped; a larger one fails the exchange, and the
//   error keeps the answer read up to the cap (TransportError::truncatedAnswer),
//   which the client takes as it is for a status the operation does not document.
// - No cookies are sent or stored. Connections and TLS sessions are kept and
//   reused by this transport's exchanges to the same server, as a URL session
//   does; libcurl reuses one only for the same host, port and TLS settings.
// - `requestTimeout` bounds the connection set-up and any stall without
//   data; `resourceTimeout` bounds the whole exchange.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "api/runtime/Client.h"

namespace api {

class TransportError : public std::runtime_error {
public:
    enum class Kind { insecureURL, invalidURL, connection, timeout, tls, responseTooLarge, other };
    TransportError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    TransportError(Kind kind, const std::string& description, int curlCode)
        : std::runtime_error(description), kind_(kind), curlCode_(curlCode) {}
    TransportError(Kind kind, const std::string& description, ResponseWithBody truncated)
        : std::runtime_error(description),
          kind_(kind),
          truncated_(std::make_shared<const ResponseWithBody>(std::move(truncated))) {}
    Kind kind() const { return kind_; }
    // libcurl's result code of a failed exchange (CURLcode), the URL-loading
    // error code that diagnostic records carry; none for a refusal before any
    // exchange began.
    std::optional<int> curlCode() const { return curlCode_; }
    // With responseTooLarge: the answer's head and its body up to the cap,
    // which the client still reads when the status is undocumented.
    const ResponseWithBody* truncatedAnswer() const { return truncated_.get(); }

private:
    Kind kind_;
    std::optional<int> curlCode_;
    std::shared_ptr<const ResponseWithBody> truncated_;
};

// Checks a URL the transport is to send to: https, or http to a loopback
// host. Throws TransportError (insecureURL or invalidURL) otherwise.
void checkServiceURL(const std::string& url);

// The server URL and the path joined: "https://h/base" + "/user/me".
std::string joinURL(const std::string& baseURL, const std::string& path);

class CurlTransport final : public ClientTransport {
public:
    struct Settings {
        std::string caCertificatesPem;
        std::chrono::milliseconds requestTimeout{12'000};
        std::chrono::milliseconds resourceTimeout{20'000};
        std::size_t maxResponseBodyBytes = 8 * 1024 * 1024;
    };

    CurlTransport();
    explicit CurlTransport(Settings settings);
    ~CurlTransport() override;

    const Settings& settings() const { return settings_; }

    ResponseWithBody send(const Request& request, const Body& body, const std::string& baseURL,
                          std::string_view operationId) const override;

private:
    struct Shared;
    Settings settings_;
    std::unique_ptr<Shared> shared_;
};

}  // namespace api
