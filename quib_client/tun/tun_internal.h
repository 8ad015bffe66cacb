// The TUN device's read path and descriptor, for its own tests and those of
// the backend link; the rest of the client uses only tun.h.
#pragma once

#include <stdint.h>

#include <event2/util.h>

#include "tun/tun.h"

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

// Opens /dev/net/tun and attaches the device named in name (16 bytes, which
// receive the kernel's name for it). Descriptor, or -1 with errno set by the
// attach, or UTUN_NO_DEVICE_FILE.
int32_t utun_attach(char *name);
// Reads the device until it is empty or the batch is full, and hands the
// batch to the sink.
void tun_read_cb(evutil_socket_t fd, short what, void *arg);
// Takes one packet of len bytes read to frame + FRAME_HEADER_SIZE: dumps it
// and writes the frame's header in front of it.
void utun_recv(uint8_t *frame, uint32_t len);
