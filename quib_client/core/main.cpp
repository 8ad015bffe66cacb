// quib_client: a point-to-point IP tunnel client. Start-up and shutdown are
// written here once, in order; everything else runs as callbacks of one loop.
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <event2/event.h>

#include "admin/admin.h"
#include "backend/backend.h"
#include "config/config.h"
#include "core/events.h"
#include "core/helpers.h"
#include "core/privileges.h"
#include "log/log.h"
#include "log/logbuf.h"
#include "quib_version.h"
#include "tun/tun.h"

enum { ARG_BUF_SIZE = 1024 };

// The process that started the client, for device.stop_with_parent.
static pid_t start_parent;

// With device.stop_with_parent: true, said with a WARNING, once that
// process is gone.
static bool parent_gone(void)
{
    if (!app_config.device_stop_with_parent || getppid() == start_parent)
        return false;
    log_w("The process that started the client (pid %d) is gone: stopping\n", (int)start_parent);
    return true;
}

static void signal_cb(evutil_socket_t, short, void *arg)
{
    puts("Signal received");
    parent_gone();
    event_base_loopbreak((struct event_base *)arg);
}

// With device.stop_with_parent, the kernel sends SIGTERM once the parent
// is gone: a supervisor that was killed outright (a network manager that
// crashed) must not leave the tunnel running unmanaged, holding its device
// against the next one. Set after the drop of root, which clears it; a
// parent already gone by then stops the client at once. False when it is.
static bool watch_parent(void)
{
    if (!app_config.device_stop_with_parent)
        return true;
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0)
        log_w("Can't watch the process that started the client: %s\n", strerror(errno));
    if (parent_gone())
        return false;
    log_d("Stopping with the process that started the client (pid %d)\n", (int)start_parent);
    return true;
}

// Registered only so that a write to a closed peer fails instead of killing us.
static void signal_pipe_cb(evutil_socket_t, short, void *) {}

// SIGHUP: the network has changed, so a connection held or awaited now may
// be a dead one; try again at once instead of after the schedule's delay.
static void signal_hup_cb(evutil_socket_t, short, void *)
{
    backend_reconnect_now(&g_client);
}

// SIGUSR1: the state of the link and the tunnel's counters in one line.
static void signal_usr1_cb(evutil_socket_t, short, void *)
{
    log_i("Status: %s for %llu s, reconnect count %lu, tx %llu packets %llu bytes, rx %llu packets %llu bytes, "
          "uptime %llu s\n",
          backend_state_name(backend_state(&g_client)), (unsigned long long)backend_state_secs(&g_client),
          (unsigned long)g_client.reconnect_count, (unsigned long long)tun.tx_packets,
          (unsigned long long)tun.tx_bytes, (unsigned long long)tun.rx_packets, (unsigned long long)tun.rx_bytes,
          (unsigned long long)process_uptime_secs());
}

// Every signal the client handles, each watched by an event of the loop.
struct signal_watch_t {
    int signo;
    event_callback_fn cb;
};
static const signal_watch_t signal_watches[] = {
    {SIGINT, signal_cb},       {SIGTERM, signal_cb},     {SIGQUIT, signal_cb},
    {SIGPIPE, signal_pipe_cb}, {SIGHUP, signal_hup_cb}, {SIGUSR1, signal_usr1_cb},
};
enum { SIGNAL_WATCHES = sizeof(signal_watches) / sizeof(signal_watches[0]) };
static struct event *signal_events[SIGNAL_WATCHES];  // owned, one per signal_watches entry

static void watch_signals(struct event_base *base)
{
    for (int i = 0; i < SIGNAL_WATCHES; i++) {
        signal_events[i] = event_new(base, signal_watches[i].signo, EV_SIGNAL | EV_PERSIST, signal_watches[i].cb, base);
        event_add(signal_events[i], NULL);
    }
}

// Freeing a signal event puts back the action it found, the default one that
// ends the process: a second SIGTERM from here on would make the exit status
// 143. Blocked, they stay pending and die with the process. An SIG_IGN set
// now would be undone by event_free, and one set before event_add would drop
// a signal that comes during start-up.
static void unwatch_signals(void)
{
    sigset_t watched;
    sigemptyset(&watched);
    for (int i = 0; i < SIGNAL_WATCHES; i++)
        sigaddset(&watched, signal_watches[i].signo);
    sigprocmask(SIG_BLOCK, &watched, NULL);
    for (int i = 0; i < SIGNAL_WATCHES; i++) {
        event_free(signal_events[i]);
        signal_events[i] = NULL;
    }
}

// The last refusal told to the event script since the last up: a login
// refused again for the same reason on every retry is told once.
static char told_refusal[LAST_ERROR_MAX];

// The link's changes go to the event script, with the link's last error.
static void link_changed(void *client, bool up)
{
    if (up)
        told_refusal[0] = '\0';
    events_report(up ? TUNNEL_UP : TUNNEL_DOWN, ((client_t *)client)->last_error);
}

static void link_refused(void *client)
{
    const char *error = ((client_t *)client)->last_error;
    if (strcmp(error, told_refusal) == 0)
        return;
    snprintf(told_refusal, sizeof(told_refusal), "%s", error);
    events_report(TUNNEL_REFUSED, error);
}

// Start-up has failed: the event script learns why, with the text of the
// newest ERROR line as its error (the one that said so, where one did),
// before main returns 1.
static int start_failed(const char *reason)
{
    events_fatal(reason, log_last_error());
    return 1;
}

// What the command line asks for: which settings to read.
struct command_line_t {
    char config[ARG_BUF_SIZE];  // the INI file's path or the UCI configuration's name
    bool uci;
};

// read_command_line's results: run with the settings named, or end at once
// with status 0 (help, version) or 1 (said why).
enum { COMMAND_LINE_RUN = -1, COMMAND_LINE_DONE = 0, COMMAND_LINE_BAD = 1 };

// Copies an option argument; a cut path or name would silently read other
// settings, so an argument that does not fit is refused.
static bool take_arg(char *dst, const char *arg, const char *empty_msg, const char *what)
{
    if (!arg || arg[0] == '\0') {
        log_e("%s", empty_msg);
        return false;
    }
    if (strlen(arg) >= ARG_BUF_SIZE) {
        log_e("%s is longer than %d characters!\n", what, ARG_BUF_SIZE - 1);
        return false;
    }
    strcpy(dst, arg);
    return true;
}

static int read_command_line(int argc, char **argv, command_line_t *cl)
{
    strcpy(cl->config, "quib_client.ini");
    cl->uci = false;
    bool have_path = false;

    static const struct option long_options[] = {
        {"config_ini", required_argument, NULL, 'c'},
        {"config_uci", required_argument, NULL, 'u'},
        {"help", no_argument, NULL, 'h'},
        {"version", no_argument, NULL, 'V'},
        {NULL, 0, NULL, 0},
    };
    int opt;
    while ((opt = getopt_long(argc, argv, "u:c:", long_options, NULL)) != -1) {
        switch (opt) {
        case 'c':
            if (!take_arg(cl->config, optarg, "config path arg is empty!\n", "config path arg"))
                return COMMAND_LINE_BAD;
            have_path = true;
            break;
        case 'u':
            if (!take_arg(cl->config, optarg, "config path uci arg is empty!\n", "config path uci arg"))
                return COMMAND_LINE_BAD;
            cl->uci = true;
            break;
        case 'h':
            fprintf(stderr,
                    "Usage: %s [--config_ini=<path.ini>] [--config_uci=<app_name>]\n"
                    "       %s --version   print the version and exit\n",
                    argv[0], argv[0]);
            return COMMAND_LINE_DONE;
        case 'V':
            printf("quib_client %s\n", QUIB_VERSION);
            return COMMAND_LINE_DONE;
        default:  // getopt_long has printed its diagnostic
            return COMMAND_LINE_BAD;
        }
    }
    if (have_path && cl->uci) {
        puts("Can't use 'config_uci' and 'config_path' cmd arguments together.");
        return COMMAND_LINE_BAD;
    }
    return COMMAND_LINE_RUN;
}

// The tunnel's addresses, from device.ip.
struct tunnel_addrs_t {
    char local[IPV4_TEXT_MAX];
    char network[IPV4_TEXT_MAX];
    char peer[IPV4_TEXT_MAX];
};

// Loads the settings and checks what the start builds on; false, said why,
// when they can't be used.
static bool load_settings(const command_line_t *cl, tunnel_addrs_t *addrs)
{
    if (parse_app_config(cl->config, cl->uci) != 0)
        return false;
    // Checked before anything is started: the commands below are built from it.
    int ip[4];
    if (!parse_device_ip(app_config.device_ip, ip)) {
        log_e("Config 'device.ip' value '%s' is not an IPv4 address (four numbers 0 to 255).\n",
              app_config.device_ip);
        return false;
    }
    // An account that can't be taken later would fail the start with the
    // tunnel already set up.
    if (!privileges_check())
        return false;
    memset(addrs, 0, sizeof(*addrs));
    snprintf(addrs->network, sizeof(addrs->network), "%d.%d.%d.0", ip[0], ip[1], ip[2]);
    tunnel_addresses(ip, addrs->local, addrs->peer);
    events_set_tunnel(app_config.device_ifname, addrs->local, addrs->peer, app_config.device_mtu);
    return true;
}

// Attaches the TUN device into tun_name (20 bytes) and gives it its link and
// addresses. NULL, or the reason of the failed start, when there is no
// device: then nothing is set up, since the name left behind is one that
// another process holds, and the commands would set up its interface, not
// ours.
static const char *set_up_device(struct event_base *base, const tunnel_addrs_t *addrs, char *tun_name)
{
    int32_t fd = utun_open(base, app_config.device_ifname, tun_name);
    if (fd < 0) {
        if (fd == UTUN_ALL_TAKEN)
            log_e("No free TUN device (tun0 to tun255 are all taken).\n");
        else if (fd == UTUN_NO_DEVICE_FILE)
            log_e("Can't open /dev/net/tun.\n");
        return fd == UTUN_NAME_BUSY || fd == UTUN_NAME_NOT_TUN ? "ifname_busy" : "no_tun";
    }
    log_i("TUN device '%s' is open fd %d\n", tun_name, fd);
    events_set_tunnel(tun_name, addrs->local, addrs->peer, app_config.device_mtu);

    log_i("ip: %s\n", addrs->local);
    log_i("network: %s\n", addrs->network);
    log_i("interface p2p: %s\n", addrs->peer);

    // A failing ip command shows in its logged output, a failing step of
    // the link's own set-up in an ERROR line; start-up goes on. With the
    // address and the name checked above both commands fit the buffer.
    if (app_config.device_configure) {
        char cmd[128] = {0};
        if (snprintf(cmd, sizeof(cmd), "ip link set dev %s up multicast off mtu %d", tun_name,
                     (int)app_config.device_mtu) < (int)sizeof(cmd))
            run_cmd(cmd);
        if (snprintf(cmd, sizeof(cmd), "ip address add dev %s local %s peer %s/24", tun_name, addrs->local,
                     addrs->peer) < (int)sizeof(cmd))
            run_cmd(cmd);
    } else {
        utun_set_link(tun_name, (int)app_config.device_mtu);
    }
    return NULL;
}

int main(int argc, char **argv)
{
    // procd, systemd and the tests read the log from a pipe or a file, where
    // stdio would hold it back in 4 KiB blocks and lose the last ones on a
    // crash. Must come before anything is printed.
    setvbuf(stdout, NULL, _IOLBF, 0);
    note_process_start();
    start_parent = getppid();

    command_line_t cl;
    int rc = read_command_line(argc, argv, &cl);
    if (rc != COMMAND_LINE_RUN)
        return rc;
    tunnel_addrs_t addrs;
    if (!load_settings(&cl, &addrs))
        return start_failed("settings");

    char tun_name[20] = {0};
    if (app_config.log_syslog)
        open_syslog();
    struct event_base *base = event_base_new();
    // The reason of a failed start; NULL while it goes well.
    const char *failed = set_up_device(base, &addrs, tun_name);
    if (failed)
        goto free_base;

    watch_signals(base);
    // Without the watch of the script's exits every event runs to its end
    // before the loop goes on.
    events_start(base);
    backend_set_watch(link_watch_t{link_changed, &g_client, link_refused});
    init_backend(base);
    // What the device reads goes to the link; the link resumes the device.
    utun_set_sink(backend_tun_sink(&g_client));
    // Without the admin server (bind failed) the client runs on.
    if (app_config.webadmin_enable && init_http(base) == 0)
        logbuf_set_sink(send_log);

    // The last step that needs root is done: the device, its addresses, the
    // listener and syslog's socket are open, and the link's first attempt
    // is only scheduled. What the loop does from here on, reconnects and
    // event scripts included, runs as process.user.
    if (privileges_drop() != 0)
        failed = "privileges";
    else if (watch_parent())
        event_base_dispatch(base);

    events_stopping();
    logbuf_set_sink(NULL);
    deinit_http();
    // A proved connection ends here: its down is run before the process
    // exits, within the script's time limit.
    deinit_backend();
    events_stop();
    unwatch_signals();

free_base:
    // What came before the device, undone by the failed start and the
    // normal end alike. Only now, with the runner stopped: the fatal script
    // then runs to its end before the exit, as at any other failed start.
    rc = failed ? start_failed(failed) : 0;
    if (app_config.log_syslog)
        close_syslog();
    event_base_free(base);
    log_d("Shutdown main thread\n");
    return rc;
}
