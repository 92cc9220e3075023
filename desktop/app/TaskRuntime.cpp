#include "desktop/app/TaskRuntime.h"

namespace wrenfield {

TaskRuntime& TaskRuntime::shared() {
    // Never destroyed: tasks may still hold its executors while the process
    // exits, and the pools' threads must not be joined from a static
    // destructor.
    static auto* runtime = new TaskRuntime();
    return *runtime;
}

void TaskRuntime::spawn(asio::awaitable<void> task) {
    asio::co_spawn(workers(), std::move(task), [](std::exception_ptr) {});
}

void TaskRuntime::spawn(std::function<asio::awaitable<void>()> task) {
    asio::co_spawn(workers(), std::move(task), [](std::exception_ptr) {});
}

void TaskRuntime::spawn_on_status_thread(asio::awaitable<void> task) {
    asio::co_spawn(status_thread(), std::move(task), [](std::exception_ptr) {});
}

void TaskRuntime::shutdown() {
    workers_.stop();
    blocking_.stop();
    status_.stop();
}

}  // namespace wrenfield
