// Small helpers shared by the client's subsystems.
#pragma once

#include <regex.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

// Compiles with REG_EXTENDED | REG_ICASE | REG_NEWLINE. 1 on success (the caller
// regfree()s), -1 after printing the regex error on stdout.
int compile_regex(regex_t *re, const char *pattern);

// Returns a pointer to the first non-space character of s and cuts trailing space.
char *trimwhitespace(char *s);
// Trims s in place: afterwards the text starts at s[0].
void str_trim(char *s);

// Runs cmd through the shell with stderr joined, logging each output line at INFO.
// 0 when the command was started (whatever its exit status), -1 otherwise.
int run_cmd(const char *cmd);
enum { RUN_CMD_MAX = 249 };  // longest command that fits with its redirection
// False, after an ERROR line, for a command longer than RUN_CMD_MAX: such a
// command is refused, never cut, since a cut one could do something else
// than asked.
bool command_fits(const char *cmd);
// Starts a command that fits through the shell, with stderr joined to
// stdout, for a caller that may end it before it is done: it runs in a
// session of its own (so a kill of -*pid reaches whatever it started), with
// stdin from /dev/null, stdout and stderr on the pipe returned, and no other
// descriptor of the client. The read end (close-on-exec) of that pipe, or -1
// when it does not fit or can't start; the caller closes it and reaps *pid.
int spawn_command(const char *cmd, pid_t *pid);
// In a child about to exec a program for the client: a session of its own,
// no blocked signals, SIGPIPE as by default, stdin from /dev/null, stdout and
// stderr to out, and every other descriptor closed, so that nothing of the
// client (the TUN device, a socket) outlives it there.
void child_detach(int out);

int set_nonblock(int fd);
uint64_t current_time_millis(void);
// Milliseconds since the system booted, from /proc/uptime: a clock that
// setting the date does not move, as NTP does on a board that boots in 1970
// (clock_gettime is not among the calls known to be in the board's C
// library). The wall clock when /proc cannot be read.
uint64_t boot_clock_millis(void);
// main calls it first; process_uptime_secs counts from that moment.
void note_process_start(void);
uint64_t process_uptime_secs(void);
// Writes len bytes of text into out as the inside of a JSON string: quote
// and backslash escaped, control characters as \b \t \n \f \r or else
// \u00XX, every byte that is not part of a valid UTF-8 sequence as \ufffd.
// Returns the length written, or -1 when out (size bytes, room for the NUL
// included) is too small. The one escaper of the client: the login document
// and the status page.
int json_escape(char *out, size_t size, const char *text, size_t len);
// Reads "a.b.c.d" with every number 0..255 and nothing after it.
bool parse_device_ip(const char *text, int ip[4]);
enum { IPV4_TEXT_MAX = 16 };  // "255.255.255.255" and its NUL
// The tunnel's two ends as the interface is set up: ip itself, and .254 of
// its /24 for the backend. local and peer hold IPV4_TEXT_MAX bytes each.
void tunnel_addresses(const int ip[4], char *local, char *peer);
bool is_little_endian(void);
void print_hex_uint64(uint64_t value);
bool starts_with(const char *text, const char *prefix);
// server.host's names: words apart by blanks, tabs or commas.
uint32_t host_list_count(const char *list);
// Copies the name at index (from 0) into out; false, out empty, when there is
// none, or false when it does not fit size bytes.
bool host_list_name(const char *list, uint32_t index, char *out, size_t size);

// At most one line a second for a kind of message that can come in floods.
struct log_throttle_t {
    long long last_ms;  // wall clock of the last line written, 0 for none yet
    int held;           // lines held back since then
};
// True when a line may be written now, a second or more after the last one;
// then *held is the number held back before it. Otherwise the line is counted
// as held. A clock set back lets the next line through.
bool throttle_pass(log_throttle_t *t, int *held);

// Search "<prefix>([0-9]+)" in text and store the decimal number.
bool get_uint64(const char *text, const char *prefix, uint64_t *dst);
bool get_uint32(const char *text, const char *prefix, uint32_t *dst);
bool get_uint16(const char *text, const char *prefix, uint16_t *dst);
bool get_uint8(const char *text, const char *prefix, uint8_t *dst);
// Search "<prefix>([a-zA-Z0-9_-]+)" and copy at most *len characters of the word
// into dst, which must hold *len + 1 bytes; stores the count copied in *len and
// ends dst with a NUL.
bool get_str(const char *text, const char *prefix, char *dst, size_t *len);
