/*
 * The policy core's C interface.
 *
 * Every function is pure: it reads only its arguments, keeps no state, does
 * no input or output and may be called from any thread. Strings passed in are
 * NUL-terminated UTF-8; NULL, and text that is not valid UTF-8, count as an
 * absent value. Strings compare byte for byte.
 *
 * vpn_client_recover_preferences and vpn_client_sites return an owned
 * NUL-terminated JSON text that the caller hands back exactly once to
 * vpn_client_string_free. vpn_client_settled returns a static phase name that
 * is never released.
 *
 * The helper's reduced build holds only vpn_client_sites and
 * vpn_client_string_free.
 */
#ifndef AMBREL_VPN_CLIENT_H
#define AMBREL_VPN_CLIENT_H

#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VPN_CLIENT_API __attribute__((visibility("default")))
#else
#define VPN_CLIENT_API
#endif

/* Nothing unwinds out of the core; C++ callers may rely on it. */
#ifdef __cplusplus
#define VPN_CLIENT_NOEXCEPT noexcept
#else
#define VPN_CLIENT_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 64 lowercase hexadecimal digits naming the revision of the rules in this
 * build. Only the host library's build carries it. */
VPN_CLIENT_API extern const char ambrel_revision[65];

/* Connection timing. */
VPN_CLIENT_API uint64_t vpn_client_next_retry_delay(uint64_t previousSeconds) VPN_CLIENT_NOEXCEPT;
VPN_CLIENT_API uint64_t vpn_client_update_check_retry_delay(uint32_t failures) VPN_CLIENT_NOEXCEPT;
VPN_CLIENT_API bool vpn_client_account_refresh_due(uint64_t now, uint64_t lastCheck) VPN_CLIENT_NOEXCEPT;
VPN_CLIENT_API bool vpn_client_wants_connection(bool signedIn, bool keepConnected, bool desiredConnected,
                                                bool resumeAfterUpdate) VPN_CLIENT_NOEXCEPT;

/* Phases and command admission. */
VPN_CLIENT_API int32_t vpn_client_command_admission(const char* operation) VPN_CLIENT_NOEXCEPT;
VPN_CLIENT_API uint8_t vpn_client_phase_flags(const char* phase) VPN_CLIENT_NOEXCEPT;
VPN_CLIENT_API const char* vpn_client_settled(const char* phase, bool signedIn, const char* accountStatus,
                                              bool setupComplete, bool updateRequired,
                                              bool tunnelReady) VPN_CLIENT_NOEXCEPT;

/* Account, device, session and update rules. */
VPN_CLIENT_API bool vpn_client_account_requires_disconnect(const char* accountStatus) VPN_CLIENT_NOEXCEPT;
VPN_CLIENT_API bool vpn_client_device_requires_disconnect(const char* deviceStatus) VPN_CLIENT_NOEXCEPT;
VPN_CLIENT_API bool vpn_client_invalidates_session(const char* errorCode) VPN_CLIENT_NOEXCEPT;
VPN_CLIENT_API bool vpn_client_retain_device_on_sign_out(void) VPN_CLIENT_NOEXCEPT;
VPN_CLIENT_API bool vpn_client_cached_profile_allowed(const char* errorCode,
                                                      const char* accountStatus) VPN_CLIENT_NOEXCEPT;
VPN_CLIENT_API bool vpn_client_completes_update_recovery(bool resumePending, bool succeeded,
                                                         const char* phase) VPN_CLIENT_NOEXCEPT;
VPN_CLIENT_API bool vpn_client_should_auto_apply_idle(const char* phase, uint64_t idleSeconds, bool windowVisible,
                                                      uint64_t recentTrafficBytes, bool trafficSampled,
                                                      const char* version,
                                                      const char* attemptedVersion) VPN_CLIENT_NOEXCEPT;
VPN_CLIENT_API bool vpn_client_should_auto_apply_startup(const char* version, const char* runningVersion,
                                                         const char* attemptedVersion, bool helperReady,
                                                         bool blocked) VPN_CLIENT_NOEXCEPT;

/* Preference repair: an owned compact JSON object, or NULL when the defaults
 * are not a JSON object. */
VPN_CLIENT_API char* vpn_client_recover_preferences(const char* storedPreferences,
                                                    const char* defaultPreferences) VPN_CLIENT_NOEXCEPT;

/* Site and app-path requests: an owned JSON answer, never NULL; every refused
 * or malformed request is answered with the text null. */
VPN_CLIENT_API char* vpn_client_sites(const char* request) VPN_CLIENT_NOEXCEPT;

/* Releases a string returned by the core; NULL is ignored. */
VPN_CLIENT_API void vpn_client_string_free(char* string) VPN_CLIENT_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* AMBREL_VPN_CLIENT_H */
