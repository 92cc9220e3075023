#pragma once
// Asks the system to restart the computer: logind's reboot through
// "systemctl reboot", which polkit allows the active local session (or asks
// it). The request is handed over and not followed: whether the machine then
// restarts, or a program inhibits it, is not reported.
//
// Thread safety: blocks the calling thread for at most 120 s.
namespace platform {

// False when the request could not be handed over.
bool requestReboot();

}  // namespace platform
