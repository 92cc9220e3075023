// Any program of the user may hand the app a URL of its scheme: whatever the
// bytes, the pending sign-in must keep waiting (no input can know its
// state), and nothing may crash.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "Morvik/Runtime.h"
#include "Morvik/WebLogin.h"
#include "platform/MainQueue.h"

namespace {

class NoWindows final : public Morvik::HostWindows {
public:
    std::optional<Window> keyWindow() override { return std::nullopt; }
    std::optional<Window> firstVisibleWindow() override { return std::nullopt; }
    std::optional<Window> firstWindow() override { return std::nullopt; }
    void present(Window) override {}
    void activate() override {}
};

struct Pending {
    platform::MainQueueLoop loop;
    Morvik::Runtime runtime{loop.queue()};
    std::unique_ptr<Morvik::WebLogin> login;
    std::optional<Morvik::Task> task;

    Pending() {
        Morvik::WebLogin::Options options;
        options.authOrigin = "https://accounts.example.com";
        options.opener = [](const std::string&) { return true; };
        options.windows = std::make_shared<NoWindows>();
        // A timeout that never comes.
        options.sleep = [this](std::chrono::nanoseconds) -> asio::awaitable<void> {
            for (;;) co_await runtime.sleep(std::chrono::hours(1));
        };
        login = std::make_unique<Morvik::WebLogin>(runtime, options);
        task.emplace(runtime.spawn([this]() -> asio::awaitable<void> {
            auto waiting = login->signIn(std::nullopt, false);
            (void)co_await std::move(waiting);
        }));
        loop.runUntil([this] { return login->pending(); }, std::chrono::seconds(10));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Pending* pending = new Pending;
    pending->login->receiveURL(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!pending->login->pending()) __builtin_trap();
    return 0;
}
