#pragma once
// The app's windows as the host library sees them, for the sign-in's anchor
// and for bringing the app forward: the key (active) window, the first
// visible one, and presenting a window by its handle.
//
// A handle is only a name: presenting one that has gone since does nothing,
// so holding it is a weak reference. The standard implementation lists the
// process's GTK top-level windows and presents with gtk_window_present, but
// only when the process has a display; without one it has no windows.
//
// Thread safety: main thread only (GTK's). Never fails.
#include <cstdint>
#include <memory>
#include <optional>

namespace Morvik {

class HostWindows {
public:
    using Window = std::uintptr_t;

    virtual ~HostWindows() = default;

    virtual std::optional<Window> keyWindow() = 0;
    virtual std::optional<Window> firstVisibleWindow() = 0;
    // The first window of the application's list, if any.
    virtual std::optional<Window> firstWindow() = 0;
    // Makes the window key and brings it to the front, if it still exists.
    virtual void present(Window window) = 0;
    // Brings the application forward, ignoring other applications.
    virtual void activate() = 0;

    // The key window, else the first visible one.
    std::optional<Window> anchor() {
        if (auto key = keyWindow()) return key;
        return firstVisibleWindow();
    }

    static std::shared_ptr<HostWindows> standard();
};

}  // namespace Morvik
