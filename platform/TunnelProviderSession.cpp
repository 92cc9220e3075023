/*
 * Drives a tunnel provider through an XpcClient: each session method becomes one selector call
 * whose reply is a JSON array read by position. Status, start and stop wait for the reply on the
 * caller's thread, while a provider message gets a detached thread that shares the client. Failed
 * exchanges do not surface as XPC errors: they become the invalid status, a TunnelSessionError or
 * an empty answer.
 */
#include "platform/TunnelProviderSession.h"

#include <thread>

#include <nlohmann/json.hpp>

#include <openssl/evp.h>

namespace platform {
namespace {

using Json = nlohmann::json;

std::string encodeBase64(const std::string& bytes) {
    // Each started group of 3 bytes takes 4 characters, so 4 bytes need 8. The NUL that
    // EVP_EncodeBlock appends falls on the string's own terminator and is not in its returned
    // count.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The layer has checked the text as base64 already.
std::string decodeBase64(const std::string& text) {
    std::string out(3 * (text.size() / 4), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) throw TunnelSessionError("The provider's answer is not base64.");
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts padding as decoded zero bytes, so each trailing '=' takes one off:
    // "TQ==" reports 3 and leaves 1.
    for (auto it = text.rbegin(); it != text.rend() && *it == '=' && size > 0; ++it) --size;
    out.resize(size);
    return out;
}

class XpcTunnelSession final : public TunnelProviderSession {
public:
    XpcTunnelSession(const std::string& provider, const std::string& requirement)
        : client_(std::make_shared<XpcClient>(tunnelProviderInterface(), tunnelProviderSocket(provider),
                                              XpcPeerRule{requirement, std::nullopt}, std::chrono::seconds(10))) {}

    TunnelStatus status() override {
        try {
            const auto reply = client_->call("status:", Json::array());
            const auto value = reply.at(0).get<unsigned>();
            // Checked before the cast, since TunnelStatus names only 0 to 5.
            if (value > 5) return TunnelStatus::invalid;
            return static_cast<TunnelStatus>(value);
        } catch (const std::exception&) {
            return TunnelStatus::invalid;
        }
    }

    void startTunnel(const std::map<std::string, std::string>& options) override {
        Json document = Json::object();
        for (const auto& [key, value] : options) document[key] = value;
        if (!request("startTunnelWithOptions:", Json::array({document.dump()})))
            throw TunnelSessionError("The tunnel could not be started.");
    }

    void stopTunnel() override {
        if (!request("stopTunnel:", Json::array())) throw TunnelSessionError("The tunnel could not be stopped.");
    }

    void sendProviderMessage(const std::string& message, Response response) override {
        // The layer's call blocks for its exchange; the answer is handed on
        // from a thread of its own, as the system's response handler would be.
        std::thread([client = client_, message, response = std::move(response)] {
            // Stays empty when the provider gives no answer or the exchange or decoding throws; an
            // answer of zero bytes is a set, empty string instead.
            std::optional<std::string> answer;
            try {
                const auto reply = client->call("sendProviderMessage:", Json::array({encodeBase64(message)}));
                if (reply.at(0).get<bool>()) answer = decodeBase64(reply.at(1).get<std::string>());
            } catch (const std::exception&) {
                answer.reset();
            }
            // Called outside the try, once on either path. The callback must not throw: an
            // exception leaving this thread ends the process.
            response(std::move(answer));
        }).detach();
    }

private:
    // A refusal by the provider and a failed exchange both come back as false, so callers raise
    // the same error for either.
    bool request(std::string_view selector, const Json& arguments) {
        try {
            return client_->call(selector, arguments).at(0).get<bool>();
        } catch (const std::exception&) {
            return false;
        }
    }

    // Shared so that a message thread keeps the client alive after the session is destroyed.
    std::shared_ptr<XpcClient> client_;
};

}  // namespace

const XpcInterface& tunnelProviderInterface() {
    using T = XpcType;
    static const XpcInterface interface {
        "TunnelProviderSession", {
            {"status:", {}, {T::uint8}}, {"startTunnelWithOptions:", {T::string}, {T::boolean}},
                {"stopTunnel:", {}, {T::boolean}}, {"sendProviderMessage:", {T::data}, {T::boolean, T::data}},
        }
    };
    return interface;
}

std::filesystem::path tunnelProviderSocket(const std::string& providerBundleIdentifier) {
    return xpcSocketPath(providerBundleIdentifier + ".tunnel");
}

std::shared_ptr<TunnelProviderSession> xpcTunnelSession(const std::string& providerBundleIdentifier,
                                                        const std::string& requirement) {
    return std::make_shared<XpcTunnelSession>(providerBundleIdentifier, requirement);
}

}  // namespace platform
