/* Built, never linked: the build fails when the copy in vnet_hdr.h differs
 * from the kernel headers of the machine it is built for. */
#include <linux/virtio_net.h>
#include <stddef.h>

#include "vnet_hdr.h"

#define SAME_FIELD(f)                                                                                  \
    _Static_assert(offsetof(struct tun_vnet_hdr_t, f) == offsetof(struct virtio_net_hdr, f) &&        \
                       sizeof(((struct tun_vnet_hdr_t *)0)->f) == sizeof(((struct virtio_net_hdr *)0)->f), \
                   #f)

_Static_assert(sizeof(struct tun_vnet_hdr_t) == sizeof(struct virtio_net_hdr), "size");
SAME_FIELD(flags);
SAME_FIELD(gso_type);
SAME_FIELD(hdr_len);
SAME_FIELD(gso_size);
SAME_FIELD(csum_start);
SAME_FIELD(csum_offset);
_Static_assert(TUN_VNET_F_NEEDS_CSUM == VIRTIO_NET_HDR_F_NEEDS_CSUM, "NEEDS_CSUM");
_Static_assert(TUN_VNET_GSO_NONE == VIRTIO_NET_HDR_GSO_NONE, "GSO_NONE");
_Static_assert(TUN_VNET_GSO_TCPV4 == VIRTIO_NET_HDR_GSO_TCPV4, "GSO_TCPV4");
_Static_assert(TUN_VNET_GSO_UDP == VIRTIO_NET_HDR_GSO_UDP, "GSO_UDP");
_Static_assert(TUN_VNET_GSO_TCPV6 == VIRTIO_NET_HDR_GSO_TCPV6, "GSO_TCPV6");
_Static_assert(TUN_VNET_GSO_ECN == VIRTIO_NET_HDR_GSO_ECN, "GSO_ECN");
