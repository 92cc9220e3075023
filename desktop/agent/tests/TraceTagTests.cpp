/*
 * Checks two pure helpers with tables: parse_trace_tag, which picks a short value out of a text
 * body of prefix=value lines, and classify_request_error, which turns a request error into one
 * named failure class. The rows pin down limits and precedence, so several differ from a neighbour
 * in one detail only. A lossy UTF-8 decoding check sits with the first table.
 */
#include "desktop/agent/TraceTag.h"

#include <gtest/gtest.h>

#include "desktop/agent/EgressClient.h"

namespace {

using kestrow_agent::diagnostics::parse_trace_tag;

// The prefix must open its line, the value is trimmed before it is measured, and a line that fails
// does not end the search: with limit 4, "ABCDEFG" is passed over and the next line gives "DE". At
// limit 6, "ABCDEF" passes and "ABCDEFG" does not.
TEST(TraceTag, TakesTheFirstShortAlphanumericValue) {
    struct Case {
        std::string body;
        const char* prefix;
        std::size_t limit;
        std::optional<std::string> tag;
    };
    const std::vector<Case> cases = {
        {"fl=1\nloc=DE\ncolo=FRA\n", "loc=", 4, "DE"},
        {"fl=1\nloc=DE\ncolo=FRA\n", "colo=", 6, "FRA"},
        {"loc= de\r\n", "loc=", 4, "de"},
        {" loc=DE\n", "loc=", 4, std::nullopt},
        {"loc=ABCDEFG\nloc=DE\n", "loc=", 4, "DE"},
        {"loc=D-E\n", "loc=", 4, std::nullopt},
        {"loc=\n", "loc=", 4, std::nullopt},
        {"colo=ABCDEF", "colo=", 6, "ABCDEF"},
        {"colo=ABCDEFG", "colo=", 6, std::nullopt},
        {"loc=DE", "loc=", 4, "DE"},
        {"loc=\xc2\xa0"
         "DE\xe3\x80\x80\n",
         "loc=", 4, "DE"},  // Unicode spaces trimmed
        {"loc=D\xc3\xa9\n", "loc=", 4, std::nullopt},
        {"", "loc=", 4, std::nullopt},
        {"loc", "loc=", 4, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(parse_trace_tag(c.body, c.prefix, c.limit), c.tag);
    }
    // The literals are split because a hex escape takes in every hex digit after it, so "\xffb"
    // would be one escape. The stray byte and the cut-off sequence at the end each become one
    // U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(kestrow_agent::diagnostics::decode_utf8_lossy("a\xff"
                                                            "b\xc3"),
              "a\xef\xbf\xbd"
              "b\xef\xbf\xbd");
}

TEST(TraceTag, FailureClassesFollowTheirOrder) {
    using kestrow_agent::diagnostics::RequestError;
    struct Case {
        RequestError error;
        const char* failureClass;
    };
    // Several rows fit two classes and show which wins: a timeout beats the word "dns" in the
    // message, a closed connection beats the TLS failure, and a known errno beats the general
    // "connectFailed" of code 7.
    const std::vector<Case> cases = {
        {{.code = 7, .os_errno = ECONNREFUSED, .message = "Failed to connect: Connection refused", .connecting = true},
         "connectionRefused"},
        {{.code = 6, .message = "Could not resolve host: trace.example", .connecting = true}, "dnsFailed"},
        {{.code = 28, .message = "Resolving timed out after 2000 milliseconds (dns)", .connecting = true}, "timeout"},
        {{.code = 56, .os_errno = ETIMEDOUT, .message = "dns lookup", .connecting = false}, "timeout"},
        {{.code = 35, .message = "SSL connect error: errSSLClosedGraceful -9806", .connecting = true},
         "connectionClosed"},
        {{.code = 60, .message = "SSL certificate problem: unable to get local issuer certificate", .connecting = true},
         "tlsFailed"},
        {{.code = 56, .message = "OpenSSL SSL_read: unexpected eof while reading", .body = true}, "connectionClosed"},
        {{.code = 18, .message = "transfer closed with 100 bytes remaining to read", .body = true}, "connectionClosed"},
        {{.code = 56, .os_errno = ECONNRESET, .message = "Recv failure: Connection reset by peer", .body = true},
         "connectionReset"},
        {{.code = 7, .os_errno = ENETUNREACH, .connecting = true}, "unreachable"},
        {{.code = 7, .os_errno = EADDRNOTAVAIL, .connecting = true}, "addrNotAvailable"},
        {{.code = 7, .os_errno = EACCES, .connecting = true}, "permissionDenied"},
        {{.code = 7, .message = "Failed to connect", .connecting = true}, "connectFailed"},
        {{.code = 23, .message = "Failure writing output", .body = true}, "readFailed"},
        {{.code = 1, .message = "Protocol \"http\" not supported", .connecting = true}, "requestFailed"},
        {{.code = 22, .message = "The requested URL returned error: 404"}, "httpError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message);
        EXPECT_EQ(kestrow_agent::diagnostics::classify_request_error(c.error), c.failureClass);
    }
}

}  // namespace
