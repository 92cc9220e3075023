// The frame of the agent transport over a connected socket pair.
#include "desktop/agent/Frame.h"

#include <gtest/gtest.h>

#include "platform/tests/RunCoroutine.h"

namespace {

namespace transport = kestrow_agent::transport;
using asio::local::stream_protocol;
using platform::testing::runCoroutine;

std::string header(std::uint32_t length) {
    return {char(length >> 24), char((length >> 16) & 0xFF), char((length >> 8) & 0xFF), char(length & 0xFF)};
}

// Reads one frame after `bytes` were sent (and the sending side closed when asked).
std::variant<nlohmann::json, transport::FrameFailure> readAfter(const std::string& bytes, bool close) {
    asio::io_context context;
    stream_protocol::socket reader(context), writer(context);
    asio::local::connect_pair(reader, writer);
    // Written while the reader reads: a large frame does not fit the socket's buffer.
    asio::async_write(writer, asio::buffer(bytes), [&](std::error_code, std::size_t) {
        if (close) writer.close();
    });
    std::variant<nlohmann::json, transport::FrameFailure> out = transport::FrameFailure::io;
    asio::co_spawn(context, transport::read(reader), [&](std::exception_ptr error, nlohmann::json value) {
        if (!error) {
            out = std::move(value);
            return;
        }
        try {
            std::rethrow_exception(error);
        } catch (const transport::FrameError& e) {
            out = e.failure();
        }
    });
    context.run();
    return out;
}

TEST(Frame, ReadsLengthsFromOneTo131072) {
    auto one = readAfter(header(1) + "7", false);
    ASSERT_TRUE(std::holds_alternative<nlohmann::json>(one));
    EXPECT_EQ(std::get<nlohmann::json>(one), 7);

    std::string big = "\"" + std::string(131070, 'a') + "\"";
    auto largest = readAfter(header(131072) + big, false);
    ASSERT_TRUE(std::holds_alternative<nlohmann::json>(largest));
    EXPECT_EQ(std::get<nlohmann::json>(largest).get<std::string>().size(), 131070u);
}

TEST(Frame, RefusesBadLengthsBeforeTheBodyAndBrokenBodies) {
    struct Case {
        std::string bytes;
        bool close;
        transport::FrameFailure failure;
    };
    // A refused length fails at once although the peer stays open and sends
    // no body: the reader never waits for (or allocates) it.
    const std::vector<Case> cases = {
        {header(0), false, transport::FrameFailure::invalid_message},
        {header(131073), false, transport::FrameFailure::invalid_message},
        {header(0xFFFFFFFF), false, transport::FrameFailure::invalid_message},
        {header(10) + "{}", true, transport::FrameFailure::end_of_stream},
        {std::string("\x00\x00", 2), true, transport::FrameFailure::end_of_stream},
        {header(3) + "{x}", false, transport::FrameFailure::invalid_json},
        {header(4) + "1 2 ", false, transport::FrameFailure::invalid_json},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        auto result = readAfter(c.bytes, c.close);
        ASSERT_TRUE(std::holds_alternative<transport::FrameFailure>(result));
        EXPECT_EQ(std::get<transport::FrameFailure>(result), c.failure);
    }
}

TEST(Frame, WritesCompactJsonAndRefusesOversizeMessages) {
    asio::io_context context;
    stream_protocol::socket reader(context), writer(context);
    asio::local::connect_pair(reader, writer);
    nlohmann::json message = {{"b", 1}, {"a", "x"}};
    auto send = [&](nlohmann::json value) -> asio::awaitable<int> {
        co_await transport::write(writer, value);
        co_return 0;
    };
    runCoroutine(context, send(message));
    std::string received(4 + 15, '\0');
    asio::read(reader, asio::buffer(received));
    EXPECT_EQ(received, header(15) + R"({"a":"x","b":1})");

    EXPECT_THROW(transport::encode_frame(""), transport::FrameError);
    EXPECT_NO_THROW(transport::encode_frame(std::string(131072, ' ')));
    EXPECT_THROW(transport::encode_frame(std::string(131073, ' ')), transport::FrameError);
    // 131,071 letters are 131,073 bytes of JSON with their quotes.
    EXPECT_THROW(runCoroutine(context, send(nlohmann::json(std::string(131071, 'a')))), transport::FrameError);
    writer.close();
    std::array<char, 1> more{};
    std::error_code eof;
    asio::read(reader, asio::buffer(more), eof);
    EXPECT_EQ(eof, asio::error::eof);  // nothing of the refused message was sent
}

}  // namespace
