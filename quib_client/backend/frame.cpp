// Frames on the backend connection: building outgoing frames, reassembling
// incoming ones, and acting on each by its kind.
#include "backend/backend.h"
#include "backend/backend_internal.h"

#include <string.h>

#include "log/log.h"
#include "tun/tun.h"

enum { SEND_LIMIT = 1048576 };

// Outgoing frames are assembled here; the socket or the connection's queue
// takes its own copy, so the area is free again as soon as a send returns. Large
// enough for any payload a caller produces (an echo reply is at most one
// received frame).
static uint8_t send_area[FRAME_HEADER_SIZE + FRAME_BUF_SIZE];

int32_t backend_send_payload(client_t *client, uint8_t kind, const uint8_t *payload, uint32_t n)
{
    if (n > SEND_LIMIT)
        log_e("len is too big! %lu\n", (unsigned long)n);
    if (!client->bev)
        return 0;
    // Every caller's payload fits: a login is formatted in 4096 bytes, and an
    // echo reply is at most one received frame. One that did not would be
    // refused rather than overrun the area.
    if (n > sizeof(send_area) - FRAME_HEADER_SIZE)
        return 0;
    frame_header_write(send_area, kind, n);
    memcpy(send_area + FRAME_HEADER_SIZE, payload, n);
    backend_send_frames(client, send_area, FRAME_HEADER_SIZE + n);
    return 0;
}

// Delivers every complete frame held in buf. false when a handler reset the
// buffer or the stream declared a frame that can never fit.
static bool deliver_frames(frame_buf_t *buf)
{
    uint32_t pos = 0;
    while (buf->offset - pos >= FRAME_LEN_SIZE) {
        uint64_t frame_len = FRAME_LEN_SIZE + (uint64_t)len_from_network_bytes(buf->data + pos);
        if (frame_len > FRAME_BUF_SIZE - 1) {
            // The stream can never get back in step: drop the connection.
            // The board's long is 32 bits wide, too narrow for the sum.
            log_e("buf->offset + len is too big %llu!!!\n", (unsigned long long)frame_len);
            if (buf->frame_error_cb)
                buf->frame_error_cb(buf->frame_cb_arg);
            return false;
        }
        if (buf->offset - pos < frame_len)
            break;
        buf->frame_cb(buf->data + pos + FRAME_LEN_SIZE, (uint32_t)(frame_len - FRAME_LEN_SIZE), buf->frame_cb_arg);
        if (buf->was_reset)
            return false;
        pos += (uint32_t)frame_len;
    }
    // One move per append, not per frame: the next frame starts at data[0].
    if (pos > 0) {
        memmove(buf->data, buf->data + pos, buf->offset - pos);
        buf->offset -= pos;
    }
    return true;
}

void put_data_from_network(frame_buf_t *buf, const uint8_t *bytes, uint32_t n)
{
    if (!buf) {
        log_e("buf is NULL");
        return;
    }
    // Take in what fits, deliver what completes, repeat: a well-formed stream
    // never loses a byte whatever the chunk sizes. Delivery always frees room,
    // since a frame that fits completes before the buffer is full.
    while (n > 0) {
        uint32_t take = FRAME_BUF_SIZE - 1 - buf->offset;
        if (take > n)
            take = n;
        memcpy(buf->data + buf->offset, bytes, take);
        bytes += take;
        n -= take;
        if (!put_data_received(buf, take))
            return;
    }
}

bool put_data_received(frame_buf_t *buf, uint32_t n)
{
    buf->was_reset = 0;
    buf->offset += n;
    return deliver_frames(buf);
}

void backend_recv_frame(const uint8_t *body, uint32_t len, void *client)
{
    if (len == 0) {
        log_d("client_frame, len is too small = %ld\n", (long)len);
        return;
    }
    backend_recv_new_packet((client_t *)client, body[0], body + 1, len - 1);
}

void backend_recv_new_packet(client_t *client, uint8_t kind, const uint8_t *payload, uint32_t n)
{
    if (!client->proved && kind != FRAME_ERROR)
        backend_note_proof(client);
    switch (kind) {
    case FRAME_DATA:
        utun_send(payload, n);
        break;
    case FRAME_ECHO_REQUEST:
        // A backend that sends requests faster than it reads the replies, or
        // not at all, would otherwise grow the queue without end; which of the
        // two it is cannot be told from here. One line per episode; its
        // end, when the queue is empty again (link.cpp), tells how many.
        if (!backend_can_take_more(client)) {
            if (client->echo_replies_dropped++ == 0)
                log_w("Backend link full (%lu bytes queued): echo replies are dropped until it drains\n",
                      (unsigned long)backend_queue_length(client));
            break;
        }
        backend_send_payload(client, FRAME_ECHO_REPLY, payload, n);
        break;
    case FRAME_ERROR:
        log_e("Remote error: %.*s\n", (int)n, (const char *)payload);
        backend_note_error(client, "Remote error: %.*s", (int)n, (const char *)payload);
        backend_note_refusal(client);
        backend_lost(client);
        break;
    default:
        break;
    }
}
