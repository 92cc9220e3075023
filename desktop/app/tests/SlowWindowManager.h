#pragma once
// A window manager for the tests that takes a window in at once but carries
// out each request to move or resize it only a while after it came, as a
// busy window manager does: an app that trusts a resize sent just before its
// map is then mapped at its old size. It records the size each window had
// in the X server as it asked to be mapped.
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

#include <chrono>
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

    SlowWindowManager(const std::string& display, std::chrono::milliseconds answer_after);
    ~SlowWindowManager();
    SlowWindowManager(const SlowWindowManager&) = delete;
    SlowWindowManager& operator=(const SlowWindowManager&) = delete;

    std::vector<Map> maps() const;

private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        xcb_configure_request_event_t request;
    };
    void run();
    void handle(const xcb_generic_event_t& event);
    void answer_due();

    xcb_connection_t* connection_ = nullptr;
    std::chrono::milliseconds answer_after_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::vector<Pending> pending_;  // the manager's thread only
    mutable std::mutex mutex_;
    std::vector<Map> maps_;
};

}  // namespace wrenfield::testing
