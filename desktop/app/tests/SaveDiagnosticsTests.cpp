// The diagnostics export in the real app under Xvfb: the page's
// save_diagnostics command through GTK's real save panel, the archive it
// writes, the reveal over the session bus to a file manager stand-in, and a
// crashed web process recorded and reloaded once.
#include "desktop/app/DiagnosticsExport.h"

#include <dirent.h>
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "desktop/app/tests/AppHarness.h"

namespace wrenfield::diagnostics {
namespace {

using nlohmann::json;
using testing::AppHarness;
using testing::AppProcess;
using testing::Launch;
using namespace std::chrono_literals;

// Starts the command and keeps its answer in the page, so the test can work
// the panel while the command waits for it.
std::string start_export(const std::string& language) {
    // The slot is the array's length before the push, so a page's first export gets 0 and its
    // second 1, and null stays there until the promise settles. The script returns the slot
    // without awaiting the command, which ends only after the panel is answered. The JSON dump
    // quotes and escapes the language for the script.
    return "window.__exports = window.__exports || []; const slot = window.__exports.length; "
           "window.__exports.push(null); "
           "window.__VELKO__.invoke('save_diagnostics', {language: " +
           json(language).dump() +
           "}).then(v => { window.__exports[slot] = {ok: v}; }, e => { window.__exports[slot] = {error: "
           "String((e && e.message) || e)}; }); return slot;";
}

class SaveDiagnostics : public ::testing::Test {
protected:
    void SetUp() override {
        harness_.write_script(
            {{"default", {{"reply", {{"revision", 1}, {"phase", "disconnected"}, {"setupComplete", true}}}}}});
        // The user's Downloads folder is named; whether it exists is up to each test.
        harness_.write_home_file(".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
        manager_ = harness_.start_tool({VELKO_FILE_MANAGER_STANDIN, (harness_.work() / "shown.jsonl").string()},
                                       "file-manager");
        // The app's helper socket and agent folder are the test's own.
        app_ = harness_.launch(Launch{.arguments = {"--background"},
                                      .environment = {"VELKO_SYSTEM_ROOT=" + (harness_.work() / "root").string(),
                                                      "VELKO_AGENT_FOLDER=" + (harness_.work() / "agent").string()}});
        ASSERT_TRUE(harness_.wait_ready()) << harness_.diagnostics();
        // The order matters: the action needs a running app, and the tests' scripts need the
        // settings page. A failed ASSERT here makes gtest skip the test body.
        ASSERT_TRUE(harness_.activate("test-open", "'settings'"));
        ASSERT_TRUE(loaded("settings")) << harness_.diagnostics();
        ASSERT_TRUE(owned()) << harness_.diagnostics();
    }
    void TearDown() override {
        // gtest runs TearDown even when an assertion ended SetUp early, so a process is stopped
        // only if it has a pid.
        if (app_.pid > 0) harness_.stop(app_);
        if (manager_.pid > 0) harness_.stop(manager_);
    }
    bool loaded(const std::string& label) {
        return harness_
            .wait_for_hook([&](const json& l) {
                // Label and address must both match, so a load in the main window does not count
                // for the settings window.
                return l.value("event", "") == "pageLoaded" && l.value("label", "") == label &&
                       l.value("uri", "") == "velko://app/index.html";
            })
            .has_value();
    }
    bool owned() {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (harness_.output(manager_).find("owned") != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // Rereads the whole log on each call. The list only grows, so callers compare its size to tell
    // a new answer from an earlier one.
    std::vector<json> panel_lines() const {
        std::vector<json> found;
        for (const auto& line : harness_.hooks_log())
            if (line.value("event", "") == "fileChooser") found.push_back(line);
        return found;
    }
    // Answers the panel once it shows; what it showed.
    json answer_panel(const std::string& answer, const std::string& path) {
        // The panel may not be up at the first try, so the action is repeated until a line reports
        // it found. A failed action, 30 seconds without a new line, or the full 60 seconds gives
        // found = false.
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Counted before the action is sent. With one line left from an earlier panel, before
            // is 1 and only a second line ends the wait, so the old answer is not taken for the
            // new one.
            const std::size_t before = panel_lines().size();
            if (!harness_.activate("test-file-chooser", "('" + answer + "', " + json(path).dump() + ")")) break;
            auto wait = std::chrono::steady_clock::now() + 30s;
            std::vector<json> after = panel_lines();
            while (after.size() <= before && std::chrono::steady_clock::now() < wait) {
                std::this_thread::sleep_for(50ms);
                after = panel_lines();
            }
            if (after.size() <= before) break;
            // A line without found = true means no panel was there at that moment; the loop pauses
            // and asks again.
            if (after.back()["found"] == true) return after.back();
            std::this_thread::sleep_for(100ms);
        }
        return json{{"found", false}};
    }
    json export_result(int slot) {
        auto deadline = std::chrono::steady_clock::now() + 120s;
        json last;
        while (std::chrono::steady_clock::now() < deadline) {
            // A null slot means the command is still pending, and a failed evaluation is treated
            // the same way. After 120 seconds an error object comes back, which the callers'
            // comparisons then print.
            auto value = harness_.eval("settings", "return window.__exports[" + std::to_string(slot) + "];");
            if (value && !(*value)["result"].is_null()) return (*value)["result"];
            std::this_thread::sleep_for(100ms);
        }
        return json{{"error", "no answer"}};
    }
    std::vector<json> shown() const {
        // If the file does not exist yet, the first getline fails and the list is empty, so
        // callers can poll before the first call arrives.
        std::vector<json> all;
        std::ifstream in(harness_.work() / "shown.jsonl");
        for (std::string line; std::getline(in, line);) all.push_back(json::parse(line));
        return all;
    }

    // Declared first and so destroyed last, after the two process records that came from it.
    AppHarness harness_;
    AppProcess app_;
    AppProcess manager_;
};

TEST_F(SaveDiagnostics, TheRealPanelSavesTheArchiveAndTheFileManagerShowsIt) {
    // Writing a file makes the folder exist, so the panel can start there. The cancel test leaves
    // this out and expects the home folder.
    harness_.write_home_file("Downloads/.keep", "");
    const auto slot = harness_.eval("settings", start_export("ru"));
    ASSERT_TRUE(slot && (*slot)["result"] == 0) << harness_.diagnostics();
    // The space and the # test the escaping of the URI: the path's end becomes
    // Chosen%20Folder/export%20%231.zip. A bare # would start a fragment and cut the name short.
    const std::filesystem::path target = harness_.home() / "Chosen Folder" / "export #1.zip";
    std::filesystem::create_directories(target.parent_path());
    // When the tests run as root the app runs under another user, which could not write into a
    // folder root has just made.
    if (harness_.running_as_root()) ::chown(target.parent_path().c_str(), harness_.app_uid(), harness_.app_uid());

    // A second export while the panel is open is refused at once.
    const auto second = harness_.eval("settings", start_export("en"));
    ASSERT_TRUE(second && (*second)["result"] == 1);
    // Read before the panel is answered, while slot 0 is still pending, so the refusal cannot come
    // from an export that started after the first had ended.
    EXPECT_EQ(export_result(1), (json{{"error", "busy"}}));

    const json panel = answer_panel("accept", target.string());
    ASSERT_EQ(panel["found"], true) << harness_.diagnostics();
    // The title follows the language given to the command: "ru" here, "en" in the cancel test.
    EXPECT_EQ(panel["title"], "Сохранить диагностику");
    const std::string name = panel["name"];
    EXPECT_TRUE(name.starts_with("VelkoVPN-diagnostics-") && name.ends_with(".zip")) << name;
    EXPECT_EQ(panel["filters"], json::array({"ZIP"}));
    EXPECT_EQ(panel["save"], true);
    EXPECT_EQ(panel["confirmsOverwrite"], true);
    EXPECT_EQ(panel["modal"], true);
    EXPECT_EQ(panel["parent"], "settings");
    // The user's own Downloads folder, not the process's working folder.
    EXPECT_EQ(panel["folder"], (harness_.home() / "Downloads").string());

    // No helper runs here, so the archive is partial, but it is there.
    const json result = export_result(0);
    // Compares the whole object, so an extra key fails the test as well as a wrong status or path.
    EXPECT_EQ(result, (json{{"ok", {{"status", "partial"}, {"path", target.string()}}}})) << harness_.diagnostics();

    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The mask drops the file type bits: 0100600 & 0777 is 0600, so only the owner can read or
    // write the archive.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_GT(info.st_size, 0);

    // The file manager was asked to show exactly that file, by its URI.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (shown().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    // The wait above ends at the first call or after 30 seconds with none; the size check reports
    // the second case before calls[0] is touched.
    const auto calls = shown();
    ASSERT_EQ(calls.size(), 1u) << harness_.diagnostics();
    EXPECT_EQ(calls[0]["method"], "ShowItems");
    // GLib allocates the URI and the caller owns it, so it is copied into a string for the
    // comparison and then freed.
    gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
    EXPECT_EQ(calls[0]["uris"], json::array({std::string(uri)}));
    g_free(uri);

    // The journal names the export successful although the page was told the archive is partial.
    EXPECT_TRUE(harness_
                    .wait_for_hook([](const json& l) {
                        return l.value("event", "") == "journal" && l.value("kind", "") == "exportFinished" &&
                               l.value("stage", "") == "successful";
                    })
                    .has_value());
}

TEST_F(SaveDiagnostics, ACancelledPanelWritesNothingAndTheNextExportMayStart) {
    const auto slot = harness_.eval("settings", start_export("en"));
    ASSERT_TRUE(slot && (*slot)["result"] == 0);
    const json panel = answer_panel("cancel", "");
    ASSERT_EQ(panel["found"], true) << harness_.diagnostics();
    // Without a Downloads folder the panel starts in the home folder.
    EXPECT_EQ(panel["folder"], harness_.home().string());
    EXPECT_EQ(panel["title"], "Save diagnostic logs");
    // Cancelling resolves the promise with a status; it does not reject it, so the answer is under
    // "ok" and not "error".
    EXPECT_EQ(export_result(0), (json{{"ok", {{"status", "cancelled"}}}}));
    EXPECT_TRUE(shown().empty());

    // The flag was cleared: the next export shows the panel again.
    const auto next = harness_.eval("settings", start_export("en"));
    // The page was not reloaded, so its array still holds the first export and this one gets slot
    // 1.
    ASSERT_TRUE(next && (*next)["result"] == 1);
    EXPECT_EQ(answer_panel("cancel", "")["found"], true);
    EXPECT_EQ(export_result(1), (json{{"ok", {{"status", "cancelled"}}}}));
}

// The web processes the app started, found through /proc.
std::vector<pid_t> web_processes(pid_t app) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process can end between the listing and this open. The stream then yields no lines,
        // parent stays 0 and the entry is passed over.
        std::ifstream status("/proc/" + name + "/status");
        std::string line, command;
        pid_t parent = 0;
        while (std::getline(status, line)) {
            // "Name:" is five characters long, so the search for the value starts at index 5 and
            // skips the tab.
            if (line.starts_with("Name:")) command = line.substr(line.find_first_not_of(" \t", 5));
            if (line.starts_with("PPid:")) parent = std::stoi(line.substr(5));
        }
        // Linux keeps only 15 characters of a process name, so WebKitWebProcess reads as
        // WebKitWebProces here.
        if (parent == app && command.starts_with("WebKitWebProces")) found.push_back(std::stoi(name));
    }
    ::closedir(proc);
    return found;
}

TEST_F(SaveDiagnostics, ACrashedWebProcessIsRecordedAndItsPageReloadedOnce) {
    // The mark lives on the document's window object. It is gone once a new document loads, which
    // is how the check after the crash tells a reload from the old page.
    ASSERT_TRUE(harness_.eval("settings", "window.__before = true; return true;"));
    const auto processes = web_processes(app_.pid);
    ASSERT_FALSE(processes.empty()) << harness_.diagnostics();
    // SIGKILL cannot be caught, so the web process gets no chance to end in order and the app sees
    // a crash.
    for (pid_t pid : processes) ::kill(pid, SIGKILL);

    ASSERT_TRUE(harness_
                    .wait_for_hook([](const json& l) {
                        return l.value("event", "") == "journal" && l.value("kind", "") == "uiEvent" &&
                               l.value("stage", "") == "uiContentTerminated";
                    })
                    .has_value())
        << harness_.diagnostics();
    // The reload brings the page back as a new document.
    EXPECT_EQ(harness_.eval_until("settings", "return window.__before === undefined && !!document.body;", true), true)
        << harness_.diagnostics();
    EXPECT_EQ(harness_.eval_until("settings", "return location.href;", "velko://app/index.html"),
              "velko://app/index.html");
    std::size_t failures = 0;
    for (const auto& line : harness_.hooks_log())
        failures += line.value("kind", "") == "uiEvent" && line.value("stage", "") == "navigationFailure";
    EXPECT_EQ(failures, 0u);
    // No exit within the 500 ms gives nullopt; any exit code would mean the app went down with its
    // page.
    EXPECT_EQ(harness_.wait_exit(app_, 500ms), std::nullopt) << "the app must keep running";
}

}  // namespace
}  // namespace wrenfield::diagnostics
