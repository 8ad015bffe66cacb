#include "server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/util.h>

#include "frames.h"
#include "log.h"
#include "login.h"
#include "tun.h"

enum {
    // A client sends IP packets of at most its MTU and a login document of a
    // few KiB; anything longer than kind + 65535 bytes is not a frame of ours.
    MAX_IN_FRAME_LEN = 65536,
    // Packets read from the TUN interface in one readiness report, so that a
    // busy interface does not starve the client connections.
    TUN_READS_PER_WAKEUP = 64,
    // Longest echo payload kept to compare the reply with.
    ECHO_MAX_PAYLOAD = 256,
    // Seconds a closing connection may take to flush and to be closed by
    // the peer before it is dropped.
    CLOSE_GRACE_SECONDS = 3,
    // Keepalive on client sockets: a silent peer is dropped after about
    // 10 + 6 * 10 seconds, so its address is free again for its next login.
    KEEPALIVE_IDLE = 10,
    KEEPALIVE_INTERVAL = 10,
    KEEPALIVE_COUNT = 6,
};

enum conn_state_t { CONN_LOGIN_WAIT, CONN_ONLINE, CONN_CLOSING };

struct conn_t {
    server_t *server;            // not owned
    struct bufferevent *bev;     // owned
    struct event *timer;         // owned: login deadline, then echo interval, then close deadline
    conn_state_t state;
    bool shut_down;              // our side of the stream is shut after flushing
    uint32_t ip;                 // host byte order; 0 until logged in
    char ip_text[16];
    char peer[64];               // "address:port" of the socket
    char user[64];               // printable user id, "" until logged in
    uint64_t echo_seq;
    bool echo_pending;
    struct timespec echo_sent;
    uint8_t echo_payload[ECHO_MAX_PAYLOAD];
    uint32_t echo_len;
    uint64_t packets_dropped;    // DATA frames not queued because the queue was full
    conn_t *prev, *next;         // list of all connections
};

struct server_t {
    struct event_base *base;            // not owned
    const server_settings_t *settings;  // not owned
    const users_t *users;               // not owned
    int tun_fd;                         // owned
    char tun_name[16];
    struct event *tun_event;            // owned
    struct evconnlistener *listener;    // owned
    conn_t *conns;                      // owned list of every connection
    conn_t *by_host[256];               // logged-in connection by the last byte of its address; not owned
    uint64_t tun_dropped;               // packets from the TUN interface for no client
    // With check_packets: the clients' packets seen, and those among them
    // over the MTU or with a checksum that does not hold.
    uint64_t checked, over_mtu, bad_checksum;
};

// One packet from the TUN interface at a time; the interface MTU is at most 65535.
static uint8_t tun_packet[65536];

static void format_ip(uint32_t ip, char *out, size_t size)
{
    snprintf(out, size, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
}

static const char *conn_name(const conn_t *conn)
{
    return conn->state == CONN_ONLINE || conn->ip ? conn->ip_text : conn->peer;
}

// The logged-in client with this address, or NULL.
static conn_t *client_by_ip(server_t *server, uint32_t ip)
{
    if ((ip & 0xffffff00u) != server->settings->network)
        return NULL;
    return server->by_host[ip & 0xff];
}

static void conn_unregister(conn_t *conn, const char *reason)
{
    if (conn->state != CONN_ONLINE)
        return;
    server_t *server = conn->server;
    if (server->by_host[conn->ip & 0xff] == conn)
        server->by_host[conn->ip & 0xff] = NULL;
    blog(BLOG_INFO, "client %s gone: %s", conn->ip_text, reason);
    if (conn->packets_dropped)
        blog(BLOG_INFO, "client %s: %llu packets dropped on a full queue", conn->ip_text,
             (unsigned long long)conn->packets_dropped);
}

static void conn_free(conn_t *conn, const char *reason)
{
    conn_unregister(conn, reason);
    if (conn->state != CONN_ONLINE)
        blog(BLOG_DEBUG, "connection from %s closed: %s", conn->peer, reason);
    server_t *server = conn->server;
    if (conn->prev)
        conn->prev->next = conn->next;
    else
        server->conns = conn->next;
    if (conn->next)
        conn->next->prev = conn->prev;
    event_free(conn->timer);
    bufferevent_free(conn->bev);
    delete conn;
}

static void timer_in(conn_t *conn, int seconds)
{
    struct timeval delay = {seconds, 0};
    evtimer_add(conn->timer, &delay);
}

// Shuts our side once everything queued has gone to the socket, so that the
// peer reads the last frame before it sees the end of the stream.
static void conn_shut_if_flushed(conn_t *conn)
{
    if (conn->shut_down || evbuffer_get_length(bufferevent_get_output(conn->bev)) != 0)
        return;
    conn->shut_down = true;
    shutdown(bufferevent_getfd(conn->bev), SHUT_WR);
}

// Ends a connection, after an error frame with the text when text is not
// NULL. Never frees the connection: that happens in its own callbacks, when
// the peer closes or the grace time is over, so any caller may use it.
static void conn_close(conn_t *conn, const char *text, const char *reason)
{
    if (conn->state == CONN_CLOSING)
        return;
    if (text)
        frame_add(bufferevent_get_output(conn->bev), FRAME_ERROR, text, (uint32_t)strlen(text));
    conn_unregister(conn, reason);
    if (conn->state != CONN_ONLINE)
        blog(BLOG_DEBUG, "connection from %s closing: %s", conn->peer, reason);
    conn->state = CONN_CLOSING;
    timer_in(conn, CLOSE_GRACE_SECONDS);
    conn_shut_if_flushed(conn);
}

// Queues a packet for a client unless its queue is over the limit: a client
// that does not read must not make the server hold unbounded memory.
static void conn_send_data(conn_t *conn, const uint8_t *packet, uint32_t n)
{
    struct evbuffer *out = bufferevent_get_output(conn->bev);
    if (evbuffer_get_length(out) > conn->server->settings->queue_limit || frame_add(out, FRAME_DATA, packet, n) != 0) {
        if (conn->packets_dropped++ == 0)
            blog(BLOG_WARN, "client %s: queue full, dropping packets", conn->ip_text);
    }
}

static void send_echo(conn_t *conn, const uint8_t *payload, uint32_t n)
{
    if (conn->echo_pending)
        blog(BLOG_WARN, "no echo reply from %s to the request of %u bytes", conn->ip_text, conn->echo_len);
    if (n > ECHO_MAX_PAYLOAD)
        n = ECHO_MAX_PAYLOAD;
    memcpy(conn->echo_payload, payload, n);
    conn->echo_len = n;
    conn->echo_pending = true;
    clock_gettime(CLOCK_MONOTONIC, &conn->echo_sent);
    frame_add(bufferevent_get_output(conn->bev), FRAME_ECHO_REQUEST, payload, n);
    blog(BLOG_DEBUG, "echo request to %s: %u bytes", conn->ip_text, n);
}

static void echo_reply(conn_t *conn, const uint8_t *payload, uint32_t n)
{
    if (!conn->echo_pending) {
        blog(BLOG_WARN, "echo reply from %s: %u bytes, none expected", conn->ip_text, n);
        return;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long us = (long long)(now.tv_sec - conn->echo_sent.tv_sec) * 1000000 +
                   (now.tv_nsec - conn->echo_sent.tv_nsec) / 1000;
    bool same = n == conn->echo_len && memcmp(payload, conn->echo_payload, n) == 0;
    conn->echo_pending = false;
    blog(BLOG_INFO, "echo reply from %s: %u bytes in %lld us, payload %s", conn->ip_text, n, us,
         same ? "ok" : "MISMATCH");
}

static void login(conn_t *conn, const uint8_t *doc, uint32_t n)
{
    server_t *server = conn->server;
    login_t doc_login;
    uint32_t ip = 0;
    int rc = login_parse(doc, n, &doc_login);
    if (rc == LOGIN_OK)
        rc = login_check(&doc_login, server->users, server->settings->network, &ip);
    printable_copy(conn->user, sizeof(conn->user), doc_login.user_id);
    if (rc != LOGIN_OK) {
        blog(BLOG_WARN, "login refused user=%s: %s (from %s)", conn->user, login_reason(rc), conn->peer);
        // The client learns no more than it needs: whether the user exists
        // stays between the server and its log.
        bool secret = rc == LOGIN_UNKNOWN_USER || rc == LOGIN_WRONG_PASSWORD;
        char text[128];
        snprintf(text, sizeof(text), "login refused: %s", secret ? "bad user or password" : login_reason(rc));
        conn_close(conn, text, "login refused");
        return;
    }
    format_ip(ip, conn->ip_text, sizeof(conn->ip_text));
    conn_t *holder = client_by_ip(server, ip);
    if (holder) {
        // The same user logging in again is most likely the same board after
        // a network change, whose old connection the server has not noticed
        // dying yet; another user's address is not taken away.
        if (strcmp(holder->user, conn->user) != 0) {
            blog(BLOG_WARN, "login refused user=%s: ip %s in use by user %s (from %s)", conn->user,
                 conn->ip_text, holder->user, conn->peer);
            conn_close(conn, "login refused: ip in use", "login refused");
            return;
        }
        blog(BLOG_INFO, "client %s: replaced by a new login from %s", holder->ip_text, conn->peer);
        conn_close(holder, "replaced by a new login", "replaced by a new login");
    }
    conn->ip = ip;
    conn->state = CONN_ONLINE;
    server->by_host[ip & 0xff] = conn;
    char network[64], description[128];
    printable_copy(network, sizeof(network), doc_login.network);
    printable_copy(description, sizeof(description), doc_login.description);
    blog(BLOG_INFO, "login ok user=%s ip=%s from %s", conn->user, conn->ip_text, conn->peer);
    blog(BLOG_DEBUG, "client %s: network '%s', description '%s'", conn->ip_text, network, description);
    evtimer_del(conn->timer);
    if (server->settings->echo_interval > 0)
        timer_in(conn, server->settings->echo_interval);
}

static void check_packet(conn_t *conn, const uint8_t *packet, uint32_t n)
{
    server_t *server = conn->server;
    server->checked++;
    bool over = n > (uint32_t)server->settings->mtu;
    bool bad = !ipv4_checksums_ok(packet, n);
    server->over_mtu += over;
    server->bad_checksum += bad;
    // The first few are named; the counts at the stop say how many in all.
    if ((over || bad) && server->over_mtu + server->bad_checksum <= 10)
        blog(BLOG_WARN, "client %s: packet of %u bytes%s%s", conn->ip_text, n, over ? ", over the MTU" : "",
             bad ? ", bad checksum" : "");
}

static void packet_from_client(conn_t *conn, const uint8_t *packet, uint32_t n)
{
    server_t *server = conn->server;
    uint32_t dst;
    if (ipv4_destination(packet, n, &dst) != 0) {
        blog(BLOG_TRACE, "client %s: dropped %u bytes that are no IPv4 packet", conn->ip_text, n);
        return;
    }
    if (server->settings->check_packets)
        check_packet(conn, packet, n);
    conn_t *to = client_by_ip(server, dst);
    if (to && to != conn) {
        conn_send_data(to, packet, n);
        return;
    }
    // The interface may be full for a moment; a lost packet is the
    // transport's business, as on any link.
    if (write(server->tun_fd, packet, n) < 0)
        blog(BLOG_TRACE, "TUN write of %u bytes: %s", n, strerror(errno));
}

static int frame_cb(void *arg, uint8_t kind, const uint8_t *payload, uint32_t n)
{
    conn_t *conn = (conn_t *)arg;
    if (conn->state == CONN_LOGIN_WAIT) {
        if (kind == FRAME_LOGIN)
            login(conn, payload, n);
        else
            blog(BLOG_DEBUG, "connection from %s: frame of kind %u before login dropped", conn->peer, kind);
    } else if (conn->state == CONN_ONLINE) {
        if (kind == FRAME_DATA)
            packet_from_client(conn, payload, n);
        else if (kind == FRAME_ECHO_REPLY)
            echo_reply(conn, payload, n);
        else
            blog(BLOG_DEBUG, "client %s: frame of kind %u ignored", conn->ip_text, kind);
    }
    return conn->state == CONN_CLOSING;
}

static void conn_read_cb(struct bufferevent *bev, void *arg)
{
    conn_t *conn = (conn_t *)arg;
    struct evbuffer *in = bufferevent_get_input(bev);
    if (conn->state != CONN_CLOSING) {
        uint32_t bad_len = 0;
        if (frames_take(in, MAX_IN_FRAME_LEN, frame_cb, conn, &bad_len) == FRAMES_TOO_LONG) {
            blog(BLOG_WARN, "%s: frame of length %u is too long", conn_name(conn), bad_len);
            conn_close(conn, "frame too long", "frame too long");
        }
    }
    // A closing connection only waits for the peer's end of stream.
    if (conn->state == CONN_CLOSING)
        evbuffer_drain(in, evbuffer_get_length(in));
}

static void conn_write_cb(struct bufferevent *, void *arg)
{
    conn_t *conn = (conn_t *)arg;
    if (conn->state == CONN_CLOSING)
        conn_shut_if_flushed(conn);
}

static void conn_event_cb(struct bufferevent *, short what, void *arg)
{
    conn_t *conn = (conn_t *)arg;
    char reason[128];
    if (what & BEV_EVENT_EOF)
        snprintf(reason, sizeof(reason), "closed by peer");
    else if (what & BEV_EVENT_ERROR)
        snprintf(reason, sizeof(reason), "socket error: %s", evutil_socket_error_to_string(EVUTIL_SOCKET_ERROR()));
    else
        return;
    conn_free(conn, reason);
}

static void conn_timer_cb(evutil_socket_t, short, void *arg)
{
    conn_t *conn = (conn_t *)arg;
    if (conn->state == CONN_LOGIN_WAIT) {
        blog(BLOG_WARN, "connection from %s: no login within %d s", conn->peer, conn->server->settings->login_timeout);
        conn_close(conn, "no login", "no login");
    } else if (conn->state == CONN_ONLINE) {
        char payload[32];
        int n = snprintf(payload, sizeof(payload), "echo %llu", (unsigned long long)++conn->echo_seq);
        send_echo(conn, (const uint8_t *)payload, (uint32_t)n);
        timer_in(conn, conn->server->settings->echo_interval);
    } else {
        conn_free(conn, "closed");
    }
}

static void set_socket_options(evutil_socket_t fd)
{
    // Best effort: a connection works without any of them.
    static const struct { int level, name, value; } options[] = {
        {IPPROTO_TCP, TCP_NODELAY, 1},  // frames carry interactive packets
        {SOL_SOCKET, SO_KEEPALIVE, 1},
        {IPPROTO_TCP, TCP_KEEPIDLE, KEEPALIVE_IDLE},
        {IPPROTO_TCP, TCP_KEEPINTVL, KEEPALIVE_INTERVAL},
        {IPPROTO_TCP, TCP_KEEPCNT, KEEPALIVE_COUNT},
    };
    for (const auto &option : options) {
        if (setsockopt(fd, option.level, option.name, &option.value, sizeof(option.value)) != 0)
            blog(BLOG_DEBUG, "setsockopt %d/%d on fd %d: %s", option.level, option.name, (int)fd, strerror(errno));
    }
}

static void accept_cb(struct evconnlistener *, evutil_socket_t fd, struct sockaddr *addr, int addr_len, void *arg)
{
    server_t *server = (server_t *)arg;
    conn_t *conn = new conn_t();
    conn->server = server;
    conn->state = CONN_LOGIN_WAIT;
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (addr->sa_family == AF_INET && addr_len >= (int)sizeof(sockaddr_in)) {
        const sockaddr_in *in4 = (const sockaddr_in *)addr;
        inet_ntop(AF_INET, &in4->sin_addr, host, sizeof(host));
        port = ntohs(in4->sin_port);
    } else if (addr->sa_family == AF_INET6 && addr_len >= (int)sizeof(sockaddr_in6)) {
        const sockaddr_in6 *in6 = (const sockaddr_in6 *)addr;
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
        port = ntohs(in6->sin6_port);
    }
    snprintf(conn->peer, sizeof(conn->peer), "%s:%d", host, port);

    set_socket_options(fd);
    conn->bev = bufferevent_socket_new(server->base, fd, BEV_OPT_CLOSE_ON_FREE);
    conn->timer = evtimer_new(server->base, conn_timer_cb, conn);
    if (!conn->bev || !conn->timer) {
        blog(BLOG_ERROR, "connection from %s: out of memory", conn->peer);
        if (conn->timer)
            event_free(conn->timer);
        if (conn->bev)
            bufferevent_free(conn->bev);
        else
            evutil_closesocket(fd);
        delete conn;
        return;
    }
    bufferevent_setcb(conn->bev, conn_read_cb, conn_write_cb, conn_event_cb, conn);
    bufferevent_enable(conn->bev, EV_READ | EV_WRITE);
    conn->next = server->conns;
    if (server->conns)
        server->conns->prev = conn;
    server->conns = conn;
    timer_in(conn, server->settings->login_timeout);
    blog(BLOG_DEBUG, "connection from %s", conn->peer);
}

static void accept_error_cb(struct evconnlistener *, void *)
{
    // Running out of descriptors is transient: the listener goes on.
    blog(BLOG_WARN, "accept: %s", evutil_socket_error_to_string(EVUTIL_SOCKET_ERROR()));
}

static void tun_read_cb(evutil_socket_t fd, short, void *arg)
{
    server_t *server = (server_t *)arg;
    for (int i = 0; i < TUN_READS_PER_WAKEUP; i++) {
        ssize_t n = read(fd, tun_packet, sizeof(tun_packet));
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR)
                blog(BLOG_ERROR, "TUN read: %s", strerror(errno));
            return;
        }
        uint32_t dst;
        conn_t *to = NULL;
        if (ipv4_destination(tun_packet, (uint32_t)n, &dst) == 0)
            to = client_by_ip(server, dst);
        if (to) {
            conn_send_data(to, tun_packet, (uint32_t)n);
        } else {
            server->tun_dropped++;
            blog(BLOG_TRACE, "TUN packet of %zd bytes for no client dropped", n);
        }
    }
}

server_t *init_server(struct event_base *base, const server_settings_t *settings, const users_t *users)
{
    struct sockaddr_storage listen_addr;
    int listen_len = sizeof(listen_addr);
    if (evutil_parse_sockaddr_port(settings->listen, (struct sockaddr *)&listen_addr, &listen_len) != 0) {
        blog(BLOG_ERROR, "bad listen address '%s'", settings->listen);
        return NULL;
    }
    server_t *server = new server_t();
    server->base = base;
    server->settings = settings;
    server->users = users;
    snprintf(server->tun_name, sizeof(server->tun_name), "%s", settings->tun_name);
    server->tun_fd = tun_open(server->tun_name);
    if (server->tun_fd < 0)
        goto free_server;
    if (tun_configure(server->tun_name, settings->network, settings->mtu) != 0)
        goto close_tun;
    server->tun_event = event_new(base, server->tun_fd, EV_READ | EV_PERSIST, tun_read_cb, server);
    if (!server->tun_event || event_add(server->tun_event, NULL) != 0) {
        blog(BLOG_ERROR, "can't watch the TUN interface");
        goto free_tun_event;
    }
    server->listener = evconnlistener_new_bind(base, accept_cb, server, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE |
                                               LEV_OPT_CLOSE_ON_EXEC, -1, (struct sockaddr *)&listen_addr, listen_len);
    if (!server->listener) {
        blog(BLOG_ERROR, "can't listen on %s: %s", settings->listen, strerror(errno));
        goto free_tun_event;
    }
    evconnlistener_set_error_cb(server->listener, accept_error_cb);
    char tun_ip[16];
    format_ip(settings->network | 254, tun_ip, sizeof(tun_ip));
    blog(BLOG_INFO, "listening on %s, TUN interface %s with %s/24, mtu %d", settings->listen, server->tun_name,
         tun_ip, settings->mtu);
    return server;

free_tun_event:
    if (server->tun_event)
        event_free(server->tun_event);
close_tun:
    close(server->tun_fd);
free_server:
    delete server;
    return NULL;
}

void deinit_server(server_t *server)
{
    if (server->settings->check_packets)
        blog(BLOG_INFO, "packets checked: %llu, over the MTU: %llu, with a bad checksum: %llu",
             (unsigned long long)server->checked, (unsigned long long)server->over_mtu,
             (unsigned long long)server->bad_checksum);
    while (server->conns)
        conn_free(server->conns, "server stopping");
    evconnlistener_free(server->listener);
    event_free(server->tun_event);
    close(server->tun_fd);
    delete server;
}

int server_send_error(server_t *server, const char *ip, const char *text)
{
    bool all = strcmp(ip, "all") == 0;
    int told = 0;
    for (conn_t *conn = server->conns; conn; conn = conn->next) {
        if (conn->state == CONN_ONLINE && (all || strcmp(conn->ip_text, ip) == 0)) {
            char reason[160];
            snprintf(reason, sizeof(reason), "error sent: %s", text);
            blog(BLOG_INFO, "error to %s: %s", conn->ip_text, text);
            conn_close(conn, text, reason);
            told++;
        }
    }
    return told;
}

int server_send_echo(server_t *server, const char *ip, const uint8_t *payload, uint32_t n)
{
    for (conn_t *conn = server->conns; conn; conn = conn->next) {
        if (conn->state == CONN_ONLINE && strcmp(conn->ip_text, ip) == 0) {
            send_echo(conn, payload, n);
            return 0;
        }
    }
    return -1;
}

int server_set_reading(server_t *server, const char *ip, bool reading)
{
    bool all = strcmp(ip, "all") == 0;
    int changed = 0;
    for (conn_t *conn = server->conns; conn; conn = conn->next) {
        if (conn->state != CONN_ONLINE || !(all || strcmp(conn->ip_text, ip) == 0))
            continue;
        // What libevent has read already stays in the input until the next
        // read, so frames come out in order after a resume.
        if (reading)
            bufferevent_enable(conn->bev, EV_READ);
        else
            bufferevent_disable(conn->bev, EV_READ);
        blog(BLOG_INFO, "client %s: reading %s", conn->ip_text, reading ? "resumed" : "paused");
        changed++;
    }
    return changed;
}

void server_list(server_t *server)
{
    static const char *const state_names[] = {"waiting for login", "online", "closing"};
    int count = 0;
    for (conn_t *conn = server->conns; conn; conn = conn->next, count++) {
        blog(BLOG_INFO, "connection %s: %s user=%s ip=%s queued=%zu dropped=%llu", conn->peer,
             state_names[conn->state], conn->user, conn->ip ? conn->ip_text : "-",
             evbuffer_get_length(bufferevent_get_output(conn->bev)), (unsigned long long)conn->packets_dropped);
    }
    blog(BLOG_INFO, "%d connections, %llu TUN packets for no client", count, (unsigned long long)server->tun_dropped);
}
