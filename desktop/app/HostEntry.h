#pragma once
// The host library's C entries as the app calls them, and their shape as a
// function-pointer type, so the bridge can be handed any entry of that shape
// (the real library's, the fake host's, or a test's own).
//
// Thread safety, failure and limits are the host's: each entry copies the
// request before it returns, answers exactly once on the main thread (or at
// once on the caller's thread for a request it refuses), and lends the reply
// text only for the duration of the callback.
#include <cstdint>

extern "C" {
typedef void (*wrenfield_reply_fn)(const char* reply, void* context);
void morvik_request(const std::uint8_t* bytes, std::intptr_t length, wrenfield_reply_fn reply, void* context);
void morvik_app_picker_request(const std::uint8_t* bytes, std::intptr_t length, wrenfield_reply_fn reply,
                               void* context);
std::int32_t morvik_cleanup_after_trash(void);
}

namespace wrenfield::native {
using ReplyFn = wrenfield_reply_fn;
using HostEntry = void (*)(const std::uint8_t*, std::intptr_t, ReplyFn, void*);
}  // namespace wrenfield::native
