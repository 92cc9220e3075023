// Requests from any process of the user's and replies read by the tool are
// outside input: the strict reader, the request and command decoders and the
// reply decoder, with what a decoded message must keep.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/agent/Protocol.h"
#include "desktop/agent/StrictJson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    namespace protocol = kestrow_agent::protocol;
    if (auto request = protocol::decode_request(bytes)) {
        // What was decoded writes and reads back as the same command.
        auto again = protocol::decode_request(request->toText());
        if (!again || !(again->command == request->command) || again->id != request->id) __builtin_trap();
    }
    if (auto document = kestrow_agent::strict_json::parse(bytes)) {
        if (auto command = protocol::Command::fromJson(*document)) {
            auto written = protocol::Command::fromJson(nlohmann::json::parse(command->toJson().dump()));
            if (!written || !(*written == *command)) __builtin_trap();
        }
        protocol::public_state(*document);
        kestrow_agent::controller::connected(*document);
    }
    if (auto reply = protocol::decode_reply(bytes)) {
        auto again = protocol::decode_reply(reply->toText());
        if (!again || again->ok != reply->ok || again->outcome != reply->outcome) __builtin_trap();
    }
    return 0;
}
