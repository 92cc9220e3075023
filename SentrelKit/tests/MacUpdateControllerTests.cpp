/*
 * Drives a MacUpdateController through its operations from the test thread, with the download and
 * the signature check replaced by fakes and the files kept in an UpdateSandbox. Harness runs the
 * controller on an io_context thread plus a small pool; send and progress post a coroutine to the
 * controller's strand and block on its future, so the tests read as plain sequences. Gate holds
 * the fake download at 40 percent while a test looks at the replies. The sandbox must exist before
 * the harness, because a starting controller already acts on the stage and result files it finds.
 */
#include "SentrelKit/MacUpdateController.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "Brisko/Brand.h"
#include "SentrelKit/tests/Eventually.h"
#include "SentrelKit/tests/UpdateTestSupport.h"

namespace fs = std::filesystem;
using Brisko::HelperCommand;
using Brisko::UpdateProgress;
using SentrelKit::MacUpdateController;
using SentrelKit::MacUpdateInstaller;
using SentrelKit::testing::signedUpdate;
using SentrelKit::testing::slurp;
using SentrelKit::testing::spill;
using SentrelKit::testing::UpdateSandbox;
using Operation = HelperCommand::Operation;
using Phase = UpdateProgress::Phase;

namespace {

// A gate the fake download waits at until the test opens it.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    // Starts open, so a test that never closes the gate lets the download run straight through.
    bool open = true;
    // Does not stop a download that is already past wait, so a test closes the gate before it
    // sends the prepareUpdate it wants to observe.
    void close() {
        std::lock_guard guard(lock);
        open = false;
    }
    void release() {
        {
            std::lock_guard guard(lock);
            open = true;
        }
        changed.notify_all();
    }
    void wait() {
        std::unique_lock guard(lock);
        // The predicate covers spurious wakeups and also a release that came before this wait
        // began.
        changed.wait(guard, [&] { return open; });
    }
};

// A controller on its own loop, downloading the bundle archive from memory.
class Harness {
public:
    // The loop starts in the body, once the members declared further down (io_, pool_, thread_)
    // are built.
    explicit Harness(std::optional<uid_t> console = 501) : console_(console) { start(); }
    ~Harness() { stop(); }

    void start() {
        MacUpdateController::Options options;
        options.consoleUser = [this] { return console_; };
        // Blocks its thread at the gate, so the controller has to run it away from the loop
        // thread; otherwise no operation could be answered during a download. It reports 40 before
        // the gate and 100 once the archive is closed.
        options.download = [this](const Brisko::UpdateManifest& manifest, const fs::path& file,
                                  const std::function<void(int)>& progress) {
            progress(40);
            gate.wait();
            if (failDownload) throw Brisko::UpdateError(Brisko::UpdateFailure::updateInvalid, "digest");
            SentrelKit::testing::ZipWriter zip(file);
            // The bundle takes its version from the manifest, so one harness can serve 1.2.3 and
            // then 1.2.4.
            SentrelKit::testing::writeBundle(zip, manifest.version);
            zip.close();
            progress(100);
        };
        // Accepts by returning: a void check can refuse only by throwing.
        options.verifySignatures = [](const fs::path&, const fs::path&, const fs::path&) {};
        // Keeps run from returning while no coroutine is pending, so it must be in place before
        // the thread starts.
        work_.emplace(asio::make_work_guard(io_));
        thread_ = std::thread([this] { io_.run(); });
        // Waiting on the future keeps the locals captured by reference alive, passes on an
        // exception from create, and means that the start-up work inside create is done when start
        // returns.
        controller =
            asio::co_spawn(
                io_,
                [&]() -> asio::awaitable<std::shared_ptr<MacUpdateController>> {
                    co_return MacUpdateController::create(io_.get_executor(), pool_.get_executor(), 501, options);
                },
                asio::use_future)
                .get();
    }
    // Lets go of the controller and the work guard, then ends and joins the loop. The final
    // restart clears the stopped state; without it the run of a later start would return at once.
    // The pool keeps going and serves the next controller, and files on disk are untouched, which
    // is what lets a test imitate a helper restart.
    void stop() {
        controller.reset();
        work_.reset();
        io_.stop();
        if (thread_.joinable()) thread_.join();
        io_.restart();
    }

    // Must not be called from the loop thread, which would then wait for itself. The coroutine
    // holds its own shared_ptr, so the controller lives until the reply is made. The optional is
    // dereferenced directly, so use this only for operations that handle answers.
    Brisko::HelperReply send(Operation operation, std::optional<Brisko::SignedUpdate> update = std::nullopt,
                             std::int32_t pid = 4242) {
        HelperCommand command(operation, std::nullopt, std::nullopt, std::nullopt, update);
        auto handled = asio::co_spawn(
            controller->strand(),
            [c = controller, command, pid]() -> asio::awaitable<std::optional<Brisko::HelperReply>> {
                co_return co_await c->handle(command, pid);
            },
            asio::use_future);
        return *handled.get();
    }
    // Reads on the strand so that the read cannot overlap a handler that is changing the progress.
    std::optional<UpdateProgress> progress() {
        return asio::co_spawn(
                   controller->strand(),
                   [c = controller]() -> asio::awaitable<std::optional<UpdateProgress>> { co_return c->progress(); },
                   asio::use_future)
            .get();
    }
    bool reaches(Phase phase) {
        return SentrelKit::testing::eventually([&] {
            auto now = progress();
            return now && now->phase == phase;
        });
    }

    Gate gate;
    bool failDownload = false;
    std::shared_ptr<MacUpdateController> controller;

private:
    std::optional<uid_t> console_;
    asio::io_context io_;
    // Members are destroyed in reverse order and the pool joins its threads when destroyed, so a
    // running download ends before the gate it uses goes away.
    asio::thread_pool pool_{2};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
};

std::string error(const Brisko::HelperReply& reply) { return reply.error.value_or(""); }

}  // namespace

TEST(MacUpdateController, StagesInTheBackgroundAndAnswersWhileItDownloads) {
    SENTREL_REQUIRE_ROOT();
    UpdateSandbox system;
    Harness harness;
    // Closed before the request, so the download cannot finish before the checks below.
    harness.gate.close();
    const auto update = signedUpdate();
    auto first = harness.send(Operation::prepareUpdate, update);
    EXPECT_EQ(error(first), "");
    ASSERT_TRUE(first.update);
    EXPECT_EQ(first.update->phase, Phase::downloading);
    // The reply shows the starting 0 and not the 40 that the download reports on its way to the
    // gate.
    EXPECT_EQ(first.update->percent, 0);
    EXPECT_EQ(first.update->version, "1.2.3");

    // The same update again reports the running work; another is refused.
    EXPECT_TRUE(SentrelKit::testing::eventually([&] { return harness.progress()->percent == 40; }));
    auto again = harness.send(Operation::prepareUpdate, update);
    EXPECT_EQ(error(again), "");
    EXPECT_EQ(again.update->percent, 40);
    EXPECT_EQ(error(harness.send(Operation::prepareUpdate, signedUpdate("1.2.4"))), "busy");
    EXPECT_EQ(harness.send(Operation::updateStatus).update->phase, Phase::downloading);

    harness.gate.release();
    ASSERT_TRUE(harness.reaches(Phase::ready));
    EXPECT_EQ(harness.progress()->percent, 100);
    // The journal is what marks a stage as complete on disk.
    EXPECT_EQ(slurp(system.stage() / "journal"), "prepared");
}

TEST(MacUpdateController, AFailedPreparationRemovesTheStageAndAcceptsTheNextOne) {
    SENTREL_REQUIRE_ROOT();
    UpdateSandbox system;
    Harness harness;
    harness.failDownload = true;
    harness.send(Operation::prepareUpdate, signedUpdate());
    // Waiting for the failure also means that the download has finished with failDownload before
    // the test changes it. The stage must be gone by the time the phase is visible, as it is
    // checked once without polling.
    ASSERT_TRUE(harness.reaches(Phase::failed));
    EXPECT_EQ(harness.progress()->error, "updateInvalid");
    EXPECT_FALSE(fs::exists(system.stage()));
    harness.failDownload = false;
    EXPECT_EQ(error(harness.send(Operation::prepareUpdate, signedUpdate())), "");
    EXPECT_TRUE(harness.reaches(Phase::ready));
}

TEST(MacUpdateController, ANewUpdateReplacesAPreparedOneAndARestartComesBackReady) {
    SENTREL_REQUIRE_ROOT();
    UpdateSandbox system;
    Harness harness;
    harness.send(Operation::prepareUpdate, signedUpdate());
    ASSERT_TRUE(harness.reaches(Phase::ready));

    harness.gate.close();
    auto replaced = harness.send(Operation::prepareUpdate, signedUpdate("1.2.4"));
    EXPECT_EQ(error(replaced), "");
    // The old progress is already replaced here, so the wait for ready below cannot be met by the
    // finished 1.2.3.
    EXPECT_EQ(replaced.update->version, "1.2.4");
    EXPECT_EQ(replaced.update->percent, 0);
    harness.gate.release();
    ASSERT_TRUE(harness.reaches(Phase::ready));

    harness.stop();
    harness.start();
    // The new controller shares no memory with the old one, so ready, 100 and 1.2.4 can only come
    // from the stage on disk. No polling is needed because create has finished.
    auto restored = harness.progress();
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->phase, Phase::ready);
    EXPECT_EQ(restored->percent, 100);
    EXPECT_EQ(restored->version, "1.2.4");
}

TEST(MacUpdateController, InstallsOnlyWhatIsReadyAndOnlyOnce) {
    SENTREL_REQUIRE_ROOT();
    UpdateSandbox system;
    Harness harness;
    EXPECT_EQ(error(harness.send(Operation::installUpdate)), "busy");
    harness.send(Operation::prepareUpdate, signedUpdate());
    ASSERT_TRUE(harness.reaches(Phase::ready));

    auto installing = harness.send(Operation::installUpdate, std::nullopt, 4242);
    EXPECT_EQ(error(installing), "");
    EXPECT_EQ(installing.update->phase, Phase::installing);
    EXPECT_EQ(MacUpdateInstaller::readPlan().appPID, 4242);
    // A repeated install reports the running one and starts no second job, which the count of
    // bootstraps confirms.
    EXPECT_EQ(harness.send(Operation::installUpdate).update->phase, Phase::installing);
    int bootstraps = 0;
    // Searching backwards from position 0 can match only at the start of the line, so each
    // matching line adds one.
    for (const auto& line : system.sandbox.log()) bootstraps += line.rfind("launchctl bootstrap", 0) == 0;
    EXPECT_EQ(bootstraps, 1);
    // While the job exists, a restaging is refused.
    EXPECT_EQ(error(harness.send(Operation::prepareUpdate, signedUpdate("1.2.4"))), "busy");
}

TEST(MacUpdateController, TheConsoleMustBeTheOwnersToStageOrInstall) {
    SENTREL_REQUIRE_ROOT();
    UpdateSandbox system;
    for (std::optional<uid_t> console : {std::optional<uid_t>(), std::optional<uid_t>(502)}) {
        Harness harness(console);
        EXPECT_EQ(error(harness.send(Operation::prepareUpdate, signedUpdate())), "busy");
        // With no update attached the answer is still busy, so the console check comes before the
        // update is looked at.
        EXPECT_EQ(error(harness.send(Operation::prepareUpdate)), "busy");
        EXPECT_FALSE(fs::exists(system.stage()));
    }
}

TEST(MacUpdateController, WhileTheRemovalJobExistsEveryOperationIsBusyAndCarriesTheProgress) {
    SENTREL_REQUIRE_ROOT();
    UpdateSandbox system;
    Harness harness;
    harness.send(Operation::prepareUpdate, signedUpdate());
    ASSERT_TRUE(harness.reaches(Phase::ready));
    // The job file alone counts as a removal in progress; no job is started here.
    spill(Brisko::Brand::removalDaemonPath(), "<key>Label</key><string>com.velkovpn.desktop.remove</string>\n", 0644);
    for (auto operation :
         {Operation::prepareUpdate, Operation::updateStatus, Operation::installUpdate, Operation::confirmUpdate}) {
        auto reply = harness.send(operation, signedUpdate());
        EXPECT_EQ(error(reply), "busy");
        ASSERT_TRUE(reply.update);
        EXPECT_EQ(reply.update->phase, Phase::ready);
    }
}

TEST(MacUpdateController, ConfirmationNeedsAnInstallOfThisRelease) {
    SENTREL_REQUIRE_ROOT();
    UpdateSandbox system;
    Harness harness;
    // With nothing staged, confirming succeeds and creates nothing.
    EXPECT_EQ(error(harness.send(Operation::confirmUpdate)), "");
    EXPECT_FALSE(fs::exists(system.stage()));
    harness.send(Operation::prepareUpdate, signedUpdate());
    ASSERT_TRUE(harness.reaches(Phase::ready));
    // Staged for a later release than this one, and not installing.
    EXPECT_EQ(error(harness.send(Operation::confirmUpdate)), "updateInvalid");
    EXPECT_FALSE(fs::exists(system.stage() / "acknowledged"));
}

TEST(MacUpdateController, AtStartAStageWithoutJournalIsRemovedAndAReachedResultDropped) {
    SENTREL_REQUIRE_ROOT();
    UpdateSandbox system;
    // Leaves a plan and an empty archive but no journal, the state of a download that was cut off.
    MacUpdateInstaller::createStage(signedUpdate(), 501);
    {
        Harness harness;
        EXPECT_FALSE(fs::exists(system.stage()));
        EXPECT_FALSE(harness.progress());
    }
    // Written between two harnesses because the result is taken up when a controller starts. Its
    // version is the running one, so the update has reached its goal and there is nothing left to
    // report.
    spill(MacUpdateInstaller::result(),
          R"({"phase":"complete","version":")" + std::string(Brisko::UpdateTrust::version) + R"(","percent":100})",
          0600);
    {
        Harness harness;
        EXPECT_FALSE(fs::exists(MacUpdateInstaller::result()));
        EXPECT_FALSE(harness.send(Operation::updateStatus).update);
    }
    // A rollback is kept and reported with its error, unlike the completed result above.
    spill(MacUpdateInstaller::result(),
          R"({"phase":"rolledBack","version":"1.2.3","percent":100,"error":"updateRolledBack"})", 0600);
    {
        Harness harness;
        auto status = harness.send(Operation::updateStatus);
        ASSERT_TRUE(status.update);
        EXPECT_EQ(status.update->phase, Phase::rolledBack);
        EXPECT_EQ(status.update->error, "updateRolledBack");
    }
}
