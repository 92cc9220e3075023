// The agent endpoint in the real app: an agent's change reaches the tray's
// updater, so a host state that ends the app ends it as any other reply
// does, while an agent's status read leaves the tray alone.
#include "desktop/agent/AgentControl.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/app/tests/AppHarness.h"

namespace wrenfield::agent_control {
namespace {

using nlohmann::json;
using testing::AppHarness;
using testing::AppProcess;
using testing::Launch;
using namespace std::chrono_literals;

std::string request(const std::string& id, const std::string& command) {
    return R"({"version":3,"id":")" + id + R"(","waitSeconds":10,"command":)" + command + "}";
}

TEST(AgentEndpointInTheApp, AnAgentsChangeGoesThroughTheTrayAndItsExitRule) {
    AppHarness harness;
    const json ready = {{"revision", 1}, {"phase", "disconnected"}, {"setupComplete", true}};
    harness.write_script({{"default", {{"reply", ready}}},
                          {"replies", {{"disconnect", {{"reply", {{"revision", 2}, {"phase", "restarting"}}}}}}}});
    const auto folder = harness.work() / "agent";
    AppProcess app = harness.launch(Launch{.arguments = {"--background"},
                                           .environment = {"VELKO_AGENT_FOLDER=" + folder.string(),
                                                           "VELKO_SYSTEM_ROOT=" + (harness.work() / "root").string()}});
    ASSERT_TRUE(harness.wait_ready()) << harness.diagnostics();
    const auto socket = folder / "control.sock";
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(std::filesystem::exists(socket)) << harness.diagnostics();

    // The agent runs as the app's user; its report says what came back.
    auto send = [&](const std::string& body, const std::string& name) {
        const auto report = harness.work() / name;
        const int status = harness.run_tool({VELKO_AGENT_TEST_PEER, "send", socket.string(), report.string(), body});
        std::ifstream in(report);
        std::stringstream text;
        text << in.rdbuf();
        return std::make_pair(status, text.str());
    };
    auto status = send(request("00000000-0000-4000-8000-000000000001", R"({"operation":"status"})"), "status.txt");
    EXPECT_EQ(status.first, 0);
    EXPECT_TRUE(status.second.starts_with("connected; received ")) << status.second;
    EXPECT_EQ(harness.wait_exit(app, 1s), std::nullopt) << "a status read must leave the tray alone";

    // The host answers the agent's disconnect with "restarting": the tray's
    // exit rule ends the app and the agent socket goes with it.
    send(request("00000000-0000-4000-8000-000000000002", R"({"operation":"disconnect"})"), "disconnect.txt");
    EXPECT_NE(harness.wait_exit(app, 120s), std::nullopt) << harness.diagnostics();
    EXPECT_FALSE(std::filesystem::exists(socket));
}

}  // namespace
}  // namespace wrenfield::agent_control
