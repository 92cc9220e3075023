// The app's side of the host library for the end-to-end tests: a process
// signed as the app that loads the real libMorvik.so with dlopen, as the app
// does, and drives it only through its C entry on a GLib main loop.
//
//   morvik-test-host LIBRARY          serve: each line on standard input is
//                                     one request; each answer is one line
//                                     on standard output, in answer order.
//                                     End of input ends the process.
//   morvik-test-host --browse URL     the browser: fetch URL without
//                                     following redirects and leave the
//                                     Location of a 302 in HOME/callbacks.
//   morvik-test-host --helper SOCKET JSON
//                                     one exchange with the helper as the
//                                     app: prints the reply body (exit 0),
//                                     exit 1 when refused or closed.
//   morvik-test-host                  opened as the system opens the app
//                                     (the update's worker): connects to
//                                     the test at VELKO_TEST_HOST_ATTACH,
//                                     reads one line, the JSON array of the
//                                     command to become, and runs it with
//                                     that connection as its input and
//                                     output. The test listens as root; a
//                                     listener of any other user is refused.
//
// Serving, it starts an X display of its own (Xvfb) unless DISPLAY is set
// and shows one window, so a sign-in has a window to anchor to. Every URL
// the browser leaves in HOME/callbacks is handed to the library as the app
// hands it its scheme's URLs: {"operation":"receiveURL","url":...}. The
// browser trusts the CA file that VELKO_SERVICE_CA_FILE names and records
// each fetch in HOME/browser.log.
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Morvik/tests/host/HostDriver.h"

namespace {

using namespace Morvik::testing;

GMainLoop* loop = nullptr;
pid_t display = -1;
std::string input;

void printAnswer(const char* answer, void*) { std::cout << answer << std::endl; }

void logAnswer(const char* answer, void*) { std::cerr << "receiveURL: " << answer << std::endl; }

gboolean readInput(GIOChannel* channel, GIOCondition, gpointer) {
    char buffer[4096];
    const ssize_t got = ::read(g_io_channel_unix_get_fd(channel), buffer, sizeof buffer);
    if (got <= 0) {
        g_main_loop_quit(loop);
        return G_SOURCE_REMOVE;
    }
    input.append(buffer, static_cast<std::size_t>(got));
    for (auto end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
        const std::string line = input.substr(0, end);
        input.erase(0, end + 1);
        if (!line.empty()) sendToHost(line, printAnswer);
    }
    return G_SOURCE_CONTINUE;
}

gboolean deliverEveryCallback(gpointer) {
    deliverCallbacks(logAnswer);
    return G_SOURCE_CONTINUE;
}

bool ensureDisplay() {
    if (std::getenv("DISPLAY")) return true;
    const std::string number = startDisplay(display);
    if (number.empty()) return false;
    ::setenv("DISPLAY", number.c_str(), 1);
    return true;
}

int serve(const char* library) {
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    if (!ensureDisplay() || gtk_init_check(nullptr, nullptr) == FALSE) {
        std::cerr << "morvik-test-host: no display" << std::endl;
        stopDisplay(display);
        return 3;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "VelkoVPN");
    gtk_widget_show(window);
    if (std::string reason; !loadHostLibrary(library, reason)) {
        std::cerr << "morvik-test-host: " << (reason.empty() ? "no morvik_request" : reason) << std::endl;
        stopDisplay(display);
        return 2;
    }
    loop = g_main_loop_new(nullptr, FALSE);
    GIOChannel* channel = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), readInput, nullptr);
    g_timeout_add(50, deliverEveryCallback, nullptr);
    std::cout << "ready" << std::endl;
    g_main_loop_run(loop);
    // The library's threads outlive the loop; leave without unloading it.
    stopDisplay(display);
    std::cout.flush();
    std::_Exit(0);
}

int browse(const std::string& url) {
    const BrowserFetch fetch = fetchWithoutRedirects(url);
    std::ofstream(driverHome() / "browser.log", std::ios::app)
        << nlohmann::json{{"url", url}, {"status", fetch.status}, {"curl", fetch.curl}, {"location", fetch.location}}
               .dump()
        << std::endl;
    if (!fetch.redirected()) return 1;
    leaveCallback(fetch.location);
    return 0;
}

int exchange(const std::string& path, const std::string& body) {
    const auto reply = exchangeWithHelper(path, body);
    if (!reply) return 1;
    std::cout << *reply << std::endl;
    return 0;
}

// The system opens the app with no arguments, no terminal and an
// environment of its own; the test that waits for it gives it the serving
// command line the test runs hosts with.
int attach() {
    const char* path = std::getenv("VELKO_TEST_HOST_ATTACH");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path == nullptr || std::strlen(path) >= sizeof address.sun_path) return 64;
    std::memcpy(address.sun_path, path, std::strlen(path) + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != 0) return 1;
    std::string line;
    char c;
    while (line.size() < 65'536) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 30'000) <= 0 || ::read(fd, &c, 1) != 1) return 1;
        if (c == '\n') break;
        line.push_back(c);
    }
    const auto command = nlohmann::json::parse(line, nullptr, false);
    if (!command.is_array() || command.empty()) return 1;
    std::vector<std::string> words;
    for (const auto& word : command) {
        if (!word.is_string()) return 1;
        words.push_back(word.get<std::string>());
    }
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (::dup2(fd, STDIN_FILENO) < 0 || ::dup2(fd, STDOUT_FILENO) < 0) return 1;
    ::close(fd);
    ::execv(argv[0], argv.data());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Signed code: no other process of its user may trace it or write its memory.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    if (argc == 3 && std::string(argv[1]) == "--browse") return browse(argv[2]);
    if (argc == 4 && std::string(argv[1]) == "--helper") return exchange(argv[2], argv[3]);
    if (argc == 2 && argv[1][0] != '-') return serve(argv[1]);
    if (argc == 1) return attach();
    std::cerr << "usage: morvik-test-host LIBRARY | morvik-test-host --browse URL" << std::endl;
    return 64;
}
