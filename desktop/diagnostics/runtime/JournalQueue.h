#pragma once
// The journal's bounded queue: many producers insert without ever waiting
// (a full or closed queue refuses at once), one writer takes in insertion
// order. The lock is held only to move one item in or out, never across
// input or output. A paused queue hands nothing to the writer until it is
// released; tests use that to hold the writer still.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

namespace pindle::runtime {

struct JournalItem {
    nlohmann::json record;
    // Set for a flush request, which is never written; a record cannot pose
    // as one, whatever its "event" says.
    std::optional<std::uint64_t> flush_token;
};

class JournalQueue {
public:
    static constexpr std::size_t capacity = 256;

    // False when the queue is full or closed; the item is then dropped.
    bool try_push(JournalItem&& item);

    enum class Taken { item, timedOut, closed };
    // Waits up to wait for an item (while paused, until released or closed).
    Taken take(JournalItem& out, std::chrono::milliseconds wait);

    // Refuses every later insertion; the writer sees closed once it is empty.
    void close();
    void pause();
    void release();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<JournalItem> items_;
    bool closed_ = false;
    bool paused_ = false;
};

}  // namespace pindle::runtime
