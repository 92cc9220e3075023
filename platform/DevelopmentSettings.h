#pragma once
// The build switch and every development setting, decided in this one place.
//
// A release build (-DVELKO_RELEASE=ON) has releaseBuild true and compiles
// developmentSetting() to "nothing" for every setting but the two analytics
// switches, which are the product's own and read in every build; the rest
// of the environment is never read there, and every caller falls back to its
// built-in value. A development build reads each setting from its VELKO_*
// variable at every call (tests change them at run time); an unset or empty
// variable is nothing.
//
// Values that end up in the install script or a property list, and the
// sandbox root under which every system path lies, must not be able to break
// out of their place: safeForScriptsAndPropertyLists() refuses a line break,
// "<", ">" or "&", and the sandbox root is refused (nothing) when it fails it.
//
// Thread-safe; nothing throws.
#include <optional>
#include <string>
#include <string_view>

namespace platform {

#ifdef VELKO_RELEASE
inline constexpr bool releaseBuild = true;
#else
inline constexpr bool releaseBuild = false;
#endif

enum class DevelopmentSetting {
    systemRoot,             // VELKO_SYSTEM_ROOT: the sandbox root of every system path
    toolRoot,               // VELKO_TOOL_ROOT: where stand-ins of system tools are looked up first
    teamKeys,               // VELKO_TEAM_KEYS: the team keys file (release: teamKeysFile below)
    websiteOrigin,          // VELKO_WEBSITE_ORIGIN
    serviceOrigin,          // VELKO_SERVICE_ORIGIN
    accountOrigin,          // VELKO_ACCOUNT_ORIGIN: the account service (sign-in, tokens)
    serviceCaFile,          // VELKO_SERVICE_CA_FILE: the only trust anchor of the account and VPN service transports
    updateOrigin,           // VELKO_UPDATE_ORIGIN
    updatePublicKey,        // VELKO_UPDATE_PUBLIC_KEY
    updateCaFile,           // VELKO_UPDATE_CA_FILE: an extra CA for the update download
    analyticsOrigin,        // VELKO_ANALYTICS_ORIGIN: read by the analytics client and its transport alike
    analyticsQa,            // VELKO_ANALYTICS_QA: the analytics test environment, in every build
    analyticsIgnore,        // VELKO_ANALYTICS_IGNORE: analytics off, in every build
    agentFolder,            // VELKO_AGENT_FOLDER: the agent socket's folder, wherever the user's runtime folder is
    runtimeBase,            // VELKO_RUNTIME_BASE: where the users' runtime folders lie in place of /run/user
    traceUrl,               // VELKO_TRACE_URL: the egress check's trace page
    probeTraceHost,         // VELKO_PROBE_TRACE_HOST
    probeIpv6TraceHost,     // VELKO_PROBE_IPV6_TRACE_HOST
    probeIpv6TraceAddress,  // VELKO_PROBE_IPV6_TRACE_ADDRESS
    probeDownloadHost,      // VELKO_PROBE_DOWNLOAD_HOST
    probeSplitRouteHost,    // VELKO_PROBE_SPLIT_ROUTE_HOST
    probeCaFile,            // VELKO_PROBE_CA_FILE: an extra CA for the connection probes
    revealDelayMs,          // VELKO_TEST_REVEAL_DELAY_MS: the app window's reveal delay, shortened for tests
    popoverReleaseMs,       // VELKO_TEST_POPOVER_RELEASE_MS: how long a hidden popover keeps its page
    popoverSizeWaitMs,      // VELKO_TEST_POPOVER_SIZE_WAIT_MS: how long a popover's map waits for its size
    updateConfirmSeconds,   // VELKO_UPDATE_CONFIRM_SECONDS: the update worker's wait for the new app (1 to 3600)
    verifiedExecutables,    // VELKO_VERIFIED_EXECUTABLES: root's shared verifications (release: the folder below)
};

// True for the settings a release build reads as well.
constexpr bool readInReleaseBuilds(DevelopmentSetting setting) {
    return setting == DevelopmentSetting::analyticsQa || setting == DevelopmentSetting::analyticsIgnore;
}

// The variable a setting is read from.
std::string_view variableName(DevelopmentSetting setting);

// The setting's value in a development build; in a release build nothing
// unless readInReleaseBuilds. The sandbox root is nothing unless it is
// absolute and safe.
std::optional<std::string> developmentSetting(DevelopmentSetting setting);

// Where a release build reads the team keys, the trust root of every
// signature check: a fixed file that must be root-owned (never the
// environment).
inline constexpr std::string_view teamKeysFile = "/etc/velkovpn/team-keys";

// Where root's processes share the verifications of running executables
// (platform/CodeSignature.h) in a release build: a folder of root's alone,
// on the system's memory-backed /run, emptied at every start of the system.
inline constexpr std::string_view verifiedExecutablesFolder = "/run/velkovpn-verified-executables";

// No line break, "<", ">", "&" or NUL.
bool safeForScriptsAndPropertyLists(std::string_view value);

}  // namespace platform
