// The event script's runner with real scripts: what a run leaves in the log,
// the queue of one waiting event, the stop that runs what is left, and the
// time limit outside the loop.
#include "core/events.h"
#include "core/events_internal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <event2/event.h>

#include <string>
#include <vector>

#include "config/settings.h"
#include "core/helpers.h"
#include "log/log_test_support.h"

namespace {

typedef std::vector<std::string> lines;

class EventsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app_config.log_level = 0;
        char pattern[] = "/tmp/quib_events_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        events_set_tunnel("qtun7", "10.1.2.7", "10.1.2.254", 1400);
    }
    void TearDown() override
    {
        events_set_time_limit(0);
        app_config.device_event_script[0] = '\0';
        std::string rm = "rm -rf " + dir_;
        EXPECT_EQ(system(rm.c_str()), 0);
    }
    // Installs a shell script with this body as the event script.
    std::string script(const std::string &body)
    {
        std::string path = dir_ + "/event.sh";
        FILE *f = fopen(path.c_str(), "w");
        EXPECT_NE(f, nullptr);
        fprintf(f, "#!/bin/sh\n%s\n", body.c_str());
        fclose(f);
        chmod(path.c_str(), 0755);
        snprintf(app_config.device_event_script, sizeof(app_config.device_event_script), "%s", path.c_str());
        return path;
    }
    lines recorded() const
    {
        lines out;
        FILE *f = fopen((dir_ + "/rec").c_str(), "r");
        char line[512];
        while (f && fgets(line, sizeof(line), f))
            out.push_back(std::string(line, strcspn(line, "\n")));
        if (f)
            fclose(f);
        return out;
    }
    std::string record_line() const
    {
        return "echo \"$QUIB_EVENT|$QUIB_REASON|$QUIB_IFNAME|$QUIB_LOCAL|$QUIB_PEER|$QUIB_MTU|$QUIB_ERROR\" >>" +
               dir_ + "/rec";
    }

    // Turns the loop on base until the record holds n lines, 5 s at most.
    void run_until_recorded(struct event_base *base, size_t n)
    {
        for (int i = 0; i < 500 && recorded().size() < n; i++) {
            struct timeval tick = {0, 10000};
            event_base_loopexit(base, &tick);
            event_base_dispatch(base);
        }
    }

    LogBufLimit limit{1 << 20};
    std::string dir_;
};

// What the log says of a run: its output at INFO, bounded; a failure at
// WARNING. A fatal event runs to its end before events_fatal returns.
TEST_F(EventsTest, RunInTheLog)
{
    const std::string long_line(300, 'x');
    const struct {
        const char *what;
        std::string body;
        lines info;  // "{path}" stands for the script's path
        lines warnings;
    } cases[] = {
        {"silent, status 0", "exit 0", {}, {}},
        {"both streams, status 3", "echo out\necho err >&2\nprintf 'no newline'\nexit 3",
         {"Event script (fatal): out\n", "Event script (fatal): err\n", "Event script (fatal): no newline\n"},
         {"Event script {path} for 'fatal' exited with status 3\n"}},
        {"a long line is cut, blank lines are skipped", "echo\necho " + long_line + "\necho after",
         {"Event script (fatal): " + std::string(256, 'x') + "\n", "Event script (fatal): after\n"}, {}},
        {"not executable", "", {"Event script (fatal): can't run {path}: Permission denied\n"},
         {"Event script {path} for 'fatal' exited with status 127\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = script(c.body);
        if (c.body.empty())
            chmod(path.c_str(), 0644);
        auto with_path = [&](lines v) {
            for (std::string &s : v) {
                size_t at = s.find("{path}");
                if (at != std::string::npos)
                    s.replace(at, 6, path);
            }
            return v;
        };
        LogMark mark;
        events_fatal("settings", "bad");
        EXPECT_EQ(mark.at(LOG_LEVEL_INFO), with_path(c.info));
        EXPECT_EQ(mark.at(LOG_LEVEL_WARNING), with_path(c.warnings));
    }
}

TEST_F(EventsTest, OutputBeyondItsLinesIsDropped)
{
    script("i=0; while [ $i -lt 40 ]; do echo line $i; i=$((i + 1)); done");
    LogMark mark;
    events_fatal("no_tun", "");
    lines info = mark.at(LOG_LEVEL_INFO);
    ASSERT_EQ(info.size(), 32u);
    EXPECT_EQ(info.front(), "Event script (fatal): line 0\n");
    EXPECT_EQ(info.back(), "Event script (fatal): line 31\n");
    EXPECT_EQ(mark.at(LOG_LEVEL_WARNING),
              lines{"Event script (fatal): more than 32 lines of output, the rest is dropped\n"});
}

// In the loop, reporting returns at once; one script runs at a time, and
// of the events that come meanwhile only the newest waits. Each carries
// the tunnel's figures and its own error.
TEST_F(EventsTest, NewestEventWaitsWhileOneRuns)
{
    script(record_line() + "\nsleep 0.5");
    struct event_base *base = event_base_new();
    ASSERT_EQ(events_start(base), 0);
    uint64_t t0 = boot_clock_millis();
    events_report(TUNNEL_UP, "first");
    events_report(TUNNEL_DOWN, "replaced");
    events_report(TUNNEL_UP, "newest");
    EXPECT_LT(boot_clock_millis() - t0, 300u);
    run_until_recorded(base, 2);
    EXPECT_EQ(recorded(), (lines{"up||qtun7|10.1.2.7|10.1.2.254|1400|first",
                                 "up||qtun7|10.1.2.7|10.1.2.254|1400|newest"}));
    events_stop();
    event_base_free(base);
}

// At the stop the script that runs and the event that waits are both run
// before events_stop returns.
TEST_F(EventsTest, StopRunsWhatIsLeft)
{
    script(record_line() + "\nsleep 0.3");
    struct event_base *base = event_base_new();
    ASSERT_EQ(events_start(base), 0);
    events_report(TUNNEL_UP, "");
    events_report(TUNNEL_DOWN, "backend_error: Connection closed by the backend");
    events_stop();
    EXPECT_EQ(recorded(), (lines{"up||qtun7|10.1.2.7|10.1.2.254|1400|",
                                 "down||qtun7|10.1.2.7|10.1.2.254|1400|backend_error: Connection closed by the backend"}));
    event_base_free(base);
}

// The script runs with none of the client's descriptors but its output and
// /dev/null as its input: a socket, a pipe or a file the client holds would
// outlive it in whatever the script leaves running. Opened without
// close-on-exec, as the client's TUN device and sockets are.
TEST_F(EventsTest, ScriptInheritsNoDescriptor)
{
    int pipe_fds[2], sock_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sock_fds), 0);
    int file_fd = open((dir_ + "/held").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(file_fd, 0);
    // Far from the few the shell opens for itself, from 10 on.
    const int held[] = {40, 41, 42, 43};
    const int from[] = {pipe_fds[0], pipe_fds[1], sock_fds[0], file_fd};
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(dup2(from[i], held[i]), held[i]);
    script("for fd in 40 41 42 43; do [ -e /proc/$$/fd/$fd ] && echo \"open $fd\"; done >>" + dir_ +
           "/rec\necho \"stdin $(readlink /proc/$$/fd/0)\" >>" + dir_ + "/rec");
    struct event_base *base = event_base_new();
    ASSERT_EQ(events_start(base), 0);
    events_report(TUNNEL_UP, "");
    run_until_recorded(base, 1);
    events_stop();
    event_base_free(base);
    EXPECT_EQ(recorded(), lines{"stdin /dev/null"});
    for (int fd : held)
        close(fd);
    for (int fd : from)
        close(fd);
    close(sock_fds[1]);
}

// A SIGCHLD of another child while a script runs (an ip command, the admin
// server's df) leaves that child to whoever waits for it and the script
// running; the script's own end is still reaped, with its status, and the
// event that waited runs after it.
TEST_F(EventsTest, OtherChildEndsWhileAScriptRuns)
{
    std::string path = script(record_line() + "\nsleep 0.4\n[ \"$QUIB_EVENT\" = up ] && exit 3\nexit 0");
    struct event_base *base = event_base_new();
    ASSERT_EQ(events_start(base), 0);
    LogMark mark;
    events_report(TUNNEL_UP, "");
    events_report(TUNNEL_DOWN, "");
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0)
        _exit(7);
    run_until_recorded(base, 1);
    // The other child has ended by now, and the script is still asleep.
    struct timeval tick = {0, 150000};
    event_base_loopexit(base, &tick);
    event_base_dispatch(base);
    EXPECT_EQ(recorded().size(), 1u);
    int status = 0;
    EXPECT_EQ(waitpid(other, &status, WNOHANG), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
    run_until_recorded(base, 2);
    events_stop();
    event_base_free(base);
    EXPECT_EQ(recorded(), (lines{"up||qtun7|10.1.2.7|10.1.2.254|1400|", "down||qtun7|10.1.2.7|10.1.2.254|1400|"}));
    EXPECT_EQ(mark.at(LOG_LEVEL_WARNING), lines{"Event script " + path + " for 'up' exited with status 3\n"});
}

// A refusal is an event of its own; once the client is stopping, a down
// says so in its reason, and only until the runner is stopped.
TEST_F(EventsTest, RefusedAndTheDownOfTheStop)
{
    script(record_line());
    struct event_base *base = event_base_new();
    ASSERT_EQ(events_start(base), 0);
    events_report(TUNNEL_REFUSED, "Remote error: bad password");
    events_stop();
    ASSERT_EQ(events_start(base), 0);
    events_report(TUNNEL_DOWN, "before");
    events_stop();
    ASSERT_EQ(events_start(base), 0);
    events_stopping();
    events_report(TUNNEL_DOWN, "at the stop");
    events_stop();
    ASSERT_EQ(events_start(base), 0);
    events_report(TUNNEL_DOWN, "after");
    events_stop();
    EXPECT_EQ(recorded(), (lines{"refused||qtun7|10.1.2.7|10.1.2.254|1400|Remote error: bad password",
                                 "down||qtun7|10.1.2.7|10.1.2.254|1400|before",
                                 "down|stop|qtun7|10.1.2.7|10.1.2.254|1400|at the stop",
                                 "down||qtun7|10.1.2.7|10.1.2.254|1400|after"}));
    event_base_free(base);
}

// Outside the loop too a script is killed at its time limit, with what it
// started: the process may not hang on its way out.
TEST_F(EventsTest, TimeLimitOutsideTheLoop)
{
    events_set_time_limit(1);
    std::string path = script("sleep 30 &\necho $! >" + dir_ + "/child\nwait");
    LogMark mark;
    uint64_t t0 = boot_clock_millis();
    events_fatal("ifname_busy", "");
    uint64_t took = boot_clock_millis() - t0;
    EXPECT_GE(took + 20, 1000u);
    EXPECT_LT(took, 2000u);
    EXPECT_EQ(mark.at(LOG_LEVEL_WARNING),
              lines{"Event script " + path + " for 'fatal' still running after 1 s: killed\n"});
    FILE *f = fopen((dir_ + "/child").c_str(), "r");
    ASSERT_NE(f, nullptr);
    int child = 0;
    EXPECT_EQ(fscanf(f, "%d", &child), 1);
    fclose(f);
    // Dead once it is gone or a zombie: whoever inherited it reaps it in
    // its own time.
    auto dead = [child] {
        char proc[64], stat[256] = "";
        snprintf(proc, sizeof(proc), "/proc/%d/stat", child);
        FILE *in = fopen(proc, "r");
        if (!in)
            return true;
        size_t n = fread(stat, 1, sizeof(stat) - 1, in);
        fclose(in);
        const char *state = strrchr(stat, ')');
        return n == 0 || !state || state[1] == '\0' || state[2] == 'Z';
    };
    bool gone = false;
    for (int i = 0; i < 50 && !(gone = dead()); i++)
        usleep(20000);
    EXPECT_TRUE(gone) << "pid " << child;
}

}  // namespace
