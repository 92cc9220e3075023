#include "desktop/app/tests/AppHarness.h"

#include <X11/Xlib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace wrenfield::testing {
namespace {

using nlohmann::json;

// Serves as both user and group id when the tests run as root, so the app still runs as an
// ordinary user. The machine needs no such account: the passwd and group files written by the
// constructor describe it.
constexpr uid_t unprivileged = 501;

// Reads byte by byte, so nothing after the newline is taken from the pipe. At end of file or at
// the deadline it returns what it has, possibly nothing, and the callers take an empty string as
// failure. The poll wakes every 200 ms to check the deadline.
std::string read_line(int fd, std::chrono::milliseconds deadline) {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char c;
        const auto n = ::read(fd, &c, 1);
        // End of file needs every copy of the write end closed, which is why the callers close
        // theirs right after the spawn. A child that dies without reporting then ends the wait at
        // once instead of using up the deadline.
        if (n <= 0) break;
        if (c == '\n') return text;
        text.push_back(c);
    }
    return text;
}

// A new X server puts its pointer in the middle of the screen, where a
// window opens over it. Without a window manager the focus follows the
// pointer there, so a window that maps under it takes the focus and loses
// it again as the pointer's window changes beneath (the popover hides when
// it loses the focus). A user's pointer rests where they left it; the
// harness leaves it in the bottom-left corner, where no surface opens, and a
// test that clicks moves it there itself.
void park_pointer(const std::string& display) {
    Display* connection = XOpenDisplay(display.c_str());
    if (connection == nullptr) throw std::runtime_error("cannot open the display " + display);
    const int screen = DefaultScreen(connection);
    XWarpPointer(connection, None, RootWindow(connection, screen), 0, 0, 0, 0, 0,
                 DisplayHeight(connection, screen) - 1);
    XSync(connection, False);
    XCloseDisplay(connection);
}

// A file that does not exist gives an empty list. A line that does not parse, such as one still
// being written, is dropped without an exception and is picked up by a later call once it is
// whole.
std::vector<nlohmann::json> read_lines(const std::filesystem::path& path) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
    }
    return lines;
}

// Changing the owner takes root's rights, so the callers come here only when root_ is set.
void give_to(const std::filesystem::path& path, uid_t uid, gid_t gid) {
    if (::chown(path.c_str(), uid, gid) != 0) throw std::runtime_error("chown failed: " + path.string());
}

// Asks the whole group to end, gives its leader 100 rounds of 100 ms, about ten seconds, and then
// kills the group. The guard matters because of the negated id: 0 would signal the tests' own
// group, and -1 would turn into process 1.
void end_process(pid_t pid) {
    if (pid <= 0) return;
    // Each child leads a process group of its own; WebKit's helpers are in it.
    ::kill(-pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        // The leader is collected here, but others of its group may have outlived it, so the group
        // is killed before returning.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ::kill(-pid, SIGKILL);
            return;
        }
        std::this_thread::sleep_for(100ms);
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

// The path is fixed when the tests are built; without the macro it is empty.
std::filesystem::path AppHarness::app_binary() {
#ifdef WRENFIELD_TEST_BINARY
    return WRENFIELD_TEST_BINARY;
#else
    return {};
#endif
}

AppHarness::AppHarness(HarnessOptions options) : program_(std::move(options.program)) {
    root_ = ::geteuid() == 0;
    uid_ = root_ ? unprivileged : ::geteuid();
    gid_ = root_ ? unprivileged : ::getegid();
    std::filesystem::permissions(folder_.path(), std::filesystem::perms(0755));
    home_ = folder_ / "home";
    work_ = folder_ / "work";
    for (const auto& dir : {home_, work_, home_ / ".local/share", home_ / ".config", home_ / ".cache", work_ / "run"}) {
        std::filesystem::create_directories(dir);
    }
    std::filesystem::permissions(work_ / "run", std::filesystem::perms(0700));
    std::ofstream(work_ / "passwd") << "velkotest:x:" << uid_ << ":" << gid_ << ":Velko Test:" << home_.string()
                                    << ":/bin/sh\n"
                                    << "root:x:0:0:root:/root:/bin/sh\n";
    std::ofstream(work_ / "group") << "velkotest:x:" << gid_ << ":\nroot:x:0:\n";
    write_script(nlohmann::json::object());
    if (root_) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_.path()))
            give_to(entry.path(), uid_, gid_);
    }

    // The display.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    xvfb_ = spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", options.screen, "-nolisten", "tcp", "-noreset"},
                  {"PATH=/usr/bin:/bin"}, work_ / "xvfb.log", pipe_fds[1]);
    ::close(pipe_fds[1]);
    const std::string number = read_line(pipe_fds[0], 60s);
    ::close(pipe_fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not report a display");
    display_ = ":" + number;
    park_pointer(display_);

    // The session bus, owned by the app's user.
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    const std::string socket = (work_ / "bus").string();
    std::string bus_config = "--session";
    if (!options.bus_denies_own.empty()) {
        // The session bus's own rules, and a mandatory refusal of each name.
        const auto config = work_ / "bus.conf";
        std::ofstream out(config);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>session</type>\n"
               "  <listen>unix:tmpdir="
            << work_.string()
            << "</listen>\n  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n"
               "  <policy context=\"mandatory\">\n";
        for (const auto& name : options.bus_denies_own) out << "    <deny own=\"" << name << "\"/>\n";
        out << "  </policy>\n</busconfig>\n";
        out.close();
        if (root_) give_to(config, uid_, gid_);
        bus_config = "--config-file=" + config.string();
    }
    bus_ = spawn(as_app_user({"/usr/bin/dbus-daemon", bus_config, "--nofork", "--address=unix:path=" + socket,
                              "--print-address=3"}),
                 tool_environment(), work_ / "bus.log", pipe_fds[1]);
    ::close(pipe_fds[1]);
    bus_address_ = read_line(pipe_fds[0], 60s);
    ::close(pipe_fds[0]);
    if (bus_address_.empty()) throw std::runtime_error("dbus-daemon did not report its address");

    if (options.window_manager) {
        // The margin is left out of the work area the manager publishes; it
        // runs its start-up command once it manages the screen.
        const auto config = work_ / "openbox.xml";
        const auto ready = work_ / "wm-ready";
        std::ofstream(config) << "<?xml version=\"1.0\"?>\n"
                                 "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
                                 "  <margins><top>"
                              << options.work_area_top
                              << "</top><bottom>0</bottom><left>0</left><right>0</right></margins>\n"
                                 "  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>\n"
                                 "  <desktops><number>1</number></desktops>\n"
                                 "</openbox_config>\n";
        if (root_) give_to(config, uid_, gid_);
        auto env = tool_environment();
        env.push_back("DISPLAY=" + display_);
        env.push_back("XDG_CONFIG_HOME=" + (home_ / ".config").string());
        std::vector<std::string> command = {"/usr/bin/openbox", "--sm-disable"};
        if (!options.default_window_manager) command.insert(command.end(), {"--config-file", config.string()});
        command.insert(command.end(), {"--startup", "/usr/bin/touch " + ready.string()});
        window_manager_ = spawn(as_app_user(command), env, work_ / "openbox.log");
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(50ms);
        if (!std::filesystem::exists(ready)) throw std::runtime_error("openbox did not start: " + diagnostics());
    }
}

// Clients go before what they are connected to: first the apps and tools, then the window manager,
// the bus and the display. Ids that are not positive, such as the display's after end_display, are
// passed over by end_process.
AppHarness::~AppHarness() {
    for (pid_t pid : apps_) end_process(pid);
    end_process(window_manager_);
    end_process(bus_);
    end_process(xvfb_);
}

// Under root the command is run through setpriv, which drops root's user, group and extra groups
// and then replaces itself with the command. The process id that spawn returns is therefore the
// program's own, and signals and exit codes need no translation.
std::vector<std::string> AppHarness::as_app_user(std::vector<std::string> command) const {
    if (!root_) return command;
    std::vector<std::string> wrapped = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_),
                                        "--regid=" + std::to_string(gid_), "--clear-groups", "--"};
    wrapped.insert(wrapped.end(), command.begin(), command.end());
    return wrapped;
}

// The first word must be a full path, since posix_spawn does not search PATH, and env is the
// child's whole environment. Output and errors are appended to one file. A report_fd of 0 or more
// appears in the child as descriptor 3. The caller has to collect the process.
pid_t AppHarness::spawn(const std::vector<std::string>& command, const std::vector<std::string>& env,
                        const std::filesystem::path& output, int report_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The actions run in the order they are added, so descriptor 1 must already be the log file
    // when 2 is made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (report_fd >= 0) posix_spawn_file_actions_adddup2(&actions, report_fd, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means a new group whose id is the child's own process id; end_process and wait_exit
    // rely on this when they signal the negated id.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    // Blocked and ignored signals are inherited across the start of a program. Clearing the mask
    // and restoring the defaults makes sure SIGTERM reaches the child whatever the test runner has
    // set.
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    std::vector<char*> argv;
    // The pointers refer to the caller's strings, which outlive the call; posix_spawn does not
    // write to them despite the type. Both lists must end with a null pointer.
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int status = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself and does not set errno.
    if (status != 0) throw std::runtime_error("could not start " + command[0]);
    return pid;
}

// Holds just what every tool needs; callers add the display or the bus address where a tool uses
// them.
std::vector<std::string> AppHarness::tool_environment() const {
    // The bus and gdbus look the user up too.
    return {"PATH=/usr/bin:/bin", "HOME=" + home_.string(), "LD_PRELOAD=libnss_wrapper.so",
            "NSS_WRAPPER_PASSWD=" + (work_ / "passwd").string(), "NSS_WRAPPER_GROUP=" + (work_ / "group").string()};
}

// Built from nothing, so apart from the sanitizer options no variable of the test runner reaches
// the app. Removals come before the test's own entries: a name that is both unset and given ends
// up with the given value.
std::vector<std::string> AppHarness::environment(const Launch& launch) const {
    std::string asan = "verify_asan_link_order=0:detect_leaks=0";
    // The sanitizer lets a later option win, so the harness's two settings come last. An inherited
    // halt_on_error=1 gives halt_on_error=1:verify_asan_link_order=0:detect_leaks=0.
    if (const char* inherited = std::getenv("ASAN_OPTIONS")) asan = std::string(inherited) + ":" + asan;
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "DISPLAY=" + display_,
        "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
        "XDG_RUNTIME_DIR=" + (work_ / "run").string(),
        "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
        "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
        "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
        "LD_PRELOAD=libnss_wrapper.so",
        // Deep binding does not go with the sanitizers' runtime.
        "NSS_WRAPPER_DISABLE_DEEPBIND=1",
        "NSS_WRAPPER_PASSWD=" + (work_ / "passwd").string(),
        "NSS_WRAPPER_GROUP=" + (work_ / "group").string(),
        "ASAN_OPTIONS=" + asan,
        "VELKO_FAKE_HOST_SCRIPT=" + (work_ / "script.json").string(),
        "VELKO_FAKE_HOST_LOG=" + (work_ / "host.jsonl").string(),
        "VELKO_TEST_HOOKS_LOG=" + (work_ / "hooks.jsonl").string(),
        "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
        "WEBKIT_DISABLE_COMPOSITING_MODE=1",
        "WEBKIT_DISABLE_DMABUF_RENDERER=1",
        "LIBGL_ALWAYS_SOFTWARE=1",
        "GDK_BACKEND=x11",
        "NO_AT_BRIDGE=1",
        "GSETTINGS_BACKEND=memory",
        // The popover keeps its page while hidden unless a test lets it go.
        "VELKO_TEST_POPOVER_RELEASE_MS=600000",
    };
    if (const char* ubsan = std::getenv("UBSAN_OPTIONS")) env.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
    if (!launch.unset_home) env.push_back("HOME=" + launch.home.value_or(home_.string()));
    for (const auto& name : launch.unset) {
        // The match is from the start of the entry and includes the equals sign, so unsetting HOME
        // removes "HOME=..." but leaves XDG_DATA_HOME and the others.
        std::erase_if(env, [&name](const std::string& entry) { return entry.rfind(name + "=", 0) == 0; });
    }
    // A test's own entry replaces the harness's of the same name.
    for (const auto& extra : launch.environment) {
        // The name keeps its equals sign: GDK_BACKEND=wayland gives "GDK_BACKEND=", which matches
        // that variable alone. Every entry must therefore contain one.
        const std::string name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(env, [&name](const std::string& entry) { return entry.rfind(name, 0) == 0; });
        env.push_back(extra);
    }
    return env;
}

// Returns as soon as the process is started; wait_ready tells when the app can be used. The
// as_root option makes a difference only when the tests themselves run as root.
AppProcess AppHarness::launch(const Launch& launch) {
    std::vector<std::string> command = {program().string()};
    command.insert(command.end(), launch.arguments.begin(), launch.arguments.end());
    if (!launch.as_root) command = as_app_user(command);
    AppProcess app;
    app.output = work_ / ("app-" + std::to_string(apps_.size()) + ".log");
    app.pid = spawn(command, environment(launch), app.output);
    apps_.push_back(app.pid);
    return app;
}

// Gives the exit code, or 128 plus the signal's number as a shell does: exit(3) gives 3, an abort
// by signal 6 gives 134. No value means the process still runs at the deadline, and it stays
// listed for the destructor.
std::optional<int> AppHarness::wait_exit(AppProcess& app, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (::waitpid(app.pid, &status, WNOHANG) == app.pid) {
            std::erase(apps_, app.pid);
            ::kill(-app.pid, SIGKILL);  // helpers left in its group
            // The id is spent once collected; with -1 a later stop on the same handle does
            // nothing.
            app.pid = -1;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

// Takes the display away while the app still runs, for tests of what it does then.
void AppHarness::end_display() {
    end_process(xvfb_);
    xvfb_ = -1;
}

bool AppHarness::pause_window_manager(bool paused) {
    return window_manager_ > 0 && ::kill(window_manager_, paused ? SIGSTOP : SIGCONT) == 0;
}

void AppHarness::stop(AppProcess& app) {
    // After end_process has collected the process, the system may give its id to another, so the
    // destructor must not find it in the list.
    std::erase(apps_, app.pid);
    end_process(app.pid);
    app.pid = -1;
}

std::string AppHarness::output(const AppProcess& app) const {
    std::ifstream in(app.output);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each round reads the log again from the start and tries the lines after the first skipped ones:
// with 4 lines to skip, the fifth is the first candidate. To wait for a new event, pass the number
// of lines seen before causing it. Given while_running, the wait also ends early once that process
// is gone.
std::optional<nlohmann::json> AppHarness::wait_for_hook(const std::function<bool(const nlohmann::json&)>& match,
                                                        std::chrono::milliseconds deadline, std::size_t skipped,
                                                        const AppProcess* while_running) {
    // Whether the app has ended, read without collecting its status.
    auto ended = [while_running] {
        if (!while_running || while_running->pid <= 0) return false;
        // With WNOHANG waitid returns 0 even when the child still runs, and then leaves si_pid at
        // zero. Hence the zeroed structure and the comparison with the process id.
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(while_running->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == while_running->pid;
    };
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        // Read before the check, so that a line the app wrote as it ended counts.
        const bool gone = ended();
        const auto lines = hooks_log();
        for (std::size_t i = skipped; i < lines.size(); ++i) {
            if (match(lines[i])) return lines[i];
        }
        if (gone) break;
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

// Looks at the log from its first line, so a "ready" already there from an earlier launch counts
// too.
bool AppHarness::wait_ready(std::chrono::milliseconds deadline) {
    return wait_for_hook([](const nlohmann::json& line) { return line.value("event", "") == "ready"; }, deadline)
        .has_value();
}

// The parameter is GVariant text and is wrapped as the one boxed value of the call's argument
// list: "windows-4" in its quotes becomes [<"windows-4">]. True means that the call was answered,
// not that the action has done its work; results are awaited in the hook log.
bool AppHarness::activate(const std::string& action, const std::string& parameter) {
    std::vector<std::string> command = as_app_user(
        {"/usr/bin/gdbus", "call", "--address", bus_address_, "--dest", "com.velkovpn.desktop", "--object-path",
         "/com/velkovpn/desktop", "--method", "org.gtk.Actions.Activate", action, "[<" + parameter + ">]", "{}"});
    const pid_t pid = spawn(command, tool_environment(), work_ / "gdbus.log");
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {
// The project's own tools are built with the sanitizers in a sanitizer
// build, and the user lookup is preloaded ahead of their runtime.
std::string tool_asan_options() {
    std::string asan = "verify_asan_link_order=0:detect_leaks=0";
    if (const char* inherited = std::getenv("ASAN_OPTIONS")) asan = std::string(inherited) + ":" + asan;
    return "ASAN_OPTIONS=" + asan;
}
}  // namespace

// For tools that keep running beside the app. The tool is listed with the apps, so stop, wait_exit
// and the destructor treat it alike. Two tools with the same name append to the same log.
AppProcess AppHarness::start_tool(const std::vector<std::string>& command, const std::string& name) {
    std::vector<std::string> env = tool_environment();
    env.push_back(tool_asan_options());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
    env.push_back("DISPLAY=" + display_);
    AppProcess tool;
    tool.output = work_ / (name + ".log");
    tool.pid = spawn(as_app_user(command), env, tool.output);
    apps_.push_back(tool.pid);
    return tool;
}

// Blocks without a deadline until the command ends, so it suits only commands that end by
// themselves. The counter gives each run its own log, and output receives what the command wrote
// to both its streams. The result follows the same 128-plus-signal rule as wait_exit.
int AppHarness::run_tool(const std::vector<std::string>& command, std::string* output) {
    const auto path = work_ / ("tool-" + std::to_string(++eval_counter_) + ".log");
    std::vector<std::string> env = tool_environment();
    env.push_back(tool_asan_options());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
    const pid_t pid = spawn(as_app_user(command), env, path);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (output != nullptr) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        *output = text.str();
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The arguments start after the address, so they begin with --dest. The reply arrives in output as
// the text that gdbus prints.
int AppHarness::bus_call(const std::vector<std::string>& arguments, std::string* output) {
    std::vector<std::string> command = {"/usr/bin/gdbus", "call", "--address", bus_address_};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_tool(command, output);
}

// Sends id, label and body as a tuple, such as ("eval-3", "a", "1+1"), and waits for the log line
// with that id. The whole line is returned. No value means that the action could not be sent or
// that no answer came in time.
std::optional<nlohmann::json> AppHarness::eval(const std::string& label, const std::string& body,
                                               std::chrono::milliseconds deadline) {
    const std::string id = "eval-" + std::to_string(++eval_counter_);
    auto quote = [](const std::string& text) {
        // A GVariant string literal: JSON's escaping is a subset it reads.
        return nlohmann::json(text).dump();
    };
    if (!activate("test-eval", "(" + quote(id) + ", " + quote(label) + ", " + quote(body) + ")")) return std::nullopt;
    auto line = wait_for_hook(
        [&id](const nlohmann::json& l) { return l.value("event", "") == "eval" && l.value("id", "") == id; }, deadline);
    if (!line) return std::nullopt;
    return *line;
}

std::optional<nlohmann::json> AppHarness::eval_in_world(const std::string& label, const std::string& world,
                                                        const std::string& body, std::chrono::milliseconds deadline,
                                                        const AppProcess* while_running) {
    // Without a world this is a plain eval, and while_running is not used.
    if (world.empty()) return eval(label, body, deadline);
    const std::string id = "eval-" + std::to_string(++eval_counter_);
    auto quote = [](const std::string& text) { return nlohmann::json(text).dump(); };
    if (!activate("test-eval-world",
                  "(" + quote(id) + ", " + quote(label) + ", " + quote(world) + ", " + quote(body) + ")"))
        return std::nullopt;
    auto line = wait_for_hook(
        [&id](const nlohmann::json& l) { return l.value("event", "") == "eval" && l.value("id", "") == id; }, deadline,
        0, while_running);
    if (!line) return std::nullopt;
    return *line;
}

std::optional<nlohmann::json> AppHarness::windows(std::chrono::milliseconds deadline) {
    const std::string id = "windows-" + std::to_string(++eval_counter_);
    // This action takes a bare string instead of a tuple, so the quoted id is the whole parameter.
    if (!activate("test-windows", nlohmann::json(id).dump())) return std::nullopt;
    auto line = wait_for_hook(
        [&id](const nlohmann::json& l) { return l.value("event", "") == "windows" && l.value("id", "") == id; },
        deadline);
    if (!line) return std::nullopt;
    return (*line)["windows"];
}

std::string AppHarness::diagnostics() const {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(work_)) {
        if (entry.path().extension() != ".log" && entry.path().extension() != ".jsonl") continue;
        std::ifstream in(entry.path());
        std::stringstream content;
        content << in.rdbuf();
        std::string body = content.str();
        // Keeps the end of a long log, where a failure usually shows: of 10000 bytes the last
        // 4000, from offset 6000.
        if (body.size() > 4000) body = body.substr(body.size() - 4000);
        text += "--- " + entry.path().filename().string() + "\n" + body + "\n";
    }
    return text;
}

std::optional<nlohmann::json> AppHarness::geometry(std::chrono::milliseconds deadline) {
    const std::string id = "geometry-" + std::to_string(++eval_counter_);
    if (!activate("test-geometry", nlohmann::json(id).dump())) return std::nullopt;
    auto line = wait_for_hook(
        [&id](const nlohmann::json& l) { return l.value("event", "") == "geometry" && l.value("id", "") == id; },
        deadline);
    if (!line) return std::nullopt;
    // The answer to a geometry request also keeps its list under "windows"; only the event name
    // sets it apart from that of windows().
    return (*line)["windows"];
}

// Returns the last result instead of a yes or no, so that a failed comparison in the test shows
// what the page held. Each round runs a full eval with its own default deadline, so the call can
// last longer than the one given here.
json AppHarness::eval_until(const std::string& label, const std::string& body, const json& wanted,
                            std::chrono::milliseconds deadline) {
    json last;
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        auto answer = eval(label, body);
        // Null stands both for a missing answer and for an answer without a result, so a wanted
        // null is met by either.
        last = answer ? answer->value("result", json()) : json();
        if (last == wanted) break;
        std::this_thread::sleep_for(100ms);
    }
    return last;
}

std::optional<json> AppHarness::monitors(std::chrono::milliseconds deadline) {
    const std::string id = "monitors-" + std::to_string(++eval_counter_);
    if (!activate("test-monitors", json(id).dump())) return std::nullopt;
    auto line = wait_for_hook(
        [&id](const json& l) { return l.value("event", "") == "monitors" && l.value("id", "") == id; }, deadline);
    if (!line) return std::nullopt;
    return (*line)["monitors"];
}

bool AppHarness::screenshot(const std::filesystem::path& png, std::chrono::milliseconds deadline) {
    // The app's user writes into the work folder; the picture is copied out.
    const std::string id = "screenshot-" + std::to_string(++eval_counter_);
    const auto written = work_ / "run" / (id + ".png");
    if (!activate("test-screenshot", "(" + json(id).dump() + ", " + json(written.string()).dump() + ")")) return false;
    auto line = wait_for_hook(
        [&id](const json& l) { return l.value("event", "") == "screenshot" && l.value("id", "") == id; }, deadline);
    // Nothing is copied until the app's line for this id reports the picture as saved.
    if (!line || !line->value("saved", false)) return false;
    std::filesystem::create_directories(png.parent_path());
    std::filesystem::copy_file(written, png, std::filesystem::copy_options::overwrite_existing);
    return true;
}

std::vector<json> AppHarness::journal() const {
    std::vector<std::filesystem::path> runs;
    const auto folder = home_ / "Library/Logs/com.velkovpn.desktop/runtime";
    std::error_code error;
    // The error code keeps a missing folder from throwing: the loop then has no entries and the
    // journal is empty.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".jsonl") runs.push_back(entry.path());
    }
    // A directory is listed in no particular order; sorting by name makes the order of the records
    // repeatable.
    std::sort(runs.begin(), runs.end());
    std::vector<json> records;
    for (const auto& run : runs) {
        auto lines = read_lines(run);
        records.insert(records.end(), lines.begin(), lines.end());
    }
    return records;
}

void AppHarness::write_home_file(const std::string& relative, const std::string& content, unsigned mode) {
    const auto path = home_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
    std::filesystem::permissions(path, std::filesystem::perms(mode));
    if (root_) {
        // Folders made on the way belong to root as well, so the owner is changed from the file
        // upwards, stopping before the home itself. For .config/a/b.txt that is b.txt, then a,
        // then .config.
        for (auto p = path; p != home_ && p.has_parent_path(); p = p.parent_path()) give_to(p, uid_, gid_);
    }
}

void AppHarness::write_script(const nlohmann::json& script) {
    const auto path = work_ / "script.json";
    const auto temporary = work_ / "script.json.new";
    std::ofstream(temporary) << script.dump();
    if (root_) give_to(temporary, uid_, gid_);
    // A rename within one folder replaces the file in a single step, so an app reading it
    // meanwhile gets the old script or the new one, not half of either. The owner is set before,
    // while the file still has its temporary name.
    std::filesystem::rename(temporary, path);
}

// Both logs are read whole on each call and are empty until their first line is written.
std::vector<nlohmann::json> AppHarness::host_log() const { return read_lines(work_ / "host.jsonl"); }
std::vector<nlohmann::json> AppHarness::hooks_log() const { return read_lines(work_ / "hooks.jsonl"); }

}  // namespace wrenfield::testing
