#include "tun/offload.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The checksum as RFC 1071 writes it: big-endian 16-bit words, a zero byte
// after an odd end, the carry folded back after each word.
uint16_t reference_checksum(const std::vector<uint8_t> &bytes)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < bytes.size(); i += 2) {
        sum += (uint32_t)bytes[i] << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return (uint16_t)~sum;
}

uint32_t be(const uint8_t *p, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; i++)
        v = v << 8 | p[i];
    return v;
}

// offload_sum against the reference, from every alignment, for lengths
// around the word and block sizes, carried on from an earlier sum.
TEST(OffloadSum, MatchesTheReferenceAtEveryAlignment)
{
    std::mt19937 rng(7);
    std::vector<uint8_t> area(70000 + 8);
    for (uint8_t &b : area)
        b = (uint8_t)rng();
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 70; n++)
        lengths.push_back(n);
    lengths.push_back(1399);
    lengths.push_back(70000);
    for (size_t align = 0; align < 8; align++) {
        for (size_t n : lengths) {
            const uint8_t *p = area.data() + align;
            std::vector<uint8_t> bytes(p, p + n);
            uint16_t got = (uint16_t)~offload_sum(p, n, 0);
            uint16_t want = reference_checksum(bytes);
            // Stored in memory order, read as a big-endian number.
            uint8_t stored[2];
            memcpy(stored, &got, 2);
            ASSERT_EQ(be(stored, 2), want) << "align " << align << " length " << n;
        }
    }
    // A sum of an even head carried into the tail's is the sum of the whole.
    std::vector<uint8_t> whole(area.begin() + 1, area.begin() + 1 + 1001);
    uint16_t head = offload_sum(area.data() + 1, 12, 0);
    uint16_t chained = (uint16_t)~offload_sum(area.data() + 13, 989, head);
    uint8_t stored[2];
    memcpy(stored, &chained, 2);
    EXPECT_EQ(be(stored, 2), reference_checksum(whole));
}

enum { FIN = 0x01, PSH = 0x08, ACK = 0x10, URG = 0x20, CWR = 0x80 };

struct SegmentSpec {
    uint32_t ip_options;   // bytes, a multiple of 4
    uint32_t tcp_options;  // bytes, a multiple of 4
    uint32_t payload;
    uint32_t seq;
    uint8_t flags;
};

const uint8_t src_addr[4] = {10, 8, 3, 7};
const uint8_t dst_addr[4] = {10, 8, 3, 254};

// One segment as the kernel hands it over: the headers of its first
// packet, the whole payload behind them, and checksum fields that hold
// anything but the checksum.
std::vector<uint8_t> make_segment(const SegmentSpec &s)
{
    uint32_t ihl = 20 + s.ip_options, thl = 20 + s.tcp_options;
    std::vector<uint8_t> p(ihl + thl + s.payload);
    uint32_t total = (uint32_t)p.size();
    uint8_t ip[20] = {(uint8_t)(0x40 | ihl / 4), 0, (uint8_t)(total >> 8), (uint8_t)total, 0xff, 0xfe, 0x40, 0,
                      64, 6, 0xde, 0xad};
    memcpy(ip + 12, src_addr, 4);
    memcpy(ip + 16, dst_addr, 4);
    memcpy(p.data(), ip, 20);
    for (uint32_t i = 0; i < s.ip_options; i++)
        p[20 + i] = i + 1 < s.ip_options ? 1 : 0;  // NOPs, then the end of the list
    uint8_t tcp[20] = {0x9c, 0x40, 0x14, 0x51, (uint8_t)(s.seq >> 24), (uint8_t)(s.seq >> 16),
                       (uint8_t)(s.seq >> 8), (uint8_t)s.seq, 1, 2, 3, 4, (uint8_t)(thl / 4 << 4), s.flags,
                       0x01, 0xf5, 0xbe, 0xef, 0, 0};
    memcpy(p.data() + ihl, tcp, 20);
    for (uint32_t i = 0; i < s.tcp_options; i++)
        p[ihl + 20 + i] = (uint8_t)(i < 2 ? 1 : 0x30 + i);
    for (uint32_t i = 0; i < s.payload; i++)
        p[ihl + thl + i] = (uint8_t)(i * 131 + i / 251);
    return p;
}

tun_vnet_hdr_t gso_header(uint16_t mss, uint8_t type = TUN_VNET_GSO_TCPV4)
{
    tun_vnet_hdr_t h = {};
    h.flags = TUN_VNET_F_NEEDS_CSUM;
    h.gso_type = type;
    h.hdr_len = 66;
    h.gso_size = mss;
    h.csum_start = 20;
    h.csum_offset = 16;
    return h;
}

enum { GAP = 5 };

// Where the packet under test lies: GAP bytes in, an odd address.
struct Area {
    explicit Area(const std::vector<uint8_t> &packet, size_t room = 200000) : bytes(GAP + room, 0xaa)
    {
        memcpy(bytes.data() + GAP, packet.data(), packet.size());
    }
    uint8_t *packet() { return bytes.data() + GAP; }
    std::vector<uint8_t> bytes;
};

// Each cut packet field by field: what the segment said, what its place in
// the stream makes it, checksums recomputed here from the bytes alone.
TEST(OffloadCut, SegmentsBecomeThePacketsTheKernelWouldSend)
{
    const struct {
        const char *what;
        SegmentSpec spec;
        uint16_t mss;
        std::vector<uint8_t> flags;  // of each packet, in order
    } cases[] = {
        {"one byte of payload", {0, 12, 1, 1000, ACK | PSH}, 1348, {ACK | PSH}},
        {"exactly one packet's size", {0, 12, 1348, 1000, ACK | PSH}, 1348, {ACK | PSH}},
        {"exactly two packets", {0, 12, 2696, 1000, ACK}, 1348, {ACK, ACK}},
        {"a remainder", {0, 12, 5000, 77, ACK}, 1348, {ACK, ACK, ACK, ACK}},
        {"FIN and PSH on the last only", {0, 12, 4000, 5, ACK | PSH | FIN}, 1348, {ACK, ACK, ACK | PSH | FIN}},
        {"CWR on the first only", {0, 12, 4000, 5, ACK | CWR | PSH}, 1348, {ACK | CWR, ACK, ACK | PSH}},
        {"sequence numbers past 2^32", {0, 12, 3001, 0xfffffc00u, ACK}, 1000, {ACK, ACK, ACK, ACK}},
        {"odd size, no TCP options", {0, 0, 2999, 9, ACK}, 1001, {ACK, ACK, ACK}},
        {"IP options, copied into each", {4, 12, 2500, 9, ACK}, 1200, {ACK, ACK, ACK}},
        {"a segment of 64 KiB", {0, 12, 65536 - 52, 123456, ACK | PSH}, 1348, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> segment = make_segment(c.spec);
        uint32_t ihl = 20 + c.spec.ip_options, hl = ihl + 20 + c.spec.tcp_options;
        Area area(segment);
        tun_vnet_hdr_t h = gso_header(c.mss);
        uint32_t count = offload_cut(&h, area.packet(), (uint32_t)segment.size(), GAP, 200000);
        uint32_t want_count = (c.spec.payload + c.mss - 1) / c.mss;
        ASSERT_EQ(count, want_count);
        if (!c.flags.empty()) {
            ASSERT_EQ(c.flags.size(), want_count);
        }

        std::vector<uint8_t> stream;
        const uint8_t *at = area.packet();
        for (uint32_t k = 0; k < count; k++) {
            SCOPED_TRACE("packet " + std::to_string(k));
            uint32_t seg = k + 1 < count ? c.mss : c.spec.payload - k * c.mss;
            uint32_t len = hl + seg;
            std::vector<uint8_t> p(at, at + len);
            EXPECT_EQ(be(&p[2], 2), len);
            EXPECT_EQ(be(&p[4], 2), (0xfffeu + k) & 0xffff);  // the identification goes on past 0xffff
            // Everything else of the IP header as in the segment.
            EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 2),
                      std::vector<uint8_t>(segment.begin(), segment.begin() + 2));
            EXPECT_EQ(std::vector<uint8_t>(p.begin() + 6, p.begin() + 10),
                      std::vector<uint8_t>(segment.begin() + 6, segment.begin() + 10));
            EXPECT_EQ(std::vector<uint8_t>(p.begin() + 12, p.begin() + ihl),
                      std::vector<uint8_t>(segment.begin() + 12, segment.begin() + ihl));
            std::vector<uint8_t> ip(p.begin(), p.begin() + ihl);
            uint32_t ip_check = be(&ip[10], 2);
            ip[10] = ip[11] = 0;
            EXPECT_EQ(ip_check, reference_checksum(ip));

            const uint8_t *tcp = &p[ihl];
            const uint8_t *orig_tcp = &segment[ihl];
            EXPECT_EQ(be(tcp, 4), be(orig_tcp, 4));  // the ports
            EXPECT_EQ(be(tcp + 4, 4), (uint32_t)((uint64_t)c.spec.seq + (uint64_t)k * c.mss));
            EXPECT_EQ(be(tcp + 8, 4), be(orig_tcp + 8, 4));  // the acknowledgement
            EXPECT_EQ(tcp[12], orig_tcp[12]);
            if (!c.flags.empty()) {
                EXPECT_EQ(tcp[13], c.flags[k]);
            }
            EXPECT_EQ(be(tcp + 14, 2), be(orig_tcp + 14, 2));  // the window
            EXPECT_EQ(std::vector<uint8_t>(tcp + 18, tcp + (hl - ihl)),
                      std::vector<uint8_t>(orig_tcp + 18, orig_tcp + (hl - ihl)));
            std::vector<uint8_t> pseudo(src_addr, src_addr + 4);
            pseudo.insert(pseudo.end(), dst_addr, dst_addr + 4);
            uint32_t tcp_len = len - ihl;
            pseudo.insert(pseudo.end(), {0, 6, (uint8_t)(tcp_len >> 8), (uint8_t)tcp_len});
            pseudo.insert(pseudo.end(), tcp, tcp + tcp_len);
            uint32_t tcp_check = be(&pseudo[12 + 16], 2);
            pseudo[12 + 16] = pseudo[12 + 17] = 0;
            EXPECT_EQ(tcp_check, reference_checksum(pseudo));

            stream.insert(stream.end(), at + hl, at + len);
            at += len;
            if (k + 1 < count)
                at += GAP;  // left for the caller's frame header
        }
        EXPECT_EQ(stream, std::vector<uint8_t>(segment.begin() + hl, segment.end()));
        EXPECT_EQ(*at, 0xaa);  // nothing written past the last
    }
}

// What cannot be made whole packets is refused, never half cut: the bytes
// within reach stay as they were.
TEST(OffloadCut, WhatItCannotCutIsRefused)
{
    SegmentSpec spec = {0, 12, 3000, 1, ACK};
    std::vector<uint8_t> good = make_segment(spec);
    auto with = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> p = good;
        p[at] = value;
        return p;
    };
    const struct {
        const char *what;
        tun_vnet_hdr_t h;
        std::vector<uint8_t> packet;
        uint32_t room;
    } cases[] = {
        {"UDP segments, never asked for", gso_header(1000, TUN_VNET_GSO_UDP), good, 200000},
        {"TCP/IPv6 segments, never asked for", gso_header(1000, TUN_VNET_GSO_TCPV6), good, 200000},
        {"the ECN bit, never asked for",
         gso_header(1000, TUN_VNET_GSO_TCPV4 | TUN_VNET_GSO_ECN), good, 200000},
        {"no segment size", gso_header(0), good, 200000},
        {"not IPv4", gso_header(1000), with(0, 0x65), 200000},
        {"an IPv4 header shorter than 20 bytes", gso_header(1000), with(0, 0x44), 200000},
        {"not TCP", gso_header(1000), with(9, 17), 200000},
        {"a fragment", gso_header(1000), with(6, 0x20), 200000},
        {"a TCP header shorter than 20 bytes", gso_header(1000), with(20 + 12, 0x40), 200000},
        {"headers longer than the packet", gso_header(1000), std::vector<uint8_t>(good.begin(), good.begin() + 44),
         200000},
        {"no room for the packets", gso_header(1000), good, 3000 + 2 * (GAP + 52) + 52 - 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Area area(c.packet);
        std::vector<uint8_t> before = area.bytes;
        EXPECT_EQ(offload_cut(&c.h, area.packet(), (uint32_t)c.packet.size(), GAP, c.room), 0u);
        EXPECT_EQ(area.bytes, before);
    }
    // Just room enough is enough.
    Area area(good);
    tun_vnet_hdr_t h = gso_header(1000);
    EXPECT_EQ(offload_cut(&h, area.packet(), (uint32_t)good.size(), GAP, 3000 + 2 * (GAP + 52) + 52), 3u);
}

// A packet that only lacks its checksum: the field holds the pseudo-header's
// sum, as the kernel leaves it, and the whole checksum is put in its place.
TEST(OffloadCut, ChecksumCompletedWhereTheHeaderSays)
{
    // A UDP datagram of odd length (the checksum at 6 into its header) and
    // a TCP packet (at 16).
    for (uint16_t offset : {6, 16}) {
        SCOPED_TRACE(offset);
        std::vector<uint8_t> p = make_segment({0, 0, 333, 1, ACK | PSH});
        uint32_t l4_len = (uint32_t)p.size() - 20;
        if (offset == 6) {
            p[9] = 17;
            p[20 + 4] = (uint8_t)(l4_len >> 8);
            p[20 + 5] = (uint8_t)l4_len;
        }
        std::vector<uint8_t> pseudo(src_addr, src_addr + 4);
        pseudo.insert(pseudo.end(), dst_addr, dst_addr + 4);
        pseudo.insert(pseudo.end(), {0, p[9], (uint8_t)(l4_len >> 8), (uint8_t)l4_len});
        uint16_t pseudo_sum = (uint16_t)~reference_checksum(pseudo);
        p[20 + offset] = (uint8_t)(pseudo_sum >> 8);
        p[20 + offset + 1] = (uint8_t)pseudo_sum;

        std::vector<uint8_t> want = p;
        std::vector<uint8_t> whole = pseudo;
        whole.insert(whole.end(), p.begin() + 20, p.end());
        whole[12 + offset] = whole[12 + offset + 1] = 0;
        uint16_t check = reference_checksum(whole);
        want[20 + offset] = (uint8_t)(check >> 8);
        want[20 + offset + 1] = (uint8_t)check;

        Area area(p);
        tun_vnet_hdr_t h = {};
        h.flags = TUN_VNET_F_NEEDS_CSUM;
        h.csum_start = 20;
        h.csum_offset = offset;
        EXPECT_EQ(offload_cut(&h, area.packet(), (uint32_t)p.size(), GAP, 200000), 1u);
        EXPECT_EQ(std::vector<uint8_t>(area.packet(), area.packet() + p.size()), want);

        // A place beyond the packet is refused; without the flag nothing
        // is touched.
        Area beyond(p);
        h.csum_offset = (uint16_t)(p.size() - 20 - 1);
        EXPECT_EQ(offload_cut(&h, beyond.packet(), (uint32_t)p.size(), GAP, 200000), 0u);
        h.csum_start = (uint16_t)(p.size() + 1);
        h.csum_offset = 0;
        EXPECT_EQ(offload_cut(&h, beyond.packet(), (uint32_t)p.size(), GAP, 200000), 0u);
        h.flags = 0;
        EXPECT_EQ(offload_cut(&h, beyond.packet(), (uint32_t)p.size(), GAP, 200000), 1u);
        EXPECT_EQ(std::vector<uint8_t>(beyond.packet(), beyond.packet() + p.size()), p);
    }
}

}  // namespace
