#pragma once
// Where the shell's journal records go: the app's run journal
// (pindle::runtime), or a sink a test build puts in front of it.
//
// Thread safety: the calls may come from any thread; set_sink is called once
// at start, before the loop runs.
// Failure: a record without a sink is dropped; nothing throws.
#include <chrono>
#include <functional>
#include <string_view>

namespace wrenfield::journal {

struct Sink {
    std::function<void(std::string_view operation, std::chrono::milliseconds elapsed, bool failed)> ipc;
    std::function<void(std::string_view event, std::string_view stage)> emit;
};

void set_sink(Sink sink);
void ipc(std::string_view operation, std::chrono::milliseconds elapsed, bool failed);
void emit(std::string_view event, std::string_view stage);

}  // namespace wrenfield::journal
