// The host library end to end, as the product runs it: the real Sentrel as
// root under a sandbox root with the engine stand-in, the account and VPN
// service stand-ins as a process, and the real libMorvik.so in a host signed
// as the app, run as the helper's owner with its own keyring, driven only
// through its C entry. Preferences are seeded with the set-up complete and
// the helper lies where its install leaves it.
#include "Morvik/tests/HostProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <thread>

#include "Brisko/Brand.h"
#include "Morvik/tests/HelperWorld.h"
#include "SentrelKit/tests/DaemonSandbox.h"
#include "api/runtime/CurlTransport.h"
#include "platform/AtomicFile.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using Morvik::testing::HostProcess;
using SentrelKit::testing::DaemonSandbox;
using SentrelKit::testing::eventually;

const json status = {{"operation", "status"}};

class ThroughTheHelper : public ::testing::Test, protected Morvik::testing::HelperWorld {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root: run as root";
        if (auto tool = missingHostTool(); !tool.empty()) GTEST_SKIP() << "needs " << tool;
        layOutHelper();
        placeDaemonList();
        ASSERT_TRUE(startServices()) << "the service stand-ins did not start";
        options = setUpOwner(VELKO_TEST_HOST, servicesEnvironment());

        daemon = helper.startDaemon();
        ASSERT_TRUE(helper.awaitSocket()) << SentrelKit::testing::slurp(daemon.err);
        host = std::make_unique<HostProcess>(options);
    }
    void TearDown() override {
        if (host) {
            host->stop();
            if (HasFailure()) std::cerr << "host:\n" << host->log() << diagnostics();
        }
        helper.endAll();
    }

    // The helper's and the library's own records, for a failure's message.
    std::string diagnostics() const {
        std::string text;
        for (const auto& daemon : helper.daemons) text += "helper:\n" + SentrelKit::testing::slurp(daemon.err);
        std::error_code error;
        for (const auto& folder : {options.home / "Library/Logs", Brisko::Brand::stateDirectory() / "logs"}) {
            for (const auto& entry : fs::recursive_directory_iterator(folder, error))
                if (entry.is_regular_file()) text += entry.path().string() + ":\n" + SentrelKit::testing::slurp(entry);
        }
        return text;
    }
    // The saved preferences, as the host left them.
    json savedPreferences() const { return HostProcess::savedPreferences(options.home); }
    std::string helperPhase() const {
        auto reply = host->helper(helper.socket, {{"version", 1}, {"operation", "status"}});
        return reply ? reply->value("phase", "") : "unreachable";
    }
    // Status requests until the state holds (each an answer of the host).
    bool statusUntil(const std::function<bool(const json&)>& holds) { return HelperWorld::statusUntil(*host, holds); }
    json signIn() {
        auto answer = host->ask({{"operation", "signIn"}});
        EXPECT_TRUE(answer["error"].is_null()) << answer.dump();
        EXPECT_EQ(answer["username"], "tester");
        EXPECT_EQ(answer["access"], "active");
        return answer;
    }
    void control(const std::string& path, const json& body) {
        api::CurlTransport transport({.caCertificatesPem = platform::readFile(ready["caFile"].get<std::string>())});
        auto answer =
            transport.send({.method = api::Method::post,
                            .path = path,
                            .headers = {{"Authorization", "Bearer " + ready["controlToken"].get<std::string>()},
                                        {"Content-Type", "application/json"}}},
                           std::string(body.dump()), ready["controlURL"].get<std::string>(), "control");
        ASSERT_EQ(answer.response.status, 200) << path << " " << answer.body.value_or("");
    }
    std::vector<json> engineRecord() const {
        std::vector<json> found;
        std::ifstream in(helper.install / "vpn-plovek.record.jsonl");
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) found.push_back(json::parse(line));
        return found;
    }

    DaemonSandbox::Daemon daemon;
    HostProcess::Options options;
    std::unique_ptr<HostProcess> host;
};

TEST_F(ThroughTheHelper, SignInThroughTheBrowserConnectThisDeviceThroughTheHelperAndDisconnect) {
    auto first = host->ask(status);
    EXPECT_TRUE(first["username"].is_null()) << first.dump();
    EXPECT_EQ(first["helperInstalled"], true);
    signIn();
    // The browser fetched the authorization page once and got its redirect.
    auto fetches = host->fetches();
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0]["status"], 302);
    EXPECT_TRUE(fetches[0]["url"].get<std::string>().starts_with(ready["accountOrigin"].get<std::string>()));
    EXPECT_TRUE(fetches[0]["location"].get<std::string>().starts_with("com.velkovpn.desktop:"));

    auto connected = host->ask({{"operation", "connect"}});
    EXPECT_EQ(connected["phase"], "connected") << connected.dump() << host->log();
    EXPECT_TRUE(connected["error"].is_null());
    ASSERT_TRUE(connected["deviceID"].is_string());
    auto tunnel = host->helper(helper.socket, {{"version", 1}, {"operation", "status"}});
    ASSERT_TRUE(tunnel);
    EXPECT_EQ((*tunnel)["phase"], "connected");
    EXPECT_EQ((*tunnel)["status"]["deviceID"], connected["deviceID"]);
    EXPECT_EQ(savedPreferences()["desiredConnected"], true);
    EXPECT_EQ(helper.enginesRunning().size(), 1u);

    auto disconnected = host->ask({{"operation", "disconnect"}});
    EXPECT_EQ(disconnected["phase"], "disconnected") << disconnected.dump();
    EXPECT_TRUE(disconnected["error"].is_null());
    EXPECT_EQ(helperPhase(), "idle");
    EXPECT_TRUE(helper.enginesRunning().empty());
    EXPECT_EQ(savedPreferences()["desiredConnected"], false);
}

TEST_F(ThroughTheHelper, AnEngineThatDiesDuringTheConnectIsAMappedErrorAndTheTunnelIsStopped) {
    signIn();
    // The engine starts, then exits before it is ready.
    std::ofstream(helper.install / "vpn-plovek.switches.json")
        << R"({"neverReady":true,"exitAfterMs":500,"exitStatus":1})";
    auto failed = host->ask({{"operation", "connect"}});
    EXPECT_NE(failed["phase"], "connected") << failed.dump();
    ASSERT_TRUE(failed["error"].is_string()) << failed.dump();
    // The helper's serviceUnavailable, mapped as such; the host's stop took
    // the helper from failed back to idle.
    EXPECT_EQ(failed["error"], "serviceUnavailable") << failed.dump();
    EXPECT_EQ(helperPhase(), "idle");
    EXPECT_TRUE(helper.enginesRunning().empty());
    EXPECT_GE(engineRecord().size(), 1u);
}

TEST_F(ThroughTheHelper, TheLoopRidesOutAHelperRestartAndARevokedDeviceEndsTheTunnel) {
    signIn();
    host->ask({{"operation", "connect"}});
    ASSERT_TRUE(statusUntil([](const json& s) {
        return s["phase"] == "connected" && s["statisticsAvailable"] == true;
    })) << last.dump();
    const std::string device = last["deviceID"];

    // The helper is killed: the app shows connecting and asks no one to connect.
    helper.stopDaemon(daemon, SIGKILL);
    ASSERT_TRUE(statusUntil([](const json& s) { return s["phase"] == "connecting"; })) << last.dump();
    for (int pass = 0; pass < 3; ++pass) {
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(host->ask(status)["phase"], "connecting");
    }

    // Started again, as its kept-alive job would: the loop connects by itself.
    daemon = helper.startDaemon();
    ASSERT_TRUE(helper.awaitSocket());
    ASSERT_TRUE(statusUntil([](const json& s) { return s["phase"] == "connected"; })) << last.dump();
    EXPECT_EQ(last["deviceID"], device);
    EXPECT_EQ(helperPhase(), "connected");

    // This device is removed at the service: the next device list ends it.
    // The service names devices in lower case.
    std::string id = device;
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
    control("/devices/revoke", {{"id", id}});
    auto devices = host->ask({{"operation", "devices"}});
    EXPECT_EQ(devices["error"], "device_revoked") << devices.dump();
    EXPECT_TRUE(eventually([&] { return helperPhase() == "idle"; }, 30s));
    EXPECT_EQ(savedPreferences()["desiredConnected"], false);

    auto disconnected = host->ask({{"operation", "disconnect"}});
    EXPECT_TRUE(disconnected["error"].is_null()) << disconnected.dump();
    auto quit = host->ask({{"operation", "quit"}});
    EXPECT_TRUE(quit["error"].is_null()) << quit.dump();
    EXPECT_EQ(helperPhase(), "idle");
}

TEST_F(ThroughTheHelper, TheDemoDriverSignsInConnectsPollsAndDisconnectsThroughTheCEntry) {
    host->stop();
    auto demo = options;
    demo.executable = VELKO_DEMO_DRIVER;
    demo.awaitReady = false;
    HostProcess driver(demo);
    const auto printed = driver.lines(180s);
    std::string shown;
    for (const auto& text : printed) shown += text + "\n";
    EXPECT_EQ(driver.wait(), 0) << shown << driver.log() << diagnostics();
    const std::vector<std::string> expected = {"signIn: the browser opens the sign-in page",
                                               "signIn: disconnected as tester"};
    ASSERT_GE(printed.size(), 9u) << shown;
    EXPECT_TRUE(printed[0].starts_with("status: ")) << shown;
    EXPECT_EQ(std::vector<std::string>(printed.begin() + 1, printed.begin() + 3), expected) << shown;
    // The helper fetches the first counters as the tunnel comes up; whether
    // the host's first look at it already carries them is a matter of timing.
    EXPECT_TRUE(printed[3].starts_with("connect: connected as tester")) << shown;
    for (std::size_t i = 4; i + 1 < printed.size(); ++i)
        EXPECT_TRUE(printed[i].starts_with("status: connected as tester")) << shown;
    EXPECT_EQ(printed.back(), "disconnect: disconnected as tester") << shown;
    EXPECT_EQ(helperPhase(), "idle");
}

}  // namespace
