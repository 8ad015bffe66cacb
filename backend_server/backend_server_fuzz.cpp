// Feeds arbitrary bytes, in chunks of a size the input chooses, through the
// frame assembler, and every login frame through the login parser and check.
// After each call the assembler must have left no complete frame behind.
#include <stdint.h>
#include <stdlib.h>

#include <event2/buffer.h>

#include "frames.h"
#include "login.h"
#include "tun.h"

static int handle(void *arg, uint8_t kind, const uint8_t *payload, uint32_t n)
{
    const users_t *users = static_cast<const users_t *>(arg);
    if (kind == FRAME_LOGIN) {
        login_t login;
        uint32_t ip = 0;
        if (login_parse(payload, n, &login) == LOGIN_OK && login_check(&login, users, 0x0a080000u, &ip) == LOGIN_OK &&
            (ip & 0xffffff00u) != 0x0a080000u)
            abort();
    } else if (kind == FRAME_DATA) {
        uint32_t dst;
        ipv4_destination(payload, n, &dst);
    }
    return kind == FRAME_ERROR;  // exercises the stop path
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static users_t users;
    if (users.list.empty())
        users.list = {{"a", "b"}};
    size_t chunk = (size_t)data[0] % 64 + 1;
    evbuffer *in = evbuffer_new();
    for (size_t at = 1; at < size; at += chunk) {
        size_t n = size - at < chunk ? size - at : chunk;
        evbuffer_add(in, data + at, n);
        uint32_t bad_len = 0;
        int rc;
        while ((rc = frames_take(in, 4096, handle, &users, &bad_len)) == FRAMES_STOPPED) {
        }
        if (rc == FRAMES_TOO_LONG) {
            if (bad_len <= 4096)
                abort();
            break;
        }
        size_t held = evbuffer_get_length(in);
        if (held >= FRAME_LEN_SIZE) {
            uint8_t f[FRAME_LEN_SIZE];
            evbuffer_copyout(in, f, FRAME_LEN_SIZE);
            uint32_t len = len_from_network_bytes(f);
            if (held >= FRAME_LEN_SIZE + (size_t)len)
                abort();  // a complete frame was left behind
        }
    }
    evbuffer_free(in);
    return 0;
}
