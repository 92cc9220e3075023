// The velko-services executable as the demo and end-to-end tests start it:
// its ready.json, its control interface, SIGTERM and a port in use.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/runtime/CurlTransport.h"
#include "platform/AtomicFile.h"
#include "platform/CodeSignature.h"
#include "platform/ProcessRunner.h"
#include "platform/tests/TempFolder.h"

extern char** environ;

namespace {

const std::string executable = VELKO_SERVICES_EXECUTABLE;

class Running {
public:
    explicit Running(const std::filesystem::path& state, const std::vector<std::string>& more = {}) {
        std::vector<std::string> arguments = {executable, "--state-dir", state.string()};
        arguments.insert(arguments.end(), more.begin(), more.end());
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, executable.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~Running() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The exit status after SIGTERM, or -1 when it ended otherwise.
    int terminate() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

std::optional<nlohmann::json> awaitReady(const std::filesystem::path& file) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(file)) return nlohmann::json::parse(platform::readFile(file));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

int portOf(const std::string& origin) { return std::stoi(origin.substr(origin.rfind(':') + 1)); }

TEST(ServicesTool, WritesReadyFileServesControlAndEndsOnSigterm) {
    platform::testing::TempFolder folder;
    auto state = folder / "state";
    Running services(state);
    ASSERT_GT(services.pid(), 0);
    auto ready = awaitReady(state / "ready.json");
    ASSERT_TRUE(ready);
    EXPECT_EQ(modeOf(state), 0700u);
    EXPECT_EQ(modeOf(state / "ready.json"), 0600u);
    EXPECT_EQ(modeOf(state / "ca.pem"), 0600u);
    EXPECT_EQ((*ready)["pid"], services.pid());
    for (auto* key : {"accountOrigin", "serviceOrigin", "controlURL"})
        EXPECT_TRUE((*ready)[key].get<std::string>().starts_with("https://127.0.0.1:")) << key;
    EXPECT_EQ((*ready)["caFile"], (state / "ca.pem").string());

    api::CurlTransport transport({.caCertificatesPem = platform::readFile((*ready)["caFile"].get<std::string>())});
    const std::string control = (*ready)["controlURL"];
    const std::string token = (*ready)["controlToken"];
    auto send = [&](api::Method method, const std::string& path, std::string authorization, api::Body body = {}) {
        return transport.send({.method = method,
                               .path = path,
                               .headers = {{"Authorization", authorization}, {"Content-Type", "application/json"}}},
                              body, control, "control");
    };
    EXPECT_EQ(send(api::Method::get, "/switches", "Bearer wrong").response.status, 401);
    EXPECT_EQ(send(api::Method::get, "/switches", "Bearer " + token.substr(1)).response.status, 401);
    auto changed = send(api::Method::post, "/switches", "Bearer " + token, std::string(R"({"pendingCount":0})"));
    ASSERT_EQ(changed.response.status, 200);
    EXPECT_EQ(nlohmann::json::parse(*changed.body)["pendingCount"], 0);
    EXPECT_EQ(
        send(api::Method::post, "/switches", "Bearer " + token, std::string(R"({"pendingCont":0})")).response.status,
        400);
    EXPECT_EQ(send(api::Method::post, "/faults", "Bearer " + token,
                   std::string(R"({"operation":"getClientAccount","status":503,"times":1})"))
                  .response.status,
              200);
    // A device is revoked by its id; one that is not there, or a body that
    // names none, changes nothing.
    EXPECT_EQ(send(api::Method::post, "/devices/revoke", "Bearer " + token,
                   std::string(R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})"))
                  .response.status,
              404);
    EXPECT_EQ(send(api::Method::post, "/devices/revoke", "Bearer " + token, std::string(R"({"id":7})")).response.status,
              400);
    EXPECT_EQ(send(api::Method::post, "/devices/revoke", "Bearer wrong", std::string(R"({"id":"x"})")).response.status,
              401);

    // Requests to the service are recorded, in requests.jsonl too; the
    // injected fault answers once, then the missing token is refused.
    auto account = [&] {
        return transport
            .send({.method = api::Method::get, .path = "/client/account"}, std::nullopt,
                  (*ready)["serviceOrigin"].get<std::string>(), "getClientAccount")
            .response.status;
    };
    EXPECT_EQ(account(), 503);
    EXPECT_EQ(account(), 401);
    auto recorded = send(api::Method::get, "/requests", "Bearer " + token);
    auto list = nlohmann::json::parse(*recorded.body);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["path"], "/client/account");
    EXPECT_NE(platform::readFile(state / "requests.jsonl").find("/client/account"), std::string::npos);
    EXPECT_EQ(modeOf(state / "requests.jsonl"), 0600u);

    EXPECT_EQ(services.terminate(), 0);
    EXPECT_FALSE(std::filesystem::exists(state / "ready.json"));
}

TEST(ServicesTool, PortInUseFailsWithAMessage) {
    platform::testing::TempFolder folder;
    Running first(folder / "first");
    auto ready = awaitReady(folder / "first" / "ready.json");
    ASSERT_TRUE(ready);
    int taken = portOf((*ready)["serviceOrigin"]);

    auto second = platform::runProcess(
        {.executable = executable,
         .arguments = {"--state-dir", (folder / "second").string(), "--service-port", std::to_string(taken)}});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.standardError.find("cannot listen"), std::string::npos) << second.standardError;
    EXPECT_NE(second.standardError.find(std::to_string(taken)), std::string::npos) << second.standardError;
    EXPECT_FALSE(std::filesystem::exists(folder / "second" / "ready.json"));

    auto usage = platform::runProcess({.executable = executable, .arguments = {"--account-port", "70000"}});
    EXPECT_EQ(usage.exitCode, 2);
}

// The demo makes the feed key before anything starts, hands its public half
// to the product, and the stand-in signs with it; the private half stays in
// its 0600 file.
TEST(ServicesTool, SignsTheFeedWithTheKeyTheCallerMade) {
    platform::testing::TempFolder folder;
    auto made = platform::runProcess(
        {.executable = executable, .arguments = {"--make-feed-key", (folder / "feed-key.pem").string()}});
    ASSERT_EQ(made.exitCode, 0) << made.standardError;
    const std::string publicKey = made.standardOutput.substr(0, made.standardOutput.find('\n'));
    EXPECT_EQ(publicKey.size(), 44u);
    EXPECT_EQ(modeOf(folder / "feed-key.pem"), 0600u);
    EXPECT_EQ(made.standardOutput.find("PRIVATE"), std::string::npos);

    Running services(folder / "state", {"--feed-key", (folder / "feed-key.pem").string()});
    auto ready = awaitReady(folder / "state" / "ready.json");
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["updatePublicKey"], publicKey);
    EXPECT_TRUE((*ready)["updateOrigin"].get<std::string>().starts_with("https://127.0.0.1:"));
    EXPECT_EQ(services.terminate(), 0);

    // A key file that is no Ed25519 key, or a version that is none, stops
    // the start with a message.
    platform::writeFileAtomically(folder / "junk.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n", 0600);
    auto junk = platform::runProcess(
        {.executable = executable,
         .arguments = {"--state-dir", (folder / "junk").string(), "--feed-key", (folder / "junk.pem").string()}});
    EXPECT_EQ(junk.exitCode, 1);
    EXPECT_NE(junk.standardError.find("Ed25519"), std::string::npos) << junk.standardError;
    auto version = platform::runProcess(
        {.executable = executable, .arguments = {"--state-dir", (folder / "v").string(), "--update-version", "1.2"}});
    EXPECT_EQ(version.exitCode, 2);
}

// The signing key stays with whoever makes the releases: the stand-in
// started on a folder of made releases offers those and no other.
TEST(ServicesTool, OffersOnlyTheReleasesMadeBeforehand) {
    platform::testing::TempFolder folder;
    const auto app = folder / "VelkoVPN.app";
    for (const char* file : {"Contents/MacOS/Wrenfield", "Contents/Frameworks/libMorvik.so",
                             "Contents/Resources/Helper/Sentrel", "Contents/Resources/Helper/vpn-plovek"}) {
        std::filesystem::create_directories((app / file).parent_path());
        platform::writeFileAtomically(app / file, "#!/bin/sh\n", 0755);
    }
    platform::writeFileAtomically(folder / "signing-key.pem", platform::generateSigningKey().privateKeyPem, 0600);
    auto made =
        platform::runProcess({.executable = executable,
                              .arguments = {"--build-releases", (folder / "releases").string(), "--release-bundle",
                                            app.string(), "--signing-key", (folder / "signing-key.pem").string(),
                                            "--signing-team", "DEMOTEAM01", "9.0.0"}});
    ASSERT_EQ(made.exitCode, 0) << made.standardError;
    EXPECT_EQ(modeOf(folder / "releases"), 0755u);
    const auto offered = folder / "releases" / "9.0.0" / "VelkoVPN.zip";
    ASSERT_TRUE(std::filesystem::exists(offered));
    EXPECT_NE(made.standardOutput.find(offered.string()), std::string::npos);

    Running services(folder / "state", {"--releases", (folder / "releases").string()});
    auto ready = awaitReady(folder / "state" / "ready.json");
    ASSERT_TRUE(ready);
    api::CurlTransport transport({.caCertificatesPem = platform::readFile((*ready)["caFile"].get<std::string>())});
    const std::string origin = (*ready)["updateOrigin"];
    const std::string control = (*ready)["controlURL"];
    const std::string token = (*ready)["controlToken"];
    auto get = [&](const std::string& path) {
        return transport.send({.method = api::Method::get, .path = path}, std::nullopt, origin, "get");
    };
    auto offer = [&](const std::string& version) {
        return transport
            .send({.method = api::Method::post,
                   .path = "/switches",
                   .headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}},
                  api::Body(nlohmann::json{{"updateVersion", version}}.dump()), control, "control")
            .response.status;
    };
    EXPECT_EQ(get("/releases/velkovpn/updates/stable/macos.json").response.status, 200);
    ASSERT_EQ(offer("9.0.0"), 200);
    EXPECT_EQ(get("/releases/velkovpn/updates/stable/macos.json").response.status, 200);
    auto archive = get("/releases/velkovpn/updates/9.0.0/VelkoVPN.zip");
    EXPECT_EQ(archive.response.status, 200);
    ASSERT_TRUE(archive.body);
    EXPECT_EQ(*archive.body, platform::readFile(offered, 64 * 1024 * 1024));
    // A release nobody made is not made here.
    ASSERT_EQ(offer("9.1.0"), 200);
    EXPECT_EQ(get("/releases/velkovpn/updates/stable/macos.json").response.status, 500);
    EXPECT_FALSE(std::filesystem::exists(folder / "releases" / "9.1.0"));
    EXPECT_EQ(services.terminate(), 0);
}

}  // namespace
