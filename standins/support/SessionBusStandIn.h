#pragma once
// What the desktop's D-Bus stand-ins share: owning one well-known name on
// the session bus (DBUS_SESSION_BUS_ADDRESS), serving one interface at one
// object path, and running until told to end.
//
// Used from main only, once per process. Failure: a bus that cannot be
// reached or a name another process holds ends the serving (the name is
// never queued for); an introspection text that does not parse is a fault
// of the stand-in and aborts.
#include <gio/gio.h>

namespace velko_standins {

// Owns `name`, serves the first interface of `introspection` at `path`
// through `onCall`, writes "owned" and a line feed to standard output once
// the name is its own, and returns 0 on SIGTERM or when the name is lost.
int serveOnSessionBus(const char* name, const char* path, const char* introspection,
                      GDBusInterfaceMethodCallFunc onCall);

}  // namespace velko_standins
