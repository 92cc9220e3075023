#pragma once
// HTTP field types of the service-client runtime: request and response heads,
// header fields and bodies, as the typed clients, middlewares and transports
// exchange them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace api {

enum class Method { get, put, post, delete_, patch, head, options };

// The method as it goes on the wire ("GET", "DELETE", ...).
std::string_view methodName(Method method);

// Header fields in the order they were added. Names compare without regard to
// letter case, as HTTP defines; values are kept as given.
class HeaderFields {
public:
    using Entry = std::pair<std::string, std::string>;

    HeaderFields() = default;
    HeaderFields(std::initializer_list<Entry> entries);

    // Replaces every field of that name with one field.
    void set(std::string_view name, std::string value);
    void add(std::string name, std::string value);
    void remove(std::string_view name);

    // The first value of the field, if present.
    std::optional<std::string> value(std::string_view name) const;
    bool contains(std::string_view name) const { return value(name).has_value(); }

    const std::vector<Entry>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

    // Equal when the same fields come in the same order (names in any case).
    bool operator==(const HeaderFields& other) const;

private:
    std::vector<Entry> entries_;
};

bool equalsIgnoringCase(std::string_view a, std::string_view b);

// A request head. `path` is relative to the client's server URL and already
// carries the encoded query ("/user/all?limit=10"); the transport puts the
// server URL in front.
struct Request {
    Method method = Method::get;
    std::string path;
    HeaderFields headers;

    bool operator==(const Request&) const = default;
};

struct Response {
    int status = 0;
    HeaderFields headers;

    bool operator==(const Response&) const = default;
};

// A message body: the bytes, or absent when the message carries none.
using Body = std::optional<std::string>;

struct ResponseWithBody {
    Response response;
    Body body;

    bool operator==(const ResponseWithBody&) const = default;
};

}  // namespace api
