/*
 * Runs installing, switching and querying of the filter over a store in a temporary folder, then
 * compares the stored configuration and the number of saves. An environment variable points the
 * platform's store at that folder, so direct Preferences calls in a test seed and inspect the same
 * data that the tested object uses. The counted store adds a save counter, a flag for a save under
 * way and a delay. With these a test can cancel a caller in the middle of a save and watch what
 * happens after the caller has gone.
 */
#include "Morvik/SessionProtection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "Morvik/Cancelled.h"
#include "Morvik/NativeError.h"
#include "Morvik/tests/NativeFailure.h"
#include "platform/tests/TempFolder.h"

namespace {

using Morvik::testing::nativeError;
using namespace std::chrono_literals;
using platform::FilterConfiguration;
using Store = Morvik::SessionProtection::Store;
namespace Preferences = platform::NetworkExtensionPreferences;

struct Protection : ::testing::Test {
    // Declared first, because bundle below is built from it.
    platform::testing::TempFolder root;
    platform::MainQueueLoop loop;
    Morvik::Runtime runtime{loop.queue()};
    std::filesystem::path bundle = root / "VelkoVPN.app";
    // Shared and atomic, because a save can still be running off the loop thread after its caller
    // has ended; the store's function holds its own references to all three.
    std::shared_ptr<std::atomic<int>> saves = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> saveDelayMs = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> saving = std::make_shared<std::atomic<bool>>(false);

    void SetUp() override {
        ::setenv("VELKO_SYSTEM_ROOT", (root / "system").c_str(), 1);
        // This folder is what makes the extension count as present. A test removes the bundle to
        // take it away.
        std::filesystem::create_directories(bundle / "Contents/Library/SystemExtensions" /
                                            "com.velkovpn.desktop.guard.systemextension");
    }
    // The variable holds for the whole process and would otherwise lead later tests to a deleted
    // folder.
    void TearDown() override { ::unsetenv("VELKO_SYSTEM_ROOT"); }

    // The system's store, counting saves and, when asked, taking its time.
    Store counted() {
        auto system = Store::system();
        return Store{system.load,
                     [system, saves = saves, delay = saveDelayMs, saving = saving](const FilterConfiguration& c) {
                         // The flag goes up before the delay and the count after the real write. A
                         // test can act in between, and a count it has seen means the data is
                         // stored; a save that throws is not counted.
                         saving->store(true);
                         std::this_thread::sleep_for(std::chrono::milliseconds(delay->load()));
                         system.save(c);
                         ++*saves;
                     }};
    }

    std::exception_ptr run(Morvik::Task::Body body) {
        auto task = runtime.spawn(std::move(body));
        EXPECT_TRUE(loop.runUntil([&] { return task.ended(); }, 30s));
        return task.failure();
    }
};

// A filter whose packet provider belongs to another bundle, which the operations have to tell
// apart from their own.
FilterConfiguration foreign(bool enabled) {
    return {.providerConfiguration =
                platform::FilterProviderConfiguration{.filterPackets = true,
                                                      .filterPacketProviderBundleIdentifier = "com.other.filter"},
            .localizedDescription = "Other",
            .enabled = enabled};
}

// Tests compare whole configurations, so each field, the description included, must equal what the
// tested code writes; a change there needs the same change here.
FilterConfiguration ours(bool enabled) {
    return {.providerConfiguration = platform::FilterProviderConfiguration{.filterPackets = true,
                                                                           .filterSockets = false,
                                                                           .filterPacketProviderBundleIdentifier =
                                                                               "com.velkovpn.desktop.guard"},
            .localizedDescription = "Велко VPN",
            .enabled = enabled};
}

TEST_F(Protection, TheFilterTableOverTheStore) {
    enum class Start { none, foreign, oursOff, oursOn };
    enum class Op { install, on, off };
    struct Row {
        Start start;
        Op op;
        std::optional<FilterConfiguration> end;
        int saves;
    };
    // Columns are start, operation, stored end and saves. Installing over a foreign filter
    // replaces it with ours switched off in one save, while switching off leaves a foreign one
    // alone. Where the wanted state is already there nothing is saved, and installing over ours
    // switched on keeps it on.
    const Row rows[] = {
        {Start::none, Op::install, ours(false), 1},    {Start::foreign, Op::install, ours(false), 1},
        {Start::oursOff, Op::install, ours(false), 0}, {Start::oursOn, Op::install, ours(true), 0},
        {Start::none, Op::on, ours(true), 1},          {Start::foreign, Op::on, ours(true), 1},
        {Start::oursOff, Op::on, ours(true), 1},       {Start::oursOn, Op::on, ours(true), 0},
        {Start::none, Op::off, std::nullopt, 0},       {Start::foreign, Op::off, foreign(true), 0},
        {Start::oursOff, Op::off, ours(false), 0},     {Start::oursOn, Op::off, ours(false), 1},
    };
    for (const auto& row : rows) {
        // The trace number is start times ten plus operation: 21 is oursOff (2) with on (1).
        SCOPED_TRACE(int(row.start) * 10 + int(row.op));
        // Start::none writes nothing, so without this it would inherit the end of the row before.
        std::filesystem::remove_all(root / "system");
        if (row.start == Start::foreign) Preferences::saveFilter(foreign(true));
        if (row.start == Start::oursOff) Preferences::saveFilter(ours(false));
        if (row.start == Start::oursOn) Preferences::saveFilter(ours(true));
        *saves = 0;
        Morvik::SessionProtection protection(runtime, bundle, counted());
        ASSERT_TRUE(protection.extensionPresent());
        EXPECT_FALSE(run([&]() -> asio::awaitable<void> {
            if (row.op == Op::install) co_await protection.installFilterConfiguration();
            if (row.op == Op::on) co_await protection.setFilterEnabled(true);
            if (row.op == Op::off) co_await protection.setFilterEnabled(false);
        }));
        EXPECT_EQ(Preferences::loadFilter(), row.end);
        // The seeding went straight to Preferences, so this counts only what the operation itself
        // saved.
        EXPECT_EQ(saves->load(), row.saves);
        bool enabled = false;
        EXPECT_FALSE(run([&]() -> asio::awaitable<void> { enabled = co_await protection.isFilterEnabled(); }));
        // Only our own filter counts as on: after switching off over a foreign filter the store
        // holds foreign(true), yet the answer must be false.
        EXPECT_EQ(enabled, row.end == ours(true));
    }
}

TEST_F(Protection, WithoutTheExtensionOnlyTheInstallTouchesTheStore) {
    std::filesystem::remove_all(bundle);
    Preferences::saveFilter(ours(true));
    Morvik::SessionProtection protection(runtime, bundle, counted());
    EXPECT_FALSE(protection.extensionPresent());
    EXPECT_EQ(nativeError(run([&]() -> asio::awaitable<void> { co_await protection.setFilterEnabled(true); })),
              Morvik::NativeError::approvalRequired);
    int submitted = 0;
    Morvik::SessionProtectionActivation activation(
        [&](std::shared_ptr<Morvik::SessionProtectionActivation::Handle> handle) -> std::shared_ptr<void> {
            ++submitted;
            // A submission would succeed at once, so the error below can only come from the
            // missing extension.
            handle->finished(0);
            return nullptr;
        },
        [] {});
    EXPECT_EQ(nativeError(run([&]() -> asio::awaitable<void> { co_await protection.activateExtension(activation); })),
              Morvik::NativeError::approvalRequired);
    EXPECT_EQ(submitted, 0);
    // Succeeds without doing anything: the store still holds ours(true) further down, with no save
    // counted.
    EXPECT_FALSE(run([&]() -> asio::awaitable<void> { co_await protection.setFilterEnabled(false); }));
    // Starts as true, so that a false must come from the query. The stored filter is still on, but
    // without the extension it does not count.
    bool enabled = true;
    EXPECT_FALSE(run([&]() -> asio::awaitable<void> { enabled = co_await protection.isFilterEnabled(); }));
    EXPECT_FALSE(enabled);
    EXPECT_EQ(saves->load(), 0);
    EXPECT_EQ(Preferences::loadFilter(), ours(true));
    // Seeds another owner's filter to show that the install replaces it even with no extension
    // present.
    Preferences::saveFilter(foreign(false));
    EXPECT_FALSE(run([&]() -> asio::awaitable<void> { co_await protection.installFilterConfiguration(); }));
    EXPECT_EQ(Preferences::loadFilter(), ours(false));
}

TEST_F(Protection, ASaveThatReloadsTheOtherStateIsServiceUnavailable) {
    auto system = Store::system();
    // A system that keeps whatever it had, whatever it was asked to save.
    Store stubborn{system.load, [](const FilterConfiguration&) {}};
    Preferences::saveFilter(ours(false));
    Morvik::SessionProtection protection(runtime, bundle, stubborn);
    // The save itself reports no error, so the mismatch can only be found by loading again: on was
    // asked for and off came back.
    EXPECT_EQ(nativeError(run([&]() -> asio::awaitable<void> { co_await protection.setFilterEnabled(true); })),
              Morvik::NativeError::serviceUnavailable);
}

TEST_F(Protection, AnUnreadableStoreFailsWithItsOwnError) {
    // The stream below does not create folders and would fail without a word.
    std::filesystem::create_directories(Preferences::filterFile().parent_path());
    { std::ofstream(Preferences::filterFile()) << "{"; }
    Morvik::SessionProtection protection(runtime, bundle, counted());
    // The lone brace is not valid JSON. The load error must reach the caller as it is; treating it
    // as an empty store would lead to a save over the file.
    auto failure = run([&]() -> asio::awaitable<void> { co_await protection.setFilterEnabled(true); });
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), platform::NetworkExtensionError);
    EXPECT_EQ(saves->load(), 0);
}

TEST_F(Protection, ASwitchOnCancelledDuringASlowSaveIsSwitchedOffAgain) {
    Preferences::saveFilter(ours(false));
    *saveDelayMs = 400;
    Morvik::SessionProtection protection(runtime, bundle, counted());
    // Spawned directly and not through run, because the test has to cancel it halfway.
    auto task = runtime.spawn([&]() -> asio::awaitable<void> { co_await protection.setFilterEnabled(true); });
    ASSERT_TRUE(loop.runUntil([&] { return saving->load(); }, 30s));  // the save is under way
    task.cancel();
    // The task ends while the save is still in its 400 ms delay, which is why the count below is
    // 0.
    ASSERT_TRUE(loop.runUntil([&] { return task.ended(); }, 30s));
    EXPECT_TRUE(Morvik::isCancellation(task.failure()));
    EXPECT_EQ(saves->load(), 0);  // the caller did not wait for it
    // Two saves: the late switch-on and the switch-off that undoes it. The second comes after the
    // task has ended, so the loop has to keep turning for it.
    ASSERT_TRUE(loop.runUntil([&] { return saves->load() == 2; }, 30s));
    EXPECT_EQ(Preferences::loadFilter(), ours(false));

    // A cancelled switch-off whose save lands late stands as it is.
    Preferences::saveFilter(ours(true));
    *saves = 0;
    *saving = false;
    // The flag was put back to false first; otherwise the wait below would pass at once and the
    // cancel could come before this save had begun.
    auto off = runtime.spawn([&]() -> asio::awaitable<void> { co_await protection.setFilterEnabled(false); });
    ASSERT_TRUE(loop.runUntil([&] { return saving->load(); }, 30s));
    off.cancel();
    ASSERT_TRUE(loop.runUntil([&] { return off.ended(); }, 30s));
    EXPECT_TRUE(Morvik::isCancellation(off.failure()));
    ASSERT_TRUE(loop.runUntil([&] { return saves->load() == 1; }, 30s));
    // Outlasts one more 400 ms delay, so that a second save, had one followed, would be counted by
    // now.
    loop.runUntil([] { return false; }, 600ms);
    EXPECT_EQ(saves->load(), 1);
    EXPECT_EQ(Preferences::loadFilter(), ours(false));
}

}  // namespace
