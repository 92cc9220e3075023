// The local demo's driver of the host library: loads libMorvik.so with
// dlopen, as the app does, and drives it only through its C entry on a GLib
// main loop, printing the phases a user would see:
//
//   morvik-demo [--polls N] [--keep-connected] LIBRARY
//       status, signIn, connect, N status polls (default 5) 2 s apart, then
//       disconnect (unless --keep-connected). Exit 0 when every step
//       answered without an error, 1 otherwise, 2 when the library does not
//       load, 3 without a display.
//   morvik-demo --browse URL
//       the demo's browser: fetches URL without following redirects and
//       leaves the Location of a 302 in HOME/callbacks, which the running
//       driver hands to the library as the app hands it its scheme's URLs.
//   morvik-demo --install-browser
//       makes --browse HOME's default https handler (a .desktop entry and
//       mimeapps.list under HOME): only for a demo HOME of its own.
//
// Sign-in anchors to a window, so the driver shows one: it needs DISPLAY
// (xvfb-run gives one). The browser trusts the CA file VELKO_SERVICE_CA_FILE
// names. The service origins, the system root and the keyring are the
// caller's environment, as for the app.
#include <gtk/gtk.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Morvik/tests/host/HostDriver.h"

namespace {

using namespace Morvik::testing;
using nlohmann::json;

GMainLoop* loop = nullptr;
std::vector<json> steps;
std::size_t next = 0;
bool failed = false;

void runNext();

void printPhase(const char* answer, void*) {
    const auto& step = steps[next - 1];
    auto state = json::parse(answer, nullptr, false);
    std::string line = step.value("operation", "?") + ": ";
    if (state.is_discarded() || !state.is_object()) {
        line += "no state";
        failed = true;
    } else {
        line += state.value("phase", "?");
        if (state.contains("username") && state["username"].is_string())
            line += " as " + state["username"].get<std::string>();
        if (state.value("statisticsAvailable", false)) {
            line += ", received " + std::to_string(state.value("receivedBytes", 0LL)) + " B, sent " +
                    std::to_string(state.value("sentBytes", 0LL)) + " B";
        }
        if (state.contains("error") && state["error"].is_string()) {
            line += " (error: " + state["error"].get<std::string>() + ")";
            failed = true;
        }
    }
    std::cout << line << std::endl;
    if (step.value("operation", "") == "signIn" && failed) {
        g_main_loop_quit(loop);
        return;
    }
    g_timeout_add(
        step.value("operation", "") == "status" ? 2000 : 0,
        [](gpointer) {
            runNext();
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

void runNext() {
    if (next == steps.size()) {
        g_main_loop_quit(loop);
        return;
    }
    const auto& step = steps[next++];
    if (step.value("operation", "") == "signIn") std::cout << "signIn: the browser opens the sign-in page" << std::endl;
    sendToHost(step.dump(), printPhase);
}

void ignoreAnswer(const char*, void*) {}

gboolean deliverEveryCallback(gpointer) {
    deliverCallbacks(ignoreAnswer);
    return G_SOURCE_CONTINUE;
}

int drive(const char* library, int polls, bool keepConnected) {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        std::cerr << "morvik-demo: no display (run it under xvfb-run)" << std::endl;
        return 3;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "VelkoVPN demo");
    gtk_widget_show(window);
    if (std::string reason; !loadHostLibrary(library, reason)) {
        std::cerr << "morvik-demo: " << (reason.empty() ? "no morvik_request in the library" : reason) << std::endl;
        return 2;
    }
    steps = {{{"operation", "status"}}, {{"operation", "signIn"}}, {{"operation", "connect"}}};
    for (int i = 0; i < polls; ++i) steps.push_back({{"operation", "status"}});
    if (!keepConnected) steps.push_back({{"operation", "disconnect"}});
    loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add(50, deliverEveryCallback, nullptr);
    runNext();
    g_main_loop_run(loop);
    // The library's threads outlive the loop; leave without unloading it.
    std::cout.flush();
    std::_Exit(failed ? 1 : 0);
}

int browse(const std::string& url) {
    const BrowserFetch fetch = fetchWithoutRedirects(url);
    if (!fetch.redirected()) {
        std::cerr << "morvik-demo: the sign-in page answered " << fetch.status << std::endl;
        return 1;
    }
    leaveCallback(fetch.location);
    return 0;
}

int installBrowser(const char* self) {
    char resolved[PATH_MAX];
    if (::realpath(self, resolved) == nullptr) return 1;
    std::filesystem::create_directories(driverHome() / ".local/share/applications");
    std::filesystem::create_directories(driverHome() / ".config");
    std::ofstream(driverHome() / ".local/share/applications/velko-demo-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=VelkoVPN demo browser\nExec=" << resolved
        << " --browse %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n";
    std::ofstream(driverHome() / ".config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=velko-demo-browser.desktop\n";
    return 0;
}

int usage() {
    std::cerr << "usage: morvik-demo [--polls N] [--keep-connected] LIBRARY\n"
                 "       morvik-demo --browse URL\n"
                 "       morvik-demo --install-browser"
              << std::endl;
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    // Signed code: no other process of its user may trace it or write its memory.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    if (argc == 3 && std::string(argv[1]) == "--browse") return browse(argv[2]);
    if (argc == 2 && std::string(argv[1]) == "--install-browser") return installBrowser(argv[0]);
    int polls = 5;
    bool keepConnected = false;
    int i = 1;
    for (; i < argc - 1; ++i) {
        const std::string option = argv[i];
        if (option == "--polls" && i + 1 < argc - 1) {
            polls = std::atoi(argv[++i]);
            if (polls < 0 || polls > 1000) return usage();
        } else if (option == "--keep-connected") {
            keepConnected = true;
        } else {
            return usage();
        }
    }
    if (i != argc - 1 || argv[i][0] == '-') return usage();
    return drive(argv[i], polls, keepConnected);
}
