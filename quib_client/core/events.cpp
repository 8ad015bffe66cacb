#include "core/events.h"
#include "core/events_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <event2/event.h>

#include "config/settings.h"
#include "core/helpers.h"
#include "log/log.h"

// The script's output is for a person reading the log: each line is cut to
// OUTPUT_LINE_MAX characters and a run logs OUTPUT_LINES_MAX lines at most;
// the rest is read and dropped, so that the script never blocks on a full
// pipe. Reads per wake-up are bounded so that a script that writes without
// end cannot hold the loop.
enum { OUTPUT_LINE_MAX = 256, OUTPUT_LINES_MAX = 32, OUTPUT_READS = 16, SYNC_POLL_MS = 100 };

struct event_job_t {
    tunnel_event_t event;
    char reason[16];
    char error[EVENT_ERROR_MAX + 1];
};

// One run of the script, from fork to reaping.
struct script_run_t {
    pid_t pid;                 // 0 while none runs
    int out_fd;                // owned: the pipe of its stdout and stderr; -1 once closed
    struct event *out_event;   // owned; NULL when run outside the loop or once closed
    uint64_t deadline_ms;      // boot_clock_millis() at which it is killed
    bool killed;
    event_job_t job;
    char line[OUTPUT_LINE_MAX];
    size_t line_len;
    uint32_t lines;            // logged in this run
    bool line_cut;             // the rest of the line being read is dropped
};

static struct {
    struct event_base *base;    // not owned; NULL: every run is waited for
    struct event *child_event;  // owned: SIGCHLD, while base is set
    struct event *kill_timer;   // owned: the time limit of the run, while base is set
    script_run_t run;
    bool has_pending;
    event_job_t pending;        // the newest event not yet run
    char ifname[16], local[16], peer[16];
    unsigned mtu;
    unsigned time_limit_secs;   // 0: EVENT_SCRIPT_TIME_LIMIT_SECS
    bool stopping;
} events;

static unsigned time_limit_secs(void)
{
    return events.time_limit_secs ? events.time_limit_secs : (unsigned)EVENT_SCRIPT_TIME_LIMIT_SECS;
}

void events_set_time_limit(unsigned secs)
{
    events.time_limit_secs = secs;
}

static const char *event_name(tunnel_event_t event)
{
    switch (event) {
    case TUNNEL_UP:
        return "up";
    case TUNNEL_DOWN:
        return "down";
    case TUNNEL_REFUSED:
        return "refused";
    default:
        return "fatal";
    }
}

void events_set_tunnel(const char *ifname, const char *local, const char *peer, unsigned mtu)
{
    snprintf(events.ifname, sizeof(events.ifname), "%s", ifname);
    snprintf(events.local, sizeof(events.local), "%s", local);
    snprintf(events.peer, sizeof(events.peer), "%s", peer);
    events.mtu = mtu;
}

// In the child: never returns. The script gets no descriptor of the client
// but its output pipe: the TUN device, a socket or the log left open in it
// would outlive the client.
static void exec_script(const event_job_t *job, int out) __attribute__((noreturn));
static void exec_script(const event_job_t *job, int out)
{
    // A session of its own, so that the kill at the time limit reaches what
    // it started too.
    child_detach(out);
    char mtu[12] = "";
    if (events.mtu)
        snprintf(mtu, sizeof(mtu), "%u", events.mtu);
    const struct { const char *name, *value; } vars[] = {
        {"QUIB_EVENT", event_name(job->event)}, {"QUIB_REASON", job->reason}, {"QUIB_IFNAME", events.ifname},
        {"QUIB_LOCAL", events.local},           {"QUIB_PEER", events.peer},   {"QUIB_MTU", mtu},
        {"QUIB_ERROR", job->error},
    };
    for (const auto &v : vars)
        setenv(v.name, v.value, 1);
    char *argv[] = {app_config.device_event_script, NULL};
    execv(app_config.device_event_script, argv);
    char msg[256];
    int n = snprintf(msg, sizeof(msg), "can't run %s: %s\n", app_config.device_event_script, strerror(errno));
    // Nowhere left to tell when even this write fails.
    ssize_t written = n > 0 ? write(2, msg, (size_t)n) : 0;
    (void)written;
    _exit(127);
}

static bool spawn(const event_job_t *job)
{
    script_run_t *run = &events.run;
    int fds[2];
    if (pipe(fds) != 0) {
        log_e("Can't run the event script for '%s': pipe: %s\n", event_name(job->event), strerror(errno));
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        log_e("Can't run the event script for '%s': fork: %s\n", event_name(job->event), strerror(errno));
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        exec_script(job, fds[1]);
    }
    close(fds[1]);
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    set_nonblock(fds[0]);
    memset(run, 0, sizeof(*run));
    run->pid = pid;
    run->out_fd = fds[0];
    run->job = *job;
    run->deadline_ms = boot_clock_millis() + (uint64_t)time_limit_secs() * 1000;
    log_d("Event script %s for '%s' started, pid %d\n", app_config.device_event_script, event_name(job->event),
          (int)pid);
    return true;
}

static void log_line(script_run_t *run)
{
    if (run->line_len == 0)
        return;
    if (run->lines < OUTPUT_LINES_MAX)
        log_i("Event script (%s): %.*s\n", event_name(run->job.event), (int)run->line_len, run->line);
    else if (run->lines == OUTPUT_LINES_MAX)
        log_w("Event script (%s): more than %d lines of output, the rest is dropped\n",
              event_name(run->job.event), OUTPUT_LINES_MAX);
    run->lines++;
    run->line_len = 0;
}

static void take_output(script_run_t *run, const char *bytes, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (bytes[i] == '\n') {
            if (!run->line_cut)
                log_line(run);
            run->line_cut = false;
            continue;
        }
        if (run->line_cut)
            continue;
        run->line[run->line_len++] = bytes[i];
        if (run->line_len == OUTPUT_LINE_MAX) {
            log_line(run);
            run->line_cut = true;
        }
    }
}

static void close_output(script_run_t *run)
{
    if (run->out_event) {
        event_free(run->out_event);
        run->out_event = NULL;
    }
    if (run->out_fd >= 0) {
        close(run->out_fd);
        run->out_fd = -1;
    }
}

// Takes what the pipe holds now, OUTPUT_READS reads at most; closes it once
// the output has ended (every writer gone).
static void drain_output(script_run_t *run)
{
    char buf[512];
    for (int reads = 0; reads < OUTPUT_READS && run->out_fd >= 0; reads++) {
        ssize_t n = read(run->out_fd, buf, sizeof(buf));
        if (n > 0) {
            take_output(run, buf, (size_t)n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                close_output(run);
            return;
        }
    }
}

static void kill_run(script_run_t *run)
{
    log_w("Event script %s for '%s' still running after %u s: killed\n", app_config.device_event_script,
          event_name(run->job.event), time_limit_secs());
    kill(-run->pid, SIGKILL);
    kill(run->pid, SIGKILL);
    run->killed = true;
}

// The run is over: the output it left is logged and the pipe closed, even
// when a process the script started still holds it.
static void finish_run(script_run_t *run, int status, bool status_known)
{
    if (run->out_fd >= 0)
        drain_output(run);
    close_output(run);
    log_line(run);
    if (events.kill_timer)
        event_del(events.kill_timer);
    const char *name = event_name(run->job.event);
    run->pid = 0;
    // A killed script was logged as it was killed; one that something else
    // reaped left no status to tell.
    if (run->killed || !status_known)
        return;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        log_d("Event script for '%s' done\n", name);
    else if (WIFEXITED(status))
        log_w("Event script %s for '%s' exited with status %d\n", app_config.device_event_script, name,
              WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        log_w("Event script %s for '%s' ended by signal %d\n", app_config.device_event_script, name,
              WTERMSIG(status));
}

// True once the running script has been reaped and its run finished.
static bool reap(script_run_t *run)
{
    int status = 0;
    pid_t got = waitpid(run->pid, &status, WNOHANG);
    if (got == 0 || (got < 0 && errno == EINTR))
        return false;
    finish_run(run, status, got == run->pid);
    return true;
}

// Waits for the running script outside the loop, its time limit included.
static void wait_run(script_run_t *run)
{
    while (run->pid && !reap(run)) {
        if (!run->killed && boot_clock_millis() >= run->deadline_ms)
            kill_run(run);
        struct pollfd p = {run->out_fd, POLLIN, 0};
        if (poll(&p, run->out_fd >= 0 ? 1 : 0, SYNC_POLL_MS) > 0)
            drain_output(run);
    }
}

static void output_cb(evutil_socket_t, short, void *)
{
    drain_output(&events.run);
}

// Starts what waits, once nothing runs. Outside the loop each run is
// waited for in turn.
static void start_next(void)
{
    script_run_t *run = &events.run;
    while (!run->pid && events.has_pending) {
        event_job_t job = events.pending;
        events.has_pending = false;
        if (!spawn(&job))
            continue;
        if (!events.base) {
            wait_run(run);
            continue;
        }
        run->out_event = event_new(events.base, run->out_fd, EV_READ | EV_PERSIST, output_cb, NULL);
        if (run->out_event)
            event_add(run->out_event, NULL);
        struct timeval limit = {(time_t)time_limit_secs(), 0};
        event_add(events.kill_timer, &limit);
    }
}

static void child_cb(evutil_socket_t, short, void *)
{
    // A SIGCHLD may be another child's (an ip command, the admin server's
    // df): only the script is waited for here.
    if (events.run.pid && reap(&events.run))
        start_next();
}

static void kill_timer_cb(evutil_socket_t, short, void *)
{
    if (events.run.pid && !events.run.killed)
        kill_run(&events.run);
}

int events_start(struct event_base *base)
{
    // Without a script the client's signal handling stays as it was.
    if (!app_config.device_event_script[0])
        return 0;
    events.child_event = event_new(base, SIGCHLD, EV_SIGNAL | EV_PERSIST, child_cb, NULL);
    events.kill_timer = event_new(base, -1, 0, kill_timer_cb, NULL);
    if (!events.child_event || !events.kill_timer || event_add(events.child_event, NULL) != 0) {
        log_e("Can't watch the event script: every event now runs to its end first\n");
        events_stop();
        return -1;
    }
    events.base = base;
    return 0;
}

static void queue_job(tunnel_event_t event, const char *reason, const char *error)
{
    event_job_t *job = &events.pending;
    job->event = event;
    snprintf(job->reason, sizeof(job->reason), "%s", reason);
    snprintf(job->error, sizeof(job->error), "%s", error ? error : "");
    events.has_pending = true;
}

void events_report(tunnel_event_t event, const char *error)
{
    if (!app_config.device_event_script[0])
        return;
    queue_job(event, event == TUNNEL_DOWN && events.stopping ? "stop" : "", error);
    start_next();
}

void events_stopping(void)
{
    events.stopping = true;
}

// Whatever is queued runs to its end, in order, before this returns.
static void run_all_now(void)
{
    struct event_base *base = events.base;
    wait_run(&events.run);
    events.base = NULL;
    start_next();
    events.base = base;
}

void events_fatal(const char *reason, const char *error)
{
    if (!app_config.device_event_script[0])
        return;
    queue_job(TUNNEL_FATAL, reason, error);
    run_all_now();
}

void events_stop(void)
{
    run_all_now();
    events.base = NULL;
    events.stopping = false;
    if (events.child_event) {
        event_free(events.child_event);
        events.child_event = NULL;
    }
    if (events.kill_timer) {
        event_free(events.kill_timer);
        events.kill_timer = NULL;
    }
}
