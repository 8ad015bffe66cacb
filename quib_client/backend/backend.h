// The backend link: frames on one TCP connection, login and reconnection.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <event2/util.h>

#include "frame_format.h"

struct bufferevent;
struct event;
struct event_base;


typedef void (*frame_cb_t)(const uint8_t *body, uint32_t len, void *arg);
// Called with frame_cb_arg when a frame declares a length that can never fit.
typedef void (*frame_error_cb_t)(void *arg);

// Cuts the received stream into frame bodies (kind byte + payload).
struct frame_buf_t {
    uint8_t data[FRAME_BUF_SIZE];
    uint32_t offset;     // bytes held, always below FRAME_BUF_SIZE
    uint8_t was_reset;   // set by a reset; tells the assembly loop to stop
    void *frame_cb_arg;  // not owned
    frame_cb_t frame_cb;
    frame_error_cb_t frame_error_cb;
};

// The connection's output queue, which libevent writes to the socket as it
// takes more: at LINK_QUEUE_HIGH or above the link takes no more packets from
// the TUN device (whose own queue then drops, as a network card's does) and
// drops echo replies; the device is read again once libevent has written the
// queue down to LINK_QUEUE_LOW. Whatever the socket's send buffer holds comes
// on top, in kernel memory.
//
// The board has 64 MiB shared with video and the client runs in about
// 2.4 MiB, so the queue may cost a small fraction of that: 256 KiB is 187
// packets of MTU 1400, a fifth of a second at 10 Mbit/s, and above the
// socket buffer the link only adds delay, not throughput. 64 KiB left when
// reading resumes keeps the socket fed while the device refills the queue.
// A batch of TUN reads checked against the bound once overshoots it by at
// most the batch.
enum { LINK_QUEUE_HIGH = 256 * 1024, LINK_QUEUE_LOW = 64 * 1024 };

// A connect attempt that has not completed after the keepalive figure, or
// after this many seconds if that is less, has failed.
enum { CONNECT_TIMEOUT_MAX = 30 };

// What the link is doing. The backend does not answer a login: it refuses
// one with an error frame and a close, which end the connected state, so
// connected means the connection is up and the login has been queued on it.
enum link_state_t { LINK_WAITING, LINK_CONNECTING, LINK_CONNECTED };

enum { LAST_ERROR_MAX = 256 };

struct client_t {
    struct event_base *base;         // not owned
    frame_buf_t recv_buf;
    struct bufferevent *bev;         // owned; NULL while not connected
    bool established;                // bev has reported itself connected
    struct event *reconnect_timer;   // owned; NULL before the first schedule
    uint32_t reconnect_count;        // attempts scheduled since the last connection
    uint32_t echo_replies_dropped;   // since the queue was last empty
    bool link_full;                  // see backend_can_take_more
    uint64_t state_changed_ms;       // boot_clock_millis() when backend_state last changed
    uint64_t attempt_due_ms;         // boot_clock_millis() when the pending attempt is due
    // What ended the last connection or attempt, as its ERROR line read
    // (cut to fit); empty before the first. Kept across connections.
    char last_error[LAST_ERROR_MAX];
};

extern client_t g_client;

int32_t init_backend(struct event_base *base);
int32_t deinit_backend(void);

// False from the moment the connection's queue is seen at LINK_QUEUE_HIGH or
// above until libevent has written it down to LINK_QUEUE_LOW (backend_write_cb);
// true while there is no connection (what is sent then is dropped): the one
// gate of the TUN read path and of echo replies, so that both stop and go
// together.
bool backend_can_take_more(client_t *client);
// Seconds of silence after which a connection is dead: keepalive.idle +
// keepalive.interval * keepalive.count.
int backend_silence_limit(void);
// Seconds a connect attempt may take.
int backend_connect_timeout(void);
int32_t backend_send_payload(client_t *client, uint8_t kind, const uint8_t *payload, uint32_t n);
// Writes the header of a data frame in front of the n-byte packet that lies
// at header + FRAME_HEADER_SIZE.
void backend_frame_packet(uint8_t *header, uint32_t n);
// Sends len bytes of whole frames (a batch of packets) with one system call,
// or queues them, or what the socket did not take, behind what is queued:
// in order either way. Dropped while there is no connection.
int32_t backend_send_frames(client_t *client, const uint8_t *frames, size_t len);
// Appends received bytes and delivers every complete frame.
void put_data_from_network(frame_buf_t *buf, const uint8_t *bytes, uint32_t n);
// The same for n bytes the caller has received straight into
// buf->data + buf->offset (at most FRAME_BUF_SIZE - 1 - offset of them).
void put_data_received(frame_buf_t *buf, uint32_t n);
void backend_recv_frame(const uint8_t *body, uint32_t len, void *client);
void backend_recv_new_packet(client_t *client, uint8_t kind, const uint8_t *payload, uint32_t n);

link_state_t backend_state(const client_t *client);
// Seconds since backend_state last changed; a new wait after a failed
// attempt is a change.
uint64_t backend_state_secs(const client_t *client);
// "waiting", "connecting" or "connected".
const char *backend_state_name(link_state_t state);
// Whole seconds, rounded up, until the pending attempt; -1 unless waiting.
long backend_next_attempt_in(const client_t *client);
// Drops the connection, if any, without counting that as a failure, sets the
// count back to 0 and makes an attempt at once: one connection at most, and
// no attempt left pending besides.
void backend_reconnect_now(client_t *client);
// Keeps the formatted text (no line end) as last_error.
void backend_note_error(client_t *client, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

void backend_default(client_t *client);
void backend_connect(client_t *client);
// Seconds to wait before the attempt scheduled at this count.
int backend_reconnect_delay(uint32_t reconnect_count);
void backend_connect_timer_cb(evutil_socket_t fd, short what, void *client);
void backend_read_cb(struct bufferevent *bev, void *client);
void backend_write_cb(struct bufferevent *bev, void *client);
void backend_event_cb(struct bufferevent *bev, short what, void *client);
void backend_error(client_t *client);
void backend_connected(client_t *client);
int32_t backend_login(client_t *client);
// Formats the login document into out (size bytes); returns its length.
int backend_login_document(char *out, size_t size);
