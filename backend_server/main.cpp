// quib_backend: the server end of the tunnel. Start-up and shutdown in order.
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>

#include <event2/event.h>

#include "control.h"
#include "log.h"
#include "login.h"
#include "server.h"

// Turns the command line into server settings, loads the users file and runs the server, the
// optional control FIFO and the signal handlers on one libevent loop. SIGINT or SIGTERM breaks the
// loop, and what was made is then released in reverse order. The handlers reach the server and the
// users through one signal_ctx_t in main's frame; a reload fills the same users object that the
// server was given. The text below is the printf format of --help with the program name as its one
// argument, so a literal percent sign in it has to be doubled.
static const char usage_text[] =
    "Usage: %s --users FILE [options]\n"
    "Serves tunnel clients: checks their logins, forwards packets between them\n"
    "and a TUN interface of its own that holds host .254 of the clients' /24.\n"
    "\n"
    "  --users FILE           users allowed to log in, \"user_id password\" a line\n"
    "  --listen ADDR:PORT     TCP address to listen on (default 0.0.0.0:5000)\n"
    "  --network A.B.C.0/24   the clients' network (default 10.8.0.0/24)\n"
    "  --tun-name NAME        name of the TUN interface (default: the kernel's tunN)\n"
    "  --mtu N                MTU of the TUN interface, 68..65535 (default 1500)\n"
    "  --echo-interval SEC    echo request to every client this often, 0 = never (default 10)\n"
    "  --login-timeout SEC    time a new connection has to log in (default 10)\n"
    "  --queue-limit BYTES    packets to a client whose queue holds more are dropped\n"
    "                         (default 4194304)\n"
"  --check-packets        count the clients' packets over the MTU or with a bad IPv4,\n"
    "                         TCP or UDP checksum (the first ten logged, the counts at the stop)\n"
    "  --control FIFO         read control commands from this FIFO (made if missing):\n"
    "                           error <ip>|all <text>, echo <ip> [<payload>], list,\n"
    "                           pause <ip>|all, resume <ip>|all (stop and restart reading)\n"
    "  --log-level LEVEL      error, warn, info, debug or trace, or 1..5 (default info)\n"
    "  --help                 show this text\n"
    "\n"
    "Signals: SIGUSR1 sends \"kicked by operator\" to every client and closes them,\n"
    "SIGHUP reloads the users file, SIGINT and SIGTERM stop the server.\n";

// Reads a whole decimal number within [min, max]; -1 if it is not one.
static long number_arg(const char *text, long min, long max)
{
    char *end = NULL;
    long value = strtol(text, &end, 10);
    // Empty text needs its own test, as strtol then leaves end at the final zero. For "12k" end
    // stops at the k. A number too large for long is clamped to its limits, which lie outside the
    // bounds main passes. No min there is below 0, so -1 can stand for failure.
    if (*text == '\0' || *end != '\0' || value < min || value > max)
        return -1;
    return value;
}

// "A.B.C.0/24" or "A.B.C.0"; the network in host byte order, or 0.
static uint32_t network_arg(const char *text)
{
    char address[32];
    snprintf(address, sizeof(address), "%s", text);
    char *slash = strchr(address, '/');
    if (slash) {
        if (strcmp(slash, "/24") != 0)
            return 0;
        *slash = '\0';
    }
    struct in_addr addr;
    if (inet_pton(AF_INET, address, &addr) != 1)
        return 0;
    uint32_t network = ntohl(addr.s_addr);
    return (network & 0xff) == 0 ? network : 0;
}

// What the signal handlers share. It must last until the signal events are freed.
struct signal_ctx_t {
    struct event_base *base;  // not owned
    server_t *server;         // not owned
    const char *users_path;   // not owned
    users_t *users;           // not owned
};

// Runs as an ordinary callback of the loop, not inside the signal itself, so it may log.
// event_base_loopbreak lets this callback finish and then makes event_base_dispatch return in
// main.
static void stop_cb(evutil_socket_t sig, short, void *arg)
{
    signal_ctx_t *ctx = (signal_ctx_t *)arg;
    blog(BLOG_INFO, "stopping on signal %d", (int)sig);
    event_base_loopbreak(ctx->base);
}

static void kick_cb(evutil_socket_t, short, void *arg)
{
    signal_ctx_t *ctx = (signal_ctx_t *)arg;
    int told = server_send_error(ctx->server, "all", "kicked by operator");
    blog(BLOG_INFO, "SIGUSR1: %d clients kicked", told);
}

static void reload_cb(evutil_socket_t, short, void *arg)
{
    signal_ctx_t *ctx = (signal_ctx_t *)arg;
    int bad_line = 0;
    // The users_t object stays in place but its entries are replaced, so no pointer to an entry
    // may be kept across a reload.
    int rc = users_load(ctx->users_path, ctx->users, &bad_line);
    if (rc == USERS_OK)
        blog(BLOG_INFO, "users file %s reloaded: %zu users", ctx->users_path, ctx->users->list.size());
    else
        blog(BLOG_ERROR, "users file %s not reloaded (error %d at line %d); the old users stay", ctx->users_path, rc,
             bad_line);
}

// The settings before the command line, as the usage text states them. Set
// by name: several fields are ints with equal defaults.
static server_settings_t default_settings(void)
{
    // The braces zero every field first, so check_packets stays false unless its option is given.
    server_settings_t settings = {};
    settings.listen = "0.0.0.0:5000";
    settings.network = 0x0a080000u;  // 10.8.0.0/24
    settings.mtu = 1500;
    settings.echo_interval = 10;
    settings.login_timeout = 10;
    settings.queue_limit = 4u << 20;
    settings.tun_name[0] = '\0';  // the kernel's choice
    return settings;
}

int main(int argc, char **argv)
{
    // Sends each log line on at its end even when standard output is a pipe or a file; it has to
    // come before the first output.
    setvbuf(stdout, NULL, _IOLBF, 0);
    server_settings_t settings = default_settings();
    const char *users_path = NULL;
    const char *control_path = NULL;

    // Values from 256 cannot collide with a character such as the '?' that getopt_long returns for
    // a bad option.
    enum { OPT_USERS = 256, OPT_LISTEN, OPT_NETWORK, OPT_TUN_NAME, OPT_MTU, OPT_ECHO, OPT_LOGIN_TIMEOUT,
           OPT_QUEUE_LIMIT, OPT_CONTROL, OPT_LOG_LEVEL, OPT_CHECK_PACKETS, OPT_HELP };
    static const struct option options[] = {
        {"users", required_argument, NULL, OPT_USERS},
        {"listen", required_argument, NULL, OPT_LISTEN},
        {"network", required_argument, NULL, OPT_NETWORK},
        {"tun-name", required_argument, NULL, OPT_TUN_NAME},
        {"mtu", required_argument, NULL, OPT_MTU},
        {"echo-interval", required_argument, NULL, OPT_ECHO},
        {"login-timeout", required_argument, NULL, OPT_LOGIN_TIMEOUT},
        {"queue-limit", required_argument, NULL, OPT_QUEUE_LIMIT},
        {"control", required_argument, NULL, OPT_CONTROL},
        {"log-level", required_argument, NULL, OPT_LOG_LEVEL},
        {"check-packets", no_argument, NULL, OPT_CHECK_PACKETS},
        {"help", no_argument, NULL, OPT_HELP},
        {NULL, 0, NULL, 0},
    };
    int opt;
    // The empty short option string leaves long options only. optarg points into argv, which
    // outlives the server, so paths and the listen address are kept without a copy.
    while ((opt = getopt_long(argc, argv, "", options, NULL)) != -1) {
        long value = 0;
        switch (opt) {
        case OPT_USERS: users_path = optarg; break;
        case OPT_LISTEN: settings.listen = optarg; break;
        case OPT_CONTROL: control_path = optarg; break;
        case OPT_CHECK_PACKETS: settings.check_packets = true; break;
        case OPT_NETWORK:
            settings.network = network_arg(optarg);
            if (settings.network == 0) {
                fprintf(stderr, "%s: --network wants A.B.C.0/24, not '%s'\n", argv[0], optarg);
                return 1;
            }
            break;
        case OPT_TUN_NAME:
            // A name that fills the array would lose its last character to the final zero, so it
            // is refused rather than cut.
            if (strlen(optarg) >= sizeof(settings.tun_name)) {
                fprintf(stderr, "%s: --tun-name '%s' is too long\n", argv[0], optarg);
                return 1;
            }
            snprintf(settings.tun_name, sizeof(settings.tun_name), "%s", optarg);
            break;
        case OPT_MTU:
        case OPT_ECHO:
        case OPT_LOGIN_TIMEOUT:
        case OPT_QUEUE_LIMIT: {
            // Each number's bounds and the one setting it goes to.
            const struct {
                int opt;
                const char *name;
                long min, max;
                int *to_int;      // the setting, when it is an int
                size_t *to_size;  // else this one
            } ranges[] = {
                {OPT_MTU, "--mtu", 68, 65535, &settings.mtu, NULL},
                {OPT_ECHO, "--echo-interval", 0, 86400, &settings.echo_interval, NULL},
                {OPT_LOGIN_TIMEOUT, "--login-timeout", 1, 3600, &settings.login_timeout, NULL},
                {OPT_QUEUE_LIMIT, "--queue-limit", 65536, 1L << 30, NULL, &settings.queue_limit},
            };
            // One row matches opt. For --mtu 67 number_arg returns -1 and the program ends, while
            // --echo-interval 0 is within its bounds and is stored.
            for (const auto &range : ranges) {
                if (range.opt != opt)
                    continue;
                value = number_arg(optarg, range.min, range.max);
                if (value < 0) {
                    fprintf(stderr, "%s: %s wants a number from %ld to %ld, not '%s'\n", argv[0], range.name,
                            range.min, range.max, optarg);
                    return 1;
                }
                // A row sets one of the two pointers, so the value is stored with the setting's
                // own type. The largest int bound is 86400, so the cast loses nothing.
                if (range.to_int)
                    *range.to_int = (int)value;
                else
                    *range.to_size = (size_t)value;
            }
            break;
        }
        case OPT_LOG_LEVEL:
            blog_level = blog_level_from_text(optarg);
            if (blog_level < 0) {
                fprintf(stderr, "%s: unknown --log-level '%s'\n", argv[0], optarg);
                return 1;
            }
            break;
        case OPT_HELP:
            printf(usage_text, argv[0]);
            return 0;
        default:
            fprintf(stderr, "Try '%s --help'.\n", argv[0]);
            return 1;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "%s: unexpected argument '%s'\n", argv[0], argv[optind]);
        return 1;
    }
    if (!users_path) {
        fprintf(stderr, "%s: --users FILE is required\n", argv[0]);
        return 1;
    }

    users_t users;
    int bad_line = 0;
    int rc = users_load(users_path, &users, &bad_line);
    if (rc != USERS_OK) {
        // Indexed by users_rc, so the order must follow that enum, and a new code needs its text
        // here.
        static const char *const reasons[] = {"", "can't be read", "has a line without password",
                                              "names a user twice"};
        blog(BLOG_ERROR, "users file %s %s (line %d)", users_path, reasons[rc], bad_line);
        return 1;
    }
    blog(BLOG_INFO, "users file %s: %zu users", users_path, users.list.size());
    // A client that goes away while we write to it must not end the process.
    signal(SIGPIPE, SIG_IGN);

    // Stays 1 until the loop has run, so each goto below reports a failed start.
    int status = 1;
    struct event_base *base = event_base_new();
    if (!base) {
        blog(BLOG_ERROR, "can't create the event loop");
        return 1;
    }
    // The server is filled in once it exists. No handler can run before that, as the signals are
    // added later.
    signal_ctx_t ctx = {base, NULL, users_path, &users};
    static const struct { int sig; event_callback_fn cb; } handlers[] = {
        {SIGINT, stop_cb}, {SIGTERM, stop_cb}, {SIGUSR1, kick_cb}, {SIGHUP, reload_cb},
    };
    // Zeroed so the clean-up can tell which events were made. These locals stand before the first
    // goto, because C++ does not let a jump skip an initialisation.
    struct event *signal_events[4] = {};
    control_t *control = NULL;
    server_t *server = init_server(base, &settings, &users);
    if (!server)
        goto free_base;
    ctx.server = server;
    if (control_path) {
        control = init_control(base, control_path, server);
        if (!control)
            goto stop_server;
    }
    for (int i = 0; i < 4; i++) {
        // evsignal_new makes persistent events, so SIGHUP and SIGUSR1 work each time, not just
        // once.
        signal_events[i] = evsignal_new(base, handlers[i].sig, handlers[i].cb, &ctx);
        if (!signal_events[i] || event_add(signal_events[i], NULL) != 0) {
            blog(BLOG_ERROR, "can't watch signal %d", handlers[i].sig);
            goto free_signals;
        }
    }

    event_base_dispatch(base);
    status = 0;

// A normal stop falls through all the labels; a failed start enters at the one that matches what
// exists by then.
free_signals:
    for (int i = 3; i >= 0; i--) {
        if (signal_events[i])
            event_free(signal_events[i]);
    }
    // Goes before the server, which has to remain live until deinit_control.
    if (control)
        deinit_control(control);
stop_server:
    deinit_server(server);
free_base:
    // Comes last, since the events released above belong to this base.
    event_base_free(base);
    blog(BLOG_INFO, "stopped");
    return status;
}
