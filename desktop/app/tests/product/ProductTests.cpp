// The whole product on one machine, as a user meets it: the real helper as
// root under a sandbox root with the engine stand-in it spawns, the service
// stand-ins, a real keyring on the app's session bus, and the real app (its
// test hooks only add a way to click in the page) under Xvfb, signed as the
// app and running as the helper's owner. Everything runs in a network
// namespace of the test's own, so no port or address is shared.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/app/tests/AppHarness.h"
#include "desktop/app/tests/product/ProductWorld.h"

namespace wrenfield {
namespace {

using nlohmann::json;
using testing::ProductWorld;
using namespace std::chrono_literals;

class Product : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root and the test in its own network: run as root";
        world_ = std::make_unique<ProductWorld>();
    }
    std::unique_ptr<ProductWorld> world_;
};

TEST_F(Product, SignInConnectRecoverChangeRoutingDisconnectAndQuitFromTheTray) {
    ProductWorld& w = *world_;
    w.startApp();

    // Signed out: the popover asks to sign in.
    w.showPopover();
    ASSERT_TRUE(w.pageShows("main", "Welcome to Velko")) << w.diagnostics();
    w.keepScreenshot("popover-signed-out.png");
    // Its page drawn and its messages read: the app's process makes no code of
    // its own, or the helper and the guard would refuse it.
    EXPECT_EQ(w.anonymousCode(), "");

    // The click opens the account page through the desktop's opener, whose
    // callback comes back through a second launch.
    ASSERT_TRUE(w.click("main", "[data-action=signIn]")) << w.diagnostics();
    ASSERT_TRUE(w.pageShows("main", "Velko is resting")) << w.diagnostics();
    EXPECT_TRUE(w.openerRan()) << w.diagnostics();

    ASSERT_TRUE(w.click("main", "[data-action=connect]")) << w.diagnostics();
    ASSERT_TRUE(w.pageShows("main", "Velko is on")) << w.diagnostics();
    // The first run's welcome window steps aside for the popover, which then
    // shows the session's traffic.
    w.click("welcome", "button.btn.pro");
    ASSERT_TRUE(w.connected()) << w.pageText("main") << w.diagnostics();
    w.keepScreenshot("popover-connected.png");

    json status = w.velkoStatus();
    EXPECT_EQ(status["state"].value("phase", ""), "connected") << status.dump();
    auto helper = w.helperStatus();
    EXPECT_EQ(helper.value("phase", ""), "connected") << helper.dump();
    ASSERT_TRUE(helper["status"].contains("policy")) << helper.dump();
    EXPECT_EQ(helper["status"]["policy"].value("countryRouting", false), true) << helper.dump();

    // The engine dies: the helper starts another by itself, and the page goes
    // through connecting back to connected with no user action. The new
    // engine is slow to get ready, so the page's 2 s polls see it connecting.
    {
        const auto engines = w.enginesRunning();
        ASSERT_EQ(engines.size(), 1u);
        w.engineSwitches({{"readyAfterMs", 8000}});
        ::kill(engines.front(), SIGKILL);
        EXPECT_TRUE(w.pageShows("main", "Velko is waking up", 60s)) << w.pageText("main") << w.diagnostics();
        ASSERT_TRUE(w.connected()) << w.pageText("main") << w.diagnostics();
        w.clearEngineSwitches();
        const auto after = w.enginesRunning();
        ASSERT_EQ(after.size(), 1u);
        EXPECT_NE(after.front(), engines.front());
        EXPECT_EQ(w.velkoStatus()["state"].value("phase", ""), "connected");
    }

    // The services stop answering: the action that needs them shows the
    // service error while the tunnel stays up; once they answer again, the
    // action goes through and the error is gone. The code sent during the
    // outage is one the service refuses, so a request it still reads once it
    // runs again changes nothing.
    {
        w.pauseServices();
        ASSERT_TRUE(w.redeemPromo("VELKO-LATER")) << w.diagnostics();
        EXPECT_TRUE(w.pageShows("main", "Couldn’t reach the Velko service", 90s))
            << w.pageText("main") << w.diagnostics();
        w.keepScreenshot("popover-service-error.png");
        EXPECT_TRUE(w.pageShows("main", "Velko is on", 1s)) << w.pageText("main");
        w.resumeServices();
        ASSERT_TRUE(w.redeemPromo("VELKO-TEST")) << w.diagnostics();
        EXPECT_TRUE(w.eventually([&] {
            const auto text = w.pageText("main");
            // A code that went through closes the field.
            return text.find("Couldn’t reach") == std::string::npos && text.find("Velko is on") != std::string::npos &&
                   text.find("Add a promo code") != std::string::npos;
        })) << w.pageText("main")
            << w.diagnostics();
    }

    // Settings, from the tray menu: split routing's country rules off, seen
    // in the policy the helper holds.
    w.openSettingsFromTray();
    w.keepScreenshot("settings-en.png");
    ASSERT_TRUE(w.click("settings", "[data-tab=routing]")) << w.diagnostics();
    ASSERT_TRUE(w.click("settings", "[data-setting=countryRouting]")) << w.diagnostics();
    EXPECT_TRUE(w.eventually([&] {
        auto now = w.helperStatus();
        return now["status"].contains("policy") && now["status"]["policy"].value("countryRouting", true) == false;
    })) << w.helperStatus().dump();
    ASSERT_TRUE(w.click("settings", "[data-tab=general]")) << w.diagnostics();
    ASSERT_TRUE(w.setLanguage("ru")) << w.diagnostics();
    ASSERT_TRUE(w.pageShows("settings", "Язык:")) << w.diagnostics();
    w.keepScreenshot("settings-ru.png");
    ASSERT_TRUE(w.setLanguage("en")) << w.diagnostics();

    w.showPopover();
    ASSERT_TRUE(w.click("main", "[data-action=disconnect]")) << w.diagnostics();
    ASSERT_TRUE(w.pageShows("main", "Velko is resting")) << w.diagnostics();
    EXPECT_EQ(w.velkoStatus()["state"].value("phase", ""), "disconnected");
    EXPECT_TRUE(w.eventually([&] { return w.enginesRunning().empty(); }));

    // Quit from the tray menu: the app and all it started end; the helper
    // stays and serves.
    w.quitFromTray();
    EXPECT_EQ(w.waitAppExit(), 0) << w.diagnostics();
    EXPECT_TRUE(w.leftBehind().empty()) << w.leftBehind().size() << " processes of the app were left";
    EXPECT_TRUE(w.helperRunning());
    EXPECT_EQ(w.helperStatus().value("phase", ""), "idle");
}

// What a command answered: "ok", or the code of its refusal.
std::string answered(const ProductWorld::Answer& answer) {
    if (answer.reply.empty())
        return answer.exit == 0 ? "ok" : "exit " + std::to_string(answer.exit) + ": " + answer.output;
    if (answer.reply.value("ok", false)) return "ok";
    if (answer.reply.contains("error") && answer.reply.at("error").is_object())
        return answer.reply.at("error").value("code", "");
    return answer.output;
}

// Whether a form that velko's capabilities name ("sites add URL",
// "protection on|off") is what these words ask for.
bool names(const std::string& form, const std::vector<std::string>& words) {
    std::istringstream in(form);
    std::size_t i = 0;
    for (std::string token; in >> token; ++i) {
        if (i >= words.size()) return false;
        if (token == "URL" || token == "PATH") continue;
        std::istringstream options(token);
        bool any = false;
        for (std::string option; std::getline(options, option, '|');) any = any || option == words[i];
        if (!any) return false;
    }
    return true;
}

TEST_F(Product, EveryCommandThatVelkoListsAndEveryControlOfTheSixSettingsTabsDoWhatTheUserSees) {
    ProductWorld& w = *world_;
    // An app a user keeps outside the VPN, where the picker looks.
    w.harness().write_home_file("Applications/Notes.app/Contents/Info.plist",
                                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                "<key>CFBundleExecutable</key><string>Notes</string>"
                                "<key>CFBundleName</key><string>Notes</string></dict></plist>\n");
    w.harness().write_home_file("Applications/Notes.app/Contents/MacOS/Notes", "#!/bin/sh\n", 0755);
    const std::string notes = (w.harness().home() / "Applications/Notes.app").string();
    w.startApp();
    w.showPopover();
    ASSERT_TRUE(w.click("main", "[data-action=signIn]")) << w.diagnostics();
    ASSERT_TRUE(w.pageShows("main", "Velko is resting")) << w.diagnostics();
    ASSERT_TRUE(w.click("main", "[data-action=connect]")) << w.diagnostics();
    w.click("welcome", "button.btn.pro");
    ASSERT_TRUE(w.connected()) << w.pageText("main") << w.diagnostics();

    // Every command `velko --help` lists, from the bundle, as the owner runs
    // it: once connected, and where it means something once disconnected.
    // An answer is "ok" or the code of its refusal; `check` looks at what
    // else the answer, or the system, shows.
    struct Command {
        std::vector<std::string> words;
        std::string connected;
        std::string disconnected;  // empty: not asked then
        std::function<void(json state, bool on)> check = nullptr;
    };
    auto state = [&](const std::string& key) { return w.velkoStatus()["state"][key]; };
    const auto zip = w.harness().home() / "velko-diagnostics.zip";
    const std::vector<Command> commands = {
        {{"capabilities"}, "ok", "ok", [](json s, bool) { EXPECT_EQ(s.value("scope", ""), "local-user"); }},
        {{"status"},
         "ok",
         "ok",
         [](json s, bool on) { EXPECT_EQ(s.value("phase", ""), on ? "connected" : "disconnected"); }},
        {{"doctor"},
         "ok",
         "ok",
         [](json s, bool on) {
             EXPECT_EQ(s["checks"].value("connected", !on), on) << s.dump();
             EXPECT_EQ(s["checks"].value("helperAvailable", false), true) << s.dump();
         }},
        // The session's counters grow between the helper's samples.
        {{"usage", "--seconds", "5"},
         "ok",
         "not_connected",
         [](json s, bool on) {
             if (on) {
                 EXPECT_GT(s.value("receivedBytes", 0), 0) << s.dump();
             }
         }},
        // Nothing leaves the test's network, so no trace page answers: the
        // check cannot verify the address, and says so, not that the tunnel
        // is down.
        {{"egress", "--expect-ip", "192.0.2.1"},
         "not_verified",
         "not_connected",
         [](json s, bool on) {
             if (on) {
                 EXPECT_TRUE(s["observedIP"].is_null()) << s.dump();
             }
         }},
        {{"connect"}, "ok", ""},
        {{"disconnect"}, "", "ok"},
        {{"restore-internet"}, "", "ok"},
        {{"skill", "status", "claude"}, "ok", "", [](json s, bool) { EXPECT_EQ(s["status"], "not_installed"); }},
        {{"skill", "install", "codex"},
         "ok",
         "",
         [](json s, bool) { EXPECT_TRUE(std::filesystem::exists(s.value("path", "/nowhere"))) << s.dump(); }},
        {{"skill", "remove", "codex"},
         "ok",
         "",
         [](json s, bool) { EXPECT_FALSE(std::filesystem::exists(s.value("path", "/"))) << s.dump(); }},
        {{"cli", "install"}, "ok", "", [](json s, bool) { EXPECT_EQ(s["cliInstalled"], true); }},
        {{"cli", "remove"}, "ok", "", [](json s, bool) { EXPECT_EQ(s["cliInstalled"], false); }},
        {{"sites", "list"}, "ok", "ok"},
        {{"sites", "add", "example.org"},
         "ok",
         "ok",
         [&](json s, bool on) {
             if (on) {
                 EXPECT_NE(s["sites"].dump().find("\"example.org\""), std::string::npos) << s.dump();
             }
         }},
        {{"sites", "check", "example.org"},
         "ok",
         "busy",
         [](json s, bool on) {
             if (on) {
                 EXPECT_EQ(s["siteFinding"].value("verdict", ""), "direct") << s.dump();
             }
         }},
        // The site opens in the desktop's browser, through xdg-open.
        {{"sites", "open", "example.org"},
         "ok",
         "busy",
         [&](json, bool on) {
             if (on) {
                 EXPECT_TRUE(w.eventually([&] {
                     return w.toolsLog().find("xdg-open https://example.org/") != std::string::npos;
                 })) << w.toolsLog();
             }
         }},
        {{"sites", "remove", "example.org"},
         "ok",
         "ok",
         [&](json s, bool on) {
             if (on) {
                 EXPECT_EQ(s["sites"].dump().find("\"example.org\""), std::string::npos) << s.dump();
             }
         }},
        {{"sites", "managed", "off"},
         "ok",
         "ok",
         [](json s, bool on) {
             if (on) {
                 EXPECT_EQ(s["sitePreferences"].value("disabled", false), true) << s.dump();
             }
         }},
        {{"sites", "managed", "on"},
         "ok",
         "ok",
         [](json s, bool on) {
             if (on) {
                 EXPECT_EQ(s["sitePreferences"].value("disabled", true), false) << s.dump();
             }
         }},
        {{"apps", "list"}, "ok", "ok"},
        {{"apps", "add", notes},
         "ok",
         "ok",
         [&](json s, bool) { EXPECT_NE(s["apps"].dump().find(notes), std::string::npos) << s.dump(); }},
        {{"apps", "remove", notes}, "ok", "ok", [](json s, bool) { EXPECT_EQ(s["apps"], json::array()); }},
        // A program file is no app to keep outside the VPN: refused by name.
        {{"apps", "add", "/usr/bin/curl"}, "appNotFound", "appNotFound"},
        {{"protection", "on"}, "ok", "ok", [](json s, bool) { EXPECT_EQ(s["killSwitch"], true); }},
        // Left on once disconnected: the connect below is made under the
        // kill switch, and turns it off again.
        {{"protection", "off"}, "ok", "", [](json s, bool) { EXPECT_EQ(s["killSwitch"], false); }},
        {{"routing", "off"}, "ok", "ok", [](json s, bool) { EXPECT_EQ(s["countryRouting"], false); }},
        {{"routing", "on"}, "ok", "ok", [](json s, bool) { EXPECT_EQ(s["countryRouting"], true); }},
        {{"diagnostics", zip.string()},
         "ok",
         "",
         [&](json, bool) {
             std::ifstream in(zip, std::ios::binary);
             std::string head(4, '\0');
             in.read(head.data(), 4);
             EXPECT_EQ(head, std::string("PK\x03\x04", 4)) << zip;
         }},
    };
    auto ask = [&](const Command& command, bool on) {
        std::vector<std::string> words = command.words;
        if (words.front() != "diagnostics") words.push_back("--json");
        auto answer = w.velko(words);
        const std::string said = command.words.front() + (command.words.size() > 1 ? " " + command.words[1] : "");
        EXPECT_EQ(answered(answer), on ? command.connected : command.disconnected)
            << said << (on ? " connected: " : " disconnected: ") << answer.output;
        if (command.check) command.check(answer.reply["state"], on);
        return answer;
    };
    for (const auto& command : commands)
        if (!command.connected.empty()) ask(command, true);
    ask({{"disconnect"}, "ok", "ok"}, true);
    EXPECT_TRUE(w.eventually([&] { return state("phase") == "disconnected" && w.enginesRunning().empty(); }));
    for (const auto& command : commands)
        if (!command.disconnected.empty()) ask(command, false);
    const auto connect = ask({{"connect", "--wait", "60"}, "ok", "ok"}, false);
    EXPECT_EQ(state("phase"), "connected");
    const std::string operation = connect.reply.value("operationId", "");
    ask({{"operation", operation}, "ok", "", [&](json s, bool) { EXPECT_NE(s.dump(), "null"); }}, true);
    EXPECT_TRUE(w.eventually([&] {
        return state("protectionActive") == true && w.helperStatus().value("phase", "") == "connected" &&
               w.guardTable().find("oifname \"utun0\"") != std::string::npos;
    })) << w.velkoStatus().dump()
        << "\n"
        << w.guardTable();
    ask({{"protection", "off"}, "ok", "ok", [](json s, bool) { EXPECT_EQ(s["killSwitch"], false); }}, true);
    EXPECT_TRUE(w.eventually([&] { return w.guardTable().empty(); })) << w.guardTable();

    // Every form the capabilities name was asked, and the help lists it.
    const auto capabilities = w.velko({"capabilities", "--json"}).reply["state"]["commands"];
    const auto help = w.velko({"--help"}).output;
    ASSERT_FALSE(capabilities.empty());
    for (const auto& form : capabilities) {
        const std::string text = form.get<std::string>();
        const bool asked = text == "operation" || std::any_of(commands.begin(), commands.end(),
                                                              [&](const Command& c) { return names(text, c.words); });
        EXPECT_TRUE(asked) << text;
        EXPECT_NE(help.find(text.substr(0, text.find(' '))), std::string::npos) << text << "\n" << help;
    }
    ASSERT_TRUE(w.connected()) << w.diagnostics();

    // Settings, from the tray menu over the connected popover, under openbox:
    // each of the six tabs keeps the window's width and top-left corner once
    // the window fitted the tab's height.
    w.openSettingsFromTray();
    w.keepScreenshot("settings-opened.png");
    auto settingsGeometry = [&] {
        auto all = w.harness().geometry(std::chrono::seconds(20));
        return all ? (*all)["settings"] : json();
    };
    auto settled = [&] {
        json last = settingsGeometry();
        w.eventually([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            json now = settingsGeometry();
            const bool same = now == last;
            last = now;
            return same && now.value("mapped", false);
        });
        return last;
    };
    const json first = settled();
    ASSERT_EQ(first.value("mapped", false), true) << first.dump() << w.diagnostics();
    const std::vector<std::string> tabs = {"general", "routing", "account", "updates", "agents", "support"};
    for (const auto& tab : tabs) {
        ASSERT_TRUE(w.click("settings", "[data-tab=" + tab + "]")) << w.diagnostics();
        const json now = settled();
        EXPECT_EQ(now["width"], first["width"]) << tab << " " << now.dump();
        EXPECT_EQ(now["x"], first["x"]) << tab << " " << now.dump();
        EXPECT_EQ(now["y"], first["y"]) << tab << " " << now.dump();
    }

    // Every control of the six tabs, clicked in the page as a user would:
    // what the page then shows, what reached the host or the desktop, and
    // what the window shows again once reopened.
    auto eval = [&](const std::string& body) {
        auto answer = w.harness().eval("settings", body, std::chrono::seconds(20));
        return answer ? (*answer)["result"] : json();
    };
    auto shows = [&](const std::string& selector) {
        return w.eventually(
            [&] { return eval("return document.querySelector(" + json(selector).dump() + ") !== null;") == true; });
    };
    auto gone = [&](const std::string& selector) {
        return w.eventually(
            [&] { return eval("return document.querySelector(" + json(selector).dump() + ") === null;") == true; });
    };
    auto checked = [&](const std::string& selector) {
        return eval("return document.querySelector(" + json(selector).dump() + ")?.getAttribute('aria-checked');");
    };
    auto type = [&](const std::string& selector, const std::string& text) {
        return eval("const e = document.querySelector(" + json(selector).dump() +
                    "); if (!e) return false; e.value = " + json(text).dump() +
                    "; e.dispatchEvent(new Event('input', {bubbles: true})); return true;") == true;
    };
    auto status = [&](const std::string& key) { return w.velkoStatus()["state"][key]; };
    auto eventually = [&](const std::function<bool()>& condition) { return w.eventually(condition); };

    struct Control {
        std::string tab;
        std::string selector;  // as the walk below names the control
        std::function<bool()> use;
        std::function<bool()> reached = nullptr;
        std::function<bool()> kept = nullptr;
    };
    std::map<std::string, json> flipped;
    auto flip = [&](const std::string& tab, const std::string& setting, std::function<bool()> reached) {
        const std::string selector = "[data-setting=" + setting + "]";
        return Control{tab, selector,
                       [&, selector] {
                           const json before = checked(selector);
                           flipped[selector] = before == "true" ? "false" : "true";
                           return w.click("settings", selector) &&
                                  w.eventually([&] { return checked(selector) == flipped[selector]; });
                       },
                       reached, [&, selector] { return checked(selector) == flipped[selector]; }};
    };
    auto pick = [&](const std::string& tab, const std::string& selector, std::function<bool()> reached) {
        return Control{tab, selector,
                       [&, selector] {
                           return w.click("settings", selector) &&
                                  w.eventually([&] { return checked(selector) == "true"; });
                       },
                       reached};
    };
    auto opens = [&](const std::string& tab, const std::string& selector, const std::string& prefix) {
        return Control{tab, selector, [&, selector, prefix] {
                           auto pages = [&] {
                               const auto urls = w.opened();
                               return std::count_if(urls.begin(), urls.end(),
                                                    [&](const std::string& url) { return url.starts_with(prefix); });
                           };
                           const auto before = pages();
                           return w.click("settings", selector) && w.eventually([&] { return pages() > before; });
                       }};
    };
    auto asks = [&](const std::string& tab, const std::string& selector) {
        return Control{tab, selector, [&, selector] {
                           return w.click("settings", selector) && shows("[data-action=confirm]") &&
                                  w.click("settings", "[data-action=cancel-confirm]") && gone("[data-action=confirm]");
                       }};
    };
    auto preference = [&](const std::string& key, const json& value) {
        return [&, key, value] { return w.eventually([&] { return w.preferences()[key] == value; }); };
    };
    auto skill = [&](const std::string& target) {
        const std::string install = "[data-agent-target=" + target + "][data-agent-operation=install]";
        const std::string remove = "[data-agent-target=" + target + "][data-agent-operation=remove]";
        return Control{
            "agents", install, [&, install, remove] { return w.click("settings", install) && shows(remove); },
            [&, target] {
                return w.velko({"skill", "status", target, "--json"}).reply["state"].value("status", "") == "installed";
            },
            [&, remove] {
                return eval("return document.querySelector(" + json(remove).dump() + ") !== null;") == true;
            }};
    };
    const auto saved = w.harness().home() / "Downloads/velko-support.zip";
    std::filesystem::create_directories(saved.parent_path());
    ::chown(saved.parent_path().c_str(), w.harness().app_uid(), w.harness().app_uid());
    const std::vector<Control> controls = {
        flip("general", "launchAtLogin",
             [&] {
                 return eventually([&] {
                     return std::filesystem::exists(w.harness().home() /
                                                    ".config/autostart/com.velkovpn.desktop.desktop");
                 });
             }),
        flip("general", "autoConnect", [&] { return eventually([&] { return status("autoConnect") == false; }); }),
        opens("general", "[data-open-page=request-location]", "https://"),
        opens("general", "[data-open-page=request-dedicated-ip]", "https://"),
        pick("general", "[data-protocol-mode=wireguard]", preference("protocolMode", "wireguard")),
        pick("general", "[data-protocol-mode=vless]", preference("protocolMode", "vless")),
        pick("general", "[data-protocol-mode=auto]", preference("protocolMode", "auto")),
        Control{"general", "[data-language=ru]",
                [&] { return w.setLanguage("ru") && w.pageShows("settings", "Язык:"); }, preference("language", "ru")},
        Control{"general", "[data-language=en]",
                [&] { return w.setLanguage("en") && w.pageShows("settings", "Language:"); },
                preference("language", "en"), [&] { return checked("[data-language=en]") == "true"; }},
        flip("general", "showTrafficSpeed", preference("showTrafficSpeed", true)),
        // On while connected: the page offers the reconnect that arms it; the
        // helper is connected again once the guard's nftables table opened
        // the engine's tunnel link, and again after a change to Bypass and
        // then to Fast, each a reconnect under the kill switch. Off again,
        // the table goes, and the rest runs without it.
        Control{"general", "[data-setting=killSwitch]",
                [&] {
                    return w.click("settings", "[data-setting=killSwitch]") &&
                           eventually([&] { return checked("[data-setting=killSwitch]") == "true"; });
                },
                [&] {
                    auto guarded = [&](const std::string& transport) {
                        const bool up = eventually([&] {
                            const json helper = w.helperStatus();
                            return helper.value("phase", "") == "connected" &&
                                   (transport.empty() || helper["status"].value("activeTransport", "") == transport) &&
                                   w.guardTable().find("oifname \"utun0\"") != std::string::npos;
                        });
                        EXPECT_TRUE(up) << "under the kill switch, " << (transport.empty() ? "any" : transport) << ": "
                                        << w.helperStatus().dump() << "\n"
                                        << w.guardTable() << w.diagnostics();
                        return up && status("protectionActive") == true;
                    };
                    const bool armed = eventually([&] { return status("killSwitch") == true; }) &&
                                       w.click("settings", "[data-action=reconnect]") && guarded("");
                    // A protocol that differs from the session's is taken
                    // at the reconnect the page then offers.
                    auto change = [&](const std::string& mode) {
                        const std::string selector = "[data-protocol-mode=" + mode + "]";
                        return w.click("settings", selector) &&
                               eventually([&] { return checked(selector) == "true"; }) &&
                               shows("[data-action=reconnect]") && w.click("settings", "[data-action=reconnect]") &&
                               guarded(mode);
                    };
                    const bool changed = armed && change("vless") && change("wireguard");
                    return changed && w.click("settings", "[data-protocol-mode=auto]") &&
                           eventually([&] { return checked("[data-protocol-mode=auto]") == "true"; }) &&
                           w.click("settings", "[data-setting=killSwitch]") && eventually([&] {
                               return status("killSwitch") == false && w.guardTable().empty() &&
                                      w.helperStatus().value("phase", "") == "connected";
                           });
                }},

        Control{"routing", "[data-info=sites]",
                [&] { return w.click("settings", "[data-info=sites]") && shows("#sites-info"); }},
        Control{"routing", "input[name=site]", [&] { return type("input[name=site]", "example.org"); }},
        Control{"routing", "form [type=submit]",
                [&] { return w.click("settings", "form [type=submit]") && shows("[data-domain='example.org']"); },
                [&] {
                    return eventually([&] { return status("sites").dump().find("example.org") != std::string::npos; });
                }},
        Control{"routing", "[data-action=remove-direct-site]",
                [&] {
                    return w.click("settings", "[data-action=remove-direct-site]") &&
                           gone("[data-domain='example.org']");
                },
                [&] {
                    return eventually([&] { return status("sites").dump().find("example.org") == std::string::npos; });
                }},
        Control{"routing", "[data-section=apps]",
                [&] { return w.click("settings", "[data-section=apps]") && shows(".direct-apps"); }},
        Control{"routing", "[data-info=apps]",
                [&] { return w.click("settings", "[data-info=apps]") && shows("#apps-info"); }},
        // The picker lists the app bundles it finds, on the screen as it
        // draws itself; Add takes the first.
        Control{"routing", "[data-action=add-app]",
                [&] {
                    if (!w.pointerClick("settings", "[data-action=add-app]")) return false;
                    const json seen = w.pickerShown();
                    EXPECT_GE(seen["screen"].value("same", 0.0), 0.95) << seen.dump();
                    EXPECT_LT(seen["screen"].value("black", 1.0), 0.5) << seen.dump();
                    EXPECT_EQ(seen.value("rows", 0), 1) << seen.dump();
                    return w.answerDialog("accept") && shows(".app-row");
                },
                [&] { return eventually([&] { return status("apps").dump().find(notes) != std::string::npos; }); }},
        Control{"routing", "[data-action=remove-app]",
                [&] { return w.click("settings", "[data-action=remove-app]") && gone(".app-row"); },
                [&] { return eventually([&] { return status("apps") == json::array(); }); }},
        Control{"routing", "[data-section=country]",
                [&] { return w.click("settings", "[data-section=country]") && gone(".direct-sites form"); }},
        Control{"routing", "[data-section=sites]",
                [&] { return w.click("settings", "[data-section=sites]") && shows(".direct-sites form"); }},
        // Last of the tab: the sites above need split routing on.
        flip("routing", "countryRouting",
             [&] {
                 return eventually([&] {
                     auto now = w.helperStatus();
                     return now["status"].contains("policy") &&
                            now["status"]["policy"].value("countryRouting", true) == false;
                 });
             }),

        asks("account", "[data-action=ask-switch-account]"),
        asks("account", "[data-action=ask-signout]"),
        opens("account", "[data-action=openBilling]", "https://"),
        Control{"account", "[data-action=open-promo]",
                [&] { return w.click("settings", "[data-action=open-promo]") && shows("[data-focus=promo]"); }},

        opens("updates", "[data-open-page=changelog-en]", "https://"),
        // The update feed is the stand-in VPN service, which has none: the
        // check names the failure.
        Control{"updates", "[data-action=checkUpdates]",
                [&] {
                    return w.click("settings", "[data-action=checkUpdates]") &&
                           w.pageShows("settings", "Couldn’t reach the service");
                }},
        asks("updates", "[data-action=ask-uninstall]"),

        Control{"agents", "[data-agent-target=cli][data-agent-operation=install]",
                [&] {
                    return w.click("settings", "[data-agent-target=cli][data-agent-operation=install]") &&
                           shows("[data-agent-target=cli][data-agent-operation=remove]");
                },
                [&] {
                    std::ifstream in(w.harness().home() /
                                     "Library/Application Support/com.velkovpn.desktop/agent-cli.json");
                    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                    return text.find("\"enabled\":true") != std::string::npos;
                },
                [&] {
                    return eval(
                               "return document.querySelector('[data-agent-target=cli][data-agent-operation=remove]') "
                               "!== null;") == true;
                }},
        skill("codex"),
        skill("claude"),

        opens("support", "[data-action=support-telegram]", "https://"),
        Control{
            "support", "[data-action=support-copy-handle]",
            [&] { return w.click("settings", "[data-action=support-copy-handle]") && shows("[data-copied=true]"); }},
        // The save panel, answered with a file in Downloads: the page says
        // where it went, and, with every source of this machine answering,
        // that the export is complete.
        Control{"support", "[data-action=support-save-logs]",
                [&] {
                    return w.click("settings", "[data-action=support-save-logs]") && w.answerSavePanel(saved) &&
                           w.pageShows("settings", saved.string());
                },
                [&] {
                    const json manifest = w.archivedJson(saved, "manifest.json");
                    EXPECT_EQ(manifest["partial"], false) << manifest["collection"].dump(1);
                    return std::filesystem::exists(saved) && w.pageShows("settings", "Logs saved");
                }},
        opens("support", "[data-open-page=request-feature]", "https://"),
    };

    // The walk names each control of a tab the way the table does, so that a
    // control the table misses shows.
    const std::string walk = R"(
        const named = ['data-setting', 'data-info', 'data-section', 'data-open-page', 'data-language',
                       'data-protocol-mode', 'data-action'];
        return [...document.querySelectorAll('.mset .form :is(button, input, select, textarea, a)')]
          .filter((e) => e.getClientRects().length > 0 && !e.hasAttribute('data-tab'))
          .map((e) => {
            if (e.hasAttribute('data-agent-target'))
              return `[data-agent-target=${e.getAttribute('data-agent-target')}]` +
                     `[data-agent-operation=${e.getAttribute('data-agent-operation')}]`;
            for (const name of named) if (e.hasAttribute(name)) return `[${name}=${e.getAttribute(name)}]`;
            if (e.matches('input[name]')) return `input[name=${e.name}]`;
            if (e.type === 'submit') return 'form [type=submit]';
            return e.outerHTML.slice(0, 120);
          });)";
    std::string open;
    auto onTab = [&](const std::string& tab) {
        if (open == tab) return true;
        open = tab;
        return w.click("settings", "[data-tab=" + tab + "]") && shows("[data-tab=" + tab + "][aria-pressed=true]");
    };
    for (const auto& tab : tabs) {
        ASSERT_TRUE(onTab(tab));
        const json drawn = eval(walk);
        ASSERT_TRUE(drawn.is_array()) << tab << " " << w.diagnostics();
        for (const auto& control : drawn) {
            EXPECT_TRUE(std::any_of(controls.begin(), controls.end(),
                                    [&](const Control& c) { return c.tab == tab && c.selector == control; }))
                << tab << ": no row for " << control;
        }
    }
    for (const auto& control : controls) {
        ASSERT_TRUE(onTab(control.tab)) << control.tab;
        EXPECT_TRUE(control.use()) << control.tab << " " << control.selector << "\n"
                                   << eval("return document.body.innerText;") << w.diagnostics();
        if (control.reached) {
            EXPECT_TRUE(control.reached()) << control.tab << " " << control.selector << " did not reach the host\n"
                                           << w.diagnostics();
        }
    }
    ASSERT_TRUE(w.closeWindow("settings")) << w.diagnostics();
    w.openSettingsFromTray();
    open.clear();
    for (const auto& control : controls) {
        if (!control.kept) continue;
        ASSERT_TRUE(onTab(control.tab)) << control.tab;
        EXPECT_TRUE(w.eventually(control.kept)) << control.tab << " " << control.selector << " was not kept";
    }
}

// The app picker over a settings window that an error banner grew, as a
// user reaches it: connected, Settings from the popover's gear, a site the
// host refuses (its banner grows the window, and closing it leaves the
// height), then "Add app…" on the Apps list. The screen, read from the X
// server, shows the picker's own drawing.
class ProductOnTheDemoDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root and the test in its own network: run as root";
        world_ = std::make_unique<ProductWorld>(ProductWorld::Desktop{.demo = true});
    }
    std::unique_ptr<ProductWorld> world_;
};

TEST_F(ProductOnTheDemoDesktop, ThePickerOverSettingsGrownByAnErrorBannerIsDrawnOnTheScreen) {
    ProductWorld& w = *world_;
    // Folders enough that the picker's scan is still running when it is
    // shown, and no app among them.
    for (int i = 0; i < 20000; ++i) {
        const auto folder =
            w.harness().home() / "Applications" / ("Folder " + std::to_string(i / 100)) / ("Item " + std::to_string(i));
        std::filesystem::create_directories(folder);
    }
    w.startApp();
    w.showPopover();
    ASSERT_TRUE(w.click("main", "[data-action=signIn]")) << w.diagnostics();
    ASSERT_TRUE(w.pageShows("main", "Velko is resting")) << w.diagnostics();
    ASSERT_TRUE(w.click("main", "[data-action=connect]")) << w.diagnostics();
    w.click("welcome", "button.btn.pro");
    ASSERT_TRUE(w.connected()) << w.pageText("main") << w.diagnostics();
    ASSERT_TRUE(w.click("main", ".pfoot [data-action=open-settings]")) << w.diagnostics();
    ASSERT_TRUE(w.eventually([&] { return w.visible("settings"); })) << w.diagnostics();

    auto eval = [&](const std::string& body) {
        auto answer = w.harness().eval("settings", body, std::chrono::seconds(20));
        return answer ? (*answer)["result"] : json();
    };
    auto shows = [&](const std::string& selector, bool wanted) {
        return w.eventually(
            [&] { return eval("return document.querySelector(" + json(selector).dump() + ") !== null;") == wanted; });
    };
    auto height = [&] {
        auto all = w.harness().geometry(std::chrono::seconds(20));
        return all ? (*all)["settings"].value("height", 0) : 0;
    };
    ASSERT_TRUE(w.click("settings", "[data-tab=routing]")) << w.diagnostics();
    ASSERT_TRUE(w.click("settings", "[data-section=sites]")) << w.diagnostics();
    ASSERT_TRUE(shows("input[name=site]", true)) << w.diagnostics();
    // A slow answer of an earlier step may have left an error banner here,
    // whose height the view keeps once it is closed; the banner this test
    // brings up must be the one that grows the window, so the view starts
    // again without it (a tab of its own and back).
    if (eval("return document.querySelector('[data-action=dismiss-error]') !== null;") == true) {
        ASSERT_TRUE(w.click("settings", "[data-action=dismiss-error]")) << w.diagnostics();
        ASSERT_TRUE(shows("[data-action=dismiss-error]", false)) << w.diagnostics();
        ASSERT_TRUE(w.click("settings", "[data-tab=general]")) << w.diagnostics();
        ASSERT_TRUE(w.click("settings", "[data-tab=routing]")) << w.diagnostics();
        ASSERT_TRUE(shows("input[name=site]", true)) << w.diagnostics();
    }
    // Read once the window has taken the height of this view: it still
    // shrinks from the tab before for a while on a loaded machine.
    auto fits = [&] {
        return eval(
                   "return window.innerHeight === "
                   "Math.ceil(document.getElementById('app').getBoundingClientRect().height);") == true;
    };
    ASSERT_TRUE(w.eventually(fits)) << w.diagnostics();
    const int before = height();
    ASSERT_EQ(eval("const e = document.querySelector('input[name=site]'); e.value = 'co.uk'; "
                   "e.dispatchEvent(new Event('input', {bubbles: true})); return true;"),
              true);
    ASSERT_TRUE(w.click("settings", "form [type=submit]")) << w.diagnostics();
    ASSERT_TRUE(shows("[data-action=dismiss-error]", true)) << w.pageText("settings") << w.diagnostics();
    // The window makes room for the banner: it grows, unless the view keeps
    // a taller height from earlier in the same view, as a view does (on a
    // loaded machine it kept 470 where Sites alone is 400, and the banner
    // fitted in it).
    ASSERT_TRUE(w.eventually([&] { return height() >= before && fits(); })) << before << " " << w.diagnostics();
    ASSERT_TRUE(w.click("settings", "[data-action=dismiss-error]")) << w.diagnostics();
    ASSERT_TRUE(shows("[data-action=dismiss-error]", false)) << w.diagnostics();

    ASSERT_TRUE(w.click("settings", "[data-section=apps]")) << w.diagnostics();
    ASSERT_TRUE(shows(".direct-apps", true)) << w.diagnostics();
    ASSERT_TRUE(w.pointerClick("settings", "[data-action=add-app]")) << w.diagnostics();
    const json seen = w.pickerShown();
    w.keepScreenshot("picker-over-grown-settings.png");
    std::string stacking;
    w.harness().run_tool({"/usr/bin/xwininfo", "-root", "-tree"}, &stacking);
    EXPECT_GE(seen["screen"].value("same", 0.0), 0.95) << seen.dump() << "\n" << stacking;
    EXPECT_LT(seen["screen"].value("black", 1.0), 0.5) << seen.dump();
    EXPECT_TRUE(w.answerDialog("cancel")) << w.diagnostics();
}

// The support page's export, as a user saves it once signed in: every source
// of this machine answers, the helper's own view included, so the archive
// and the page say complete.
TEST_F(Product, TheSupportPagesExportIsCompleteWhereEverySourceAnswered) {
    ProductWorld& w = *world_;
    const auto saved = w.harness().home() / "Downloads/velko-support.zip";
    std::filesystem::create_directories(saved.parent_path());
    ::chown(saved.parent_path().c_str(), w.harness().app_uid(), w.harness().app_uid());
    w.startApp();
    w.showPopover();
    ASSERT_TRUE(w.click("main", "[data-action=signIn]")) << w.diagnostics();
    ASSERT_TRUE(w.pageShows("main", "Velko is resting")) << w.diagnostics();
    w.openSettingsFromTray();
    ASSERT_TRUE(w.click("settings", "[data-tab=support]")) << w.diagnostics();
    ASSERT_TRUE(w.click("settings", "[data-action=support-save-logs]")) << w.diagnostics();
    ASSERT_TRUE(w.answerSavePanel(saved)) << w.diagnostics();
    ASSERT_TRUE(w.pageShows("settings", saved.string())) << w.pageText("settings") << w.diagnostics();
    const json manifest = w.archivedJson(saved, "manifest.json");
    EXPECT_EQ(manifest["partial"], false) << manifest["collection"].dump(1);
    EXPECT_TRUE(w.pageShows("settings", "Logs saved")) << w.pageText("settings");
}

}  // namespace
}  // namespace wrenfield
