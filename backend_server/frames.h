// Frames on a client connection, in the format of frame_format.h. Assembly
// and building work on libevent buffers.
#pragma once

#include <stdint.h>

#include "frame_format.h"

struct evbuffer;

enum {
    // The largest payload the client's receive buffer can take in one frame.
    FRAME_MAX_OUT_PAYLOAD = FRAME_BUF_SIZE - 1 - FRAME_HEADER_SIZE,
};

// Called for each complete frame. Returns 0 to go on with the next frame,
// non-zero to stop; the frame is consumed either way. The buffer stays valid
// across the call: a handler never frees the connection it serves.
typedef int (*frame_handler_t)(void *arg, uint8_t kind, const uint8_t *payload, uint32_t n);

enum frames_rc {
    FRAMES_OK = 0,        // every complete frame delivered; a partial one waits
    FRAMES_STOPPED = 1,   // the handler asked to stop
    FRAMES_TOO_LONG = 2,  // the next frame declares more than max_len; nothing consumed
};

// Delivers and drains the complete frames at the head of `in`, in order.
// A frame of length 0 carries no kind and is skipped. The length field of
// the frame that failed is stored in *bad_len for FRAMES_TOO_LONG.
int frames_take(struct evbuffer *in, uint32_t max_len, frame_handler_t handler, void *arg,
                uint32_t *bad_len);

// Appends one frame to `out`. Returns 0, or -1 if the payload is longer than
// FRAME_MAX_OUT_PAYLOAD or libevent could not take it (nothing is added then).
int frame_add(struct evbuffer *out, uint8_t kind, const void *payload, uint32_t n);
