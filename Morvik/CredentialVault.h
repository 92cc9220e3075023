#pragma once
// The host's secrets in the user's keyring: one generic item per record,
// service "com.velkovpn.desktop.credentials", the record's name as account,
// and its JSON document as the binary secret. Records: "session"
// (Credential), "device:<user id>" (DeviceIdentity), "profile:<user id>"
// (TunnelProfile) and "vless:<user id>" (VlessProfile), the user id in
// decimal with a leading "-" when negative.
//
// - Keychain failures raise NativeException(keychainUnavailable): no Secret
//   Service, a missing or locked collection, any status other than found or
//   not found. A record that does not decode raises Brisko::DecodingError
//   and a stored key that is not usable raises the Curve25519 error; the
//   item is left as it was. Nothing is repaired, and nothing is ever written
//   anywhere but the keyring.
// - `keychainPath` names a Secret Service collection; none means the default
//   collection.
//
// Thread safety: no state of its own; every call is a blocking round trip,
// so callers run it on the KeychainWorker, never on the main thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Brisko/ModelJson.h"
#include "Morvik/DeviceIdentity.h"
#include "platform/Keychain.h"

namespace Morvik {

class CredentialVault {
public:
    static constexpr std::string_view defaultService = "com.velkovpn.desktop.credentials";
    static constexpr std::string_view sessionAccount = "session";
    static std::string deviceAccount(std::int64_t userID) { return "device:" + std::to_string(userID); }
    static std::string profileAccount(std::int64_t userID) { return "profile:" + std::to_string(userID); }
    static std::string vlessAccount(std::int64_t userID) { return "vless:" + std::to_string(userID); }

    // The service is always the default one in the product; tests name their
    // own so that parallel runs on one keyring never touch each other's items.
    explicit CredentialVault(std::optional<std::string> keychainPath = std::nullopt,
                             std::string service = std::string(defaultService));

    const std::optional<std::string>& keychainPath() const { return keychainPath_; }
    const std::string& service() const { return service_; }

    template <typename T>
    std::optional<T> load(std::string_view account) const {
        auto bytes = loadBytes(account);
        if (!bytes) return std::nullopt;
        auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
        if (json.is_discarded()) {
            throw Brisko::DecodingError(Brisko::DecodingError::Kind::dataCorrupted, {},
                                        "The given data was not valid JSON.");
        }
        return T::fromJson(json);
    }

    template <typename T>
    void save(const T& value, std::string_view account) const {
        auto text = value.toJson().dump();
        saveBytes(account, std::vector<std::uint8_t>(text.begin(), text.end()));
    }

    void remove(std::string_view account) const;
    // Every item of the service, whatever its account and user.
    void deleteAll() const;

    // The user's identity, made and stored on first use. A stored one is
    // returned unchanged once its key proved usable.
    DeviceIdentity deviceIdentity(std::int64_t userID) const;

private:
    std::optional<std::vector<std::uint8_t>> loadBytes(std::string_view account) const;
    void saveBytes(std::string_view account, const std::vector<std::uint8_t>& bytes) const;

    std::optional<std::string> keychainPath_;
    std::string service_;
    platform::Keychain keychain_;
};

}  // namespace Morvik
