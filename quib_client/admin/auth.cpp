#include "admin/auth.h"

#include <string.h>

enum {
    // Decoded bytes taken at most: the settings allow a user of 63 bytes and
    // a password of 127, so longer credentials can't be right.
    CREDENTIALS_MAX = 256,
    // Longest user or password compared. The buffer the credentials are
    // decoded into has this many zero bytes past CREDENTIALS_MAX, so that a
    // comparison may read as far as the setting is long from wherever the
    // given user or password starts.
    SECRET_MAX = 256,
};

// The value of a base64 character, -1 for any other byte.
static int base64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

int base64_decode(unsigned char *out, size_t out_size, const char *in, size_t len)
{
    if (len % 4 != 0)
        return -1;
    size_t n = 0;
    for (size_t i = 0; i < len; i += 4) {
        bool last = i + 4 == len;
        // "xx==" carries one byte, "xxx=" two; '=' anywhere else is an error.
        int pad = 0;
        if (last && in[i + 3] == '=')
            pad = in[i + 2] == '=' ? 2 : 1;
        unsigned long group = 0;
        for (int k = 0; k < 4 - pad; k++) {
            int v = base64_value((unsigned char)in[i + k]);
            if (v < 0)
                return -1;
            group = group << 6 | (unsigned long)v;
        }
        group <<= 6 * pad;
        // Bits below the last byte must be zero: else two texts would decode
        // to the same bytes.
        if (pad == 2 && (group & 0xffff) != 0)
            return -1;
        if (pad == 1 && (group & 0xff) != 0)
            return -1;
        int bytes = 3 - pad;
        if (out_size - n < (size_t)bytes)
            return -1;
        for (int k = 0; k < bytes; k++)
            out[n++] = (unsigned char)(group >> (16 - 8 * k));
    }
    return (int)n;
}

// Nonzero when the given bytes differ from want. Every byte of want is
// compared, and the differences are gathered without a branch on them: no
// early end tells how much of a guess was right.
static unsigned secret_diff(const unsigned char *given, size_t given_len, const char *want, size_t want_len)
{
    unsigned diff = given_len != want_len;
    for (size_t i = 0; i < want_len; i++)
        diff |= (unsigned)(given[i] ^ (unsigned char)want[i]);
    return diff;
}

bool same_secret(const unsigned char *given, size_t given_len, const char *want, size_t want_len)
{
    return secret_diff(given, given_len, want, want_len) == 0;
}

static char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

int check_basic_auth(const char *header, const char *user, const char *password)
{
    if (!header)
        return AUTH_MISSING;
    // The scheme's name is case-insensitive; one or more spaces end it.
    static const char scheme[] = "basic";
    for (size_t i = 0; i < sizeof(scheme) - 1; i++)
        if (ascii_lower(header[i]) != scheme[i])
            return AUTH_BAD_SCHEME;
    const char *token = header + sizeof(scheme) - 1;
    if (*token != ' ' && *token != '\0')
        return AUTH_BAD_SCHEME;
    while (*token == ' ')
        token++;

    unsigned char decoded[CREDENTIALS_MAX + SECRET_MAX];
    memset(decoded, 0, sizeof(decoded));
    int n = base64_decode(decoded, CREDENTIALS_MAX, token, strlen(token));
    if (n < 0)
        return AUTH_BAD_BASE64;
    // The user ends at the first ':'; the password may hold more of them.
    const unsigned char *colon = (const unsigned char *)memchr(decoded, ':', (size_t)n);
    if (!colon)
        return AUTH_NO_COLON;
    size_t user_len = (size_t)(colon - decoded);
    size_t want_user = strlen(user), want_password = strlen(password);
    if (want_user > SECRET_MAX || want_password > SECRET_MAX)
        return AUTH_WRONG;
    // Both compared, whatever the first found: their differences are joined
    // with |, not tested one after the other.
    unsigned diff = secret_diff(decoded, user_len, user, want_user) |
                    secret_diff(colon + 1, (size_t)n - user_len - 1, password, want_password);
    return diff == 0 ? AUTH_OK : AUTH_WRONG;
}

const char *auth_failure_text(int rc)
{
    switch (rc) {
    case AUTH_MISSING:
        return "no credentials";
    case AUTH_BAD_SCHEME:
        return "not Basic credentials";
    case AUTH_BAD_BASE64:
        return "credentials that are no base64";
    case AUTH_NO_COLON:
        return "credentials without a user";
    default:
        return "a wrong user or password";
    }
}
