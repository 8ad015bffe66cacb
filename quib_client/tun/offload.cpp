#include "tun/offload.h"

#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>

bool offload_enable(int fd)
{
    // A kernel that knows nothing of the header would take the flag in
    // silence and then hand over segments without one.
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    if (ioctl(fd, TUNGETIFF, &ifr) < 0 || !(ifr.ifr_flags & IFF_VNET_HDR))
        return false;
    return ioctl(fd, TUNSETOFFLOAD, (unsigned long)(TUN_F_CSUM | TUN_F_TSO4)) == 0;
}

typedef uint32_t __attribute__((may_alias)) aliased_u32;

uint16_t offload_sum(const uint8_t *p, size_t n, uint16_t sum)
{
    // Words are summed as they lie in memory, which gives the checksum in
    // memory order on either byte order. From an odd address the words are
    // shifted by a byte, which swaps the bytes of the folded sum; the ARM
    // core loads whole words only from aligned addresses.
    uint64_t acc = 0;
    bool odd = ((uintptr_t)p & 1) != 0;
    if (odd && n > 0) {
        uint16_t w = 0;
        memcpy((uint8_t *)&w + 1, p, 1);
        acc += w;
        p++;
        n--;
    }
    if (((uintptr_t)p & 2) != 0 && n >= 2) {
        uint16_t w;
        memcpy(&w, p, 2);
        acc += w;
        p += 2;
        n -= 2;
    }
    const aliased_u32 *words = (const aliased_u32 *)p;
    uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    for (; n >= 16; n -= 16, words += 4) {
        a0 += words[0];
        a1 += words[1];
        a2 += words[2];
        a3 += words[3];
    }
    for (; n >= 4; n -= 4, words++)
        a0 += words[0];
    p = (const uint8_t *)words;
    if (n >= 2) {
        uint16_t w;
        memcpy(&w, p, 2);
        a0 += w;
        p += 2;
        n -= 2;
    }
    if (n > 0) {
        uint16_t w = 0;
        memcpy(&w, p, 1);
        a0 += w;
    }
    acc += a0 + a1 + a2 + a3;
    while (acc >> 16)
        acc = (acc & 0xffff) + (acc >> 16);
    if (odd)
        acc = ((acc & 0xff) << 8) | (acc >> 8);
    acc += sum;
    acc = (acc & 0xffff) + (acc >> 16);
    return (uint16_t)acc;
}

static uint16_t get16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

static uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static void put16(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

static void put32(uint8_t *p, uint32_t v)
{
    put16(p, v >> 16);
    put16(p + 2, v);
}

static void store_sum(uint8_t *at, uint16_t sum)
{
    uint16_t check = (uint16_t)~sum;
    memcpy(at, &check, 2);
}

enum { TCP_FIN = 0x01, TCP_PSH = 0x08, TCP_CWR = 0x80 };

// The IPv4 header of ihl bytes and the TCP header of thl bytes at p are
// the segment's; seg bytes of payload follow them.
static void finish_packet(uint8_t *p, uint32_t ihl, uint32_t thl, uint32_t seg, uint16_t id, uint32_t seq,
                          bool first, bool last)
{
    uint32_t tcp_len = thl + seg;
    put16(p + 2, ihl + tcp_len);
    put16(p + 4, id);
    p[10] = p[11] = 0;
    store_sum(p + 10, offload_sum(p, ihl, 0));

    uint8_t *tcp = p + ihl;
    put32(tcp + 4, seq);
    // As the kernel cuts: FIN and PSH end the segment, CWR answers once.
    if (!last)
        tcp[13] &= (uint8_t) ~(TCP_FIN | TCP_PSH);
    if (!first)
        tcp[13] &= (uint8_t)~TCP_CWR;
    tcp[16] = tcp[17] = 0;
    uint8_t pseudo[12];
    memcpy(pseudo, p + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = IPPROTO_TCP;
    put16(pseudo + 10, tcp_len);
    store_sum(tcp + 16, offload_sum(tcp, tcp_len, offload_sum(pseudo, sizeof(pseudo), 0)));
}

// A packet that only lacks its checksum: the field holds the sum of the
// pseudo-header, and the sum from csum_start to the end completes it.
static uint32_t complete_checksum(const tun_vnet_hdr_t *hdr, uint8_t *packet, uint32_t len)
{
    if (!(hdr->flags & TUN_VNET_F_NEEDS_CSUM))
        return 1;
    uint32_t start = hdr->csum_start, offset = hdr->csum_offset;
    if (start > len || offset + 2 > len - start)
        return 0;
    store_sum(packet + start + offset, offload_sum(packet + start, len - start, 0));
    return 1;
}

uint32_t offload_cut(const tun_vnet_hdr_t *hdr, uint8_t *packet, uint32_t len, uint32_t gap,
                     uint32_t room)
{
    if (hdr->gso_type == TUN_VNET_GSO_NONE)
        return complete_checksum(hdr, packet, len);
    // Only TCP/IPv4 was asked for; with the ECN bit the kernel's own cut
    // would differ, and it cuts those itself for a device that has not
    // said it can.
    if (hdr->gso_type != TUN_VNET_GSO_TCPV4 || hdr->gso_size == 0 || len < 40)
        return 0;
    uint32_t ihl = (uint32_t)(packet[0] & 0x0f) * 4;
    if (packet[0] >> 4 != 4 || ihl < 20 || packet[9] != IPPROTO_TCP || (get16(packet + 6) & 0x3fff) != 0)
        return 0;
    if (len < ihl + 20)
        return 0;
    uint32_t thl = (uint32_t)(packet[ihl + 12] >> 4) * 4;
    uint32_t hl = ihl + thl;
    if (thl < 20 || len < hl)
        return 0;
    // The header's length is taken from the headers themselves: the
    // kernel's hdr_len counts what lies in the segment's first buffer,
    // which may be more.
    uint32_t mss = hdr->gso_size;
    uint32_t payload = len - hl;
    uint32_t count = payload == 0 ? 1 : (payload + mss - 1) / mss;
    uint32_t last_seg = payload - (count - 1) * mss;
    uint64_t stride = (uint64_t)gap + hl + mss;
    if ((count - 1) * stride + hl + last_seg > room)
        return 0;

    uint16_t id = get16(packet + 4);
    uint32_t seq = get32(packet + ihl + 4);
    // From the last packet back to the first: each moves up, past the
    // payload of those before it, which is still to be read, and the
    // first packet's headers are the pattern of all until the end.
    for (uint32_t k = count - 1; k > 0; k--) {
        uint8_t *dst = packet + k * stride;
        uint32_t seg = k == count - 1 ? last_seg : mss;
        memmove(dst + hl, packet + hl + k * mss, seg);
        memcpy(dst, packet, hl);
        finish_packet(dst, ihl, thl, seg, (uint16_t)(id + k), seq + k * mss, false, k == count - 1);
    }
    finish_packet(packet, ihl, thl, count == 1 ? last_seg : mss, id, seq, true, count == 1);
    return count;
}
