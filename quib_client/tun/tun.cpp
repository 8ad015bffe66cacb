#include "tun/tun.h"
#include "tun/tun_internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <event2/event.h>

#include "config/settings.h"
#include "core/helpers.h"
#include "frame_format.h"
#include "log/log.h"
#include "tun/offload.h"

tun_t tun;
int32_t utun_fd = -1;

// Above this a read packet is logged as an error, and sent all the same.
enum { TUN_PACKET_LIMIT = 15360 };

static bool sink_absent_ready(void *) { return true; }
static bool sink_absent_drop(void *, const uint8_t *, size_t) { return false; }

static tun_sink_t tun_sink = {sink_absent_ready, sink_absent_drop, NULL};

// What the headers of the packets cut from one segment of 64 KiB take up
// beyond it: 49 packets of 1400 bytes add 57 bytes each, frame header
// included; a segment that would need more is dropped.
enum { TUN_OFFLOAD_SPREAD = 16384 };

// A batch of frames, each packet read straight behind the room for its
// header, so that the batch goes to the socket as it lies, copied by nobody.
// Every read is offered TUN_READ_BUF_SIZE bytes, or a whole segment with the
// offload, as the device truncates a packet longer than the read; the last
// read may begin just below TUN_BATCH_BYTES.
static uint8_t tun_batch[TUN_BATCH_BYTES + FRAME_HEADER_SIZE + TUN_OFFLOAD_PACKET_MAX + TUN_OFFLOAD_SPREAD];

// Dotted addresses of the last dumped packet, one pair per direction.
static char from_tun_src[16], from_tun_dst[16];
static char to_tun_src[16], to_tun_dst[16];

int32_t utun_attach(char *name)
{
    int fd = open("/dev/net/tun", O_RDWR);
    if (fd < 0) {
        perror("open /dev/net/tun");
        return UTUN_NO_DEVICE_FILE;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    ifr.ifr_flags = (short)(IFF_TUN | IFF_NO_PI | (tun.offload ? IFF_VNET_HDR : 0));
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    memcpy(name, ifr.ifr_name, IFNAMSIZ);
    name[IFNAMSIZ - 1] = '\0';
    return fd;
}

// Each name refused gets its line on standard error. A name that is taken
// (held by another process, or that of another kind of interface) passes to
// the next one; any other refusal (no CAP_NET_ADMIN, no memory) would be
// the same for every name, so it ends the scan with its reason.
static int32_t attach_first_free(char *name_buf)
{
    for (int index = 0; index <= 255; index++) {
        snprintf(name_buf, 16, "tun%d", index);
        int32_t fd = utun_attach(name_buf);
        if (fd >= 0 || fd == UTUN_NO_DEVICE_FILE)
            return fd;
        int err = errno;
        perror("ioctl TUNSETIFF");
        if (err != EBUSY && err != EINVAL) {
            log_e("Can't attach TUN device '%s': %s\n", name_buf, strerror(err));
            return UTUN_NAME_REFUSED;
        }
    }
    return UTUN_ALL_TAKEN;
}

// A named device is the one the supervisor asked for: any other would be
// set up for nobody, so a refusal ends the search at once.
static int32_t attach_named(const char *wanted, char *name_buf)
{
    snprintf(name_buf, 16, "%s", wanted);
    int32_t fd = utun_attach(name_buf);
    if (fd >= 0 || fd == UTUN_NO_DEVICE_FILE)
        return fd;
    // The kernel's answers for a name it has: busy when another descriptor
    // holds the device, invalid when it is another kind of interface.
    if (errno == EBUSY) {
        log_e("TUN device '%s' is in use by another process.\n", wanted);
        return UTUN_NAME_BUSY;
    }
    if (errno == EINVAL) {
        log_e("Interface '%s' exists and is not a TUN device.\n", wanted);
        return UTUN_NAME_NOT_TUN;
    }
    log_e("Can't attach TUN device '%s': %s\n", wanted, strerror(errno));
    return UTUN_NAME_REFUSED;
}

// The header comes with the attach and stays until the descriptor is
// closed, so a device that refuses the offload is attached once more under
// the same name, plain.
static int32_t offload_or_plain(int32_t fd, const char *name_buf)
{
    if (offload_enable(fd)) {
        log_i("TUN device '%s': TCP segmentation offload on\n", name_buf);
        return fd;
    }
    log_w("The kernel refuses TCP segmentation offload on TUN device '%s' (%s); it runs without.\n", name_buf,
          strerror(errno));
    close(fd);
    tun.offload = false;
    char name[IFNAMSIZ];
    snprintf(name, sizeof(name), "%s", name_buf);
    fd = utun_attach(name);
    if (fd >= 0 || fd == UTUN_NO_DEVICE_FILE)
        return fd;
    log_e("Can't attach TUN device '%s' again without the offload: %s\n", name_buf, strerror(errno));
    return UTUN_NAME_REFUSED;
}

int32_t utun_open(struct event_base *base, const char *wanted, char *name_buf)
{
    utun_fd = -1;
    tun.offload = app_config.device_offload;
    int32_t fd = wanted[0] ? attach_named(wanted, name_buf) : attach_first_free(name_buf);
    if (fd < 0)
        return fd;
    if (tun.offload)
        fd = offload_or_plain(fd, name_buf);
    if (fd < 0)
        return fd;
    // Read until EAGAIN: the loop learns that the device is empty from the
    // read itself, not from a poll per packet.
    if (set_nonblock(fd) < 0)
        log_e("Can't make the TUN device non-blocking\n");
    // A program the client starts (the event script, an ip command) must not
    // keep the device attached after the client has gone.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    utun_fd = fd;
    tun.fd = fd;
    snprintf(tun.name, sizeof(tun.name), "%s", name_buf);
    tun.base = base;
    tun.read_event = event_new(base, fd, EV_READ | EV_PERSIST, tun_read_cb, &tun);
    event_add(tun.read_event, NULL);
    return fd;
}

int utun_set_link(const char *name, int mtu)
{
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        log_e("Can't set up interface '%s': socket: %s\n", name, strerror(errno));
        return -1;
    }
    int rc = 0;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    ifr.ifr_mtu = mtu;
    if (ioctl(sock, SIOCSIFMTU, &ifr) < 0) {
        log_e("Can't set the MTU of '%s' to %d: %s\n", name, mtu, strerror(errno));
        rc = -1;
    }
    if (ioctl(sock, SIOCGIFFLAGS, &ifr) < 0) {
        log_e("Can't read the flags of '%s': %s\n", name, strerror(errno));
        rc = -1;
    } else {
        ifr.ifr_flags = (short)((ifr.ifr_flags | IFF_UP) & ~IFF_MULTICAST);
        if (ioctl(sock, SIOCSIFFLAGS, &ifr) < 0) {
            log_e("Can't bring '%s' up: %s\n", name, strerror(errno));
            rc = -1;
        }
    }
    close(sock);
    if (rc == 0)
        log_i("Interface '%s' up, MTU %d; addresses left to the supervisor\n", name, mtu);
    return rc;
}

// Writes the dotted IPv4 address at p (any alignment) into out[16]; "?" when
// the packet ends before it.
static void format_address(const uint8_t *packet, uint32_t len, uint32_t at, char *out)
{
    if (len < at + 4) {
        strcpy(out, "?");
        return;
    }
    struct in_addr addr;
    memcpy(&addr.s_addr, packet + at, 4);
    snprintf(out, 16, "%s", inet_ntoa(addr));
}

// log.level from which each packet's bytes go to standard output in hex, as
// TRACE lines show; and from which its addresses are formatted for the TRACE
// lines about it, which the logger shows or not by the level itself.
enum { DUMP_HEX_LEVEL = LOG_LEVEL_TRACE, DUMP_ADDRESSES_LEVEL = LOG_LEVEL_DEBUG };

static void dump_packet(const uint8_t *packet, uint32_t len, bool to_tun)
{
    uint32_t level = app_config.log_level;
    if (level >= DUMP_HEX_LEVEL) {
        for (uint32_t i = 0; i < len; i++) {
            if (i != 0 && i % 16 == 0)
                putchar('\n');
            printf("%02x ", packet[i]);
        }
        putchar('\n');
    }
    if (level >= DUMP_ADDRESSES_LEVEL) {
        char *src = to_tun ? to_tun_src : from_tun_src;
        char *dst = to_tun ? to_tun_dst : from_tun_dst;
        format_address(packet, len, 12, src);
        format_address(packet, len, 16, dst);
        if (!to_tun) {
            log_t("from tun packet (%d bytes): %s ----> %s\n", (int)len, src, dst);
            return;
        }
        log_t("to tun packet (%d bytes): %s ----> %s\n", (int)len, src, dst);
        uint32_t word = 0;
        if (len >= 16)
            memcpy(&word, packet + 12, 4);
        log_t("          src: %u\n", word);
    }
}

void utun_set_sink(tun_sink_t sink)
{
    tun_sink = sink;
}

// Reads what the device hands over behind its header into frame +
// FRAME_HEADER_SIZE, and makes it whole packets, each framed, within room
// bytes from frame. The bytes of the frames, with *packets set; 0 when what
// was read is dropped; -1 with errno from the read.
static ssize_t read_offloaded(int fd, uint8_t *frame, uint32_t room, uint32_t *packets)
{
    tun_vnet_hdr_t hdr = {};
    struct iovec iov[2] = {{&hdr, sizeof(hdr)}, {frame + FRAME_HEADER_SIZE, TUN_OFFLOAD_PACKET_MAX}};
    ssize_t n = readv(fd, iov, 2);
    if (n < 0)
        return -1;
    // More than was offered is the length of a packet the device cut short.
    uint32_t len = (uint32_t)n - TUN_VNET_HDR_SIZE;
    uint32_t count = 0;
    if (n >= TUN_VNET_HDR_SIZE && len <= TUN_OFFLOAD_PACKET_MAX)
        count = offload_cut(&hdr, frame + FRAME_HEADER_SIZE, len, FRAME_HEADER_SIZE, room - FRAME_HEADER_SIZE);
    if (count == 0) {
        tun.offload_dropped++;
        log_d("Dropped %ld bytes from the TUN device that can't be made whole packets (GSO type %u, size %u)\n",
              (long)n, (unsigned)hdr.gso_type, (unsigned)hdr.gso_size);
        *packets = 0;
        return 0;
    }
    if (hdr.gso_type == TUN_VNET_GSO_NONE) {
        utun_recv(frame, len);
        *packets = 1;
        return FRAME_HEADER_SIZE + len;
    }
    // Each cut packet's total length is its own.
    uint8_t *at = frame;
    for (uint32_t k = 0; k < count; k++) {
        uint32_t packet_len = (uint32_t)at[FRAME_HEADER_SIZE + 2] << 8 | at[FRAME_HEADER_SIZE + 3];
        utun_recv(at, packet_len);
        at += FRAME_HEADER_SIZE + packet_len;
    }
    *packets = count;
    return at - frame;
}

void tun_read_cb(evutil_socket_t fd, short, void *)
{
    // Left unread, packets wait in the device's queue, which drops the
    // surplus; the sink's owner resumes once it has drained. Checked once
    // per batch, so the sink's queue may pass its bound by one batch.
    if (!tun_sink.can_take_more(tun_sink.arg)) {
        event_del(tun.read_event);
        tun.paused = true;
        log_t("TUN reads paused: the backend link is full\n");
        return;
    }
    uint32_t used = 0;
    uint32_t read_packets = 0;
    for (int reads = 0; reads < TUN_BATCH_PACKETS && used < TUN_BATCH_BYTES; reads++) {
        uint8_t *frame = tun_batch + used;
        uint32_t packets = 1;
        ssize_t n;
        if (tun.offload) {
            n = read_offloaded(fd, frame, (uint32_t)(sizeof(tun_batch) - used), &packets);
        } else {
            n = read(fd, frame + FRAME_HEADER_SIZE, TUN_READ_BUF_SIZE);
            if (n >= 0) {
                utun_recv(frame, (uint32_t)n);
                n += FRAME_HEADER_SIZE;
            }
        }
        if (n < 0) {
            // What stopped this batch is reported again by the loop, if
            // anything: the device stays readable.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                log_e("bad read on utun\n");
            break;
        }
        used += (uint32_t)n;
        read_packets += packets;
    }
    if (used > 0 && tun_sink.send_frames(tun_sink.arg, tun_batch, used)) {
        tun.tx_packets += read_packets;
        tun.tx_bytes += used - read_packets * FRAME_HEADER_SIZE;
    }
}

void utun_recv(uint8_t *frame, uint32_t len)
{
    dump_packet(frame + FRAME_HEADER_SIZE, len, false);
    if (len > TUN_PACKET_LIMIT)
        log_e("tun packet len is too big: %lu\n", (unsigned long)len);
    frame_header_write(frame, FRAME_DATA, len);
}

void utun_send(const uint8_t *packet, uint32_t len)
{
    dump_packet(packet, len, true);
    // A failed or short write loses this one packet; the peer's TCP stream is
    // unaffected, so there is nothing better to do than drop it. With the
    // offload every packet goes whole and checksummed, behind a header that
    // asks nothing of the kernel.
    if (tun.offload) {
        static tun_vnet_hdr_t nothing_to_do;
        struct iovec iov[2] = {{&nothing_to_do, sizeof(nothing_to_do)}, {(void *)packet, len}};
        if (writev(utun_fd, iov, 2) < 0)
            return;
    } else if (write(utun_fd, packet, len) < 0) {
        return;
    }
    tun.rx_packets++;
    tun.rx_bytes += len;
}

void utun_resume_reading(void)
{
    if (!tun.paused)
        return;
    tun.paused = false;
    event_add(tun.read_event, NULL);
    log_t("TUN reads resumed\n");
}
