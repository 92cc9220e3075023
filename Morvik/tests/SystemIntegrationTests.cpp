/*
 * Runs the product's own system integration against files under a temporary root instead of a
 * recording fake. A test prepares a bundle on disk, builds an integration for it and runs the
 * integration's coroutines on a runtime while turning the main queue itself. The filter test
 * varies the guard in the bundle and the saved filter configuration; the Trash test puts HOME's
 * Trash on another file system.
 */
#include "Morvik/CoordinatorServices.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdlib>
#include <fstream>

#include "Brisko/TrashedApplication.h"
#include "Morvik/NativeError.h"
#include "Morvik/Runtime.h"
#include "platform/NetworkExtensionPreferences.h"
#include "platform/tests/NamespaceForTest.h"
#include "platform/tests/TempFolder.h"

namespace {

using namespace std::chrono_literals;
namespace Preferences = platform::NetworkExtensionPreferences;

// The product's integration answers for the guard and its filter as the
// connect flow's guards do: from the bundle and the filter store.
struct StandardIntegration : ::testing::Test {
    platform::testing::TempFolder root;
    // Declared before the runtime, which takes its queue: members are destroyed in reverse order,
    // so the queue outlives the runtime.
    platform::MainQueueLoop loop;
    Morvik::Runtime runtime{loop.queue()};
    std::filesystem::path bundle = root / "VelkoVPN.app";

    void SetUp() override {
        ::setenv("VELKO_SYSTEM_ROOT", (root / "system").c_str(), 1);
        std::filesystem::create_directories(bundle / "Contents/MacOS");
    }
    void TearDown() override { ::unsetenv("VELKO_SYSTEM_ROOT"); }

    // Runs one coroutine to its end by turning the main queue, for at most 30 seconds. The result
    // is the exception the body ended with, or null on success, so EXPECT_FALSE on it means that
    // nothing failed.
    std::exception_ptr run(Morvik::Task::Body body) {
        auto task = runtime.spawn(std::move(body));
        EXPECT_TRUE(loop.runUntil([&] { return task.ended(); }, 30s));
        return task.failure();
    }
    bool filterEnabled(Morvik::SystemIntegration& integration) {
        bool enabled = false;
        EXPECT_FALSE(run([&]() -> asio::awaitable<void> { enabled = co_await integration.isFilterEnabled(); }));
        return enabled;
    }
};

// Everything but the enabled flag is fixed. The provider's identifier matches the extension folder
// that the test creates in the bundle.
platform::FilterConfiguration ours(bool enabled) {
    return {.providerConfiguration = platform::FilterProviderConfiguration{.filterPackets = true,
                                                                           .filterSockets = false,
                                                                           .filterPacketProviderBundleIdentifier =
                                                                               "com.velkovpn.desktop.guard"},
            .localizedDescription = "Velko VPN",
            .enabled = enabled};
}

TEST_F(StandardIntegration, TheFilterReadsAsOnOnlyWithTheGuardBundledAndItsConfigurationEnabled) {
    // Saved as enabled from the start, so the missing guard is the only thing that can make the
    // filter read as off.
    Preferences::saveFilter(ours(true));
    {
        auto integration = Morvik::standardSystemIntegration(runtime, bundle);
        EXPECT_FALSE(integration->extensionBundled());
        EXPECT_FALSE(filterEnabled(*integration));
        std::optional<Morvik::NativeError> error;
        try {
            // The failure is thrown again to get at its error code. If activation succeeded,
            // `error` would stay empty and the comparison below would fail.
            if (auto failure = run([&]() -> asio::awaitable<void> { co_await integration->activateExtension(); }))
                std::rethrow_exception(failure);
        } catch (const Morvik::NativeException& e) {
            error = e.error();
        }
        EXPECT_EQ(error, Morvik::NativeError::approvalRequired);
    }
    // An empty folder of this name is enough for the guard to count as bundled.
    std::filesystem::create_directories(bundle / "Contents/Library/SystemExtensions" /
                                        "com.velkovpn.desktop.guard.systemextension");
    auto integration = Morvik::standardSystemIntegration(runtime, bundle);
    EXPECT_TRUE(integration->extensionBundled());
    EXPECT_TRUE(filterEnabled(*integration));
    Preferences::saveFilter(ours(false));
    // The same integration object sees the change, so the saved configuration is read on each of
    // these calls and not kept from the first.
    EXPECT_FALSE(filterEnabled(*integration));
}

// The product's move to the Trash runs on the pool and takes the bundle
// across file systems: here HOME's Trash is a tmpfs of its own.
TEST_F(StandardIntegration, TheBundleReachesATrashOnAnotherFileSystemWhole) {
    // The namespace keeps the tmpfs mount local to this test; without the right to create one, the
    // test is skipped.
    if (platform::testing::unshareForTest(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace";
    const auto home = root / "home";
    const auto trash = Brisko::TrashedApplication::trashFolder(home);
    std::filesystem::create_directories(trash);
    ASSERT_EQ(::mount("tmpfs", trash.c_str(), "tmpfs", 0, "size=8m,mode=0700"), 0);
    std::ofstream(bundle / "Contents/MacOS/Wrenfield") << "#!/bin/sh\n";
    // The runtime's pool threads were started before the mount namespace
    // changed; a runtime of its own starts them inside it.
    Morvik::Runtime inside{loop.queue()};
    auto integration = Morvik::standardSystemIntegration(inside, bundle);
    // Spawned on `inside` and not through run(), which would use the fixture's runtime. Both
    // runtimes share the loop's queue, so turning the loop still drives this task.
    auto task = inside.spawn([&]() -> asio::awaitable<void> { co_await integration->moveToTrash(bundle, home); });
    ASSERT_TRUE(loop.runUntil([&] { return task.ended(); }, 30s));
    EXPECT_FALSE(task.failure());
    // A whole move means three things: the bundle has left its folder, its executable has arrived,
    // and the record for a restore exists.
    EXPECT_FALSE(std::filesystem::exists(bundle));
    EXPECT_TRUE(std::filesystem::exists(Brisko::TrashedApplication::trashFiles(home) /
                                        "VelkoVPN.app/Contents/MacOS/Wrenfield"));
    EXPECT_TRUE(std::filesystem::exists(Brisko::TrashedApplication::trashInfo(home, "VelkoVPN.app")));
    ::umount2(trash.c_str(), MNT_DETACH);
}

}  // namespace
