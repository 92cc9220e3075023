#include "ambrel/RequestReader.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "ambrel/Json.h"

namespace ambrel::sites {

namespace {

using Json = nlohmann::json;
using Kind = RequestValue::Kind;

// Objects at these depths keep their members: the request itself (1) and
// the objects among its members (2), such as the site configuration.
constexpr std::size_t deepestKeptObject = 2;

class Reader final : public nlohmann::json_sax<Json> {
public:
    std::optional<RequestValue> root;

    bool null() override {
        return scalar([](RequestValue&) {});
    }
    bool boolean(bool value) override {
        return scalar([&](RequestValue& slot) {
            slot.kind = Kind::boolean;
            slot.flag = value;
        });
    }
    bool number_integer(number_integer_t value) override {
        return scalar([&](RequestValue& slot) {
            slot.kind = Kind::number;
            if (value >= 0) slot.number = static_cast<std::uint64_t>(value);
        });
    }
    bool number_unsigned(number_unsigned_t value) override {
        return scalar([&](RequestValue& slot) {
            slot.kind = Kind::number;
            slot.number = value;
        });
    }
    bool number_float(number_float_t, const string_t&) override {
        return scalar([](RequestValue& slot) { slot.kind = Kind::number; });
    }
    bool string(string_t& value) override {
        if (Frame* frame = arrayFrame()) {
            frame->value->strings.push_back(std::move(value));
            return true;
        }
        return scalar([&](RequestValue& slot) {
            slot.kind = Kind::string;
            slot.text = std::move(value);
        });
    }
    bool binary(binary_t&) override {
        return scalar([](RequestValue&) {});
    }

    bool start_object(std::size_t) override {
        if (stack_.size() >= json::maximumDepth) return false;
        RequestValue* slot = open();
        if (slot != nullptr) {
            slot->kind = Kind::object;
            if (stack_.size() < deepestKeptObject) {
                slot->members = std::make_unique<std::map<std::string, RequestValue, std::less<>>>();
            } else {
                slot = nullptr;
            }
        }
        stack_.push_back({true, slot, {}});
        return true;
    }
    bool key(string_t& name) override {
        stack_.back().key = std::move(name);
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (stack_.size() >= json::maximumDepth) return false;
        RequestValue* slot = open();
        if (slot != nullptr) slot->kind = Kind::array;
        stack_.push_back({false, slot, {}});
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Frame {
        bool object;
        RequestValue* value;  // nullptr: the container is passed over
        std::string key;      // object: the key of the value that comes next
    };

    // The array whose strings are being collected, if a value lands in one.
    Frame* arrayFrame() {
        if (stack_.empty() || stack_.back().object || stack_.back().value == nullptr) return nullptr;
        return &stack_.back();
    }

    // Where the next value goes: a fresh slot, or nothing when it lands in an
    // array (which then holds more than strings) or in a passed-over part.
    RequestValue* open() {
        if (stack_.empty()) return &root.emplace();
        Frame& frame = stack_.back();
        if (frame.value == nullptr) return nullptr;
        if (!frame.object) {
            frame.value->onlyStrings = false;
            return nullptr;
        }
        RequestValue& slot = (*frame.value->members)[frame.key];
        slot = RequestValue{};  // a repeated key keeps only its later value
        return &slot;
    }

    template <typename Fill>
    bool scalar(Fill fill) {
        if (RequestValue* slot = open()) fill(*slot);
        return true;
    }

    std::vector<Frame> stack_;
};

}  // namespace

const RequestValue* RequestValue::member(std::string_view key) const {
    if (!members) return nullptr;
    auto found = members->find(key);
    return found == members->end() ? nullptr : &found->second;
}

RequestValue* RequestValue::member(std::string_view key) {
    return const_cast<RequestValue*>(std::as_const(*this).member(key));
}

std::optional<RequestValue> readRequest(std::string_view text) {
    // The parser would skip a byte-order mark; JSON texts here have none.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
    Reader reader;
    if (!Json::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
    return std::move(reader.root);
}

}  // namespace ambrel::sites
