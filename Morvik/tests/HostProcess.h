#pragma once
// The host library in a process of its own, as the helper's owner sees it:
// morvik-test-host (signed as the app) run as uid 501 through setpriv, with
// its own HOME, a session bus and an unlocked gnome-keyring of its own (the
// Secret Service is per user), an X display (Xvfb, run as root), and the real
// libMorvik.so loaded with dlopen. The test sends one request document per
// line and reads each answer; HOME's browser entry makes the desktop's URL
// opener run the host's browser, which fetches the authorization page and
// hands the redirect back as the app would, through the URL request.
//
// A host the system opens (the update's worker opens the installed app
// after its swap and after its roll-back) is taken over through an Opening:
// the app, run without arguments, connects to the test's socket and becomes
// the same serving command, on that connection.
//
// Made and used on the test's thread; ends its process group (the bus, the
// keyring, the display and the host) when it goes. ask() and helper() wait
// at most their limit and report a missing answer as an empty document.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "Brisko/Brand.h"
#include "Morvik/AppPreferences.h"
#include "Morvik/tests/host/HostDriver.h"
#include "platform/UserDefaults.h"

extern char** environ;

namespace Morvik::testing {

class HostProcess {
public:
    static constexpr uid_t owner = 501;

    struct Options {
        std::filesystem::path executable;  // morvik-test-host
        std::filesystem::path library;     // libMorvik.so
        std::filesystem::path home;        // made, owned by 501
        // NAME=value entries besides HOME and the platform's own.
        std::vector<std::string> environment;
        // The host says "ready" first; a program that does not (the demo
        // driver) is read with lines().
        bool awaitReady = true;
        // The executable already lies in an app's bundle (the installed
        // app): it runs where it is.
        bool inPlace = false;
        // Its standard error, in the folder above HOME.
        std::string logName = "host.err";
    };

    // The socket where an app the system opens finds the test: its path
    // reaches the app as VELKO_TEST_HOST_ATTACH (setting()), through the
    // settings the system passes on. Listens until it goes.
    class Opening {
    public:
        explicit Opening(std::filesystem::path socket) : path_(std::move(socket)) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const auto text = path_.string();
            if (text.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
            std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
            std::filesystem::remove(path_);
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(fd_, 4) != 0)
                throw std::runtime_error("cannot listen at " + text);
            ::chown(path_.c_str(), owner, owner);
            ::chmod(path_.c_str(), 0600);
        }
        ~Opening() {
            if (fd_ >= 0) ::close(fd_);
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
        Opening(const Opening&) = delete;
        Opening& operator=(const Opening&) = delete;

        std::string setting() const { return "VELKO_TEST_HOST_ATTACH=" + path_.string(); }
        // The next connection of an owner's process within the limit (its
        // descriptor and process), else -1.
        std::pair<int, pid_t> accept(std::chrono::seconds limit) {
            const auto end = std::chrono::steady_clock::now() + limit;
            for (;;) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
                pollfd ready{fd_, POLLIN, 0};
                if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return {-1, -1};
                const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) continue;
                ucred peer{};
                socklen_t size = sizeof peer;
                if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == owner)
                    return {connection, peer.pid};
                ::close(connection);
            }
        }

    private:
        std::filesystem::path path_;
        int fd_ = -1;
    };

    // The user's folders, the browser entry and its mime default, owned by
    // the owner. Call before start(); the test may seed HOME between.
    static void prepareHome(const Options& options) {
        namespace fs = std::filesystem;
        const auto& home = options.home;
        fs::create_directories(home / ".local/share/applications");
        fs::create_directories(home / ".config");
        fs::create_directories(home / "run");
        fs::create_directories(home / "tmp");
        std::ofstream(home / ".local/share/applications/velko-test-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Browser\nExec=" << options.executable.string()
            << " --browse %u\nMimeType=x-scheme-handler/https;\n";
        std::ofstream(home / ".config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=velko-test-browser.desktop\n";
        // The bus, the keyring and the library look the user up: a user
        // database of the test's own names the owner with this HOME.
        const auto world = home.parent_path();
        std::ofstream(world / "passwd") << "root:x:0:0:root:/root:/bin/sh\nanna:x:501:501:Anna:" << home.string()
                                        << ":/bin/sh\n";
        std::ofstream(world / "group") << "root:x:0:\nanna:x:501:\n";
        ::chmod((world / "passwd").c_str(), 0644);
        ::chmod((world / "group").c_str(), 0644);
        // The bus listens in the owner's own runtime folder.
        std::ifstream in("/usr/share/dbus-1/session.conf");
        std::string config(std::istreambuf_iterator<char>(in), {});
        const std::string listen = "<listen>unix:tmpdir=/tmp</listen>";
        if (auto at = config.find(listen); at != std::string::npos)
            config.replace(at, listen.size(), "<listen>unix:dir=" + (home / "run").string() + "</listen>");
        std::ofstream(world / "session.conf") << config;
        ::chmod((world / "session.conf").c_str(), 0644);
        giveToOwner(home);
    }
    // The home of an owner whose set-up is done, as the install leaves it
    // for the app's first start: prepared, then handed to the owner.
    static void prepareSetUpHome(const Options& options) {
        prepareHome(options);
        auto preferences = Morvik::AppPreferences::defaults();
        preferences.setupComplete = true;
        platform::UserDefaults store(options.home, std::string(Brisko::Brand::bundleId));
        preferences.save(store);
        giveToOwner(options.home);
    }
    // The app's preferences as the host last saved them in that home (an
    // empty object when it saved none).
    static nlohmann::json savedPreferences(const std::filesystem::path& home) {
        platform::UserDefaults store(home, std::string(Brisko::Brand::bundleId));
        auto value = store.value(Morvik::AppPreferences::storageKey);
        if (!value) return nlohmann::json::object();
        const auto& data = std::get<platform::UserDefaults::Data>(*value);
        return nlohmann::json::parse(data.begin(), data.end());
    }
    static void giveToOwner(const std::filesystem::path& folder) {
        ::chown(folder.c_str(), owner, owner);
        ::chmod(folder.c_str(), 0700);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            ::lchown(entry.path().c_str(), owner, owner);
        ::chmod((folder / "run").c_str(), 0700);
    }

    // The library takes the folder three levels above its executable for
    // the app's bundle and compares the helper that bundle carries with the
    // installed one: the program runs from a bundle of its own that carries
    // the installed helper, as the installed app would.
    static std::filesystem::path bundled(const std::filesystem::path& program, const std::filesystem::path& world) {
        namespace fs = std::filesystem;
        const auto bundle = world / (program.filename().string() + ".app");
        const auto helper = bundle / "Contents/Resources/Helper";
        const auto copy = bundle / "Contents/MacOS" / program.filename();
        fs::create_directories(copy.parent_path());
        fs::create_directories(helper);
        fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
        const fs::path signature = program.string() + ".sig";
        if (fs::exists(signature))
            fs::copy_file(signature, copy.string() + ".sig", fs::copy_options::overwrite_existing);
        for (const char* name : {"Sentrel", "vpn-plovek"}) {
            fs::remove(helper / name);
            fs::create_symlink(fs::canonical(Brisko::Brand::helperInstall() / name), helper / name);
        }
        for (auto folder = copy.parent_path(); folder != world; folder = folder.parent_path())
            ::chmod(folder.c_str(), 0755);
        return copy;
    }

    explicit HostProcess(Options options) : options_(std::move(options)) {
        if (!options_.inPlace) options_.executable = bundled(options_.executable, options_.home.parent_path());
        std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=501", "--regid=501", "--clear-groups"};
        const auto serving = serveCommand();
        args.insert(args.end(), serving.begin(), serving.end());
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorLog().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (spawned != 0) {
            pid_ = -1;
            throw std::runtime_error("the host did not start");
        }
        if (options_.awaitReady && line(std::chrono::seconds(60)) != "ready")
            throw std::runtime_error("the host did not start: " + log());
    }

    // The app the system opened, taken over at `opening` within `limit`:
    // `options.executable` is the program the system runs (in its bundle).
    // Throws when none came, or it did not say "ready".
    HostProcess(Options options, Opening& opening, std::chrono::seconds limit)
        : options_(std::move(options)), opened_(true) {
        options_.inPlace = true;
        auto [connection, pid] = opening.accept(limit);
        if (connection < 0) throw std::runtime_error("no app was opened");
        pid_ = pid;
        input_ = connection;
        output_ = ::dup(connection);
        try {
            // Already the owner, and without the privilege to drop groups.
            std::ofstream(errorLog(), std::ios::trunc).flush();
            ::chown(errorLog().c_str(), owner, owner);
            const std::string quoted = errorLog().string();
            std::vector<std::string> args = {"/bin/sh", "-c", "exec \"$@\" 2>>'" + quoted + "'", "sh"};
            const auto serving = serveCommand();
            args.insert(args.end(), serving.begin(), serving.end());
            const std::string text = nlohmann::json(args).dump() + "\n";
            if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
                line(std::chrono::seconds(60)) != "ready")
                throw std::runtime_error("the opened app did not start: " + log());
        } catch (...) {
            // No destructor runs for a constructor that throws.
            stop();
            throw;
        }
    }
    ~HostProcess() { stop(); }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // One request; its answer (an empty object when none came in time).
    nlohmann::json ask(const nlohmann::json& request, std::chrono::seconds limit = std::chrono::seconds(120)) {
        const std::string text = request.dump() + "\n";
        if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
        auto answer = nlohmann::json::parse(line(limit), nullptr, false);
        return answer.is_discarded() ? nlohmann::json::object() : answer;
    }

    // Every line until the program closes its output (or the limit passes).
    std::vector<std::string> lines(std::chrono::seconds limit) {
        std::vector<std::string> found;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const auto left = std::chrono::duration_cast<std::chrono::seconds>(end - std::chrono::steady_clock::now());
            std::string text = line(std::max(left, std::chrono::seconds(1)));
            if (text.empty() && buffer_.empty() && ended_) break;
            if (!text.empty()) found.push_back(std::move(text));
        }
        return found;
    }
    // The program's exit status once it ended (within 30 s), else -1.
    int wait() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int status = 0;
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            if (opened_) {
                // Not this process's child: its exit status is its parent's.
                if (!running()) {
                    pid_ = -1;
                    return 0;
                }
            } else if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ::usleep(20'000);
        }
        return -1;
    }

    // One exchange with the helper, signed as the app and as its owner; none
    // when it refused or closed.
    std::optional<nlohmann::json> helper(const std::filesystem::path& socket, const nlohmann::json& command) const {
        const std::vector<std::string> args = {
            "/usr/bin/setpriv",           "--reuid=501", "--regid=501",   "--clear-groups",
            options_.executable.string(), "--helper",    socket.string(), command.dump()};
        std::string out;
        if (run(args, out) != 0) return std::nullopt;
        auto reply = nlohmann::json::parse(out, nullptr, false);
        if (reply.is_discarded()) return std::nullopt;
        return reply;
    }

    // Ends input, waits for the host to leave (30 s), then ends its group.
    void stop() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
        if (pid_ > 0 && opened_) {
            // The system opened it as the leader of a session of its own.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (running() && std::chrono::steady_clock::now() < end) ::usleep(20'000);
            ::kill(-pid_, SIGKILL);
            pid_ = -1;
        } else if (pid_ > 0) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            int status = 0;
            while (::waitpid(pid_, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end) ::usleep(20'000);
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (output_ >= 0) ::close(output_);
        output_ = -1;
        stopDisplay(display_);
    }

    std::filesystem::path errorLog() const { return options_.home.parent_path() / options_.logName; }
    // The host's process (for an opened app, the one that connected).
    pid_t pid() const { return pid_; }
    // Whether that process is there and not yet ended.
    bool running() const {
        if (pid_ <= 0 || ::kill(pid_, 0) != 0) return false;
        // getline, not a buffer iterator: a process reaped meanwhile fails the
        // read, which only a stream's own extraction turns into a state.
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string text;
        std::getline(in, text);
        const auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
    }
    std::string log() const {
        std::ifstream in(errorLog());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // What the browser fetched: one document per fetch.
    std::vector<nlohmann::json> fetches() const {
        std::vector<nlohmann::json> found;
        std::ifstream in(options_.home / "browser.log");
        for (std::string text; std::getline(in, text);)
            if (!text.empty()) found.push_back(nlohmann::json::parse(text));
        return found;
    }

private:
    // The serving command as the owner runs it: a clean environment, its
    // own session bus and unlocked keyring, then the host on the library.
    std::vector<std::string> serveCommand() {
        const auto& home = options_.home;
        // Xvfb as the owner cannot write its compiled keymaps; root's display
        // takes the owner's local connections.
        const std::string display = startDisplay();
        if (display.empty()) throw std::runtime_error("no X display (Xvfb)");
        std::vector<std::string> args = {"/usr/bin/env", "-i"};
        args.push_back("HOME=" + home.string());
        args.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
        args.push_back("TMPDIR=" + (home / "tmp").string());
        args.push_back("PATH=/usr/bin:/bin");
        args.push_back("LANG=C.UTF-8");
        args.push_back("DISPLAY=" + display);
        const auto world = home.parent_path();
        args.push_back("LD_PRELOAD=libnss_wrapper.so");
        // Deep binding does not go with the sanitizers' runtime.
        args.push_back("NSS_WRAPPER_DISABLE_DEEPBIND=1");
        args.push_back("NSS_WRAPPER_PASSWD=" + (world / "passwd").string());
        args.push_back("NSS_WRAPPER_GROUP=" + (world / "group").string());
        std::string asan = "verify_asan_link_order=0:detect_leaks=0";
        if (const char* inherited = std::getenv("ASAN_OPTIONS")) asan = std::string(inherited) + ":" + asan;
        args.push_back("ASAN_OPTIONS=" + asan);
        for (const char* passed : {"VELKO_SYSTEM_ROOT", "VELKO_TOOL_ROOT", "VELKO_TEAM_KEYS", "UBSAN_OPTIONS"}) {
            if (const char* value = std::getenv(passed)) args.push_back(std::string(passed) + "=" + value);
        }
        args.insert(args.end(), options_.environment.begin(), options_.environment.end());
        // The keyring needs a password to make its default collection. The
        // host itself runs without the user database's preload: the helper
        // refuses a peer started with one, as it should.
        args.insert(args.end(), {"/usr/bin/dbus-run-session", "--config-file=" + (world / "session.conf").string(),
                                 "--", "/bin/sh", "-c",
                                 "printf velko-test-keyring | gnome-keyring-daemon --unlock --components=secrets "
                                 ">/dev/null 2>&1; exec env -u LD_PRELOAD -u NSS_WRAPPER_PASSWD -u NSS_WRAPPER_GROUP "
                                 "-u NSS_WRAPPER_DISABLE_DEEPBIND \"$0\" \"$1\"",
                                 options_.executable.string(), options_.library.string()});
        return args;
    }

    // ":N" of a new Xvfb, empty when none started.
    std::string startDisplay() { return Morvik::testing::startDisplay(display_); }

    std::string line(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto cut = buffer_.find('\n'); cut != std::string::npos) {
                std::string text = buffer_.substr(0, cut);
                buffer_.erase(0, cut + 1);
                return text;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) return {};
            pollfd ready{output_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left)) <= 0) return {};
            char chunk[4096];
            const ssize_t got = ::read(output_, chunk, sizeof chunk);
            if (got <= 0) {
                ended_ = true;
                return {};
            }
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    static int run(const std::vector<std::string>& command, std::string& out) {
        std::vector<std::string> args = command;
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe[1]);
        char chunk[4096];
        for (ssize_t got; spawned == 0 && (got = ::read(pipe[0], chunk, sizeof chunk)) > 0;)
            out.append(chunk, static_cast<std::size_t>(got));
        ::close(pipe[0]);
        if (spawned != 0) return -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    Options options_;
    pid_t pid_ = -1;
    bool opened_ = false;
    pid_t display_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
    bool ended_ = false;
};

}  // namespace Morvik::testing
