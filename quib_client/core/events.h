// The event script (device.event_script): a program run on each change of
// the tunnel's state, so that a supervisor can follow it. Run without a
// shell, with the client's environment plus QUIB_EVENT, QUIB_REASON,
// QUIB_IFNAME, QUIB_LOCAL, QUIB_PEER, QUIB_MTU and QUIB_ERROR; its output
// goes to the log. Nothing is run while the setting is empty.
#pragma once

struct event_base;

// REFUSED: a connection's login was answered with an error frame; the
// client tries again on its schedule.
enum tunnel_event_t { TUNNEL_UP, TUNNEL_DOWN, TUNNEL_REFUSED, TUNNEL_FATAL };

// Longest text an event carries in QUIB_ERROR; longer ones are cut.
enum { EVENT_ERROR_MAX = 255 };
// A script still running this long after it started is killed.
enum { EVENT_SCRIPT_TIME_LIMIT_SECS = 10 };

// The tunnel's figures for the events from now on: each text at most 15
// characters ("" when not known yet), mtu 0 when not known.
void events_set_tunnel(const char *ifname, const char *local, const char *peer, unsigned mtu);

// Runs the scripts of up and down in the background of the loop on base,
// watching SIGCHLD for their ends (only while a script is set). 0, or -1 when
// the watch cannot be registered (then every event runs to its end before
// events_report returns).
int events_start(struct event_base *base);
// Reports up, down or refused with error as QUIB_ERROR (NULL for none). One script
// runs at a time, in the order of the events; while one runs, the newest
// event waits, in place of any that waited before it.
void events_report(tunnel_event_t event, const char *error);
// The client is stopping: a down reported from now on has QUIB_REASON "stop",
// so that a supervisor that is itself stopping the client need not be told.
void events_stopping(void);
// Start-up has failed for reason (a fixed word, see the README) with the
// text error: the script runs to its end, or to its time limit, before this
// returns.
void events_fatal(const char *reason, const char *error);
// At shutdown: the script that runs and the event that waits, if any, are
// run to their end (each within its time limit) before this returns; the
// watch goes, and so does the stopping mark.
void events_stop(void);
