#pragma once
// The diagnostic sources that ask the system: each runs its tools through
// capture() and returns the capture record, with "data" replaced by a small
// object where raw output could carry credentials, paths or free text
// ("proxy", "environment", "firewall", "signing", "service"). The readers of
// tool output are pure functions, kept apart so they can be fuzzed; they
// keep only allow-listed keys and values and never throw.
//
// The tools are macOS's (scutil, socketfilterfw, launchctl, sw_vers,
// sysctl, codesign, ...); where one is missing, as on a plain Linux machine,
// its source reads "notFound", which counts as complete.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pindle::sources {

// A plain source: the tool's output as captured.
nlohmann::json plain(std::string_view program, const std::vector<std::string>& arguments);

// "scutil --proxy" reduced to the proxy keys; the data is null when the
// tool gave no output.
nlohmann::json proxy();
nlohmann::json reduce_proxy(std::string_view output);

// sw_vers, sysctl's translation flag, the build's architecture and version.
nlohmann::json collect_environment();

// The application firewall's global state, stealth mode and block-all state.
nlohmann::json firewall();

// Whether codesign verifies the running executable.
nlohmann::json signing();

// "launchctl print" of one job, reduced to its state, pid, last exit code
// and runs; and the "service" source over the helper's and the setup
// service's jobs.
nlohmann::json launchd_state(std::string_view target);
nlohmann::json launchd_facts(std::string_view output);
nlohmann::json service();

}  // namespace pindle::sources
