// Feeds arbitrary bytes, in arbitrary chunks, to the receive assembly with the
// real frame dispatch, and checks the buffer's invariants after every chunk.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <event2/event.h>

#include "backend/backend.h"
#include "backend/backend_internal.h"
#include "config/settings.h"
#include "frame_format.h"
#include "tun/tun_internal.h"

static struct event_base *fuzz_base;

static void check_invariants(const frame_buf_t *buf)
{
    if (buf->offset >= FRAME_BUF_SIZE)
        abort();
    // Whatever is held is the start of one frame that can still complete.
    if (buf->offset >= FRAME_LEN_SIZE) {
        uint64_t frame_len = FRAME_LEN_SIZE + (uint64_t)len_from_network_bytes(buf->data);
        if (frame_len > FRAME_BUF_SIZE - 1 || buf->offset >= frame_len)
            abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!fuzz_base) {
        fuzz_base = event_base_new();
        app_config.log_level = 0;
        app_config.webadmin_log_buf_limit = 4096;
        utun_fd = -1;  // packets for the TUN device go nowhere
    }
    memset(&g_client, 0, sizeof(g_client));
    g_client.base = fuzz_base;
    backend_default(&g_client);
    // The first byte of each chunk is its length (1..256, scaled), the rest the
    // chunk itself, so the fuzzer controls where the stream is cut.
    size_t pos = 0;
    while (pos < size) {
        size_t len = ((size_t)data[pos] + 1) * 37;
        pos++;
        if (len > size - pos)
            len = size - pos;
        put_data_from_network(&g_client.recv_buf, data + pos, (uint32_t)len);
        check_invariants(&g_client.recv_buf);
        pos += len;
    }
    backend_default(&g_client);  // release the timer an error frame armed
    return 0;
}
