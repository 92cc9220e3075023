#pragma once
// What the command-line tool tells a program that drives it: protocol,
// platform word, command forms and limits. The same document on every call;
// no app, helper or network is asked. Thread-safe.
#include <nlohmann/json.hpp>

namespace kestrow_agent::protocol {

nlohmann::json capabilities();

}  // namespace kestrow_agent::protocol
