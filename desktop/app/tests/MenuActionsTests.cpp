/*
 * Checks what choosing a tray menu entry leads to, using fakes that write down what happened. Each
 * test row builds a fresh Menu, sets its flags or canned reply, calls choose, then compares the
 * recorded calls in order. Tasks run on the shared workers, so choose waits for them before the
 * test reads the record.
 */
#include "desktop/app/MenuActions.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "desktop/app/TaskRuntime.h"

namespace wrenfield::tray::menu {
namespace {

using nlohmann::json;

// Shared by the test and the worker tasks. The mutex is not recursive and the callbacks take it
// too, so a test locks it only after choose has returned.
struct Recorded {
    std::mutex lock;
    std::vector<json> requests;
    std::vector<json> updates;
    std::vector<std::string> calls;
    native::Outcome reply = native::Outcome::success(json{{"revision", 2}, {"phase", "connecting"}});
};

// The pointer is taken by value so that the coroutine frame keeps the record alive. Nothing
// suspends while the lock is held, and it is released before the awaiting task resumes, which may
// then lock it again in update_tray.
asio::awaitable<native::Outcome> answer(std::shared_ptr<Recorded> r, json request) {
    std::lock_guard guard(r->lock);
    r->requests.push_back(request);
    co_return r->reply;
}

struct Menu {
    std::shared_ptr<Recorded> r = std::make_shared<Recorded>();
    bool active = false;
    bool update_available = false;
    std::vector<std::future<void>> tasks;
    Environment environment;

    Menu() {
        auto shared = r;
        // The flags are read through this at call time, so a test can set them after construction.
        // This also ties the environment to the Menu's address: a copied or moved Menu would still
        // read the old one.
        environment.active = [this] { return active; };
        environment.update_available = [this] { return update_available; };
        environment.spawn = [this](asio::awaitable<void> task) {
            tasks.push_back(asio::co_spawn(TaskRuntime::shared().workers(), std::move(task), asio::use_future));
        };
        environment.request = [shared](json request) { return answer(shared, std::move(request)); };
        environment.update_tray = [shared](const json& s) {
            std::lock_guard guard(shared->lock);
            shared->updates.push_back(s);
            shared->calls.push_back("update_tray");
        };
        auto call = [shared](const char* name) {
            return [shared, name] {
                std::lock_guard guard(shared->lock);
                shared->calls.push_back(name);
            };
        };
        environment.present_or_defer = call("present");
        environment.open_settings = call("settings");
        environment.quit = call("quit");
    }
    void choose(std::string_view id) {
        on_menu_event(environment, id);
        for (auto& task : tasks) ASSERT_EQ(task.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        tasks.clear();
    }
};

TEST(MenuActionsTests, EachEntrySendsItsOperationOrOpensItsWindow) {
    struct Row {
        const char* id;
        bool active;
        bool update_available;
        std::optional<const char*> operation;
        std::vector<std::string> calls;
    };
    // With active true, toggle sends disconnect; with false, connect. Ids match exactly, so "Quit"
    // and "quit " with its trailing space do nothing, like status.
    for (const auto& row : std::vector<Row>{
             {"toggle", true, false, "disconnect", {"update_tray"}},
             {"toggle", false, false, "connect", {"update_tray"}},
             {"update", false, true, "update", {"update_tray"}},
             {"update", false, false, "checkUpdates", {"update_tray"}},
             {"open", false, false, std::nullopt, {"present"}},
             {"settings", false, false, std::nullopt, {"settings"}},
             {"quit", false, false, std::nullopt, {"quit"}},
             {"status", false, false, std::nullopt, {}},
             {"Quit", false, false, std::nullopt, {}},
             {"quit ", false, false, std::nullopt, {}},
         }) {
        Menu m;
        m.active = row.active;
        m.update_available = row.update_available;
        m.choose(row.id);
        std::lock_guard guard(m.r->lock);
        if (row.operation) {
            ASSERT_EQ(m.r->requests.size(), 1u) << row.id;
            // The outer parentheses keep the macro from splitting its arguments at the comma
            // inside the braces.
            EXPECT_EQ(m.r->requests[0], (json{{"operation", *row.operation}})) << row.id;
        } else {
            EXPECT_TRUE(m.r->requests.empty()) << row.id;
        }
        EXPECT_EQ(m.r->calls, row.calls) << row.id;
    }
}

TEST(MenuActionsTests, AnErrorReplyOrABridgeFailureBringsTheAppForward) {
    struct Row {
        native::Outcome reply;
        std::vector<std::string> calls;
    };
    // An error string in a delivered state still updates the tray, then presents the app. A null
    // error counts as none. A failed outcome carries no state, so the tray is left alone.
    for (const auto& row : std::vector<Row>{
             {native::Outcome::success(json{{"revision", 3}, {"error", "helperMissing"}}), {"update_tray", "present"}},
             {native::Outcome::success(json{{"revision", 3}, {"error", nullptr}}), {"update_tray"}},
             {native::Outcome::failure("operationTimedOut"), {"present"}},
         }) {
        Menu m;
        m.r->reply = row.reply;
        m.choose("toggle");
        std::lock_guard guard(m.r->lock);
        EXPECT_EQ(m.r->calls, row.calls) << (row.reply.ok() ? row.reply.value.dump() : *row.reply.error);
    }
}

}  // namespace
}  // namespace wrenfield::tray::menu
