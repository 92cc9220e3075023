/*
 * Checks the lookup of local ports that a process uses for UDP sockets connected to a given
 * address and port. The tests open real loopback sockets in their own process, ask about that
 * process by its pid and compare the answer with what the kernel reports for each socket. Results
 * come in descriptor order, so the order in which a test opens its sockets is part of what it
 * expects.
 */
#include "Brisko/TransportPorts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <vector>

namespace {

// A socket that closes itself.
struct Socket {
    int fd = -1;
    explicit Socket(int value) : fd(value) {}
    // A copy would close the same descriptor a second time, perhaps after the kernel had given its
    // number to another socket.
    Socket(const Socket&) = delete;
    ~Socket() {
        if (fd >= 0) close(fd);
    }
};

// Asks the kernel which port it bound. The storage type is large enough for either family, and the
// family field decides how it is read. Ports are kept in network byte order, hence ntohs.
std::uint16_t localPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

int connectedV4(int type, std::uint16_t port) {
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // For a datagram socket this sends nothing: it fixes the peer and makes the kernel pick a
    // local port.
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return fd;
}

// -1 where this machine has no IPv6.
int connectedV6(const char* text, std::uint16_t port) {
    const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &to.sin6_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        // No Socket owns the descriptor yet, so it must be closed by hand on this path.
        close(fd);
        return -1;
    }
    return fd;
}

constexpr std::array<std::uint8_t, 4> loopback4 = {127, 0, 0, 1};
constexpr std::array<std::uint8_t, 16> mappedLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
constexpr std::array<std::uint8_t, 16> loopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

template <std::size_t N>
std::vector<std::uint16_t> ports(const std::array<std::uint8_t, N>& address, std::uint16_t port, int maxPorts = 16) {
    // The filler value shows whether entries past the returned count were touched. The buffer has
    // 16 entries, so maxPorts must not exceed 16.
    std::vector<std::uint16_t> out(16, 0xbeef);
    const int count = vpn_transport_ports(getpid(), address.data(), N, port, out.data(), maxPorts);
    EXPECT_GE(count, 0);
    EXPECT_LE(count, maxPorts);
    for (std::size_t i = static_cast<std::size_t>(count); i < out.size(); ++i) EXPECT_EQ(out[i], 0xbeef);
    out.resize(static_cast<std::size_t>(count));
    return out;
}

// A port on the loopback address that a TCP listener holds, so UDP and TCP
// sockets can be connected to the same address and port.
struct Listener {
    // The leading colons are needed because the member named socket hides the system call inside
    // this struct.
    Socket socket{::socket(AF_INET, SOCK_STREAM, 0)};
    std::uint16_t port = 0;
    Listener() {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is zero, so the kernel picks a free one, which is read back
        // below. Connections complete in the backlog, so nobody has to call accept.
        EXPECT_EQ(bind(socket.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        EXPECT_EQ(listen(socket.fd, 4), 0);
        port = localPort(socket.fd);
    }
};

}  // namespace

TEST(TransportPorts, RefusesBadArgumentsWithoutWriting) {
    std::uint16_t out[4] = {7, 7, 7, 7};
    const std::uint8_t address[16] = {127, 0, 0, 1};
    // An address has 4 or 16 bytes; 8 and 0 are neither.
    EXPECT_EQ(vpn_transport_ports(getpid(), address, 8, 53, out, 4), 0);
    EXPECT_EQ(vpn_transport_ports(getpid(), address, 0, 53, out, 4), 0);
    EXPECT_EQ(vpn_transport_ports(getpid(), address, 4, 53, out, 0), 0);
    EXPECT_EQ(vpn_transport_ports(getpid(), address, 4, 53, out, -1), 0);
    EXPECT_EQ(vpn_transport_ports(0, address, 4, 53, out, 4), 0);
    EXPECT_EQ(vpn_transport_ports(-5, address, 4, 53, out, 4), 0);
    EXPECT_EQ(vpn_transport_ports(getpid(), nullptr, 4, 53, out, 4), 0);
    EXPECT_EQ(vpn_transport_ports(getpid(), address, 4, 53, nullptr, 4), 0);
    // A process that does not exist looks the same as one without sockets.
    EXPECT_EQ(vpn_transport_ports(0x7ffffff0, address, 4, 53, out, 4), 0);
    for (std::uint16_t value : out) EXPECT_EQ(value, 7);
}

TEST(TransportPorts, FindsConnectedUDPSocketsInDescriptorOrder) {
    Listener server;
    Socket tcp(connectedV4(SOCK_STREAM, server.port));
    Socket first(connectedV4(SOCK_DGRAM, server.port));
    // Port 65535 has no successor: adding one and narrowing to 16 bits would give 0, so 1 is used
    // instead.
    Socket otherPort(connectedV4(SOCK_DGRAM, static_cast<std::uint16_t>(server.port == 65535 ? 1 : server.port + 1)));
    Socket second(connectedV4(SOCK_DGRAM, server.port));
    // The expected order below rests on this, so the test stops here if it does not hold.
    ASSERT_LT(first.fd, second.fd);

    // The TCP socket and the socket to another port are left out.
    EXPECT_EQ(ports(loopback4, server.port), (std::vector<std::uint16_t>{localPort(first.fd), localPort(second.fd)}));
    // With room for one port, the socket with the lower descriptor wins.
    EXPECT_EQ(ports(loopback4, server.port, 1), std::vector<std::uint16_t>{localPort(first.fd)});
    // An IPv4 socket is only found by the 4-byte form of its address.
    EXPECT_TRUE(ports(mappedLoopback, server.port).empty());
    const std::array<std::uint8_t, 4> elsewhere = {127, 0, 0, 2};
    EXPECT_TRUE(ports(elsewhere, server.port).empty());
}

TEST(TransportPorts, MatchesIPv4MappedAndIPv6Sockets) {
    // Connecting a datagram socket needs no listener, so a fixed port will do.
    const std::uint16_t port = 40999;
    Socket mapped(connectedV6("::ffff:127.0.0.1", port));
    if (mapped.fd < 0) GTEST_SKIP() << "no IPv6 sockets here";
    Socket plain(connectedV4(SOCK_DGRAM, port));
    const auto mappedPort = localPort(mapped.fd);
    const auto plainPort = localPort(plain.fd);

    // The 4-byte form finds the IPv6 socket with the mapped peer as well as the plain IPv4 one,
    // while the mapped form finds the former alone.
    EXPECT_EQ(ports(loopback4, port), (std::vector<std::uint16_t>{mappedPort, plainPort}));
    EXPECT_EQ(ports(mappedLoopback, port), std::vector<std::uint16_t>{mappedPort});

    Socket native(connectedV6("::1", port));
    if (native.fd < 0) GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_EQ(ports(loopback6, port), std::vector<std::uint16_t>{localPort(native.fd)});
    EXPECT_EQ(ports(loopback4, port), (std::vector<std::uint16_t>{mappedPort, plainPort}));
}
