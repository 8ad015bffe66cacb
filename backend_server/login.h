// Who may log in: the users file, the login document and the checks that
// decide whether a login is taken.
#pragma once

#include <stdint.h>
#include <stddef.h>
#include <string>
#include <vector>

struct user_t {
    std::string id;
    std::string password;
};

// The users file, loaded whole at start and on reload.
struct users_t {
    std::vector<user_t> list;
};

enum users_rc { USERS_OK = 0, USERS_OPEN = 1, USERS_SYNTAX = 2, USERS_DUPLICATE = 3 };

// Reads "user_id password" lines: the id is the first word, the password the
// rest of the line after the blanks that follow it, without trailing blanks.
// Empty lines and lines starting with '#' are skipped. On failure *users is
// left unchanged and *bad_line holds the 1-based line number (0 for
// USERS_OPEN).
int users_load(const char *path, users_t *users, int *bad_line);

struct login_t {
    std::string user_id;
    std::string password;
    std::string network;  // as the client sends it; informational only
    std::string ip;
    std::string description;
};

enum login_rc {
    LOGIN_OK = 0,
    LOGIN_NOT_JSON = 1,       // not a JSON object
    LOGIN_BAD_MEMBER = 2,     // user_id, password or ip missing, or a member not a string
    LOGIN_UNKNOWN_USER = 3,
    LOGIN_WRONG_PASSWORD = 4,
    LOGIN_BAD_IP = 5,         // not a dotted IPv4 address
    LOGIN_IP_OUTSIDE = 6,     // not a host .1 to .253 of the server's network
};

// Parses the login document. "network" and "description" may be missing.
int login_parse(const uint8_t *doc, uint32_t n, login_t *login);

// Checks a parsed login against the users and the server's /24 network
// (host byte order, A.B.C.0). On LOGIN_OK *ip holds the client's address.
int login_check(const login_t *login, const users_t *users, uint32_t network, uint32_t *ip);

// A short text for a login_rc, for the log.
const char *login_reason(int rc);

// Copies text for a log line: at most out_size - 1 bytes, anything but
// printable ASCII shown as '?'.
void printable_copy(char *out, size_t out_size, const std::string &text);
