#include "log/log.h"

#include <gtest/gtest.h>
#include <regex.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "log/logbuf.h"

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
        uint32_t before = logbuf_count() ? logbuf_count() : 0;
        testing::internal::CaptureStdout();
        for (int level = 1; level <= 6; level++)
            log_fns[level - 1]("level %d\n", level);
        std::string out = testing::internal::GetCapturedStdout();
        for (int level = 1; level <= 6; level++) {
            bool shown = out.find("level " + std::to_string(level) + "\n") != std::string::npos;
            EXPECT_EQ(shown, (uint32_t)level <= setting) << "setting " << setting << " level " << level;
        }
        // The buffer receives every message whatever the filter says.
        const log_msg_t *last = logbuf_at(logbuf_count() - 1);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(std::string(last->text, last->text_len), "level 6\n");
        (void)before;
    }
}

TEST_F(LogTest, LongMessageWholeOnStdoutCutInBuffer)
{
    std::string big(20000, 'z');
    testing::internal::CaptureStdout();
    log_i("%s", big.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(big), std::string::npos);
    const log_msg_t *last = logbuf_at(logbuf_count() - 1);
    EXPECT_EQ(last->text_len, 16383u);
    EXPECT_EQ(std::string(last->text, last->text_len), big.substr(0, 16383));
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
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        got.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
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
