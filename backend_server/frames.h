// Frames on a client connection: 4-byte big-endian length (kind + payload),
// kind byte, payload. Assembly and building work on libevent buffers.
#pragma once

#include <stdint.h>

struct evbuffer;

enum frame_kind_t : uint8_t {
    FRAME_DATA = 0,
    FRAME_LOGIN = 1,
    FRAME_ECHO_REQUEST = 4,
    FRAME_ECHO_REPLY = 5,
    FRAME_ERROR = 6,
};

enum {
    FRAME_LEN_SIZE = 4,
    FRAME_HEADER_SIZE = 5,
    // The client's receive buffer holds at most 131071 bytes, so a frame it
    // can take has 4 + length <= 131071.
    FRAME_MAX_OUT_PAYLOAD = 131071 - FRAME_HEADER_SIZE,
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
