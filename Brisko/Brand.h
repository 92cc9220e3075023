#pragma once
// Every product-specific name, path, identifier, address and text, in one
// place so that the helper, the host library and their tools agree on them.
//
// Plain literals are constexpr. Absolute system paths are functions: they go
// through platform::systemPath(), so a development build places them under
// its sandbox root; the unmapped text of each stays available in
// Brand::literal for the places that must compare or print the real path.
// The web-site, service and update origins are settings of the build (see
// Brand.cpp), so the members made from them are functions too.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace Brisko {

namespace UpdateTrust {

inline constexpr std::string_view version = "0.4.5";

// The update origin followed by "/releases/velkovpn/updates/".
const std::string& downloadPrefix();
// The macOS feed URL, parsed and checked once on first use. It is always an
// absolute https URL (or, in a development build pointed at a loopback
// stand-in, an http one).
const std::string& feedURL();
// The Ed25519 key that verifies the feed's signature: 32 bytes in standard
// base64 (44 characters, one trailing "=").
const std::string& publicKey();

}  // namespace UpdateTrust

namespace Brand {

// Identity and version.
inline constexpr std::string_view id = "velko";
inline constexpr std::string_view version = UpdateTrust::version;
inline constexpr std::string_view displayName = "Велко VPN";
inline constexpr std::string_view asciiName = "VelkoVPN";
inline constexpr std::string_view bundleId = "com.velkovpn.desktop";
inline constexpr std::string_view appFile = "VelkoVPN";
inline constexpr std::string_view appName = "VelkoVPN.app";
inline constexpr std::string_view stateFolder = "VelkoVPN";
inline constexpr std::string_view macosClient = "velkovpn-macos";

// Code-signing identifiers of the components.
inline constexpr std::string_view hostIdentifier = "com.velkovpn.desktop.host";
inline constexpr std::string_view helperIdentifier = "com.velkovpn.desktop.helper";
inline constexpr std::string_view routingIdentifier = "com.velkovpn.desktop.plovek";
inline constexpr std::string_view cliIdentifier = "com.velkovpn.desktop.cli";

// Launchd job labels.
inline constexpr std::string_view updateLabel = "com.velkovpn.desktop.update";
inline constexpr std::string_view removalLabel = "com.velkovpn.desktop.remove";

// The absolute system paths as the real system spells them. Code that opens,
// creates or runs one of them uses the functions below instead.
namespace literal {
inline constexpr std::string_view appPath = "/Applications/VelkoVPN.app";
inline constexpr std::string_view helperBase = "/Library/PrivilegedHelperTools/com.velkovpn.desktop";
inline constexpr std::string_view helperInstall = "/Library/PrivilegedHelperTools/com.velkovpn.desktop/current";
inline constexpr std::string_view stateDirectory = "/Library/Application Support/VelkoVPN";
inline constexpr std::string_view runtimeDirectory = "/var/run/com.velkovpn.desktop";
inline constexpr std::string_view helperSocket = "/var/run/com.velkovpn.desktop/control.sock";
inline constexpr std::string_view daemonPath = "/Library/LaunchDaemons/com.velkovpn.desktop.plist";
inline constexpr std::string_view updateDaemonPath = "/Library/LaunchDaemons/com.velkovpn.desktop.update.plist";
inline constexpr std::string_view removalDaemonPath = "/Library/LaunchDaemons/com.velkovpn.desktop.remove.plist";
inline constexpr std::string_view cliPath = "/Applications/VelkoVPN.app/Contents/MacOS/velko";
}  // namespace literal

// The same paths mapped onto this machine (under the sandbox root in a
// development build).
std::filesystem::path appPath();
std::filesystem::path helperBase();
std::filesystem::path helperInstall();
std::filesystem::path stateDirectory();
std::filesystem::path runtimeDirectory();
std::filesystem::path helperSocket();
std::filesystem::path daemonPath();
std::filesystem::path updateDaemonPath();
std::filesystem::path removalDaemonPath();
std::filesystem::path cliPath();

// System keys and URL callbacks.
inline constexpr std::string_view dnsKey = "State:/Network/Service/com.velkovpn.desktop/DNS";
inline constexpr std::string_view authCallback = "com.velkovpn.desktop://auth/callback";
inline constexpr std::string_view openURL = "com.velkovpn.desktop://open";
inline constexpr std::string_view textBundlePrefix = "com.velkovpn.desktop:";

// Tunnel network: a /30 IPv4 and a /126 unique-local IPv6 network; the
// tunnel's own address is the first host of each, the DNS address the second.
inline constexpr std::string_view networkTunnelIPv4 = "172.31.254.1/30";
inline constexpr std::string_view networkTunnelIPv6 = "fd7e:7665:6c6b:6fff::1/126";
inline constexpr std::string_view networkTunnelNetworkIPv4 = "172.31.254.0/30";
inline constexpr std::string_view networkTunnelNetworkIPv6 = "fd7e:7665:6c6b:6fff::/126";
inline constexpr std::string_view networkDnsIPv4 = "172.31.254.2";
inline constexpr std::string_view networkDnsIPv6 = "fd7e:7665:6c6b:6fff::2";

// Command-line tool and agent integrations.
inline constexpr std::string_view cliBinary = "velko";
inline constexpr std::string_view cliWindowsBinary = "velko.exe";
inline constexpr std::string_view cliRelativePath = ".local/bin/velko";
inline constexpr std::string_view cliPathMarker = "# >>> Велко VPN CLI";
inline constexpr std::string_view cliPathBlock =
    "\n"
    "# >>> Велко VPN CLI\n"
    "export PATH=\"$HOME/.local/bin:$PATH\"\n"
    "# <<< Велко VPN CLI"
    "\n";
inline constexpr std::string_view skillName = "velkovpn";
inline constexpr std::string_view skillOwner = "com.velkovpn.desktop.skill.v1";
inline constexpr std::string_view skillMarker = ".velko-managed.json";
// Per-user temporary folders of the agent endpoint, not fixed system
// locations, so they are not mapped under the sandbox root.
inline constexpr std::string_view agentUnixDirectoryPrefix = "/tmp/velko-agent-";
inline constexpr std::string_view textTmpKestrowAgent = "/tmp/velko-agent-{}";
inline constexpr std::string_view textSkillsKestrow = "skills/velkovpn";
inline constexpr std::string_view textAgentsSkillsKestrow = ".agents/skills/velkovpn";
inline constexpr std::string_view textClaudeSkillsKestrow = ".claude/skills/velkovpn";
inline constexpr std::string_view textCodexSkillsKestrow = ".codex/skills/velkovpn";
inline constexpr std::string_view textAgentCLIConfigPath =
    "Library/Application Support/com.velkovpn.desktop/agent-cli.json";
inline constexpr std::string_view textKestrowLocalKestrowControlForMacos =
    "velko — local Велко VPN control for macOS and Windows\n"
    "\n"
    "velko capabilities|status|doctor [--json]\n"
    "velko connect|disconnect [--wait 30] [--request-id UUID] [--json]\n"
    "velko operation UUID [--json]\n"
    "velko usage [--seconds 10] [--json]\n"
    "velko egress --expect-ip ADDRESS [--json]\n"
    "velko skill status|install|remove codex|claude [--json]\n"
    "velko cli install|remove [--json]\n"
    "\n"
    "Run as the app's user. Routine control needs no administrator privileges.\n"
    "Exit: 0 success; 1 unavailable/not verified/failed; 2 invalid arguments; 3 pending.\n"
    "Timeouts do not cancel changes; use operation UUID to retrieve the result.";

// Web site, service origins and the update feed. Each origin is an https
// scheme and host with no path and no trailing slash.
const std::string& websiteOrigin();
const std::string& websiteHost();
const std::string& textBillingURL();
const std::string& textServiceOrigin();
// The account service (sign-in, tokens, the current user), shared by web
// sign-in and the auth session.
const std::string& accountOrigin();
const std::string& downloadPrefix();
const std::string& macosFeed();
const std::string& windowsFeed();
const std::string& windowsArm64Feed();
const std::string& textWindowsFeedURL();
const std::string& textWindowsArm64FeedURL();
const std::string& publicKey();
// The name of the variable that holds the signing key at release time; the
// key itself is never part of the product.
inline constexpr std::string_view signingSecret = "VELKO_UPDATE_SIGNING_KEY";

// Desktop app sizes and texts.
inline constexpr std::uint16_t devPort = 1497;
inline constexpr int popoverWidth = 380;
inline constexpr int settingsWidth = 720;
inline constexpr int welcomeWidth = 480;
inline constexpr std::string_view textKestrowStatus = "Велко VPN — {status}";
inline constexpr std::string_view textKestrowStatusSpeed = "Велко VPN — {status} · {speed}";
inline constexpr std::string_view textOpenKestrow = "Open Велко VPN";
inline constexpr std::string_view textKestrow = "Открыть Велко VPN";
inline constexpr std::string_view textQuitKestrow = "Quit Велко VPN";
inline constexpr std::string_view textKestrow2 = "Завершить Велко VPN";
inline constexpr std::string_view textKestrowCouldNotStart = "Велко VPN could not start";
inline constexpr std::string_view textKestrowCouldNotRestoreTheCurrent =
    "Велко VPN could not restore the current user's home directory";
inline constexpr std::string_view textKestrowAgentEndpointStoppedError = "Велко VPN agent endpoint stopped: {error}";
inline constexpr std::string_view textKestrowAgentEndpointUnavailableError =
    "Велко VPN agent endpoint unavailable: {error}";

// Next-action sentences of the agent protocol.
inline constexpr std::string_view textOpenKestrowOrRunKestrowConnect =
    "Open Велко VPN, or run velko connect to start it in the background.";
inline constexpr std::string_view textSignInFromKestrow = "Sign in from Велко VPN.";
inline constexpr std::string_view textCompleteSetupInKestrowAndApprove =
    "Complete setup in Велко VPN and approve the operating system prompt.";
inline constexpr std::string_view textUpdateKestrowFromSettingsBeforeConnecting =
    "Update Велко VPN from Settings before connecting.";
inline constexpr std::string_view textQueryKestrowOperationOperationidBeforeRetryingA =
    "Query velko operation <operationId> before retrying; a timeout does not cancel the operation.";
inline constexpr std::string_view textInspectKestrowDoctorJsonAndKestrow =
    "Inspect velko doctor --json and Велко VPN Settings.";

// Names and texts of the Windows edition.
inline constexpr std::string_view windowsClient = "velkovpn-windows";
inline constexpr std::string_view windowsService = "VelkoVPN";
inline constexpr std::string_view windowsUpdaterService = "VelkoVPNUpdater";
inline constexpr std::string_view windowsAdapter = "VelkoVPN";
inline constexpr std::string_view pipeName = "VelkoVPN.v1";
inline constexpr std::string_view windowsPipe = R"(\\.\pipe\VelkoVPN.v1)";
inline constexpr std::string_view textPipeKestrowV1 = windowsPipe;
inline constexpr std::string_view agentPipeName = "VelkoVPN.agent.v1";
inline constexpr std::string_view windowsAgentPipe = R"(\\.\pipe\VelkoVPN.agent.v1)";
inline constexpr std::string_view textPipeKestrowAgentV1Sid = R"(\\.\pipe\VelkoVPN.agent.v1.{sid})";
inline constexpr std::string_view textSoftwareKestrowAgent = R"(Software\VelkoVPN\Agent)";
inline constexpr std::string_view textAppdataLocalKestrowAgentCliJson = "AppData/Local/VelkoVPN/agent-cli.json";
inline constexpr std::string_view textTheKestrowServiceRequiresWindows10 =
    "The Велко VPN service requires Windows 10 or Windows 11.";

// Further texts.
inline constexpr std::string_view textKestrowRoutingService = "Велко VPN routing service";
inline constexpr std::string_view textKestrowProtectedNetworkRoutingAndSigned =
    "Велко VPN protected network routing and signed application updates.";
inline constexpr std::string_view textKestrowCredentials = "VelkoVPN credentials";
inline constexpr std::string_view textKestrowWireguard = "VelkoVPN WireGuard {}";
inline constexpr std::string_view textKestrowUpdateRecovery = "Велко VPN update recovery";
inline constexpr std::string_view textKestrowPrevious = ".VelkoVPN-previous";

}  // namespace Brand
}  // namespace Brisko
