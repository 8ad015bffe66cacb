#include "admin/admin.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>
#include <event2/util.h>

#include "admin/auth.h"
#include "backend/backend.h"
#include "config/config.h"
#include "core/helpers.h"
#include "log/logbuf.h"
#include "quib_version.h"
#include "tun/tun.h"

enum {
    LOG_SUBSCRIBERS_MAX = 128,
    // The handlers read no header beyond the request line and no body; these
    // are far above what a browser sends, and keep a hostile request from
    // growing the process on a board with little memory.
    REQUEST_HEADERS_MAX = 8192,
    REQUEST_BODY_MAX = 4096,
    // How far a "/logs" client may fall behind the lines logged since it
    // opened, less the bytes it has taken (history and live alike), before it
    // is cut off: otherwise the log would outrun it for good.
    LOGS_QUEUE_MAX = 256 * 1024,
    // A stream is handed lines from the buffer while its connection has fewer
    // bytes queued than this, and asked for more once it is down to half:
    // that, not the history or the backlog, is what one stream holds.
    LOGS_FEED_HIGH = 16 * 1024,
    LOGS_FEED_LOW = LOGS_FEED_HIGH / 2,
    // Buffered lines go out packed into chunks of about this size: a chunk
    // takes a block of its own, 512 bytes at least, whatever its length.
    LOGS_CHUNK_BYTES = 4096,
    PIPE_CHUNK_MAX = 1024,
    // Seconds a connection may send nothing (idle between requests, or a
    // request that stopped half-way) before it is closed. A request line and
    // headers cross even a slow modem link in a second or two, and a browser
    // that finds its idle connection closed just opens another; held any
    // longer, idle connections would keep the descriptors they take. A
    // "/logs" stream is exempt: its client rightly sends nothing more.
    CONNECTION_TIMEOUT_SECS = 15,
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

// A "/logs" stream is fed from the log buffer by sequence number, as fast as
// its connection takes it: first the history, then each line as it comes.
struct log_subscriber_t {
    // not owned: the library frees it with its connection; NULL while free
    struct evhttp_request *request;
    uint64_t next_seq;        // the next buffered message it gets
    uint64_t live_seq;        // its first message logged after it opened
    uint64_t logged_at_open;  // logged_bytes then
    uint64_t handed;          // bytes handed to its connection so far
};

// One command whose output is streamed as the reply of a request.
struct web_run_ctx_t {
    struct event *event;             // owned: read event on the pipe
    struct evhttp_request *request;  // not owned; released by ending its reply
    FILE *stream;                    // owned: closed with pclose
};

// At most one line a second for a kind of message that can come in floods.
struct log_throttle_t {
    long long last_ms;  // wall clock of the last line written, 0 for none yet
    int held;           // lines held back since then
};

// The listening side. libevent 2.0's evhttp has no limit on its connections
// and no word of a new one, so the server counts the process's descriptors
// itself after every round of accepts. While too many are open the listener
// is disabled and the connections that keep coming are answered here with a
// 503; after an accept() that failed for lack of descriptors, accepting stops
// for a moment instead of failing again at once in a loop.
struct admin_listen_t {
    struct evconnlistener *listener;  // not owned: http_server frees it; NULL while unbound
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

static struct evhttp *http_server;  // owned; NULL before init_http and after deinit_http
static admin_listen_t admin_listen;
static log_throttle_t full_throttle, pause_throttle, libevent_throttle, login_throttle;
// Set while a libevent message goes through our logger, which streams it with
// evhttp: a message libevent logs meanwhile is dropped instead of recursing.
static bool in_libevent_log;
static log_subscriber_t log_subscribers[LOG_SUBSCRIBERS_MAX];
// Feeds the streams whose connections have drained; owned, made by the first
// "/logs" request. An event of its own so that no stream is written to from
// inside its connection's write.
static struct event *feed_event;
// Bytes of every line logged since the server started, as streamed.
static uint64_t logged_bytes;
// Streams cut and not yet reported. A stream is cut while a message is
// streamed, inside a log call, so the warning is logged from the loop's next
// turn (cut_report) instead. Owned; NULL while the server is down, or when it
// could not be made: a feed round or a "/logs" request then reports.
static int cut_count;
static struct event *cut_report;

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

static void add_no_cache_headers(struct evhttp_request *req)
{
    struct evkeyvalq *headers = evhttp_request_get_output_headers(req);
    evhttp_add_header(headers, "Access-Control-Allow-Origin", "*");
    evhttp_add_header(headers, "Cache-Control", "no-cache");
    evhttp_add_header(headers, "Pragma", "no-cache");
}

static int find_subscriber(const struct evhttp_request *req)
{
    for (int i = 0; i < LOG_SUBSCRIBERS_MAX; i++)
        if (log_subscribers[i].request == req)
            return i;
    return -1;
}

// Bytes queued on the request's connection and not yet taken by the client;
// 0 once the client has gone.
static size_t queued_bytes(struct evhttp_request *req)
{
    struct evhttp_connection *conn = evhttp_request_get_connection(req);
    if (!conn)
        return 0;
    return evbuffer_get_length(bufferevent_get_output(evhttp_connection_get_bufferevent(conn)));
}

static void drop_input(struct evbuffer *input, const struct evbuffer_cb_info *info, void *)
{
    if (info->n_added > 0)
        evbuffer_drain(input, evbuffer_get_length(input));
}

// Makes a stream's connection notice at once when its client goes away, also
// while nothing is logged. libevent 2.0 stops reading a connection once the
// request is in, and learns of a closed client only when a write fails: with
// a quiet log the stream would keep its slot for good. 2.1 reads on by
// itself; enabling it again is harmless there. Neither library reads a
// reply's connection for anything but its end, so whatever the client sends
// now is dropped as it arrives instead of piling up in the input buffer.
// Both steps can only fail for lack of memory; the stream then works as
// before, its end noticed by the first write that fails.
static void watch_for_close(struct evhttp_connection *conn)
{
    struct bufferevent *bev = evhttp_connection_get_bufferevent(conn);
    evbuffer_add_cb(bufferevent_get_input(bev), drop_input, NULL);
    // The server's time-out would end the stream after that long without a
    // byte from the client, which has nothing more to send; a reader that
    // stops reading is dealt with by the queue bound in send_log.
    bufferevent_set_timeouts(bev, NULL, NULL);
    bufferevent_enable(bev, EV_READ);
}

// Sends a whole reply with status 200 and the given body.
static void send_body(struct evhttp_request *req, const char *body, size_t len)
{
    struct evbuffer *buf = evbuffer_new();
    if (buf)
        evbuffer_add(buf, body, len);
    evhttp_send_reply(req, 200, "OK", buf);
    if (buf)
        evbuffer_free(buf);
}

static void on_index(struct evhttp_request *req, void *)
{
    send_body(req, index_page, sizeof(index_page) - 1);
}

// Adds text as a JSON string, quotes included. Every text given is at most
// LAST_ERROR_MAX bytes long.
static void add_json_string(struct evbuffer *out, const char *text)
{
    char escaped[6 * LAST_ERROR_MAX + 1];
    int n = json_escape(escaped, sizeof(escaped), text, strnlen(text, LAST_ERROR_MAX));
    evbuffer_add(out, "\"", 1);
    if (n > 0)
        evbuffer_add(out, escaped, (size_t)n);
    evbuffer_add(out, "\"", 1);
}

static int count_log_streams(void)
{
    int n = 0;
    for (int i = 0; i < LOG_SUBSCRIBERS_MAX; i++)
        if (log_subscribers[i].request)
            n++;
    return n;
}

// The state of the link and the tunnel as one JSON object, for scripts and
// status pages that poll it.
static void write_status(struct evbuffer *out)
{
    const client_t *client = &g_client;
    // device.ip was checked at start; the addresses are the interface's.
    char local[IPV4_TEXT_MAX] = "", peer[IPV4_TEXT_MAX] = "";
    int ip[4];
    if (parse_device_ip(app_config.device_ip, ip))
        tunnel_addresses(ip, local, peer);

    evbuffer_add_printf(out, "{\"version\":");
    add_json_string(out, QUIB_VERSION);
    evbuffer_add_printf(out, ",\"state\":");
    add_json_string(out, backend_state_name(backend_state(client)));
    evbuffer_add_printf(out, ",\"since\":%lld,\"uptime\":%llu,\"server\":{\"host\":",
                        (long long)time(NULL) - (long long)backend_state_secs(client),
                        (unsigned long long)process_uptime_secs());
    add_json_string(out, app_config.server_host);
    evbuffer_add_printf(out, ",\"port\":%u},\"reconnect_count\":%lu,\"next_attempt_in\":",
                        (unsigned)app_config.server_port, (unsigned long)client->reconnect_count);
    long next = backend_next_attempt_in(client);
    if (next >= 0)
        evbuffer_add_printf(out, "%ld", next);
    else
        evbuffer_add(out, "null", 4);
    evbuffer_add_printf(out, ",\"last_error\":");
    if (client->last_error[0])
        add_json_string(out, client->last_error);
    else
        evbuffer_add(out, "null", 4);
    evbuffer_add_printf(out, ",\"tun\":{\"name\":");
    add_json_string(out, tun.name);
    evbuffer_add_printf(out, ",\"local\":");
    add_json_string(out, local);
    evbuffer_add_printf(out, ",\"peer\":");
    add_json_string(out, peer);
    evbuffer_add_printf(out,
                        ",\"mtu\":%lu},"
                        "\"rx\":{\"packets\":%llu,\"bytes\":%llu},"
                        "\"tx\":{\"packets\":%llu,\"bytes\":%llu},"
                        "\"log\":{\"lines\":%lu,\"bytes\":%lu,\"limit\":%lu},"
                        "\"admin\":{\"log_streams\":%d}}\n",
                        (unsigned long)app_config.device_mtu, (unsigned long long)tun.rx_packets,
                        (unsigned long long)tun.rx_bytes, (unsigned long long)tun.tx_packets,
                        (unsigned long long)tun.tx_bytes, (unsigned long)logbuf_count(),
                        (unsigned long)logbuf_bytes(), (unsigned long)app_config.webadmin_log_buf_limit,
                        count_log_streams());
}

static void on_status(struct evhttp_request *req, void *)
{
    add_no_cache_headers(req);
    evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", "application/json");
    struct evbuffer *buf = evbuffer_new();
    if (buf)
        write_status(buf);
    evhttp_send_reply(req, 200, "OK", buf);
    if (buf)
        evbuffer_free(buf);
}

// For health checks that read only the status code: up means logged in,
// with the meaning backend_state gives it.
static void on_health(struct evhttp_request *req, void *)
{
    add_no_cache_headers(req);
    evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", "text/plain");
    bool up = backend_state(&g_client) == LINK_CONNECTED;
    struct evbuffer *buf = evbuffer_new();
    if (buf)
        evbuffer_add(buf, up ? "ok" : "down", up ? 2 : 4);
    evhttp_send_reply(req, up ? 200 : 503, up ? "OK" : "Service Unavailable", buf);
    if (buf)
        evbuffer_free(buf);
}

static void on_gen(struct evhttp_request *req, void *)
{
    add_no_cache_headers(req);
    log_d("on request send %s\n", evhttp_request_get_uri(req));
    send_body(req, "404", 3);
}

// The close notification fires when the client goes away, and for every open
// connection when the server is released. Only in the first case has the
// library already detached the request from its connection, and then ending
// the reply is what frees the request. A request still attached is freed by
// its connection; ending it here would, for an HTTP/1.0 stream, free the
// connection from inside its own release.
static void on_connection_close(struct evhttp_connection *, void *arg)
{
    struct evhttp_request *req = (struct evhttp_request *)arg;
    int i = find_subscriber(req);
    if (i < 0)
        return;
    log_subscribers[i].request = NULL;
    if (!evhttp_request_get_connection(req))
        evhttp_send_reply_end(req);
}

// Frees a stream's connection, and with it the request, for falling behind.
// The slot is emptied first so that the close notification leaves it alone.
static void cut_stream(log_subscriber_t *s)
{
    struct evhttp_request *req = s->request;
    s->request = NULL;
    evhttp_connection_free(evhttp_request_get_connection(req));
    cut_count++;
    if (cut_report)
        event_active(cut_report, EV_TIMEOUT, 1);
}

// Not from inside a log call: the warning is streamed, and may cut more.
static void report_cuts(void)
{
    if (cut_count == 0)
        return;
    int cut = cut_count;
    cut_count = 0;
    log_w("Admin http server ended %d /logs stream(s) more than %d KiB behind.\n", cut, LOGS_QUEUE_MAX / 1024);
}

static void on_cut_report(evutil_socket_t, short, void *)
{
    report_cuts();
}

// Hands a stream buffered lines, from its cursor on, until its connection
// holds LOGS_FEED_HIGH bytes or the stream has every line. History lines gone
// from the buffer meanwhile are skipped; a line logged after the stream opened
// and gone before it was sent means the stream is further behind than the
// buffer holds, and it is cut.
static void feed(log_subscriber_t *s)
{
    struct evbuffer *chunk = NULL;
    while (s->request && s->next_seq < logbuf_end_seq()) {
        if (!evhttp_request_get_connection(s->request) || queued_bytes(s->request) >= LOGS_FEED_HIGH)
            break;
        uint64_t first = logbuf_first_seq();
        if (s->next_seq < first) {
            if (first > s->live_seq) {
                cut_stream(s);
                break;
            }
            s->next_seq = first;
        }
        if (!chunk && !(chunk = evbuffer_new()))
            break;
        do {
            logmsg_to_chunk(chunk, logbuf_at((uint32_t)(s->next_seq - first)));
            s->next_seq++;
        } while (s->next_seq < logbuf_end_seq() && evbuffer_get_length(chunk) < LOGS_CHUNK_BYTES);
        s->handed += evbuffer_get_length(chunk);
        evhttp_send_reply_chunk(s->request, chunk);  // moves the bytes out of chunk
    }
    if (chunk)
        evbuffer_free(chunk);
}

static void run_feeds(evutil_socket_t, short, void *)
{
    for (int i = 0; i < LOG_SUBSCRIBERS_MAX; i++)
        if (log_subscribers[i].request && queued_bytes(log_subscribers[i].request) < LOGS_FEED_LOW)
            feed(&log_subscribers[i]);
    report_cuts();
}

// Added as a callback of a stream's output buffer, which lives and goes with
// its connection; evhttp keeps the bufferevent's own callbacks for itself.
static void on_output_drained(struct evbuffer *output, const struct evbuffer_cb_info *info, void *)
{
    if (info->n_deleted > 0 && evbuffer_get_length(output) < LOGS_FEED_LOW && feed_event)
        event_active(feed_event, EV_TIMEOUT, 1);
}

static void on_logs(struct evhttp_request *req, void *)
{
    int slot = find_subscriber(NULL);
    struct evhttp_connection *conn = evhttp_request_get_connection(req);
    if (!feed_event)
        feed_event = event_new(evhttp_connection_get_base(conn), -1, 0, run_feeds, NULL);
    // Without its callback the stream would never get past its first lines.
    if (slot < 0 || !feed_event ||
        !evbuffer_add_cb(bufferevent_get_output(evhttp_connection_get_bufferevent(conn)), on_output_drained, NULL)) {
        evhttp_send_reply(req, 503, "Internal Error", NULL);
        return;
    }
    log_subscriber_t *s = &log_subscribers[slot];
    s->request = req;
    s->next_seq = logbuf_first_seq();
    s->live_seq = logbuf_end_seq();
    s->logged_at_open = logged_bytes;
    s->handed = 0;
    evhttp_connection_set_closecb(conn, on_connection_close, req);

    add_no_cache_headers(req);
    struct evkeyvalq *headers = evhttp_request_get_output_headers(req);
    evhttp_add_header(headers, "Connection", "close");
    evhttp_add_header(headers, "Content-Type", "text/plain; charset=utf-8");
    evhttp_send_reply_start(req, 200, "OK");
    watch_for_close(conn);
    feed(s);
    report_cuts();
}

// msg is read before the first feed, whose logbuf_at calls rewrite it.
void send_log(const log_msg_t *msg)
{
    uint64_t seq = logbuf_end_seq() - 1;  // msg is the newest buffered message
    char prefix[LOG_PREFIX_MAX];
    logged_bytes += (uint64_t)log_format_prefix(prefix, msg->level, &msg->local_time, msg->wall_time.tv_usec) +
                    msg->text_len;
    for (int i = 0; i < LOG_SUBSCRIBERS_MAX; i++) {
        log_subscriber_t *s = &log_subscribers[i];
        if (!s->request)
            continue;
        // What it has taken: what it was handed less what is still queued.
        int64_t taken = (int64_t)s->handed - (int64_t)queued_bytes(s->request);
        if ((int64_t)(logged_bytes - s->logged_at_open) - taken > LOGS_QUEUE_MAX) {
            cut_stream(s);
            continue;
        }
        // One that is still behind gets the line in turn, when it drains.
        if (s->next_seq == seq)
            feed(s);
    }
}

// Ends every open "/logs" reply. Each slot is emptied before its reply ends:
// ending an HTTP/1.0 stream may release its connection at once, and the close
// notification must then find nothing to end twice.
static void shutdown_server(void)
{
    for (int i = 0; i < LOG_SUBSCRIBERS_MAX; i++) {
        struct evhttp_request *req = log_subscribers[i].request;
        if (!req)
            continue;
        log_subscribers[i].request = NULL;
        evhttp_send_reply_end(req);
    }
}

static void end_run_ctx(web_run_ctx_t *ctx)
{
    evhttp_send_reply_end(ctx->request);
    event_del(ctx->event);
    event_free(ctx->event);
    pclose(ctx->stream);  // waits for the command to exit
    free(ctx);
}

static void popen_read(evutil_socket_t fd, short, void *arg)
{
    web_run_ctx_t *ctx = (web_run_ctx_t *)arg;
    char data[PIPE_CHUNK_MAX];
    ssize_t n = read(fd, data, sizeof(data));
    if (n <= 0) {  // a read error ends the reply like the end of the output
        end_run_ctx(ctx);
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
    FILE *stream = command_fits(cmd) ? popen_command(cmd) : NULL;

    evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", "text/plain");
    evhttp_send_reply_start(req, 200, "OK");

    web_run_ctx_t *ctx = stream ? (web_run_ctx_t *)calloc(1, sizeof(*ctx)) : NULL;
    if (ctx) {
        ctx->request = req;
        ctx->stream = stream;
        struct event_base *base = evhttp_connection_get_base(evhttp_request_get_connection(req));
        ctx->event = event_new(base, fileno(stream), EV_READ | EV_PERSIST, popen_read, ctx);
        if (ctx->event && event_add(ctx->event, NULL) == 0) {
            keep_while_running(evhttp_request_get_connection(req));
            return;
        }
        if (ctx->event)
            event_free(ctx->event);
        free(ctx);
    }
    if (stream)
        pclose(stream);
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

// True when a line may be written now, a second or more after the last one;
// then *held is the number held back before it. Otherwise the line is counted
// as held. A clock set back lets the next line through.
static bool throttle_pass(log_throttle_t *t, int *held)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    long long now = (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
    if (t->last_ms != 0 && now >= t->last_ms && now - t->last_ms < 1000) {
        t->held++;
        return false;
    }
    t->last_ms = now;
    *held = t->held;
    t->held = 0;
    return true;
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
// http_server then owns, and sets up the events around it; false when any
// step failed (the listener is freed then).
static bool listen_on(struct event_base *base)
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
        event_add(admin_listen.ready, NULL) != 0 || !evhttp_bind_listener(http_server, listener)) {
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

// What a browser shows when the user cancels its login dialog.
static const char login_body[] = "Authentication required.\n";

// True when req may be served: webadmin.user is not set, or the request
// carries the right login. Otherwise it is answered 401 here. A request with
// no credentials at all is what every browser sends first, so only one that
// brought wrong ones counts as a failed attempt and is warned of, one line a
// second at most; what it brought is never logged.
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
        log_d("Admin http server asked %s:%u for a login.\n", peer, (unsigned)port);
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
    struct evbuffer *buf = evbuffer_new();
    if (buf)
        evbuffer_add(buf, login_body, sizeof(login_body) - 1);
    evhttp_send_reply(req, 401, "Unauthorized", buf);
    if (buf)
        evbuffer_free(buf);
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

int init_http(struct event_base *base)
{
    memset(log_subscribers, 0, sizeof(log_subscribers));
    memset(&admin_listen, 0, sizeof(admin_listen));
    admin_listen.spare = -1;
    open_spare();
    event_set_log_callback(on_libevent_log);
    set_fd_limits();
    http_server = evhttp_new(base);
    if (http_server) {
        evhttp_set_max_headers_size(http_server, REQUEST_HEADERS_MAX);
        evhttp_set_max_body_size(http_server, REQUEST_BODY_MAX);
        evhttp_set_timeout(http_server, CONNECTION_TIMEOUT_SECS);
    }
    if (!http_server || !listen_on(base)) {
        free_listen_events();
        log_e("Admin http server couldn't bind to %s:%d.\n", app_config.webadmin_host,
              app_config.webadmin_port);
        return 1;
    }
    cut_report = event_new(base, -1, 0, on_cut_report, NULL);
    for (size_t i = 0; i < sizeof(admin_pages) / sizeof(admin_pages[0]); i++) {
        void *page = const_cast<admin_page_t *>(&admin_pages[i]);
        if (admin_pages[i].path)
            evhttp_set_cb(http_server, admin_pages[i].path, on_page, page);
        else
            evhttp_set_gencb(http_server, on_page, page);
    }
    log_i("Admin http server was started on %s:%d\n", app_config.webadmin_host, app_config.webadmin_port);
    if (app_config.webadmin_user[0] != '\0')
        log_i("Admin http server asks every request for the login of webadmin.user.\n");
    log_d("Admin http server takes new connections while fewer than %d of %d descriptors are open; idle ones close after %d s.\n",
          admin_listen.fds_cap, admin_listen.fds_limit, CONNECTION_TIMEOUT_SECS);
    return 0;
}

void deinit_http(void)
{
    if (!http_server)
        return;
    report_cuts();  // a cut of the last turn, whose report would not run now
    shutdown_server();
    // Before the listener they watch, which evhttp_free closes.
    free_listen_events();
    evhttp_free(http_server);
    http_server = NULL;
    // After the connections, whose output buffers may still ask for a feed.
    if (feed_event)
        event_free(feed_event);
    feed_event = NULL;
    if (cut_report)
        event_free(cut_report);
    cut_report = NULL;
}
