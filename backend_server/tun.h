// The server's TUN interface and the little it reads of an IPv4 header.
#pragma once

#include <stdint.h>

// Opens /dev/net/tun as a non-blocking TUN device without packet info.
// name: the wanted name or "" for the kernel's choice; receives the name
// (at least 16 bytes). Returns the descriptor or -1 (logged).
int tun_open(char *name);

// Brings the interface up with the MTU and gives it host .254 of the /24
// network (host byte order, A.B.C.0), which also routes the /24 into it.
// Returns 0, or -1 when an ip command failed (logged).
int tun_configure(const char *name, uint32_t network, int mtu);

// Stores the destination of an IPv4 packet (host byte order) and returns 0,
// or returns -1 when the bytes are not a whole IPv4 header.
int ipv4_destination(const uint8_t *packet, uint32_t n, uint32_t *dst);

// True when the IPv4 header checksum of the packet holds, and, for an
// unfragmented TCP or UDP packet, the checksum of its TCP segment or UDP
// datagram (a UDP checksum of 0 is none). The packet is a whole IPv4 header
// (see ipv4_destination).
bool ipv4_checksums_ok(const uint8_t *packet, uint32_t n);
