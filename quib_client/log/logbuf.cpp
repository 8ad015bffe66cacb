#include "log/logbuf.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <event2/buffer.h>

#include "config/settings.h"
#include "log/log_internal.h"

// What a buffered message keeps besides its text, packed so that a 32-byte
// message costs 44 bytes of ring and 4 of offset. The date and time are the
// fields the line prefix shows.
struct entry_head_t {
    uint32_t usec_sec;    // tv_usec | tm_sec << 20
    uint32_t date_level;  // tm_mon | tm_mday << 4 | tm_hour << 9 | tm_min << 14 | (uint8_t)level << 20
    uint16_t text_len;
    int16_t year;  // tm_year
};

enum {
    HEAD_SIZE = sizeof(entry_head_t),
    // Room added on every growth beyond the quarter, so that growing, which
    // copies the whole ring, stays rare also while entries are large.
    RING_SPARE = 16 * 1024,
    OFFSETS_SPARE = 64,
};

static_assert(sizeof(entry_head_t) == 12, "the size bound counts on a 12-byte header");
static_assert(LOG_TEXT_MAX <= UINT16_MAX, "text_len must fit its field");

// Entries (a header, then its text) lie whole in the ring, never split at its
// end: one that does not fit there starts again at 0, leaving the rest of the
// ring unused until the oldest entries behind it are gone. offsets[(head + i) %
// offsets_cap] is where the i-th oldest entry starts; the oldest starts at the
// ring's head, and the next goes at ring_tail if it fits there.
static uint8_t *ring;       // owned
static uint32_t ring_cap;
static uint32_t ring_tail;
static uint32_t ring_used;  // bytes of the entries, headers included
static uint32_t *offsets;   // owned
static uint32_t offsets_cap;
static uint32_t head;
static uint32_t count;
static uint32_t text_bytes;
static uint64_t first_seq;
static log_msg_t view;  // what logbuf_at hands out
static logbuf_sink_fn sink;  // NULL while none is installed

static uint32_t *offset_of(uint32_t i)
{
    return &offsets[(head + i) % offsets_cap];
}

static entry_head_t read_head(uint32_t at)
{
    entry_head_t h;
    memcpy(&h, ring + at, HEAD_SIZE);
    return h;
}

static uint32_t entry_size(uint32_t at)
{
    return HEAD_SIZE + read_head(at).text_len;
}

void logbuf_set_sink(logbuf_sink_fn fn)
{
    sink = fn;
}

uint32_t logbuf_count(void) { return count; }
uint32_t logbuf_bytes(void) { return text_bytes; }
size_t logbuf_held_bytes(void) { return (size_t)ring_cap + (size_t)offsets_cap * sizeof(uint32_t); }
uint64_t logbuf_first_seq(void) { return first_seq; }
uint64_t logbuf_end_seq(void) { return first_seq + count; }

const log_msg_t *logbuf_at(uint32_t i)
{
    if (i >= count)
        return NULL;
    uint32_t at = *offset_of(i);
    entry_head_t h = read_head(at);
    memset(&view, 0, sizeof(view));
    view.level = (int8_t)(uint8_t)(h.date_level >> 20);
    view.local_time.tm_year = h.year;
    view.local_time.tm_mon = (int)(h.date_level & 0xf);
    view.local_time.tm_mday = (int)(h.date_level >> 4 & 0x1f);
    view.local_time.tm_hour = (int)(h.date_level >> 9 & 0x1f);
    view.local_time.tm_min = (int)(h.date_level >> 14 & 0x3f);
    view.local_time.tm_sec = (int)(h.usec_sec >> 20);
    view.local_time.tm_isdst = -1;
    view.wall_time.tv_usec = (suseconds_t)(h.usec_sec & 0xfffff);
    view.text = (char *)ring + at + HEAD_SIZE;
    view.text_len = h.text_len;
    return &view;
}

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

void remove_older(void)
{
    if (count == 0)
        return;
    uint32_t size = entry_size(*offset_of(0));
    ring_used -= size;
    text_bytes -= size - HEAD_SIZE;
    head = (head + 1) % offsets_cap;
    count--;
    first_seq++;
    if (count == 0)
        ring_tail = 0;
}

void logbuf_clear(void)
{
    while (count > 0)
        remove_older();
    free(ring);
    free(offsets);
    ring = NULL;
    offsets = NULL;
    ring_cap = offsets_cap = ring_tail = head = 0;
}

// Where an entry of the given size can go without overwriting a kept one, or
// ring_cap when nowhere.
static uint32_t place(uint32_t size)
{
    if (count == 0)
        return size <= ring_cap ? 0 : ring_cap;
    uint32_t ring_head = *offset_of(0);
    if (ring_tail > ring_head) {  // one run: [ring_head, ring_tail)
        if (ring_cap - ring_tail >= size)
            return ring_tail;
        return size <= ring_head ? 0 : ring_cap;
    }
    // Wrapped: [ring_head, end of the old run) and [0, ring_tail).
    return ring_head - ring_tail >= size ? ring_tail : ring_cap;
}

// Grows the ring by a quarter of what it must hold, laying the entries out
// again from 0, oldest first.
static bool grow_ring(uint32_t size)
{
    uint64_t need = (uint64_t)ring_used + size;
    uint64_t cap = need + need / 4 + RING_SPARE;
    if (cap < ring_cap)
        cap = ring_cap;
    if (cap > UINT32_MAX)
        return false;
    uint8_t *bigger = (uint8_t *)malloc((size_t)cap);
    if (!bigger)
        return false;
    uint32_t at = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t *off = offset_of(i);
        uint32_t n = entry_size(*off);
        memcpy(bigger + at, ring + *off, n);
        *off = at;
        at += n;
    }
    free(ring);
    ring = bigger;
    ring_cap = (uint32_t)cap;
    ring_tail = at;
    return true;
}

// Grows the offsets by a quarter, unrolling them so the oldest lands at 0.
static bool grow_offsets(void)
{
    uint64_t cap = (uint64_t)count + 1 + (count + 1) / 4 + OFFSETS_SPARE;
    if (cap > UINT32_MAX / sizeof(uint32_t))
        return false;
    uint32_t *bigger = (uint32_t *)malloc((size_t)cap * sizeof(uint32_t));
    if (!bigger)
        return false;
    for (uint32_t i = 0; i < count; i++)
        bigger[i] = *offset_of(i);
    free(offsets);
    offsets = bigger;
    offsets_cap = (uint32_t)cap;
    head = 0;
    return true;
}

// Stores a copy of msg, cut to LOG_TEXT_MAX, evicting the oldest messages as
// the limit says. Without memory to grow, older messages make room instead;
// false when even that fails.
static bool store(const log_msg_t *msg)
{
    uint32_t len = msg->text_len > (uint32_t)LOG_TEXT_MAX ? (uint32_t)LOG_TEXT_MAX : msg->text_len;
    uint32_t limit = app_config.webadmin_log_buf_limit;
    while (count > 0 && (uint64_t)text_bytes + len >= limit)
        remove_older();
    uint32_t size = HEAD_SIZE + len;
    if (count == offsets_cap && !grow_offsets()) {
        if (count == 0)
            return false;
        remove_older();  // frees a slot
    }
    uint32_t at;
    while ((at = place(size)) == ring_cap && !grow_ring(size)) {
        if (count == 0)
            return false;
        remove_older();
    }
    const struct tm *t = &msg->local_time;
    long usec = msg->wall_time.tv_usec;
    entry_head_t h;
    // localtime_r's fields fit; the masks only keep a stray value from
    // spilling into its neighbours.
    int level = msg->level >= INT8_MIN && msg->level <= INT8_MAX ? msg->level : 0;
    h.usec_sec = (uint32_t)(usec >= 0 && usec < 1000000 ? usec : 0) | ((uint32_t)t->tm_sec & 0x3f) << 20;
    h.date_level = ((uint32_t)t->tm_mon & 0xf) | ((uint32_t)t->tm_mday & 0x1f) << 4 |
                   ((uint32_t)t->tm_hour & 0x1f) << 9 | ((uint32_t)t->tm_min & 0x3f) << 14 |
                   (uint32_t)(uint8_t)level << 20;
    h.text_len = (uint16_t)len;
    h.year = (int16_t)(t->tm_year >= INT16_MIN && t->tm_year <= INT16_MAX ? t->tm_year : 0);
    memcpy(ring + at, &h, HEAD_SIZE);
    memcpy(ring + at + HEAD_SIZE, msg->text, len);
    ring_tail = at + size;
    ring_used += size;
    text_bytes += len;
    *offset_of(count) = at;
    count++;
    return true;
}

// Stored before the sink sees it: a "/logs" stream takes every message from
// the buffer, in order, and this one is the newest there, as stored (cut).
static void publish(const log_msg_t *msg)
{
    if (!store(msg))
        puts("new_ptr is NULL");
    else if (sink)
        sink(logbuf_at(count - 1));
}

void log_push_msg(log_msg_t msg)
{
    publish(&msg);
    logmsg_free(&msg);
}

void logbuf_(int level, const char *fmt, va_list ap)
{
    char text[LOG_TEXT_MAX + 1];
    int n = vsnprintf(text, sizeof(text), fmt, ap);
    if (n < 0)
        return;
    log_msg_t msg;
    log_clock(&msg.local_time, &msg.wall_time);
    msg.level = level;
    msg.text = text;  // not owned: store copies it
    msg.text_len = (uint32_t)n > (uint32_t)LOG_TEXT_MAX ? (uint32_t)LOG_TEXT_MAX : (uint32_t)n;
    publish(&msg);
}

void logmsg_to_chunk(struct evbuffer *chunk, const log_msg_t *msg)
{
    char prefix[LOG_PREFIX_MAX];
    int n = log_format_prefix(prefix, msg->level, &msg->local_time, msg->wall_time.tv_usec);
    evbuffer_add(chunk, prefix, (size_t)n);
    evbuffer_add(chunk, msg->text, msg->text_len);
}
