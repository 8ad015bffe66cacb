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
};

extern tun_t tun;

// Where the packets read from the device go (the backend link). Until one is
// installed they are dropped uncounted.
struct tun_sink_t {
    // Asked once per batch, before reading: false leaves the packets in the
    // device and pauses reading until utun_resume_reading.
    bool (*can_take_more)(void *arg);
    // Takes len bytes of whole data frames, one batch, in one call. True when
    // a connection took them, false when they were dropped.
    bool (*send_frames)(void *arg, const uint8_t *frames, size_t len);
    void *arg;  // not owned
};

// Installs the one sink, in place of any before.
void utun_set_sink(tun_sink_t sink);

// Attaches the first free tun0..tun255, non-blocking, and registers its read
// event. name_buf holds at least 16 bytes and receives the name. Descriptor,
// or -1 when all 256 are taken (name_buf then names tun255, which is not
// ours). Ends the process with status 1 when /dev/net/tun cannot be opened.
int32_t utun_open(struct event_base *base, char *name_buf);
// Writes one packet into the device; a failed write loses it silently.
void utun_send(const uint8_t *packet, uint32_t len);
// Reads the device again once the sink can take more; nothing when reading
// was not paused.
void utun_resume_reading(void);
