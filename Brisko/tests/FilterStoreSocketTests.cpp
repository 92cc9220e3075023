#include "Brisko/FilterStore.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "Brisko/Brand.h"
#include "Brisko/SetupIdentity.h"
#include "Brisko/tests/HelperScriptTestSupport.h"
#include "platform/FramedSocket.h"
#include "platform/Xpc.h"
#include "platform/tests/TempFolder.h"

namespace {

using namespace std::chrono_literals;

}  // namespace

// The guard's store socket lies under the sandbox root, which a checkout in
// a user's folders puts deeper than a socket address holds: the guard's
// listener binds there, and the app's client reaches it and checks it (this
// unsigned test process is refused as the guard, which only a connection
// can find out).
TEST(FilterStoreSocket, TheStoreListensAndIsReachedUnderADeepSandboxRoot) {
    platform::testing::TempFolder folder;
    std::filesystem::path root = folder.path();
    while (root.native().size() < 100) root /= "projects-velkovpn-build-dev";
    root /= "sandbox";
    std::filesystem::create_directories(root);
    Brisko::testing::ScopedEnvironment sandbox{"VELKO_SYSTEM_ROOT", root.string()};
    const std::string team = "TEAM000001";
    const auto path = Brisko::FilterStore::socketPath(team);
    ASSERT_GT(path.native().size(), 107u);
    ASSERT_EQ(path.native().rfind(root.native(), 0), 0u);

    platform::XpcListener store(
        Brisko::FilterStore::remoteInterface(), path,
        {Brisko::SetupIdentity::requirement(Brisko::Brand::bundleId, team), ::geteuid(), {}},
        [](const platform::XpcMethod&, const nlohmann::json&) { return nlohmann::json::array({true}); });
    EXPECT_TRUE(std::filesystem::is_socket(path));
    auto connected = platform::connectUnixSocket(path.native(), platform::Deadline::after(60s));
    EXPECT_TRUE(connected.valid());

    platform::XpcClient app(
        Brisko::FilterStore::remoteInterface(), path,
        {Brisko::SetupIdentity::requirement(std::string(Brisko::Brand::bundleId) + ".guard", team), std::nullopt});
    try {
        app.call("setFilterEnabled:reply:", nlohmann::json::array({true}));
        ADD_FAILURE() << "an unsigned guard was answered";
    } catch (const platform::XpcError& error) {
        EXPECT_EQ(error.failure(), platform::XpcFailure::untrustedPeer) << error.what();
    }
    store.stop();
    EXPECT_FALSE(std::filesystem::exists(path));
}
