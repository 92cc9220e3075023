// A writer killed at any moment must leave a journal that opens, holds every
// capture it committed, and has one consistent identity.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "AnalyticsKX/EventQueue.h"
#include "Support.h"

using namespace AnalyticsKX;
using namespace AnalyticsKX::testing;

namespace {

// Reads lines from the child until `count` arrived or the pipe closed.
std::vector<std::string> readLines(int fd, std::size_t count, std::string& pending) {
    std::vector<std::string> lines;
    char buffer[4096];
    // One read may deliver several lines, so more than `count` can come back. When the child has
    // died and the pipe is closed, the loop ends early with fewer.
    while (lines.size() < count) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t end;
        // Text after the last newline stays in `pending`, so an incomplete line is never returned
        // as a whole one.
        while ((end = pending.find('\n')) != std::string::npos) {
            lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    return lines;
}

void writeLine(int fd, const std::string& line) {
    std::string text = line + "\n";
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
}

// Starts a child that runs `body` with the write end of a pipe; returns its pid and the read end.
template <class Body>
std::pair<pid_t, int> spawnWriter(Body body) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        try {
            body(fds[1]);
        } catch (...) {
            // _exit ends the child without running exit handlers or flushing output buffers that
            // the fork copied from the test process.
            _exit(3);
        }
        _exit(0);
    }
    // The parent must drop its own copy of the write end, or read would keep waiting after the
    // child's death instead of reporting the end of the pipe.
    close(fds[1]);
    return {pid, fds[0]};
}

void killAndReap(pid_t pid, int fd) {
    kill(pid, SIGKILL);
    int status = 0;
    // Once the wait returns the child is gone, and with it its open files and locks, so the caller
    // can open the same journal.
    waitpid(pid, &status, 0);
    close(fd);
}

}  // namespace

TEST(AnalyticsDurability, AWriterKilledMidCaptureLosesNothingItCommitted) {
    TempFolder folder;
    auto configuration = testConfiguration(folder.path());
    // The rounds share one folder, so each later writer reopens a journal that an earlier kill
    // left behind. The parent's queue closes at the end of a round, before the next fork, so no
    // child inherits an open database.
    for (std::size_t killAfter : {1u, 7u, 40u}) {
        auto [pid, fd] = spawnWriter([&](int out) {
            EventQueue queue(configuration, baseTime());
            // The loop has no end of its own; the writer runs until it is killed or something
            // throws.
            for (int i = 0;; ++i) {
                platform::UUID id = platform::UUID::random();
                Date now = at(1740830400 + i);
                queue.database().transaction([&] {
                    queue.record(
                        AnalyticsEvent::ControlActivated{AnalyticsActionId::vpnSupport, AnalyticsPlacement::settings},
                        id, now, true, std::nullopt);
                });
                // Reported only once the commit has returned.
                writeLine(out, id.toLowerString());
            }
        });
        std::string pending;
        auto committed = readLines(fd, killAfter, pending);
        killAndReap(pid, fd);
        // Fewer lines would mean that the writer failed before the kill.
        ASSERT_GE(committed.size(), killAfter);

        EventQueue queue(configuration, baseTime());
        std::set<std::string> stored;
        for (const auto& row : queue.database().execute("SELECT id,payload FROM events")) {
            stored.insert(*row[0]);
            // Every stored record reads back and belongs to the stored identity.
            auto record = CapturedEvent::fromJsonText(*row[1]);
            EXPECT_EQ(record.subjectId, queue.identity().subject.toLowerString());
        }
        // The check goes one way only: the journal may hold more than was reported, such as a
        // capture committed just before the kill whose line was never read.
        for (const auto& id : committed) EXPECT_TRUE(stored.contains(id)) << id;
        EXPECT_TRUE(queue.identity().enabled);
    }
}

TEST(AnalyticsDurability, AWriterKilledMidResetLeavesAConsistentJournal) {
    // The delays spread the kill from the very start of the reset to 20 milliseconds later, each
    // on a fresh journal.
    for (int delayMicros : {0, 300, 1500, 5000, 20000}) {
        TempFolder folder;
        auto configuration = testConfiguration(folder.path());
        platform::UUID subject;
        {
            EventQueue queue(configuration, baseTime());
            subject = queue.identity().subject;
            queue.database().transaction([&] {
                for (int i = 0; i < 400; ++i) {
                    queue.database().execute("INSERT INTO events(id,captured,priority,payload,bytes) VALUES(?,?,0,?,2)",
                                             {SQLite::Text{platform::UUID::random().toLowerString()},
                                              SQLite::Number{1740830400.0 - i}, SQLite::Blob{"{}"}});
                }
            });
        }
        auto [pid, fd] = spawnWriter([&](int out) {
            EventQueue queue(configuration, baseTime());
            writeLine(out, "resetting");
            queue.reset(true);
            writeLine(out, "done");
            // Keeps the child alive with its queue open after a finished reset, so that a late
            // kill still hits a running process.
            pause();
        });
        std::string pending;
        auto lines = readLines(fd, 1, pending);
        ASSERT_EQ(lines.size(), 1u);
        usleep(static_cast<useconds_t>(delayMicros));
        killAndReap(pid, fd);

        EventQueue queue(configuration, baseTime());
        long long events = countRows(queue, "events");
        bool resetHappened = queue.identity().subject != subject;
        // Opening completes a reset that was cut short, so the marker must be gone whether or not
        // the reset had begun.
        EXPECT_FALSE(queue.readEntry("purge").has_value()) << delayMicros;
        // The subject tells which outcome to expect: a new one with no events, or the old one with
        // all 400. A mixture fails.
        if (resetHappened) {
            EXPECT_EQ(events, 0) << delayMicros;
            EXPECT_TRUE(queue.identity().enabled);
        } else {
            EXPECT_EQ(events, 400) << delayMicros;
        }
    }
}
