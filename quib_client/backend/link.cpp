// The backend connection: schedule, connect, socket options, login, and the
// bytes to and from the socket.
#include "backend/backend.h"
#include "backend/backend_internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include "config/settings.h"
#include "core/helpers.h"
#include "log/log.h"
#include "tun/tun.h"

// Linux has it since 2.6.37; older C library headers do not name it.
#ifndef TCP_USER_TIMEOUT
#define TCP_USER_TIMEOUT 18
#endif

client_t g_client;

static void watch_absent(void *, bool) {}
static link_watch_t link_watch = {watch_absent, NULL, NULL};

// Escaping may grow a character six-fold (\u00XX); the area holds the longest
// document the settings allow: 97 + 6 * (4 * 127 + 1023) bytes.
// Reads per wake-up are bounded so that the TUN device and the admin server
// get their turn during a long download.
enum { LOGIN_AREA = 10240, READ_ROUNDS = 8 };

static const char CLOSED_BY_BACKEND[] = "Connection closed by the backend";

int backend_reconnect_delay(uint32_t reconnect_count)
{
    static const struct { uint32_t below; int delay; } schedule[] = {
        {3, 2}, {7, 5}, {14, 10}, {21, 30}, {35, 60}, {70, 180},
    };
    for (const auto &step : schedule)
        if (reconnect_count < step.below)
            return step.delay;
    return 600;
}

uint32_t backend_spread_delay_ms(int delay_secs, uint32_t spread_percent, uint32_t draw)
{
    uint64_t ms = (uint64_t)delay_secs * 1000;
    uint64_t reach = ms * spread_percent / 100;  // the farthest move either way
    uint64_t offset = ((uint64_t)draw * (2 * reach + 1)) >> 32;
    return (uint32_t)(ms - reach + offset);
}

// xorshift64*, seeded from the kernel: boards of a fleet start alike, often
// in the same second, and must not draw the same delays.
uint32_t backend_random_draw(void)
{
    static uint64_t state;
    if (state == 0) {
        int fd = open("/dev/urandom", O_RDONLY);
        if (fd >= 0) {
            if (read(fd, &state, sizeof(state)) != (ssize_t)sizeof(state))
                state = 0;
            close(fd);
        }
        if (state == 0)
            state = (current_time_millis() << 16) ^ (uint64_t)getpid() ^ 0x9E3779B97F4A7C15ull;
    }
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return (uint32_t)((state * 2685821657736338717ull) >> 32);
}

int backend_silence_limit(void)
{
    uint64_t seconds = app_config.keepalive_idle + (uint64_t)app_config.keepalive_interval * app_config.keepalive_count;
    // Kept within an int of milliseconds, as TCP_USER_TIMEOUT takes it.
    return seconds > 2147483 ? 2147483 : (int)seconds;
}

int backend_connect_timeout(void)
{
    int limit = backend_silence_limit();
    return limit > 0 && limit < CONNECT_TIMEOUT_MAX ? limit : CONNECT_TIMEOUT_MAX;
}

// An episode of dropped echo replies lasts until the queue is empty, not
// just down to the low mark: under a flood the device refills it from there
// at once, and a backend whose kernel still takes a little now and then would
// otherwise get a WARNING for every trickle.
static void end_echo_episode(client_t *client, const char *how)
{
    if (client->echo_replies_dropped == 0)
        return;
    log_i("Backend link %s: %lu echo replies dropped\n", how, (unsigned long)client->echo_replies_dropped);
    client->echo_replies_dropped = 0;
}

static void frame_stream_broken(void *client)
{
    backend_note_error((client_t *)client, "Backend sent a frame longer than the receive buffer");
    backend_lost((client_t *)client);
}

void backend_note_error(client_t *client, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(client->last_error, sizeof(client->last_error), fmt, ap);
    va_end(ap);
}

link_state_t backend_state(const client_t *client)
{
    if (!client->bev)
        return client->lookup ? LINK_CONNECTING : LINK_WAITING;
    return client->established ? LINK_CONNECTED : LINK_CONNECTING;
}

uint64_t backend_state_secs(const client_t *client)
{
    uint64_t now = boot_clock_millis();
    return now > client->state_changed_ms ? (now - client->state_changed_ms) / 1000 : 0;
}

const char *backend_state_name(link_state_t state)
{
    switch (state) {
    case LINK_CONNECTING:
        return "connecting";
    case LINK_CONNECTED:
        return "connected";
    default:
        return "waiting";
    }
}

long long backend_next_attempt_in_ms(const client_t *client)
{
    if (backend_state(client) != LINK_WAITING || !client->reconnect_timer)
        return -1;
    uint64_t now = boot_clock_millis();
    return now >= client->attempt_due_ms ? 0 : (long long)(client->attempt_due_ms - now);
}

long backend_next_attempt_in(const client_t *client)
{
    long long ms = backend_next_attempt_in_ms(client);
    return ms < 0 ? -1 : (long)((ms + 999) / 1000);
}

const char *backend_server_name(const client_t *client)
{
    static char first[sizeof(client->server_name)];
    if (client->server_name[0])
        return client->server_name;
    host_list_name(app_config.server_host, 0, first, sizeof(first));
    return first;
}

bool backend_server_address(const client_t *client, char *out)
{
    if (!client->bev || client->address_index >= client->address_count)
        return false;
    struct in_addr a;
    a.s_addr = client->addresses[client->address_index];
    return inet_ntop(AF_INET, &a, out, IPV4_TEXT_MAX) != NULL;
}

// Frees one of the client's events, if set; event_free also deletes it.
static void drop_event(struct event **event)
{
    if (*event) {
        event_free(*event);
        *event = NULL;
    }
}

void backend_set_watch(link_watch_t watch)
{
    link_watch = watch;
}

void backend_note_proof(client_t *client)
{
    if (!client->bev || !client->established || client->proved)
        return;
    drop_event(&client->proof_timer);
    client->proved = true;
    client->proved_address = client->addresses[client->address_index];
    // Only now: a backend that accepts the connection and refuses the
    // login, or one that drops every connection at once, must meet the
    // growing delays of failed attempts, not be asked again every 2 s.
    client->reconnect_count = 0;
    log_d("Backend link proved\n");
    link_watch.changed(link_watch.arg, true);
}

void backend_note_refusal(client_t *client)
{
    if (!client->proved && link_watch.refused)
        link_watch.refused(link_watch.arg);
}

static void proof_timer_cb(evutil_socket_t, short, void *client)
{
    backend_note_proof((client_t *)client);
}

void backend_default(client_t *client)
{
    client->recv_buf.offset = 0;
    client->recv_buf.frame_cb = backend_recv_frame;
    client->recv_buf.frame_error_cb = frame_stream_broken;
    client->recv_buf.frame_cb_arg = client;
    client->recv_buf.was_reset = 1;
    drop_event(&client->reconnect_timer);
    drop_event(&client->connect_deadline);
    drop_event(&client->proof_timer);
    if (client->lookup) {
        lookup_give_up(client->lookup);
        client->lookup = NULL;
    }
    drop_event(&client->read_event);
    if (client->bev) {
        bufferevent_free(client->bev);
        client->bev = NULL;
        client->link_full = false;
        end_echo_episode(client, "closed");
        utun_resume_reading();
    }
    client->established = false;
    if (client->proved) {
        client->proved = false;
        link_watch.changed(link_watch.arg, false);
    }
}

void backend_connect(client_t *client)
{
    int delay = backend_reconnect_delay(client->reconnect_count);
    uint32_t spread = app_config.server_reconnect_spread;
    uint32_t delay_ms = spread ? backend_spread_delay_ms(delay, spread, backend_random_draw()) : (uint32_t)delay * 1000;
    log_i("Reconnect #%d in %d sec!\n", (int)client->reconnect_count, (int)((delay_ms + 500) / 1000));
    backend_default(client);
    client->reconnect_timer = event_new(client->base, -1, 0, backend_connect_timer_cb, client);
    struct timeval tv = {(time_t)(delay_ms / 1000), (suseconds_t)(delay_ms % 1000) * 1000};
    event_add(client->reconnect_timer, &tv);
    client->reconnect_count++;
    client->state_changed_ms = boot_clock_millis();
    client->attempt_due_ms = client->state_changed_ms + delay_ms;
}

void backend_lost(client_t *client)
{
    if (client->proved)
        backend_connect(client);
    else
        backend_attempt_failed(client);
}

static void connect_address(client_t *client);

static uint32_t server_count(void)
{
    uint32_t n = host_list_count(app_config.server_host);
    return n > 0 ? n : 1;  // an empty server.host is one name that never resolves
}

static void start_name(client_t *client);

// The next name of the round, or, once every name has had its turn, the
// next attempt on the schedule; that round starts again with the name
// this one started with.
static void next_name(client_t *client)
{
    backend_default(client);
    client->address_count = 0;
    client->server_index = (client->server_index + 1) % server_count();
    if (++client->names_tried < server_count())
        start_name(client);
    else
        backend_connect(client);
}

void backend_attempt_failed(client_t *client)
{
    if (client->address_index + 1 < client->address_count) {
        backend_default(client);
        client->address_index++;
        connect_address(client);
    } else {
        next_name(client);
    }
}

static void name_failed(client_t *client, int error)
{
    const char *text = lookup_error_text(error);
    log_e("Client gethostbyname (%s) error: %s\n", client->server_name, text);
    backend_note_error(client, "Client gethostbyname (%s) error: %s", client->server_name, text);
    next_name(client);
}

static void name_found(void *arg, int error, const uint32_t *addresses, uint32_t count)
{
    client_t *client = (client_t *)arg;
    client->lookup = NULL;
    if (error != 0) {
        name_failed(client, error);
        return;
    }
    if (count > BACKEND_ADDRESSES_MAX)
        count = BACKEND_ADDRESSES_MAX;
    memcpy(client->addresses, addresses, count * sizeof(addresses[0]));
    client->address_count = count;
    // The address that last proved itself goes first: after a drop, the
    // others of the name are tried only when it fails.
    for (uint32_t i = 1; i < count; i++) {
        if (client->addresses[i] == client->proved_address) {
            client->addresses[i] = client->addresses[0];
            client->addresses[0] = client->proved_address;
            break;
        }
    }
    connect_address(client);
}

// One name of the round: a dotted address is used as it is, anything else
// is looked up, on the loop.
static void start_name(client_t *client)
{
    host_list_name(app_config.server_host, client->server_index, client->server_name, sizeof(client->server_name));
    client->address_count = 0;
    client->address_index = 0;
    log_i("Connecting to %s:%d!\n", client->server_name, app_config.server_port);
    struct in_addr numeric;
    if (inet_pton(AF_INET, client->server_name, &numeric) == 1) {
        client->addresses[0] = numeric.s_addr;
        client->address_count = 1;
        connect_address(client);
        return;
    }
    if (!client->server_name[0]) {
        name_failed(client, EVUTIL_EAI_NONAME);
        return;
    }
    client->lookup = lookup_start(client->base, client->server_name, LOOKUP_TIMEOUT_SECS, name_found, client);
    if (!client->lookup)
        name_failed(client, EVUTIL_EAI_MEMORY);
}

void backend_reconnect_now(client_t *client)
{
    log_i("Reconnect requested\n");
    // Cancels the pending attempt, or closes the connection with whatever it
    // still had queued; the attempt below then is the only one.
    backend_default(client);
    client->reconnect_count = 0;
    backend_connect_timer_cb(-1, 0, client);
}

int32_t init_backend(struct event_base *base)
{
    g_client.reconnect_count = 0;
    backend_default(&g_client);
    g_client.base = base;
    backend_connect(&g_client);
    return 0;
}

int32_t deinit_backend(void)
{
    if (g_client.lookup) {
        lookup_leave(g_client.lookup);
        g_client.lookup = NULL;
    }
    backend_default(&g_client);
    lookup_release_all();
    return 0;
}

// An unanswered SYN is retried for about two minutes; this ends the attempt
// sooner. It is a timer of its own rather than the bufferevent's write
// time-out, which libevent drops when it expires in the loop turn in which a
// packet is queued on the connecting link (re-adding the write event restarts
// it), so that with steady traffic an attempt would wait for the kernel.
static void connect_deadline_cb(evutil_socket_t, short, void *arg)
{
    client_t *client = (client_t *)arg;
    backend_event_cb(client->bev, BEV_EVENT_TIMEOUT | BEV_EVENT_WRITING, client);
}

void backend_connect_timer_cb(evutil_socket_t, short, void *arg)
{
    client_t *client = (client_t *)arg;
    drop_event(&client->reconnect_timer);
    client->names_tried = 0;
    client->server_index %= server_count();
    client->state_changed_ms = boot_clock_millis();
    start_name(client);
}

static void connect_address(client_t *client)
{
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(app_config.server_port);
    addr.sin_addr.s_addr = client->addresses[client->address_index];
    if (client->address_count > 1) {
        char text[IPV4_TEXT_MAX] = "";
        inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
        log_i("Trying %s, address %u of %u of %s\n", text, (unsigned)client->address_index + 1,
              (unsigned)client->address_count, client->server_name);
    }

    // The socket is made here rather than by the connect: libevent makes it
    // without close-on-exec, and every program the client starts meanwhile
    // (a "/df", the event script) would hold the connection open after the
    // client has dropped it or gone.
    evutil_socket_t fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int err = errno;
        log_e("Can't connect: %s\n", strerror(err));
        backend_note_error(client, "Can't connect: %s", strerror(err));
        backend_connect(client);
        return;
    }
    client->bev = bufferevent_socket_new(client->base, fd, BEV_OPT_CLOSE_ON_FREE);
    // libevent writes and connects; the link reads for itself once connected
    // (backend_start_reading).
    bufferevent_setcb(client->bev, NULL, backend_write_cb, backend_event_cb, client);
    bufferevent_setwatermark(client->bev, EV_WRITE, LINK_QUEUE_LOW, 0);
    bufferevent_enable(client->bev, EV_WRITE);
    client->connect_deadline = event_new(client->base, -1, 0, connect_deadline_cb, client);
    struct timeval connect_timeout = {backend_connect_timeout(), 0};
    event_add(client->connect_deadline, &connect_timeout);
    uint32_t connect = ++client->connects;
    if (bufferevent_socket_connect(client->bev, (struct sockaddr *)&addr, sizeof(addr)) >= 0)
        return;
    log_e("Can't connect\n");
    // Some libevent versions have already run the error event by now, which
    // has gone on to the next address or attempt; others have not.
    if (client->connects != connect || !client->bev)
        return;
    backend_note_error(client, "Can't connect");
    backend_attempt_failed(client);
}

void backend_error(client_t *client, const char *reason)
{
    log_e("backend_error: %s\n", reason);
    backend_note_error(client, "backend_error: %s", reason);
    backend_lost(client);
}

// An error event's reason: the error the socket itself holds (a refused or
// failed connect), else the one the failed call left, which libevent reports
// at once. Read first thing, before any other call can change errno.
static const char *socket_error_text(struct bufferevent *bev, int err)
{
    int pending = 0;
    socklen_t len = sizeof(pending);
    evutil_socket_t fd = bev ? bufferevent_getfd(bev) : -1;
    if (fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) == 0 && pending != 0)
        err = pending;
    return err != 0 ? strerror(err) : "Connection failed";
}

void backend_event_cb(struct bufferevent *bev, short what, void *arg)
{
    int err = errno;
    client_t *client = (client_t *)arg;
    if (what & BEV_EVENT_EOF) {
        log_t("backend_event_cb BEV_EVENT_EOF\n");
        backend_error(client, CLOSED_BY_BACKEND);
    } else if (what & BEV_EVENT_ERROR) {
        log_t("backend_event_cb BEV_EVENT_ERROR\n");
        backend_error(client, socket_error_text(bev, err));
    } else if (what & BEV_EVENT_TIMEOUT) {
        log_t("backend_event_cb BEV_EVENT_TIMEOUT\n");
        if (!client->established)
            log_e("Connecting to %s:%d timed out after %d s\n", backend_server_name(client), app_config.server_port,
                  backend_connect_timeout());
        backend_error(client, strerror(ETIMEDOUT));
    } else if (what & BEV_EVENT_CONNECTED) {
        log_t("backend_event_cb BEV_EVENT_CONNECTED\n");
        backend_connected(client);
    } else {
        log_d("backend_event_cb %d\n", (int)(int16_t)what);
    }
}

void backend_connected(client_t *client)
{
    drop_event(&client->connect_deadline);
    evutil_socket_t fd = bufferevent_getfd(client->bev);
    const struct {
        int level;
        const char *level_name;
        int option;
        const char *option_name;
        int value;
    } options[] = {
        {SOL_SOCKET, "SOL_SOCKET", SO_KEEPALIVE, "SO_KEEPALIVE", 1},
        {IPPROTO_IP, "IPPROTO_IP", IP_MTU_DISCOVER, "IP_MTU_DISCOVER", IP_PMTUDISC_DONT},
        {IPPROTO_TCP, "IPPROTO_TCP", TCP_KEEPIDLE, "TCP_KEEPIDLE", (int)app_config.keepalive_idle},
        {IPPROTO_TCP, "IPPROTO_TCP", TCP_KEEPINTVL, "TCP_KEEPINTVL", (int)app_config.keepalive_interval},
        {IPPROTO_TCP, "IPPROTO_TCP", TCP_KEEPCNT, "TCP_KEEPCNT", (int)app_config.keepalive_count},
        {IPPROTO_TCP, "IPPROTO_TCP", TCP_NODELAY, "TCP_NODELAY", 1},
        // Keepalive never probes while data waits to be acknowledged, so a
        // silent backend under traffic would hold the link for the kernel's
        // retransmissions (about 15 minutes). This ends it after the same
        // figure as keepalive does an idle one.
        {IPPROTO_TCP, "IPPROTO_TCP", TCP_USER_TIMEOUT, "TCP_USER_TIMEOUT", backend_silence_limit() * 1000},
    };
    for (const auto &o : options) {
        int value = o.value;
        if (setsockopt(fd, o.level, o.option, &value, sizeof(value)) != 0)
            log_e("Can't set %s option\n", o.option_name);
        log_d("set socket fd '%d' %s %s %d\n", (int)fd, o.level_name, o.option_name, o.value);
    }
    log_i("Connected!\n");
    client->established = true;
    client->state_changed_ms = boot_clock_millis();
    backend_start_reading(client);
    backend_login(client);
    if (!client->bev)
        return;
    client->proof_timer = event_new(client->base, -1, 0, proof_timer_cb, client);
    struct timeval proof_time = {LINK_PROOF_SECS, 0};
    event_add(client->proof_timer, &proof_time);
}

int backend_login_document(char *out, size_t size)
{
    const struct { const char *head, *value; } members[] = {
        {"{\n    \"user_id\": \"", app_config.server_user},
        {"\",\n    \"password\": \"", app_config.server_password},
        {"\",\n    \"network\": \"", app_config.device_network},
        {"\",\n    \"ip\": \"", app_config.device_ip},
        {"\",\n    \"description\": \"", app_config.device_description},
    };
    char *p = out;
    const char *end = out + size;
    for (const auto &m : members) {
        size_t n = strlen(m.head);
        if ((size_t)(end - p) < n + 1)
            return -1;
        memcpy(p, m.head, n);
        p += n;
        int escaped = json_escape(p, (size_t)(end - p), m.value, strlen(m.value));
        if (escaped < 0)
            return -1;
        p += escaped;
    }
    if (end - p < 4)
        return -1;
    memcpy(p, "\"\n}", 4);
    return (int)(p + 3 - out);
}

int32_t backend_login(client_t *client)
{
    log_d("Send login to server\n");
    char document[LOGIN_AREA] = {0};
    int len = backend_login_document(document, sizeof(document));
    if (len < 0) {
        log_e("Login document does not fit %d bytes\n", LOGIN_AREA);
        return 0;
    }
    return backend_send_payload(client, FRAME_LOGIN, (const uint8_t *)document, (uint32_t)len);
}

bool backend_can_take_more(client_t *client)
{
    if (!client->bev)
        return true;
    if (!client->link_full && backend_queue_length(client) >= LINK_QUEUE_HIGH)
        client->link_full = true;
    return !client->link_full;
}

static bool tun_sink_can_take_more(void *client)
{
    return backend_can_take_more((client_t *)client);
}

static bool tun_sink_send_frames(void *arg, const uint8_t *frames, size_t len)
{
    client_t *client = (client_t *)arg;
    bool taken = client->bev && client->established;
    backend_send_frames(client, frames, len);
    return taken;
}

tun_sink_t backend_tun_sink(client_t *client)
{
    tun_sink_t sink = {tun_sink_can_take_more, tun_sink_send_frames, client};
    return sink;
}

// Both directions have a fast path past libevent's buffers, and both rest on
// one rule: the socket is touched directly only while libevent's buffer of
// that direction is empty, so no byte overtakes one libevent holds, and
// whatever the socket reports besides data (an error, the end of the stream)
// is left to libevent, which meets it again on its own next read or write
// and reports it through backend_event_cb as it would without the fast path.

// Sending: with nothing queued on an established connection the frames go
// to the socket at once, which spares the write event's round trip through
// the loop (two epoll changes and a wake-up); only what the socket does not
// take is queued.
void backend_send_frames(client_t *client, const uint8_t *frames, size_t len)
{
    // The login is the first frame of every connection: it goes out as the
    // connection is established, and nothing may be queued ahead of it while
    // the attempt is pending.
    if (!client->bev || !client->established)
        return;
    if (backend_queue_length(client) == 0) {
        ssize_t sent = send(bufferevent_getfd(client->bev), frames, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == (ssize_t)len)
            return;
        if (sent > 0) {
            frames += sent;
            len -= (size_t)sent;
        }
    }
    bufferevent_write(client->bev, frames, len);
}

size_t backend_queue_length(const client_t *client)
{
    return evbuffer_get_length(bufferevent_get_output(client->bev));
}

// The socket is read straight into the receive buffer, not through
// libevent's input buffer, which would cost a FIONREAD, an allocation and two
// copies at every wake-up. A read shorter than was offered emptied the
// socket; whatever comes after wakes the loop again.
static void backend_read_cb(evutil_socket_t fd, short, void *arg)
{
    client_t *client = (client_t *)arg;
    struct bufferevent *bev = client->bev;
    for (int round = 0; round < READ_ROUNDS; round++) {
        frame_buf_t *buf = &client->recv_buf;
        uint32_t room = FRAME_BUF_SIZE - 1 - buf->offset;
        ssize_t n = recv(fd, buf->data + buf->offset, room, MSG_DONTWAIT);
        if (n == 0) {
            log_t("backend read: end of stream\n");
            backend_error(client, CLOSED_BY_BACKEND);
            return;
        }
        if (n < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            if (err == EAGAIN || err == EWOULDBLOCK)
                return;
            log_t("backend read: %s\n", strerror(err));
            backend_error(client, socket_error_text(bev, err));
            return;
        }
        put_data_received(buf, (uint32_t)n);
        if (client->bev != bev)
            return;  // a frame handler dropped this connection
        if ((uint32_t)n < room)
            return;
    }
}

void backend_start_reading(client_t *client)
{
    drop_event(&client->read_event);
    client->read_event =
        event_new(client->base, bufferevent_getfd(client->bev), EV_READ | EV_PERSIST, backend_read_cb, client);
    event_add(client->read_event, NULL);
}

// libevent calls this after each write that leaves the queue at or below
// LINK_QUEUE_LOW.
void backend_write_cb(struct bufferevent *bev, void *client)
{
    ((client_t *)client)->link_full = false;
    utun_resume_reading();
    if (evbuffer_get_length(bufferevent_get_output(bev)) == 0)
        end_echo_episode((client_t *)client, "drained");
}
