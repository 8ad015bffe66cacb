#include "log/logbuf.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <event2/buffer.h>
#include <event2/http.h>

#include "admin/admin.h"
#include "config/config.h"

// A ring of records: log_lines[(log_lines_head + i) % log_lines_capacity] is
// the i-th oldest message. Only text bytes count towards the limit.
static log_msg_t *log_lines;  // owned, with every text it holds
static uint32_t log_lines_capacity;
static uint32_t log_lines_head;
static uint32_t log_lines_size;
static uint32_t log_current_mem_size;

static log_msg_t *slot(uint32_t i)
{
    return &log_lines[(log_lines_head + i) % log_lines_capacity];
}

uint32_t logbuf_count(void) { return log_lines_size; }
uint32_t logbuf_bytes(void) { return log_current_mem_size; }
const log_msg_t *logbuf_at(uint32_t i) { return i < log_lines_size ? slot(i) : NULL; }

log_msg_t logmsg_new(int level, const char *text, uint32_t len)
{
    log_msg_t msg;
    log_clock(&msg.local_time, &msg.wall_time);
    // malloc(0) may return NULL; one spare byte keeps "owns a text" uniform.
    msg.text = (char *)malloc(len + 1);
    if (msg.text)
        memcpy(msg.text, text, len);
    msg.text_len = msg.text ? len : 0;
    msg.level = level;
    return msg;
}

void logmsg_free(log_msg_t *msg)
{
    free(msg->text);
    msg->text = NULL;
    msg->text_len = 0;
}

void logbuf_(int level, const char *fmt, va_list ap)
{
    char text[LOG_TEXT_MAX + 1];
    int n = vsnprintf(text, sizeof(text), fmt, ap);
    if (n < 0)
        return;
    uint32_t len = (uint32_t)n > (uint32_t)LOG_TEXT_MAX ? (uint32_t)LOG_TEXT_MAX : (uint32_t)n;
    log_msg_t msg = logmsg_new(level, text, len);
    if (!msg.text) {
        puts("new_ptr is NULL");
        return;
    }
    log_push_msg(msg);
}

void remove_older(void)
{
    if (log_lines_size == 0)
        return;
    log_msg_t *oldest = slot(0);
    // Counted off before the free, which forgets the length.
    log_current_mem_size -= oldest->text_len;
    logmsg_free(oldest);
    log_lines_head = (log_lines_head + 1) % log_lines_capacity;
    log_lines_size--;
}

// Doubles the ring, unrolling it so the oldest record lands at index 0.
static bool grow(void)
{
    uint32_t capacity = log_lines_capacity ? log_lines_capacity * 2 : 64;
    log_msg_t *lines = (log_msg_t *)malloc(sizeof(log_msg_t) * capacity);
    if (!lines)
        return false;
    for (uint32_t i = 0; i < log_lines_size; i++)
        lines[i] = *slot(i);
    free(log_lines);
    log_lines = lines;
    log_lines_capacity = capacity;
    log_lines_head = 0;
    return true;
}

void log_push_msg(log_msg_t msg)
{
    // Streamed before it is stored: a "/logs" request that replayed the buffer
    // sees this message once, live.
    send_log(msg);
    uint32_t limit = app_config.webadmin_log_buf_limit;
    while (log_lines_size > 0 && (uint64_t)log_current_mem_size + msg.text_len >= limit)
        remove_older();
    if (log_lines_size == log_lines_capacity && !grow()) {
        puts("new_ptr is NULL");
        logmsg_free(&msg);
        return;
    }
    *slot(log_lines_size) = msg;
    log_lines_size++;
    log_current_mem_size += msg.text_len;
}

void logmsg_to_chunk(struct evbuffer *chunk, const log_msg_t *msg)
{
    char prefix[LOG_PREFIX_MAX];
    int n = log_format_prefix(prefix, msg->level, &msg->local_time, msg->wall_time.tv_usec);
    evbuffer_add(chunk, prefix, (size_t)n);
    evbuffer_add(chunk, msg->text, msg->text_len);
}

void logbuf_to_req(struct evhttp_request *req)
{
    if (log_lines_size == 0)
        return;
    struct evbuffer *chunk = evbuffer_new();
    if (!chunk)
        return;
    for (uint32_t i = 0; i < log_lines_size; i++) {
        logmsg_to_chunk(chunk, slot(i));
        evhttp_send_reply_chunk(req, chunk);
    }
    evbuffer_free(chunk);
}
