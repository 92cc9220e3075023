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
//
// Serving, it starts an X display of its own (Xvfb) unless DISPLAY is set
// and shows one window, so a sign-in has a window to anchor to. Every URL
// the browser leaves in HOME/callbacks is handed to the library as the app
// hands it its scheme's URLs: {"operation":"receiveURL","url":...}. The
// browser trusts the CA file that VELKO_SERVICE_CA_FILE names and records
// each fetch in HOME/browser.log.
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using Entry = void (*)(const std::uint8_t*, std::intptr_t, void (*)(const char*, void*), void*);

Entry request = nullptr;
GMainLoop* loop = nullptr;
pid_t display = -1;
std::string input;

std::filesystem::path home() {
    const char* value = std::getenv("HOME");
    return value ? value : "/nonexistent";
}

void printAnswer(const char* answer, void*) { std::cout << answer << std::endl; }

void logAnswer(const char* answer, void*) { std::cerr << "receiveURL: " << answer << std::endl; }

void send(const std::string& text, void (*reply)(const char*, void*)) {
    request(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::intptr_t>(text.size()), reply,
            nullptr);
}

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
        if (!line.empty()) send(line, printAnswer);
    }
    return G_SOURCE_CONTINUE;
}

// The callbacks the browser left, in the order of their names.
gboolean deliverCallbacks(gpointer) {
    const auto folder = home() / "callbacks";
    std::error_code error;
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.path().extension() == ".url") found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    for (const auto& file : found) {
        std::ifstream in(file);
        std::string url;
        std::getline(in, url);
        std::filesystem::remove(file, error);
        send(nlohmann::json{{"operation", "receiveURL"}, {"url", url}}.dump(), logAnswer);
    }
    return G_SOURCE_CONTINUE;
}

bool startDisplay() {
    if (std::getenv("DISPLAY")) return true;
    int fds[2];
    if (::pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"/usr/bin/Xvfb", "-displayfd", "3",   "-screen", "0",
                          "640x480x24",    "-nolisten",  "tcp", nullptr};
    const int status = ::posix_spawn(&display, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (status != 0) {
        display = -1;
        ::close(fds[0]);
        return false;
    }
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) return false;
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
}

void stopDisplay() {
    if (display <= 0) return;
    ::kill(display, SIGTERM);
    ::waitpid(display, nullptr, 0);
    display = -1;
}

int serve(const char* library) {
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    if (!startDisplay() || gtk_init_check(nullptr, nullptr) == FALSE) {
        std::cerr << "morvik-test-host: no display" << std::endl;
        stopDisplay();
        return 3;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "VelkoVPN");
    gtk_widget_show(window);
    void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) request = reinterpret_cast<Entry>(::dlsym(handle, "morvik_request"));
    if (request == nullptr) {
        std::cerr << "morvik-test-host: " << (handle ? "no morvik_request" : ::dlerror()) << std::endl;
        stopDisplay();
        return 2;
    }
    loop = g_main_loop_new(nullptr, FALSE);
    GIOChannel* channel = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), readInput, nullptr);
    g_timeout_add(50, deliverCallbacks, nullptr);
    std::cout << "ready" << std::endl;
    g_main_loop_run(loop);
    // The library's threads outlive the loop; leave without unloading it.
    stopDisplay();
    std::cout.flush();
    std::_Exit(0);
}

std::size_t keepHeader(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

int browse(const std::string& url) {
    std::ofstream log(home() / "browser.log", std::ios::app);
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return 1;
    std::string headers;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, keepHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
    if (const char* ca = std::getenv("VELKO_SERVICE_CA_FILE")) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    const std::string target = location ? location : "";
    curl_easy_cleanup(curl);
    log << nlohmann::json{{"url", url}, {"status", status}, {"curl", static_cast<int>(result)}, {"location", target}}
               .dump()
        << std::endl;
    if (result != CURLE_OK || status != 302 || target.empty()) return 1;
    const auto folder = home() / "callbacks";
    std::filesystem::create_directories(folder);
    const auto name = std::to_string(::time(nullptr)) + "-" + std::to_string(::getpid());
    const auto partial = folder / (name + ".part");
    std::ofstream(partial) << target << "\n";
    std::filesystem::rename(partial, folder / (name + ".url"));
    return 0;
}

// Reads exactly `length` bytes within 30 s.
bool readAll(int fd, char* data, std::size_t length) {
    std::size_t got = 0;
    while (got < length) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 30'000) <= 0) return false;
        const ssize_t n = ::read(fd, data + got, length - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

int exchange(const std::string& path, const std::string& body) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) return 1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
    const auto size = static_cast<std::uint32_t>(body.size());
    std::string frame = {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                         static_cast<char>(size)};
    frame += body;
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return 1;
    unsigned char header[4];
    if (!readAll(fd, reinterpret_cast<char*>(header), 4)) return 1;
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | header[3];
    if (length == 0 || length > (1u << 20)) return 1;
    std::string reply(length, '\0');
    if (!readAll(fd, reply.data(), length)) return 1;
    ::close(fd);
    std::cout << reply << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--browse") return browse(argv[2]);
    if (argc == 4 && std::string(argv[1]) == "--helper") return exchange(argv[2], argv[3]);
    if (argc == 2 && argv[1][0] != '-') return serve(argv[1]);
    std::cerr << "usage: morvik-test-host LIBRARY | morvik-test-host --browse URL" << std::endl;
    return 64;
}
