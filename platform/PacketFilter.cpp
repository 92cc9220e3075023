/*
 * Answers a small set of pfctl command lines on top of nftables, so that pf rules act on one
 * nftables table. translate reads the rules line by line, cuts each line into words and hands it
 * to table or rule, which check it and append nftables text to a shared Translation. pfctl passes
 * the finished body to Nftables::replaceTable, or removes the table when the anchor is flushed. A
 * table must be defined above the rules that use it. Anything outside the accepted grammar fails
 * the whole translation, so no part of a rule set is loaded alone.
 */
#include "platform/PacketFilter.h"

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <map>

#include "platform/Nftables.h"

namespace platform::PacketFilter {
namespace {

// No newline in this list, since translate has already split the text into lines.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Words of one line; braces and commas stand alone.
std::vector<std::string> tokens(std::string_view line) {
    // For example, "proto {tcp, udp}" becomes proto, {, tcp, a comma, udp and }.
    std::vector<std::string> words;
    std::string word;
    auto flush = [&] {
        if (!word.empty()) words.push_back(std::move(word));
        // A moved-from string has no specified content, so it is cleared before the next word is
        // collected.
        word.clear();
    };
    for (char c : line) {
        if (isSpace(c)) {
            flush();
        } else if (c == '{' || c == '}' || c == ',') {
            flush();
            words.emplace_back(1, c);
        } else {
            word += c;
        }
    }
    flush();
    return words;
}

// A pf table name becomes an nftables set name in the script, so it must pass the same strict
// check as a table name.
bool isName(std::string_view name) { return Nftables::isTableName(name); }

// pf's interface names as Linux allows them: 1 to 15 of [A-Za-z0-9_.-].
bool isInterface(std::string_view name) {
    // The name is later placed between quotes in a rule; the characters allowed here cannot end
    // that quoted text.
    if (name.empty() || name.size() > 15) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '-';
    });
}

// any means the family is not settled yet; a rule that still has it at the end matches both IPv4
// and IPv6.
enum class Family { any, v4, v6 };

// "10.0.0.0/8", "::1/128" or a bare address; the family, or none.
std::optional<Family> addressFamily(const std::string& element) {
    std::string address = element;
    std::optional<int> bits;
    if (auto slash = element.find('/'); slash != std::string::npos) {
        address = element.substr(0, slash);
        std::string digits = element.substr(slash + 1);
        if (digits.empty() || digits.size() > 3 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        bits = std::stoi(digits);
    }
    unsigned char buffer[16];
    if (::inet_pton(AF_INET, address.c_str(), buffer) == 1) {
        if (bits && *bits > 32) return std::nullopt;
        return Family::v4;
    }
    if (::inet_pton(AF_INET6, address.c_str(), buffer) == 1) {
        if (bits && *bits > 128) return std::nullopt;
        return Family::v6;
    }
    return std::nullopt;
}

// What has been translated so far. The sets map lets a rule check that its table exists and learn
// its family; the two texts are kept apart so that all sets can be written before the chain,
// however the input lines alternate.
struct Translation {
    std::map<std::string, Family> sets;
    std::string setText;
    std::string chainText;
};

// Returns false in every case, so a check can record its reason and leave in one statement. The
// caller may pass null when it does not want the reason.
bool fail(std::string* why, std::string reason) {
    if (why) *why = std::move(reason);
    return false;
}

// Turns one table line into an nftables set and notes its family for later rules. A name may be
// defined once, since a second definition would change what earlier rules refer to.
bool table(const std::vector<std::string>& w, Translation& out, std::string* why) {
    // table <NAME> const { A , B , ... }
    if (w.size() < 5 || w[1].size() < 3 || w[1].front() != '<' || w[1].back() != '>' || w[2] != "const" ||
        w[3] != "{" || w.back() != "}")
        return fail(why, "a table is written: table <name> const { addresses }");
    const std::string name = w[1].substr(1, w[1].size() - 2);
    if (!isName(name)) return fail(why, "table name " + name);
    if (out.sets.contains(name)) return fail(why, "table " + name + " twice");
    std::vector<std::string> elements;
    Family family = Family::any;
    // Addresses sit at even distances from word 4 and commas at odd ones; the last word is the
    // closing brace and is left out.
    for (std::size_t i = 4; i + 1 < w.size(); ++i) {
        const bool expectElement = (i - 4) % 2 == 0;
        if (!expectElement) {
            if (w[i] != ",") return fail(why, "table " + name + ": addresses are separated by commas");
            continue;
        }
        auto found = addressFamily(w[i]);
        if (!found) return fail(why, "table " + name + ": " + w[i] + " is no address");
        // An nftables set has one element type, so IPv4 and IPv6 addresses cannot share it.
        if (family != Family::any && *found != family) return fail(why, "table " + name + " mixes families");
        family = *found;
        elements.push_back(w[i]);
    }
    // size - 5 is the number of words between the braces. Two addresses and a comma make 3, which
    // is odd and accepted; a trailing comma makes it even and is refused, as is an empty list.
    if (elements.empty() || (w.size() - 5) % 2 == 0) return fail(why, "table " + name + " has no addresses");
    out.sets[name] = family;
    out.setText += "  set " + name + " {\n    type " + (family == Family::v4 ? "ipv4_addr" : "ipv6_addr") +
                   "\n    flags interval\n    elements = { ";
    for (std::size_t i = 0; i < elements.size(); ++i) out.setText += (i ? ", " : "") + elements[i];
    out.setText += " }\n  }\n";
    return true;
}

// Reads one rule with a cursor that moves over each clause it recognises. After the interface the
// clauses are optional but have a fixed order: family, protocol, user, destination, no state. A
// clause out of order is left over at the end and refused. translate calls this only for lines
// that begin with pass or block, so the first word exists.
bool rule(const std::vector<std::string>& w, Translation& out, std::string* why) {
    std::size_t i = 0;
    const bool pass = w[i++] == "pass";
    bool giveBack = false;
    if (!pass && i < w.size() && w[i] == "return") {
        giveBack = true;
        ++i;
    }
    if (i + 2 >= w.size() || w[i] != "out" || w[i + 1] != "quick" || w[i + 2] != "on")
        return fail(why, "a rule is written: pass|block [return] out quick on IF ...");
    i += 3;
    if (i >= w.size() || !isInterface(w[i])) return fail(why, "rule without a usable interface");
    const std::string interface = w[i++];
    Family family = Family::any;
    if (i < w.size() && (w[i] == "inet" || w[i] == "inet6")) family = w[i++] == "inet" ? Family::v4 : Family::v6;
    std::vector<std::string> protocols;
    if (i < w.size() && w[i] == "proto") {
        ++i;
        if (i < w.size() && (w[i] == "tcp" || w[i] == "udp")) {
            protocols.push_back(w[i++]);
        } else if (i < w.size() && w[i] == "{") {
            ++i;
            while (i < w.size() && w[i] != "}") {
                if (w[i] == ",") {
                    ++i;
                    continue;
                }
                if (w[i] != "tcp" && w[i] != "udp") return fail(why, "protocol " + w[i]);
                // Duplicates are dropped, so the list holds tcp and udp at most once each; the
                // text built from two protocols below relies on that.
                if (std::find(protocols.begin(), protocols.end(), w[i]) == protocols.end()) protocols.push_back(w[i]);
                ++i;
            }
            if (i >= w.size() || protocols.empty()) return fail(why, "an unclosed protocol list");
            ++i;
        } else {
            return fail(why, "a protocol other than tcp and udp");
        }
    }
    bool rootOnly = false;
    if (i + 1 < w.size() && w[i] == "user") {
        if (w[i + 1] != "root") return fail(why, "a user other than root");
        rootOnly = true;
        i += 2;
    }
    std::string destination;
    if (i + 1 < w.size() && w[i] == "to") {
        std::string target = w[i + 1];
        i += 2;
        // The tokeniser does not split at "!", so a negated table arrives as one word, "!<name>".
        // A "!" standing alone is refused by the size check.
        const bool negated = target.starts_with("!");
        if (negated) target.erase(0, 1);
        if (target.size() < 3 || target.front() != '<' || target.back() != '>')
            return fail(why, "a destination other than a table");
        const std::string name = target.substr(1, target.size() - 2);
        auto set = out.sets.find(name);
        if (set == out.sets.end()) return fail(why, "table " + name + " is not defined before its use");
        if (family != Family::any && family != set->second) return fail(why, "table " + name + " of another family");
        // The table settles the family of a rule that named none, so the rule gets the matching
        // nfproto test and the right daddr keyword.
        family = set->second;
        destination =
            std::string(family == Family::v4 ? "ip" : "ip6") + " daddr " + (negated ? "!= " : "") + "@" + name;
    }
    // Accepted and skipped: it adds nothing to the nftables rule.
    if (i + 1 < w.size() && w[i] == "no" && w[i + 1] == "state") i += 2;
    // Whatever was not consumed fails the rule, so a condition that is not understood cannot
    // silently drop out and widen the match.
    if (i != w.size()) return fail(why, "unknown words from " + w[i]);

    // Writes one rule line; its conditions must all hold. A tcp rule on en0 to table lan, with
    // IPv4 addresses, starts: oifname "en0" meta nfproto ipv4 meta l4proto tcp ip daddr @lan.
    auto line = [&](const std::string& protocol, const std::string& verdict) {
        std::string text = "    oifname \"" + interface + "\"";
        if (family == Family::v4) text += " meta nfproto ipv4";
        if (family == Family::v6) text += " meta nfproto ipv6";
        if (!protocol.empty()) text += " meta l4proto " + protocol;
        if (rootOnly) text += " meta skuid 0";
        if (!destination.empty()) text += " " + destination;
        out.chainText += text + " " + verdict + "\n";
    };
    std::string all;
    if (protocols.size() == 1) all = protocols[0];
    if (protocols.size() > 1) all = "{ " + protocols[0] + ", " + protocols[1] + " }";
    // Each verdict ends the evaluation of this chain, so the first matching line decides, as pf's
    // quick does. Keeping the input order therefore matters.
    if (pass) {
        line(all, "accept");
    } else if (!giveBack) {
        line(all, "drop");
    } else if (protocols.empty()) {
        line("", "reject");
    } else {
        // A TCP reset can only answer TCP, so "block return" with both protocols becomes two
        // lines: tcp with a reset, udp with a plain reject.
        for (const auto& protocol : protocols) line(protocol, protocol == "tcp" ? "reject with tcp reset" : "reject");
    }
    return true;
}

// Atomic, so concurrent -E calls get different tokens.
std::atomic<unsigned> nextToken{1};

bool allDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> translate(std::string_view pfRules, std::string* why) {
    Translation out;
    std::size_t start = 0;
    bool anyRule = false;
    // With <= the last line is read even without a newline at its end. Each pass sets start to end
    // + 1, so after the last line it is size + 1 and the loop stops; a text ending in a newline
    // just adds one empty line.
    while (start <= pfRules.size()) {
        std::size_t end = pfRules.find('\n', start);
        if (end == std::string_view::npos) end = pfRules.size();
        auto words = tokens(pfRules.substr(start, end - start));
        start = end + 1;
        if (words.empty() || words[0].starts_with("#")) continue;
        bool ok = false;
        if (words[0] == "table") {
            ok = table(words, out, why);
        } else if (words[0] == "pass" || words[0] == "block") {
            ok = rule(words, out, why);
            anyRule = true;
        } else {
            ok = fail(why, "unknown statement " + words[0]);
        }
        if (!ok) return std::nullopt;
    }
    // Tables alone, or an empty text, are refused: they would give a chain without rules, and
    // loading it would replace the current rules with one that lets everything pass.
    if (!anyRule) {
        fail(why, "no rule");
        return std::nullopt;
    }
    // The sets come before the chain that refers to them. This is only the inside of the table,
    // since replaceTable adds the braces around it. Packets that match no rule are accepted by the
    // policy.
    return out.setText + "  chain output {\n    type filter hook output priority filter; policy accept;\n" +
           out.chainText + "  }";
}

// Compares the argument list with the known forms and fills in a status and output like a finished
// process. Only the two anchor forms, loading and flushing, reach nftables; the other known forms
// are answered here and change nothing in the kernel.
Run pfctl(const Anchor& anchor, const std::vector<std::string>& arguments,
          const std::optional<std::string>& standardInput) {
    Run run;
    auto is = [&](std::initializer_list<std::string_view> words) {
        return std::equal(arguments.begin(), arguments.end(), words.begin(), words.end());
    };
    auto answer = [&](const Nftables::Result& result) {
        // Narrows nft's status to three values: -1 stays for a run that did not finish, 0 is
        // success, and other exit codes become 1.
        run.status = result.status < 0 ? -1 : (result.status == 0 ? 0 : 1);
        run.standardError = result.message;
    };
    if (is({"-E"})) {
        run.status = 0;
        run.standardOutput = "Token : " + std::to_string(nextToken++) + "\n";
        run.standardError = "pf enabled\n";
    } else if (arguments.size() == 2 && arguments[0] == "-X") {
        // No count of enables is kept, so a release checks only that the token consists of digits.
        run.status = allDigits(arguments[1]) ? 0 : 1;
    } else if (is({"-sr"})) {
        run.status = 0;
        run.standardOutput = "anchor \"com.apple/*\" all\n";
    } else if (is({"-f", "/etc/pf.conf"}) || is({"-R", "-f", "-"})) {
        run.status = 0;
    } else if (is({"-ss"})) {
        run.status = 0;
    } else if (arguments.size() == 4 && arguments[0] == "-k" && arguments[2] == "-k") {
        run.status = 0;
    } else if (arguments.size() == 4 && arguments[0] == "-a") {
        if (arguments[1] != anchor.pfName) {
            run.status = 1;
            run.standardError = "pfctl: no such anchor\n";
        } else if (arguments[2] == "-f" && arguments[3] == "-") {
            std::string why;
            // Translation finishes before nft is started, so refused rules leave the loaded table
            // untouched. Missing input counts as empty text and is refused with "no rule".
            auto body = translate(standardInput.value_or(""), &why);
            if (!body) {
                run.status = 1;
                run.standardError = "pfctl: rules not loaded: " + why + "\n";
            } else {
                answer(Nftables::replaceTable(anchor.table, *body));
            }
        } else if (arguments[2] == "-F" && arguments[3] == "all") {
            answer(Nftables::deleteTable(anchor.table));
        } else {
            run.status = 64;
        }
    } else {
        // Forms not known here get 64, apart from the 1 that marks a known request which was
        // refused or failed.
        run.status = 64;
    }
    return run;
}

}  // namespace platform::PacketFilter
