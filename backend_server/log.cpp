/*
 * Writes timestamped log lines to standard output, dropping those above the current level, and
 * turns a level given as text into its number.
 */
#include "log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

// Higher numbers mean more detail; messages above this value are dropped.
int blog_level = BLOG_INFO;

// Indexed by level and padded to five characters so that the columns line up.
static const char *const level_labels[] = {"", "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};

void blog(int level, const char *fmt, ...)
{
    if (level > blog_level || level < BLOG_ERROR)
        return;
    struct timeval now;
    gettimeofday(&now, NULL);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y.%m.%d %H:%M:%S", &local);

    // One fputs of the whole line, so that a line never interleaves with
    // output of a child process (the ip commands) sharing the stream.
    char line[2048];
    int used = snprintf(line, sizeof(line), "[%s %s.%03d] ", level_labels[level], stamp,
                        (int)(now.tv_usec / 1000));
    va_list args;
    va_start(args, fmt);
    // One byte less than the room left, so the newline still fits after a message that was cut.
    vsnprintf(line + used, sizeof(line) - used - 1, fmt, args);
    va_end(args);
    strcat(line, "\n");
    fputs(line, stdout);
}

// Accepts a name or its number, so "info" and "3" give the same level; other text gives -1.
int blog_level_from_text(const char *text)
{
    static const char *const names[] = {"", "error", "warn", "info", "debug", "trace"};
    for (int level = BLOG_ERROR; level <= BLOG_TRACE; level++) {
        if (strcmp(text, names[level]) == 0)
            return level;
    }
    char *end = NULL;
    long number = strtol(text, &end, 10);
    // The end test refuses trailing characters, as in "3x", which strtol alone would read as 3.
    if (*text == '\0' || *end != '\0' || number < BLOG_ERROR || number > BLOG_TRACE)
        return -1;
    return (int)number;
}
