// The agent protocol's messages: strict decoding, the wire form of replies,
// advice sentences, the public state and the connected test.
#include "desktop/agent/Protocol.h"

#include <gtest/gtest.h>

#include "desktop/agent/StrictJson.h"

namespace {

using kestrow_agent::protocol::Command;
using kestrow_agent::protocol::decode_reply;
using kestrow_agent::protocol::decode_request;
using kestrow_agent::protocol::Operation;
using kestrow_agent::protocol::Reply;
using nlohmann::json;
namespace protocol = kestrow_agent::protocol;
namespace controller = kestrow_agent::controller;

constexpr const char* uuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// Builds the request as text and not as a json value, because a json object can't hold a repeated
// key or other malformed input. The extra text goes in after the command at the top level, so it
// has to bring its own leading comma.
std::string request(const std::string& command, const std::string& extra = "") {
    return std::string(R"({"version":3,"id":")") + uuid + R"(","waitSeconds":5,"command":)" + command + extra + "}";
}

TEST(StrictJson, RefusesByteOrderMarksNulsRepeatedKeysTrailingTextAndDeepNesting) {
    // A byte-order mark before the document and a NUL anywhere outside a
    // string: the helper's frames refuse both, and so does every agent frame.
    using namespace std::string_literals;
    // The s suffix keeps the bytes after a NUL; a plain literal turned into a string would end at
    // the first one. A failure prints the size because the text itself may hold NULs.
    for (const std::string& text : {"\xEF\xBB\xBF{}"s, "{}\0"s, "{\"a\":1}\0{\"a\":2}"s, "\0{}"s, "[1,\0 2]"s})
        EXPECT_FALSE(kestrow_agent::strict_json::parse(text)) << text.size();
    // An escaped NUL inside a string is ordinary data and decodes to a string of one character.
    EXPECT_EQ(kestrow_agent::strict_json::parse("[\"\\u0000\"]"s), nlohmann::json::array({"\0"s}));
    // A key may come back in another object: b appears twice here, but not within the same braces.
    // Trailing white space is accepted as well.
    EXPECT_TRUE(kestrow_agent::strict_json::parse(R"({"a":{"b":1},"c":[1,{"b":2}]} )"));
    EXPECT_FALSE(kestrow_agent::strict_json::parse(R"({"a":1,"a":1})"));
    EXPECT_FALSE(kestrow_agent::strict_json::parse(R"({"a":{"b":1,"b":2}})"));
    EXPECT_FALSE(kestrow_agent::strict_json::parse(R"({"a":1} x)"));
    EXPECT_FALSE(kestrow_agent::strict_json::parse(R"({"a":1}{})"));
    EXPECT_FALSE(kestrow_agent::strict_json::parse(""));
    // A lone 0xFF byte isn't UTF-8.
    EXPECT_FALSE(kestrow_agent::strict_json::parse("\"\xff\""));
    // 128 levels are the most that parse; the 129th is refused.
    EXPECT_TRUE(kestrow_agent::strict_json::parse(std::string(128, '[') + std::string(128, ']')));
    EXPECT_FALSE(kestrow_agent::strict_json::parse(std::string(129, '[') + std::string(129, ']')));
    // This text is unclosed and invalid anyway. What matters is that the parser comes back with a
    // refusal instead of running out of stack.
    EXPECT_FALSE(kestrow_agent::strict_json::parse(std::string(100000, '[')));
    // The innermost {} is a level of its own, so objects(127) nests 128 deep and passes, while
    // objects(128) reaches 129.
    auto objects = [](std::size_t depth) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
        return text + "{}" + std::string(depth, '}');
    };
    EXPECT_TRUE(kestrow_agent::strict_json::parse(objects(127)));
    EXPECT_FALSE(kestrow_agent::strict_json::parse(objects(128)));
    auto numbers = kestrow_agent::strict_json::parse("[3,3.0,-1]");
    ASSERT_TRUE(numbers);
    // The parsed number keeps the form it was written in, so a decoder can tell 3 from 3.0, which
    // the request and reply tests below rely on.
    EXPECT_TRUE((*numbers)[0].is_number_unsigned());
    EXPECT_TRUE((*numbers)[1].is_number_float());
}

TEST(Protocol, RequestDecodingIsStrict) {
    struct Case {
        std::string body;
        // Covers the form of the body only. A request of version 2 decodes, and so does an
        // operation id that is no UUID, so code that cares about either has to check it after
        // decoding.
        bool decodes;
    };
    // Keys are matched with their exact case, none may be missing, repeated or unknown, and
    // numbers must be integers in range: 4294967296 is 2 to the power 32, one more than a 32-bit
    // unsigned number holds. The command inside a request must be an object. Whether an argument
    // may be left out depends on the operation: sites add accepts a null url, while routing needs
    // a boolean enabled and bypassAdd needs its pattern.
    const std::vector<Case> cases{
        {request(R"({"operation":"status"})"), true},
        {request(R"({"operation":"status"})", R"(,"extra":1)"), false},
        {std::string(R"({"version":3,"version":3,"id":")") + uuid +
             R"(","waitSeconds":5,"command":{"operation":"status"}})",
         false},
        {std::string(R"({"version":3,"id":")") + uuid + R"(","command":{"operation":"status"}})", false},
        {std::string(R"({"Version":3,"id":")") + uuid + R"(","waitSeconds":5,"command":{"operation":"status"}})",
         false},
        {std::string(R"({"version":-1,"id":")") + uuid + R"(","waitSeconds":5,"command":{"operation":"status"}})",
         false},
        {std::string(R"({"version":4294967296,"id":")") + uuid +
             R"(","waitSeconds":5,"command":{"operation":"status"}})",
         false},
        {std::string(R"({"version":3.0,"id":")") + uuid + R"(","waitSeconds":5,"command":{"operation":"status"}})",
         false},
        {std::string(R"({"version":2,"id":")") + uuid + R"(","waitSeconds":0,"command":{"operation":"status"}})", true},
        {R"({"version":3,"id":7,"waitSeconds":5,"command":{"operation":"status"}})", false},
        {request(R"({"operation":"status"})") + " x", false},
        {request(R"(["status"])"), false},
        {request(R"({"operation":"status","verbose":true})"), false},
        {request(R"({"operation":"Status"})"), false},
        {request(R"({"enabled":true,"operation":"routing"})"), true},
        {request(R"({"operation":"routing"})"), false},
        {request(R"({"operation":"routing","enabled":"true"})"), false},
        {request(R"({"operation":"routing","enabled":null})"), false},
        {request(R"({"operation":"sites","action":"managed","enabled":false})"), true},
        {request(R"({"operation":"sites","action":"add","url":null})"), true},
        {request(R"({"operation":"sites","action":"add","url":7})"), false},
        {request(R"({"operation":"apps","action":"add"})"), false},
        {request(R"({"operation":"operation","id":"not a uuid"})"), true},
        {request(R"({"operation":"bypassAdd"})"), false},
        {request(R"({"operation":"bypassAdd","pattern":"x"})"), true},
        {"[3,\"" + std::string(uuid) + "\",5,{\"operation\":\"status\"}]", false},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_request(c.body).has_value(), c.decodes) << c.body;
}

TEST(Protocol, CommandArrayFormAndEquality) {
    // Command itself also reads an array with the operation first and its arguments by position, a
    // form that decode_request refuses above.
    auto positional = Command::fromJson(json::parse(R"(["routing",false])"));
    auto object = Command::fromJson(json::parse(R"({"operation":"routing","enabled":false})"));
    ASSERT_TRUE(positional && object);
    EXPECT_EQ(*positional, *object);
    // By position no place may be left out: sites needs all four, with null for an argument that
    // isn't given. Surplus places are refused too, as status shows.
    EXPECT_FALSE(Command::fromJson(json::parse(R"(["sites","add"])")));
    EXPECT_TRUE(Command::fromJson(json::parse(R"(["sites","add",null,null])")));
    EXPECT_FALSE(Command::fromJson(json::parse(R"(["status",1])")));

    auto absent = Command::fromJson(json::parse(R"({"operation":"sites","action":"add"})"));
    auto nullUrl = Command::fromJson(json::parse(R"({"operation":"sites","action":"add","url":null})"));
    auto withUrl = Command::fromJson(json::parse(R"({"operation":"sites","action":"add","url":""})"));
    // A missing url and a null one are the same command, but an empty string is a value of its
    // own.
    EXPECT_EQ(*absent, *nullUrl);
    EXPECT_NE(*absent, *withUrl);
    EXPECT_EQ(Command::fromJson(json::parse(R"({"operation":"routing","enabled":true})"))->kind(),
              protocol::CommandKind::change);
}

TEST(Protocol, RequestIsWrittenInTheToolsMemberOrder) {
    protocol::Request sent;
    sent.id = uuid;
    sent.wait_seconds = 5;
    sent.command.operation = Operation::sites;
    sent.command.action = "managed";
    sent.command.enabled = true;
    // The text is compared exactly, so the order counts: operation, action, url, enabled, which
    // isn't alphabetical. The url was not set, yet it is written as null; the version was not set
    // either and comes out as 3.
    EXPECT_EQ(sent.toText(),
              std::string(R"({"version":3,"id":")") + uuid +
                  R"(","waitSeconds":5,"command":{"operation":"sites","action":"managed","url":null,"enabled":true}})");
    auto back = decode_request(sent.toText());
    ASSERT_TRUE(back);
    // The null url reads back as not set, so the command survives the round trip unchanged.
    EXPECT_EQ(back->command, sent.command);
}

TEST(Protocol, UuidForms) {
    // The accepted spellings are hyphenated, bare digits, braced and with the urn:uuid: prefix,
    // and the digits may be in either case.
    for (std::string_view good :
         {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", "3F2504E04F8941D39A0C0305E82C3301",
          "{3f2504e0-4f89-41d3-9a0c-0305e82c3301}", "urn:uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3301"})
        EXPECT_TRUE(protocol::is_uuid(good)) << good;
    // In turn: empty, one digit short, a wrong character where a hyphen belongs, a brace that
    // isn't closed, and characters that aren't hexadecimal digits.
    for (std::string_view bad : {"", "3f2504e0-4f89-41d3-9a0c-0305e82c330", "3f2504e0x4f89-41d3-9a0c-0305e82c3301",
                                 "{3f2504e0-4f89-41d3-9a0c-0305e82c3301", "g f2504e04f8941d39a0c0305e82c3301"})
        EXPECT_FALSE(protocol::is_uuid(bad)) << bad;
}

TEST(Protocol, RepliesCarrySixKeysInOrderWithTheirAdvice) {
    // All six keys are written even when they have no value; an absent id or error appears as
    // null.
    EXPECT_EQ(Reply::success("observed", json::object()).toText(),
              R"({"schemaVersion":3,"ok":true,"operationId":null,"outcome":"observed","state":{},"error":null})");
    EXPECT_EQ(
        Reply::failure("Busy", nullptr).toText(),
        R"({"schemaVersion":3,"ok":false,"operationId":null,"outcome":"failed","state":null,"error":{"code":"Busy","nextAction":"Inspect velko doctor --json and Велко VPN Settings."}})");
    // Both codes leave the caller unsure whether the operation is still running, so they share one
    // sentence.
    EXPECT_EQ(Reply::failure("operation_pending", nullptr).error->next_action,
              Reply::failure("transport_timeout", nullptr).error->next_action);
    EXPECT_EQ(protocol::next_action("busy"), "Inspect status and let the current operation finish.");
    EXPECT_EQ(protocol::next_action("app_not_running"),
              "Open Велко VPN, or run velko connect to start it in the background.");
    // A pending reply isn't ok, but its outcome is "pending" and not "failed", and it carries the
    // id that the advice tells the caller to query.
    auto waiting = controller::pending("x");
    EXPECT_EQ(
        waiting.toText(),
        R"({"schemaVersion":3,"ok":false,"operationId":"x","outcome":"pending","state":null,"error":{"code":"operation_pending","nextAction":"Query velko operation <operationId> before retrying; a timeout does not cancel the operation."}})");
    // with_id replaces an id that is already there: x becomes a, then b.
    EXPECT_EQ(Reply::with_id(Reply::with_id(waiting, "a"), "b").operation_id, "b");
}

TEST(Protocol, ReplyTextIsTheDumpOfItsDocument) {
    // The text is written member by member; the document's own dump is the
    // reference it must match byte for byte.
    Reply odd = Reply::success("obs\"erved\n", json::parse(R"({"z":[1,-2,3.5,1e300],"a":{"b":null},"ü":"é\u0001"})"));
    // The largest 32-bit unsigned value, which a signed conversion would print as -1.
    odd.schema_version = 4294967295u;
    odd.operation_id = "id with \"quotes\"";
    // Bytes that aren't UTF-8 stand in both a value and a key, since the two may be written by
    // different code.
    Reply invalid = Reply::failure("busy", json{{"bad", std::string("\xff\xfe ok")}, {std::string("k\xc3"), 1}});
    // An empty id is still an id and must be written as "", not as null.
    invalid.operation_id = "";
    for (const Reply& reply : {
             Reply::success("observed", json::object()),
             Reply::success("observed", nullptr),
             Reply::failure("Busy", json::array({true, false, "x"})),
             Reply::with_id(Reply::failure("operation_pending", json{{"phase", "connected"}, {"revision", 7}}), "i"),
             odd,
             invalid,
         }) {
        // The replace handler puts U+FFFD in place of invalid bytes. With the default handler dump
        // would throw on the last reply.
        EXPECT_EQ(reply.toText(), reply.toJson().dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

TEST(Protocol, ReplyDecodingForTheTool) {
    // Replies are read more loosely than requests: operationId and error may be missing, and an
    // unknown member such as later is ignored.
    auto minimal = decode_reply(R"({"schemaVersion":3,"ok":true,"outcome":"observed","state":null,"later":[1]})");
    ASSERT_TRUE(minimal);
    EXPECT_FALSE(minimal->operation_id);
    EXPECT_FALSE(minimal->error);
    auto full = decode_reply(Reply::with_id(Reply::failure("busy", json{{"a", 1}}), "i").toText());
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, Reply::with_id(Reply::failure("busy", json{{"a", 1}}), "i"));
    // Looser doesn't mean careless: state must be present even if it is null, an error needs its
    // nextAction as well as its code, and a key given twice is refused even when both values
    // agree.
    for (std::string_view bad : {
             R"({"schemaVersion":3,"ok":true,"outcome":"observed"})",
             R"({"schemaVersion":3.0,"ok":true,"outcome":"observed","state":null})",
             R"({"schemaVersion":4294967296,"ok":true,"outcome":"observed","state":null})",
             R"({"schemaVersion":3,"ok":true,"outcome":7,"state":null})",
             R"({"schemaVersion":3,"ok":true,"ok":true,"outcome":"observed","state":null})",
             R"({"schemaVersion":3,"ok":true,"outcome":"observed","state":null} x)",
             R"({"schemaVersion":3,"ok":false,"outcome":"failed","state":null,"error":{"code":"busy"}})",
             R"({"schemaVersion":3,"ok":false,"outcome":"failed","state":null,"operationId":7})",
         })
        EXPECT_FALSE(decode_reply(bad)) << bad;
    auto old = decode_reply(R"({"schemaVersion":2,"ok":true,"outcome":"observed","state":null})");
    ASSERT_TRUE(old);
    // Another schema version isn't a decoding error; the number is handed on for the caller to
    // judge.
    EXPECT_EQ(old->schema_version, 2u);
}

TEST(Protocol, PublicStateAndConnected) {
    auto state =
        protocol::public_state(json::parse(R"({"phase":"connected","revision":7,"network":{"connected":true}})"));
    // revision is dropped and appRunning added, while the other members pass through as they are.
    // The dump lists the keys in sorted order.
    EXPECT_EQ(state.dump(), R"({"appRunning":true,"network":{"connected":true},"phase":"connected"})");
    // A state that isn't an object contributes nothing, so only appRunning is left.
    EXPECT_EQ(protocol::public_state(json::array()).dump(), R"({"appRunning":true})");
    // An appRunning in the state itself is overwritten: false goes in and true comes out.
    EXPECT_EQ(protocol::public_state(json::parse(R"({"error":null,"appRunning":false})")).dump(),
              R"({"appRunning":true,"error":null})");

    struct Case {
        const char* state;
        bool connected;
    };
    // Connected needs three things at once: connected and available are both the boolean true, and
    // the network's deviceID is the same as the state's own. The text "true" doesn't count, two
    // null ids don't count as a match, and a network that isn't an object gives false instead of
    // an exception.
    for (const auto& c : std::vector<Case>{
             {R"({"deviceID":"D","network":{"connected":true,"available":true,"deviceID":"D"}})", true},
             {R"({"deviceID":"D","network":{"connected":true,"available":true}})", false},
             {R"({"deviceID":"D","network":{"connected":"true","available":true,"deviceID":"D"}})", false},
             {R"({"deviceID":"D","network":{"connected":true,"available":false,"deviceID":"D"}})", false},
             {R"({"deviceID":"D","network":{"connected":true,"available":true,"deviceID":"E"}})", false},
             {R"({"deviceID":null,"network":{"connected":true,"available":true,"deviceID":null}})", false},
             {R"({"network":[]})", false},
         })
        EXPECT_EQ(controller::connected(json::parse(c.state)), c.connected) << c.state;
}

}  // namespace
