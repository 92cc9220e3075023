#pragma once
// The guard service stand-in for the session-protection and broker tests:
// a real process, signed by the build as the guard, serving its socket under
// the test's sandbox root to this test executable (signed as the helper).
// The test writes the answers file and reads the record of every call.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "SentrelKit/tests/Eventually.h"
#include "SentrelKit/tests/SystemTestSupport.h"
#include "platform/tests/DevelopmentTrust.h"
#include "platform/tests/ReadyProcess.h"

namespace SentrelKit::testing {

inline std::filesystem::path buildFolder() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

using DevelopmentTrust = platform::testing::DevelopmentTrust;

class GuardProcess {
public:
    GuardProcess(const std::filesystem::path& folder, std::vector<std::string> extra = {},
                 std::vector<std::string> prefix = {},
                 std::filesystem::path executable = buildFolder() / "standins" / "guard" / "guard")
        : record_(folder / "guard-record.jsonl"), answers_(folder / "guard-answers.json") {
        spill(answers_, "{}", 0666);
        std::vector<std::string> args = prefix;
        args.insert(args.end(), {executable.string(), "--record", record_.string(), "--answers", answers_.string()});
        args.insert(args.end(), extra.begin(), extra.end());
        process_.emplace(std::move(args), "the guard stand-in");
    }
    void stop() {
        if (process_) process_->stop();
    }
    void answer(const nlohmann::json& answers) { spill(answers_, answers.dump(), 0666); }
    std::vector<nlohmann::json> calls() const {
        std::vector<nlohmann::json> found;
        for (const auto& line : linesOf(slurp(record_)))
            if (!line.empty()) found.push_back(nlohmann::json::parse(line));
        return found;
    }
    std::vector<std::string> selectors() const {
        std::vector<std::string> found;
        for (const auto& call : calls()) found.push_back(call["selector"]);
        return found;
    }
    void clear() const { std::filesystem::remove(record_); }

private:
    std::filesystem::path record_;
    std::filesystem::path answers_;
    std::optional<platform::testing::ReadyProcess> process_;
};

// The helper's executors: one io_context thread and a blocking pool.
class Executors {
public:
    Executors() : work(asio::make_work_guard(io)), thread([this] { io.run(); }) {}
    ~Executors() {
        work.reset();
        io.stop();
        thread.join();
        pool.join();
    }
    template <typename T>
    T await(asio::awaitable<T> task) {
        return asio::co_spawn(io, std::move(task), asio::use_future).get();
    }
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    asio::thread_pool pool{4};
    std::thread thread;
};

}  // namespace SentrelKit::testing
