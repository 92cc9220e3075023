#pragma once
// The installed machine a host of the library meets, for the end-to-end
// tests and the connect benchmark: this build's Sentrel and engine stand-in
// laid out under a sandbox root as the install leaves them (DaemonSandbox),
// the account and VPN service stand-ins (velko-services) whose CA the owner
// trusts, and the home of an owner whose set-up is done. Each step is a call
// of its own: a test takes the steps of the product it runs, in its order,
// and does the rest (starting the daemon, the host) itself.
//
// Needs root, as DaemonSandbox does (the caller skips without it); the
// build's development team is trusted while the world lives. A step reports
// its failure as its value; the service stand-ins and the sandbox end with
// the world, the daemons with DaemonSandbox::endAll. Not thread-safe: one
// test's thread.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Brisko/Brand.h"
#include "Morvik/tests/HostProcess.h"
#include "Morvik/tests/ServicesProcess.h"
#include "Morvik/tests/StandInProcess.h"
#include "SentrelKit/tests/DaemonSandbox.h"
#include "platform/AtomicFile.h"

namespace Morvik::testing {

class HelperWorld {
public:
    // The first program a host runs on that this machine lacks (its
    // display, bus and keyring), else empty.
    static std::string missingHostTool() {
        for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon"})
            if (::access(tool, X_OK) != 0) return tool;
        return {};
    }

    // This build's helper and engine stand-in, installed under the sandbox root.
    void layOutHelper() { helper.layOut(VELKO_SENTREL, VELKO_PLOVEK_STANDIN); }

    // The launch daemon's property list, as the install leaves it, for a
    // test that starts the daemon itself rather than through launchd.
    static void placeDaemonList() {
        std::filesystem::create_directories(Brisko::Brand::daemonPath().parent_path());
        platform::writeFileAtomically(Brisko::Brand::daemonPath(), "<plist version=\"1.0\"><dict/></plist>\n", 0644);
    }

    // The service stand-ins in the sandbox's folder, their ready document in
    // `ready`; false when they did not get ready.
    bool startServices() {
        services = std::make_unique<morvik_testing::ServicesProcess>(folder() / "services");
        auto document = services->awaitReady();
        if (!document) return false;
        ready = *document;
        // The owner's host trusts the stand-ins' CA.
        ::chmod((folder() / "services").c_str(), 0755);
        ::chmod(ready["caFile"].get<std::string>().c_str(), 0644);
        return true;
    }
    // What points a host at the running stand-ins; the origins they do not
    // serve stay on the machine.
    std::vector<std::string> servicesEnvironment() const {
        return {"VELKO_ACCOUNT_ORIGIN=" + ready["accountOrigin"].get<std::string>(),
                "VELKO_SERVICE_ORIGIN=" + ready["serviceOrigin"].get<std::string>(),
                "VELKO_SERVICE_CA_FILE=" + ready["caFile"].get<std::string>(),
                "VELKO_ANALYTICS_ORIGIN=http://127.0.0.1:9",
                // The supervision pass's update check stays on the machine too.
                "VELKO_UPDATE_ORIGIN=http://127.0.0.1:9"};
    }

    // A host of `executable` on the shared library, as the owner whose
    // set-up is done, with `environment`: its home, in the sandbox's folder,
    // prepared as the install leaves it for the app's first start.
    HostProcess::Options setUpOwner(std::filesystem::path executable, std::vector<std::string> environment) const {
        HostProcess::Options options;
        options.executable = std::move(executable);
        options.library = MORVIK_SHARED_LIBRARY;
        options.home = folder() / "home";
        options.environment = std::move(environment);
        HostProcess::prepareSetUpHome(options);
        return options;
    }

    // Status requests to `host` until an answer holds (each kept in `last`);
    // false once `limit` passed.
    bool statusUntil(HostProcess& host, const std::function<bool(const nlohmann::json&)>& holds,
                     std::chrono::seconds limit = std::chrono::seconds(90)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            last = host.ask({{"operation", "status"}});
            if (holds(last)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return false;
    }

    std::filesystem::path folder() const { return helper.sandbox.folder.path(); }

    DevelopmentTrust trust;
    SentrelKit::testing::DaemonSandbox helper;
    std::unique_ptr<morvik_testing::ServicesProcess> services;
    // The service stand-ins' ready document (null until they are ready).
    nlohmann::json ready;
    // The host's last status answer.
    nlohmann::json last;
};

}  // namespace Morvik::testing
