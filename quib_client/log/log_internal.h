// What the logger and the log buffer share, and what their own tests and the
// fuzz targets reach into; the rest of the client uses log.h and logbuf.h.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "log/log.h"

// log.cpp

// Five-character label of a level; five blanks for an unknown number.
const char *LogTypeStr(int level);
// The time of a message: the wall clock and its local date and time, both
// from one reading, so the seconds and the milliseconds always agree.
void log_clock(struct tm *local_time, struct timeval *wall_time);

// logbuf.cpp

enum {
    LOG_TEXT_MAX = 16383,  // longer messages are stored cut to this
    LOGBUF_FIXED_BYTES = 48 * 1024,
};

// Formats one message, stores it cut to LOG_TEXT_MAX and hands it to the sink.
void logbuf_(int level, const char *fmt, va_list ap);
// A message with the time now and a heap copy of the text, which the record
// owns.
log_msg_t logmsg_new(int level, const char *text, uint32_t len);
// Frees the text and leaves the record owning none, so a second call is
// harmless.
void logmsg_free(log_msg_t *msg);
// Stores a copy of the message, then hands it to the sink; frees msg.text.
void log_push_msg(log_msg_t msg);
// Drops the oldest message; nothing when the buffer is empty.
void remove_older(void);
// Drops every message and gives the memory back; sequence numbers go on.
void logbuf_clear(void);
// Bytes the buffer has allocated, headers, offsets and spare room included.
size_t logbuf_held_bytes(void);
