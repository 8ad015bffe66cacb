// In-memory buffer of recent log messages, bounded by the total text bytes
// (webadmin.log_buf_limit). The texts live in one ring of bytes, each behind
// a 12-byte header, with a ring of their offsets for access by index; both
// grow by a quarter when full and never shrink. Only text bytes count towards
// the limit, so with messages of 32 bytes or more the whole buffer holds at
// most twice the limit plus a fixed LOGBUF_FIXED_BYTES. Pushing, dropping the
// oldest and access by index are O(1), growing aside.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "log/log.h"

struct evbuffer;

enum {
    LOG_TEXT_MAX = 16383,  // longer messages are stored cut to this
    LOGBUF_FIXED_BYTES = 48 * 1024,
};

void logbuf_(int level, const char *fmt, va_list ap);
// Takes ownership of msg.text.
log_msg_t logmsg_new(int level, const char *text, uint32_t len);
// Frees the text and leaves the record owning none, so a second call is
// harmless.
void logmsg_free(log_msg_t *msg);
// Stores a copy of the message, then streams it (send_log); frees msg.text.
void log_push_msg(log_msg_t msg);
void remove_older(void);
// Drops every message and gives the memory back; sequence numbers go on.
void logbuf_clear(void);
// Appends one message as shown on stdout, with the time it was logged.
void logmsg_to_chunk(struct evbuffer *chunk, const log_msg_t *msg);

uint32_t logbuf_count(void);
uint32_t logbuf_bytes(void);  // text bytes, the ones the limit counts
// Bytes the buffer has allocated, headers, offsets and spare room included.
size_t logbuf_held_bytes(void);
// i = 0 is the oldest. The record is the buffer's own, rewritten by the next
// call; its text stays valid until the next push. A buffered message has the
// date, time and microseconds it was logged, but no wall_time.tv_sec, and a
// level outside -128..127 reads as 0.
const log_msg_t *logbuf_at(uint32_t i);
// Every message ever pushed has a sequence number, counting from 0, which
// survives evictions: logbuf_at(i) is message logbuf_first_seq() + i, and the
// next one pushed will be logbuf_end_seq().
uint64_t logbuf_first_seq(void);
uint64_t logbuf_end_seq(void);
