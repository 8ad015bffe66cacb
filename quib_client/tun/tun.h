// The TUN interface: the tunnel's local end.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct event;
struct event_base;

struct tun_t {
    int32_t fd;
    struct event *read_event;  // owned; lives until the process ends
    struct event_base *base;   // not owned
    bool paused;               // read_event is off while the sink can take no more
    char name[16];             // the attached interface, "" before
    // Since start: tx counts the packets read from the device and taken by
    // the sink's connection, rx those written into the device; bytes are the
    // packets' own, without frame headers.
    uint64_t tx_packets, tx_bytes;
    uint64_t rx_packets, rx_bytes;
    // The device hands over TCP segments of up to 64 KiB, cut here into
    // packets; every read and write carries the kernel's virtio_net_hdr.
    bool offload;
    // Read from the device but not sent: what could not be cut into whole
    // packets (a kind of segment never asked for, headers that do not hold).
    uint64_t offload_dropped;
};

extern tun_t tun;

// Where the packets read from the device go (the backend link). Until one is
// installed they are dropped uncounted.
struct tun_sink_t {
    // Asked once per batch, before reading: false leaves the packets in the
    // device and pauses reading until utun_resume_reading.
    bool (*can_take_more)(void *arg);
    // Takes len bytes of whole data frames, one batch, in one call. True when
    // a connection took them, false when they were dropped. frames is the
    // device's read buffer and lives only until the call returns: the next
    // batch is read into it. A sink that keeps the bytes copies them.
    bool (*send_frames)(void *arg, const uint8_t *frames, size_t len);
    void *arg;  // not owned
};

// Installs the one sink, in place of any before.
void utun_set_sink(tun_sink_t sink);

// Why utun_open attached nothing (-1 is a refused attach inside tun/).
enum utun_open_rc {
    UTUN_NO_DEVICE_FILE = -2,  // /dev/net/tun cannot be opened (said on stderr)
    UTUN_ALL_TAKEN = -3,       // every one of tun0..tun255 is held by another process
    UTUN_NAME_BUSY = -4,       // the named device is held by another process (logged)
    UTUN_NAME_NOT_TUN = -5,    // the name belongs to an interface that is no TUN device (logged)
    UTUN_NAME_REFUSED = -6,    // the kernel refused a name for another reason (logged)
};

// Attaches the TUN device named wanted, made if there is none, or with
// wanted "" the first free tun0..tun255; non-blocking, with its read event
// registered. name_buf holds at least 16 bytes and receives the name. With
// device.offload, TCP segmentation offload is asked for; a kernel that
// refuses it gives one WARNING and the device without it.
// Descriptor, or one of utun_open_rc.
int32_t utun_open(struct event_base *base, const char *wanted, char *name_buf);
// Sets the interface's link as the client's ip command does, without the
// command: up, multicast off, the MTU. Each step that fails is logged and
// passed over. 0 when every one took.
int utun_set_link(const char *name, int mtu);
// Writes one packet into the device; a failed write loses it silently.
void utun_send(const uint8_t *packet, uint32_t len);
// Reads the device again once the sink can take more; nothing when reading
// was not paused.
void utun_resume_reading(void);
