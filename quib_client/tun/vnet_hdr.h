/* The header in front of every packet read from or written to a TUN device
 * attached with IFF_VNET_HDR: the kernel's struct virtio_net_hdr of
 * <linux/virtio_net.h>, which C++ cannot include (a field is named class).
 * vnet_hdr_check.c holds this copy to the kernel's layout and values. The
 * fields are in host byte order, the only order a 3.4 kernel has. */
#pragma once

#include <stdint.h>

struct tun_vnet_hdr_t {
    uint8_t flags;         /* TUN_VNET_F_* */
    uint8_t gso_type;      /* TUN_VNET_GSO_*, ECN or'ed in */
    uint16_t hdr_len;      /* what lies in the segment's first buffer */
    uint16_t gso_size;     /* payload bytes of each packet cut from it */
    uint16_t csum_start;   /* where the checksummed part begins */
    uint16_t csum_offset;  /* where, from csum_start, the checksum goes */
};

enum {
    TUN_VNET_F_NEEDS_CSUM = 1,
    TUN_VNET_GSO_NONE = 0,
    TUN_VNET_GSO_TCPV4 = 1,
    TUN_VNET_GSO_UDP = 3,
    TUN_VNET_GSO_TCPV6 = 4,
    TUN_VNET_GSO_ECN = 0x80,
};
