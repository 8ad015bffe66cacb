// The backend's clients: accepting connections, login, forwarding packets
// between clients and the server's TUN interface, echo requests and the
// operator's error frames.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct event_base;
struct users_t;

struct server_settings_t {
    const char *listen;       // "ADDR:PORT"; not owned
    uint32_t network;         // the clients' /24, host byte order, A.B.C.0
    int mtu;                  // of the server's TUN interface
    int echo_interval;        // seconds between echo requests to a client; 0: none
    int login_timeout;        // seconds a new connection has to send its login
    size_t queue_limit;       // bytes queued to a client above which packets to it are dropped
    char tun_name[16];        // wanted name, "" for the kernel's choice
    bool check_packets;       // count the clients' packets over the MTU or with bad checksums
};

struct server_t;

// Opens and configures the TUN interface and starts listening. The settings
// and the users must remain live until deinit_server; the users may be
// reloaded in place meanwhile. Returns NULL on failure (logged).
server_t *init_server(struct event_base *base, const server_settings_t *settings, const users_t *users);
// Drops every connection and releases the listener and the TUN interface.
void deinit_server(server_t *server);

// Sends an error frame with the text to the logged-in client with address
// ip (dotted, or "all" for every client) and closes its connection.
// Returns the number of clients told.
int server_send_error(server_t *server, const char *ip, const char *text);
// Sends an echo request with the payload to the client; its reply is logged
// with the round trip. Returns 0, or -1 when no such client is logged in.
int server_send_echo(server_t *server, const char *ip, const uint8_t *payload, uint32_t n);
// Stops or restarts reading the connection of the logged-in client with
// address ip (or "all"): a backend that does not read, for tests of the
// client's flow control. Returns the number of clients changed.
int server_set_reading(server_t *server, const char *ip, bool reading);
// Logs one line per connection.
void server_list(server_t *server);
