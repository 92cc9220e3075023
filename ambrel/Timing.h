#pragma once
// When the host acts on its own: reconnect and update-check back-off,
// account refresh and whether a tunnel should be held up.
#include <cstdint>

namespace ambrel::timing {

// Twice the previous delay, within 2 to 60 seconds.
std::uint64_t nextRetryDelay(std::uint64_t previousSeconds) noexcept;

// Seconds until the next update check after `failures` failed checks in a row.
std::uint64_t updateCheckRetryDelay(std::uint32_t failures) noexcept;

// Whether the account must be fetched again; a lastCheck of 0 means never.
bool accountRefreshDue(std::uint64_t now, std::uint64_t lastCheck) noexcept;

bool wantsConnection(bool signedIn, bool keepConnected, bool desiredConnected, bool resumeAfterUpdate) noexcept;

}  // namespace ambrel::timing
