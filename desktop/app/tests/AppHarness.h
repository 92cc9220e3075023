#pragma once
// Runs the real app (Wrenfield-test, against the fake host) the way a user's
// session would, one private world per test: an Xvfb of its own (-displayfd),
// a private dbus-daemon, and a temporary HOME that libnss-wrapper makes the
// user database report as the user's home. As root the app, its bus and the
// test's bus calls run as uid 501 through setpriv. WebKit's sandbox is off
// and rendering is software, here only.
//
// Thread safety: one harness per test, used from the test's thread.
// Failure: set-up failures throw std::runtime_error; waits answer false or
// nothing after their (generous) deadline.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/tests/TempFolder.h"

namespace wrenfield::testing {

using namespace std::chrono_literals;

struct Launch {
    std::vector<std::string> arguments;  // after the program name
    // HOME as the app sees it: the harness home when empty; unset with
    // unset_home.
    std::optional<std::string> home;
    bool unset_home = false;
    bool as_root = false;                  // run as the harness's own (root) user, no setpriv
    std::vector<std::string> environment;  // extra NAME=value entries
    std::vector<std::string> unset;        // names left out of the environment
};

struct HarnessOptions {
    bool window_manager = false;
    int work_area_top = 25;  // the window manager's top margin, in pixels
    // Well-known names the session bus refuses to let anyone own.
    std::vector<std::string> bus_denies_own;
    // The app's executable in place of the test build against the fake host.
    std::filesystem::path program;
    // The display's screen, as Xvfb's -screen takes it.
    std::string screen = "1440x900x24";
    // openbox with its own default settings (as a desktop starts it), not
    // the harness's work-area margin.
    bool default_window_manager = false;
};

struct AppProcess {
    pid_t pid = -1;
    std::filesystem::path output;  // standard output and error
};

class AppHarness {
public:
    explicit AppHarness(HarnessOptions options = {});
    ~AppHarness();
    AppHarness(const AppHarness&) = delete;
    AppHarness& operator=(const AppHarness&) = delete;

    static std::filesystem::path app_binary();
    // The executable that launch() starts.
    std::filesystem::path program() const { return program_.empty() ? app_binary() : program_; }
    const std::string& display() const { return display_; }
    const std::string& bus_address() const { return bus_address_; }

    AppProcess launch(const Launch& launch = {});
    // The exit status, or nothing when the deadline passed (the app is then
    // still running).
    std::optional<int> wait_exit(AppProcess& app, std::chrono::milliseconds deadline = 120s);
    void stop(AppProcess& app);
    // Ends the display server, as the end of a session does.
    void end_display();
    // Stops or resumes the window manager, as one that is slow to answer
    // leaves the app's requests waiting; false without one.
    bool pause_window_manager(bool paused);
    std::string output(const AppProcess& app) const;

    // Waits until a line of the hooks log matches, looking only past its
    // first `skipped` lines (so a repeat of an earlier event is not taken
    // for it).
    // With `while_running`, the wait also ends when that app has ended
    // (its exit status is left for wait_exit).
    std::optional<nlohmann::json> wait_for_hook(const std::function<bool(const nlohmann::json&)>& match,
                                                std::chrono::milliseconds deadline = 120s, std::size_t skipped = 0,
                                                const AppProcess* while_running = nullptr);
    bool wait_ready(std::chrono::milliseconds deadline = 120s);
    // Runs a function body in a window's page and answers its (awaited) value.
    std::optional<nlohmann::json> eval(const std::string& label, const std::string& body,
                                       std::chrono::milliseconds deadline = 120s);
    // The same in a named script world of that page (the main world when
    // `world` is empty).
    std::optional<nlohmann::json> eval_in_world(const std::string& label, const std::string& world,
                                                const std::string& body, std::chrono::milliseconds deadline = 120s,
                                                const AppProcess* while_running = nullptr);
    // Each window's label and visibility, as the app reports them.
    std::optional<nlohmann::json> windows(std::chrono::milliseconds deadline = 120s);
    // Each window's position, size, decoration and visibility.
    std::optional<nlohmann::json> geometry(std::chrono::milliseconds deadline = 120s);
    // Evaluates a body until it answers the wanted value; the last answer.
    nlohmann::json eval_until(const std::string& label, const std::string& body, const nlohmann::json& wanted,
                              std::chrono::milliseconds deadline = 60s);
    // Each monitor's frame and work area as GDK reports them.
    std::optional<nlohmann::json> monitors(std::chrono::milliseconds deadline = 120s);
    // Saves a PNG of the whole screen; false when the app could not.
    bool screenshot(const std::filesystem::path& png, std::chrono::milliseconds deadline = 120s);
    // The records of the app's run journal, every run file in order.
    std::vector<nlohmann::json> journal() const;
    // Activates one of the test build's actions with a GVariant text.
    bool activate(const std::string& action, const std::string& parameter);
    // Starts a program as the app's user on the harness's bus and display
    // (its output in work()/NAME.log), or runs one to its end and answers
    // its exit status with its output.
    AppProcess start_tool(const std::vector<std::string>& command, const std::string& name);
    int run_tool(const std::vector<std::string>& command, std::string* output = nullptr);
    // gdbus call on the harness's bus, as the app's user.
    int bus_call(const std::vector<std::string>& arguments, std::string* output = nullptr);

    void write_script(const nlohmann::json& script);
    // A file under the home, owned by the app's user.
    void write_home_file(const std::string& relative, const std::string& content, unsigned mode = 0644);
    const std::filesystem::path& work() const { return work_; }
    // Everything the harness's processes wrote, for a failure message.
    std::string diagnostics() const;
    std::vector<nlohmann::json> host_log() const;
    std::vector<nlohmann::json> hooks_log() const;

    const std::filesystem::path& home() const { return home_; }
    uid_t app_uid() const { return uid_; }
    bool running_as_root() const { return root_; }

private:
    std::vector<std::string> environment(const Launch& launch) const;
    std::vector<std::string> tool_environment() const;
    std::vector<std::string> as_app_user(std::vector<std::string> command) const;
    pid_t spawn(const std::vector<std::string>& command, const std::vector<std::string>& environment,
                const std::filesystem::path& output, int report_fd = -1);

    platform::testing::TempFolder folder_;
    bool root_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::filesystem::path home_;
    std::filesystem::path work_;
    std::string display_;
    std::string bus_address_;
    pid_t xvfb_ = -1;
    pid_t bus_ = -1;
    pid_t window_manager_ = -1;
    std::vector<pid_t> apps_;
    int eval_counter_ = 0;
    std::filesystem::path program_;
};

}  // namespace wrenfield::testing
