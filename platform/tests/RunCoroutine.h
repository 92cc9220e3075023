#pragma once
// Runs one coroutine to its end on an io_context of the calling thread, for
// plain tests of an asynchronous part: its value, or its failure thrown
// again. Blocks until the coroutine ends. T must be default-constructible
// (the completion carries one beside a failure).
#include <exception>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace platform::testing {

// On the given context, which the coroutine's sockets belong to.
template <class T>
T runCoroutine(asio::io_context& context, asio::awaitable<T> coroutine) {
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(context, std::move(coroutine), [&](std::exception_ptr error, T value) {
        failure = error;
        if (!error) result = std::move(value);
    });
    context.restart();
    context.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

// On a context of its own: any thread may call it.
template <class T>
T runCoroutine(asio::awaitable<T> coroutine) {
    asio::io_context context;
    return runCoroutine(context, std::move(coroutine));
}

}  // namespace platform::testing
