#pragma once
// The host library's C entries as the app calls them (Morvik/Morvik.h), and
// their shape as a function-pointer type, so the bridge can be handed any
// entry of that shape: the real library's, the fake host's or a test's own.
#include <cstdint>

#include "Morvik/Morvik.h"

namespace wrenfield::native {
using ReplyFn = void (*)(const char* reply, void* context);
using HostEntry = void (*)(const std::uint8_t*, std::intptr_t, ReplyFn, void*);
}  // namespace wrenfield::native
