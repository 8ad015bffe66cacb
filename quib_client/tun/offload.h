// TCP segmentation offload of the TUN device: the kernel hands the reader
// TCP/IPv4 segments of up to 64 KiB behind a virtio_net_hdr, and they are
// cut here into the packets the kernel would have sent. For tun/ and its
// tests only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tun/vnet_hdr.h"

// Every read and write of a device opened with IFF_VNET_HDR begins with one.
enum { TUN_VNET_HDR_SIZE = sizeof(tun_vnet_hdr_t) };

// The largest packet behind the header: a GSO segment is at most 64 KiB.
enum { TUN_OFFLOAD_PACKET_MAX = 65536 };

// Asks the device for unchecksummed packets and TCP/IPv4 segments. False
// when the kernel refuses, or the device was not attached with the header.
bool offload_enable(int fd);

// Makes what the device handed over (hdr and the packet of len bytes at
// packet) into whole packets in place. Packet k > 0 begins gap bytes after
// the end of packet k - 1, so that gap bytes before each stay free, the
// first one's before packet; nothing may go beyond packet + room. Each
// packet's IPv4 total length is its length. The number of packets, 0 when
// the packet cannot be made whole here and is to be dropped.
uint32_t offload_cut(const tun_vnet_hdr_t *hdr, uint8_t *packet, uint32_t len, uint32_t gap,
                     uint32_t room);

// The Internet checksum (ones' complement sum of 16-bit words) of n bytes at
// any alignment, plus sum (an earlier result of this, or 0), not inverted
// and in the byte order of memory as loaded: store it with memcpy.
uint16_t offload_sum(const uint8_t *p, size_t n, uint16_t sum);
