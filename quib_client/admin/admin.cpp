// The admin HTTP server: its pages and their login, and its start and stop.
// The status document, the log streams and the listening side have files of
// their own.
#include "admin/admin.h"
#include "admin/admin_internal.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/util.h>

#include "admin/auth.h"
#include "backend/backend.h"
#include "config/settings.h"
#include "core/helpers.h"
#include "log/log.h"

enum {
    // The handlers read no header beyond the request line and no body; these
    // are far above what a browser sends, and keep a hostile request from
    // growing the process on a board with little memory.
    REQUEST_HEADERS_MAX = 8192,
    REQUEST_BODY_MAX = 4096,
    PIPE_CHUNK_MAX = 1024,
    // Seconds a connection may send nothing (idle between requests, or a
    // request that stopped half-way) before it is closed. A request line and
    // headers cross even a slow modem link in a second or two, and a browser
    // that finds its idle connection closed just opens another; held any
    // longer, idle connections would keep the descriptors they take. A
    // "/logs" stream is exempt: its client rightly sends nothing more.
    CONNECTION_TIMEOUT_SECS = 15,
    // How long the stop waits for a killed command to exit.
    STOP_REAP_MS = 1000,
};

// One command whose output is streamed as the reply of a request; linked
// into running_commands from its start until its output ends or the server
// stops.
struct web_run_ctx_t {
    struct event *event;             // owned: read event on the pipe
    struct evhttp_request *request;  // not owned; released by ending its reply
    int fd;                          // owned: the read end of the command's pipe
    pid_t pid;                       // the command's shell, leader of its session; reaped here
    web_run_ctx_t *prev, *next;      // not owned: the neighbours in running_commands
};

static web_run_ctx_t *running_commands;

static struct evhttp *http_server;  // owned; NULL before init_http and after deinit_http
static log_throttle_t libevent_throttle, login_throttle, no_login_throttle;
// Set while a libevent message goes through our logger, which streams it with
// evhttp: a message libevent logs meanwhile is dropped instead of recursing.
static bool in_libevent_log;

static const char index_page[] =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "  <head>\n"
    "    <meta charset=\"utf-8\">\n"
    "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "    <title>Mjpeg test</title>\n"
    "  </head>\n"
    "  <body>\n"
    "    <center>\n"
    "Quib\n"
    "    </center>\n"
    "    <p><a href=\"/status\">status</a> <a href=\"/health\">health</a> <a href=\"/logs\">logs</a> "
    "<a href=\"/df\">df</a></p>\n"
    "  </body>\n"
    "</html>\n";

static void on_index(struct evhttp_request *req, void *)
{
    send_reply(req, 200, "OK", index_page, sizeof(index_page) - 1);
}

// For health checks that read only the status code: up means logged in,
// with the meaning backend_state gives it.
static void on_health(struct evhttp_request *req, void *)
{
    add_no_cache_headers(req);
    evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", "text/plain");
    if (backend_state(&g_client) == LINK_CONNECTED)
        send_reply(req, 200, "OK", "ok", 2);
    else
        send_reply(req, 503, "Service Unavailable", "down", 4);
}

static void on_gen(struct evhttp_request *req, void *)
{
    add_no_cache_headers(req);
    log_d("on request send %s\n", evhttp_request_get_uri(req));
    send_reply(req, 200, "OK", "404", 3);
}

// Waits for the command's shell; at most wait_ms when that is not negative.
static void reap_command(pid_t pid, int wait_ms)
{
    for (int waited = 0;; waited += 10) {
        pid_t got = waitpid(pid, NULL, wait_ms < 0 ? 0 : WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR) || (got == 0 && waited >= wait_ms))
            return;
        if (got == 0)
            usleep(10 * 1000);
    }
}

// wait_ms: how long the command's exit is waited for, -1 for as long as it
// takes (its output has ended: it is on its way out).
static void end_run_ctx(web_run_ctx_t *ctx, int wait_ms)
{
    evhttp_send_reply_end(ctx->request);
    event_del(ctx->event);
    event_free(ctx->event);
    close(ctx->fd);
    reap_command(ctx->pid, wait_ms);
    if (ctx->prev)
        ctx->prev->next = ctx->next;
    else
        running_commands = ctx->next;
    if (ctx->next)
        ctx->next->prev = ctx->prev;
    free(ctx);
}

// The session first: a shell that has not made its own yet is reached by
// its pid.
static void kill_command(pid_t pid)
{
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
}

// At the stop: a command still running (a df on a hung mount, say) is
// killed with what it started, and its reply ends with what came so far.
// One the kill can't end at once (stuck in the kernel) is left to init
// rather than holding up the stop.
static void end_running_commands(void)
{
    while (running_commands) {
        kill_command(running_commands->pid);
        end_run_ctx(running_commands, STOP_REAP_MS);
    }
}

static void popen_read(evutil_socket_t fd, short, void *arg)
{
    web_run_ctx_t *ctx = (web_run_ctx_t *)arg;
    char data[PIPE_CHUNK_MAX];
    ssize_t n = read(fd, data, sizeof(data));
    if (n <= 0) {  // a read error ends the reply like the end of the output
        end_run_ctx(ctx, -1);
        return;
    }
    struct evbuffer *chunk = evbuffer_new();
    if (!chunk)  // this piece of output is lost; the next one may get through
        return;
    evbuffer_add(chunk, data, (size_t)n);
    evhttp_send_reply_chunk(ctx->request, chunk);
    evbuffer_free(chunk);
}

// The server's idle time-out is for connections with no reply under way;
// libevent 2.1 counts it on the reading side during a reply too, and would
// cut off a command that is silent that long. A client that stops reading
// is still dropped by the writing side's time-out, which runs only while
// output waits. The reply closes the connection, so nothing is restored.
static void keep_while_running(struct evhttp_connection *conn)
{
    struct timeval write_timeout = {CONNECTION_TIMEOUT_SECS, 0};
    bufferevent_set_timeouts(evhttp_connection_get_bufferevent(conn), NULL, &write_timeout);
}

// Streams the output of cmd, standard error included, as the reply of req.
// When the command can't be started, the reply still ends, with a line that
// says so.
static void web_run(struct evhttp_request *req, const char *cmd)
{
    pid_t pid = -1;
    int fd = command_fits(cmd) ? spawn_command(cmd, &pid) : -1;

    evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", "text/plain");
    evhttp_send_reply_start(req, 200, "OK");

    web_run_ctx_t *ctx = fd >= 0 ? (web_run_ctx_t *)calloc(1, sizeof(*ctx)) : NULL;
    if (ctx) {
        ctx->request = req;
        ctx->fd = fd;
        ctx->pid = pid;
        struct event_base *base = evhttp_connection_get_base(evhttp_request_get_connection(req));
        ctx->event = event_new(base, fd, EV_READ | EV_PERSIST, popen_read, ctx);
        if (ctx->event && event_add(ctx->event, NULL) == 0) {
            ctx->next = running_commands;
            if (running_commands)
                running_commands->prev = ctx;
            running_commands = ctx;
            keep_while_running(evhttp_request_get_connection(req));
            return;
        }
        if (ctx->event)
            event_free(ctx->event);
        free(ctx);
    }
    if (fd >= 0) {
        kill_command(pid);
        close(fd);
        reap_command(pid, -1);
    }
    log_e("Admin http server couldn't run '%s'.\n", cmd);
    struct evbuffer *text = evbuffer_new();
    if (text) {
        evbuffer_add_printf(text, "Command '%s' could not run.\n", cmd);
        evhttp_send_reply_chunk(req, text);
        evbuffer_free(text);
    }
    evhttp_send_reply_end(req);
}

static void on_df(struct evhttp_request *req, void *)
{
    add_no_cache_headers(req);
    evhttp_add_header(evhttp_request_get_output_headers(req), "Connection", "close");
    web_run(req, "df -h");
}

// libevent's own messages in our log, one a second at most: a fault that
// repeats on every turn of the loop would otherwise write millions of lines.
static void on_libevent_log(int severity, const char *msg)
{
    int held;
    if (in_libevent_log || !throttle_pass(&libevent_throttle, &held))
        return;
    void (*out)(const char *, ...) = log_d;
    // The names without the underscore came with 2.0.19.
    if (severity == _EVENT_LOG_ERR)
        out = log_e;
    else if (severity == _EVENT_LOG_WARN)
        out = log_w;
    else if (severity == _EVENT_LOG_MSG)
        out = log_i;
    in_libevent_log = true;
    if (held > 0)
        out("libevent: %s (%d more libevent message(s) left out)\n", msg, held);
    else
        out("libevent: %s\n", msg);
    in_libevent_log = false;
}

// What a browser shows when the user cancels its login dialog.
static const char login_body[] = "Authentication required.\n";

// True when req may be served: webadmin.user is not set, or the request
// carries the right login. Otherwise it is answered 401 here. A request with
// no credentials at all is what every browser sends first, so only one that
// brought wrong ones counts as a failed attempt and is warned of; what it
// brought is never logged. Both kinds are logged one line a second at most,
// each under a throttle of its own: every line reaches the in-memory log, and
// a flood of either would push out what the log holds.
static bool logged_in(struct evhttp_request *req)
{
    if (app_config.webadmin_user[0] == '\0')
        return true;
    const char *header = evhttp_find_header(evhttp_request_get_input_headers(req), "Authorization");
    int rc = check_basic_auth(header, app_config.webadmin_user, app_config.webadmin_password);
    if (rc == AUTH_OK)
        return true;
    // Untouched when libevent does not know the peer.
    char *address = NULL;
    ev_uint16_t port = 0;
    struct evhttp_connection *conn = evhttp_request_get_connection(req);
    if (conn)
        evhttp_connection_get_peer(conn, &address, &port);
    const char *peer = address ? address : "?";
    int held;
    if (rc == AUTH_MISSING) {
        if (throttle_pass(&no_login_throttle, &held)) {
            if (held > 0)
                log_d("Admin http server asked %s:%u for a login (%d more request(s) without one left out).\n", peer,
                      (unsigned)port, held);
            else
                log_d("Admin http server asked %s:%u for a login.\n", peer, (unsigned)port);
        }
    } else if (throttle_pass(&login_throttle, &held)) {
        if (held > 0)
            log_w("Admin http server refused a login from %s:%u: %s (%d more refused login(s) left out).\n", peer,
                  (unsigned)port, auth_failure_text(rc), held);
        else
            log_w("Admin http server refused a login from %s:%u: %s.\n", peer, (unsigned)port, auth_failure_text(rc));
    }
    struct evkeyvalq *headers = evhttp_request_get_output_headers(req);
    evhttp_add_header(headers, "WWW-Authenticate", "Basic realm=\"quib_client\"");
    evhttp_add_header(headers, "Content-Type", "text/plain");
    // One guess a connection: a client that keeps guessing pays a connection
    // for each, and holds nothing here between them.
    evhttp_add_header(headers, "Connection", "close");
    send_reply(req, 401, "Unauthorized", login_body, sizeof(login_body) - 1);
    return false;
}

// Every page is served through on_page, which asks for the login first.
struct admin_page_t {
    const char *path;  // NULL: every path not listed
    void (*serve)(struct evhttp_request *, void *);
};

static const admin_page_t admin_pages[] = {
    {"/", on_index}, {"/logs", on_logs}, {"/df", on_df}, {"/status", on_status}, {"/health", on_health},
    {NULL, on_gen},
};

static void on_page(struct evhttp_request *req, void *arg)
{
    const admin_page_t *page = (const admin_page_t *)arg;
    if (logged_in(req))
        page->serve(req, NULL);
}

static void add_routes(void)
{
    for (size_t i = 0; i < sizeof(admin_pages) / sizeof(admin_pages[0]); i++) {
        void *page = const_cast<admin_page_t *>(&admin_pages[i]);
        if (admin_pages[i].path)
            evhttp_set_cb(http_server, admin_pages[i].path, on_page, page);
        else
            evhttp_set_gencb(http_server, on_page, page);
    }
}

// Each step that fails undoes those before it, in the reverse order.
int init_http(struct event_base *base)
{
    logs_start(base);
    event_set_log_callback(on_libevent_log);
    http_server = evhttp_new(base);
    if (!http_server)
        goto unset_log_callback;
    evhttp_set_max_headers_size(http_server, REQUEST_HEADERS_MAX);
    evhttp_set_max_body_size(http_server, REQUEST_BODY_MAX);
    evhttp_set_timeout(http_server, CONNECTION_TIMEOUT_SECS);
    if (!listen_start(base, http_server))
        goto free_server;
    add_routes();
    log_i("Admin http server was started on %s:%d\n", app_config.webadmin_host, app_config.webadmin_port);
    if (app_config.webadmin_user[0] != '\0')
        log_i("Admin http server asks every request for the login of webadmin.user.\n");
    log_d("Admin http server takes new connections while fewer than %d of %d descriptors are open; idle ones close after %d s.\n",
          listen_fds_cap(), listen_fds_limit(), CONNECTION_TIMEOUT_SECS);
    return 0;

free_server:
    evhttp_free(http_server);
    http_server = NULL;
unset_log_callback:
    log_e("Admin http server couldn't bind to %s:%d.\n", app_config.webadmin_host, app_config.webadmin_port);
    event_set_log_callback(NULL);
    logs_stop();
    return 1;
}

// The steps of init_http undone in the reverse order; nothing when the
// server is not running (never started, or its start failed and undid
// itself).
void deinit_http(void)
{
    if (!http_server)
        return;
    // What the routes opened: the "/logs" replies and the commands of
    // "/df" still running.
    logs_end_streams();
    end_running_commands();
    // Before the listener they watch, which evhttp_free closes.
    listen_stop();
    evhttp_free(http_server);
    http_server = NULL;
    // Messages libevent logs from here on go to its own default output.
    event_set_log_callback(NULL);
    // After the connections, whose output buffers may still ask for a feed.
    logs_stop();
}
