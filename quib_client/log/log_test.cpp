#include "log/log.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <regex.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "config/settings.h"
#include "log/log_internal.h"
#include "log/log_test_support.h"
#include "log/logbuf.h"
#include "tests/support/capture.h"

namespace {

typedef void (*log_fn)(const char *, ...);
const log_fn log_fns[] = {log_e, log_w, log_i, log_d, log_t, log_ins};

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app_config.log_level = 6;
        app_config.log_syslog = false;
        app_config.webadmin_log_buf_limit = 1 << 20;
    }
};

TEST_F(LogTest, LinePrefixAndLabels)
{
    testing::internal::CaptureStdout();
    for (log_fn fn : log_fns)
        fn("msg %d\n", 42);
    std::string out = testing::internal::GetCapturedStdout();
    const char *labels[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE", "INSNE"};
    size_t pos = 0;
    regex_t re;
    ASSERT_EQ(regcomp(&re, "^\\[(.{5}) [0-9]{4}\\.[0-9]{2}\\.[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\\]: msg 42$",
                      REG_EXTENDED), 0);
    for (const char *label : labels) {
        size_t nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        std::string line = out.substr(pos, nl - pos);
        regmatch_t m[2];
        ASSERT_EQ(regexec(&re, line.c_str(), 2, m, 0), 0) << line;
        EXPECT_EQ(line.substr(m[1].rm_so, 5), label);
        pos = nl + 1;
    }
    regfree(&re);
    EXPECT_EQ(pos, out.size());
    EXPECT_STREQ(LogTypeStr(0), "     ");
    EXPECT_STREQ(LogTypeStr(7), "     ");
}

TEST_F(LogTest, PrefixMilliseconds)
{
    struct tm t = {};
    t.tm_year = 126; t.tm_mon = 11; t.tm_mday = 18; t.tm_hour = 9; t.tm_min = 5; t.tm_sec = 1;
    char out[LOG_PREFIX_MAX];
    log_format_prefix(out, LOG_LEVEL_INFO, &t, 5999);
    EXPECT_STREQ(out, "[INFO  2026.12.18 09:05:01.005]: ");
}

// Just after a full second time() may still read the second before; the
// date and the milliseconds of a message must come from the same reading.
// Messages made in a tight loop across two second boundaries meet that window.
TEST_F(LogTest, SecondsAndMillisecondsAgree)
{
    struct timeval start, now;
    gettimeofday(&start, NULL);
    int mismatches = 0;
    do {
        log_msg_t msg = logmsg_new(LOG_LEVEL_DEBUG, "t", 1);
        struct tm local = msg.local_time;
        if (mktime(&local) != msg.wall_time.tv_sec)
            mismatches++;
        logmsg_free(&msg);
        gettimeofday(&now, NULL);
    } while (now.tv_sec < start.tv_sec + 2);
    EXPECT_EQ(mismatches, 0);
}

TEST_F(LogTest, FilterShowsLevelsUpToTheSetting)
{
    for (uint32_t setting : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 4294967295u}) {
        app_config.log_level = setting;
        LogMark mark;
        testing::internal::CaptureStdout();
        for (int level = 1; level <= 6; level++)
            log_fns[level - 1]("level %d\n", level);
        std::string out = testing::internal::GetCapturedStdout();
        for (int level = 1; level <= 6; level++) {
            bool shown = out.find("level " + std::to_string(level) + "\n") != std::string::npos;
            EXPECT_EQ(shown, (uint32_t)level <= setting) << "setting " << setting << " level " << level;
        }
        // The buffer receives every message whatever the filter says.
        std::vector<std::string> all = {"level 1\n", "level 2\n", "level 3\n", "level 4\n", "level 5\n", "level 6\n"};
        EXPECT_EQ(mark.texts(), all) << "setting " << setting;
    }
}

TEST_F(LogTest, LongMessageWholeOnStdoutCutInBuffer)
{
    std::string big(20000, 'z');
    testing::internal::CaptureStdout();
    log_i("%s", big.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(big), std::string::npos);
    std::string last = last_logged().text;
    EXPECT_EQ(last.size(), 16383u);
    EXPECT_EQ(last, big.substr(0, 16383));
}

// The newest ERROR message is kept apart from the buffer: other levels leave
// it alone, the line ends it closes with go, it is cut to its bound, and a
// buffer that keeps only the newest message still gives it.
TEST_F(LogTest, LastErrorOutlivesTheBuffer)
{
    app_config.log_level = 0;
    app_config.webadmin_log_buf_limit = 0;
    const std::string long_text(400, 'e');
    const struct {
        const char *what;
        void (*log)(const char *fmt, ...);
        std::string text, last;
    } cases[] = {
        {"an error", log_e, "can't open %s\n", "can't open /dev/x"},
        {"a warning after it", log_w, "later %s\n", "can't open /dev/x"},
        {"an insane line after it", log_ins, "later %s\n", "can't open /dev/x"},
        {"line ends closing it", log_e, "two %s\n\n", "two /dev/x"},
        {"a line end inside it", log_e, "a\nb %s", "a\nb /dev/x"},
        {"only a line end", log_e, "\n", ""},
        {"a long one", log_e, long_text + "%s\n", long_text.substr(0, LOG_LAST_ERROR_MAX)},
    };
    for (const auto &c : cases) {
        c.log(c.text.c_str(), "/dev/x");
        EXPECT_EQ(log_last_error(), c.last) << c.what;
    }
    EXPECT_EQ(logbuf_count(), 1u);
}

// Pushes messages of the given lengths and returns the lengths left, oldest first.
std::vector<uint32_t> push_lengths(uint32_t limit, const std::vector<uint32_t> &lengths)
{
    app_config.webadmin_log_buf_limit = 0;
    log_push_msg(logmsg_new(LOG_LEVEL_DEBUG, "", 0));  // empties the buffer but for this one
    remove_older();
    app_config.webadmin_log_buf_limit = limit;
    std::string text(20000, 'q');
    for (uint32_t n : lengths)
        log_push_msg(logmsg_new(LOG_LEVEL_DEBUG, text.c_str(), n));
    std::vector<uint32_t> left;
    uint32_t total = 0;
    for (uint32_t i = 0; i < logbuf_count(); i++) {
        left.push_back(logbuf_at(i)->text_len);
        total += logbuf_at(i)->text_len;
    }
    EXPECT_EQ(total, logbuf_bytes());
    return left;
}

TEST_F(LogTest, BufferLimitRule)
{
    struct Case {
        uint32_t limit;
        std::vector<uint32_t> pushed, left;
    } cases[] = {
        {0, {5, 6, 7}, {7}},                  // limit 0 keeps exactly the newest
        {100, {30, 30, 40}, {30, 40}},        // 60 + 40 reaches 100: the oldest goes
        {100, {30, 30, 39}, {30, 30, 39}},    // 60 + 39 stays below
        {100, {10, 20, 150}, {150}},          // an oversized message stands alone...
        {100, {10, 20, 150, 1}, {1}},         // ...until the next push drops it
        {100, {0, 0, 0}, {0, 0, 0}},          // empty messages count nothing
        {10, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(push_lengths(c.limit, c.pushed), c.left) << "limit " << c.limit;
}

TEST_F(LogTest, FreedMessagesLeaveNoTextAndNoBytes)
{
    log_msg_t msg = logmsg_new(LOG_LEVEL_INFO, "abc", 3);
    ASSERT_NE(msg.text, nullptr);
    logmsg_free(&msg);
    EXPECT_EQ(msg.text, nullptr);
    EXPECT_EQ(msg.text_len, 0u);
    logmsg_free(&msg);
    EXPECT_EQ(msg.text, nullptr);

    // Every eviction takes exactly its own bytes off the count, whether
    // asked for or forced by the limit.
    push_lengths(1 << 20, {5, 7, 11});
    ASSERT_EQ(logbuf_bytes(), 23u);
    remove_older();
    EXPECT_EQ(logbuf_count(), 2u);
    EXPECT_EQ(logbuf_bytes(), 18u);
    app_config.webadmin_log_buf_limit = 20;  // 18 + 4 reaches it, 11 + 4 does not
    log_push_msg(logmsg_new(LOG_LEVEL_INFO, "four", 4));
    EXPECT_EQ(logbuf_count(), 2u);
    EXPECT_EQ(logbuf_bytes(), 15u);
    remove_older();
    remove_older();
    remove_older();  // an empty buffer stays at zero
    EXPECT_EQ(logbuf_count(), 0u);
    EXPECT_EQ(logbuf_bytes(), 0u);
}

TEST_F(LogTest, RingKeepsOrderAcrossWrapAndGrowth)
{
    push_lengths(1 << 20, {});
    app_config.webadmin_log_buf_limit = 1000;  // about 300 messages of 3 bytes stay
    for (int i = 0; i < 5000; i++) {
        char text[8];
        snprintf(text, sizeof(text), "%03d", i % 1000);
        log_push_msg(logmsg_new(LOG_LEVEL_INFO, text, 3));
    }
    ASSERT_EQ(logbuf_count(), 333u);  // 333 * 3 = 999 < 1000
    for (uint32_t i = 0; i < logbuf_count(); i++) {
        char want[8];
        snprintf(want, sizeof(want), "%03d", (int)((5000 - 333 + i) % 1000));
        EXPECT_EQ(std::string(logbuf_at(i)->text, 3), want) << i;
    }
}

// Heap bytes in use, mmapped blocks included: what the buffer really costs,
// malloc's own overhead counted. 0 where the allocator keeps no such figures
// (a sanitizer's).
size_t heap_in_use()
{
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

// Fills an emptied buffer with three times its limit of messages of the
// given lengths (cycled), so that it has wrapped and evicted for a while.
void fill_thrice(uint32_t limit, const std::vector<uint32_t> &lengths)
{
    logbuf_clear();
    app_config.webadmin_log_buf_limit = limit;
    std::string text(LOG_TEXT_MAX, 'm');
    uint64_t pushed = 0;
    for (size_t i = 0; pushed < 3ull * limit + LOG_TEXT_MAX; i++) {
        uint32_t n = lengths[i % lengths.size()];
        log_push_msg(logmsg_new(LOG_LEVEL_INFO, text.c_str(), n));
        pushed += n;
    }
}

// Each message costs its text and at most 16 bytes more (header and offset),
// plus a quarter of spare room and a fixed part: with messages of 32 bytes or
// more, at most twice the limit and the fixed part.
TEST_F(LogTest, BufferMemoryStaysWithinTwiceTheLimit)
{
    struct Case {
        const char *name;
        uint32_t limit;
        std::vector<uint32_t> lengths;
    } cases[] = {
        {"32 B", 1 << 20, {32}},
        {"100 B", 1 << 20, {100}},
        {"1000 B", 1 << 20, {1000}},
        {"4000 B", 1 << 20, {4000}},
        {"longest", 1 << 20, {LOG_TEXT_MAX}},
        {"mix", 1 << 20, {32, 4000, 45, 100, 16000, 33, 1000, 77}},
        {"32 B, small limit", 4096, {32}},
        {"mix, small limit", 10000, {32, 9000, 100, 16383, 40}},
        {"1 B", 1 << 18, {1}},
        {"mix with short ones", 1 << 20, {1, 0, 31, 64, 2000, 5}},
    };
    bool heap_measured = false;
    for (const Case &c : cases) {
        logbuf_clear();
        size_t heap_before = heap_in_use();
        fill_thrice(c.limit, c.lengths);
        size_t held = logbuf_held_bytes();
        size_t heap = heap_in_use() - heap_before;
        printf("%-20s limit %7u: %6u messages, %7u text bytes, holds %7zu, heap %7zu\n", c.name, c.limit,
               logbuf_count(), logbuf_bytes(), held, heap);
        uint64_t per_message = (logbuf_bytes() + 16ull * logbuf_count()) * 5 / 4 + LOGBUF_FIXED_BYTES;
        EXPECT_LE(held, per_message) << c.name;
        bool all_long = true;
        for (uint32_t n : c.lengths)
            all_long = all_long && n >= 32;
        if (all_long) {
            EXPECT_LE(held, 2ull * c.limit + LOGBUF_FIXED_BYTES) << c.name;
        }
        if (heap_in_use() == 0)
            continue;
        heap_measured = true;
        // The heap's figure holds what held counts and malloc's overhead,
        // less the few small blocks freed before and reused (glibc counts the
        // ones it keeps per thread as in use).
        EXPECT_GE(heap + 4096, held) << c.name;
        EXPECT_LE(heap, per_message) << c.name << ": held " << held;
        if (all_long) {
            EXPECT_LE(heap, 2ull * c.limit + LOGBUF_FIXED_BYTES) << c.name << ": held " << held;
        }
    }
    if (!heap_measured)
        printf("note: this allocator gives no heap figures; only the buffer's own count was checked\n");
    logbuf_clear();
    EXPECT_EQ(logbuf_held_bytes(), 0u);
}

// The buffer against a plain model of the limit rule: after every step the
// same messages, in the same order, with the same text, level, date, time
// and microseconds, and sequence numbers that count each push once.
TEST_F(LogTest, BufferMatchesTheLimitRule)
{
    struct Model {
        std::string text;
        int level;
        struct tm t;
        long usec;
    };
    logbuf_clear();
    std::deque<Model> model;
    uint32_t model_bytes = 0;
    uint64_t end_seq = logbuf_end_seq();
    std::mt19937 rng(7);
    const uint32_t limits[] = {0, 50, 1000, 20000, 300000};
    const int levels[] = {1, 2, 3, 4, 5, 6, 0, -3, 127, -128};
    uint32_t limit = 1000;
    for (int step = 0; step < 20000; step++) {
        if (step % 2500 == 0)
            limit = limits[rng() % 5];
        app_config.webadmin_log_buf_limit = limit;
        if (rng() % 50 == 0) {
            remove_older();
            if (!model.empty()) {
                model_bytes -= (uint32_t)model.front().text.size();
                model.pop_front();
            }
        } else {
            uint32_t r = rng() % 100, n;
            n = r < 5 ? 0 : r < 60 ? rng() % 64 : r < 95 ? rng() % 2000 : rng() % (LOG_TEXT_MAX + 1);
            Model m;
            for (uint32_t j = 0; j < n; j++)
                m.text += (char)('a' + (step + j * 7) % 26);
            m.level = levels[rng() % 10];
            memset(&m.t, 0, sizeof(m.t));
            m.t.tm_year = 70 + (int)(rng() % 200);
            m.t.tm_mon = (int)(rng() % 12);
            m.t.tm_mday = 1 + (int)(rng() % 31);
            m.t.tm_hour = (int)(rng() % 24);
            m.t.tm_min = (int)(rng() % 60);
            m.t.tm_sec = (int)(rng() % 61);
            m.usec = (long)(rng() % 1000000);
            log_msg_t msg = logmsg_new(m.level, m.text.data(), n);
            msg.local_time = m.t;
            msg.wall_time.tv_usec = m.usec;
            log_push_msg(msg);
            end_seq++;
            while (!model.empty() && (uint64_t)model_bytes + n >= limit) {
                model_bytes -= (uint32_t)model.front().text.size();
                model.pop_front();
            }
            model.push_back(m);
            model_bytes += n;
        }
        ASSERT_EQ(logbuf_count(), model.size()) << "step " << step;
        ASSERT_EQ(logbuf_bytes(), model_bytes) << "step " << step;
        ASSERT_EQ(logbuf_end_seq(), end_seq) << "step " << step;
        ASSERT_EQ(logbuf_end_seq() - logbuf_first_seq(), logbuf_count()) << "step " << step;
        // Every message now and then, the two ends at every step.
        for (uint32_t i = 0; i < model.size(); i += (step % 500 == 0 || i + 1 >= model.size()) ? 1 : (uint32_t)model.size() - 1) {
            const log_msg_t *got = logbuf_at(i);
            const Model &want = model[i];
            ASSERT_EQ(std::string(got->text, got->text_len), want.text) << "step " << step << " message " << i;
            ASSERT_EQ(got->level, want.level);
            ASSERT_EQ(got->wall_time.tv_usec, want.usec);
            char got_prefix[LOG_PREFIX_MAX], want_prefix[LOG_PREFIX_MAX];
            log_format_prefix(got_prefix, got->level, &got->local_time, got->wall_time.tv_usec);
            log_format_prefix(want_prefix, want.level, &want.t, want.usec);
            ASSERT_STREQ(got_prefix, want_prefix);
        }
        EXPECT_EQ(logbuf_at((uint32_t)model.size()), nullptr);
    }
}

// Runs in a child with its own mount namespace, where /dev is a fresh tmpfs
// holding our datagram socket as /dev/log. Writes the datagrams to out_fd.
void syslog_child(int out_fd)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "size=1m") != 0)
        _exit(77);
    int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    if (bind(sock, (struct sockaddr *)&addr, sizeof(addr)) != 0)
        _exit(78);
    app_config.log_level = 6;
    app_config.log_syslog = true;
    strcpy(app_config.server_user, "alice");
    strcpy(app_config.device_ip, "10.8.3.7");
    open_syslog();
    for (log_fn fn : log_fns)
        fn("syslog %s\n", "line");
    app_config.log_level = 1;
    log_i("filtered out\n");
    app_config.log_level = 6;
    app_config.log_syslog = false;
    log_e("syslog off\n");
    app_config.log_syslog = true;
    log_e("last\n");
    close_syslog();
    char buf[512];
    struct timeval tv = {0, 200000};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ssize_t n;
    while ((n = recv(sock, buf, sizeof(buf) - 1, 0)) > 0) {
        buf[n] = '\n';
        if (write(out_fd, buf, (size_t)n + 1) < 0)
            _exit(79);
    }
    _exit(0);
}

TEST_F(LogTest, SyslogFacilityPriorityAndIdentity)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace with its own /dev/log";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (!freopen("/dev/null", "w", stdout))
            _exit(80);
        syslog_child(fds[1]);
    }
    close(fds[1]);
    int status;
    std::string got = read_child(fds[0], pid, &status);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "mount namespaces are not available here";
    ASSERT_EQ(WEXITSTATUS(status), 0);

    // LOG_LOCAL1 (136) plus err 3, warning 4, info 6, debug 7 for the last three.
    std::vector<std::string> lines;
    for (size_t pos = 0, nl; (nl = got.find('\n', pos)) != std::string::npos; pos = nl + 1)
        if (nl > pos)
            lines.push_back(got.substr(pos, nl - pos));
    const char *priorities[] = {"<139>", "<140>", "<142>", "<143>", "<143>", "<143>", "<139>"};
    const char *texts[] = {"syslog line", "syslog line", "syslog line", "syslog line", "syslog line", "syslog line", "last"};
    ASSERT_EQ(lines.size(), 7u) << got;
    std::string ident = "quib_client(alice: 10.8.3.7)[" + std::to_string(pid) + "]: ";
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_EQ(lines[i].rfind(priorities[i], 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find(ident + texts[i]), std::string::npos) << lines[i];
    }
}

}  // namespace
