#include "desktop/agent/StrictJson.h"

#include <string>
#include <vector>

namespace kestrow_agent::strict_json {

namespace {

using nlohmann::json;

// Builds the document as nlohmann's own DOM parser does, and refuses a key
// already present in its object. A SAX handler sees every key, which the DOM
// parser would silently let the last one win.
class Builder {
public:
    json root;

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(json::number_integer_t value) { return put(value); }
    bool number_unsigned(json::number_unsigned_t value) { return put(value); }
    bool number_float(json::number_float_t value, const json::string_t&) { return put(value); }
    bool string(json::string_t& value) { return put(std::move(value)); }
    bool binary(json::binary_t&) { return false; }

    bool start_object(std::size_t) { return open(json::object()); }
    bool key(json::string_t& name) {
        json& object = *stack_.back();
        if (object.contains(name)) return false;
        pendingKey_ = std::move(name);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    json* place(json value) {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        json& slot = parent[pendingKey_];
        slot = std::move(value);
        return &slot;
    }
    bool put(json value) {
        place(std::move(value));
        return true;
    }
    bool open(json container) {
        if (stack_.size() >= maximum_depth) return false;
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    std::vector<json*> stack_;
    std::string pendingKey_;
};

}  // namespace

std::optional<json> parse(std::string_view text) {
    Builder builder;
    bool complete = false;
    try {
        // strict: nothing but white space may follow the document.
        complete = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false);
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (!complete) return std::nullopt;
    return std::move(builder.root);
}

}  // namespace kestrow_agent::strict_json
