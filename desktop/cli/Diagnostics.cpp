/*
 * Builds the diagnostics ZIP, reports the result and shows the file. diagnostics() settles the
 * path, then drives the coroutine run() on its own io_context until it ends. run() gathers the
 * bundle and the two helper answers together, joins them, writes the archive, and only then tries
 * to reveal it. Blocking work such as collecting and revealing goes through on_pool(), while the
 * write itself runs on the context's thread.
 */
#include "desktop/cli/Diagnostics.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "desktop/agent/HelperStatus.h"
#include "desktop/agent/IntegrationStatus.h"
#include "desktop/agent/ManualLogs.h"
#include "desktop/diagnostics/Bundle.h"
#include "platform/FileManager.h"

namespace kestrow {

namespace {

using nlohmann::json;

// Runs `job` on the pool and resumes the caller on its own executor with
// the value; nothing when the job threw.
template <class T>
asio::awaitable<std::optional<T>> on_pool(asio::thread_pool& pool, std::function<T()> job) {
    using Channel = asio::experimental::concurrent_channel<void(asio::error_code, std::optional<T>)>;
    auto executor = co_await asio::this_coro::executor;
    // The single buffer slot lets the pool thread deliver its value even before the caller has
    // started to receive. Shared ownership keeps the channel alive for whichever side finishes
    // last.
    auto channel = std::make_shared<Channel>(executor, 1);
    asio::post(pool, [channel, job = std::move(job)]() mutable {
        std::optional<T> value;
        // An exception must not leave the handler: it would escape on a pool thread. It becomes an
        // empty optional, which is also what a receive error gives.
        try {
            value.emplace(job());
        } catch (...) {
            value.reset();
        }
        channel->try_send(asio::error_code{}, std::move(value));
    });
    auto received = co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (std::get<0>(received)) co_return std::nullopt;
    co_return std::move(std::get<1>(received));
}

asio::awaitable<int> run(std::string path, asio::thread_pool& pool) {
    using namespace asio::experimental::awaitable_operators;
    // Every awaitable is named before it is awaited: g++ 12 destroys
    // temporaries of a co_await expression twice.
    std::function<pindle::Bundle()> collect = [] { return pindle::Bundle::collect(); };
    // An awaitable starts only when it is awaited, so nothing is running until the joined one is
    // awaited below.
    auto collected = on_pool<pindle::Bundle>(pool, std::move(collect));
    auto logs = kestrow_agent::diagnostics::manual_logs();
    auto state = kestrow_agent::diagnostics::network();
    // The three run side by side; none cancels another.
    auto pair = std::move(collected) && std::move(logs);
    // The joined results form one flat tuple in this order: 0 the bundle, 1 the logs, 2 the
    // network state.
    auto three = std::move(pair) && std::move(state);
    auto parts = co_await std::move(three);
    std::optional<pindle::Bundle> bundle = std::move(std::get<0>(parts));
    if (!bundle) {
        std::cerr << "Diagnostic export failed; destination was preserved.\n";
        co_return 1;
    }
    json snapshot = json::object();
    snapshot["helper"] = std::move(std::get<1>(parts));
    snapshot["helperState"] = std::move(std::get<2>(parts));
    bundle->attach_snapshot(std::move(snapshot));
    json written;
    try {
        // Consumes the bundle, so it can't be written a second time.
        written = std::move(*bundle).write(path);
    } catch (const std::exception&) {
        std::cerr << "Diagnostic export failed; destination was preserved.\n";
        co_return 1;
    }
    // A missing or non-string status prints as "saved".
    auto status = written.find("status");
    const std::string word = status != written.end() && status->is_string() ? status->get<std::string>() : "saved";
    std::cout << word << ": " << path << "\n" << std::flush;

    // The reveal call's result is negated: a true result from it means the file was not shown. A
    // path that can't be made absolute counts as not shown too.
    std::function<bool()> reveal = [path] {
        auto absolute = lexically_absolute(path);
        return absolute && !platform::revealInFileManager(*absolute);
    };
    auto revealing = on_pool<bool>(pool, std::move(reveal));
    std::optional<bool> shown = co_await std::move(revealing);
    // The archive is already written here, so neither a throwing job nor a false answer changes
    // the exit status.
    if (!shown || !*shown) std::cerr << "The ZIP was saved, but its folder could not be opened.\n";
    co_return 0;
}

}  // namespace

// Splits at each "/" and rebuilds the path from the parts it keeps. With /home/u as the current
// folder, "./a//b/" becomes "/home/u/./a//b/", then "/home/u/a/b", and regains its final "/".
std::optional<std::string> lexically_absolute(const std::string& typed) {
    if (typed.empty()) return std::nullopt;
    std::string full = typed;
    if (typed.front() != '/') {
        std::error_code error;
        const std::string here = std::filesystem::current_path(error).string();
        if (error || here.empty()) return std::nullopt;
        full = here + "/" + typed;
    }
    const bool trailing = full.back() == '/';
    std::string out;
    std::size_t at = 0;
    while (at <= full.size()) {
        std::size_t end = full.find('/', at);
        if (end == std::string::npos) end = full.size();
        const std::string part = full.substr(at, end - at);
        if (!part.empty() && part != ".") out += "/" + part;
        at = end + 1;
    }
    // No part was kept, as for "/" or "/.", so the result is the root; returning here also avoids
    // a doubled slash.
    if (out.empty()) return std::string("/");
    if (trailing) out += "/";
    return out;
}

int diagnostics(const std::vector<std::string>& arguments) {
    if (arguments.size() > 1) {
        std::cerr << "Usage: velko diagnostics [output.zip]\n";
        return 2;
    }
    std::string path;
    if (arguments.size() == 1) {
        path = arguments[0];
    } else {
        // The home folder is looked up only without a typed path, so its failure can't block an
        // explicit one.
        const auto home = kestrow_agent::install::home();
        if (!home.ok()) {
            std::cerr << "Specify an output ZIP path.\n";
            return 2;
        }
        path = (*home.value / "Downloads" / ("VelkoVPN-diagnostics-" + std::to_string(pindle::now_ms()) + ".zip"))
                   .string();
    }
    asio::io_context context;
    asio::thread_pool pool(2);
    // Stays 1 if the coroutine ends with an exception, because the handler stores a value only on
    // success.
    int status = 1;
    asio::co_spawn(context, run(std::move(path), pool), [&status](std::exception_ptr failure, int value) {
        if (!failure) status = value;
    });
    // Returns once the coroutine has finished. The coroutine refers to the pool and the handler to
    // status, so both must outlive this call.
    context.run();
    pool.join();
    return status;
}

}  // namespace kestrow
