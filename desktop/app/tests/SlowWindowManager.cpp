#include "desktop/app/tests/SlowWindowManager.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace wrenfield::testing {

namespace {

using Reply = std::unique_ptr<void, decltype(&std::free)>;

}  // namespace

SlowWindowManager::SlowWindowManager(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection_) != 0) {
        xcb_disconnect(connection_);
        throw std::runtime_error("cannot open display " + display);
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    const uint32_t events[] = {XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
    // Only one client may redirect the root's children: a refusal means
    // another manager runs.
    Reply error(xcb_request_check(connection_, xcb_change_window_attributes_checked(connection_, screen->root,
                                                                                    XCB_CW_EVENT_MASK, events)),
                &std::free);
    if (error || ::pipe(wake_) != 0) {
        xcb_disconnect(connection_);
        throw std::runtime_error("another window manager has the screen");
    }
    thread_ = std::thread([this] { run(); });
}

SlowWindowManager::~SlowWindowManager() {
    stopping_ = true;
    const char wake = 0;
    if (::write(wake_[1], &wake, 1) != 1) std::abort();
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    xcb_disconnect(connection_);
}

std::vector<SlowWindowManager::Map> SlowWindowManager::maps() const {
    std::lock_guard guard(mutex_);
    return maps_;
}

void SlowWindowManager::hold_answers(bool held) {
    held_ = held;
    const char wake = 0;
    if (::write(wake_[1], &wake, 1) != 1) std::abort();
}

void SlowWindowManager::run() {
    for (;;) {
        pollfd fds[] = {{xcb_get_file_descriptor(connection_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        ::poll(fds, 2, -1);
        if ((fds[1].revents & POLLIN) != 0) {
            char drained[16];
            if (::read(wake_[0], drained, sizeof drained) < 0) return;
        }
        if (stopping_ || xcb_connection_has_error(connection_) != 0) return;
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            handle(*event);
            std::free(event);
        }
        if (!held_) answer_pending();
        xcb_flush(connection_);
    }
}

void SlowWindowManager::handle(const xcb_generic_event_t& event) {
    switch (event.response_type & ~0x80) {
        case XCB_MAP_REQUEST: {
            const auto& request = reinterpret_cast<const xcb_map_request_event_t&>(event);
            Map map{.window = request.window};
            Reply geometry(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, request.window), nullptr),
                           &std::free);
            if (geometry) {
                const auto* g = static_cast<xcb_get_geometry_reply_t*>(geometry.get());
                map.width = g->width;
                map.height = g->height;
            }
            {
                std::lock_guard guard(mutex_);
                maps_.push_back(map);
            }
            xcb_map_window(connection_, request.window);
            break;
        }
        case XCB_CONFIGURE_REQUEST:
            pending_.push_back(reinterpret_cast<const xcb_configure_request_event_t&>(event));
            break;
        case XCB_CIRCULATE_REQUEST: {
            const auto& request = reinterpret_cast<const xcb_circulate_request_event_t&>(event);
            const uint32_t mode[] = {request.place == XCB_PLACE_ON_TOP ? uint32_t{XCB_STACK_MODE_ABOVE}
                                                                       : uint32_t{XCB_STACK_MODE_BELOW}};
            xcb_configure_window(connection_, request.window, XCB_CONFIG_WINDOW_STACK_MODE, mode);
            break;
        }
        default:
            break;  // errors of requests to windows since gone, and notifications
    }
}

void SlowWindowManager::answer_pending() {
    for (const auto& r : pending_) {
        // The values of the mask's fields, in the protocol's order.
        std::vector<uint32_t> values;
        const uint16_t mask = r.value_mask;
        if (mask & XCB_CONFIG_WINDOW_X) values.push_back(static_cast<uint32_t>(r.x));
        if (mask & XCB_CONFIG_WINDOW_Y) values.push_back(static_cast<uint32_t>(r.y));
        if (mask & XCB_CONFIG_WINDOW_WIDTH) values.push_back(r.width);
        if (mask & XCB_CONFIG_WINDOW_HEIGHT) values.push_back(r.height);
        if (mask & XCB_CONFIG_WINDOW_BORDER_WIDTH) values.push_back(r.border_width);
        if (mask & XCB_CONFIG_WINDOW_SIBLING) values.push_back(r.sibling);
        if (mask & XCB_CONFIG_WINDOW_STACK_MODE) values.push_back(r.stack_mode);
        xcb_configure_window(connection_, r.window, mask, values.data());
    }
    pending_.clear();
}

}  // namespace wrenfield::testing
