// Arbitrary headers and packets from the device, cut into an area of
// arbitrary room: nothing is read or written outside it, and whatever the
// cutter accepts comes out as whole IPv4 packets whose total lengths add up
// within the room and whose header checksums hold.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "tun/offload.h"

enum { GAP = 5 };

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The header, two bytes of room beyond the packet, then the packet.
    if (size < sizeof(tun_vnet_hdr_t) + 2)
        return 0;
    tun_vnet_hdr_t hdr;
    memcpy(&hdr, data, sizeof(hdr));
    uint32_t extra = (uint32_t)data[sizeof(hdr)] << 8 | data[sizeof(hdr) + 1];
    const uint8_t *packet = data + sizeof(hdr) + 2;
    uint32_t len = (uint32_t)(size - sizeof(hdr) - 2);
    uint32_t room = len + extra * 8;
    // Exactly room bytes on the heap, so that the sanitizer sees a step
    // past them.
    std::vector<uint8_t> area(GAP + room);
    memcpy(area.data() + GAP, packet, len);
    uint8_t *at = area.data() + GAP;
    uint32_t count = offload_cut(&hdr, at, len, GAP, room);
    if (count == 0 || hdr.gso_type == TUN_VNET_GSO_NONE)
        return 0;
    uint64_t end = 0;
    for (uint32_t k = 0; k < count; k++) {
        uint32_t total = (uint32_t)at[2] << 8 | at[3];
        uint32_t ihl = (uint32_t)(at[0] & 0x0f) * 4;
        end += total;
        if (total < ihl + 20 || end > room || offload_sum(at, ihl, 0) != 0xffff)
            abort();
        at += total;
        end += GAP;
        if (k + 1 < count)
            at += GAP;
    }
    return 0;
}
