#pragma once
// Runs one coroutine to its end on a fresh io_context of the test's thread.
#include <exception>
#include <optional>
#include <utility>

#include <asio.hpp>

namespace kestrow_agent::testing {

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

template <class T>
T runCoroutine(asio::awaitable<T> coroutine) {
    asio::io_context context;
    return runCoroutine(context, std::move(coroutine));
}

}  // namespace kestrow_agent::testing
