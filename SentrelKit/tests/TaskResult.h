#pragma once
// One of the helper's coroutines run to its end on an io_context of its own,
// for a plain test of an asynchronous part: its value, or its failure thrown
// again. Blocks the calling thread until the coroutine ends; each call has
// its own context, so any thread may call it. T must be default-constructible
// (the completion carries one beside a failure).
#include <exception>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace SentrelKit::testing {

template <typename T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
        failure = error;
        if (!error) result = std::move(value);
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return *result;
}

}  // namespace SentrelKit::testing
