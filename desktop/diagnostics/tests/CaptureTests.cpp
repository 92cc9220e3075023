#include "desktop/diagnostics/Capture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <thread>

#include "desktop/diagnostics/tests/SourceTestSupport.h"

namespace pindle::sources {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pindle::testing::script;

class CaptureTest : public ::testing::Test {
protected:
    platform::testing::TempFolder temp;
    void TearDown() override { TASK_DEADLINE.reset(); }
};

TEST_F(CaptureTest, AMissingProgramIsNotFound) {
    auto record = capture((temp.path() / "no-such-tool").string(), {});
    EXPECT_EQ(record["status"], "notFound");
    EXPECT_EQ(record["reason"], "spawnFailed");
    EXPECT_EQ(record["commandStarted"], false);
    EXPECT_EQ(record["osCode"], 2);
    EXPECT_TRUE(record.contains("durationMs"));
    EXPECT_FALSE(record.contains("data"));
    EXPECT_FALSE(record.contains("exitCode"));

    auto denied = script(temp.path(), "denied", "exit 0");
    ::chmod(denied.c_str(), 0644);
    if (::geteuid() != 0) {
        EXPECT_EQ(capture(denied.string(), {})["status"], "permissionDenied");
    }
}

TEST_F(CaptureTest, ExitCodesArgumentsAndTheStandardStreams) {
    auto tool =
        script(temp.path(), "tool", R"(printf '%s|' "$@"; echo err >&2; read line && echo "stdin:$line"; exit 1)");
    auto record = capture(tool.string(), {"a b", "$(x)", ""});
    EXPECT_EQ(record["status"], "unavailable");
    EXPECT_EQ(record["reason"], "commandFailed");
    EXPECT_EQ(record["commandStarted"], true);
    EXPECT_EQ(record["exitCode"], 1);
    EXPECT_EQ(record["data"], "a b|$(x)||");  // nothing from stderr, nothing read from stdin

    auto ok = script(temp.path(), "ok", "echo fine");
    auto done = capture(ok.string(), {});
    EXPECT_EQ(done["status"], "collected");
    EXPECT_EQ(done["reason"], "completed");
    EXPECT_EQ(done["exitCode"], 0);
    EXPECT_EQ(done["data"], "fine\n");
}

TEST_F(CaptureTest, OutputIsCappedAtTheLimitAndCutCharactersReplaced) {
    auto exact = script(temp.path(), "exact", "head -c 262144 /dev/zero | tr '\\0' a");
    auto record = capture(exact.string(), {});
    EXPECT_EQ(record["status"], "collected");
    EXPECT_EQ(record["data"].get<std::string>().size(), 262'144u);

    // One byte more, the last character two bytes long and cut in half.
    auto over = script(temp.path(), "over",
                       "head -c 262143 /dev/zero | tr '\\0' a; printf '\\303\\251'; head -c 1000000 /dev/zero");
    auto big = capture(over.string(), {});
    EXPECT_EQ(big["status"], "truncated");
    EXPECT_EQ(big["reason"], "outputLimit");
    EXPECT_EQ(big["exitCode"], 0);
    auto data = big["data"].get<std::string>();
    EXPECT_EQ(data.size(), 262'143u + 3u);
    EXPECT_EQ(data.substr(262'143), "\xEF\xBF\xBD");
}

TEST_F(CaptureTest, AHangingProgramIsKilledAtFiveSeconds) {
    auto hang = script(temp.path(), "hang", "echo before; exec sleep 30");
    auto record = capture(hang.string(), {});
    EXPECT_EQ(record["status"], "timeout");
    EXPECT_EQ(record["reason"], "commandTimeout");
    EXPECT_TRUE(record["exitCode"].is_null());
    EXPECT_EQ(record["data"], "before\n");
    EXPECT_GE(record["durationMs"].get<std::uint64_t>(), 5000u);
}

TEST_F(CaptureTest, TheCollectionDeadlineShortensTheLimitOrStartsNothing) {
    auto hang = script(temp.path(), "hang", "exec sleep 30");
    TASK_DEADLINE = std::chrono::steady_clock::now() + 2500ms;
    auto record = capture(hang.string(), {});
    EXPECT_EQ(record["status"], "timeout");
    EXPECT_EQ(record["reason"], "collectionDeadline");
    EXPECT_EQ(record["commandStarted"], true);
    EXPECT_LT(record["durationMs"].get<std::uint64_t>(), 5000u);

    auto marker = temp.path() / "started";
    auto touch = script(temp.path(), "touch", "touch '" + marker.string() + "'");
    TASK_DEADLINE = std::chrono::steady_clock::now() + 750ms;
    auto none = capture(touch.string(), {});
    EXPECT_EQ(none, (json{{"status", "timeout"}, {"reason", "collectionDeadline"}, {"commandStarted", false}}));
    TASK_DEADLINE = std::chrono::steady_clock::now() - 1s;
    EXPECT_EQ(capture(touch.string(), {})["commandStarted"], false);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(CaptureTest, AGrandchildHoldingThePipeCannotHoldTheCaller) {
    auto sneaky = script(temp.path(), "sneaky", "echo hi; sleep 3 &");
    auto record = capture(sneaky.string(), {});
    EXPECT_EQ(record["status"], "unavailable");
    EXPECT_EQ(record["reason"], "outputReadFailed");
    EXPECT_EQ(record["exitCode"], 0);
    EXPECT_LT(record["durationMs"].get<std::uint64_t>(), 5000u);
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST_F(CaptureTest, NoDescriptorOutlivesItsCapture) {
    auto ok = script(temp.path(), "ok", "echo fine");
    auto fail = script(temp.path(), "fail", "exit 3");
    capture(ok.string(), {});  // threads and their first allocations
    // Counted once the first capture's own ends are all closed: on a loaded
    // machine a count taken at once may still see one of them, and a later
    // count below it is no leak.
    auto before = open_descriptors();
    for (auto settled = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < settled;) {
        std::this_thread::sleep_for(10ms);
        before = std::min(before, open_descriptors());
    }
    for (int i = 0; i < 10; ++i) {
        capture(ok.string(), {});
        capture(fail.string(), {});
        capture((temp.path() / "missing").string(), {});
    }
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (open_descriptors() != before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(CaptureTest, ProgramsAreFoundThroughTheToolRoot) {
    script(temp.path() / "usr" / "bin", "fake-tool", "echo from the root");
    pindle::testing::ToolRoot root(temp.path());
    EXPECT_EQ(capture("/usr/bin/fake-tool", {})["data"], "from the root\n");
    EXPECT_EQ(capture("relative/tool", {})["status"], "unavailable");
}

TEST_F(CaptureTest, AFileIsReadLikeAToolsOutput) {
    pindle::testing::ToolRoot root(temp.path());
    auto etc = temp.path() / "etc";
    std::filesystem::create_directories(etc);
    std::ofstream(etc / "exact") << std::string(capture_limit, 'a');
    std::ofstream(etc / "over") << std::string(capture_limit, 'a') << "\xC3\xA9";
    std::ofstream(etc / "bad") << "x\xFFy";
    ASSERT_EQ(::mkfifo((etc / "fifo").c_str(), 0644), 0);

    auto exact = read_file("/etc/exact");
    EXPECT_EQ(exact["status"], "collected");
    EXPECT_EQ(exact["commandStarted"], false);
    EXPECT_FALSE(exact.contains("exitCode"));
    EXPECT_EQ(exact["data"].get<std::string>().size(), capture_limit);
    auto over = read_file("/etc/over");
    EXPECT_EQ(over["status"], "truncated");
    EXPECT_EQ(over["reason"], "outputLimit");
    EXPECT_EQ(over["data"].get<std::string>().size(), capture_limit);
    EXPECT_EQ(read_file("/etc/bad")["data"], "x\xEF\xBF\xBDy");
    // A FIFO nobody writes would hold the source until the deadline.
    auto fifo = read_file("/etc/fifo");
    EXPECT_EQ(fifo["status"], "unavailable");
    EXPECT_EQ(fifo["reason"], "notRegularFile");
    EXPECT_FALSE(fifo.contains("data"));
    auto missing = read_file("/etc/no-such-file-here");
    EXPECT_EQ(missing["status"], "notFound");
    EXPECT_EQ(missing["reason"], "openFailed");
    EXPECT_EQ(missing["osCode"], ENOENT);
    EXPECT_FALSE(missing.contains("data"));
    EXPECT_EQ(read_file("etc/relative")["status"], "unavailable");
    if (::geteuid() != 0) {
        std::ofstream(etc / "closed") << "x";
        ::chmod((etc / "closed").c_str(), 0);
        EXPECT_EQ(read_file("/etc/closed")["status"], "permissionDenied");
    }
}

}  // namespace
}  // namespace pindle::sources
