/*
 * Walks a stored event text once, from its first byte to its last, and answers whether it is a
 * well-formed JSON object whose known members fit. The scanner moves a single cursor forward; a
 * known top-level key is looked up in a fixed table, and the verdict on its value is noted in the
 * slot of that table row. Nested values are passed over and never judged against the table. The
 * slots are compared with the table's rules after the object has closed, so a later duplicate key
 * can still change the outcome.
 */
#include "AnalyticsKX/StoredEventText.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AnalyticsKX/Vocabulary.h"
#include "ambrel/JsonScan.h"

namespace AnalyticsKX {
namespace {

// What a member must hold, as CapturedEvent::fromJson reads it.
enum class Shape { integer, string, enumeration };

// One row of the rules. The checker is null for the other shapes, so the shape has to be tested
// before it is called.
struct Member {
    std::string_view key;
    bool required;
    Shape shape;
    bool (*allowed)(std::string_view);  // enumerations
};

// Turns the typed lookup into a plain function, so that rows for different enum types can share
// one pointer type.
template <class E>
bool isValueOf(std::string_view text) {
    return Tolvane::fromRawValue<E>(text).has_value();
}

template <class E>
constexpr Member enumeration(std::string_view key, bool required) {
    return {key, required, Shape::enumeration, &isValueOf<E>};
}

// The first 14 rows are required and the other 18 optional. A row's position is also its slot in
// held_. The size is written out: a row added without raising it does not compile, while a size
// raised too far leaves rows with an empty key.
constexpr std::array<Member, 32> members{{
    {"schema_version", true, Shape::integer, nullptr},
    {"event_id", true, Shape::string, nullptr},
    enumeration<AnalyticsProject>("project", true),
    enumeration<AnalyticsEnvironment>("environment", true),
    enumeration<AnalyticsComponent>("component", true),
    enumeration<AnalyticsPlatform>("platform", true),
    {"subject_id", true, Shape::string, nullptr},
    {"session_id", true, Shape::string, nullptr},
    {"occurred_at", true, Shape::string, nullptr},
    {"app_version", true, Shape::string, nullptr},
    {"app_build", true, Shape::string, nullptr},
    enumeration<AnalyticsReleaseChannel>("release_channel", true),
    enumeration<AnalyticsSdkVersion>("sdk_version", true),
    enumeration<AnalyticsEventName>("event_name", true),
    {"operation_id", false, Shape::string, nullptr},
    enumeration<AnalyticsActionId>("action_id", false),
    enumeration<AnalyticsScreenId>("screen_id", false),
    enumeration<AnalyticsRouteId>("route_id", false),
    enumeration<AnalyticsTrigger>("trigger", false),
    enumeration<AnalyticsStage>("stage", false),
    enumeration<AnalyticsOutcome>("outcome", false),
    enumeration<AnalyticsFailureCategory>("failure_category", false),
    {"duration_ms", false, Shape::integer, nullptr},
    enumeration<AnalyticsTargetPlatform>("target_platform", false),
    enumeration<AnalyticsTargetArchitecture>("target_architecture", false),
    enumeration<AnalyticsSource>("source", false),
    enumeration<AnalyticsPlacement>("placement", false),
    enumeration<AnalyticsPlan>("plan", false),
    enumeration<AnalyticsLandingRouteId>("landing_route_id", false),
    enumeration<AnalyticsBrowserOs>("browser_os", false),
    enumeration<AnalyticsControlState>("control_state", false),
    enumeration<AnalyticsOnboardingStep>("onboarding_step", false),
}};

// The value a top-level member was last given.
enum class Held : std::uint8_t { absent, null, fitting, unfit };

// Good for a single pass: the cursor and the slots are not reset. The text must outlive the
// scanner, which keeps pointers into it.
class Scanner {
public:
    explicit Scanner(std::string_view text)
        : at_(reinterpret_cast<const unsigned char*>(text.data())), end_(at_ + text.size()) {}

    // Reads the top-level object, then applies the rules. An empty object {} is well-formed and
    // still refused, because the required slots stay absent.
    bool event() {
        space();
        if (at_ == end_ || *at_ != '{') return false;
        ++at_;
        space();
        if (at_ != end_ && *at_ == '}') {
            ++at_;
        } else {
            while (true) {
                std::string_view key;
                // The loop comes back here after a comma, so demanding a quote also refuses a
                // trailing comma.
                if (at_ == end_ || *at_ != '"' || !stringView(key, key_)) return false;
                space();
                if (at_ == end_ || *at_ != ':') return false;
                ++at_;
                space();
                const Member* member = memberNamed(key);
                // Moved on even when the match was out of order, so the guess picks up again from
                // there. An unknown key leaves it alone.
                if (member != nullptr) next_ = static_cast<std::size_t>(member - members.data()) + 1;
                // Unfit unless topValue says otherwise: true, false, objects and arrays leave it
                // so, since no row accepts them.
                Held held = Held::unfit;
                if (!topValue(member, held)) return false;
                // Replaces the verdict on an earlier equal key: "plan":7 followed by
                // "plan":"annual" ends as fitting.
                if (member != nullptr) held_[static_cast<std::size_t>(member - members.data())] = held;
                space();
                if (at_ == end_) return false;
                if (*at_ == '}') {
                    ++at_;
                    break;
                }
                if (*at_ != ',') return false;
                ++at_;
                space();
            }
        }
        space();
        if (at_ != end_) return false;
        for (std::size_t i = 0; i < members.size(); ++i) {
            // An unfit value fails the text even for an optional member; a null fails it for a
            // required one alone.
            if (held_[i] == Held::unfit) return false;
            if (members[i].required && held_[i] != Held::fitting) return false;
        }
        return true;
    }

private:
    const unsigned char* at_;
    const unsigned char* end_;
    std::string key_;
    std::string text_;
    std::array<Held, members.size()> held_{};
    // Stored texts list their members in table order, so the member after
    // the last one found is tried first.
    std::size_t next_ = 0;

    const Member* memberNamed(std::string_view key) const {
        // After the last row has matched, next_ is 32, one past the table, hence the bound.
        if (next_ < members.size() && members[next_].key == key) return &members[next_];
        for (const auto& member : members) {
            if (member.key == key) return &member;
        }
        return nullptr;
    }
    // One byte per open container below the top level: the byte closing it.
    std::string open_;

    void space() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
    }

    bool literal(std::string_view word) {
        // Checked before the loop, so the cursor cannot run past the end.
        if (static_cast<std::size_t>(end_ - at_) < word.size()) return false;
        for (char c : word) {
            if (*at_++ != static_cast<unsigned char>(c)) return false;
        }
        return true;
    }

    // One member's value, judged against what the member must hold.
    bool topValue(const Member* member, Held& held) {
        if (at_ == end_) return false;
        switch (*at_) {
            case '"': {
                // Enumerations alone need the decoded text; other strings are checked and passed
                // over without a copy.
                const bool keep = member != nullptr && member->shape == Shape::enumeration;
                std::string_view text;
                if (keep ? !stringView(text, text_) : !string(nullptr)) return false;
                if (member != nullptr) {
                    // Any well-formed string fits a string member, whatever it says; one given to
                    // an integer member is unfit.
                    const bool fits = member->shape == Shape::string || (keep && member->allowed(text));
                    held = fits ? Held::fitting : Held::unfit;
                }
                return true;
            }
            case 'n':
                held = Held::null;
                return literal("null");
            case '{':
            case '[':
            case 't':
            case 'f':
                return value();
            default: {
                bool integer = false;
                const char* start = reinterpret_cast<const char*>(at_);
                if (!number(integer)) return false;
                if (member != nullptr && member->shape == Shape::integer && integer) {
                    std::int64_t parsed = 0;
                    const char* stop = reinterpret_cast<const char*>(at_);
                    // The number must use up the whole token and stay within 64 bits:
                    // 9223372036854775807 fits, 9223372036854775808 does not.
                    auto [end, error] = std::from_chars(start, stop, parsed);
                    if (error == std::errc() && end == stop) held = Held::fitting;
                }
                return true;
            }
        }
    }

    // One value of any kind, containers passed over to their close.
    bool value() {
        // The outer loop reads a value, the inner one deals with what follows it. For [{"a":1}]
        // the stack open_ gets ] and then }, the 1 is read, the inner loop pops both, and the
        // empty stack ends the walk.
        while (true) {
            if (at_ == end_) return false;
            switch (*at_) {
                case '{':
                    ++at_;
                    space();
                    if (at_ != end_ && *at_ == '}') {
                        ++at_;
                        break;
                    }
                    open_.push_back('}');
                    if (!key()) return false;
                    continue;
                case '[':
                    ++at_;
                    space();
                    if (at_ != end_ && *at_ == ']') {
                        ++at_;
                        break;
                    }
                    open_.push_back(']');
                    continue;
                case '"':
                    if (!string(nullptr)) return false;
                    break;
                case 't':
                    if (!literal("true")) return false;
                    break;
                case 'f':
                    if (!literal("false")) return false;
                    break;
                case 'n':
                    if (!literal("null")) return false;
                    break;
                default: {
                    bool integer = false;
                    if (!number(integer)) return false;
                    break;
                }
            }
            while (true) {
                if (open_.empty()) return true;
                space();
                if (at_ == end_) return false;
                if (*at_ == static_cast<unsigned char>(open_.back())) {
                    ++at_;
                    open_.pop_back();
                    continue;
                }
                if (*at_ != ',') return false;
                ++at_;
                space();
                // After a comma an object needs another key before its value; an array goes
                // straight to the value.
                if (open_.back() == '}' && !key()) return false;
                break;
            }
        }
    }

    bool key() {
        if (at_ == end_ || *at_ != '"' || !string(nullptr)) return false;
        space();
        if (at_ == end_ || *at_ != ':') return false;
        ++at_;
        space();
        return true;
    }

    // A string from its opening quote, as a view of the text when it holds
    // no escape or non-ASCII byte, else decoded into `scratch`.
    bool stringView(std::string_view& view, std::string& scratch) {
        // The view leads into the text or into the scratch buffer, so it lasts until that buffer
        // is next written. Keys and enumeration values have a buffer each.
        const unsigned char* start = ++at_;
        at_ = ambrel::jsonscan::plainRunEnd(at_, end_);
        if (at_ != end_ && *at_ == '"') {
            view = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(at_ - start));
            ++at_;
            return true;
        }
        scratch.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(at_ - start));
        if (!stringRest(&scratch)) return false;
        view = scratch;
        return true;
    }

    // A string from its opening quote, decoded into `out` when given.
    bool string(std::string* out) {
        ++at_;
        return stringRest(out);
    }

    bool stringRest(std::string* out) { return ambrel::jsonscan::stringRest(at_, end_, out); }

    // A number as JSON writes it; `integer` tells whether it has neither
    // fraction nor exponent.
    bool number(bool& integer) {
        const unsigned char* start = at_;
        if (!ambrel::jsonscan::number(at_, end_, integer)) return false;
        // The library keeps an integer too long for 64 bits as a double and
        // refuses a number beyond any double; so does this check.
        if (integer && at_ - start <= 19) return true;
        // Reached by fractions, exponents and integers of 20 or more characters. strtod needs a
        // terminated string, hence the copy. 1e400 becomes infinity and is refused;
        // -9223372036854775808 has 20 characters, is finite and passes.
        const std::string token(reinterpret_cast<const char*>(start), static_cast<std::size_t>(at_ - start));
        return std::isfinite(std::strtod(token.c_str(), nullptr));
    }
};

}  // namespace

bool readsAsStoredEvent(std::string_view text) noexcept {
    try {
        return Scanner(text).event();
    } catch (...) {
        return false;  // no memory for the scan
    }
}

}  // namespace AnalyticsKX
