#pragma once
// A window manager for the tests that takes a window in at once but carries
// out requests to move or resize a window only when the test lets it, as a
// busy window manager answers them late: an app that trusts a resize sent
// just before its map is then mapped at its old size. It records the size
// each window had in the X server as it asked to be mapped.
//
// It frames nothing and publishes no EWMH hints: the toolkit treats it as a
// plain ICCCM manager. Errors of its requests (a window gone meanwhile) come
// back on its own connection and are dropped there.
//
// Thread safety: the manager runs on a thread of its own; maps() may be
// called from any thread.
// Failure: the constructor throws std::runtime_error when the display cannot
// be opened or another manager already has the screen.
#include <xcb/xcb.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wrenfield::testing {

class SlowWindowManager {
public:
    struct Map {
        xcb_window_t window = 0;
        int width = 0;
        int height = 0;
    };

    explicit SlowWindowManager(const std::string& display);
    ~SlowWindowManager();
    SlowWindowManager(const SlowWindowManager&) = delete;
    SlowWindowManager& operator=(const SlowWindowManager&) = delete;

    std::vector<Map> maps() const;
    // Held, moves and resizes wait; let go, those waiting are carried out in
    // the order they came, and later ones at once. Let go at the start.
    void hold_answers(bool held);

private:
    void run();
    void handle(const xcb_generic_event_t& event);
    void answer_pending();

    xcb_connection_t* connection_ = nullptr;
    int wake_[2] = {-1, -1};
    std::atomic<bool> held_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::vector<xcb_configure_request_event_t> pending_;  // the manager's thread only
    mutable std::mutex mutex_;
    std::vector<Map> maps_;
};

}  // namespace wrenfield::testing
