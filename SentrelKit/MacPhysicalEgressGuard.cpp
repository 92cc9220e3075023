/*
 * Turns packet-filter rules for one physical interface on and off by running pfctl commands and
 * parsing their text output. enable builds the rules, reads the main rule set, takes an enable
 * token and loads the anchor, repairs the main rules if needed, and last kills states that would
 * bypass the rules. The parsers only read text and change nothing in pf. The token, interface and
 * excluded address, guarded by lock_, describe what is in force, and a file copy of the token
 * outlives the process. cleanupStale takes no lock and flushes the same anchor, so it must finish
 * before the first enable.
 */
#include "SentrelKit/MacPhysicalEgressGuard.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <thread>

#include "Brisko/DiagnosticLog.h"
#include "Brisko/EgressGuardReport.h"
#include "Brisko/VPNIPAddress.h"
#include "SentrelKit/HelperPaths.h"
#include "SentrelKit/MacNetwork.h"
#include "platform/AtomicFile.h"
#include "platform/NetworkInterfaces.h"
#include "platform/PacketFilter.h"
#include "platform/ProcessRunner.h"
#include "platform/SystemRoot.h"

namespace SentrelKit {
namespace {

struct PfctlResult {
    // Stays -1 when the tool gave no usable answer, so callers need only compare with 0 to catch a
    // failed start, a time-out, a signal and an error exit alike.
    int status = -1;
    std::string output;  // standard output, a newline and standard error when both have text
    // Kept apart from output so that the rule and state parsers don't meet notices from standard
    // error as if they were list lines.
    std::string stdoutText;
};

// The table that stands for the guard's anchor where nftables enforces it.
constexpr std::string_view egressTable = "velko_egress";

// Brings the built-in packet filter's answer into the form a pfctl process gives, joining the two
// streams by the same rule as runPfctl, so that callers need not know which of the two ran.
PfctlResult answered(platform::PacketFilter::Run run) {
    PfctlResult out;
    out.status = run.status;
    out.stdoutText = run.standardOutput;
    if (!run.standardOutput.empty() && !run.standardError.empty())
        out.output = run.standardOutput + "\n" + run.standardError;
    else
        out.output = run.standardOutput.empty() ? run.standardError : run.standardOutput;
    return out;
}

// Runs one command and waits for it. The input, when given, is what a "-f -" argument makes pfctl
// read as its rule file.
PfctlResult runPfctl(std::vector<std::string> arguments, std::optional<std::string> input = std::nullopt) {
    const auto tool = platform::toolPath("/sbin/pfctl");
    // The error_code overload keeps exists from throwing; a path that cannot be examined counts as
    // absent and takes the packet filter branch.
    std::error_code missing;
    // Linux has no pfctl: its packet filter answers the same commands. A
    // development tool root that holds the recording stand-in keeps it.
    if (!std::filesystem::exists(tool, missing)) {
        return answered(
            platform::PacketFilter::pfctl({MacPhysicalEgressGuard::anchorName, egressTable}, arguments, input));
    }
    platform::ProcessRequest request;
    request.executable = tool.string();
    request.arguments = std::move(arguments);
    request.environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=en_US.UTF-8"};
    request.standardInput = std::move(input);
    // A busy machine's state list runs to megabytes; nothing larger is believed.
    request.outputLimit = 32 * 1024 * 1024;
    // enable and disable run their commands with the guard's lock held, so this also bounds how
    // long one stuck command keeps another caller waiting.
    request.deadline = platform::Deadline::after(std::chrono::seconds(10));
    auto result = platform::runProcess(request);
    PfctlResult out;
    // Returns the untouched result, status -1 with empty texts, so partial output of a tool that
    // failed is never parsed.
    if (result.failure != platform::ProcessFailure::none) return out;
    // A process ended by a signal has no exit code of its own, so it is given the same -1 as one
    // that never ran.
    out.status = result.signal != 0 ? -1 : result.exitCode;
    out.stdoutText = result.standardOutput;
    if (!result.standardOutput.empty() && !result.standardError.empty())
        out.output = result.standardOutput + "\n" + result.standardError;
    else
        out.output = result.standardOutput.empty() ? result.standardError : result.standardOutput;
    return out;
}

// What the user's side shows: a failed step is only recorded here. Each
// publish is a flushed write, so a report that the file already holds (a
// disable after a disable, as a tunnel's teardown makes) is not written again.
void report(bool wanted, bool inForce, std::string_view code) {
    const Brisko::EgressGuardReport::Report outcome{wanted, inForce, std::string(code)};
    if (Brisko::EgressGuardReport::read() == outcome) return;
    Brisko::EgressGuardReport::publish(outcome);
}

// The value is the pair count for "pfGuardEnabled" and a command's exit status for
// "pfGuardFailed". A status of 0 in the latter means that "pfctl -E" succeeded but no token was
// found in its output.
void record(std::string_view code, std::optional<std::int64_t> value = std::nullopt) {
    Brisko::DiagnosticFields fields;
    fields.code = code;
    fields.value = value;
    Brisko::DiagnosticLog::shared().record(Brisko::DiagnosticEvent::nativeStage, fields);
}

// Lines at every newline character pf's tools or a system text may use: LF,
// VT, FF, CR, and the UTF-8 forms of NEL, LS and PS. Empty lines are dropped.
template <typename Visit>
void forEachLine(std::string_view text, Visit visit) {
    std::size_t start = 0;
    std::size_t i = 0;
    auto emit = [&](std::size_t end) {
        if (end > start) visit(text.substr(start, end - start));
    };
    while (i < text.size()) {
        // Read as unsigned, because plain char may be signed and a byte such as 0xC2 would then be
        // negative and never match below.
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t width = 0;
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            width = 1;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            width = 2;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            width = 3;
        }
        // Covers ordinary bytes and also a multi-byte separator cut short by the end of the text;
        // both stay part of the line.
        if (width == 0) {
            ++i;
            continue;
        }
        // With "a\r\nb" the CR ends "a", the LF then ends an empty line that emit drops, and the
        // call after the loop delivers "b", which has no newline of its own.
        emit(i);
        i += width;
        start = i;
    }
    emit(text.size());
}

// For use inside lines that forEachLine has already cut. Text read whole, such as the token file
// with its closing newline, needs isSpace instead.
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view trimSpace(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// Visits the runs of characters between separators. Neighbouring separators count as one, so no
// empty piece is ever visited; the pieces are views into the text and live only as long as it
// does.
template <typename Separator, typename Visit>
void forEachPiece(std::string_view text, Separator separator, Visit visit) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && separator(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !separator(text[i])) ++i;
        if (i > start) visit(text.substr(start, i - start));
    }
}

// The test for empty text is needed because all_of is true for an empty range, which would let an
// empty token through.
bool allDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::filesystem::path tokenFile() { return HelperPaths::state() / "pf-token"; }

// Anything but plain digits counts as no token, as does a read that throws, so damaged file
// content never becomes a pfctl argument.
std::optional<std::string> readSavedToken() {
    try {
        auto text = platform::readFile(tokenFile(), 4096);
        auto token = trimSpace(text);
        if (allDigits(token)) return std::string(token);
    } catch (const std::exception&) {}
    return std::nullopt;
}

void writeSavedToken(const std::string& token) {
    try {
        platform::writeFileAtomically(tokenFile(), token + "\n", 0600);
        ::chmod(tokenFile().c_str(), 0600);
    } catch (const std::exception&) {
        // The token still works; only a crash's clean-up would miss it.
    }
}

void deleteSavedToken() {
    std::error_code ignored;
    std::filesystem::remove(tokenFile(), ignored);
}

// Lists the interface's addresses without a zone suffix, the form extractHost gives, so that the
// two can be compared as text. "fe80::1%en0" becomes "fe80::1" and is then skipped, since a
// link-local address has no business with public hosts. A failed listing gives an empty result,
// for which enable kills nothing.
std::vector<std::string> interfaceAddresses(const std::string& interface) {
    std::vector<std::string> addresses;
    auto list = platform::interfaceAddresses();
    if (!list) return addresses;
    for (const auto& entry : *list) {
        if (entry.interface != interface) continue;
        std::string address = entry.address.substr(0, entry.address.find('%'));
        if (address.empty() || address.starts_with("fe80:")) continue;
        addresses.push_back(std::move(address));
    }
    return addresses;
}

// The main rule set's plan, or none when pf's rules cannot be read.
std::optional<MacPhysicalEgressGuard::AppleAnchorPlan> readAppleAnchorPlan() {
    auto shown = runPfctl({"-sr"});
    if (shown.status != 0) return std::nullopt;
    return MacPhysicalEgressGuard::appleAnchorPlan(shown.stdoutText);
}

// Puts the system's anchor point back into a main rule set that lacks it.
bool applyAppleAnchorPlan(const MacPhysicalEgressGuard::AppleAnchorPlan& plan) {
    switch (plan.kind) {
        case MacPhysicalEgressGuard::AppleAnchorPlan::Kind::present:
            return true;
        case MacPhysicalEgressGuard::AppleAnchorPlan::Kind::loadSystemConfiguration:
            return runPfctl({"-f", "/etc/pf.conf"}).status == 0;
        case MacPhysicalEgressGuard::AppleAnchorPlan::Kind::reload:
            // "-R" restricts the load to filter rules, the kind the text was built from; without
            // it the load would replace the other kinds of main rules too.
            return runPfctl({"-R", "-f", "-"}, plan.rules).status == 0;
    }
    return false;
}

// "-a" confines the flush to the guard's own anchor, leaving the main rules and other anchors
// alone.
void flushAnchor() { runPfctl({"-a", std::string(MacPhysicalEgressGuard::anchorName), "-F", "all"}); }

}  // namespace

// The name is pasted into the rule text as it stands, so the name check has to come first. The
// text has no closing newline; enable adds it before the load.
std::optional<std::string> MacPhysicalEgressGuard::ruleset(std::string_view interface) {
    if (!MacNetwork::isPhysicalInterfaceName(interface)) return std::nullopt;
    const std::string on(interface);
    return "table <velko_nonpub4> const { 0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16, "
           "172.16.0.0/12, 192.168.0.0/16, 224.0.0.0/3 }\n"
           "table <velko_nonpub6> const { ::/128, ::1/128, fc00::/7, fe80::/10, ff00::/8, 2001:db8::/32 }\n"
           "pass out quick on " +
           on + " inet proto { tcp, udp } user root no state\npass out quick on " + on +
           " inet6 proto { tcp, udp } user root no state\npass out quick on " + on +
           " inet to <velko_nonpub4> no state\npass out quick on " + on +
           " inet6 to <velko_nonpub6> no state\nblock return out quick on " + on +
           " inet proto { tcp, udp } to !<velko_nonpub4>\nblock return out quick on " + on +
           " inet6 proto { tcp, udp } to !<velko_nonpub6>";
}

MacPhysicalEgressGuard::AppleAnchorPlan MacPhysicalEgressGuard::appleAnchorPlan(std::string_view currentRulesOutput) {
    std::vector<std::string_view> kept;
    forEachLine(currentRulesOutput, [&](std::string_view line) {
        line = trimBlanks(line);
        if (line.empty() || line.starts_with("#") || line.starts_with("No ALTQ") || line.starts_with("ALTQ related") ||
            line.starts_with("pfctl:")) {
            return;
        }
        kept.push_back(line);
    });
    // With nothing left after the notices are dropped there are no main rules to preserve, so the
    // system's own configuration is loaded instead of a set holding just the anchor point.
    if (kept.empty()) return {AppleAnchorPlan::Kind::loadSystemConfiguration, {}};
    constexpr std::string_view point = "anchor \"com.apple/*\"";
    for (auto line : kept)
        if (line.find(point) != std::string_view::npos) return {AppleAnchorPlan::Kind::present, {}};
    // Loading replaces the whole set of filter rules, so the kept lines must go back in their old
    // order. Two kept lines give a three-line text with the anchor point last.
    std::string rules;
    for (auto line : kept) {
        rules += line;
        rules += '\n';
    }
    rules += point;
    rules += '\n';
    return {AppleAnchorPlan::Kind::reload, rules};
}

// Takes the last piece of a "Token" line, so "Token : 12345" gives "12345". A line whose last
// piece is not all digits is passed over and the search goes on. enable passes both output
// streams, so it doesn't matter which one the tool prints the token to.
std::optional<std::string> MacPhysicalEgressGuard::parseToken(std::string_view output) {
    std::optional<std::string> token;
    forEachLine(output, [&](std::string_view line) {
        line = trimBlanks(line);
        if (token || !line.starts_with("Token")) return;
        std::string_view last;
        forEachPiece(
            line, [](char c) { return c == ':' || isSpace(c); }, [&](std::string_view piece) { last = piece; });
        if (allDigits(last)) token = std::string(last);
    });
    return token;
}

std::optional<std::string> MacPhysicalEgressGuard::extractHost(std::string_view field) {
    if (field.empty()) return std::nullopt;
    std::string_view host = field;
    // A bracket marks a port after an IPv6 address, and exactly one colon marks an IPv4 address
    // with a port. With more colons and no bracket, as in "2001:db8::1", the colons belong to the
    // address and nothing is cut.
    if (auto bracket = field.find('['); bracket != std::string_view::npos) {
        host = field.substr(0, bracket);
    } else if (std::count(field.begin(), field.end(), ':') == 1) {
        host = field.substr(0, field.find(':'));
    }
    host = host.substr(0, host.find('%'));
    if (!Brisko::VPNIPAddress::parse(host)) return std::nullopt;
    return std::string(host);
}

std::vector<MacPhysicalEgressGuard::StatePair> MacPhysicalEgressGuard::publicStatePairs(
    std::string_view pfStatesOutput, const std::unordered_set<std::string>& localAddresses,
    const std::unordered_set<std::string>& excludedRemoteAddresses) {
    std::unordered_set<Brisko::VPNIPAddress> excluded;
    for (const auto& text : excludedRemoteAddresses)
        if (auto address = Brisko::VPNIPAddress::parse(text)) excluded.insert(*address);

    struct PairHash {
        std::size_t operator()(const StatePair& pair) const {
            return std::hash<std::string>()(pair.local) * 31 + std::hash<std::string>()(pair.remote);
        }
    };
    std::unordered_set<StatePair, PairHash> seen;
    std::vector<StatePair> pairs;
    std::vector<std::string_view> fields;
    forEachLine(pfStatesOutput, [&](std::string_view line) {
        fields.clear();
        forEachPiece(line, isSpace, [&](std::string_view piece) { fields.push_back(piece); });
        std::size_t arrow = 0;
        while (arrow < fields.size() && fields[arrow] != "->" && fields[arrow] != "<-") ++arrow;
        // A line without an arrow, or with nothing on one side of it, describes no connection.
        if (arrow == 0 || arrow + 1 >= fields.size()) return;
        auto other = extractHost(fields[arrow + 1]);
        if (!other) return;
        bool otherLocal = localAddresses.contains(*other);
        // Every field before the arrow is tried, because a translated connection shows a further
        // address there, in parentheses.
        for (std::size_t k = 0; k < arrow; ++k) {
            std::string_view field = fields[k];
            while (!field.empty() && (field.front() == '(' || field.front() == ')')) field.remove_prefix(1);
            while (!field.empty() && (field.back() == '(' || field.back() == ')')) field.remove_suffix(1);
            auto candidate = extractHost(field);
            if (!candidate) continue;
            bool candidateLocal = localAddresses.contains(*candidate);
            // Which end is local is decided by the addresses and not by the arrow, so incoming
            // states work too. Two local ends or two foreign ones make no pair for this interface.
            if (candidateLocal == otherLocal) continue;
            const std::string& local = candidateLocal ? *candidate : *other;
            const std::string& remote = candidateLocal ? *other : *candidate;
            auto address = Brisko::VPNIPAddress::parse(remote);
            if (!address || !address->isPublicDestination() || excluded.contains(*address)) continue;
            StatePair pair{local, remote};
            if (seen.insert(pair).second) pairs.push_back(std::move(pair));
        }
    });
    return pairs;
}

// The runner is called from several threads at once, so one passed in must allow that, and it must
// not throw: an exception leaving a thread ends the process.
void MacPhysicalEgressGuard::killStatePairs(const std::vector<StatePair>& pairs, const Runner& runner) {
    if (pairs.empty()) return;
    Runner run = runner ? runner : Runner([](const std::vector<std::string>& arguments) { runPfctl(arguments); });
    std::size_t workers = std::min(pairs.size(), killWorkers);
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            // A fixed stride shares out the work without a common counter. With 30 pairs there are
            // 12 workers; worker 0 takes pairs 0, 12 and 24, and worker 11 takes 11 and 23.
            for (std::size_t i = w; i < pairs.size(); i += workers) {
                run({"-k", pairs[i].local, "-k", pairs[i].remote});
            }
        });
    }
    // The threads refer to this call's locals, so all must be joined before it returns.
    for (auto& thread : threads) thread.join();
}

void MacPhysicalEgressGuard::enable(const std::string& interface, const std::optional<std::string>& excludedRemoteIP) {
    auto rules = ruleset(interface);
    if (!rules) {
        report(true, false, "unsupportedInterface");
        return;
    }
    std::lock_guard lock(lock_);
    if (activeInterface_ == interface && activeExcludedRemoteIP_ == excludedRemoteIP && token_) return;
    // Reading the main rules, taking the enable token and loading the anchor
    // need nothing from one another, so they run side by side: the rules
    // hold only while pf is on and the anchor point is there, and a step
    // that fails undoes the others below. Only the state list waits for the
    // load, so that a connection opened meanwhile meets the rules.
    const std::string anchorRules = *rules + "\n";
    // Must be read before the steps below, which may set token_ and so hide that no guard was in
    // force.
    const bool wasInForce = activeInterface_.has_value() && token_.has_value();
    std::optional<MacPhysicalEgressGuard::AppleAnchorPlan> plan;
    std::optional<PfctlResult> enabled;
    PfctlResult loaded;
    {
        std::jthread reading([&] { plan = readAppleAnchorPlan(); });
        std::jthread enabling;
        // Each "-E" takes a further reference on pf, and only one token is remembered, so none is
        // requested while one is held.
        if (!token_) enabling = std::jthread([&] { enabled = runPfctl({"-E"}); });
        loaded = runPfctl({"-a", std::string(anchorName), "-f", "-"}, anchorRules);
    }
    // Both threads were joined at the end of the block above, so plan and enabled are now complete
    // and can be read without a lock of their own.
    if (enabled) {
        auto token = enabled->status == 0 ? parseToken(enabled->output) : std::nullopt;
        if (token) {
            token_ = *token;
            writeSavedToken(*token_);
        }
    }
    // The main rules were replaced after the anchor was loaded: load it
    // again, so that it holds under the main rules now in force.
    const bool anchorPoint = plan && applyAppleAnchorPlan(*plan);
    if (anchorPoint && plan->kind != AppleAnchorPlan::Kind::present && loaded.status == 0)
        loaded = runPfctl({"-a", std::string(anchorName), "-f", "-"}, anchorRules);
    // Undoes whatever steps succeeded and clears the state, so that the next enable starts from
    // nothing. It changes the guarded members and must run with lock_ held.
    auto fail = [&](std::string_view code, std::optional<std::int64_t> value) {
        record(code, value);
        report(true, false, code);
        flushAnchor();
        if (token_) {
            runPfctl({"-X", *token_});
            token_.reset();
        }
        deleteSavedToken();
        activeInterface_.reset();
        activeExcludedRemoteIP_.reset();
    };
    if (!anchorPoint) {
        if (!wasInForce) return fail("pfGuardAnchorSkipped", std::nullopt);
        // A guard already in force stays on with the rules just loaded; the
        // next enable runs every step again.
        record("pfGuardAnchorSkipped");
        report(true, false, "pfGuardAnchorSkipped");
        // Clearing these defeats the unchanged-arguments shortcut at the next enable. token_ is
        // kept, so that call takes no second reference and disable still finds something to
        // release.
        activeInterface_.reset();
        activeExcludedRemoteIP_.reset();
        return;
    }
    if (!token_) return fail("pfGuardFailed", enabled ? enabled->status : -1);
    if (loaded.status != 0) return fail("pfGuardFailed", loaded.status);
    activeInterface_ = interface;
    activeExcludedRemoteIP_ = excludedRemoteIP;

    std::int64_t count = 0;
    auto addresses = interfaceAddresses(interface);
    if (!addresses.empty()) {
        // pf lets packets of an existing state through without consulting the rules, so
        // connections opened earlier must lose their states to be stopped. If the list cannot be
        // read, the count stays 0 and the guard is still reported as enabled.
        auto states = runPfctl({"-ss"});
        if (states.status == 0) {
            std::unordered_set<std::string> local(addresses.begin(), addresses.end());
            std::unordered_set<std::string> excluded;
            if (excludedRemoteIP) excluded.insert(*excludedRemoteIP);
            auto pairs = publicStatePairs(states.stdoutText, local, excluded);
            count = static_cast<std::int64_t>(pairs.size());
            // A single pair is killed on this thread, sparing a worker; an empty list goes to
            // killStatePairs, which returns at once.
            if (pairs.size() == 1)
                runPfctl({"-k", pairs[0].local, "-k", pairs[0].remote});
            else
                killStatePairs(pairs);
        }
    }
    record("pfGuardEnabled", count);
    report(true, true, "pfGuardEnabled");
}

void MacPhysicalEgressGuard::disable() {
    std::lock_guard lock(lock_);
    // Also after a failed enable, which left nothing to remove.
    report(false, false, "pfGuardDisabled");
    // A token alone is reason enough to go on, since enable can leave one held after clearing the
    // interface.
    if (!activeInterface_ && !token_) return;
    flushAnchor();
    auto token = token_ ? token_ : readSavedToken();
    // The result is not checked; the members and the file are cleared either way, so a failed
    // release is not tried again.
    if (token) runPfctl({"-X", *token});
    token_.reset();
    activeInterface_.reset();
    activeExcludedRemoteIP_.reset();
    deleteSavedToken();
    record("pfGuardDisabled");
}

// Flushes even without a saved token, since rules may have outlived the file. The token's release
// is tried once, and the file goes whatever the outcome.
void MacPhysicalEgressGuard::cleanupStale() {
    report(false, false, "pfGuardDisabled");
    flushAnchor();
    if (auto token = readSavedToken()) runPfctl({"-X", *token});
    deleteSavedToken();
}

}  // namespace SentrelKit
