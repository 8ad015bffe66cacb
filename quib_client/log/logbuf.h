// In-memory buffer of recent log messages, bounded by the total text bytes
// (webadmin.log_buf_limit). A ring of records: pushing and dropping the oldest
// are O(1).
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "log/log.h"

struct evbuffer;
struct evhttp_request;

enum { LOG_TEXT_MAX = 16383 };  // longer messages are stored cut to this

void logbuf_(int level, const char *fmt, va_list ap);
// Takes ownership of msg.text.
log_msg_t logmsg_new(int level, const char *text, uint32_t len);
// Frees the text and leaves the record owning none, so a second call is
// harmless.
void logmsg_free(log_msg_t *msg);
void log_push_msg(log_msg_t msg);
void remove_older(void);
// Sends every buffered message, oldest first, as one chunk each.
void logbuf_to_req(struct evhttp_request *req);
// Appends one message as shown on stdout, with the time it was logged.
void logmsg_to_chunk(struct evbuffer *chunk, const log_msg_t *msg);

uint32_t logbuf_count(void);
uint32_t logbuf_bytes(void);
// i = 0 is the oldest; valid until the next push.
const log_msg_t *logbuf_at(uint32_t i);
