/*
 * Creates the TUN device through its ioctl, hands its addressing and MTU to the external ip
 * command, and reads raw IPv4 headers for the server. tun_open must come first, since it writes
 * back the name that tun_configure needs. The two packet functions keep no state, but
 * ipv4_checksums_ok reads without length checks of its own, so ipv4_destination must have accepted
 * the same bytes before.
 */
#include "tun.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log.h"

int tun_open(char *name)
{
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        blog(BLOG_ERROR, "can't open /dev/net/tun: %s", strerror(errno));
        return -1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // "tun%d" is an argument here, not the format, so the kernel receives it literally and puts a
    // free number in place of %d.
    snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name[0] ? name : "tun%d");
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        blog(BLOG_ERROR, "can't attach TUN interface '%s': %s", ifr.ifr_name, strerror(errno));
        close(fd);
        return -1;
    }
    snprintf(name, IFNAMSIZ, "%s", ifr.ifr_name);
    return fd;
}

// Runs ip with the arguments, without a shell, and waits for it.
static int run_ip(const char *const *args)
{
    char shown[256] = "ip";
    for (int i = 0; args[i]; i++)
        snprintf(shown + strlen(shown), sizeof(shown) - strlen(shown), " %s", args[i]);
    blog(BLOG_DEBUG, "running: %s", shown);
    fflush(stdout);

    const char *argv[16] = {"ip"};
    // Filling stops at argv[14], so argv[15] stays NULL and execvp always finds the end of the
    // list.
    for (int i = 0; args[i] && i < 14; i++)
        argv[i + 1] = args[i];
    pid_t pid = fork();
    if (pid < 0) {
        blog(BLOG_ERROR, "can't start '%s': %s", shown, strerror(errno));
        return -1;
    }
    if (pid == 0) {
        execvp("ip", (char *const *)argv);
        // _exit keeps a failed exec from running the parent's exit handlers in the child; the
        // parent sees 127 and reports a failure.
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        blog(BLOG_ERROR, "'%s' failed (status %d)", shown, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return -1;
    }
    return 0;
}

int tun_configure(const char *name, uint32_t network, int mtu)
{
    char mtu_text[16];
    char address[32];
    snprintf(mtu_text, sizeof(mtu_text), "%d", mtu);
    snprintf(address, sizeof(address), "%u.%u.%u.254/24", network >> 24, (network >> 16) & 0xff,
             (network >> 8) & 0xff);
    const char *const link_args[] = {"link", "set", "dev", name, "up", "mtu", mtu_text, NULL};
    const char *const addr_args[] = {"address", "add", "dev", name, address, NULL};
    if (run_ip(link_args) != 0 || run_ip(addr_args) != 0)
        return -1;
    return 0;
}

// Ones' complement sum of big-endian 16-bit words, a last odd byte padded.
static uint32_t sum_words(const uint8_t *p, uint32_t n, uint32_t sum)
{
    // 32 bits are enough to fold only at the end: even 32768 words of 0xffff add up to 2147450880.
    for (uint32_t i = 0; i + 1 < n; i += 2)
        sum += (uint32_t)p[i] << 8 | p[i + 1];
    if (n & 1)
        sum += (uint32_t)p[n - 1] << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

bool ipv4_checksums_ok(const uint8_t *packet, uint32_t n)
{
    uint32_t header_len = (uint32_t)(packet[0] & 0x0f) * 4;
    // The sum includes the stored checksum, so an intact header folds to 0xffff.
    if (sum_words(packet, header_len, 0) != 0xffff)
        return false;
    uint32_t total = (uint32_t)packet[2] << 8 | packet[3];
    uint8_t proto = packet[9];
    // The mask keeps the more-fragments bit and the offset but not don't-fragment: 0x4000 gives 0,
    // a whole packet.
    bool fragment = ((packet[6] << 8 | packet[7]) & 0x3fff) != 0;
    if (fragment || total > n || total < header_len || (proto != 6 && proto != 17))
        return true;
    const uint8_t *l4 = packet + header_len;
    uint32_t l4_len = total - header_len;
    if (proto == 17 && l4_len >= 8 && l4[6] == 0 && l4[7] == 0)
        return true;
    // The pseudo-header goes in first: both addresses from offset 12, the protocol and the segment
    // length.
    uint32_t sum = sum_words(packet + 12, 8, 0) + proto + l4_len;
    return sum_words(l4, l4_len, sum) == 0xffff;
}

int ipv4_destination(const uint8_t *packet, uint32_t n, uint32_t *dst)
{
    if (n < 20 || (packet[0] >> 4) != 4)
        return -1;
    // The low nibble counts 4-byte words: 5 means 20 bytes, 15 means 60.
    uint32_t header_len = (uint32_t)(packet[0] & 0x0f) * 4;
    if (header_len < 20 || header_len > n)
        return -1;
    *dst = (uint32_t)packet[16] << 24 | (uint32_t)packet[17] << 16 | (uint32_t)packet[18] << 8 | packet[19];
    return 0;
}
