#ifndef BRISKO_TRANSPORT_PORTS_H
#define BRISKO_TRANSPORT_PORTS_H
/* The local UDP ports of one process whose sockets are connected to a given
 * remote address and port: the routing engine's own transport flows, which
 * session protection must tell apart from other traffic. Callable from C. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes at most maxPorts local ports (host byte order) of the UDP sockets of
 * process pid that are connected to address:port, in descriptor order, and
 * returns how many it wrote. address holds addressLength (4 or 16) bytes in
 * network order; port is in host order. A 4-byte address also matches an
 * IPv6 socket connected to its IPv4-mapped form. Every failure (bad
 * arguments, a process that is gone or may not be inspected, no memory)
 * gives 0. Re-entrant; keeps no state and no memory after it returns. */
int32_t vpn_transport_ports(int32_t pid, const uint8_t* address, size_t addressLength, uint16_t port,
                            uint16_t* outPorts, int32_t maxPorts);

#ifdef __cplusplus
}
#endif

#endif
