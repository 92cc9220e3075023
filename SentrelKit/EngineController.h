#pragma once
// The helper's client of the routing engine's loopback controller: policy
// confirmation, the health probe, site checks and traffic totals. Plain
// HTTP/1.1 over a loopback connection per exchange, through Asio (the
// policy confirmation and site checks on the blocking pool, the frequent
// probe and statistics on the caller's executor), never the service
// clients' transport: no proxy, no
// redirect, each body limited while it is received (a body at its limit,
// or one whose announced length reaches it, is never parsed), header fields
// of at most 16 KiB, one deadline for the whole exchange of 2 s (6 s for an
// unprotected probe, 12 s for a site check).
//
// Trust: the engine's port is free before the engine binds it, so anyone of
// the machine might listen there first. After the connection is made and before a
// byte of the request (with its bearer secret) leaves, every listening TCP
// socket that a connect to 127.0.0.1 and that port can reach (bound to
// 127.0.0.1 or a wildcard, IPv4 or dual-stack IPv6) must belong to the
// engine the runtime spawned (its socket inode among the engine's
// descriptors); otherwise the request is aborted unsent and counts as a
// failed exchange. Listeners on other addresses of the port (127.0.0.2,
// ::1, an IPv6-only ::) cannot take the connection and are not judged, so
// another user holding them changes nothing. The connection's own end is a
// port only root may bind where one is free (eachRootOnlyPort), so that
// another user who holds every port of the kernel's ephemeral range keeps
// the helper from its engine no more than the engine from its port.
//
// Thread safety: every member may run from any thread at once; each call
// works on its own copy of the endpoint. Failures: only siteCheck throws
// (HelperFailureException busy or serviceUnavailable, or the finding's
// decoding error); the rest answer false or none.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "Brisko/RoutingPolicy.h"
#include "Brisko/SiteFinding.h"
#include "Brisko/TunnelStatistics.h"
#include "Brisko/ValidatedPolicy.h"

namespace SentrelKit {

// Time limits of the controller exchanges.
struct EngineControllerLimits {
    std::chrono::milliseconds request{2000};
    std::chrono::milliseconds unprotectedProbe{6000};
    std::chrono::milliseconds siteCheck{12000};
    // A policy confirmation ends after this long or 50 attempts, whichever is first.
    std::chrono::milliseconds confirmation{4000};
    std::chrono::milliseconds confirmationPause{100};
};

class EngineController {
public:
    // The running engine's controller, copied from the runtime's state.
    struct Endpoint {
        std::uint16_t port = 0;
        std::string secret;        // never logged, never stored
        std::string healthDomain;  // the probe name of this start
        // The engine's pid at the moment of the check (0: none).
        std::function<pid_t()> enginePid;
    };
    // True when every listener on the port belongs to the process.
    using ListenerCheck = std::function<bool(std::uint16_t port, pid_t pid)>;

    using Limits = EngineControllerLimits;

    explicit EngineController(asio::any_io_executor blockingPool, ListenerCheck check = {}, Limits limits = {});

    // This network namespace's ip_unprivileged_port_start (1024, the
    // kernel's default, when unreadable).
    static std::uint16_t unprivilegedPortStart();
    // Offers `take` the TCP ports that only root may bind, in the upper half
    // of them and not below the engine's minimumControllerPort (512 to 1023
    // as the kernel sets a system up), none that the system's services list
    // names, from a random place, at most `attempts` of them, until it
    // answers true; whether one did. None where the start lies at 512 or
    // below.
    static bool eachRootOnlyPort(const std::function<bool(std::uint16_t)>& take, std::size_t attempts);

    // True when no engine runs; else true once "/apps" answers the SHA-256 of
    // the app rule set of the policy.
    asio::awaitable<bool> confirmPolicy(std::optional<Endpoint> endpoint, Brisko::ValidatedPolicy policy);
    // One DNS query for the probe name through the engine: Status 0 or 3.
    asio::awaitable<bool> probe(std::optional<Endpoint> endpoint, bool unprotected);
    asio::awaitable<Brisko::SiteFinding> siteCheck(std::optional<Endpoint> endpoint, std::string url, bool readyOnly);
    // "/traffic/totals", or "/connections" when that answers 404.
    asio::awaitable<std::optional<Brisko::TunnelStatistics>> statistics(std::optional<Endpoint> endpoint);

    // Who listens where a connect to 127.0.0.1:port lands: the listeners
    // that can take it from the kernel's socket diagnostics (/proc/net/tcp
    // and tcp6 when that query fails), their inodes among /proc/<pid>/fd.
    // engine: there are some and all are the process's; none: there are
    // none; foreign: one is not the process's (any, for pid 0); unknown: the
    // tables or the process's descriptors could not be read.
    enum class ListenerVerdict { engine, none, foreign, unknown };
    static ListenerVerdict judgeListeners(std::uint16_t port, pid_t pid);
    // The real check: judgeListeners answers engine.
    static bool listenersBelongTo(std::uint16_t port, pid_t pid);

    // The blocking forms, for the pool.
    bool confirmPolicyNow(const std::optional<Endpoint>& endpoint, const Brisko::ValidatedPolicy& policy) const;
    bool probeNow(const std::optional<Endpoint>& endpoint, bool unprotected) const;
    Brisko::SiteFinding siteCheckNow(const std::optional<Endpoint>& endpoint, const std::string& url,
                                     bool readyOnly) const;
    std::optional<Brisko::TunnelStatistics> statisticsNow(const std::optional<Endpoint>& endpoint) const;

    struct Answer {
        long status = 0;
        std::string body;
    };
    enum class Outcome { answered, transportFailed, tooLarge, refusedListener };
    // One exchange; the body is kept only when shorter than maxBytes.
    Outcome exchange(const Endpoint& endpoint, const std::string& method, const std::string& path,
                     const std::string& body, std::size_t maxBytes, std::chrono::milliseconds timeout,
                     Answer& answer) const;

private:
    // One exchange as a coroutine on the caller's executor, bounded as exchange().
    asio::awaitable<Outcome> exchangeHere(Endpoint endpoint, std::string method, std::string path, std::string body,
                                          std::size_t maxBytes, std::chrono::milliseconds timeout,
                                          Answer& answer) const;

    asio::any_io_executor pool_;
    ListenerCheck check_;
    Limits limits_;
};

}  // namespace SentrelKit
