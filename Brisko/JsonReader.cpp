#include "Brisko/JsonReader.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "ambrel/JsonScan.h"

namespace Brisko {
namespace {

using nlohmann::json;

class Reader {
public:
    Reader(std::string_view text, std::size_t maximumDepth)
        : at_(reinterpret_cast<const unsigned char*>(text.data())),
          end_(at_ + text.size()),
          maximumDepth_(maximumDepth) {}

    bool document(json& root) {
        // No byte-order mark: a frame is JSON text and nothing before it.
        space();
        if (!value(root)) return false;
        space();
        return at_ == end_;
    }

private:
    const unsigned char* at_;
    const unsigned char* end_;
    const std::size_t maximumDepth_;
    // The open containers, outermost first; each is a member or element of
    // the one before it, whose own storage is not touched while it is open.
    std::vector<json*> open_;
    std::string key_;

    void space() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size()) return false;
        for (char c : word) {
            if (*at_++ != static_cast<unsigned char>(c)) return false;
        }
        return true;
    }

    // Where the next value goes: the root, the member named by key_, or a
    // new element. None for a key the object already has: two readers of
    // one frame must never see two documents (the first or the later value).
    json* slot(json& root) {
        if (open_.empty()) return &root;
        json& container = *open_.back();
        if (container.is_object()) {
            auto [member, added] = container.get_ptr<json::object_t*>()->try_emplace(std::move(key_));
            return added ? &member->second : nullptr;
        }
        auto& elements = *container.get_ptr<json::array_t*>();
        return &elements.emplace_back();
    }

    template <typename Value>
    bool put(json& root, Value&& value) {
        json* target = slot(root);
        if (target == nullptr) return false;
        *target = std::forward<Value>(value);
        return true;
    }

    bool value(json& root) {
        while (true) {
            if (at_ == end_) return false;
            switch (*at_) {
                case '{': {
                    ++at_;
                    if (open_.size() >= maximumDepth_) return false;
                    json* made = slot(root);
                    if (made == nullptr) return false;
                    *made = json::object();
                    space();
                    if (at_ != end_ && *at_ == '}') {
                        ++at_;
                        break;
                    }
                    open_.push_back(made);
                    if (!key()) return false;
                    continue;
                }
                case '[': {
                    ++at_;
                    if (open_.size() >= maximumDepth_) return false;
                    json* made = slot(root);
                    if (made == nullptr) return false;
                    *made = json::array();
                    space();
                    if (at_ != end_ && *at_ == ']') {
                        ++at_;
                        break;
                    }
                    open_.push_back(made);
                    continue;
                }
                case '"': {
                    std::string text;
                    if (!string(text)) return false;
                    if (!put(root, std::move(text))) return false;
                    break;
                }
                case 't':
                    if (!literal("true") || !put(root, true)) return false;
                    break;
                case 'f':
                    if (!literal("false") || !put(root, false)) return false;
                    break;
                case 'n':
                    if (!literal("null") || !put(root, nullptr)) return false;
                    break;
                default:
                    if (!number(root)) return false;
                    break;
            }
            // After a complete value: close containers, or go on to the next
            // member or element.
            while (true) {
                if (open_.empty()) return true;
                space();
                if (at_ == end_) return false;
                const bool object = open_.back()->is_object();
                if (*at_ == (object ? '}' : ']')) {
                    ++at_;
                    open_.pop_back();
                    continue;
                }
                if (*at_ != ',') return false;
                ++at_;
                space();
                if (object && !key()) return false;
                break;
            }
        }
    }

    // A member's key into key_ and its colon, leaving the reader at the value.
    bool key() {
        key_.clear();
        if (at_ == end_ || *at_ != '"' || !string(key_)) return false;
        space();
        if (at_ == end_ || *at_ != ':') return false;
        ++at_;
        space();
        return true;
    }

    // A string from its opening quote.
    bool string(std::string& out) {
        ++at_;
        return ambrel::jsonscan::stringRest(at_, end_, &out);
    }

    // As the library reads numbers: an integer that fits is unsigned when
    // not negative and signed when negative ("-0" is a signed 0); any other
    // number, or an integer too large for 64 bits, is a double, which must
    // be finite.
    bool number(json& root) {
        const char* start = reinterpret_cast<const char*>(at_);
        const bool negative = *at_ == '-';
        bool integer = true;
        if (!ambrel::jsonscan::number(at_, end_, integer)) return false;
        const char* stop = reinterpret_cast<const char*>(at_);
        if (integer) {
            if (negative) {
                std::int64_t value = 0;
                auto [end, error] = std::from_chars(start, stop, value);
                if (error == std::errc() && end == stop) return put(root, value);
            } else {
                std::uint64_t value = 0;
                auto [end, error] = std::from_chars(start, stop, value);
                if (error == std::errc() && end == stop) return put(root, value);
            }
        }
        const std::string token(start, stop);
        const double value = std::strtod(token.c_str(), nullptr);
        if (!std::isfinite(value)) return false;
        return put(root, value);
    }
};

}  // namespace

std::optional<nlohmann::json> readJson(std::string_view text, std::size_t maximumDepth) {
    // A NUL is no JSON whitespace: the text must end where its value does.
    json root;
    if (!Reader(text, maximumDepth).document(root)) return std::nullopt;
    return root;
}

}  // namespace Brisko
