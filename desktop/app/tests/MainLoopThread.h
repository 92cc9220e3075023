#pragma once
// A GLib main loop on a thread of its own that stands in for the app's main
// thread in tests: it runs the default main context (where the fake host
// answers) and is bound as the MainThread until it is stopped.
#include <glib.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "desktop/app/MainThread.h"
#include "desktop/app/TaskRuntime.h"

namespace wrenfield::testing {

class MainLoopThread {
public:
    MainLoopThread() {
        std::promise<void> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, &ready] {
            GMainContext* context = g_main_context_default();
            g_main_context_acquire(context);
            loop_ = g_main_loop_new(context, FALSE);
            MainThread::open(context);
            ready.set_value();
            g_main_loop_run(loop_);
            MainThread::close();
            g_main_context_release(context);
        });
        started.wait();
    }
    ~MainLoopThread() { stop(); }

    void stop() {
        if (!thread_.joinable()) return;
        g_main_loop_quit(loop_);
        g_main_context_wakeup(g_main_context_default());
        thread_.join();
        g_main_loop_unref(loop_);
    }

private:
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

// Runs a task on the workers and waits for its value, at most a minute.
template <class T>
T run_task(asio::awaitable<T> task) {
    auto future = asio::co_spawn(TaskRuntime::shared().workers(), std::move(task), asio::use_future);
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) throw std::runtime_error("task hung");
    return future.get();
}

}  // namespace wrenfield::testing
