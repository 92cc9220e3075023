#pragma once
// One machine with the whole product on it, for the end-to-end test: a
// network namespace of the process's own (loopback up), a sandbox root laid
// out as the install leaves it (the helper and the engine stand-in, the
// owner 501 and its markers, the launch daemon's property list, the app
// bundle with the app, its detached signature and the helper's resources),
// the configuration store, the real Sentrel as root, velko-services, and the
// app's desktop: AppHarness's Xvfb and session bus with a real
// gnome-keyring, the tray's host and a sign-in opener that follows the
// account stand-in's page to its callback as a browser would.
//
// Needs root (the helper runs as root; the namespace needs it too). Not
// thread-safe: one test's thread. Set-up failures throw std::runtime_error;
// waits answer false after their (generous) deadline.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Brisko/Brand.h"
#include "desktop/app/tests/AppHarness.h"
#include "platform/ProcessRunner.h"
#include "platform/SystemRoot.h"
#include "platform/UserDefaults.h"
#include "platform/tests/BuildTree.h"
#include "platform/tests/TempFolder.h"

extern char** environ;

namespace wrenfield::testing {

// The demo's own desktop as scripts/run brings it up, where a test needs it:
// its screen, openbox with its default settings, and WebKit drawing with its
// own choice of renderer, as on a user's desktop.
struct ProductDesktop {
    bool demo = false;
};

class ProductWorld {
public:
    using json = nlohmann::json;

    using Desktop = ProductDesktop;

    explicit ProductWorld(Desktop desktop = {}) : desktop_(desktop) {
        try {
            setUp();
        } catch (...) {
            // A half-built world ends what it started, too.
            tearDown();
            throw;
        }
    }

    ~ProductWorld() { tearDown(); }
    ProductWorld(const ProductWorld&) = delete;
    ProductWorld& operator=(const ProductWorld&) = delete;

private:
    void setUp() {
        namespace fs = std::filesystem;
        fs::permissions(folder_.path(), fs::perms(0755));
        root_ = folder_ / "root";
        tools_ = folder_ / "tools";
        setenv("VELKO_SYSTEM_ROOT", root_.string());
        setenv("VELKO_TOOL_ROOT", tools_.string());
        setenv("VELKO_TEAM_KEYS", VELKO_DEVELOPMENT_TEAM_KEYS);
        layOutTools();
        layOutSystem();
        startStore();
        startGuard();
        startHelper();
        startServices();

        // openbox, as scripts/run starts it on the demo's own display.
        HarnessOptions options{.window_manager = true, .program = bundle_ / "Contents/MacOS/Wrenfield"};
        if (desktop_.demo) {
            options.screen = "1280x800x24";
            options.default_window_manager = true;
        }
        harness_ = std::make_unique<AppHarness>(options);
        addOwnerToUserDatabase();
        startKeyring();
        writeOpener();
        finishedSetUp();
        sni_ = harness_->start_tool({WRENFIELD_SNIHOST, (harness_->work() / "sni.jsonl").string()}, "snihost");
        if (!eventually([&] { return sniLogHas([](const json& l) { return l["event"] == "owned"; }); }))
            throw std::runtime_error("the tray's host did not start: " + harness_->diagnostics());
        // The demo's panel along the top, a host of the tray's items beside
        // the test's own, which keeps the watcher.
        if (desktop_.demo) {
            panel_ = harness_->start_tool({"/usr/bin/gtk-sni-tray-standalone", "--top", "--end"}, "panel");
            vnc_ = harness_->start_tool({"/usr/bin/x11vnc", "-display", harness_->display(), "-localhost", "-autoport",
                                         "5900", "-forever", "-shared", "-noxdamage", "-nopw"},
                                        "vnc");
        }
    }

    void tearDown() {
        if (app_.pid > 0 && harness_) harness_->stop(app_);
        harness_.reset();
        stopServices();
        if (helper_ > 0) {
            // Signalled only while it is still this test's unreaped child.
            ::kill(helper_, SIGTERM);
            bool reaped = false;
            for (int i = 0; i < 100 && !reaped; ++i) {
                reaped = ::waitpid(helper_, nullptr, WNOHANG) == helper_;
                if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (!reaped) {
                ::kill(helper_, SIGKILL);
                ::waitpid(helper_, nullptr, 0);
            }
            helper_ = -1;
        }
        if (!install_.empty()) {
            for (pid_t engine : enginesRunning()) ::kill(engine, SIGKILL);
        }
        if (guard_ > 0) {
            ::kill(guard_, SIGTERM);
            ::waitpid(guard_, nullptr, 0);
            guard_ = -1;
        }
        if (store_ > 0) {
            ::kill(store_, SIGTERM);
            ::waitpid(store_, nullptr, 0);
            store_ = -1;
        }
        for (const char* file : {"/etc/passwd", "/etc/group"}) ::umount2(file, MNT_DETACH);
        ::unsetenv("VELKO_SYSTEM_ROOT");
        ::unsetenv("VELKO_TOOL_ROOT");
    }

public:
    // The app's executable memory that maps no file (the kernel's own pages
    // aside), one line of its maps each: the guard and the helper refuse a
    // caller that has any.
    std::string anonymousCode() const {
        std::ifstream maps("/proc/" + std::to_string(app_.pid) + "/maps");
        std::string found;
        bool read = false;
        for (std::string line; std::getline(maps, line); read = true) {
            std::istringstream fields(line);
            std::string range, permissions, offset, device, inode, path;
            fields >> range >> permissions >> offset >> device >> inode >> path;
            if (permissions.size() == 4 && permissions[2] == 'x' && (path.empty() || path.front() != '/') &&
                path != "[vdso]" && path != "[vsyscall]")
                found += line + "\n";
        }
        return read ? found : "the app's maps cannot be read";
    }

    // The app as the owner would start it: no arguments, in its bundle.
    void startApp() {
        // WebKit renders as it does on a desktop: the app itself keeps the
        // renderers that write code out of its process. The demo's desktop
        // also has the accessibility bridge a desktop session gives.
        auto unset = preloads();
        unset.insert(unset.end(), {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"});
        if (desktop_.demo) unset.push_back("NO_AT_BRIDGE");
        app_ = harness_->launch(Launch{.environment = appEnvironment(), .unset = unset});
        appGroup_ = app_.pid;
        if (!harness_->wait_ready()) throw std::runtime_error("the app did not start: " + diagnostics());
    }

    // A left click on the tray item: the popover shows.
    void showPopover() {
        if (mainVisible()) return;
        trayHost("Activate", {"700", "2"});
        eventually([&] { return mainVisible(); });
    }
    void openSettingsFromTray() {
        trayHost("OpenMenu");
        trayHost("Click", {"6"});
        trayHost("CloseMenu");
        eventually([&] {
            auto windows = harness_->windows();
            return windows && windows->contains("settings") && (*windows)["settings"].value("visible", false);
        });
        // Its tab bar drawn: the page is up.
        eventually([&] {
            auto answer = harness_->eval("settings", "return document.querySelector('.tabs [data-tab]') !== null;",
                                         std::chrono::seconds(20));
            return answer && (*answer)["result"] == true;
        });
    }
    void quitFromTray() {
        trayHost("OpenMenu");
        trayHost("Click", {"8"});
    }

    // Whether the page's text holds `text` before the deadline.
    bool pageShows(const std::string& label, const std::string& text,
                   std::chrono::milliseconds deadline = std::chrono::seconds(90)) {
        return eventually([&] { return pageText(label).find(text) != std::string::npos; }, deadline);
    }
    std::string pageText(const std::string& label) {
        auto answer =
            harness_->eval(label, "return document.body ? document.body.innerText : '';", std::chrono::seconds(20));
        if (!answer || !(*answer)["result"].is_string()) return {};
        return (*answer)["result"].get<std::string>();
    }
    // Clicks the element as soon as it is there and enabled.
    bool click(const std::string& label, const std::string& selector) {
        const std::string body = "const e = document.querySelector(" + json(selector).dump() +
                                 "); if (!e || e.disabled) return false; e.click(); return true;";
        return eventually([&] {
            auto answer = harness_->eval(label, body, std::chrono::seconds(20));
            return answer && (*answer)["result"] == true;
        });
    }
    // Clicks the element with the pointer, as a user does: a real button
    // press and release at its centre, once it is there and enabled.
    bool pointerClick(const std::string& label, const std::string& selector) {
        const std::string body = "const e = document.querySelector(" + json(selector).dump() +
                                 "); if (!e || e.disabled) return null; e.scrollIntoView({block: 'nearest'}); "
                                 "const r = e.getBoundingClientRect(); "
                                 "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];";
        json at;
        if (!eventually([&] {
                auto answer = harness_->eval(label, body, std::chrono::seconds(20));
                if (answer && (*answer)["result"].is_array()) at = (*answer)["result"];
                return at.is_array();
            }))
            return false;
        const std::size_t seen = harness_->hooks_log().size();
        harness_->activate("test-pointer-click",
                           "(" + json(label).dump() + ", " + at[0].dump() + ", " + at[1].dump() + ")");
        return harness_
            ->wait_for_hook([](const json& l) { return l.value("event", "") == "pointerClick"; },
                            std::chrono::seconds(20), seen)
            .has_value();
    }
    bool setLanguage(const std::string& language) { return click("settings", "[data-language=" + language + "]"); }
    // Connected, as the popover shows it: the app sends its state only to
    // visible windows, so the popover is shown first; then the session's
    // traffic counters, which the helper fetches after the tunnel came up.
    bool connected() {
        showPopover();
        return pageShows("main", "Velko is on") && eventually([&] { return countersShown(); });
    }
    bool countersShown() {
        auto answer = harness_->eval("main",
                                     "const f = (id) => document.getElementById(id)?.textContent ?? ''; "
                                     "return [f('received-total'), f('sent-total')];",
                                     std::chrono::seconds(20));
        if (!answer || !(*answer)["result"].is_array()) return false;
        for (const auto& value : (*answer)["result"]) {
            const auto text = value.is_string() ? value.get<std::string>() : std::string();
            if (text.empty() || text == "—") return false;
        }
        return true;
    }
    // Types a promo code into the popover's field and sends it.
    bool redeemPromo(const std::string& code) {
        const std::string body =
            "let input = document.getElementById('promo-input'); "
            "if (!input) { document.querySelector('[data-action=open-promo]')?.click(); return false; } "
            "input.value = " +
            json(code).dump() + "; input.dispatchEvent(new Event('input', {bubbles: true})); return true;";
        return eventually([&] {
                   auto answer = harness_->eval("main", body, std::chrono::seconds(20));
                   return answer && (*answer)["result"] == true;
               }) &&
               click("main", "[data-action=redeemPromo]");
    }
    // The test artefacts, kept in the build folder.
    void keepScreenshot(const std::string& name) {
        const auto file = std::filesystem::path(VELKO_PRODUCT_ARTEFACTS) / name;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last frame drawn
        harness_->screenshot(file);
        // Where each window was, to crop the picture to one.
        if (auto geometry = harness_->geometry(std::chrono::seconds(20)))
            spill(std::filesystem::path(file).replace_extension(".json"), geometry->dump(), 0644);
    }

    bool openerRan() const {
        std::ifstream in(harness_->home() / "opener.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str().find("callback com.velkovpn.desktop:") != std::string::npos;
    }

    // What the bundle's velko answers, as the owner runs it from a terminal.
    struct Answer {
        int exit = -1;
        json reply;  // its --json document
        std::string output;
    };
    Answer velko(std::vector<std::string> words) {
        std::vector<std::string> command = {
            "/usr/bin/env", "-u", "LD_PRELOAD", "VELKO_SYSTEM_ROOT=" + root_.string(),
            "VELKO_TEAM_KEYS=" + std::string(VELKO_DEVELOPMENT_TEAM_KEYS),
            "VELKO_AGENT_FOLDER=" + agentFolder().string(), "VELKO_TOOL_ROOT=" + tools_.string(),
            // Nothing leaves the test's network: the egress
            // check's trace page is a closed port.
            "VELKO_TRACE_URL=https://127.0.0.1:9/", (bundle_ / "Contents/MacOS/velko").string()};
        command.insert(command.end(), words.begin(), words.end());
        Answer answer;
        answer.exit = harness_->run_tool(command, &answer.output);
        answer.reply = firstObject(answer.output);
        return answer;
    }
    json velkoStatus() { return velko({"status", "--json"}).reply; }
    // The helper's own status reply, through a client signed as the
    // command-line tool, as the owner.
    json helperStatus() {
        std::string output;
        harness_->run_tool(
            {"/usr/bin/env", "-u", "LD_PRELOAD", "VELKO_SYSTEM_ROOT=" + root_.string(),
             "VELKO_TEAM_KEYS=" + std::string(VELKO_DEVELOPMENT_TEAM_KEYS), VELKO_TEST_CLIENT,
             Brisko::Brand::helperSocket().string(), "exchange", R"({"version":1,"operation":"status"})"},
            &output);
        return firstObject(output);
    }
    bool helperRunning() const { return helper_ > 0 && ::waitpid(helper_, nullptr, WNOHANG) == 0; }

    std::vector<pid_t> enginesRunning() const {
        return processesWhere([&](pid_t pid) {
            std::error_code ignored;
            auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored);
            return !ignored && exe == install_ / "vpn-plovek";
        });
    }
    // The app's process group (WebKit's processes are in it) and any other
    // instance of the app, such as the launch that carried the callback.
    std::vector<pid_t> processesOfTheApp() const {
        const pid_t group = appGroup_;
        const auto executable = bundle_ / "Contents/MacOS/Wrenfield";
        return processesWhere([&](pid_t pid) {
            std::error_code ignored;
            auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored);
            if (!ignored && exe == executable) return !zombie(pid);
            return group > 0 && ::getpgid(pid) == group && !zombie(pid);
        });
    }
    // The app's exit status once it ended by itself.
    std::optional<int> waitAppExit() {
        eventually([&] { return app_.pid <= 0 || zombie(app_.pid); }, std::chrono::seconds(60));
        // Its group must empty by itself, before the harness ends what is left.
        eventually([&] { return processesOfTheApp().empty(); }, std::chrono::seconds(30));
        leftBehind_ = processesOfTheApp();
        return harness_->wait_exit(app_, std::chrono::seconds(10));
    }
    const std::vector<pid_t>& leftBehind() const { return leftBehind_; }

    // The engine stand-in's switches, read by every engine the helper starts.
    // Every engine makes its tunnel link, as scripts/run has it and a real
    // engine does: the kill switch lets the helper call an engine ready only
    // once the guard captured that link.
    void engineSwitches(json switches) {
        switches["tunnel"] = true;
        spill(install_ / "vpn-plovek.switches.json", switches.dump(), 0644);
    }
    void clearEngineSwitches() { engineSwitches(json::object()); }

    // The services stop answering and go on later with what they knew, as a
    // real outage would: a stopped process, not a new one, since a restarted
    // stand-in would forget the user's sessions and its certificate authority.
    void pauseServices() {
        if (services_ > 0) ::kill(services_, SIGSTOP);
    }
    void resumeServices() {
        if (services_ > 0) ::kill(services_, SIGCONT);
    }

    void stopServices() {
        if (services_ <= 0) return;
        // A stopped process would hold SIGTERM until it runs again.
        ::kill(services_, SIGCONT);
        ::kill(services_, SIGTERM);
        ::waitpid(services_, nullptr, 0);
        services_ = -1;
    }
    // The stand-in services, on the same ports when they ran before.
    void startServices() {
        namespace fs = std::filesystem;
        const auto state = folder_ / "services";
        fs::remove(state / "ready.json");
        // The plan carries VLESS too, so Bypass can be chosen.
        std::vector<std::string> command = {VELKO_SERVICES_EXECUTABLE, "--vless", "--state-dir", state.string()};
        if (ready_.is_object()) {
            command.insert(command.end(), {"--account-port", port(ready_.value("accountOrigin", "")), "--service-port",
                                           port(ready_.value("serviceOrigin", "")), "--control-port",
                                           port(ready_.value("controlURL", ""))});
        }
        services_ = spawn(command, folder_ / "services.log");
        if (!eventually([&] { return fs::exists(state / "ready.json"); }))
            throw std::runtime_error("velko-services did not start: " + slurp(folder_ / "services.log"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ready_ = json::parse(slurp(state / "ready.json"));
        // The owner's processes read the CA.
        for (auto p = state; p != folder_.path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
        ::chmod((state / "ca.pem").c_str(), 0644);
        ::chmod(ready_.value("caFile", "").c_str(), 0644);
    }

    bool eventually(const std::function<bool()>& condition,
                    std::chrono::milliseconds deadline = std::chrono::seconds(90)) const {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return condition();
    }

    std::string diagnostics() const {
        std::string text = harness_ ? harness_->diagnostics() : std::string();
        for (const char* name : {"sentrel.log", "services.log", "tools.log", "guard.log"}) {
            std::string body = slurp(folder_ / name);
            if (body.size() > 4000) body = body.substr(body.size() - 4000);
            text += std::string("--- ") + name + "\n" + body + "\n";
        }
        // The helper's own log and the requests the services saw.
        std::error_code ignored;
        for (const auto& entry :
             std::filesystem::directory_iterator(Brisko::Brand::stateDirectory() / "logs", ignored)) {
            std::string body = slurp(entry.path());
            if (body.size() > 6000) body = body.substr(body.size() - 6000);
            text += "--- helper " + entry.path().filename().string() + "\n" + body + "\n";
        }
        for (const auto& entry :
             std::filesystem::directory_iterator(harness_->home() / "Library/Logs/com.velkovpn.desktop", ignored)) {
            if (!entry.is_regular_file()) continue;
            std::string body = slurp(entry.path());
            if (body.size() > 6000) body = body.substr(body.size() - 6000);
            text += "--- app " + entry.path().filename().string() + "\n" + body + "\n";
        }
        std::string requests = slurp(folder_ / "services/requests.jsonl");
        if (requests.size() > 6000) requests = requests.substr(requests.size() - 6000);
        text += "--- services requests\n" + requests + "\n";
        std::string opener = slurp(harness_->home() / "opener.log");
        text += "--- opener.log\n" + opener + "\n";
        return text;
    }

    // The pages the desktop was asked to open, through its default handler
    // (the opener) or xdg-open (its stand-in records them).
    std::vector<std::string> opened() const {
        std::vector<std::string> urls;
        std::ifstream opener(harness_->home() / "opener.log");
        for (std::string line; std::getline(opener, line);)
            if (line.starts_with("open ")) urls.push_back(line.substr(5));
        std::ifstream tools(folder_ / "tools.log");
        for (std::string line; std::getline(tools, line);)
            if (line.starts_with("xdg-open ")) urls.push_back(line.substr(9));
        return urls;
    }
    // The kill switch's nftables table in the test's network, as root lists
    // it; empty when there is none.
    std::string guardTable() const {
        platform::ProcessRequest request;
        request.executable = "/usr/sbin/nft";
        request.arguments = {"list", "table", "inet", "velko_guard"};
        request.deadline = platform::Deadline::after(std::chrono::seconds(30));
        auto result = platform::runProcess(request);
        return result.succeeded() ? result.standardOutput : std::string();
    }
    // One JSON entry of a ZIP the app wrote, as unzip reads it; null when
    // there is none.
    static json archivedJson(const std::filesystem::path& zip, const std::string& entry) {
        platform::ProcessRequest request;
        request.executable = "/usr/bin/unzip";
        request.arguments = {"-p", zip.string(), entry};
        request.deadline = platform::Deadline::after(std::chrono::seconds(30));
        auto result = platform::runProcess(request);
        return result.succeeded() ? json::parse(result.standardOutput, nullptr, false) : json();
    }
    // The preferences the app keeps for the owner.
    json preferences() const {
        platform::UserDefaults store(harness_->home(), std::string(Brisko::Brand::bundleId));
        auto value = store.value("vpn.preferences.v1");
        const auto* data = value ? std::get_if<platform::UserDefaults::Data>(&*value) : nullptr;
        if (data == nullptr) return json::object();
        auto parsed = json::parse(data->begin(), data->end(), nullptr, false);
        return parsed.is_object() ? parsed : json::object();
    }
    std::string toolsLog() const { return slurp(folder_ / "tools.log"); }
    bool visible(const std::string& label) {
        auto windows = harness_->windows(std::chrono::seconds(20));
        return windows && windows->contains(label) && (*windows)[label].value("visible", false);
    }
    // Closes a window as its close button does.
    bool closeWindow(const std::string& label) {
        harness_->activate("test-close", json(label).dump());
        return eventually([&] { return !visible(label); });
    }
    // Answers the dialog the app shows, once it shows.
    bool answerDialog(const std::string& answer) {
        std::size_t seen = harness_->hooks_log().size();
        return eventually([&] {
            harness_->activate("test-dialog", json(answer).dump());
            auto line = harness_->wait_for_hook([](const json& l) { return l.value("event", "") == "dialog"; },
                                                std::chrono::seconds(20), seen);
            seen = harness_->hooks_log().size();
            return line && line->value("found", false);
        });
    }
    // What the screen shows of the app picker once its scan is done (see
    // the test build's "test-dialog-pixels"): the last look when it never
    // shows both its drawing and its list or its empty state.
    json pickerShown() {
        json found;
        eventually([&] {
            const std::string id = "dialog-pixels-" + std::to_string(++asked_);
            harness_->activate("test-dialog-pixels", json(id).dump());
            auto line = harness_->wait_for_hook(
                [&id](const json& l) { return l.value("event", "") == "dialogPixels" && l.value("id", "") == id; },
                std::chrono::seconds(20));
            if (line) found = *line;
            if (!line || !line->value("found", false) || !(*line)["screen"].is_object()) return false;
            const bool listed = line->value("rows", 0) > 0;
            const bool empty = (*line)["labels"].dump().find("No app") != std::string::npos;
            const json& screen = (*line)["screen"];
            return (listed || empty) && screen.value("same", 0.0) >= 0.95 && screen.value("black", 1.0) < 0.5;
        });
        return found;
    }
    // Answers the save panel with a path, once it shows.
    bool answerSavePanel(const std::filesystem::path& path) {
        std::size_t seen = harness_->hooks_log().size();
        return eventually([&] {
            harness_->activate("test-file-chooser", "(\"accept\", " + json(path.string()).dump() + ")");
            auto line = harness_->wait_for_hook([](const json& l) { return l.value("event", "") == "fileChooser"; },
                                                std::chrono::seconds(20), seen);
            seen = harness_->hooks_log().size();
            return line && line->value("found", false);
        });
    }

    AppHarness& harness() { return *harness_; }
    const std::filesystem::path& install() const { return install_; }

private:
    static void setenv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
    static std::string slurp(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void spill(const std::filesystem::path& file, const std::string& text, mode_t mode) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        ::chmod(file.c_str(), mode);
    }
    static std::string port(const std::string& url) {
        const auto colon = url.rfind(':');
        std::string rest = url.substr(colon + 1);
        return rest.substr(0, rest.find('/'));
    }
    static json firstObject(const std::string& output) {
        std::istringstream in(output);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto start = all.find('{');
        if (start == std::string::npos) return json::object();
        auto parsed = json::parse(all.substr(start), nullptr, false);
        if (parsed.is_discarded()) {
            // Standard error may follow the document: take its first line.
            auto line = all.substr(start, all.find('\n', start) - start);
            parsed = json::parse(line, nullptr, false);
        }
        return parsed.is_object() ? parsed : json::object();
    }
    static bool zombie(pid_t pid) {
        // getline: a process reaped meanwhile fails the read without a throw.
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(") ");
        return stat.empty() || (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
    }
    static std::vector<pid_t> processesWhere(const std::function<bool(pid_t)>& match) {
        std::vector<pid_t> found;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const auto name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = std::stoi(name);
            if (match(pid)) found.push_back(pid);
        }
        return found;
    }
    static void must(const std::vector<std::string>& command) {
        platform::ProcessRequest request;
        request.executable = command.front();
        request.arguments.assign(command.begin() + 1, command.end());
        request.deadline = platform::Deadline::after(std::chrono::seconds(30));
        auto result = platform::runProcess(request);
        if (!result.succeeded()) throw std::runtime_error(command.front() + " failed: " + result.standardError);
    }
    pid_t spawn(const std::vector<std::string>& command, const std::filesystem::path& output) {
        std::vector<std::string> args = command;
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        pid_t pid = -1;
        const int status = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (status != 0) throw std::runtime_error("could not start " + command.front());
        return pid;
    }

    void layOutTools() {
        namespace fs = std::filesystem;
        const fs::path source = platform::testing::sourceTree() / "standins" / "tools";
        for (const char* kind : {"bin", "sbin", "usr/bin", "usr/sbin", "usr/libexec"}) {
            fs::create_directories(tools_ / kind);
            if (!fs::exists(source / kind)) continue;
            for (const auto& item : fs::directory_iterator(source / kind))
                fs::create_symlink(item.path(), tools_ / kind / item.path().filename());
        }
        // Root's tools and the owner's record in one log, as scripts/run
        // lets them.
        fs::create_directories(folder_ / "tool-state");
        ::chmod((folder_ / "tool-state").c_str(), 0777);
        spill(folder_ / "tools.log", "", 0666);
        spill(tools_ / "standin.env",
              "VELKO_TOOL_LOG=" + (folder_ / "tools.log").string() +
                  "\nVELKO_TOOL_STATE=" + (folder_ / "tool-state").string() + "\nVELKO_STANDIN_FAIL=\n",
              0644);
    }

    // The sandbox as the install leaves it.
    void layOutSystem() {
        namespace fs = std::filesystem;
        install_ = Brisko::Brand::helperInstall();
        fs::create_directories(install_);
        fs::create_directories(Brisko::Brand::stateDirectory());
        fs::create_directories(root_ / "var/run");
        fs::create_directories(Brisko::Brand::daemonPath().parent_path());
        // Linked, not copied: the daemon checks the engine beside it, not itself.
        fs::create_symlink(VELKO_SENTREL, install_ / "Sentrel");
        fs::create_symlink(std::string(VELKO_SENTREL) + ".sig", install_ / "Sentrel.sig");
        fs::copy_file(VELKO_PLOVEK_STANDIN, install_ / "vpn-plovek");
        clearEngineSwitches();
        const std::string marker = std::string(Brisko::Brand::bundleId) + ":501\n";
        spill(install_ / "owner", "501\n", 0644);
        spill(install_.parent_path() / "owner", marker, 0644);
        spill(Brisko::Brand::stateDirectory() / "owner", marker, 0644);
        ::chmod(Brisko::Brand::stateDirectory().c_str(), 0755);
        spill(Brisko::Brand::daemonPath(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Label</key><string>" +
                  std::string(Brisko::Brand::bundleId) + "</string></dict></plist>\n",
              0644);

        // The bundle: the app and its signature, the helper's resources the
        // same files as the installed ones, so no update is due.
        bundle_ = Brisko::Brand::appPath();
        fs::create_directories(bundle_ / "Contents/MacOS");
        fs::create_directories(bundle_ / "Contents/Resources/Helper");
        fs::copy_file(WRENFIELD_PRODUCT_BINARY, bundle_ / "Contents/MacOS/Wrenfield");
        fs::copy_file(std::string(WRENFIELD_PRODUCT_BINARY) + ".sig", bundle_ / "Contents/MacOS/Wrenfield.sig");
        fs::copy_file(VELKO_CLI, bundle_ / "Contents/MacOS/velko");
        fs::copy_file(std::string(VELKO_CLI) + ".sig", bundle_ / "Contents/MacOS/velko.sig");
        // The guard system extension: its presence gives the settings their
        // kill switch.
        const auto extension =
            bundle_ / "Contents/Library/SystemExtensions/com.velkovpn.desktop.guard.systemextension/Contents/MacOS";
        fs::create_directories(extension);
        fs::copy_file(VELKO_GUARD, extension / "guard");
        fs::copy_file(std::string(VELKO_GUARD) + ".sig", extension / "guard.sig");
        // The network extension's configurations where the system keeps them:
        // the proxies' the app saves itself; the content filter's is root's,
        // changed for the app by the guard.
        fs::create_directories(root_ / "Library/Preferences/com.velkovpn.desktop.networkextension");
        fs::create_directories(root_ / "Library/Preferences/com.velkovpn.desktop.networkextension.filter");
        fs::create_symlink(VELKO_SENTREL, bundle_ / "Contents/Resources/Helper/Sentrel");
        fs::copy_file(VELKO_PLOVEK_STANDIN, bundle_ / "Contents/Resources/Helper/vpn-plovek");
        for (auto& entry : fs::recursive_directory_iterator(root_)) {
            if (!entry.is_symlink() && entry.is_directory()) ::chmod(entry.path().c_str(), 0755);
        }
        ::chmod(root_.c_str(), 0755);
        const auto filter = root_ / "Library/Preferences/com.velkovpn.desktop.networkextension";
        ::chmod(filter.c_str(), 0700);
        ::chown(filter.c_str(), 501, 501);
        ::chmod((extension / "guard.sig").c_str(), 0644);
    }

    // The guard as root, enforcing the kill switch with nftables in the
    // test's own network (whose en0 is a veth with no address), keeping its
    // gate in its own folder and the content filter's configuration for the
    // app of user 501.
    void startGuard() {
        namespace fs = std::filesystem;
        must({"/usr/sbin/ip", "link", "add", "en0", "type", "veth", "peer", "name", "vd0"});
        must({"/usr/sbin/ip", "link", "set", "en0", "up"});
        const auto state = root_ / "Library/Application Support/com.velkovpn.desktop.guard";
        fs::create_directories(state);
        ::chmod(state.c_str(), 0700);
        const auto log = folder_ / "guard.log";
        guard_ =
            spawn({(bundle_ /
                    "Contents/Library/SystemExtensions/com.velkovpn.desktop.guard.systemextension/Contents/MacOS/guard")
                       .string(),
                   "--enforce", state.string(), "--owner", "501", "--record", (folder_ / "guard-calls.jsonl").string()},
                  log);
        if (!eventually([&] { return slurp(log).starts_with("ready"); }, std::chrono::seconds(30)))
            throw std::runtime_error("the guard did not start: " + slurp(log));
    }

    void startStore() {
        namespace fs = std::filesystem;
        const auto socket = platform::systemPath("/var/run/dynamic-store.sock");
        store_ = spawn(
            {VELKO_DYNAMIC_STORE, "serve", "--socket", socket.string(), "--set",
             R"(State:/Users/ConsoleUser={"Name":"velkotest","UID":501,"GID":501})", "--set",
             R"(State:/Network/Global/IPv4={"PrimaryService":"S1","PrimaryInterface":"en0","Router":"192.168.1.1"})",
             "--set", R"(State:/Network/Service/S1/IPv4={"Addresses":["192.168.1.10"]})"},
            folder_ / "store.log");
        if (!eventually([&] { return fs::exists(socket); }, std::chrono::seconds(30)))
            throw std::runtime_error("the configuration store did not start: " + slurp(folder_ / "store.log"));
        ::chmod(socket.c_str(), 0666);
    }

    void startHelper() {
        helper_ = spawn({(install_ / "Sentrel").string()}, folder_ / "sentrel.log");
        const auto socket = Brisko::Brand::helperSocket();
        if (!eventually(
                [&] {
                    struct stat info {};
                    return ::lstat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == 501;
                },
                std::chrono::seconds(30)))
            throw std::runtime_error("the helper did not start: " + slurp(folder_ / "sentrel.log"));
    }

    // The helper refuses a peer that preloads a library, so the app cannot
    // run under nss_wrapper: inside the test's mount namespace the user
    // database itself names the owner, with the harness's home.
    void addOwnerToUserDatabase() {
        const std::string uid = std::to_string(harness_->app_uid());
        for (const auto& [file, line] : std::vector<std::pair<std::string, std::string>>{
                 {"passwd",
                  "velkotest:x:" + uid + ":" + uid + ":Velko Test:" + harness_->home().string() + ":/bin/sh\n"},
                 {"group", "velkotest:x:" + uid + ":\n"}}) {
            const auto copy = folder_ / file;
            spill(copy, slurp("/etc/" + file) + line, 0644);
            if (::mount(copy.c_str(), ("/etc/" + file).c_str(), nullptr, MS_BIND, nullptr) != 0)
                throw std::runtime_error("cannot name the owner in /etc/" + file);
        }
    }

    // A real Secret Service on the app's bus, with a throwaway login keyring.
    void startKeyring() {
        const auto run = harness_->work() / "run";
        keyring_ = harness_->start_tool(
            {"/bin/sh", "-c",
             "export XDG_RUNTIME_DIR=" + run.string() +
                 "; printf velko-test-keyring | exec /usr/bin/gnome-keyring-daemon --unlock --foreground "
                 "--components=secrets"},
            "keyring");
        if (!eventually(
                [&] {
                    std::string output;
                    harness_->bus_call({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                        "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"},
                                       &output);
                    return output.find("true") != std::string::npos;
                },
                std::chrono::seconds(60)))
            throw std::runtime_error("the keyring did not start: " + harness_->diagnostics());
    }

    // The desktop's default browser: follows only the account service's page
    // to its callback and hands that to the app through a second launch.
    void writeOpener() {
        const auto home = harness_->home();
        const auto opener = home / "opener";
        const std::string script =
            "#!/bin/sh\n"
            "echo \"open $1\" >> " +
            (home / "opener.log").string() +
            "\n"
            "case \"$1\" in " +
            ready_.value("accountOrigin", "") +
            "/*) ;; *) exit 4 ;; esac\n"
            "callback=$(/usr/bin/curl --silent --show-error --max-time 20 --cacert " +
            ready_.value("caFile", "") +
            " --output /dev/null --write-out '%{redirect_url}' -- \"$1\") || exit 4\n"
            "echo \"callback $callback\" >> " +
            (home / "opener.log").string() +
            "\n"
            "exec " +
            (bundle_ / "Contents/MacOS/Wrenfield").string() + " \"$callback\"\n";
        harness_->write_home_file("opener", script, 0755);
        harness_->write_home_file(".local/share/applications/velko-test-opener.desktop",
                                  "[Desktop Entry]\nType=Application\nName=Opener\nExec=" + opener.string() +
                                      " %u\nNoDisplay=true\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n");
        harness_->write_home_file(".config/mimeapps.list",
                                  "[Default Applications]\nx-scheme-handler/https=velko-test-opener.desktop\n"
                                  "x-scheme-handler/http=velko-test-opener.desktop\n");
    }

    // The helper is installed as the install leaves it, so the app's own
    // set-up is behind this user: the stored preferences say so.
    void finishedSetUp() {
        const json preferences = {
            {"language", "en"},       {"countryRouting", true}, {"sites", json::array()},
            {"hosts", json::array()}, {"apps", json::array()},  {"killSwitch", false},
            {"protocolMode", "auto"}, {"autoConnect", true},    {"desiredConnected", false},
            {"setupComplete", true},  {"routingNotice", false}, {"policy", {{"rules", json::array()}}},
            {"policySchema", 2}};
        const std::string text = preferences.dump();
        platform::UserDefaults store(harness_->home(), std::string(Brisko::Brand::bundleId));
        store.set("vpn.preferences.v1", platform::UserDefaults::Data(text.begin(), text.end()));
        if (harness_->running_as_root()) {
            for (auto p = store.file(); p != harness_->home(); p = p.parent_path())
                ::chown(p.c_str(), harness_->app_uid(), harness_->app_uid());
        }
    }

    std::filesystem::path agentFolder() const { return harness_->work() / "agent"; }

    static std::vector<std::string> preloads() {
        return {"LD_PRELOAD", "NSS_WRAPPER_PASSWD", "NSS_WRAPPER_GROUP", "NSS_WRAPPER_DISABLE_DEEPBIND"};
    }

    std::vector<std::string> appEnvironment() const {
        return {"VELKO_SYSTEM_ROOT=" + root_.string(),
                "VELKO_TOOL_ROOT=" + tools_.string(),
                "VELKO_TEAM_KEYS=" + std::string(VELKO_DEVELOPMENT_TEAM_KEYS),
                "VELKO_ACCOUNT_ORIGIN=" + ready_.value("accountOrigin", ""),
                "VELKO_SERVICE_ORIGIN=" + ready_.value("serviceOrigin", ""),
                "VELKO_SERVICE_CA_FILE=" + ready_.value("caFile", ""),
                "VELKO_UPDATE_ORIGIN=" + ready_.value("serviceOrigin", ""),
                "VELKO_ANALYTICS_ORIGIN=" + ready_.value("serviceOrigin", ""),
                "VELKO_ANALYTICS_IGNORE=1",
                "VELKO_AGENT_FOLDER=" + agentFolder().string()};
    }

    void trayHost(const std::string& method, const std::vector<std::string>& args = {}) {
        std::vector<std::string> call = {"--dest",   "org.kde.StatusNotifierWatcher",      "--object-path", "/SniHost",
                                         "--method", "com.velkovpn.test.SniHost." + method};
        call.insert(call.end(), args.begin(), args.end());
        harness_->bus_call(call);
    }
    bool sniLogHas(const std::function<bool(const json&)>& match) const {
        std::ifstream in(harness_->work() / "sni.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto parsed = json::parse(line, nullptr, false);
            if (!parsed.is_discarded() && match(parsed)) return true;
        }
        return false;
    }
    bool mainVisible() {
        auto windows = harness_->windows(std::chrono::seconds(20));
        return windows && windows->contains("main") && (*windows)["main"].value("visible", false);
    }

    // A network of the test's own, and mounts of its own for the user
    // database below and for the world's folders: made before them. The
    // owner keeps apps outside the VPN in its home, and a home under /tmp
    // is a system place whose apps are refused, so the folders are on a
    // file system of the test's own at /mnt.
    struct Namespaces {
        Namespaces() {
            if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
                throw std::runtime_error("no network and mount namespace of the test's own");
            if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                throw std::runtime_error("the test's mounts stay shared");
            if (::mount("velko-product", "/mnt", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
                throw std::runtime_error("no file system of the test's own at /mnt");
            ::setenv("TMPDIR", "/mnt", 1);
            must({"/usr/sbin/ip", "link", "set", "lo", "up"});
        }
    } namespaces_;
    Desktop desktop_;
    AppProcess panel_;
    AppProcess vnc_;
    platform::testing::TempFolder folder_;
    std::filesystem::path root_;
    std::filesystem::path tools_;
    std::filesystem::path install_;
    std::filesystem::path bundle_;
    pid_t store_ = -1;
    pid_t guard_ = -1;
    pid_t helper_ = -1;
    pid_t services_ = -1;
    json ready_;
    std::unique_ptr<AppHarness> harness_;
    AppProcess keyring_;
    AppProcess sni_;
    AppProcess app_;
    pid_t appGroup_ = -1;
    std::vector<pid_t> leftBehind_;
    int asked_ = 0;
};

}  // namespace wrenfield::testing
