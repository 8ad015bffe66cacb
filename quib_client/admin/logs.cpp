// The "/logs" streams: each fed from the log buffer as fast as its
// connection takes it, and cut when it falls too far behind.
#include "admin/admin.h"
#include "admin/admin_internal.h"

#include <string.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/util.h>

#include "log/log.h"
#include "log/logbuf.h"

enum {
    LOG_SUBSCRIBERS_MAX = 128,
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

int log_stream_count(void)
{
    int n = 0;
    for (int i = 0; i < LOG_SUBSCRIBERS_MAX; i++)
        if (log_subscribers[i].request)
            n++;
    return n;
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

void on_logs(struct evhttp_request *req, void *)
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

void logs_start(struct event_base *base)
{
    memset(log_subscribers, 0, sizeof(log_subscribers));
    cut_report = event_new(base, -1, 0, on_cut_report, NULL);
}

// Every open "/logs" reply is ended. Each slot is emptied before its reply ends:
// ending an HTTP/1.0 stream may release its connection at once, and the close
// notification must then find nothing to end twice.
void logs_end_streams(void)
{
    report_cuts();  // a cut of the last turn, whose report would not run now
    for (int i = 0; i < LOG_SUBSCRIBERS_MAX; i++) {
        struct evhttp_request *req = log_subscribers[i].request;
        if (!req)
            continue;
        log_subscribers[i].request = NULL;
        evhttp_send_reply_end(req);
    }
}

void logs_stop(void)
{
    if (feed_event)
        event_free(feed_event);
    feed_event = NULL;
    if (cut_report)
        event_free(cut_report);
    cut_report = NULL;
}
