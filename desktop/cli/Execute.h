#pragma once
// One parsed command line in, one reply out: the positional words matched
// byte for byte against the command table, then a command sent through
// control, the capabilities document, or a local answer. Prints nothing,
// never exits, never fails except by a failure reply. A coroutine on the
// tool's io_context.
#include <asio.hpp>

#include "desktop/agent/Protocol.h"
#include "desktop/cli/Args.h"

namespace kestrow {

asio::awaitable<kestrow_agent::protocol::Reply> execute(const Args& args);

}  // namespace kestrow
