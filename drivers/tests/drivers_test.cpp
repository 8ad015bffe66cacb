// drivers_test: runs as part of the test VM's init. Loads the simulated SoC
// and the four board drivers, drives the drivers through their device nodes
// and checks every effect in the simulated registers (shown by simsoc in
// debugfs) and every message in the kernel log.
//
// Usage: drivers_test MODULE_DIR   (MODULE_DIR holds simsoc.ko and the drivers)
// Prints one "ok - " or "FAIL - " line per check and closes with
// "drivers_test: N passed, M failed"; the exit status is 0 only without failures.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

namespace {

// The simulated blocks, named after the fixed virtual address they stand for.
enum block_id { MUX, ADC, GPIO_KEY, GPIO_ALARM, GPIO_LED, BLOCK_COUNT };
const char *const k_block_names[BLOCK_COUNT] = {
    "fe1f0000", "fe1b0000", "fe240000", "fe250000", "fe2b0000",
};
constexpr size_t k_block_size = 4096;
const char *const k_simsoc_dir = "/sys/kernel/debug/simsoc/";
const char *const k_drivers[] = {"anaprobe", "lampctl", "tripin", "pairbtn"};
constexpr int k_misc_major = 10;

// One 32-bit register value, little-endian in its block.
struct reg_value {
    block_id block;
    unsigned off;
    uint32_t value;
};

using snapshot_t = std::array<std::vector<uint8_t>, BLOCK_COUNT>;

int g_passed;
int g_failed;
const char *g_module_dir;
int g_kmsg = -1;

__attribute__((format(printf, 2, 3))) void check(bool ok, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs(ok ? "ok - " : "FAIL - ", stdout);
    vprintf(fmt, ap);
    fputc('\n', stdout);
    va_end(ap);
    fflush(stdout);
    (ok ? g_passed : g_failed)++;
}

// Setup steps the remaining checks depend on: a failure ends the run.
__attribute__((format(printf, 1, 2), noreturn)) void fatal(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("FAIL - ", stdout);
    vprintf(fmt, ap);
    printf(" (%s)\ndrivers_test: %d passed, %d failed\n", strerror(errno), g_passed,
           g_failed + 1);
    va_end(ap);
    exit(1);
}

int block_fd(block_id block, int flags)
{
    std::string path = std::string(k_simsoc_dir) + k_block_names[block];
    int fd = open(path.c_str(), flags);
    if (fd < 0)
        fatal("open %s", path.c_str());
    return fd;
}

void reg_write(const reg_value &r)
{
    uint8_t le[4] = {uint8_t(r.value), uint8_t(r.value >> 8), uint8_t(r.value >> 16),
                     uint8_t(r.value >> 24)};
    int fd = block_fd(r.block, O_WRONLY);
    if (pwrite(fd, le, sizeof(le), r.off) != (ssize_t)sizeof(le))
        fatal("write %s+0x%x", k_block_names[r.block], r.off);
    close(fd);
}

void reg_write_all(const std::vector<reg_value> &regs)
{
    for (const reg_value &r : regs)
        reg_write(r);
}

snapshot_t take_snapshot()
{
    snapshot_t snap;
    for (int b = 0; b < BLOCK_COUNT; b++) {
        snap[b].resize(k_block_size);
        int fd = block_fd(block_id(b), O_RDONLY);
        if (pread(fd, snap[b].data(), k_block_size, 0) != (ssize_t)k_block_size)
            fatal("read %s", k_block_names[b]);
        close(fd);
    }
    return snap;
}

void apply(snapshot_t &snap, const std::vector<reg_value> &regs)
{
    for (const reg_value &r : regs)
        for (int i = 0; i < 4; i++)
            snap[r.block][r.off + i] = uint8_t(r.value >> (8 * i));
}

uint32_t word_at(const snapshot_t &snap, int block, size_t off)
{
    const uint8_t *p = &snap[block][off];
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

// Empty when every block matches, else the first differing register.
std::string snapshot_diff(const snapshot_t &want, const snapshot_t &got)
{
    for (int b = 0; b < BLOCK_COUNT; b++) {
        for (size_t off = 0; off < k_block_size; off += 4) {
            uint32_t w = word_at(want, b, off), g = word_at(got, b, off);
            if (w != g) {
                char buf[96];
                snprintf(buf, sizeof(buf), "%s+0x%03zx is 0x%08x, want 0x%08x",
                         k_block_names[b], off, g, w);
                return buf;
            }
        }
    }
    return "";
}

// Checks that, since `before`, exactly the registers in `effect` changed.
void check_effect(const char *what, const snapshot_t &before,
                  const std::vector<reg_value> &effect)
{
    snapshot_t want = before;
    apply(want, effect);
    std::string diff = snapshot_diff(want, take_snapshot());
    check(diff.empty(), "%s: registers %s", what, diff.empty() ? "as expected" : diff.c_str());
}

// Reads kernel log records from where the previous call stopped until one
// has exactly `text` as its message; false when the log runs out first.
bool kmsg_find(const char *text)
{
    char rec[8192];
    for (;;) {
        ssize_t n = read(g_kmsg, rec, sizeof(rec) - 1);
        if (n < 0 && errno == EPIPE)
            continue;  // records were overwritten; carry on with the next
        if (n <= 0)
            return false;
        rec[n] = '\0';
        char *msg = strchr(rec, ';');
        if (!msg)
            continue;
        msg++;
        char *end = strchr(msg, '\n');
        if (end)
            *end = '\0';
        if (strcmp(msg, text) == 0)
            return true;
    }
}

// The driver printk texts end in a blank and a line end; the log keeps the blank.
void check_kmsg(const char *text)
{
    check(kmsg_find(text), "kernel log has \"%s\\n\"", text);
}

int load_module(const char *name)
{
    std::string path = std::string(g_module_dir) + "/" + name + ".ko";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fatal("open %s", path.c_str());
    int rc = syscall(SYS_finit_module, fd, "", 0);
    int err = rc ? errno : 0;
    close(fd);
    return err;
}

int unload_module(const char *name)
{
    return syscall(SYS_delete_module, name, O_NONBLOCK) ? errno : 0;
}

void squat(const char *name)
{
    int fd = open((std::string(k_simsoc_dir) + "squat").c_str(), O_WRONLY);
    if (fd < 0 || write(fd, name, strlen(name) + 1) < 0)
        fatal("squat \"%s\"", name);
    close(fd);
}

int open_dev(const char *name)
{
    std::string path = std::string("/dev/") + name;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        fatal("open %s", path.c_str());
    return fd;
}

// A taken name makes misc_register fail: the module must refuse to load
// with -1 (EPERM), say so, and leave every register alone.
void test_registration_failure()
{
    reg_write_all({{MUX, 0x0FC, 0xA5A5A5A4}, {GPIO_LED, 0x400, 0x12345601},
                   {GPIO_LED, 0x200, 0xDEADBEEF}});
    for (const char *name : k_drivers) {
        char what[64], text[64];
        snprintf(what, sizeof(what), "%s load with its name taken", name);
        squat(name);
        snapshot_t before = take_snapshot();
        int err = load_module(name);
        check(err == EPERM, "%s fails with EPERM (got %s)", what, strerror(err));
        snprintf(text, sizeof(text), "could not register %s device ", name);
        check_kmsg(text);
        check_effect(what, before, {});
        squat("");
    }
}

void test_load()
{
    // Registers still hold the values of test_registration_failure.
    for (const char *name : k_drivers) {
        char what[64], text[64];
        snprintf(what, sizeof(what), "%s load", name);
        snapshot_t before = take_snapshot();
        int err = load_module(name);
        check(err == 0, "%s succeeds (got %s)", what, strerror(err));
        snprintf(text, sizeof(text), strcmp(name, "tripin") == 0
                                         ? "%s driver init successful  ! "
                                         : "%s driver init successful! ",
                 name);
        check_kmsg(text);
        // Only lampctl touches registers at load: the LED pin becomes a GPIO
        // output driven low, the other bits of the registers kept.
        std::vector<reg_value> effect;
        if (strcmp(name, "lampctl") == 0)
            effect = {{MUX, 0x0FC, 0xA5A5A5A5}, {GPIO_LED, 0x400, 0x12345681},
                      {GPIO_LED, 0x200, 0x00000000}};
        check_effect(what, before, effect);

        struct stat st;
        std::string node = std::string("/dev/") + name;
        bool is_misc = stat(node.c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
                       major(st.st_rdev) == k_misc_major;
        check(is_misc, "%s is a misc character device", node.c_str());
    }
}

struct open_case {
    const char *dev;
    std::vector<reg_value> preset;
    std::vector<reg_value> effect;
};

// Open repeats the pin set-up; release does nothing.
void test_open()
{
    const open_case cases[] = {
        {"anaprobe",
         {{MUX, 0x15C, 0xFFFFFFFF}, {MUX, 0x160, 0x00000003}, {ADC, 0x00, 0}, {ADC, 0x10, 0}},
         {{MUX, 0x15C, 0xFFFFFFFE}, {MUX, 0x160, 0x00000002}, {ADC, 0x00, 0xFF0201FF},
          {ADC, 0x10, 1}}},
        {"lampctl", {{MUX, 0x0FC, 0x80000000}}, {{MUX, 0x0FC, 0x80000001}}},
        {"tripin", {{MUX, 0x084, 0xFFFFFFFF}}, {{MUX, 0x084, 0xFFFFFFF8}}},
        {"pairbtn", {{MUX, 0x070, 0x0000000F}}, {{MUX, 0x070, 0x0000000C}}},
    };
    for (const open_case &c : cases) {
        char what[64];
        reg_write_all(c.preset);
        snapshot_t before = take_snapshot();
        int fd = open_dev(c.dev);
        snprintf(what, sizeof(what), "%s open", c.dev);
        check_effect(what, before, c.effect);
        before = take_snapshot();
        close(fd);
        snprintf(what, sizeof(what), "%s close", c.dev);
        check_effect(what, before, {});
    }
}

enum arg_kind { ARG_NONE, ARG_BYTE, ARG_WORD, ARG_BAD };

struct ioctl_case {
    const char *name;
    const char *dev;
    unsigned long cmd;
    arg_kind arg;
    uint8_t in;  // the byte handed to lampctl
    std::vector<reg_value> preset;
    int want_errno;  // 0: the call succeeds
    long want_value;  // delivered at the argument; -1: nothing delivered
    std::vector<reg_value> effect;
};

// A page that was mapped and given back: a user address that cannot be copied.
void *unmapped_page()
{
    void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED || munmap(p, 4096))
        fatal("mmap");
    return p;
}

void run_ioctl_case(const ioctl_case &c, void *bad)
{
    // Guard bytes around the delivered value show its width.
    uint8_t buf[8];
    memset(buf, 0xEE, sizeof(buf));
    buf[0] = c.in;
    void *arg = c.arg == ARG_NONE ? nullptr : c.arg == ARG_BAD ? bad : buf;

    int fd = open_dev(c.dev);
    reg_write_all(c.preset);
    snapshot_t before = take_snapshot();
    int rc = ioctl(fd, c.cmd, arg);
    int err = rc < 0 ? errno : 0;
    close(fd);

    check(rc == (c.want_errno ? -1 : 0) && err == c.want_errno, "%s: result %d (%s)", c.name,
          rc, strerror(err));
    if (c.want_value >= 0) {
        long got = -1;
        size_t width = c.arg == ARG_WORD ? 4 : 1;
        if (c.arg == ARG_WORD) {
            uint32_t v;
            memcpy(&v, buf, 4);
            got = v;
        } else {
            got = buf[0];
        }
        bool guards = true;
        for (size_t i = width; i < sizeof(buf); i++)
            guards = guards && buf[i] == 0xEE;
        check(got == c.want_value && guards, "%s: delivers %ld in %zu byte(s) (got %ld%s)",
              c.name, c.want_value, width, got, guards ? "" : ", bytes beyond written");
    }
    check_effect(c.name, before, c.effect);
}

void test_ioctls()
{
    const std::vector<reg_value> adc_done = {{ADC, 0x1C, 0x0000000F}, {ADC, 0x18, 1}};
    const ioctl_case cases[] = {
        {"anaprobe 0, result 0x1234", "anaprobe", 0, ARG_WORD, 0,
         {{ADC, 0x0C, 0x1234}, {ADC, 0x1C, 0}, {ADC, 0x18, 0}}, 0, 52, adc_done},
        {"anaprobe 0, result 0xFFFFFFFF", "anaprobe", 0, ARG_WORD, 0,
         {{ADC, 0x0C, 0xFFFFFFFF}, {ADC, 0x1C, 0}, {ADC, 0x18, 0}}, 0, 255, adc_done},
        {"anaprobe 1", "anaprobe", 1, ARG_NONE, 0, {}, 0, -1, {}},
        // 2 would be FIGETBSZ, which the VFS answers before any driver sees it.
        {"anaprobe 3", "anaprobe", 3, ARG_NONE, 0, {}, ENOTTY, -1, {}},
        {"anaprobe 0x80045400", "anaprobe", 0x80045400, ARG_WORD, 0, {}, ENOTTY, -1, {}},
        // The conversion has been taken by the time the copy fails.
        {"anaprobe 0, bad pointer", "anaprobe", 0, ARG_BAD, 0,
         {{ADC, 0x1C, 0}, {ADC, 0x18, 0}}, EFAULT, -1, adc_done},

        {"lampctl 1 with byte 1", "lampctl", 1, ARG_BYTE, 1,
         {{GPIO_LED, 0x400, 0x12345600}, {GPIO_LED, 0x200, 0xAAAAAA00}}, 0, -1,
         {{GPIO_LED, 0x400, 0x12345680}, {GPIO_LED, 0x200, 0x000000FF}}},
        {"lampctl 1 with byte 0", "lampctl", 1, ARG_BYTE, 0,
         {{GPIO_LED, 0x400, 0x0000FF01}, {GPIO_LED, 0x200, 0xAAAAAAAA}}, 0, -1,
         {{GPIO_LED, 0x400, 0x0000FF81}, {GPIO_LED, 0x200, 0x00000000}}},
        {"lampctl 1 with byte 2", "lampctl", 1, ARG_BYTE, 2,
         {{GPIO_LED, 0x400, 0x01}, {GPIO_LED, 0x200, 0x55}}, ENOTTY, -1, {}},
        {"lampctl 1 with byte 0xFF", "lampctl", 1, ARG_BYTE, 0xFF,
         {{GPIO_LED, 0x400, 0x01}, {GPIO_LED, 0x200, 0x55}}, ENOTTY, -1, {}},
        {"lampctl 0", "lampctl", 0, ARG_BYTE, 1, {{GPIO_LED, 0x400, 0x01}}, ENOTTY, -1, {}},
        // The LED is lit: a failed copy must not switch it off.
        {"lampctl 1, bad pointer", "lampctl", 1, ARG_BAD, 0,
         {{GPIO_LED, 0x400, 0x80}, {GPIO_LED, 0x200, 0xFF}}, EFAULT, -1, {}},

        {"tripin 0, pin high", "tripin", 0, ARG_BYTE, 0,
         {{GPIO_ALARM, 0x400, 0xFFFFFFFF}, {GPIO_ALARM, 0x010, 0x04}}, 0, 1,
         {{GPIO_ALARM, 0x400, 0xFFFFFFFB}}},
        // Only the byte at the data address counts.
        {"tripin 0, pin low", "tripin", 0, ARG_BYTE, 0,
         {{GPIO_ALARM, 0x400, 0x00000004}, {GPIO_ALARM, 0x010, 0x00000100}}, 0, 0,
         {{GPIO_ALARM, 0x400, 0x00000000}}},
        {"tripin 1", "tripin", 1, ARG_BYTE, 0, {{GPIO_ALARM, 0x400, 0x04}}, ENOTTY, -1, {}},
        {"tripin 0, bad pointer", "tripin", 0, ARG_BAD, 0,
         {{GPIO_ALARM, 0x400, 0x04}, {GPIO_ALARM, 0x010, 0x04}}, EFAULT, -1,
         {{GPIO_ALARM, 0x400, 0x00}}},

        {"pairbtn 0, pin high", "pairbtn", 0, ARG_BYTE, 0,
         {{GPIO_KEY, 0x400, 0x000000FF}, {GPIO_KEY, 0x004, 0x01}}, 0, 1,
         {{GPIO_KEY, 0x400, 0x000000FE}}},
        {"pairbtn 0, pin low", "pairbtn", 0, ARG_BYTE, 0,
         {{GPIO_KEY, 0x400, 0x01010101}, {GPIO_KEY, 0x004, 0x00000100}}, 0, 0,
         {{GPIO_KEY, 0x400, 0x01010100}}},
        {"pairbtn 1", "pairbtn", 1, ARG_BYTE, 0, {{GPIO_KEY, 0x400, 0x01}}, ENOTTY, -1, {}},
        {"pairbtn 0, bad pointer", "pairbtn", 0, ARG_BAD, 0,
         {{GPIO_KEY, 0x400, 0x01}, {GPIO_KEY, 0x004, 0x01}}, EFAULT, -1,
         {{GPIO_KEY, 0x400, 0x00}}},
    };
    void *bad = unmapped_page();
    for (const ioctl_case &c : cases)
        run_ioctl_case(c, bad);
}

double now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Readings from several processes at once take turns: each holds the ADC for
// its whole 10 ms conversion, so together they cannot finish sooner.
void test_concurrent_readings()
{
    constexpr int k_readers = 4;
    int go[2];
    if (pipe(go))
        fatal("pipe");
    pid_t pids[k_readers];
    for (int i = 0; i < k_readers; i++) {
        pids[i] = fork();
        if (pids[i] < 0)
            fatal("fork");
        if (pids[i] == 0) {
            int fd = open_dev("anaprobe");
            char c;
            uint32_t value;
            close(go[1]);
            if (read(go[0], &c, 1) != 0)  // returns 0 once the parent closes its end
                _exit(2);
            _exit(ioctl(fd, 0, &value) == 0 ? 0 : 1);
        }
    }
    close(go[0]);
    usleep(100 * 1000);  // let every reader open and block on the pipe
    double start = now_ms();
    close(go[1]);
    int ok = 0;
    for (int i = 0; i < k_readers; i++) {
        int status;
        if (waitpid(pids[i], &status, 0) == pids[i] && WIFEXITED(status) &&
            WEXITSTATUS(status) == 0)
            ok++;
    }
    double elapsed = now_ms() - start;
    check(ok == k_readers, "%d concurrent anaprobe readings succeed (%d did)", k_readers, ok);
    check(elapsed >= k_readers * 10.0, "%d concurrent readings take turns (%.1f ms, want >= %d)",
          k_readers, elapsed, k_readers * 10);
}

void test_unload()
{
    for (const char *name : k_drivers) {
        char what[64], text[64];
        snprintf(what, sizeof(what), "%s unload", name);
        snapshot_t before = take_snapshot();
        int err = unload_module(name);
        check(err == 0, "%s succeeds (got %s)", what, strerror(err));
        snprintf(text, sizeof(text), "deregister %s ", name);
        check_kmsg(text);
        // Nothing is restored: the LED keeps its last state.
        check_effect(what, before, {});
        std::string node = std::string("/dev/") + name;
        check(access(node.c_str(), F_OK) != 0, "%s is gone", node.c_str());
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: drivers_test MODULE_DIR\n");
        return 2;
    }
    g_module_dir = argv[1];
    setvbuf(stdout, nullptr, _IOLBF, 0);

    g_kmsg = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (g_kmsg < 0 || lseek(g_kmsg, 0, SEEK_END) < 0)
        fatal("open /dev/kmsg");
    if (int err = load_module("simsoc"))
        fatal("load simsoc: %s", strerror(err));

    test_registration_failure();
    test_load();
    test_open();
    test_ioctls();
    test_concurrent_readings();
    test_unload();

    int err = unload_module("simsoc");
    check(err == 0, "simsoc unload (got %s)", strerror(err));
    printf("drivers_test: %d passed, %d failed\n", g_passed, g_failed);
    return g_failed ? 1 : 0;
}
