// Sentrel: the helper daemon (no argument) and its one-shot modes.
//
//   Sentrel                         the daemon, as root under launchd
//   Sentrel --version               the release version
//   Sentrel --country-ranges-info   the embedded country ranges, one JSON line
//   Sentrel --check                 0 when the daemon answers its socket, else 1
//   Sentrel --apply-update          the self-update job
//   Sentrel --remove-after-trash    the removal job
//
// A mode applies only as the single argument, spelled exactly; anything else
// runs the daemon, which refuses to start with any argument.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

#include <nlohmann/json.hpp>

#include "Brisko/Brand.h"
#include "Brisko/CountryRanges.h"
#include "Brisko/DiagnosticLog.h"
#include "SentrelKit/HelperFailure.h"
#include "SentrelKit/HelperRelease.h"
#include "SentrelKit/HelperService.h"
#include "SentrelKit/MacTrashRemoval.h"
#include "SentrelKit/MacUpdateInstaller.h"
#include "platform/CryptoStart.h"
#include "platform/PeerCredentials.h"

namespace {

bool is(int argc, char** argv, const char* mode) { return argc == 2 && std::strcmp(argv[1], mode) == 0; }

// Written through the JSON writer so that a value can never break the line.
std::string countryRangesLine() {
    nlohmann::ordered_json line;
    line["release"] = std::string(Brisko::CountryRanges::release);
    line["countries"] = {"BY", "RU"};
    line["cidrs"] = Brisko::CountryRanges::cidrs().size();
    line["subsetSHA256"] = std::string(Brisko::CountryRanges::subsetSHA256);
    return line.dump();
}

[[noreturn]] void finish(int status) {
    std::fflush(stdout);
    std::_Exit(status);
}

int daemon(int argc) {
    std::string code;
    try {
        SentrelKit::HelperService::run(argc);
        Brisko::DiagnosticLog::shared().flush();
        return 0;
    } catch (const SentrelKit::HelperFailureException& failure) {
        code = std::string(SentrelKit::toString(failure.failure()));
    } catch (const std::exception&) {
        code = std::string(SentrelKit::toString(SentrelKit::HelperFailure::serviceUnavailable));
    }
    Brisko::DiagnosticFields fields;
    fields.code = code;
    Brisko::DiagnosticLog::shared().record(Brisko::DiagnosticEvent::processStopped, fields);
    Brisko::DiagnosticLog::shared().flush();
    // Start-up fails before the log is started: say it where launchd keeps it.
    std::fprintf(stderr, "Sentrel: %s\n", code.c_str());
    return 1;
}

// A one-shot job: 0 once its work ended with a recorded outcome, 1 for any
// failure, so launchd starts it again after its throttle.
int oneShot(void (*job)()) {
    try {
        job();
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Sentrel: %s\n", error.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Its only TLS is libcurl's, which reads the system's settings when
    // loaded: its checks of its peers start libcrypto without them.
    platform::startCryptoWithoutSystemConfig();
    // Signed code: no other process of its user may trace it or write its memory.
    platform::markNotDumpable();
    if (is(argc, argv, "--version")) {
        std::cout << SentrelKit::HelperRelease::version() << "\n";
        finish(0);
    }
    if (is(argc, argv, "--country-ranges-info")) {
        std::cout << countryRangesLine() << "\n";
        finish(0);
    }
    if (is(argc, argv, "--check")) finish(SentrelKit::HelperService::probe() ? 0 : 1);
    if (is(argc, argv, "--remove-after-trash")) finish(oneShot([] { SentrelKit::MacTrashRemoval::run(); }));
    if (is(argc, argv, "--apply-update")) finish(oneShot(SentrelKit::MacUpdateInstaller::run));
    finish(daemon(argc));
}
