/*
 * Turns the argument list into printed text and an exit status. Help and diagnostics are settled
 * first, before the parser sees the line. What remains is parsed, and a parse error and a reply
 * from execute meet in the same last step, which renders the reply and derives the status from it.
 */
#include "desktop/cli/Front.h"

#include <signal.h>

#include <cstdio>
#include <iostream>
#include <optional>

#include <asio.hpp>

#include "desktop/cli/Args.h"
#include "desktop/cli/Diagnostics.h"
#include "desktop/cli/Execute.h"

namespace kestrow {

namespace {

void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(const std::vector<std::string>& arguments) {
    // A closed standard output or agent socket is an error, never a signal.
    ::signal(SIGPIPE, SIG_IGN);
    if (arguments.empty() || (arguments.size() == 1 && (arguments[0] == "help" || arguments[0] == "--help"))) {
        print(help_text());
        return 0;
    }
    if (arguments[0] == "diagnostics") return diagnostics({arguments.begin() + 1, arguments.end()});
    bool json = json_mode(arguments);
    ParsedArgs parsed = parse(arguments);
    kestrow_agent::protocol::Reply reply;
    if (parsed.error) {
        reply = kestrow_agent::protocol::Reply::failure(*parsed.error, nullptr);
    } else {
        asio::io_context context;
        std::optional<kestrow_agent::protocol::Reply> answer;
        const Args& args = parsed.args;
        asio::co_spawn(context, execute(args), [&](std::exception_ptr failure, kestrow_agent::protocol::Reply value) {
            if (!failure) answer = std::move(value);
        });
        context.run();
        // answer stays empty when the coroutine ended in an exception, so that case too gives a
        // failure reply to render.
        reply = answer ? std::move(*answer) : kestrow_agent::protocol::Reply::failure("transport_uncertain", nullptr);
    }
    print(render(reply, json));
    return exit_status(reply);
}

}  // namespace kestrow
