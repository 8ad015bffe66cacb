/*
 * Loads the list of users and decides whether a client's login document is accepted. A document
 * passes through login_parse into a login_t and on to login_check, which matches it with the
 * loaded users and the network and yields the client's address. Nothing is kept between calls, and
 * the caller's users, login or address change only when the call succeeds.
 */
#include "login.h"

#include <arpa/inet.h>
#include <string.h>

#include <fstream>
#include <nlohmann/json.hpp>

int users_load(const char *path, users_t *users, int *bad_line)
{
    *bad_line = 0;
    std::ifstream in(path);
    if (!in)
        return USERS_OPEN;
    users_t loaded;
    std::string line;
    // The carriage return counts as a blank, so CRLF line ends do not get into the passwords.
    static const char blanks[] = " \t\r";
    for (int number = 1; std::getline(in, line); number++) {
        size_t id_start = line.find_first_not_of(blanks);
        if (id_start == std::string::npos || line[id_start] == '#')
            continue;
        size_t id_end = line.find_first_of(blanks, id_start);
        // A line with only an id leaves pw_start at npos, whether it ends right after the id or in
        // blanks.
        size_t pw_start = id_end == std::string::npos ? id_end : line.find_first_not_of(blanks, id_end);
        if (pw_start == std::string::npos) {
            *bad_line = number;
            return USERS_SYNTAX;
        }
        size_t pw_end = line.find_last_not_of(blanks);
        // For "  bob  my pass " the four positions are 2, 5, 7 and 13, which gives "bob" and "my
        // pass": blanks inside a password stay.
        user_t user{line.substr(id_start, id_end - id_start), line.substr(pw_start, pw_end + 1 - pw_start)};
        for (const user_t &seen : loaded.list) {
            if (seen.id == user.id) {
                *bad_line = number;
                return USERS_DUPLICATE;
            }
        }
        loaded.list.push_back(user);
    }
    // The users_t itself stays in place, so the pointer the server holds sees the new list.
    users->list.swap(loaded.list);
    return USERS_OK;
}

// Reads one string member; a missing member gives "" when optional.
static bool string_member(const nlohmann::json &doc, const char *name, bool optional, std::string *out)
{
    auto it = doc.find(name);
    if (it == doc.end())
        return optional;
    // An optional member may be missing, but one that is present must be a string: "network": null
    // fails the login.
    if (!it->is_string())
        return false;
    *out = it->get<std::string>();
    return true;
}

int login_parse(const uint8_t *doc, uint32_t n, login_t *login)
{
    // No exceptions: a parse error gives a "discarded" value.
    nlohmann::json parsed = nlohmann::json::parse(doc, doc + n, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return LOGIN_NOT_JSON;
    login_t out;
    if (!string_member(parsed, "user_id", false, &out.user_id) ||
        !string_member(parsed, "password", false, &out.password) ||
        !string_member(parsed, "ip", false, &out.ip) ||
        !string_member(parsed, "network", true, &out.network) ||
        !string_member(parsed, "description", true, &out.description))
        return LOGIN_BAD_MEMBER;
    *login = out;
    return LOGIN_OK;
}

// Compares without stopping at the first difference, so the time taken does
// not tell how much of a guessed password was right.
static bool secret_equal(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); i++)
        diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

int login_check(const login_t *login, const users_t *users, uint32_t network, uint32_t *ip)
{
    const user_t *user = nullptr;
    // users_load refuses duplicate ids, so at most one entry matches.
    for (const user_t &candidate : users->list) {
        if (candidate.id == login->user_id)
            user = &candidate;
    }
    if (!user)
        return LOGIN_UNKNOWN_USER;
    if (!secret_equal(user->password, login->password))
        return LOGIN_WRONG_PASSWORD;
    struct in_addr addr;
    // inet_pton takes exactly four dotted decimal numbers; the length test
    // catches a NUL inside the JSON string.
    if (strlen(login->ip.c_str()) != login->ip.size() || inet_pton(AF_INET, login->ip.c_str(), &addr) != 1)
        return LOGIN_BAD_IP;
    uint32_t host_order = ntohl(addr.s_addr);
    uint32_t host = host_order & 0xff;
    if ((host_order & 0xffffff00u) != network || host == 0 || host >= 254)
        return LOGIN_IP_OUTSIDE;
    *ip = host_order;
    return LOGIN_OK;
}

const char *login_reason(int rc)
{
    switch (rc) {
    case LOGIN_OK: return "ok";
    case LOGIN_NOT_JSON: return "login document is not a JSON object";
    case LOGIN_BAD_MEMBER: return "login document lacks user_id, password or ip as strings";
    case LOGIN_UNKNOWN_USER: return "unknown user";
    case LOGIN_WRONG_PASSWORD: return "wrong password";
    case LOGIN_BAD_IP: return "ip is not an IPv4 address";
    case LOGIN_IP_OUTSIDE: return "ip is not a client address of the network";
    }
    return "unknown reason";
}

void printable_copy(char *out, size_t out_size, const std::string &text)
{
    // Testing n + 1 keeps a byte for the NUL, so out_size must be at least 1. With 4, "abcdef"
    // becomes "abc".
    size_t n = 0;
    for (; n + 1 < out_size && n < text.size(); n++) {
        unsigned char c = (unsigned char)text[n];
        out[n] = c >= 0x20 && c < 0x7f ? (char)c : '?';
    }
    out[n] = '\0';
}
