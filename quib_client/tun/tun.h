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
};

extern tun_t tun;
extern int32_t utun_fd;  // -1 until a device is attached

enum { TUN_READ_BUF_SIZE = 16384 };

// Attaches the first free tun0..tun255 and registers its read event. name_buf
// holds at least 16 bytes and receives the name. Descriptor, or -1 when all
// 256 are taken (name_buf then names tun255, which is not ours). Ends the
// process with status 1 when /dev/net/tun cannot be opened.
int32_t utun_open(struct event_base *base, char *name_buf);
int32_t utun_open_index(char *name_buf, int index);
void tun_read_cb(evutil_socket_t fd, short what, void *arg);
// Hands one packet read from the device to the backend link.
int32_t utun_recv(const uint8_t *packet, int32_t len);
// Writes one packet into the device; a failed write loses it silently.
void utun_send(const uint8_t *packet, uint32_t len);
// Reads the device again after the backend link has drained; nothing when
// reading was not paused.
void utun_resume_reading(void);
// True when another packet is already waiting to be read from the device.
bool utun_more_pending(void);
