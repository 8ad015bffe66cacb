#include "core/helpers.h"

#include <ctype.h>
#include <fcntl.h>
#include <inttypes.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "log/log.h"

int compile_regex(regex_t *re, const char *pattern)
{
    int rc = regcomp(re, pattern, REG_EXTENDED | REG_ICASE | REG_NEWLINE);
    if (rc != 0) {
        // After a failed regcomp there is nothing to free, so the caller must not call regfree on
        // re.
        char description[4096];
        regerror(rc, re, description, sizeof(description));
        printf("Regex error compiling '%s': %s\n", pattern, description);
        fflush(stdout);
        return -1;
    }
    return 1;
}

char *trimwhitespace(char *s)
{
    while (isspace((unsigned char)*s))
        s++;
    // Blank text must leave here: with a length of 0, end would point before s.
    if (*s == '\0')
        return s;
    char *end = s + strlen(s) - 1;
    while (end > s && isspace((unsigned char)*end))
        end--;
    end[1] = '\0';
    return s;
}

void str_trim(char *s)
{
    char *start = trimwhitespace(s);
    // Source and target overlap, hence memmove; the extra byte carries the NUL along.
    if (start != s)
        memmove(s, start, strlen(start) + 1);
}

bool command_fits(const char *cmd)
{
    if (strlen(cmd) <= RUN_CMD_MAX)
        return true;
    log_e("Command is longer than %d characters, not run: %.60s...\n", RUN_CMD_MAX, cmd);
    return false;
}

void child_detach(int out)
{
    setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    signal(SIGPIPE, SIG_DFL);
    dup2(out, 1);
    dup2(out, 2);
    int in = open("/dev/null", O_RDONLY);
    if (in > 0)
        dup2(in, 0);
    // Close-on-exec covers what the client opens itself; this covers what a
    // library opened without it (libevent 2.0 accepts connections so).
    long limit = sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (limit > 0 ? limit : 1024); fd++)
        close(fd);
}

// "cmd  2>&1" into line, which holds COMMAND_LINE_SIZE bytes; false when cmd
// does not fit.
enum { COMMAND_LINE_SIZE = RUN_CMD_MAX + sizeof("  2>&1") };
static bool command_line(const char *cmd, char *line)
{
    if (strlen(cmd) > RUN_CMD_MAX)
        return false;
    snprintf(line, COMMAND_LINE_SIZE, "%s  2>&1", cmd);
    return true;
}

// Starts a command that fits through the shell, with stderr joined to
// stdout, for reading to its end; NULL when it does not fit or popen fails.
// The caller pcloses what it gets.
static FILE *popen_command(const char *cmd)
{
    char line[COMMAND_LINE_SIZE] = {0};
    return command_line(cmd, line) ? popen(line, "r") : NULL;
}

int spawn_command(const char *cmd, pid_t *pid)
{
    char line[COMMAND_LINE_SIZE] = {0};
    if (!command_line(cmd, line))
        return -1;
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        child_detach(fds[1]);
        char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), line, NULL};
        execv("/bin/sh", argv);
        _exit(127);
    }
    close(fds[1]);
    if (child < 0) {
        close(fds[0]);
        return -1;
    }
    *pid = child;
    return fds[0];
}

int run_cmd(const char *cmd)
{
    log_i("try to exec: '%s'\n", cmd);
    if (!command_fits(cmd))
        return -1;
    FILE *pipe = popen_command(cmd);
    if (!pipe) {
        log_e("Failed to run command %s\n", cmd);
        return -1;
    }
    char out[1024] = {0};
    // Each read takes at most 1022 characters, so a longer line is logged in several pieces. The
    // loop blocks until the writing end of the pipe is closed.
    while (fgets(out, 1023, pipe)) {
        str_trim(out);
        if (out[0] != '\0')
            log_i("%s\n", out);
        memset(out, 0, sizeof(out));
    }
    pclose(pipe);  // the command's own status is only visible through its output
    return 0;
}

int set_nonblock(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags < 0 ? -1 : fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

uint64_t current_time_millis(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    // Widened before the multiplication, which would overflow a 32-bit time_t.
    return (uint64_t)tv.tv_sec * 1000 + (uint64_t)tv.tv_usec / 1000;
}

uint64_t boot_clock_millis(void)
{
    char text[64];
    int fd = open("/proc/uptime", O_RDONLY);
    ssize_t n = fd >= 0 ? read(fd, text, sizeof(text) - 1) : -1;
    if (fd >= 0)
        close(fd);
    if (n <= 0)
        return current_time_millis();
    text[n] = '\0';
    // "SECONDS.HH IDLE": hundredths, parsed by hand to keep floating point
    // (soft-float on the board) out.
    char *end;
    // "12345.67" gives 12345000 + 600 + 70 = 12345670, so the clock moves in steps of 10 ms.
    uint64_t ms = (uint64_t)strtoull(text, &end, 10) * 1000;
    if (*end == '.' && isdigit((unsigned char)end[1])) {
        ms += (uint64_t)(end[1] - '0') * 100;
        if (isdigit((unsigned char)end[2]))
            ms += (uint64_t)(end[2] - '0') * 10;
    }
    return ms;
}

static uint64_t process_start_ms;

void note_process_start(void)
{
    process_start_ms = boot_clock_millis();
}

uint64_t process_uptime_secs(void)
{
    uint64_t now = boot_clock_millis();
    // A clock that reads earlier than the start gives 0, where the unsigned subtraction would wrap
    // to a huge number.
    return now > process_start_ms ? (now - process_start_ms) / 1000 : 0;
}

// Length of the UTF-8 sequence that starts at p, with n bytes left; 0 when
// the bytes there are not one (overlong forms, surrogates and code points
// above U+10FFFF included).
static size_t utf8_sequence(const unsigned char *p, size_t n)
{
    // lo and hi bound the second byte, where the bad forms show. After 0xed it may be at most
    // 0x9f, so ed a0 80, which would be the surrogate U+D800, is refused.
    unsigned char c = p[0], lo = 0x80, hi = 0xbf;
    size_t len;
    if (c < 0x80)
        return 1;
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        lo = c == 0xe0 ? 0xa0 : 0x80;
        hi = c == 0xed ? 0x9f : 0xbf;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        lo = c == 0xf0 ? 0x90 : 0x80;
        hi = c == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    // The length test comes first, so that no byte beyond the n given is read.
    if (n < len || p[1] < lo || p[1] > hi)
        return 0;
    for (size_t i = 2; i < len; i++)
        if (p[i] < 0x80 || p[i] > 0xbf)
            return 0;
    return len;
}

int json_escape(char *out, size_t size, const char *text, size_t len)
{
    static const char hex[] = "0123456789abcdef";
    const unsigned char *p = (const unsigned char *)text;
    size_t at = 0;
    for (size_t i = 0; i < len;) {
        char esc[8];
        const char *piece = esc;
        size_t n = utf8_sequence(p + i, len - i);
        if (n == 0) {
            piece = "\\ufffd";
            n = 6;
            i++;
        } else if (p[i] == '"' || p[i] == '\\') {
            esc[0] = '\\';
            esc[1] = (char)p[i];
            n = 2;
            i++;
        } else if (p[i] >= '\b' && p[i] <= '\r' && p[i] != '\v') {
            static const char short_forms[] = "btnvfr";  // \v has none
            esc[0] = '\\';
            // The table follows the character codes from 8 to 13: a newline, 10, picks index 2,
            // 'n'. The 'v' only holds its place.
            esc[1] = short_forms[p[i] - '\b'];
            n = 2;
            i++;
        } else if (p[i] < 0x20) {
            memcpy(esc, "\\u00", 4);
            esc[4] = hex[p[i] >> 4];
            esc[5] = hex[p[i] & 15];
            n = 6;
            i++;
        } else {
            piece = (const char *)p + i;
            i += n;
        }
        // Each piece must leave room for the NUL, which keeps at below size and the subtraction
        // from wrapping. After -1, out may hold a beginning without a NUL.
        if (size - at < n + 1)
            return -1;
        memcpy(out + at, piece, n);
        at += n;
    }
    if (size == 0)
        return -1;
    out[at] = '\0';
    return (int)at;
}

// Four decimal numbers of one to three digits each, 0 to 255, joined by
// single dots and nothing else: no blanks, signs or other bases, which strtol
// or inet_aton would let through. Digits by hand, not sscanf: glibc's C++
// headers bind sscanf to __isoc99_sscanf, which the board's uClibc lacks.
bool parse_device_ip(const char *text, int ip[4])
{
    const char *p = text;
    for (int i = 0; i < 4; i++) {
        if (i > 0 && *p++ != '.')
            return false;
        int n = 0, digits = 0;
        for (; *p >= '0' && *p <= '9'; p++) {
            // Stopping at the fourth digit also keeps n from overflowing.
            if (++digits > 3)
                return false;
            n = n * 10 + (*p - '0');
        }
        if (digits == 0 || n > 255)
            return false;
        // Numbers are stored as they are read, so ip may be partly overwritten when the result is
        // false.
        ip[i] = n;
    }
    return *p == '\0';
}

void tunnel_addresses(const int ip[4], char *local, char *peer)
{
    snprintf(local, IPV4_TEXT_MAX, "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
    snprintf(peer, IPV4_TEXT_MAX, "%d.%d.%d.254", ip[0], ip[1], ip[2]);
}

bool is_little_endian(void)
{
    uint16_t one = 1;
    uint8_t first;
    memcpy(&first, &one, 1);
    return first == 1;
}

void print_hex_uint64(uint64_t value)
{
    uint8_t b[8];
    memcpy(b, &value, sizeof(b));
    printf("%02x %02x %02x %02x %02x %02x %02x %02x\n", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
}

bool starts_with(const char *text, const char *prefix)
{
    size_t n = strlen(prefix);
    return strlen(text) >= n && memcmp(text, prefix, n) == 0;
}

static bool host_list_separator(char c)
{
    return c == ' ' || c == '\t' || c == ',';
}

uint32_t host_list_count(const char *list)
{
    uint32_t count = 0;
    for (const char *p = list; *p; p++)
        if (!host_list_separator(*p) && (p == list || host_list_separator(p[-1])))
            count++;
    return count;
}

bool host_list_name(const char *list, uint32_t index, char *out, size_t size)
{
    uint32_t seen = 0;
    for (const char *p = list; *p; p++) {
        if (host_list_separator(*p) || (p != list && !host_list_separator(p[-1])))
            continue;
        if (seen++ != index)
            continue;
        size_t n = 0;
        while (p[n] && !host_list_separator(p[n]))
            n++;
        if (n >= size)
            return false;
        memcpy(out, p, n);
        out[n] = '\0';
        return true;
    }
    if (size > 0)
        out[0] = '\0';
    return false;
}

// Finds "<prefix>(<word>)" in text; on success group 1 is in match[1].
static bool find_group(const char *text, const char *prefix, const char *word,
                       const char *error, regmatch_t match[2])
{
    // The 3 covers both parentheses and the NUL. The prefix is used as regex syntax, so a group
    // inside it would shift the numbering of the word's group.
    size_t size = strlen(prefix) + strlen(word) + 3;
    char *pattern = (char *)malloc(size);
    if (!pattern)
        return false;
    snprintf(pattern, size, "%s(%s)", prefix, word);
    regex_t re;
    int rc = compile_regex(&re, pattern);
    free(pattern);
    if (rc < 0) {
        log_e("%s", error);
        return false;
    }
    // The offsets count from text and stay valid after regfree.
    bool found = regexec(&re, text, 2, match, 0) == 0;
    regfree(&re);
    return found;
}

bool get_uint64(const char *text, const char *prefix, uint64_t *dst)
{
    regmatch_t match[2];
    // On failure *dst keeps its old value; a number too large for 64 bits is read as the largest
    // uint64_t.
    if (!find_group(text, prefix, "[0-9]+", "get_uint64 compile_regex error\n", match))
        return false;
    *dst = strtoull(text + match[1].rm_so, NULL, 10);
    return true;
}

// The narrower readers keep the low bits of the number.
template <typename T>
static bool get_narrow(const char *text, const char *prefix, T *dst)
{
    // For example, 65537 read into a uint16_t gives 1.
    uint64_t v;
    if (!get_uint64(text, prefix, &v))
        return false;
    *dst = (T)v;
    return true;
}

bool get_uint32(const char *text, const char *prefix, uint32_t *dst) { return get_narrow(text, prefix, dst); }
bool get_uint16(const char *text, const char *prefix, uint16_t *dst) { return get_narrow(text, prefix, dst); }
bool get_uint8(const char *text, const char *prefix, uint8_t *dst) { return get_narrow(text, prefix, dst); }

bool get_str(const char *text, const char *prefix, char *dst, size_t *len)
{
    regmatch_t match[2];
    if (!find_group(text, prefix, "[a-zA-Z0-9_-]+", "get_str compile_regex error\n", match))
        return false;
    size_t n = (size_t)(match[1].rm_eo - match[1].rm_so);
    // A longer word is cut and still counts as found: with *len 4, "abcdef" gives "abcd".
    if (n > *len)
        n = *len;
    memcpy(dst, text + match[1].rm_so, n);
    dst[n] = '\0';
    *len = n;
    return true;
}

bool throttle_pass(log_throttle_t *t, int *held)
{
    long long now = (long long)current_time_millis();
    // Held calls leave last_ms alone, so a steady flood still gets a line through each second.
    // After a line at 5000, calls at 5200 and 5900 are held, and one at 6000 passes with *held 2.
    if (t->last_ms != 0 && now >= t->last_ms && now - t->last_ms < 1000) {
        t->held++;
        return false;
    }
    t->last_ms = now;
    *held = t->held;
    t->held = 0;
    return true;
}
