#pragma once
// The one place where velko asks the running app for something: builds the
// request (a fresh lower-case version-4 id, or --request-id as typed),
// checks it locally, connects through the agent socket client and always
// answers a reply: the app's own, or a local failure that says what to do.
//
// When the app is not running, "connect", "disconnect" and "protection"
// start it in the background (Linux's form of opening the bundle hidden:
// the bundle's Contents/MacOS/Wrenfield with "--background", detached),
// then try to connect at most 40 times 250 ms apart and send the same
// request once. "status" asks the privileged helper instead. A trust
// failure is "permission_denied" and starts nothing. A request is never
// sent twice. A coroutine on the tool's io_context.
#include <asio.hpp>

#include "desktop/agent/Protocol.h"
#include "desktop/cli/Args.h"

namespace kestrow {

asio::awaitable<kestrow_agent::protocol::Reply> control(kestrow_agent::protocol::Command command, const Args& args);

// A fresh request id: version 4, lower case, hyphenated.
std::string fresh_request_id();

}  // namespace kestrow
