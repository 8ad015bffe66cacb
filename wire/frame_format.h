// The frame format between the client and its backend, defined once for the
// client, the reference backend and the benchmark.
//
// A frame, the same in both directions: a 4-byte big-endian length, which
// counts the kind byte and the payload but not itself; the kind byte; the
// payload. Frames follow one another with nothing between them.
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
// frame it can take has FRAME_LEN_SIZE + length below FRAME_BUF_SIZE.
enum { FRAME_LEN_SIZE = 4, FRAME_HEADER_SIZE = FRAME_LEN_SIZE + 1, FRAME_BUF_SIZE = 131072 };

// The length field at p, which may lie at any address.
inline uint32_t len_from_network_bytes(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// Stores value as a length field at p, which may lie at any address.
inline void len_to_network_bytes(uint32_t value, uint8_t *p)
{
    p[0] = (uint8_t)(value >> 24);
    p[1] = (uint8_t)(value >> 16);
    p[2] = (uint8_t)(value >> 8);
    p[3] = (uint8_t)value;
}

// Writes the FRAME_HEADER_SIZE bytes that go in front of a payload of
// payload_len bytes: the length field (payload_len + 1) and the kind.
inline void frame_header_write(uint8_t *header, uint8_t kind, uint32_t payload_len)
{
    len_to_network_bytes(payload_len + 1, header);
    header[FRAME_LEN_SIZE] = kind;
}
