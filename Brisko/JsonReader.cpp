#include "Brisko/JsonReader.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "Brisko/JsonPlainRun.h"

namespace Brisko {
namespace {

using nlohmann::json;

class Reader {
public:
    explicit Reader(std::string_view text)
        : at_(reinterpret_cast<const unsigned char*>(text.data())), end_(at_ + text.size()) {}

    bool document(json& root) {
        // The library passes over a byte-order mark at the very start.
        if (end_ - at_ >= 3 && at_[0] == 0xEF && at_[1] == 0xBB && at_[2] == 0xBF) at_ += 3;
        space();
        if (!value(root)) return false;
        space();
        return at_ == end_;
    }

private:
    const unsigned char* at_;
    const unsigned char* end_;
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
    // new element.
    json& slot(json& root) {
        if (open_.empty()) return root;
        json& container = *open_.back();
        if (container.is_object()) return (*container.get_ptr<json::object_t*>())[std::move(key_)];
        auto& elements = *container.get_ptr<json::array_t*>();
        return elements.emplace_back();
    }

    bool value(json& root) {
        while (true) {
            if (at_ == end_) return false;
            switch (*at_) {
                case '{': {
                    ++at_;
                    json& made = slot(root);
                    made = json::object();
                    space();
                    if (at_ != end_ && *at_ == '}') {
                        ++at_;
                        break;
                    }
                    open_.push_back(&made);
                    if (!key()) return false;
                    continue;
                }
                case '[': {
                    ++at_;
                    json& made = slot(root);
                    made = json::array();
                    space();
                    if (at_ != end_ && *at_ == ']') {
                        ++at_;
                        break;
                    }
                    open_.push_back(&made);
                    continue;
                }
                case '"': {
                    std::string text;
                    if (!string(text)) return false;
                    slot(root) = std::move(text);
                    break;
                }
                case 't':
                    if (!literal("true")) return false;
                    slot(root) = true;
                    break;
                case 'f':
                    if (!literal("false")) return false;
                    slot(root) = false;
                    break;
                case 'n':
                    if (!literal("null")) return false;
                    slot(root) = nullptr;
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

    bool hex4(std::uint32_t& value) {
        if (end_ - at_ < 4) return false;
        value = 0;
        for (int i = 0; i < 4; ++i, ++at_) {
            unsigned char c = *at_;
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= c - '0';
            } else if (c >= 'a' && c <= 'f') {
                value |= c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                value |= c - 'A' + 10;
            } else {
                return false;
            }
        }
        return true;
    }

    static void encode(std::string& out, std::uint32_t point) {
        if (point < 0x80) {
            out += static_cast<char>(point);
        } else if (point < 0x800) {
            out += static_cast<char>(0xC0 | (point >> 6));
            out += static_cast<char>(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            out += static_cast<char>(0xE0 | (point >> 12));
            out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (point & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (point >> 18));
            out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (point & 0x3F));
        }
    }

    // A string from its opening quote. A run of plain bytes up to the next
    // quote, escape, control or non-ASCII byte is taken whole.
    bool string(std::string& out) {
        ++at_;
        while (true) {
            const unsigned char* start = at_;
            at_ = plainJsonRunEnd(at_, end_, false);
            out.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(at_ - start));
            if (at_ == end_) return false;
            unsigned char c = *at_;
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (!escape(out)) return false;
            } else if (!utf8(out)) {
                return false;
            }
        }
    }

    bool escape(std::string& out) {
        ++at_;
        if (at_ == end_) return false;
        switch (*at_++) {
            case '"':
                out += '"';
                return true;
            case '\\':
                out += '\\';
                return true;
            case '/':
                out += '/';
                return true;
            case 'b':
                out += '\b';
                return true;
            case 'f':
                out += '\f';
                return true;
            case 'n':
                out += '\n';
                return true;
            case 'r':
                out += '\r';
                return true;
            case 't':
                out += '\t';
                return true;
            case 'u': {
                std::uint32_t point = 0;
                if (!hex4(point)) return false;
                if (point >= 0xDC00 && point <= 0xDFFF) return false;  // a low surrogate alone
                if (point >= 0xD800 && point <= 0xDBFF) {
                    if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
                    at_ += 2;
                    std::uint32_t low = 0;
                    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                    point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
                }
                encode(out, point);
                return true;
            }
            default:
                return false;
        }
    }

    // One well-formed sequence of two to four bytes: no overlong forms, no
    // surrogates, nothing above U+10FFFF.
    bool utf8(std::string& out) {
        auto continuation = [&](std::ptrdiff_t offset, unsigned char low = 0x80, unsigned char high = 0xBF) {
            return end_ - at_ > offset && at_[offset] >= low && at_[offset] <= high;
        };
        unsigned char lead = *at_;
        std::ptrdiff_t length = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = continuation(1) ? 2 : 0;
        } else if (lead == 0xE0) {
            length = continuation(1, 0xA0) && continuation(2) ? 3 : 0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            length = continuation(1) && continuation(2) ? 3 : 0;
        } else if (lead == 0xED) {
            length = continuation(1, 0x80, 0x9F) && continuation(2) ? 3 : 0;
        } else if (lead == 0xF0) {
            length = continuation(1, 0x90) && continuation(2) && continuation(3) ? 4 : 0;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            length = continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
        } else if (lead == 0xF4) {
            length = continuation(1, 0x80, 0x8F) && continuation(2) && continuation(3) ? 4 : 0;
        }
        if (length == 0) return false;
        out.append(reinterpret_cast<const char*>(at_), static_cast<std::size_t>(length));
        at_ += length;
        return true;
    }

    bool digits() {
        const unsigned char* start = at_;
        while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
        return at_ != start;
    }

    // As the library reads numbers: an integer that fits is unsigned when
    // not negative and signed when negative ("-0" is a signed 0); any other
    // number, or an integer too large for 64 bits, is a double, which must
    // be finite.
    bool number(json& root) {
        const char* start = reinterpret_cast<const char*>(at_);
        const bool negative = *at_ == '-';
        if (negative) ++at_;
        if (at_ == end_ || *at_ < '0' || *at_ > '9') return false;
        if (*at_ == '0') {
            ++at_;
        } else {
            digits();
        }
        bool integer = true;
        if (at_ != end_ && *at_ == '.') {
            ++at_;
            integer = false;
            if (!digits()) return false;
        }
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            ++at_;
            integer = false;
            if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
            if (!digits()) return false;
        }
        const char* stop = reinterpret_cast<const char*>(at_);
        if (integer) {
            if (negative) {
                std::int64_t value = 0;
                auto [end, error] = std::from_chars(start, stop, value);
                if (error == std::errc() && end == stop) {
                    slot(root) = value;
                    return true;
                }
            } else {
                std::uint64_t value = 0;
                auto [end, error] = std::from_chars(start, stop, value);
                if (error == std::errc() && end == stop) {
                    slot(root) = value;
                    return true;
                }
            }
        }
        const std::string token(start, stop);
        const double value = std::strtod(token.c_str(), nullptr);
        if (!std::isfinite(value)) return false;
        slot(root) = value;
        return true;
    }
};

}  // namespace

std::optional<nlohmann::json> readJson(std::string_view text) {
    // The library reads a NUL as the end of its input.
    text = text.substr(0, text.find('\0'));
    json root;
    if (!Reader(text).document(root)) return std::nullopt;
    return root;
}

}  // namespace Brisko
