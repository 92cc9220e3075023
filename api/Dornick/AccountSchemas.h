#pragma once

// Documents of the VPN control service: its error object, accounts and devices.

#include "api/Dornick/Coding.h"

namespace Dornick::Components::Schemas {

// The service's error object, "Error" in its description; the body of every
// documented error answer. (The generated name `_Error` is a reserved
// identifier in C++, so the type carries the schema's own name.)
struct Error {
    std::string code;
    std::string message;
    DORNICK_FIELDS(Error, ignoreUnknownKeys, code, message)
};

// An extended error object that the service's description declares; no
// answer carries it.
struct DetailedError {
    enum class statusCodePayload { _400, _401, _403, _404, _409, _429, _503 };
    friend constexpr auto enumCases(statusCodePayload) {
        using E = statusCodePayload;
        return std::array{IntEnumCase<E>{E::_400, 400}, IntEnumCase<E>{E::_401, 401}, IntEnumCase<E>{E::_403, 403},
                          IntEnumCase<E>{E::_404, 404}, IntEnumCase<E>{E::_409, 409}, IntEnumCase<E>{E::_429, 429},
                          IntEnumCase<E>{E::_503, 503}};
    }
    struct userMessagePayload {
        std::string ru;
        std::string en;
        DORNICK_FIELDS(userMessagePayload, refuseUnknownKeys, ru, en)
    };

    std::string code;
    std::string message;
    std::string reason;
    statusCodePayload statusCode{};
    userMessagePayload userMessage;
    std::string recovery;
    bool retryable = false;
    DORNICK_FIELDS(DetailedError, refuseUnknownKeys, code, message, reason, statusCode, userMessage, recovery,
                   retryable)
};

#define DORNICK_ACCOUNT_ENUMS                                                                    \
    DORNICK_ENUM(accessPayload, active, invite_required, suspended, expired, paused)             \
    enum class rolePayload { user, support, _operator, admin, owner };                           \
    friend constexpr auto enumCases(rolePayload) {                                               \
        using E = rolePayload;                                                                   \
        return std::array{EnumCase<E>{E::user, "user"}, EnumCase<E>{E::support, "support"},      \
                          EnumCase<E>{E::_operator, "operator"}, EnumCase<E>{E::admin, "admin"}, \
                          EnumCase<E>{E::owner, "owner"}};                                       \
    }                                                                                            \
    DORNICK_ENUM(grantSourcePayload, manual, promo)                                              \
    DORNICK_ENUM(accessSourcePayload, manual, promo, stripe)

// The signed-in user's account.
struct Account {
    DORNICK_ACCOUNT_ENUMS

    std::string subject;
    accessPayload access{};
    rolePayload role{};
    std::int64_t deviceLimit = 0;
    std::int64_t deviceCount = 0;
    std::optional<std::int64_t> grantExpiresAt;
    std::optional<grantSourcePayload> grantSource;
    std::optional<accessSourcePayload> accessSource;
    DORNICK_FIELDS(Account, ignoreUnknownKeys, subject, access, role, deviceLimit, deviceCount, grantExpiresAt,
                   grantSource, accessSource)
};

// An account as the administrative overview lists it: the fields of Account
// behind two of its own, with enumerations of its own.
struct AdminAccount {
    DORNICK_ACCOUNT_ENUMS

    struct redeemedPromoPayload {
        std::string id;
        std::string name;
        std::int64_t redeemedAt = 0;
        DORNICK_FIELDS(redeemedPromoPayload, ignoreUnknownKeys, id, name, redeemedAt)
    };

    std::optional<redeemedPromoPayload> redeemedPromo;
    std::optional<std::int64_t> createdAt;
    std::string subject;
    accessPayload access{};
    rolePayload role{};
    std::int64_t deviceLimit = 0;
    std::int64_t deviceCount = 0;
    std::optional<std::int64_t> grantExpiresAt;
    std::optional<grantSourcePayload> grantSource;
    std::optional<accessSourcePayload> accessSource;
    DORNICK_FIELDS(AdminAccount, ignoreUnknownKeys, redeemedPromo, createdAt, subject, access, role, deviceLimit,
                   deviceCount, grantExpiresAt, grantSource, accessSource)
};

#undef DORNICK_ACCOUNT_ENUMS

// The body with which a device registers.
struct DeviceInput {
    DORNICK_ENUM(platformPayload, macos, windows)

    std::string deviceID;
    std::string publicKey;
    std::string name;
    std::optional<platformPayload> platform;
    std::optional<std::string> appVersion;
    DORNICK_FIELDS(DeviceInput, refuseUnknownKeys, deviceID, publicKey, name, platform, appVersion)
};

// The body that names one registered device.
struct DeviceIDInput {
    std::string deviceID;
    DORNICK_FIELDS(DeviceIDInput, refuseUnknownKeys, deviceID)
};

// A registered device as the service reports it.
struct Device {
    DORNICK_ENUM(statusPayload, active, revoked)
    DORNICK_ENUM(enforcementPayload, pending, applied, expired)
    DORNICK_ENUM(platformPayload, macos, windows)

    std::string id;
    std::string subject;
    std::string name;
    statusPayload status{};
    enforcementPayload enforcement{};
    std::int64_t createdAt = 0;
    std::optional<std::int64_t> lastHandshakeAt;
    std::int64_t leaseExpiresAt = 0;
    std::int64_t receivedBytes = 0;
    std::int64_t sentBytes = 0;
    std::optional<platformPayload> platform;
    std::optional<std::string> appVersion;
    DORNICK_FIELDS(Device, ignoreUnknownKeys, id, subject, name, status, enforcement, createdAt, lastHandshakeAt,
                   leaseExpiresAt, receivedBytes, sentBytes, platform, appVersion)
};

}  // namespace Dornick::Components::Schemas
