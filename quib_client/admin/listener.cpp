// The admin server's listening side: the cap on the descriptors its
// connections take, the 503 answered past it, and the pause after an accept
// that found no descriptor.
#include "admin/admin_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <event2/event.h>
#include <event2/http.h>
#include <event2/listener.h>
#include <event2/util.h>

#include "config/settings.h"
#include "core/helpers.h"
#include "log/log.h"

enum {
    // Descriptors kept free for the rest of the client whatever the admin
    // server's load: it holds about ten (standard streams, the event loop's
    // two or three, TUN, the tunnel socket, syslog, this listener), and needs
    // two pipes for each "/df" running and a socket for a reconnect.
    FDS_RESERVE = 32,
    // One round of accepts takes what the kernel has queued (the backlog and
    // one more) and whatever arrives while it runs, and is counted only once
    // it is done: room for the first part. A flood that refills the queue as
    // fast as a slow core takes it can run a round on into the reserve; it
    // ends at the limit, where accept() fails and accepting pauses.
    LISTEN_BACKLOG = 16,
    // Descriptors counted at most, whatever RLIMIT_NOFILE says: a thousand
    // connections already take a few MiB on a board with 64 MiB.
    FDS_CEILING_MAX = 1024,
    // How long accepting stops after accept() failed for lack of descriptors.
    ACCEPT_PAUSE_MS = 250,
    // Connections refused in one go, so a flood can't hold up the event loop.
    REFUSE_BATCH_MAX = 64,
};

// The listening side. libevent 2.0's evhttp has no limit on its connections
// and no word of a new one, so the server counts the process's descriptors
// itself after every round of accepts. While too many are open the listener
// is disabled and the connections that keep coming are answered here with a
// 503; after an accept() that failed for lack of descriptors, accepting stops
// for a moment instead of failing again at once in a loop.
struct admin_listen_t {
    struct evconnlistener *listener;  // not owned: the HTTP server frees it; NULL while unbound
    struct event *ready;              // owned: readable listening socket, every round
    struct event *check;              // owned: run after the round's accepts
    struct event *resume;             // owned: timer that ends a pause
    int fds_limit;                    // descriptors counted: RLIMIT_NOFILE, at most FDS_CEILING_MAX
    int fds_cap;                      // with this many open, new connections are refused
    bool full;                        // refusing: the listener is disabled
    bool paused;                      // no accepting at all until resume fires
    int refused;                      // connections refused since the last line about it
    int spare;                        // owned: /dev/null, given up to refuse at the limit; -1 if none
};

static admin_listen_t admin_listen;
static log_throttle_t full_throttle, pause_throttle;

// Descriptors open in the process, probed one by one: no /proc needed, and no
// descriptor, which may be the very thing missing.
static int open_fds(void)
{
    int n = 0;
    for (int fd = 0; fd < admin_listen.fds_limit; fd++)
        if (fcntl(fd, F_GETFD) != -1)
            n++;
    return n;
}

static void set_full(bool full)
{
    if (full == admin_listen.full)
        return;
    admin_listen.full = full;
    int held;
    if (full) {
        evconnlistener_disable(admin_listen.listener);
        if (throttle_pass(&full_throttle, &held))
            log_w("Admin http server is at %d open descriptors (limit %d): new connections get 503 until some close.\n",
                  admin_listen.fds_cap, admin_listen.fds_limit);
        return;
    }
    evconnlistener_enable(admin_listen.listener);
    if (throttle_pass(&full_throttle, &held)) {
        log_i("Admin http server takes connections again (%d refused).\n", admin_listen.refused);
        admin_listen.refused = 0;
    }
}

static void pause_accepting(int err)
{
    admin_listen.paused = true;
    evconnlistener_disable(admin_listen.listener);
    event_del(admin_listen.ready);
    struct timeval pause = {0, ACCEPT_PAUSE_MS * 1000};
    evtimer_add(admin_listen.resume, &pause);
    int held;
    if (!throttle_pass(&pause_throttle, &held))
        return;
    if (held > 0)
        log_w("Admin http server couldn't accept a connection (%s): accepting stops for %d ms (%d more such pause(s) left out).\n",
              strerror(err), ACCEPT_PAUSE_MS, held);
    else
        log_w("Admin http server couldn't accept a connection (%s): accepting stops for %d ms.\n", strerror(err),
              ACCEPT_PAUSE_MS);
}

static void on_resume(evutil_socket_t, short, void *)
{
    admin_listen.paused = false;
    event_add(admin_listen.ready, NULL);
    bool full = open_fds() >= admin_listen.fds_cap;
    if (full == admin_listen.full && !full)
        evconnlistener_enable(admin_listen.listener);  // disabled by the pause alone
    set_full(full);
}

// Called by the listener for every accept() error worth telling: retried ones
// (EAGAIN, EINTR, ECONNABORTED) never come here. Running out of descriptors
// leaves the connection queued and the socket readable, so without a pause
// the loop would call accept() again at once, for good.
static void on_accept_error(struct evconnlistener *, void *)
{
    pause_accepting(EVUTIL_SOCKET_ERROR());
}

// A browser shows this page where a bare close would show a reset (and
// Chromium would send the request again at once).
static const char refusal_body[] = "Too many connections to the admin server; try again in a moment.\n";

static void refuse(evutil_socket_t fd)
{
    char reply[256];
    int len = snprintf(reply, sizeof(reply),
                       "HTTP/1.1 503 Service Unavailable\r\n"
                       "Content-Type: text/plain\r\n"
                       "Content-Length: %d\r\n"
                       "Retry-After: 5\r\n"
                       "Connection: close\r\n"
                       "\r\n"
                       "%s",
                       (int)sizeof(refusal_body) - 1, refusal_body);
    send(fd, reply, (size_t)len, MSG_DONTWAIT | MSG_NOSIGNAL);
    // Closing with a request unread would send a reset, after which the
    // client may discard the reply unread.
    char request[2048];
    (void)recv(fd, request, sizeof(request), MSG_DONTWAIT);
    close(fd);
}

static void open_spare(void)
{
    if (admin_listen.spare >= 0)
        return;
    admin_listen.spare = open("/dev/null", O_RDONLY);
    if (admin_listen.spare >= 0)
        fcntl(admin_listen.spare, F_SETFD, FD_CLOEXEC);
}

// A round of accepts can run on to the limit itself (see LISTEN_BACKLOG), and
// the connections it took stay until they time out: without a descriptor to
// accept with, everything queued meanwhile would wait that long unanswered.
static evutil_socket_t accept_to_refuse(evutil_socket_t listen_fd)
{
    evutil_socket_t fd = accept(listen_fd, NULL, NULL);
    if (fd >= 0 || errno != EMFILE || admin_listen.spare < 0)
        return fd;
    close(admin_listen.spare);
    admin_listen.spare = -1;
    fd = accept(listen_fd, NULL, NULL);
    if (fd < 0) {
        int err = errno;
        open_spare();
        errno = err;
    }
    return fd;
}

static void refuse_waiting(evutil_socket_t listen_fd)
{
    for (int i = 0; i < REFUSE_BATCH_MAX; i++) {
        evutil_socket_t fd = accept_to_refuse(listen_fd);
        if (fd < 0) {
            int err = errno;
            if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED)
                pause_accepting(err);
            return;
        }
        refuse(fd);
        open_spare();
        admin_listen.refused++;
    }
}

// Ends a round of accepts: runs after the listener's callback of the same
// turn of the loop, whichever of the two libevent ran first.
static void on_round_done(evutil_socket_t, short, void *)
{
    if (!admin_listen.paused && !admin_listen.full && open_fds() >= admin_listen.fds_cap)
        set_full(true);
}

static void on_listen_ready(evutil_socket_t fd, short, void *)
{
    if (!admin_listen.full) {
        event_active(admin_listen.check, EV_TIMEOUT, 1);
        return;
    }
    if (open_fds() < admin_listen.fds_cap)
        set_full(false);  // the listener takes the waiting connections next turn
    else
        refuse_waiting(fd);
}

// sysconf reads RLIMIT_NOFILE's soft limit (getrlimit itself is not among the
// calls known to be in the board's C library); no limit reads as -1.
static void set_fd_limits(void)
{
    long open_max = sysconf(_SC_OPEN_MAX);
    int limit = FDS_CEILING_MAX;
    if (open_max > 0 && open_max < limit)
        limit = (int)open_max;
    admin_listen.fds_limit = limit;
    int cap = limit - FDS_RESERVE - LISTEN_BACKLOG;
    // A small limit is shared half and half.
    admin_listen.fds_cap = cap > limit / 2 ? cap : limit / 2;
}

// Binds webadmin.host:webadmin.port with a listener of our own, which
// http then owns, and sets up the events around it; false when any
// step failed (the listener is freed then).
static bool listen_on(struct event_base *base, struct evhttp *http)
{
    char port[8];
    snprintf(port, sizeof(port), "%u", (unsigned)app_config.webadmin_port);
    struct evutil_addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = EVUTIL_AI_PASSIVE;
    struct evutil_addrinfo *ai = NULL;
    if (evutil_getaddrinfo(app_config.webadmin_host, port, &hints, &ai) != 0)
        return false;
    struct evconnlistener *listener =
        evconnlistener_new_bind(base, NULL, NULL, LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC,
                                LISTEN_BACKLOG, ai->ai_addr, (int)ai->ai_addrlen);
    evutil_freeaddrinfo(ai);
    if (!listener)
        return false;
    evutil_socket_t fd = evconnlistener_get_fd(listener);
    admin_listen.ready = event_new(base, fd, EV_READ | EV_PERSIST, on_listen_ready, NULL);
    admin_listen.check = event_new(base, -1, 0, on_round_done, NULL);
    admin_listen.resume = evtimer_new(base, on_resume, NULL);
    if (!admin_listen.ready || !admin_listen.check || !admin_listen.resume ||
        event_add(admin_listen.ready, NULL) != 0 || !evhttp_bind_listener(http, listener)) {
        evconnlistener_free(listener);
        return false;
    }
    evconnlistener_set_error_cb(listener, on_accept_error);
    admin_listen.listener = listener;
    return true;
}

static void free_listen_events(void)
{
    if (admin_listen.spare >= 0)
        close(admin_listen.spare);
    if (admin_listen.ready)
        event_free(admin_listen.ready);
    if (admin_listen.check)
        event_free(admin_listen.check);
    if (admin_listen.resume)
        event_free(admin_listen.resume);
    memset(&admin_listen, 0, sizeof(admin_listen));
    admin_listen.spare = -1;
}

bool listen_start(struct event_base *base, struct evhttp *http)
{
    memset(&admin_listen, 0, sizeof(admin_listen));
    admin_listen.spare = -1;
    open_spare();
    set_fd_limits();
    if (listen_on(base, http))
        return true;
    free_listen_events();
    return false;
}

void listen_stop(void)
{
    free_listen_events();
}

int listen_fds_cap(void)
{
    return admin_listen.fds_cap;
}

int listen_fds_limit(void)
{
    return admin_listen.fds_limit;
}
