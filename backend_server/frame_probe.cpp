// frame_probe: a tiny tunnel client for the server's tests. It connects,
// runs its actions in order and prints one line per frame it receives.
//
//   frame_probe ADDR:PORT ACTION...
//     login USER PASSWORD IP   send a login document
//     raw HEX                  send these bytes as they are
//     ping SRC DST             send a DATA frame with an ICMP echo request
//     wait SECONDS             print what arrives for this long
//     wait-for KIND SECONDS    print what arrives until a frame of KIND
//     no-echo                  stop answering echo requests (answered by default)
//
// Output lines: "frame kind=K len=N ..." with the error text, the echo
// payload or the packet's addresses and ICMP header, and "closed" when the
// server ends the connection.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "frame_format.h"

static int sock = -1;
// Cleared by the no-echo action; it affects only the waits that follow it.
static bool answer_echo = true;
// Once set, every later wait returns at once.
static bool closed = false;
// Holds received bytes not yet consumed; a partial frame stays here from one wait action to the
// next.
static uint8_t in_buf[262144];
static size_t in_len;
// Raised before use, so the first ping carries 1.
static uint16_t ping_seq;

// Repeats send until everything is taken, since one call may accept only part. A failure is
// printed and the remaining bytes are given up, but the program goes on with its next action.
static void send_all(const void *data, size_t n)
{
    const uint8_t *p = (const uint8_t *)data;
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the program.
        ssize_t sent = send(sock, p, n, MSG_NOSIGNAL);
        if (sent <= 0) {
            printf("send failed: %s\n", strerror(errno));
            return;
        }
        p += sent;
        n -= (size_t)sent;
    }
}

static void send_frame(uint8_t kind, const void *payload, size_t n)
{
    uint8_t header[FRAME_HEADER_SIZE];
    frame_header_write(header, kind, (uint32_t)n);
    // Header and payload are joined so that they go out in one send where the socket accepts it.
    std::string frame((const char *)header, FRAME_HEADER_SIZE);
    frame.append((const char *)payload, n);
    send_all(frame.data(), frame.size());
}

// Quotes the text and puts a backslash before quotes and backslashes, so a password like se"cret
// stays one JSON string.
static std::string json_string(const char *text)
{
    std::string out = "\"";
    for (const char *p = text; *p; p++) {
        if (*p == '"' || *p == '\\')
            out += '\\';
        out += *p;
    }
    return out + "\"";
}

// Gives one character per byte. Quotes become dots as well, so the text cannot end the quoted
// field in the output line early.
static std::string printable(const uint8_t *p, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i++)
        out += p[i] >= 0x20 && p[i] < 0x7f && p[i] != '"' ? (char)p[i] : '.';
    return out;
}

// The Internet checksum: the complement of the ones' complement sum of big-endian 16-bit words. An
// odd last byte counts as the high half of a word.
static uint16_t checksum(const uint8_t *p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += (uint32_t)p[i] << 8 | p[i + 1];
    if (n & 1)
        sum += (uint32_t)p[n - 1] << 8;
    // Adding the carry can produce another one, hence the loop: 0x2fffe becomes 0x10000 and then
    // 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)~sum;
}

// Builds a 44-byte packet: 20 bytes of IPv4 header, 8 of ICMP header and 16 of data. Both
// checksums are computed while their own fields are still zero, as the algorithm requires.
static void send_ping(const char *src, const char *dst)
{
    uint8_t packet[20 + 8 + 16] = {};
    packet[0] = 0x45;
    packet[2] = 0;
    // The total length, 44, fits the low byte of its 16-bit field.
    packet[3] = sizeof(packet);
    packet[8] = 64;   // TTL
    packet[9] = 1;    // ICMP
    inet_pton(AF_INET, src, packet + 12);
    inet_pton(AF_INET, dst, packet + 16);
    uint16_t sum = checksum(packet, 20);
    packet[10] = (uint8_t)(sum >> 8);
    packet[11] = (uint8_t)sum;
    uint8_t *icmp = packet + 20;
    icmp[0] = 8;      // echo request
    icmp[4] = 0x51;   // identifier
    icmp[5] = 0x42;
    ping_seq++;
    icmp[6] = (uint8_t)(ping_seq >> 8);
    icmp[7] = (uint8_t)ping_seq;
    memcpy(icmp + 8, "frame_probe ping", 16);
    // Covers the ICMP header and data, 8 + 16 bytes, so it must come after the sequence number and
    // the data are filled in.
    sum = checksum(icmp, 24);
    icmp[2] = (uint8_t)(sum >> 8);
    icmp[3] = (uint8_t)sum;
    send_frame(FRAME_DATA, packet, sizeof(packet));
}

// Prints one line per frame. n is the payload size without the kind byte, and kinds without a
// branch here show just kind and length.
static void print_frame(uint8_t kind, const uint8_t *p, size_t n)
{
    printf("frame kind=%u len=%zu", kind, n);
    if (kind == FRAME_ERROR) {
        printf(" text=\"%s\"", printable(p, n).c_str());
    } else if (kind == FRAME_ECHO_REQUEST) {
        printf(" payload=\"%s\"", printable(p, n).c_str());
    } else if (kind == FRAME_DATA && n >= 20 && (p[0] >> 4) == 4) {
        char src[16], dst[16];
        inet_ntop(AF_INET, p + 12, src, sizeof(src));
        inet_ntop(AF_INET, p + 16, dst, sizeof(dst));
        // The header length comes from the packet, so the ICMP fields are found behind IP options
        // too; they are printed only if all 8 header bytes are there.
        size_t ihl = (size_t)(p[0] & 15) * 4;
        printf(" ipv4 %s > %s ttl %u proto %u", src, dst, p[8], p[9]);
        if (p[9] == 1 && n >= ihl + 8)
            printf(" icmp type %u code %u id %u seq %u", p[ihl], p[ihl + 1], p[ihl + 4] << 8 | p[ihl + 5],
                   p[ihl + 6] << 8 | p[ihl + 7]);
    }
    printf("\n");
}

// Reads and prints frames until the deadline, the connection's end or, when
// stop_kind is 0..255, a frame of that kind.
static void receive(double seconds, int stop_kind)
{
    struct timespec start, now;
    // The monotonic clock keeps the deadline unaffected by changes of the system time.
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (!closed) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Recomputed on each pass, so arriving frames do not extend the wait.
        double left = seconds - ((double)(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9);
        if (left <= 0)
            return;
        struct pollfd pfd = {sock, POLLIN, 0};
        // The extra millisecond rounds up, so a remainder below 1 ms does not become a busy loop
        // of zero timeouts. A timeout or an interrupted poll goes back to the deadline test.
        if (poll(&pfd, 1, (int)(left * 1000) + 1) <= 0)
            continue;
        // Appends behind any partial frame left by an earlier read.
        ssize_t got = recv(sock, in_buf + in_len, sizeof(in_buf) - in_len, 0);
        if (got <= 0) {
            printf(got == 0 ? "closed\n" : "reset\n");
            closed = true;
            return;
        }
        in_len += (size_t)got;
        // Remembered instead of returning at once, so frames that arrived together with the
        // awaited one are still printed and answered.
        bool stop = false;
        while (in_len >= FRAME_LEN_SIZE) {
            uint32_t len = len_from_network_bytes(in_buf);
            if (len + FRAME_LEN_SIZE > sizeof(in_buf)) {
                printf("frame too long: %u\n", len);
                closed = true;
                return;
            }
            if (in_len < len + FRAME_LEN_SIZE)
                break;
            // A length of 0 has no kind byte; such a frame is dropped without output.
            if (len > 0) {
                uint8_t kind = in_buf[FRAME_LEN_SIZE];
                print_frame(kind, in_buf + FRAME_HEADER_SIZE, len - 1);
                // Must happen before the memmove below, because the payload still lies in in_buf.
                if (kind == FRAME_ECHO_REQUEST && answer_echo)
                    send_frame(FRAME_ECHO_REPLY, in_buf + FRAME_HEADER_SIZE, len - 1);
                // kind is 0 to 255, so a stop_kind of -1 never matches.
                if (kind == stop_kind)
                    stop = true;
            }
            memmove(in_buf, in_buf + FRAME_LEN_SIZE + len, in_len - FRAME_LEN_SIZE - len);
            in_len -= FRAME_LEN_SIZE + len;
        }
        fflush(stdout);
        if (stop)
            return;
    }
}

// Returns -1 for anything that is no hex digit.
static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static int usage(void)
{
    fprintf(stderr, "usage: frame_probe ADDR:PORT ACTION... (see the head of frame_probe.cpp)\n");
    return 2;
}

// Arguments are checked when their action is reached, so earlier actions have already run when a
// later one is found wrong. Exit code 2 means bad usage or no connection; a connection that the
// server closes still ends with 0.
int main(int argc, char **argv)
{
    // Line buffering lets a test that reads through a pipe see each line as it is printed.
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc < 2)
        return usage();
    char host[64];
    snprintf(host, sizeof(host), "%s", argv[1]);
    char *colon = strrchr(host, ':');
    if (!colon)
        return usage();
    *colon = '\0';
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)atoi(colon + 1));
    if (inet_pton(AF_INET, host, &addr.sin_addr) != 1)
        return usage();
    sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0 || connect(sock, (struct sockaddr *)&addr, sizeof(addr)) != 0) {
        fprintf(stderr, "frame_probe: connect %s: %s\n", argv[1], strerror(errno));
        return 2;
    }
    for (int i = 2; i < argc; i++) {
        std::string action = argv[i];
        // Arguments after the action's own word. With argc 6 and login at index 2 this is 3, just
        // enough; with fewer, the action falls through to usage.
        int left = argc - i - 1;
        if (action == "login" && left >= 3) {
            std::string doc = "{\n    \"user_id\": " + json_string(argv[i + 1]) + ",\n    \"password\": " +
                              json_string(argv[i + 2]) + ",\n    \"network\": \"\",\n    \"ip\": " +
                              json_string(argv[i + 3]) + ",\n    \"description\": \"frame_probe\"\n}";
            send_frame(FRAME_LOGIN, doc.data(), doc.size());
            i += 3;
        } else if (action == "raw" && left >= 1) {
            std::string bytes;
            const char *hex = argv[++i];
            // Takes two digits per byte: 0000000106 becomes 5 bytes, an error frame without text.
            // Nothing adds a header, so broken and partial frames can be sent as well.
            for (size_t k = 0; hex[k] && hex[k + 1]; k += 2) {
                int hi = hex_value(hex[k]), lo = hex_value(hex[k + 1]);
                if (hi < 0 || lo < 0)
                    return usage();
                bytes += (char)(hi << 4 | lo);
            }
            send_all(bytes.data(), bytes.size());
        } else if (action == "ping" && left >= 2) {
            send_ping(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (action == "wait" && left >= 1) {
            receive(atof(argv[++i]), -1);
        } else if (action == "wait-for" && left >= 2) {
            // The kind comes first on the command line but second in the call.
            receive(atof(argv[i + 2]), atoi(argv[i + 1]));
            i += 2;
        } else if (action == "no-echo") {
            answer_echo = false;
        } else {
            return usage();
        }
    }
    close(sock);
    return 0;
}
