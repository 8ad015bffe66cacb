// The backend link's own plumbing, shared by frame.cpp and link.cpp and
// reached by their tests; the rest of the client uses only backend.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <event2/util.h>

#include "backend/backend.h"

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

// A name lookup that has not answered after this many seconds has failed.
enum { LOOKUP_TIMEOUT_SECS = 5 };

// lookup.cpp: name lookups on the loop (libevent's resolver).

enum { LOOKUP_ADDRESSES_MAX = 8, LOOKUP_TIMED_OUT = -1 };
struct lookup_t;
// error is 0 with count (at least 1) IPv4 addresses in network order, else
// an EVUTIL_EAI_* code or LOOKUP_TIMED_OUT.
typedef void (*lookup_done_t)(void *arg, int error, const uint32_t *addresses, uint32_t count);
// Looks name up with /etc/resolv.conf and /etc/hosts as they are now;
// done is called once, from the loop, never inside this call, within
// timeout_secs. NULL when the lookup cannot be made.
lookup_t *lookup_start(struct event_base *base, const char *name, int timeout_secs, lookup_done_t done, void *arg);
// done is not called; the lookup is freed once the resolver lets go of it.
void lookup_give_up(lookup_t *lookup);
// At the end of the process, once the loop has stopped: done is not called,
// and the request is left to the resolver. A cancel would hand it to a
// callback of the loop that never runs again, and lose it.
void lookup_leave(lookup_t *lookup);
// At the end of the process: frees what the resolver no longer holds.
void lookup_release_all(void);
const char *lookup_error_text(int error);

// frame.cpp: building, reassembling and dispatching frames.

// Sends one frame of kind with n bytes of payload; nothing without a
// connection.
int32_t backend_send_payload(client_t *client, uint8_t kind, const uint8_t *payload, uint32_t n);
// Takes n bytes the caller has received straight into buf->data +
// buf->offset (at most FRAME_BUF_SIZE - 1 - offset of them) and delivers
// every complete frame. false when a handler reset the buffer or the stream
// declared a frame that can never fit.
bool put_data_received(frame_buf_t *buf, uint32_t n);
// The same for bytes held elsewhere, copied in as they fit, in chunks of
// any size (the link reads straight into the buffer; the tests and the
// fuzzer feed it this way).
void put_data_from_network(frame_buf_t *buf, const uint8_t *bytes, uint32_t n);
// The frame callback of the receive buffer: body is kind byte + payload.
void backend_recv_frame(const uint8_t *body, uint32_t len, void *client);
// Acts on one received frame by its kind.
void backend_recv_new_packet(client_t *client, uint8_t kind, const uint8_t *payload, uint32_t n);

// link.cpp: the connection, its queue, socket options, login and schedule.

// False from the moment the connection's queue is seen at LINK_QUEUE_HIGH or
// above until libevent has written it down to LINK_QUEUE_LOW (backend_write_cb);
// true while there is no connection (what is sent then is dropped): the one
// gate of the TUN read path and of echo replies, so that both stop and go
// together.
bool backend_can_take_more(client_t *client);
// Sends len bytes of whole frames (a batch of packets) with one system call,
// or queues them, or what the socket did not take, behind what is queued:
// in order either way. Dropped while there is no connection or it is still
// connecting: the login is the first frame of every connection.
void backend_send_frames(client_t *client, const uint8_t *frames, size_t len);
// Bytes waiting in the connection's queue. The connection must exist.
size_t backend_queue_length(const client_t *client);
// Seconds of silence after which a connection is dead: keepalive.idle +
// keepalive.interval * keepalive.count.
int backend_silence_limit(void);
// Seconds a connect attempt may take.
int backend_connect_timeout(void);
// Keeps the formatted text (no line end) as last_error.
void backend_note_error(client_t *client, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Tells the watch that the unproved connection got an error frame.
void backend_note_refusal(client_t *client);
// Counts an established connection as proved, once, and tells the watch.
// Nothing without an established connection or when it has proved itself.
void backend_note_proof(client_t *client);
// Resets client to no connection and no pending attempt: frees either and
// empties the receive buffer; a dropped connection resumes TUN reads. Keeps
// the count and last_error.
void backend_default(client_t *client);
// Drops the connection, if any, and schedules the next attempt after the
// delay of the count, which it then raises.
void backend_connect(client_t *client);
// Seconds to wait before the attempt scheduled at this count.
int backend_reconnect_delay(uint32_t reconnect_count);
// delay_secs moved by up to spread_percent of it, by draw (uniform over
// 0..UINT32_MAX: 0 gives the shortest, UINT32_MAX the longest), in ms.
uint32_t backend_spread_delay_ms(int delay_secs, uint32_t spread_percent, uint32_t draw);
// The next of the link's own random numbers, seeded once per process.
uint32_t backend_random_draw(void);
// A connection lost or refused before it proved itself, or an attempt that
// failed: the next address or server of the round, or, at the round's
// end, the next attempt on the schedule.
void backend_attempt_failed(client_t *client);
// An attempt, a round through server.host: each name looked up in turn and
// each of its addresses tried, until one connects; a round that fails
// schedules the next attempt.
void backend_connect_timer_cb(evutil_socket_t fd, short what, void *client);
// Reads the connection from now on, each frame to its handler as it
// completes; the end of the stream or an error drops the connection through
// backend_error.
void backend_start_reading(client_t *client);
void backend_write_cb(struct bufferevent *bev, void *client);
// End of stream, error and time-out, in that order of precedence, drop the
// connection through backend_error; else connected starts the session.
void backend_event_cb(struct bufferevent *bev, short what, void *client);
// The connection has ended: after a proved one the next attempt follows on
// the schedule; one that had not proved itself is a failed attempt.
void backend_lost(client_t *client);
// Logs "backend_error: <reason>", keeps it as last_error and goes on as
// backend_lost.
void backend_error(client_t *client, const char *reason);
// Sets the socket options, counts the link as up and sends the login.
void backend_connected(client_t *client);
int32_t backend_login(client_t *client);
// Formats the login document into out (size bytes); returns its length, or
// -1 when it does not fit.
int backend_login_document(char *out, size_t size);
