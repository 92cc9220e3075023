#pragma once
// A tray backend for tests: records every change it is asked for, and fails
// the calls a test marks as failing (as a bus that is gone would).
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/app/TrayBackend.h"

namespace wrenfield::testing {

class RecordingTrayBackend final : public tray::Backend {
public:
    struct Call {
        std::string what;   // "menu:<id>", "icon", "title", "tooltip"
        std::string value;  // the text; "<none>" for a removed title
    };

    bool set_menu_text(std::string_view id, const std::string& text) override {
        return record("menu:" + std::string(id), text);
    }
    bool set_icon(std::string_view name) override { return record("icon", std::string(name)); }
    bool set_title(const std::optional<std::string>& title) override {
        return record("title", title.value_or("<none>"));
    }
    bool set_tooltip(const std::string& text) override { return record("tooltip", text); }

    std::vector<Call> calls() {
        std::lock_guard guard(lock_);
        return calls_;
    }
    void clear() {
        std::lock_guard guard(lock_);
        calls_.clear();
    }
    // The last value set for `what`, if any.
    std::optional<std::string> last(const std::string& what) {
        std::lock_guard guard(lock_);
        for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
            if (it->what == what) return it->value;
        }
        return std::nullopt;
    }
    void fail(const std::string& what, bool failing) {
        std::lock_guard guard(lock_);
        if (failing) {
            failing_.insert(what);
        } else {
            failing_.erase(what);
        }
    }

private:
    bool record(std::string what, std::string value) {
        std::lock_guard guard(lock_);
        if (failing_.contains(what)) return false;
        calls_.push_back({std::move(what), std::move(value)});
        return true;
    }
    std::mutex lock_;
    std::vector<Call> calls_;
    std::set<std::string> failing_;
};

}  // namespace wrenfield::testing
