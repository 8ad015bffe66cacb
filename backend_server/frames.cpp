#include "frames.h"

#include <event2/buffer.h>

int frames_take(struct evbuffer *in, uint32_t max_len, frame_handler_t handler, void *arg,
                uint32_t *bad_len)
{
    for (;;) {
        size_t held = evbuffer_get_length(in);
        uint8_t len_field[FRAME_LEN_SIZE];
        if (held < FRAME_LEN_SIZE)
            return FRAMES_OK;
        evbuffer_copyout(in, len_field, FRAME_LEN_SIZE);
        uint32_t len = len_from_network_bytes(len_field);
        if (len > max_len) {
            *bad_len = len;
            return FRAMES_TOO_LONG;
        }
        size_t whole = FRAME_LEN_SIZE + (size_t)len;
        if (held < whole)
            return FRAMES_OK;
        if (len == 0) {
            evbuffer_drain(in, FRAME_LEN_SIZE);
            continue;
        }
        // Makes the frame contiguous inside the buffer's own storage; at most
        // max_len + 4 bytes are ever moved for this.
        const uint8_t *frame = evbuffer_pullup(in, (ev_ssize_t)whole);
        int stop = handler(arg, frame[FRAME_LEN_SIZE], frame + FRAME_HEADER_SIZE, len - 1);
        evbuffer_drain(in, whole);
        if (stop)
            return FRAMES_STOPPED;
    }
}

int frame_add(struct evbuffer *out, uint8_t kind, const void *payload, uint32_t n)
{
    if (n > FRAME_MAX_OUT_PAYLOAD)
        return -1;
    uint8_t header[FRAME_HEADER_SIZE];
    frame_header_write(header, kind, n);
    // Reserving first keeps header and payload together: the second add
    // cannot fail after the first succeeded.
    if (evbuffer_expand(out, FRAME_HEADER_SIZE + (size_t)n) != 0)
        return -1;
    evbuffer_add(out, header, sizeof(header));
    if (n > 0)
        evbuffer_add(out, payload, n);
    return 0;
}
