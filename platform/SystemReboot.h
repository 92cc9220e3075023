#pragma once
// Asks for the computer's restart the way the desktop's own end-session
// dialog does, never by rebooting at once:
//
// - the session manager on the session bus, first that answers: GNOME's
//   (also Cinnamon's, MATE's, Budgie's) org.gnome.SessionManager.Reboot,
//   Plasma's org.kde.LogoutPrompt.promptReboot, older KDE's
//   org.kde.KSMServerInterface.logout(confirm, reboot, interactive). Each
//   shows the user its own dialog, where the restart may be cancelled, and
//   asks the session's apps to save and quit.
// - without one, logind on the system bus: `confirm` is asked first (the
//   app's own question) with the programs that hold a blocking shutdown
//   lock; only with no such lock and a yes does the request go out, as
//   RebootWithFlags with the flag that makes logind honour its inhibitors
//   for every caller (Reboot(interactive) on a logind without it). Inhibitors
//   are never ignored.
//
// The request is handed over and not followed: whether the machine then
// restarts, or the user cancels in the session's dialog, is not reported.
// The buses come from DBUS_SESSION_BUS_ADDRESS (else the user's
// XDG_RUNTIME_DIR/bus) and DBUS_SYSTEM_BUS_ADDRESS (else the system's
// socket); a private connection is opened for each request.
//
// Thread safety: any thread; blocks it for each bus call at most 120 s and
// for as long as `confirm` takes, which is called on the calling thread.
#include <functional>
#include <string>
#include <vector>

namespace platform {

// A program holding a blocking lock on shutdown, as logind lists it: who
// and why, as the program named them (outside text, at most 200 bytes
// each, as UTF-8).
struct RebootBlocker {
    std::string who;
    std::string why;
};

enum class RebootOutcome {
    sessionAsked,  // the session manager took the request and asks the user
    logindAsked,   // confirmed, and logind took the request
    declined,      // the user said no, or a program holds the restart
    failed,        // nothing could take the request
};

// Answers whether the restart should go ahead; with blockers it only tells
// the user (the restart does not go ahead, whatever it answers).
using RebootConfirmation = std::function<bool(const std::vector<RebootBlocker>& blockers)>;

RebootOutcome requestReboot(const RebootConfirmation& confirm);

}  // namespace platform
