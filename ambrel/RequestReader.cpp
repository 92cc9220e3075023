#include "ambrel/RequestReader.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "ambrel/Json.h"
#include "ambrel/JsonScan.h"

namespace ambrel::sites {

namespace {

using Kind = RequestValue::Kind;

// Where a string that opens at `quote` ends, when it is written plainly
// (nothing in it needs decoding): the index of its closing quote, else npos.
std::size_t plainStringEnd(std::string_view text, std::size_t quote) {
    const auto* base = reinterpret_cast<const jsonscan::Byte*>(text.data());
    const auto end = static_cast<std::size_t>(jsonscan::plainRunEnd(base + quote + 1, base + text.size()) - base);
    return end < text.size() && text[end] == '"' ? end : std::string_view::npos;
}

// Objects at these depths keep their members: the request itself (1) and
// the objects among its members (2), such as the site configuration.
constexpr int deepestKeptObject = 2;

// A strict JSON reader (RFC 8259, UTF-8 only) that fills RequestValue as it
// goes. A plain string is taken as a view of the text, and nothing is
// allocated for it.
class Reader {
public:
    Reader(std::string_view text, std::pmr::forward_list<std::string>& unescaped)
        : text_(text), unescaped_(unescaped) {}

    bool document(RequestValue& root) {
        space();
        if (!value(&root, 1)) return false;
        space();
        return at_ == text_.size();
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
    std::pmr::forward_list<std::string>& unescaped_;

    bool more() const { return at_ < text_.size(); }
    char peek() const { return text_[at_]; }

    void space() {
        while (more()) {
            char c = peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++at_;
        }
    }

    bool literal(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    // `slot` is where the value goes, or nullptr when it is only checked.
    // `depth` counts the containers this value would open, itself included.
    bool value(RequestValue* slot, int depth) {
        if (!more()) return false;
        // Strings, arrays and objects are what requests hold, and a test
        // for each is cheaper than a jump through a table.
        const char first = peek();
        if (first == '"') {
            if (slot == nullptr) return string();
            slot->kind = Kind::string;
            return view(slot->text);
        }
        if (first == '[') return array(slot, depth);
        if (first == '{') return object(slot, depth);
        switch (first) {
            case 't':
                if (!literal("true")) return false;
                if (slot != nullptr) {
                    slot->kind = Kind::boolean;
                    slot->flag = true;
                }
                return true;
            case 'f':
                if (!literal("false")) return false;
                if (slot != nullptr) slot->kind = Kind::boolean;
                return true;
            case 'n':
                return literal("null");
            default:
                return number(slot);
        }
    }

    bool object(RequestValue* slot, int depth) {
        if (depth > json::maximumDepth) return false;
        ++at_;  // '{'
        const bool keep = slot != nullptr && depth <= deepestKeptObject;
        if (slot != nullptr) {
            slot->kind = Kind::object;
            // A request has a handful of members: room for them at once.
            if (keep) slot->members.reserve(6);
        }
        space();
        if (more() && peek() == '}') {
            ++at_;
            return true;
        }
        while (true) {
            if (!more() || peek() != '"') return false;
            RequestValue* member = nullptr;
            if (keep) {
                auto& entry = slot->members.emplace_back(slot->members.get_allocator().resource());
                if (!view(entry.key)) return false;
                member = &entry.value;
            } else if (!string()) {
                return false;
            }
            space();
            if (!more() || peek() != ':') return false;
            ++at_;
            space();
            if (!value(member, depth + 1)) return false;
            space();
            if (!more()) return false;
            if (peek() == '}') {
                ++at_;
                return true;
            }
            if (peek() != ',') return false;
            ++at_;
            space();
        }
    }

    bool array(RequestValue* slot, int depth) {
        if (depth > json::maximumDepth) return false;
        ++at_;  // '['
        if (slot != nullptr) slot->kind = Kind::array;
        space();
        if (more() && peek() == ']') {
            ++at_;
            return true;
        }
        while (true) {
            if (!more()) return false;
            if (slot != nullptr && slot->onlyStrings && peek() == '"') {
                // Room for a whole policy's list at once, rather than
                // growing through every power of two up to it.
                if (slot->views.empty()) slot->views.reserve(64);
                if (!view(slot->views.emplace_back())) return false;
            } else {
                if (slot != nullptr) slot->onlyStrings = false;
                if (!value(nullptr, depth + 1)) return false;
            }
            space();
            if (!more()) return false;
            if (peek() == ']') {
                ++at_;
                return true;
            }
            if (peek() != ',') return false;
            ++at_;
            space();
        }
    }

    // A string from its opening quote as a view: of the text when it holds
    // no escape, else of its decoded copy.
    bool view(std::string_view& into) {
        const std::size_t end = plainStringEnd(text_, at_);
        if (end != std::string_view::npos) {
            into = text_.substr(at_ + 1, end - at_ - 1);
            at_ = end + 1;
            return true;
        }
        std::string& copy = unescaped_.emplace_front();
        if (!string(&copy)) return false;
        into = copy;
        return true;
    }

    // A string from its opening quote; its text goes to `into` if given.
    bool string(std::string* into = nullptr) {
        ++at_;  // '"'
        const auto* base = reinterpret_cast<const jsonscan::Byte*>(text_.data());
        const auto* at = base + at_;
        const bool read = jsonscan::stringRest(at, base + text_.size(), into);
        at_ = static_cast<std::size_t>(at - base);
        return read;
    }

    // A number as JSON writes it. Only a non-negative integer without a
    // fraction or exponent that fits in 64 bits carries its value ("-0" is 0).
    bool number(RequestValue* slot) {
        const std::size_t start = at_;
        const bool negative = more() && peek() == '-';
        if (negative) ++at_;
        if (!more() || peek() < '0' || peek() > '9') return false;
        std::uint64_t value = 0;
        bool fits = true;
        if (peek() == '0') {
            ++at_;
        } else {
            while (more() && peek() >= '0' && peek() <= '9') {
                auto digit = static_cast<std::uint64_t>(peek() - '0');
                if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fits = false;
                if (fits) value = value * 10 + digit;
                ++at_;
            }
        }
        bool integer = true;
        if (more() && peek() == '.') {
            integer = false;
            ++at_;
            if (!digits()) return false;
        }
        if (more() && (peek() == 'e' || peek() == 'E')) {
            integer = false;
            ++at_;
            if (more() && (peek() == '+' || peek() == '-')) ++at_;
            if (!digits()) return false;
        }
        const bool exact = integer && fits && (!negative || value <= std::uint64_t{1} << 63);
        // Like the JSON library, refuse a number too large for a double.
        if (!exact && overflows(text_.substr(start, at_ - start))) return false;
        if (slot != nullptr) {
            slot->kind = Kind::number;
            if (integer && fits && (!negative || value == 0)) slot->number = value;
        }
        return true;
    }

    static bool overflows(std::string_view number) {
        double parsed = 0;
        auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), parsed);
        if (error != std::errc::result_out_of_range) return false;
        // Out of range is also what a value too small to hold says; only a
        // value whose decimal exponent is positive is too large.
        std::size_t at = number.front() == '-' ? 1 : 0;
        long exponent = 0;
        std::size_t mantissaEnd = number.find_first_of("eE");
        if (mantissaEnd != std::string_view::npos) {
            std::string_view digits = number.substr(mantissaEnd + 1);
            bool down = !digits.empty() && digits.front() == '-';
            if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
            for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 100'000'000L);
            if (down) exponent = -exponent;
        } else {
            mantissaEnd = number.size();
        }
        std::string_view mantissa = number.substr(at, mantissaEnd - at);
        std::size_t point = mantissa.find('.');
        std::string_view whole = mantissa.substr(0, point);
        whole.remove_prefix(std::min(whole.find_first_not_of('0'), whole.size()));
        long magnitude = static_cast<long>(whole.size());
        if (whole.empty() && point != std::string_view::npos) {
            std::string_view fraction = mantissa.substr(point + 1);
            magnitude = -static_cast<long>(std::min(fraction.find_first_not_of('0'), fraction.size()));
        }
        return magnitude + exponent > 0;
    }

    bool digits() {
        std::size_t start = at_;
        while (more() && peek() >= '0' && peek() <= '9') ++at_;
        return at_ > start;
    }
};

// The flat request's reader: every test that fails means "not this shape",
// and the tree's reader takes the text over.
class FlatReader {
public:
    FlatReader(std::string_view text, FlatRequest& request) : text_(text), request_(request) {}

    bool document() {
        space();
        const bool read = sequence('{', '}', [&] {
            FlatRequest::Member* member = request_.addMember();
            if (member == nullptr || !plain(member->key)) return false;
            space();
            if (!is(':')) return false;
            ++at_;
            space();
            return value(*member);
        });
        space();
        return read && at_ == text_.size();
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
    FlatRequest& request_;

    bool is(char c) const { return at_ < text_.size() && text_[at_] == c; }

    void space() {
        while (is(' ') || is('\n') || is('\t') || is('\r')) ++at_;
    }

    // The items of an object or a list from its opening bracket through its
    // closing one, each read by `item`.
    template <class Item>
    bool sequence(char open, char close, Item item) {
        if (!is(open)) return false;
        ++at_;
        space();
        if (!is(close)) {
            while (true) {
                if (!item()) return false;
                space();
                if (is(close)) break;
                if (!is(',')) return false;
                ++at_;
                space();
            }
        }
        ++at_;
        return true;
    }

    bool value(FlatRequest::Member& member) {
        member.list = is('[');
        if (!member.list) return plain(member.text);
        member.first = static_cast<std::uint16_t>(request_.nameCount());
        const bool read = sequence('[', ']', [&] {
            std::string_view* name = request_.addName();
            return name != nullptr && plain(*name);
        });
        member.count = static_cast<std::uint16_t>(request_.nameCount() - member.first);
        return read;
    }

    // A string from its opening quote to the closing one, with nothing
    // between them that would need decoding.
    bool plain(std::string_view& into) {
        if (!is('"')) return false;
        const std::size_t end = plainStringEnd(text_, at_);
        if (end == std::string_view::npos) return false;
        into = text_.substr(at_ + 1, end - at_ - 1);
        at_ = end + 1;
        return true;
    }
};

}  // namespace

bool readBorrowedRequest(std::string_view text, BorrowedRequest& request) {
    return Reader(text, request.unescaped).document(request.value);
}

bool readFlatRequest(std::string_view text, FlatRequest& request) { return FlatReader(text, request).document(); }

}  // namespace ambrel::sites
