// The TUN interface: the tunnel's local end.
#pragma once

#include <stdint.h>
#include <event2/util.h>

struct event;
struct event_base;

struct tun_t {
    int32_t fd;
    struct event *read_event;  // owned; lives until the process ends
    struct event_base *base;   // not owned
    bool paused;               // read_event is off while the backend link is full
    char name[16];             // the attached interface, "" before
    // Since start: tx counts the packets read from the device and handed to
    // a backend connection, rx those received from the backend and written
    // into the device; bytes are the packets' own, without frame headers.
    uint64_t tx_packets, tx_bytes;
    uint64_t rx_packets, rx_bytes;
};

extern tun_t tun;
extern int32_t utun_fd;  // -1 until a device is attached

enum { TUN_READ_BUF_SIZE = 16384 };

// What one readiness report of the device reads at most: TUN_BATCH_PACKETS
// packets, or TUN_BATCH_BYTES bytes of frames (the packet that crosses it is
// the last). The batch goes to the link in one send, so a wake-up costs a
// wait, the send and the read that finds the device empty on top of a read
// per packet. A flood of small packets that outruns the client costs 1.13
// system calls a packet with batches of 16, 1.03 with 64 and 1.01 with 256,
// the read itself being the floor: beyond 64 the gain is nothing next to the
// time the admin server and the downward path wait. 64 KiB holds 46 packets
// of the MTU, at which size a larger batch saved no more.
enum { TUN_BATCH_PACKETS = 64, TUN_BATCH_BYTES = 65536 };

// Attaches the first free tun0..tun255, non-blocking, and registers its read
// event. name_buf holds at least 16 bytes and receives the name. Descriptor,
// or -1 when all 256 are taken (name_buf then names tun255, which is not
// ours). Ends the process with status 1 when /dev/net/tun cannot be opened.
int32_t utun_open(struct event_base *base, char *name_buf);
int32_t utun_open_index(char *name_buf, int index);
// Reads the device until it is empty or the batch is full, and sends the
// batch to the backend link.
void tun_read_cb(evutil_socket_t fd, short what, void *arg);
// Takes one packet of len bytes read to frame + FRAME_HEADER_SIZE: dumps it
// and writes the frame's header in front of it.
void utun_recv(uint8_t *frame, uint32_t len);
// Writes one packet into the device; a failed write loses it silently.
void utun_send(const uint8_t *packet, uint32_t len);
// Reads the device again after the backend link has drained; nothing when
// reading was not paused.
void utun_resume_reading(void);
