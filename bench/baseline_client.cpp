// quib_bench_baseline: the leanest client this tunnel design allows, as a
// yardstick for quib_client. Same frames and login on the wire; one poll()
// loop; several TUN packets per wakeup, framed in place in one output buffer
// and sent with one write; the socket read in big chunks. It makes one
// connection and ends when that connection ends: no reconnection, no log.
//
//   quib_bench_baseline --server A.B.C.D:PORT --user U --password P
//                       --network N --ip A.B.C.D [--description D] [--mtu M]
//
// Prints "tun <name>" once the interface is configured and the login sent.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "frame_format.h"

enum {
    MAX_PACKET = 16384,        // the most one TUN read takes, as in quib_client
    PACKETS_PER_WAKEUP = 64,
    OUT_SIZE = 512 * 1024,
    IN_SIZE = 256 * 1024,      // more than the longest frame the server sends
};

struct options_t {
    const char *server = nullptr;
    const char *user = nullptr;
    const char *password = nullptr;
    const char *network = nullptr;
    const char *ip = nullptr;
    const char *description = "bench baseline";
    int mtu = 1400;
};

// Frames waiting for the socket: bytes [start, len) of data.
struct out_buf_t {
    uint8_t data[OUT_SIZE];
    size_t start;
    size_t len;
};

struct in_buf_t {
    uint8_t data[IN_SIZE];
    size_t len;
};

static out_buf_t out_buf;
static in_buf_t in_buf;
static volatile sig_atomic_t stop_requested;

static void stop_handler(int) { stop_requested = 1; }

// Room at the end of the output buffer, moving the unsent bytes to the front
// when that is what makes `need` bytes fit.
static bool out_reserve(out_buf_t *out, size_t need)
{
    if (OUT_SIZE - out->len >= need)
        return true;
    if (out->start == 0)
        return false;
    memmove(out->data, out->data + out->start, out->len - out->start);
    out->len -= out->start;
    out->start = 0;
    return OUT_SIZE - out->len >= need;
}

static bool out_add_frame(out_buf_t *out, uint8_t kind, const uint8_t *payload, uint32_t n)
{
    if (!out_reserve(out, FRAME_HEADER_SIZE + n))
        return false;
    frame_header_write(out->data + out->len, kind, n);
    memcpy(out->data + out->len + FRAME_HEADER_SIZE, payload, n);
    out->len += FRAME_HEADER_SIZE + n;
    return true;
}

// Writes what the socket takes. Returns -1 when the connection has failed.
static int out_flush(out_buf_t *out, int sock)
{
    while (out->start < out->len) {
        ssize_t n = write(sock, out->data + out->start, out->len - out->start);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN)
                return 0;
            perror("socket write");
            return -1;
        }
        out->start += (size_t)n;
    }
    out->start = out->len = 0;
    return 0;
}

// Reads up to PACKETS_PER_WAKEUP packets straight behind a frame header each.
static void tun_to_out(int tun, out_buf_t *out)
{
    for (int i = 0; i < PACKETS_PER_WAKEUP; i++) {
        if (!out_reserve(out, FRAME_HEADER_SIZE + MAX_PACKET))
            return;
        ssize_t n = read(tun, out->data + out->len + FRAME_HEADER_SIZE, MAX_PACKET);
        if (n <= 0)
            return;  // EAGAIN: the device is empty
        frame_header_write(out->data + out->len, FRAME_DATA, (uint32_t)n);
        out->len += FRAME_HEADER_SIZE + (size_t)n;
    }
}

// Acts on every complete frame in the input buffer. Returns -1 to end the run.
static int in_dispatch(in_buf_t *in, int tun, out_buf_t *out)
{
    size_t pos = 0;
    while (in->len - pos >= FRAME_LEN_SIZE) {
        uint32_t len = len_from_network_bytes(in->data + pos);
        if (len > IN_SIZE - FRAME_LEN_SIZE) {
            fprintf(stderr, "frame of length %u is too long\n", len);
            return -1;
        }
        if (in->len - pos < FRAME_LEN_SIZE + (size_t)len)
            break;
        const uint8_t *body = in->data + pos + FRAME_LEN_SIZE;
        pos += FRAME_LEN_SIZE + (size_t)len;
        if (len == 0)
            continue;
        const uint8_t *payload = body + 1;
        uint32_t n = len - 1;
        if (body[0] == FRAME_DATA) {
            // A full device queue drops the packet, as a router would.
            if (write(tun, payload, n) < 0 && errno != EAGAIN)
                perror("TUN write");
        } else if (body[0] == FRAME_ECHO_REQUEST) {
            // With the output buffer full the reply is lost; the server only logs it.
            out_add_frame(out, FRAME_ECHO_REPLY, payload, n);
        } else if (body[0] == FRAME_ERROR) {
            fprintf(stderr, "remote error: %.*s\n", (int)n, (const char *)payload);
            return -1;
        }
    }
    memmove(in->data, in->data + pos, in->len - pos);
    in->len -= pos;
    return 0;
}

// Returns -1 when the connection has ended or failed.
static int sock_to_in(int sock, int tun, in_buf_t *in, out_buf_t *out)
{
    ssize_t n = read(sock, in->data + in->len, IN_SIZE - in->len);
    if (n == 0) {
        fprintf(stderr, "connection closed by the server\n");
        return -1;
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return 0;
        perror("socket read");
        return -1;
    }
    in->len += (size_t)n;
    return in_dispatch(in, tun, out);
}

static int run_loop(int tun, int sock)
{
    while (!stop_requested) {
        // Stop taking packets while the socket is behind; the device queue
        // then holds them, and drops beyond it.
        bool room = out_buf.len - out_buf.start < OUT_SIZE / 2;
        struct pollfd fds[2] = {
            {tun, (short)(room ? POLLIN : 0), 0},
            {sock, (short)(POLLIN | (out_buf.len > out_buf.start ? POLLOUT : 0)), 0},
        };
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            perror("poll");
            return 1;
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (sock_to_in(sock, tun, &in_buf, &out_buf) < 0)
                return 1;
        }
        if (fds[0].revents & POLLIN)
            tun_to_out(tun, &out_buf);
        if (out_buf.len > out_buf.start && out_flush(&out_buf, sock) < 0)
            return 1;
    }
    return 0;
}

static int open_tun(char *name, size_t name_size)
{
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        perror("open /dev/net/tun");
        return -1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        perror("ioctl TUNSETIFF");
        close(fd);
        return -1;
    }
    snprintf(name, name_size, "%s", ifr.ifr_name);
    return fd;
}

static int run_command(const char *fmt, const char *a, const char *b, const char *c)
{
    char cmd[256];
    snprintf(cmd, sizeof(cmd), fmt, a, b, c);
    int rc = system(cmd);
    if (rc != 0)
        fprintf(stderr, "'%s' failed\n", cmd);
    return rc;
}

// The interface gets the same addresses quib_client gives it: local ip, peer .254/24.
static int configure_tun(const char *name, const char *ip, int mtu)
{
    char mtu_text[16];
    snprintf(mtu_text, sizeof(mtu_text), "%d", mtu);
    struct in_addr addr;
    if (inet_pton(AF_INET, ip, &addr) != 1) {
        fprintf(stderr, "bad --ip %s\n", ip);
        return -1;
    }
    uint32_t peer_host = (ntohl(addr.s_addr) & 0xffffff00u) | 254u;
    struct in_addr peer = {htonl(peer_host)};
    char peer_text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &peer, peer_text, sizeof(peer_text));
    if (run_command("ip link set dev %s up multicast off mtu %s%s", name, mtu_text, "") != 0)
        return -1;
    return run_command("ip address add dev %s local %s peer %s/24", name, ip, peer_text) == 0 ? 0 : -1;
}

static int connect_server(const char *server)
{
    char host[64];
    snprintf(host, sizeof(host), "%s", server);
    char *colon = strrchr(host, ':');
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    if (!colon || (*colon = '\0', inet_pton(AF_INET, host, &sa.sin_addr) != 1)) {
        fprintf(stderr, "bad --server %s (want A.B.C.D:PORT)\n", server);
        return -1;
    }
    sa.sin_port = htons((uint16_t)atoi(colon + 1));
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0 || connect(sock, (struct sockaddr *)&sa, sizeof(sa)) < 0) {
        perror("connect");
        if (sock >= 0)
            close(sock);
        return -1;
    }
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));  // best effort, as in the client
    return sock;
}

static int send_login(int sock, const options_t *opt)
{
    char doc[4096];
    int n = snprintf(doc, sizeof(doc),
                     "{\n    \"user_id\": \"%s\",\n    \"password\": \"%s\",\n    \"network\": \"%s\",\n"
                     "    \"ip\": \"%s\",\n    \"description\": \"%s\"\n}",
                     opt->user, opt->password, opt->network, opt->ip, opt->description);
    if (n < 0 || n >= (int)sizeof(doc)) {
        fprintf(stderr, "login document too long\n");
        return -1;
    }
    out_add_frame(&out_buf, FRAME_LOGIN, (const uint8_t *)doc, (uint32_t)n);
    return out_flush(&out_buf, sock);  // blocking socket: all of it or an error
}

static int parse_options(int argc, char **argv, options_t *opt)
{
    static const struct option longopts[] = {
        {"server", required_argument, nullptr, 's'}, {"user", required_argument, nullptr, 'u'},
        {"password", required_argument, nullptr, 'p'}, {"network", required_argument, nullptr, 'n'},
        {"ip", required_argument, nullptr, 'i'}, {"description", required_argument, nullptr, 'd'},
        {"mtu", required_argument, nullptr, 'm'}, {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        switch (c) {
        case 's': opt->server = optarg; break;
        case 'u': opt->user = optarg; break;
        case 'p': opt->password = optarg; break;
        case 'n': opt->network = optarg; break;
        case 'i': opt->ip = optarg; break;
        case 'd': opt->description = optarg; break;
        case 'm': opt->mtu = atoi(optarg); break;
        default: return -1;
        }
    }
    if (!opt->server || !opt->user || !opt->password || !opt->network || !opt->ip || opt->mtu < 68) {
        fprintf(stderr, "Usage: %s --server A.B.C.D:PORT --user U --password P --network N --ip A.B.C.D"
                        " [--description D] [--mtu M]\n", argv[0]);
        return -1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    options_t opt;
    if (parse_options(argc, argv, &opt) != 0)
        return 1;
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = stop_handler;  // no SA_RESTART: poll() returns EINTR
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    char name[IFNAMSIZ];
    int tun = open_tun(name, sizeof(name));
    if (tun < 0 || configure_tun(name, opt.ip, opt.mtu) != 0)
        return 1;
    int sock = connect_server(opt.server);
    if (sock < 0 || send_login(sock, &opt) != 0)
        return 1;
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
    printf("tun %s\n", name);
    fflush(stdout);

    int rc = run_loop(tun, sock);
    close(sock);
    close(tun);
    return rc;
}
