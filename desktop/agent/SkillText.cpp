/*
 * Defines the two texts as constants over string literals, so they need no allocation and are
 * ready before any dynamic initialization runs. Nothing is substituted into them: whatever differs
 * between machines, such as the path of the tool, has to stay outside, which is why the skill
 * sends its reader to command.txt. Including the header matters here, because a const at namespace
 * scope is otherwise local to its file and the extern declaration is what makes these two visible
 * to the linker. Both contain Cyrillic letters, so the source must be read and compiled as UTF-8.
 */
#include "desktop/agent/SkillText.h"

namespace kestrow_agent::install {

// The compiler joins the adjacent literals into one YAML document, so each line needs its own \n;
// without one, two keys would run together. The two leading spaces nest the three keys under
// "interface" and must stay spaces, since YAML forbids tabs as indentation. The escaped quotes
// reach the file as plain quotes around each value. The $velkovpn in the prompt has to match the
// "name" at the top of skill_text, so a rename must touch both.
const std::string_view agent_interface_text =
    "interface:\n"
    "  display_name: \"Велко VPN\"\n"
    "  short_description: \"Control the local Велко VPN app from Codex or Claude\"\n"
    "  default_prompt: \"Use $velkovpn to inspect and manage my local VPN connection.\"\n";

// The raw literal ends only at the closing parenthesis followed by md and a quote, so quotes,
// backticks and parentheses stand unescaped. The first --- follows the opening parenthesis
// directly because front matter must begin on the first line; a line break there would push it
// down. Several facts repeat code and must change with it: schema version 3 is protocol_version,
// the example waits of 30 and 10 seconds lie within the 1 to 120 that requests allow, and
// command.txt is a file name the installer also uses when it removes the folder.
const std::string_view skill_text = R"md(---
name: velkovpn
description: Inspect and control the local Велко VPN app on macOS or Windows: connecting, disconnecting, global split routing, Sites without VPN, Apps without VPN and bounded connection diagnostics. Use it for Велко VPN requests in Codex or Claude Code, including local Code sessions in Claude Desktop.
---

# Велко VPN

Use the standalone `velko` command-line tool that comes with the installed Велко VPN app. It controls the same local user's connection and settings as the app's own interface.

## Find the executable

Read `command.txt` beside this skill file: it holds the absolute path of the installed `velko` tool. Otherwise try `velko capabilities --json` (`velko.exe` in Windows shells). When the search path is stale, use the tool inside the installed app bundle in `/Applications` or in `$HOME/Applications`, or on Windows the program-files installation from PowerShell, Git Bash or, through interop, WSL (never a Linux build). Quote paths as shell arguments.

Do not use `brask`, `sudo` or raw helper or service commands. When there is no executable, ask the user to install or open the Велко VPN app. This skill needs a shell on the machine that runs the app: cloud sessions and chat products without host command access cannot control the VPN by loading it.

## Inspect, act, verify

1. Read `velko capabilities --json` and `velko status --json`. Check `schemaVersion` (3), `appRunning`, `desiredConnected` and `network.connected`. A status from the helper alone cannot report the app's desired state or its routing setting.
2. Stay within the user's task and scope. A request to test, debug or fix a client authorises the bounded connect, disconnect, reconnect and recovery operations needed to verify it, without asking again; inspect the starting state first and restore temporary connection and preference changes afterwards. A passive status or website check alone authorises no network change. Other devices, unrelated settings and competing VPNs stay untouched unless they are part of the task.
3. Use JSON output and bounded waits:

   ```sh
   velko connect --wait 30 --json
   velko disconnect --wait 10 --json
   ```

   `connect` and `disconnect` ensure a state rather than toggle it, and `connect` can start the app in the background. `velko routing on|off --json` switches global split routing; `countryRouting` is the setting, `appliedCountryRouting` what the tunnel applies now, `routingPending` a change still on its way, and `countryRanges` the month of the BY/RU address data (YYYY-MM). BY/RU IPv6 is refused while routing is on. `velko apps list`, `velko apps add PATH` and `velko apps remove PATH` keep apps outside the VPN; system apps are refused with `systemAppNotAllowed` and Велко VPN itself with `ownAppNotAllowed`. `velko sites list`, `velko sites add URL`, `velko sites remove URL`, `velko sites managed on|off`, `velko sites check URL` and `velko sites open URL` keep sites outside the VPN; they need global routing on, a connection and the routing applied, and otherwise answer `splitRoutingDisabled`. Never switch routing on silently to make them succeed.
4. Verify the returned state after every change. `operation_pending`, `transport_timeout` and `transport_uncertain` mean the operation may still run: query `velko operation <operationId> --json` instead of repeating the change. Reusing `--request-id <operationId>` for the same command returns its result while the app process keeps it. After `operation_unknown`, inspect the state first. `state_changed` means another edit won.

## Diagnose without changing the connection

```sh
velko doctor --json
velko usage --seconds 10 --json
velko egress --expect-ip ADDRESS --json
```

The expected gateway address must come from the user or the current configuration, never from memory. `egress` verifies one bounded HTTPS request only. Routing counters include directly routed traffic. `doctor` inspects and never repairs. `login_required`, `setup_required` and `update_required` send the user to the app: do not read credentials, bypass administrator approval, install a helper or disconnect a competing VPN. Exit codes: 0 success; 1 not ready, not verified or failed; 2 invalid arguments; 3 pending. JSON is on standard output, and success is never inferred from the process ending.

## Skill installation

The app's Settings → Agents and the commands `velko skill install codex --json`, `velko skill install claude --json`, `velko skill status claude --json` and `velko skill remove claude --json` install this same skill for the current user. The claude target covers Claude Code and local Code sessions in Claude Desktop. To install by hand, copy this folder to `~/.agents/skills/velkovpn` (Codex) or `~/.claude/skills/velkovpn` (Claude Code). Restart the agent session when discovery or the search path is stale. Keep skills that were installed or edited independently when the app reports a conflict.

The Велко VPN desktop app uses its routing engine only while connected. The retired `filtering` and `bypass` commands return `unsupported_command`. Protocol version 3 needs a matching app and `velko` tool.
)md";

}  // namespace kestrow_agent::install
