// The entry of Wrenfield: checks who runs it and which home it sees, takes
// the cleanup road when the helper's removal job started it, and otherwise
// runs the window shell until the app quits.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "Brisko/HelperConnections.h"
#include "desktop/agent/IntegrationStatus.h"
#include "desktop/agent/SkillInstaller.h"
#include "desktop/app/HostEntry.h"
#include "desktop/app/Shell.h"
#include "desktop/app/Startup.h"
#include "desktop/diagnostics/runtime/Runtime.h"
#include "platform/PeerCredentials.h"

#ifdef WRENFIELD_TEST_HOOKS
#include "desktop/app/tests/TestHooks.h"
#endif

int main(int argc, char** argv) {
    // Signed code: no other process of its user may trace it or write its memory.
    platform::markNotDumpable();
    // libMorvik.so keeps its own line for helper connections; this code's
    // line keeps to the rest of the helper's share of this process.
    Brisko::HelperControlSocket::keepToShare(Brisko::HelperControlSocket::appShare);
    std::vector<std::string> arguments(argv, argv + argc);
    if (auto failure = wrenfield::startup::check_identity(arguments)) {
        std::cerr << *failure << "\n";
        return wrenfield::startup::start_failure;
    }
    if (wrenfield::startup::is_cleanup_mode(arguments)) {
        // From here on the journal records, and its crash hook is in place.
        // The window shell starts it itself once it knows that this process
        // is the app's one instance: a launch that hands over records nothing.
        pindle::runtime::start();
        // The host runs the main loop itself until the cleanup ends.
        const int code = morvik_cleanup_after_trash();
        if (code != 0) return code;
        // Only what points into the app at its standard place is the app's.
        if (const auto home = kestrow_agent::install::home(); home.ok())
            kestrow_agent::install::remove_owned_integrations(*home.value, wrenfield::startup::trashed_tool_path);
        return 0;
    }
#ifdef WRENFIELD_TEST_HOOKS
    wrenfield::testing::install_test_hooks(wrenfield::Shell::shared());
#endif
    return wrenfield::Shell::shared().run(arguments);
}
