// How the admin server's pages write a whole reply: the bottom of the
// folder, which calls none of the others.
#include "admin/admin_internal.h"

#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

void add_no_cache_headers(struct evhttp_request *req)
{
    struct evkeyvalq *headers = evhttp_request_get_output_headers(req);
    evhttp_add_header(headers, "Access-Control-Allow-Origin", "*");
    evhttp_add_header(headers, "Cache-Control", "no-cache");
    evhttp_add_header(headers, "Pragma", "no-cache");
}

void send_built_reply(struct evhttp_request *req, int code, const char *reason,
                      void (*write_body)(struct evbuffer *body, const void *arg), const void *arg)
{
    struct evbuffer *body = evbuffer_new();
    if (body)
        write_body(body, arg);
    evhttp_send_reply(req, code, reason, body);
    if (body)
        evbuffer_free(body);
}

struct text_t {
    const char *bytes;
    size_t len;
};

static void add_text(struct evbuffer *body, const void *arg)
{
    const text_t *text = (const text_t *)arg;
    evbuffer_add(body, text->bytes, text->len);
}

void send_reply(struct evhttp_request *req, int code, const char *reason, const char *body, size_t len)
{
    text_t text = {body, len};
    send_built_reply(req, code, reason, add_text, &text);
}
