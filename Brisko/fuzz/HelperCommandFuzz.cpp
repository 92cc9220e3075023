// Every frame body the helper receives comes from another process: decoding
// must refuse or accept it, never crash, and an accepted command must encode
// to a document that decodes to the same command.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "Brisko/HelperCommand.h"
#include "Brisko/HelperReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    try {
        auto command = Brisko::HelperCommand::decode(body);
        if (!(Brisko::HelperCommand::decode(command.encode()) == command)) __builtin_trap();
    } catch (const std::exception&) {}
    try {
        auto reply = Brisko::HelperReply::decode(body);
        if (!(Brisko::HelperReply::decode(reply.encode()) == reply)) __builtin_trap();
    } catch (const std::exception&) {}
    return 0;
}
