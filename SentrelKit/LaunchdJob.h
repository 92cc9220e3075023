#pragma once
// Stops a launchd job and waits until launchd has forgotten it. The label is
// a domain target ("system/com.velkovpn.desktop.update") and goes to
// launchctl unchanged, as one argument. Synchronous: it blocks its thread for
// up to the time-out plus one command run.
#include <chrono>
#include <string>

namespace SentrelKit::LaunchdJob {

// Boots the job out (a failure is ignored: the job may be gone already),
// then asks launchd about it every 0.1 s. Returns as soon as "print" fails;
// throws Brisko::UpdateError(updateFailed) when the job is still known once
// the time-out has passed, although it may still be stopping then.
void stop(const std::string& label, std::chrono::milliseconds timeout);

}  // namespace SentrelKit::LaunchdJob
