// The optional admin HTTP server: index page, live log stream, disk usage.
#pragma once

#include "log/log.h"

struct event_base;

// 0 when listening on webadmin.host:webadmin.port, 1 when the bind failed.
int init_http(struct event_base *base);
void deinit_http(void);
// Streams one message to every open "/logs" request: the log buffer's sink
// (logbuf_set_sink) while the server runs, between init_http and deinit_http.
void send_log(const log_msg_t *msg);
