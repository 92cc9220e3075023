#include "Morvik/UserUninstall.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Brisko/Brand.h"
#include "Brisko/TrashedApplication.h"
#include "Morvik/tests/ServicesProcess.h"
#include "platform/tests/TempFolder.h"

namespace {

namespace fs = std::filesystem;
// The cleanup asks every other instance of the app that its user runs to
// quit, so each case runs as a user of its own, none that another test uses
// (other tests run the app as 501): cases running at once would otherwise
// quit each other's apps, as the product should.
uid_t userOfThisCase() {
    // The position in this list picks the user: the first case gets 6501,
    // ASecondInstanceIsWaitedFor at index 3 gets 6504. A new case has to be added here with its
    // exact test name. A name that is not found counts as index 7 and gets 6508, which unlisted
    // cases would then share.
    static const std::vector<std::string> cases = {
        "FromTheTrashEverythingOfTheUserGoes",          "WithTheInstalledAppBackNothingIsRemoved",
        "OffTheMainThreadOrAsRootItAnswersOneAtOnce",   "ASecondInstanceIsWaitedFor",
        "AnInstanceThatNeverQuitsKeepsEverything",      "AFolderThatCannotBeRemovedKeepsTheLaterOnes",
        "ALoginItemThatCannotBeRemovedKeepsTheKeychain"};
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const auto found = std::find(cases.begin(), cases.end(), name);
    return static_cast<uid_t>(6501 + (found - cases.begin()));
}

std::string slurp(const fs::path& file) {
    // A file that cannot be opened gives an empty string, not an error.
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Everything below `top` but what lies in one of `kept`.
void chownTree(const fs::path& top, uid_t uid, const std::vector<fs::path>& kept) {
    auto keep = [&](const fs::path& path) {
        for (const auto& k : kept) {
            // The paths are compared component by component, and a kept path matches when all of
            // it was consumed. With a kept ".../root-owned", both that folder and
            // ".../root-owned/file" are left alone, while ".../root-owned2" is not, as a plain
            // string prefix would have it.
            auto [end, _] = std::mismatch(k.begin(), k.end(), path.begin(), path.end());
            if (end == k.end()) return true;
        }
        return false;
    };
    ::lchown(top.c_str(), uid, uid);
    // lchown changes a symbolic link itself and not its target, so nothing outside `top` changes
    // owner through a link.
    for (const auto& entry : fs::recursive_directory_iterator(top))
        if (!keep(entry.path())) ::lchown(entry.path().c_str(), uid, uid);
}

void layOutBundle(const fs::path& bundle) {
    fs::create_directories(bundle / "Contents/MacOS");
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.velkovpn.desktop</string>"
           "<key>CFBundleExecutable</key><string>Wrenfield</string></dict></plist>\n";
    // This is a copy and not a hard link because chownTree later changes owners inside the home,
    // and through a link that would reach the built probe itself.
    fs::copy_file(VELKO_TRASH_PROBE, bundle / "Contents/MacOS/Wrenfield");
    ::chmod((bundle / "Contents/MacOS/Wrenfield").c_str(), 0755);
}

// One user's world: a HOME of the case's user with the app in its Trash, the five
// folders, the defaults and a login item, a sandbox root, the service
// stand-ins, and a private D-Bus session with an unlocked keyring for the
// whole run of `steps`, a shell script run as that user.
struct TrashCleanup : ::testing::Test {
    // Declared first and so destroyed last: the services, declared later, are gone before the
    // folder that holds their state is removed.
    platform::testing::TempFolder temp;
    fs::path world, home, system, trashed;
    std::unique_ptr<morvik_testing::ServicesProcess> services;
    nlohmann::json ready;
    // Paths in the home that stay root's. A case fills this before runAsUser, which passes it to
    // chownTree as the exceptions.
    std::vector<fs::path> rootOwned;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "runs the app as another user, which needs root";
        // The app needs another user id, a session bus and a keyring, so a machine without these
        // tools skips the case and does not fail it.
        for (const char* tool : {"/usr/bin/setpriv", "/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon"})
            if (::access(tool, X_OK) != 0) GTEST_SKIP() << "needs " << tool;
        // The temporary folder, the world and the sandbox root stay root's, and mode 0755 lets the
        // case's user pass through and read them without being able to write there.
        world = temp / "world";
        home = world / "home";
        system = world / "system";
        fs::create_directories(home);
        fs::create_directories(system);
        ::chmod(temp.path().c_str(), 0755);
        ::chmod(world.c_str(), 0755);
        ::chmod(system.c_str(), 0755);
        trashed = Brisko::TrashedApplication::trashFiles(home) / "VelkoVPN.app";
        layOutBundle(trashed);
        fs::create_directories(Brisko::TrashedApplication::trashInfo(home, "VelkoVPN.app").parent_path());
        std::ofstream(Brisko::TrashedApplication::trashInfo(home, "VelkoVPN.app")) << "[Trash Info]\n";
        // Each folder gets a nested folder with a file in it, so only a recursive removal can make
        // it disappear.
        for (const auto& relative : Morvik::uninstallLibraryPaths()) {
            fs::create_directories(home / "Library" / relative / "inner");
            std::ofstream(home / "Library" / relative / "inner/file") << "x";
        }
        fs::create_directories(home / "Library/Preferences");
        std::ofstream(home / "Library/Preferences/com.velkovpn.desktop.json") << "{}";
        fs::create_directories(home / ".config/autostart");
        std::ofstream(home / ".config/autostart/com.velkovpn.desktop.desktop")
            << "[Desktop Entry]\nType=Application\nName=VelkoVPN\nExec=/Applications/VelkoVPN.app/Contents/MacOS/"
               "Wrenfield\n";
        fs::create_directories(home / "run");
        ::chmod((home / "run").c_str(), 0700);
        services = std::make_unique<morvik_testing::ServicesProcess>(world / "services");
        // The document names the origins and the CA file that runAsUser hands to the app. If it
        // does not arrive, the assertion ends SetUp and the case's body does not run.
        auto document = services->awaitReady();
        ASSERT_TRUE(document);
        ready = *document;
        ::chmod((world / "services").c_str(), 0755);
        for (const auto& entry : fs::recursive_directory_iterator(world / "services"))
            ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
    }

    // Runs the script as the case's user and answers its output; the exit status of
    // the cleanup lands in the file "code".
    std::string runAsUser(const std::string& steps) {
        const uid_t user = userOfThisCase();
        const std::string id = std::to_string(user);
        // Ownership changes here, once, so whatever a case puts in the home has to be there before
        // this call. Later additions would belong to root, and the cleanup would fail on them for
        // the wrong reason.
        chownTree(home, user, rootOwned);
        const auto script = world / "steps.sh";
        // The stream is a temporary that closes at the end of the statement, so the script is
        // complete on disk before the shell reads it. The keyring is unlocked before the steps
        // run, and APP is set for them to use.
        std::ofstream(script) << "set -u\n"
                                 "mkdir -p \"$XDG_RUNTIME_DIR\" && chmod 700 \"$XDG_RUNTIME_DIR\"\n"
                                 "printf 'velko-test-keyring' | gnome-keyring-daemon --unlock --components=secrets "
                                 ">/dev/null 2>&1\n"
                                 "APP=\"$HOME/.local/share/Trash/files/VelkoVPN.app/Contents/MacOS/Wrenfield\"\n"
                              << steps;
        ::chmod(script.c_str(), 0755);
        // The bus listens in the user's own runtime folder: the shared
        // temporary folder need not be writable for every user.
        const auto bus = world / "session.conf";
        std::string config = slurp("/usr/share/dbus-1/session.conf");
        const std::string listen = "<listen>unix:tmpdir=/tmp</listen>";
        // If the system's configuration has no such line, it is used as it stands.
        if (auto at = config.find(listen); at != std::string::npos)
            config.replace(at, listen.size(), "<listen>unix:dir=" + (home / "run").string() + "</listen>");
        std::ofstream(bus) << config;
        ::chmod(bus.c_str(), 0644);
        // The bus and the keyring look the user up: a user database of the
        // test's own names the user with this HOME.
        std::ofstream(world / "passwd") << "root:x:0:0:root:/root:/bin/sh\nvelko:x:" << id << ":" << id
                                        << ":Velko:" << home.string() << ":/bin/sh\n";
        std::ofstream(world / "group") << "root:x:0:\nvelko:x:" << id << ":\n";
        ::chmod((world / "passwd").c_str(), 0644);
        ::chmod((world / "group").c_str(), 0644);
        const auto output = world / "output";
        std::ostringstream command;
        // `env -i` drops the test's own environment, so the app sees only what is listed here. The
        // preloaded wrapper makes user lookups read the files above; as it loads ahead of the ASan
        // runtime, the link order check has to be off. The output redirection belongs to the outer
        // shell, which is still root, so the file can lie in a folder that the user cannot write
        // to.
        command << "env -i PATH=/usr/bin:/bin HOME='" << home.string() << "' XDG_RUNTIME_DIR='"
                << (home / "run").string() << "' XDG_DATA_HOME='" << (home / ".local/share").string()
                << "' XDG_CONFIG_HOME='" << (home / ".config").string() << "' VELKO_SYSTEM_ROOT='" << system.string()
                << "' VELKO_ACCOUNT_ORIGIN='" << ready["accountOrigin"].get<std::string>() << "' VELKO_SERVICE_ORIGIN='"
                << ready["serviceOrigin"].get<std::string>() << "' VELKO_SERVICE_CA_FILE='"
                << ready["caFile"].get<std::string>() << "' VELKO_ANALYTICS_IGNORE=1"
                << " ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 LD_PRELOAD=libnss_wrapper.so"
                << " NSS_WRAPPER_DISABLE_DEEPBIND=1 NSS_WRAPPER_PASSWD='" << (world / "passwd").string()
                << "' NSS_WRAPPER_GROUP='" << (world / "group").string() << "'"
                << " setpriv --reuid=" << id << " --regid=" << id << " --clear-groups dbus-run-session --config-file='"
                << bus.string() << "' -- sh '" << script.string() << "' > '" << output.string() << "' 2>&1";
        const int status = std::system(command.str().c_str());
        // This is the status of the script's last command, not of the cleanup. Steps therefore
        // save the cleanup's status in "code" right after it and must end with a command that
        // succeeds.
        EXPECT_EQ(WEXITSTATUS(status), 0) << slurp(output);
        return slurp(output);
    }
    int code() { return std::atoi(slurp(home / "code").c_str()); }
    bool folder(const std::string& relative) { return fs::exists(home / "Library" / relative); }
};

// The vault is listed on both sides of the "---" marker: the text before it shows what was seeded,
// the text after it what the cleanup left. Both listings and the seeding use the same number, 7.
const std::string seedAndClean =
    "\"$APP\" seed 7\n"
    "\"$APP\" vault 7\n"
    "echo ---\n"
    "\"$APP\" cleanup; echo $? > \"$HOME/code\"\n"
    "\"$APP\" vault 7\n";

TEST_F(TrashCleanup, FromTheTrashEverythingOfTheUserGoes) {
    const auto output = runAsUser(seedAndClean);
    EXPECT_EQ(code(), 0) << output;
    EXPECT_NE(output.find("session\ndevice\n---\n"), std::string::npos) << output;
    // The marker is 4 characters long, so with "session\ndevice\n" (15 characters) ahead of it the
    // rest starts at 19. An empty rest means that the keychain is empty and also that the cleanup
    // printed nothing, as both output streams are captured.
    EXPECT_EQ(output.substr(output.find("---\n") + 4), "") << output;
    for (const auto& relative : Morvik::uninstallLibraryPaths()) EXPECT_FALSE(folder(relative)) << relative;
    EXPECT_FALSE(fs::exists(home / "Library/Preferences/com.velkovpn.desktop.json"));
    EXPECT_FALSE(fs::exists(home / ".config/autostart/com.velkovpn.desktop.desktop"));
    // The cleanup removes the user's data but leaves the trashed app itself in place.
    EXPECT_TRUE(fs::exists(trashed));
}

TEST_F(TrashCleanup, WithTheInstalledAppBackNothingIsRemoved) {
    // This lies under the sandbox root that the app gets as VELKO_SYSTEM_ROOT, so the machine's
    // real Applications folder plays no part.
    layOutBundle(system / "Applications/VelkoVPN.app");
    const auto output = runAsUser(seedAndClean);
    EXPECT_EQ(code(), 1) << output;
    EXPECT_NE(output.find("---\nsession\ndevice\n"), std::string::npos) << output;
    for (const auto& relative : Morvik::uninstallLibraryPaths()) EXPECT_TRUE(folder(relative)) << relative;
    EXPECT_TRUE(fs::exists(home / ".config/autostart/com.velkovpn.desktop.desktop"));
}

TEST_F(TrashCleanup, OffTheMainThreadOrAsRootItAnswersOneAtOnce) {
    auto output = runAsUser("\"$APP\" cleanup-thread; echo $? > \"$HOME/code\"\n");
    EXPECT_EQ(code(), 1) << output;
    // Root, with everything else in place.
    const std::string command = "HOME='" + home.string() + "' VELKO_SYSTEM_ROOT='" + system.string() + "' '" +
                                (trashed / "Contents/MacOS/Wrenfield").string() + "' cleanup";
    // This run bypasses runAsUser and keeps the test's own root identity. The folder check after
    // it covers both runs, since the first one must have left everything too.
    EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 1);
    for (const auto& relative : Morvik::uninstallLibraryPaths()) EXPECT_TRUE(folder(relative)) << relative;
}

TEST_F(TrashCleanup, ASecondInstanceIsWaitedFor) {
    const auto other = home / "Other/VelkoVPN.app";
    layOutBundle(other);
    const std::string instance = "OTHER=\"$HOME/Other/VelkoVPN.app/Contents/MacOS/Wrenfield\"\n";
    // The loop holds the cleanup back until the other instance has reported "ready"; otherwise the
    // cleanup could finish before there was an instance to wait for. The closing `wait` lets the
    // background process end before the script does.
    auto output = runAsUser(instance +
                            "\"$OTHER\" instance 3000 > \"$HOME/instance\" &\n"
                            "while [ \"$(cat \"$HOME/instance\" 2>/dev/null)\" != ready ]; do sleep 0.05; done\n"
                            "\"$APP\" seed 7\n"
                            "\"$APP\" cleanup; echo $? > \"$HOME/code\"\n"
                            "wait\n");
    EXPECT_EQ(code(), 0) << output;
    EXPECT_FALSE(folder("Application Support/com.velkovpn.desktop"));
}

TEST_F(TrashCleanup, AnInstanceThatNeverQuitsKeepsEverything) {
    const auto other = home / "Other/VelkoVPN.app";
    layOutBundle(other);
    // The instance outlives the cleanup by design, so the script kills it by its PID. The vault is
    // listed just once, after the cleanup, so the names found in the output show that the keychain
    // was kept.
    auto output = runAsUser(
        "OTHER=\"$HOME/Other/VelkoVPN.app/Contents/MacOS/Wrenfield\"\n"
        "\"$OTHER\" instance never > \"$HOME/instance\" &\n"
        "PID=$!\n"
        "while [ \"$(cat \"$HOME/instance\" 2>/dev/null)\" != ready ]; do sleep 0.05; done\n"
        "\"$APP\" seed 7\n"
        "\"$APP\" cleanup; echo $? > \"$HOME/code\"\n"
        "kill -KILL $PID\n"
        "\"$APP\" vault 7\n");
    EXPECT_EQ(code(), 1) << output;
    EXPECT_NE(output.find("session\ndevice\n"), std::string::npos) << output;
    EXPECT_TRUE(folder("Caches/com.velkovpn.desktop"));
}

TEST_F(TrashCleanup, AFolderThatCannotBeRemovedKeepsTheLaterOnes) {
    // A root-owned folder inside the logs: the user cannot empty it.
    const auto logs = home / "Library/Logs/com.velkovpn.desktop";
    fs::create_directories(logs / "root-owned");
    // The file matters: the user owns the parent folder and could remove an empty root-owned
    // folder from it, but cannot delete a file inside one.
    std::ofstream(logs / "root-owned/file") << "x";
    ::chmod((logs / "root-owned").c_str(), 0755);
    rootOwned.push_back(logs / "root-owned");
    const auto output = runAsUser(seedAndClean);
    EXPECT_EQ(code(), 1) << output;
    // Caches come before the logs and Application Support after them, so the first is gone, the
    // failing one remains and the last was not reached.
    EXPECT_FALSE(folder("Caches/com.velkovpn.desktop"));
    EXPECT_TRUE(folder("Logs/com.velkovpn.desktop"));
    EXPECT_TRUE(folder("Application Support/com.velkovpn.desktop"));
    // The keychain went before the folders.
    EXPECT_EQ(output.substr(output.find("---\n") + 4), "") << output;
}

TEST_F(TrashCleanup, ALoginItemThatCannotBeRemovedKeepsTheKeychain) {
    const auto entry = home / ".config/autostart/com.velkovpn.desktop.desktop";
    fs::remove(entry);
    // A folder with content stands where the entry file belongs. The user owns it, so the removal
    // fails because it is not empty, not for lack of permission.
    fs::create_directories(entry / "inner");
    const auto output = runAsUser(seedAndClean);
    EXPECT_EQ(code(), 1) << output;
    EXPECT_NE(output.find("---\nsession\ndevice\n"), std::string::npos) << output;
    for (const auto& relative : Morvik::uninstallLibraryPaths()) EXPECT_TRUE(folder(relative)) << relative;
}

}  // namespace
