#include "admin/admin.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include "config/config.h"
#include "log/logbuf.h"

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
    CMD_LINE_MAX = 256,
    PIPE_CHUNK_MAX = 1024,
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

static struct evhttp *http_server;  // owned; NULL before init_http and after deinit_http
static log_subscriber_t log_subscribers[LOG_SUBSCRIBERS_MAX];
// Feeds the streams whose connections have drained; owned, made by the first
// "/logs" request. An event of its own so that no stream is written to from
// inside its connection's write.
static struct event *feed_event;
// Bytes of every line logged since the server started, as streamed.
static uint64_t logged_bytes;
// Streams cut and not yet reported; set while they are, so that the warning
// can't recurse.
static int cut_count;
static bool reporting_cut;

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
}

static void report_cuts(void)
{
    if (cut_count == 0 || reporting_cut)
        return;
    reporting_cut = true;
    int cut = cut_count;
    cut_count = 0;
    log_w("Admin http server ended %d /logs stream(s) more than %d KiB behind.\n", cut, LOGS_QUEUE_MAX / 1024);
    reporting_cut = false;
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

void send_log(log_msg_t msg)
{
    if (!app_config.webadmin_enable)
        return;
    uint64_t seq = logbuf_end_seq() - 1;  // msg is the newest buffered message
    char prefix[LOG_PREFIX_MAX];
    logged_bytes += (uint64_t)log_format_prefix(prefix, msg.level, &msg.local_time, msg.wall_time.tv_usec) +
                    msg.text_len;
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
    report_cuts();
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

// Streams the output of cmd, standard error included, as the reply of req.
// When the command can't be started, the reply still ends, with a line that
// says so.
static void web_run(struct evhttp_request *req, const char *cmd)
{
    char line[CMD_LINE_MAX];
    FILE *stream = NULL;
    if (snprintf(line, sizeof(line), "%s  2>&1", cmd) < (int)sizeof(line))
        stream = popen(line, "r");

    evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", "text/plain");
    evhttp_send_reply_start(req, 200, "OK");

    web_run_ctx_t *ctx = stream ? (web_run_ctx_t *)calloc(1, sizeof(*ctx)) : NULL;
    if (ctx) {
        ctx->request = req;
        ctx->stream = stream;
        struct event_base *base = evhttp_connection_get_base(evhttp_request_get_connection(req));
        ctx->event = event_new(base, fileno(stream), EV_READ | EV_PERSIST, popen_read, ctx);
        if (ctx->event && event_add(ctx->event, NULL) == 0)
            return;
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

int init_http(struct event_base *base)
{
    memset(log_subscribers, 0, sizeof(log_subscribers));
    http_server = evhttp_new(base);
    if (http_server) {
        evhttp_set_max_headers_size(http_server, REQUEST_HEADERS_MAX);
        evhttp_set_max_body_size(http_server, REQUEST_BODY_MAX);
    }
    if (!http_server ||
        !evhttp_bind_socket_with_handle(http_server, app_config.webadmin_host, app_config.webadmin_port)) {
        log_e("Admin http server couldn't bind to %s:%d.\n", app_config.webadmin_host,
              app_config.webadmin_port);
        return 1;
    }
    evhttp_set_cb(http_server, "/", on_index, NULL);
    evhttp_set_cb(http_server, "/logs", on_logs, NULL);
    evhttp_set_cb(http_server, "/df", on_df, NULL);
    evhttp_set_gencb(http_server, on_gen, NULL);
    log_i("Admin http server was started on %s:%d\n", app_config.webadmin_host, app_config.webadmin_port);
    return 0;
}

void deinit_http(void)
{
    if (!http_server)
        return;
    shutdown_server();
    evhttp_free(http_server);
    http_server = NULL;
    // After the connections, whose output buffers may still ask for a feed.
    if (feed_event)
        event_free(feed_event);
    feed_event = NULL;
}
