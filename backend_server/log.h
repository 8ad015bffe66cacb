// The backend's logger: one line per message on standard output.
#pragma once

enum blog_level_t { BLOG_ERROR = 1, BLOG_WARN = 2, BLOG_INFO = 3, BLOG_DEBUG = 4, BLOG_TRACE = 5 };

// Messages above this level are not shown. Set once from the command line.
extern int blog_level;

// Each message is one printf format without its line end; the logger adds
// the prefix "[LEVEL yyyy.mm.dd hh:mm:ss.mmm] " and the line end.
void blog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// "error", "warn", "info", "debug", "trace" or a number 1..5; -1 if neither.
int blog_level_from_text(const char *text);
