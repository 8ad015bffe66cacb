// The wire format between the client and its backend, shared by both ends.
// A frame: 4-byte big-endian length (kind + payload), kind byte, payload.
#pragma once

#include <stdint.h>

enum frame_type_t : uint8_t {
    FRAME_DATA = 0,
    FRAME_LOGIN = 1,
    FRAME_ECHO_REQUEST = 4,
    FRAME_ECHO_REPLY = 5,
    FRAME_ERROR = 6,
};

// The client's receive buffer holds at most FRAME_BUF_SIZE - 1 bytes, so a
// frame it can take has 4 + length below FRAME_BUF_SIZE.
enum { FRAME_HEADER_SIZE = 5, FRAME_BUF_SIZE = 131072 };
