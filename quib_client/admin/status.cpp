// The "/status" document: the link's state and the tunnel's counters as
// one JSON object.
#include "admin/admin_internal.h"

#include <string.h>
#include <time.h>

#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include "backend/backend.h"
#include "config/settings.h"
#include "core/helpers.h"
#include "log/logbuf.h"
#include "quib_version.h"
#include "tun/tun.h"

// Adds text as a JSON string, quotes included. Every text given is at most
// LAST_ERROR_MAX bytes long.
static void add_json_string(struct evbuffer *out, const char *text)
{
    char escaped[6 * LAST_ERROR_MAX + 1];
    // strnlen bounds the read as well: of a longer text only the first LAST_ERROR_MAX bytes would
    // be escaped.
    int n = json_escape(escaped, sizeof(escaped), text, strnlen(text, LAST_ERROR_MAX));
    evbuffer_add(out, "\"", 1);
    // With nothing to add, the two quotes still go out, so the value is an empty string and the
    // document stays valid JSON.
    if (n > 0)
        evbuffer_add(out, escaped, (size_t)n);
    evbuffer_add(out, "\"", 1);
}

// The state of the link and the tunnel as one JSON object, for scripts and
// status pages that poll it.
static void write_status(struct evbuffer *out, const void *)
{
    const client_t *client = &g_client;
    // device.ip was checked at start; the addresses are the interface's.
    char local[IPV4_TEXT_MAX] = "", peer[IPV4_TEXT_MAX] = "";
    int ip[4];
    if (parse_device_ip(app_config.device_ip, ip))
        tunnel_addresses(ip, local, peer);

    evbuffer_add_printf(out, "{\"version\":");
    add_json_string(out, QUIB_VERSION);
    evbuffer_add_printf(out, ",\"state\":");
    add_json_string(out, backend_state_name(backend_state(client)));
    evbuffer_add_printf(out, ",\"since\":%lld,\"uptime\":%llu,\"server\":{\"host\":",
                        (long long)time(NULL) - (long long)backend_state_secs(client),
                        (unsigned long long)process_uptime_secs());
    add_json_string(out, backend_server_name(client));
    char address[IPV4_TEXT_MAX];
    evbuffer_add_printf(out, ",\"address\":");
    if (backend_server_address(client, address))
        add_json_string(out, address);
    else
        evbuffer_add(out, "null", 4);
    evbuffer_add_printf(out, ",\"port\":%u},\"reconnect_count\":%lu,\"next_attempt_in\":",
                        (unsigned)app_config.server_port, (unsigned long)client->reconnect_count);
    long long next_ms = backend_next_attempt_in_ms(client);
    if (next_ms >= 0)
        evbuffer_add_printf(out, "%ld,\"next_attempt_in_ms\":%lld", backend_next_attempt_in(client), next_ms);
    else
        evbuffer_add(out, "null,\"next_attempt_in_ms\":null", 30);
    evbuffer_add_printf(out, ",\"last_error\":");
    if (client->last_error[0])
        add_json_string(out, client->last_error);
    else
        evbuffer_add(out, "null", 4);
    evbuffer_add_printf(out, ",\"tun\":{\"name\":");
    add_json_string(out, tun.name);
    evbuffer_add_printf(out, ",\"local\":");
    add_json_string(out, local);
    evbuffer_add_printf(out, ",\"peer\":");
    add_json_string(out, peer);
    evbuffer_add_printf(out,
                        ",\"mtu\":%lu},"
                        "\"rx\":{\"packets\":%llu,\"bytes\":%llu},"
                        "\"tx\":{\"packets\":%llu,\"bytes\":%llu},"
                        "\"offload\":{\"on\":%s,\"dropped\":%llu},"
                        "\"log\":{\"lines\":%lu,\"bytes\":%lu,\"limit\":%lu},"
                        "\"admin\":{\"log_streams\":%d}}\n",
                        (unsigned long)app_config.device_mtu, (unsigned long long)tun.rx_packets,
                        (unsigned long long)tun.rx_bytes, (unsigned long long)tun.tx_packets,
                        (unsigned long long)tun.tx_bytes, tun.offload ? "true" : "false",
                        (unsigned long long)tun.offload_dropped, (unsigned long)logbuf_count(),
                        (unsigned long)logbuf_bytes(), (unsigned long)app_config.webadmin_log_buf_limit,
                        log_stream_count());
}

void on_status(struct evhttp_request *req, void *)
{
    add_no_cache_headers(req);
    evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", "application/json");
    send_built_reply(req, 200, "OK", write_status, NULL);
}
