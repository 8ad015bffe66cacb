// The admin server's HTTP Basic login: the Authorization header decoded and
// checked against webadmin.user and webadmin.password, apart from libevent.
// Internal to the admin server.
#pragma once

#include <stddef.h>

enum admin_auth_rc {
    AUTH_OK = 0,
    AUTH_MISSING = 1,    // no Authorization header: what a browser sends first
    AUTH_BAD_SCHEME = 2, // a header, but not "Basic <credentials>"
    AUTH_BAD_BASE64 = 3, // the credentials are no base64, or too long to be right
    AUTH_NO_COLON = 4,   // they decode to text without the ':' after the user
    AUTH_WRONG = 5,      // a wrong user or password
};

// Decodes len bytes of strict base64 (RFC 4648, padded, no blanks, no bits
// past the last byte) into out, which holds out_size bytes; returns the
// number of bytes written, or -1 for a bad character, length or padding, or
// when out is too small.
int base64_decode(unsigned char *out, size_t out_size, const char *in, size_t len);

// True when the given bytes are exactly want. The time taken depends on
// want_len alone, never on the given bytes: given must have at least want_len
// bytes readable, whatever given_len says.
bool same_secret(const unsigned char *given, size_t given_len, const char *want, size_t want_len);

// Checks the value of an Authorization header (NULL when the request has
// none) against user and password, neither empty. The password is compared
// in full whether or not the user matched.
int check_basic_auth(const char *header, const char *user, const char *password);

// Why check_basic_auth refused, for the log: "a wrong user or password", ...
const char *auth_failure_text(int rc);
