// Name lookups on the event loop, with libevent's own resolver: the loop
// keeps serving the TUN device, the admin server and the signals while a
// nameserver is slow or silent.
#include "backend/backend_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <event2/dns.h>
#include <event2/event.h>
#include <event2/util.h>

// evdns resends a question after this many seconds; the lookup's own
// deadline (lookup_start) ends it in any case.
static const char RESEND_SECS[] = "2";

struct lookup_t {
    struct evdns_base *dns;                       // owned; read from the files for this lookup
    struct evdns_getaddrinfo_request *request;    // evdns's, while it has not called back
    bool cancelled;                               // request cancelled: only its callback is awaited
    struct event *step;                           // owned: the deadline, then the hand-over
    lookup_done_t done;                           // NULL once told, or given up
    void *arg;
    int error;                                    // 0, an EVUTIL_EAI_* code, or LOOKUP_TIMED_OUT
    uint32_t addresses[LOOKUP_ADDRESSES_MAX];     // network order
    uint32_t count;
    lookup_t *next;                               // in the list of all lookups
};

// Every lookup until it is freed, so that one evdns still holds at the
// process's end stays reachable with all evdns holds for it (see
// lookup_leave).
static lookup_t *lookups;

static void lookup_free(lookup_t *l)
{
    for (lookup_t **p = &lookups; *p; p = &(*p)->next) {
        if (*p == l) {
            *p = l->next;
            break;
        }
    }
    if (l->step)
        event_free(l->step);
    if (l->dns)
        evdns_base_free(l->dns, 0);
    free(l);
}

// Runs on the loop, never inside evdns: tells the answer (or the time-out),
// and frees the lookup once evdns is done with it. A request evdns still
// holds after a time-out is cancelled; its callback comes back here.
static void step_cb(evutil_socket_t, short, void *arg)
{
    lookup_t *l = (lookup_t *)arg;
    if (l->request && !l->cancelled) {
        l->error = LOOKUP_TIMED_OUT;
        l->cancelled = true;
        // Its callback is deferred by evdns, never run inside this call;
        // it hands the lookup back here to be freed. Cancelled once only:
        // evdns drops the request's parts as it calls back.
        evdns_getaddrinfo_cancel(l->request);
    }
    if (l->done) {
        lookup_done_t done = l->done;
        l->done = NULL;
        // No IPv4 address among the answers, or no answer at all.
        if (l->error == 0 && l->count == 0)
            l->error = EVUTIL_EAI_NONAME;
        done(l->arg, l->error, l->addresses, l->count);
    }
    if (!l->request)
        lookup_free(l);
}

static void answer_cb(int error, struct evutil_addrinfo *res, void *arg)
{
    lookup_t *l = (lookup_t *)arg;
    l->request = NULL;
    if (error != EVUTIL_EAI_CANCEL) {
        l->error = error;
        for (struct evutil_addrinfo *ai = res; ai && l->count < LOOKUP_ADDRESSES_MAX; ai = ai->ai_next) {
            if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(struct sockaddr_in))
                continue;
            uint32_t a = ((const struct sockaddr_in *)ai->ai_addr)->sin_addr.s_addr;
            bool seen = false;
            for (uint32_t i = 0; i < l->count; i++)
                seen = seen || l->addresses[i] == a;
            if (!seen)
                l->addresses[l->count++] = a;
        }
    }
    if (res)
        evutil_freeaddrinfo(res);
    // Told, or freed, from the loop rather than from inside evdns, which
    // must not lose its base while it calls back.
    struct timeval now = {0, 0};
    event_add(l->step, &now);
}

lookup_t *lookup_start(struct event_base *base, const char *name, int timeout_secs, lookup_done_t done, void *arg)
{
    lookup_t *l = (lookup_t *)calloc(1, sizeof(*l));
    if (!l)
        return NULL;
    l->next = lookups;
    lookups = l;
    l->done = done;
    l->arg = arg;
    l->step = event_new(base, -1, 0, step_cb, l);
    // A fresh resolver each time: a board's nameservers and hosts often come
    // after the client has started (DHCP, a link that comes up late).
    l->dns = evdns_base_new(base, 0);
    if (!l->step || !l->dns) {
        lookup_free(l);
        return NULL;
    }
    // The hosts file comes with DNS_OPTIONS_ALL. Without a readable
    // resolv.conf evdns asks a nameserver on the loopback, as the C
    // library's resolver does.
    evdns_base_resolv_conf_parse(l->dns, DNS_OPTIONS_ALL, "/etc/resolv.conf");
    evdns_base_set_option(l->dns, "timeout:", RESEND_SECS);
    struct evutil_addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct timeval deadline = {timeout_secs, 0};
    event_add(l->step, &deadline);
    // An answer from the hosts file comes at once, inside this call, and
    // is then handed over on the next turn of the loop like any other.
    l->request = evdns_getaddrinfo(l->dns, name, NULL, &hints, answer_cb, l);
    return l;
}

void lookup_give_up(lookup_t *l)
{
    l->done = NULL;
    // Else the hand-over is pending (an answer came) or the deadline is,
    // and either frees the lookup.
    if (l->request && !l->cancelled) {
        l->cancelled = true;
        event_del(l->step);
        evdns_getaddrinfo_cancel(l->request);
    }
}

void lookup_leave(lookup_t *l)
{
    l->done = NULL;
}

void lookup_release_all(void)
{
    lookup_t *l = lookups;
    while (l) {
        lookup_t *next = l->next;
        if (!l->request)
            lookup_free(l);
        l = next;
    }
}

const char *lookup_error_text(int error)
{
    static char timed_out[32];
    if (error != LOOKUP_TIMED_OUT)
        return evutil_gai_strerror(error);
    snprintf(timed_out, sizeof(timed_out), "Timed out after %d s", LOOKUP_TIMEOUT_SECS);
    return timed_out;
}
