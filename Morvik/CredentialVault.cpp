/*
 * Reduces each keyring status to a result, an absence or one exception, and builds the typed
 * records on top. The header's load and save templates pass through loadBytes and saveBytes, so
 * every record type gets the same mapping. deviceIdentity uses both: it loads, and on absence
 * generates and saves.
 */
#include "Morvik/CredentialVault.h"

#include "Brisko/Brand.h"
#include "Morvik/NativeError.h"
#include "platform/Curve25519.h"
#include "platform/UUID.h"

namespace Morvik {
namespace {

using Status = platform::Keychain::Status;

[[noreturn]] void unavailable() { throw NativeException(NativeError::keychainUnavailable); }

}  // namespace

// keychain_ reads the member because the parameter is already moved from; this relies on
// keychainPath_ being declared first.
CredentialVault::CredentialVault(std::optional<std::string> keychainPath, std::string service)
    : keychainPath_(std::move(keychainPath)),
      service_(std::move(service)),
      keychain_(keychainPath_, std::string(Brisko::Brand::textKestrowCredentials)) {}

// Absence must stay apart from failure: deviceIdentity answers nullopt by storing a new key over
// the account.
std::optional<std::vector<std::uint8_t>> CredentialVault::loadBytes(std::string_view account) const {
    auto result = keychain_.read(service_, account);
    if (result.status == Status::notFound) return std::nullopt;
    if (result.status != Status::found) unavailable();
    return std::move(result.secret);
}

void CredentialVault::saveBytes(std::string_view account, const std::vector<std::uint8_t>& bytes) const {
    if (keychain_.write(service_, account, bytes).status != Status::found) unavailable();
}

void CredentialVault::remove(std::string_view account) const {
    // A missing item counts as removed, so repeating the call is harmless.
    if (keychain_.remove(service_, account).status == Status::failure) unavailable();
}

void CredentialVault::deleteAll() const {
    if (keychain_.removeAll(service_).status == Status::failure) unavailable();
}

DeviceIdentity CredentialVault::deviceIdentity(std::int64_t userID) const {
    const auto account = deviceAccount(userID);
    if (auto stored = load<DeviceIdentity>(account)) {
        // A key the platform refuses fails here, before anyone uses it.
        (void)stored->publicKey();
        return *stored;
    }
    auto key = platform::Curve25519::generatePrivateKey();
    DeviceIdentity identity{*platform::UUID::fromString(platform::UUID::random().toString()),
                            std::vector<std::uint8_t>(key.begin(), key.end())};
    // Stored before it is returned: if the write throws, the new key is dropped and no caller uses
    // an identity that was not kept.
    save(identity, account);
    return identity;
}

}  // namespace Morvik
