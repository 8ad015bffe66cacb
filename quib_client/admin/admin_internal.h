// What the admin server's files call of each other, by the file that owns
// it; the rest of the client uses admin.h.
#pragma once

#include <stddef.h>

struct event_base;
struct evbuffer;
struct evhttp;
struct evhttp_request;

// reply.cpp: a whole reply, which every page writes through.

// Adds the headers that keep browsers and proxies from caching a reply.
void add_no_cache_headers(struct evhttp_request *req);
// Sends the reply code and reason with len bytes of body, which are copied.
// Without memory for the body the reply still goes out, empty.
void send_reply(struct evhttp_request *req, int code, const char *reason, const char *body, size_t len);
// The same with a body that write_body(body, arg) writes into an empty
// buffer; not called when the buffer can't be had.
void send_built_reply(struct evhttp_request *req, int code, const char *reason,
                      void (*write_body)(struct evbuffer *body, const void *arg), const void *arg);

// status.cpp: the status document.

// Answers "/status": the state of the link and the tunnel as one JSON object.
void on_status(struct evhttp_request *req, void *);

// logs.cpp: the "/logs" streams.

// Empties the table of streams and makes the event that reports cut ones;
// before the server takes its first request.
void logs_start(struct event_base *base);
// Answers "/logs": the buffered lines, then each new one as it is logged,
// until the client goes or falls too far behind.
void on_logs(struct evhttp_request *req, void *);
// The streams open now.
int log_stream_count(void);
// Reports the streams cut in the last turn and ends every open reply; while
// the server and its connections still exist.
void logs_end_streams(void);
// Frees the streams' events; once the server and its connections are gone.
void logs_stop(void);

// listener.cpp: the listening side and its cap on descriptors.

// Binds webadmin.host:webadmin.port for http, which then owns the listener,
// with the cap counted from the descriptor limit. False, with nothing left
// behind, when the bind or a step around it failed.
bool listen_start(struct event_base *base, struct evhttp *http);
// Frees what listen_start made but the listener; before http is freed,
// which closes the listener.
void listen_stop(void);
// With this many descriptors open new connections are refused, of the
// limit counted.
int listen_fds_cap(void);
int listen_fds_limit(void);
