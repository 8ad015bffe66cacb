// Six-level logger: every message goes to the in-memory buffer (and its
// sink); messages that pass log.level also go to syslog and stdout.
#pragma once

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

enum log_level_t {
    LOG_LEVEL_ERROR = 1,
    LOG_LEVEL_WARNING = 2,
    LOG_LEVEL_INFO = 3,
    LOG_LEVEL_DEBUG = 4,
    LOG_LEVEL_TRACE = 5,
    LOG_LEVEL_INSANE = 6,
};

// One buffered message, passed and stored by value.
struct log_msg_t {
    int32_t level;
    struct tm local_time;
    struct timeval wall_time;  // only tv_usec is used, for the milliseconds
    char *text;                // owned heap copy of text_len bytes, no NUL
    uint32_t text_len;
};

#define LOG_PRINTF(fmt_index) __attribute__((format(printf, fmt_index, fmt_index + 1)))

void log_e(const char *fmt, ...) LOG_PRINTF(1);
void log_w(const char *fmt, ...) LOG_PRINTF(1);
void log_i(const char *fmt, ...) LOG_PRINTF(1);
void log_d(const char *fmt, ...) LOG_PRINTF(1);
void log_t(const char *fmt, ...) LOG_PRINTF(1);
void log_ins(const char *fmt, ...) LOG_PRINTF(1);

// The text of the newest ERROR message, whatever log.level, without the line
// ends it closes with and cut to LOG_LAST_ERROR_MAX bytes; "" before the first.
// Lives until the next ERROR message.
enum { LOG_LAST_ERROR_MAX = 255 };
const char *log_last_error(void);

// Formats "[LABEL YYYY.mm.dd HH:MM:SS.mmm]: " into out (at least LOG_PREFIX_MAX
// bytes) and returns its length.
enum { LOG_PREFIX_MAX = 160 };
int log_format_prefix(char *out, int level, const struct tm *local_time, long usec);

// The identity buffer lives as long as the process: openlog keeps the pointer.
void open_syslog(void);
void close_syslog(void);
