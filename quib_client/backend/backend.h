// The backend link: frames on one TCP connection, login and reconnection.
#pragma once

#include <stdint.h>

#include "frame_format.h"
#include "tun/tun.h"

struct bufferevent;
struct event;
struct event_base;
struct lookup_t;

// Called with frame_cb_arg for each complete frame. body points into the
// receive buffer and lives only until the call returns: the next frames are
// moved over it. A handler that keeps any of it copies it.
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

// What the link is doing. The backend does not answer a login: it refuses
// one with an error frame and a close, which end the connected state, so
// connected means the connection is up and the login has been queued on it.
enum link_state_t { LINK_WAITING, LINK_CONNECTING, LINK_CONNECTED };

enum { LAST_ERROR_MAX = 256 };

// A name's first this many IPv4 addresses are tried.
enum { BACKEND_ADDRESSES_MAX = 8 };

// A connection proves itself, as far as the client can tell, by a frame
// other than an error frame after the login, or by LINK_PROOF_SECS without an
// error frame: the backend never answers a good login, and it refuses a bad
// one at once with an error frame and a close.
enum { LINK_PROOF_SECS = 2 };

// Who is told when a connection has proved itself (up) and when a proved
// one ends (down), each once per connection; last_error is already that of
// the end when down is told.
// refused, when set, is told when a connection that has not proved itself
// gets an error frame (the backend's answer to a login it refuses), with
// last_error already that frame's text.
struct link_watch_t {
    void (*changed)(void *arg, bool up);
    void *arg;  // not owned
    void (*refused)(void *arg);
};

struct client_t {
    struct event_base *base;         // not owned
    frame_buf_t recv_buf;
    struct bufferevent *bev;         // owned; NULL while not connected
    struct event *read_event;        // owned; reads bev's socket once it has connected
    bool established;                // bev has reported itself connected
    struct event *reconnect_timer;   // owned; NULL before the first schedule
    struct event *connect_deadline;  // owned; set while an attempt is connecting
    struct event *proof_timer;       // owned; set while a connection has yet to prove itself
    bool proved;                     // the connection has proved itself (LINK_PROOF_SECS)
    uint32_t reconnect_count;        // attempts scheduled since a connection last proved itself
    uint32_t echo_replies_dropped;   // since the queue was last empty
    bool link_full;                  // see backend_can_take_more
    uint64_t state_changed_ms;       // boot_clock_millis() when backend_state last changed
    uint64_t attempt_due_ms;         // boot_clock_millis() when the pending attempt is due
    // The round of an attempt: each name of server.host in turn from
    // server_index, each of its addresses in turn.
    struct lookup_t *lookup;         // owned; the name lookup under way, if any
    uint32_t server_index;           // of the name in use or last used
    uint32_t names_tried;            // in this round
    char server_name[128];           // that name; "" before the first attempt
    uint32_t addresses[BACKEND_ADDRESSES_MAX];  // its IPv4 addresses, network order
    uint32_t address_count;
    uint32_t address_index;          // the one in use
    uint32_t proved_address;         // the last that proved itself, tried first; 0 for none
    uint32_t connects;               // connects started, to tell one from the next
    // What ended the last connection or attempt, as its ERROR line read
    // (cut to fit); empty before the first. Kept across connections.
    char last_error[LAST_ERROR_MAX];
};

// The one link of the process; read, never written, outside backend/.
extern client_t g_client;

// Starts the link on base; the first attempt follows the schedule's first
// delay. Always 0.
int32_t init_backend(struct event_base *base);
// Closes the connection, if any (a proved one is told as down), and drops
// the pending attempt. Always 0.
int32_t deinit_backend(void);
// Installs the one watch, in place of any before; none is told nothing.
void backend_set_watch(link_watch_t watch);
// The TUN device's sink for the packets it reads: client's connection takes
// them while there is one and its queue has room (see backend_can_take_more).
tun_sink_t backend_tun_sink(client_t *client);

link_state_t backend_state(const client_t *client);
// Seconds since backend_state last changed; a new wait after a failed
// attempt is a change.
uint64_t backend_state_secs(const client_t *client);
// "waiting", "connecting" or "connected".
const char *backend_state_name(link_state_t state);
// Whole seconds, rounded up, until the pending attempt; -1 unless waiting.
long backend_next_attempt_in(const client_t *client);
// The same in milliseconds.
long long backend_next_attempt_in_ms(const client_t *client);
// The server in use (or last used; the first of server.host before any).
const char *backend_server_name(const client_t *client);
// The address the connection is to, dotted, into out (IPV4_TEXT_MAX bytes);
// false while there is no connection.
bool backend_server_address(const client_t *client, char *out);
// Drops the connection, if any, without counting that as a failure, sets the
// count back to 0 and makes an attempt at once: one connection at most, and
// no attempt left pending besides.
void backend_reconnect_now(client_t *client);
