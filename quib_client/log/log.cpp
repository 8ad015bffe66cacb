#include "log/log.h"

#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>

#include "config/settings.h"
#include "log/log_internal.h"

// openlog keeps this pointer, so the identity outlives every log call.
static char syslog_ident[256];

// Kept apart from the log buffer, which may have dropped the message by the
// time it is asked for.
static char last_error[LOG_LAST_ERROR_MAX + 1];

static const char *const level_labels[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE", "INSNE"};
static const int level_priorities[] = {LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG, LOG_DEBUG, LOG_DEBUG};

const char *LogTypeStr(int level)
{
    if (level < LOG_LEVEL_ERROR || level > LOG_LEVEL_INSANE)
        return "     ";
    return level_labels[level - 1];
}

int log_format_prefix(char *out, int level, const struct tm *local_time, long usec)
{
    char date[100];
    strftime(date, sizeof(date), "%Y.%m.%d %H:%M:%S", local_time);
    return snprintf(out, LOG_PREFIX_MAX, "[%s %s.%03d]: ", LogTypeStr(level), date, (int)(usec / 1000));
}

// time() reads a coarser clock than gettimeofday() and lags it by a tick
// just after a full second, so taking the seconds from one and the
// milliseconds from the other would show such a message a second early.
void log_clock(struct tm *local_time, struct timeval *wall_time)
{
    gettimeofday(wall_time, NULL);
    time_t seconds = wall_time->tv_sec;
    localtime_r(&seconds, local_time);
}

// The stdout consumer.
static void log_(int level, const char *fmt, va_list ap)
{
    struct tm local_time;
    struct timeval tv;
    log_clock(&local_time, &tv);
    char prefix[LOG_PREFIX_MAX];
    log_format_prefix(prefix, level, &local_time, tv.tv_usec);
    fputs(prefix, stdout);
    vfprintf(stdout, fmt, ap);
}

// The syslog consumer, while log.syslog is on.
static void sys_log(int level, const char *fmt, va_list ap)
{
    if (!app_config.log_syslog)
        return;
    int priority = (level >= LOG_LEVEL_ERROR && level <= LOG_LEVEL_INSANE) ? level_priorities[level - 1] : LOG_DEBUG;
    vsyslog(priority, fmt, ap);
}

void open_syslog(void)
{
    // A longer identity is cut to the buffer: it only labels the lines.
    if (snprintf(syslog_ident, sizeof(syslog_ident), "quib_client(%s: %s)", app_config.server_user,
                 app_config.device_ip) >= (int)sizeof(syslog_ident))
        syslog_ident[sizeof(syslog_ident) - 1] = '\0';
    openlog(syslog_ident, LOG_PID | LOG_CONS | LOG_NDELAY, LOG_LOCAL1);
}

void close_syslog(void)
{
    closelog();
}

const char *log_last_error(void)
{
    return last_error;
}

static void keep_last_error(const char *fmt, va_list ap)
{
    int n = vsnprintf(last_error, sizeof(last_error), fmt, ap);
    size_t len = n < 0 ? 0 : (size_t)n < sizeof(last_error) ? (size_t)n : sizeof(last_error) - 1;
    while (len > 0 && last_error[len - 1] == '\n')
        len--;
    last_error[len] = '\0';
}

// Each consumer formats from a fresh copy of the arguments.
static void log_at(int level, const char *fmt, va_list ap)
{
    va_list copy;
    if (level == LOG_LEVEL_ERROR) {
        va_copy(copy, ap);
        keep_last_error(fmt, copy);
        va_end(copy);
    }
    va_copy(copy, ap);
    logbuf_(level, fmt, copy);
    va_end(copy);
    if (app_config.log_level < (uint32_t)level)
        return;
    va_copy(copy, ap);
    sys_log(level, fmt, copy);
    va_end(copy);
    va_copy(copy, ap);
    log_(level, fmt, copy);
    va_end(copy);
}

#define LOG_FUNCTION(name, level)          \
    void name(const char *fmt, ...)        \
    {                                      \
        va_list ap;                        \
        va_start(ap, fmt);                 \
        log_at(level, fmt, ap);            \
        va_end(ap);                        \
    }

LOG_FUNCTION(log_e, LOG_LEVEL_ERROR)
LOG_FUNCTION(log_w, LOG_LEVEL_WARNING)
LOG_FUNCTION(log_i, LOG_LEVEL_INFO)
LOG_FUNCTION(log_d, LOG_LEVEL_DEBUG)
LOG_FUNCTION(log_t, LOG_LEVEL_TRACE)
LOG_FUNCTION(log_ins, LOG_LEVEL_INSANE)
