// In-memory buffer of recent log messages, bounded by the total text bytes
// (webadmin.log_buf_limit). The texts live in one ring of bytes, each behind
// a 12-byte header, with a ring of their offsets for access by index; both
// grow by a quarter when full and never shrink. Only text bytes count towards
// the limit, so with messages of 32 bytes or more the whole buffer holds at
// most twice the limit plus a fixed LOGBUF_FIXED_BYTES. Pushing, dropping the
// oldest and access by index are O(1), growing aside.
#pragma once

#include <stdint.h>

#include "log/log.h"

struct evbuffer;

// Called with every message as soon as it is stored, as stored (cut), while
// it is the newest one: msg is what logbuf_at(logbuf_count() - 1) gives, and
// the next logbuf_at call rewrites it. A message logged from inside the call
// is stored and handed over from inside it too, so a sink that has something
// to log does it later.
typedef void (*logbuf_sink_fn)(const log_msg_t *msg);
// Installs the one sink, in place of any before; NULL removes it.
void logbuf_set_sink(logbuf_sink_fn sink);

uint32_t logbuf_count(void);
uint32_t logbuf_bytes(void);  // text bytes, the ones the limit counts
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
// Appends one message as shown on stdout, with the time it was logged.
void logmsg_to_chunk(struct evbuffer *chunk, const log_msg_t *msg);
