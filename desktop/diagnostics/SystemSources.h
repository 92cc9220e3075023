#pragma once
// The diagnostic sources that ask the system: each runs its tool through
// capture(), or reads its file through read_file(), and returns that record,
// with "data" replaced by a small object where raw output could carry
// credentials, paths or free text ("proxy", "environment", "firewall",
// "signing", "service"). The readers of tool output are pure functions,
// kept apart so they can be fuzzed; they keep only allow-listed keys and
// values and never throw.
//
// The facts come from Linux's own tools and files, each by absolute path:
//   interfaces         /usr/sbin/ip -j address show
//   routes             /usr/sbin/ip -j -4 route show table all, then -6
//   dns                /usr/bin/resolvectl status; /etc/resolv.conf where
//                      systemd-resolved does not answer
//   proxy              the proxy variables of this process's environment
//                      (http_proxy, https_proxy, all_proxy and their upper
//                      case forms), which the product's own clients obey
//   reachability       /usr/sbin/ip -j route get, for a documentation
//                      address of each family: the interface and source
//                      address that traffic to the internet would leave by
//                      (a route lookup; nothing is sent). A family without a
//                      route is an answer: "data" names it in "noRoute"
//   networkExtensions  /usr/sbin/ip -j -details link show: the tunnel and
//                      other virtual links that VPN software installs
//   environment        /etc/os-release and /usr/bin/uname -m
//   firewall           /usr/sbin/nft -j list ruleset (root only, and nft may
//                      be absent), and the product's own tables as the
//                      running helper lists them (Brisko/HelperFacts.h) in
//                      "productTables": with those the source is collected
//                      for a user too; without either, "data" is null
//   signing            this platform's signature check of /proc/self/exe
//   service            the helper's installation (its executable and its job
//                      file, root's) and its running process (from the
//                      helper's facts), with launchctl's view where a
//                      launchctl runs the helper's jobs (the demo's stand-in)
// A missing tool reads "notFound"; a collection in which no system source
// collected anything is reported partial (BundleArchive.cpp).
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pindle::sources {

// A plain source: the tool's output as captured.
nlohmann::json plain(std::string_view program, const std::vector<std::string>& arguments);

// The routing table of both address families in one record: "data" is
// {"ipv4": text or null, "ipv6": text or null}; the status is the IPv4
// capture's, or the IPv6 one's when only that one collected.
nlohmann::json routes();
nlohmann::json reachability();

// The DNS configuration: resolvectl's view when it answers, else the file.
nlohmann::json dns();

// The proxy variables of the environment, reduced to the summary keys
// (HTTPEnable/HTTPProxy/HTTPPort, HTTPS..., SOCKS... from all_proxy): a
// proxy is its host alone, or "[redacted]", and its port; user names,
// passwords and paths never come out. reduce_proxy takes "NAME=value" lines;
// the lower-case name wins over the upper-case one, as curl reads them.
nlohmann::json proxy();
nlohmann::json reduce_proxy(std::string_view environment);

// /etc/os-release as "os", whether the kernel's machine differs from the
// build's architecture as "translated", the build's architecture and version.
nlohmann::json collect_environment();

// The packet filter's input policy, from nft's JSON ruleset: "enabled" when
// a base chain on the input hook drops or rejects anything, "stealthMode"
// when one drops by policy (unsolicited probes get no answer at all), and
// "blockAll" when such a chain accepts nothing but loopback and replies of
// established connections. Null for output that is not a ruleset.
nlohmann::json firewall();
nlohmann::json reduce_ruleset(std::string_view output);

// Whether this platform's signature check accepts the running executable
// with the trusted team keys.
nlohmann::json signing();

// "launchctl print" of one job, reduced to its state, pid, last exit code
// and runs; and the "service" source over the helper's and the setup
// service's jobs, its installation ({"helper", "job"}: true, false, or null
// when unreadable) and its process ({"running", "pid"}). The installation
// always answers where it can be read, so the source is collected there.
nlohmann::json launchd_state(std::string_view target);
nlohmann::json launchd_facts(std::string_view output);
nlohmann::json service();

}  // namespace pindle::sources
