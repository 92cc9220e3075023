#pragma once
// Generic secret items in the desktop's Secret Service (the user's keyring),
// through libsecret: the platform's keychain of generic passwords.
//
// Items live under one schema of this project with two attributes,
// `service` and `account`; their secrets are binary. A keychain names one
// collection: the user's default collection, or a named one (an alias such
// as "login", or a collection object path). There is no other store: with
// no Secret Service, a missing collection or a locked one that cannot be
// unlocked, every call reports `failure`, and nothing is ever written to a
// file.
//
// Results: `found` (0 in the platform's terms), `notFound` (-25300) or
// `failure` (any other), with the Secret Service's message for the log.
//
// Thread safety: every call is a blocking D-Bus round trip that may wait on
// an unlock prompt. Call from one worker thread, never from the main loop;
// calls from several threads are safe but run in no defined order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Keychain {
public:
    enum class Status { found, notFound, failure };

    struct Result {
        Status status = Status::failure;
        std::vector<std::uint8_t> secret;  // with found from read()
        std::string detail;                // the failure's message
    };

    // The default collection when `collection` is empty.
    explicit Keychain(std::optional<std::string> collection = std::nullopt, std::string label = {});

    Result read(std::string_view service, std::string_view account) const;
    // Replaces the secret of an existing item (keeping its other attributes)
    // or adds the item; found on success.
    Result write(std::string_view service, std::string_view account, const std::vector<std::uint8_t>& secret) const;
    // found when something was removed, notFound when there was nothing.
    Result remove(std::string_view service, std::string_view account) const;
    // Removes every item of the service, whatever its account.
    Result removeAll(std::string_view service) const;

private:
    std::optional<std::string> collection_;
    std::string label_;
};

}  // namespace platform
