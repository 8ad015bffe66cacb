/*
 * Reads operator commands from a FIFO inside the event loop and turns them into calls on the
 * server. The read callback collects bytes into lines, which may span several reads, and hands
 * each finished line to run_line, which parses it in place and acts on it. All state between
 * callbacks is in control_t, from init_control until deinit_control.
 */
#include "control.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <event2/event.h>

#include "log.h"
#include "server.h"

// Includes the terminating zero, so the longest accepted line has 4095 bytes.
enum { CONTROL_LINE_MAX = 4096 };

struct control_t {
    server_t *server;              // not owned
    // Kept for removing the FIFO in deinit_control.
    char path[1024];
    bool made_fifo;                // the FIFO is ours to remove
    int fd;                        // owned
    struct event *read_event;      // owned
    char line[CONTROL_LINE_MAX];
    // Bytes of the unfinished line so far; stays at 4095 or below so that the terminator fits.
    size_t line_len;
    bool overlong;                 // dropping the rest of a line that did not fit
};

// Stops at the terminating zero too, so on an empty or blank string the result points at that
// zero.
static char *skip_blanks(char *p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

// Cuts the word at p and returns where the next one starts.
static char *cut_word(char *p)
{
    // "all  bye" becomes "all" and the result points at "bye". After the last word the result
    // points at the terminating zero, which callers test to find a missing argument.
    while (*p && *p != ' ' && *p != '\t')
        p++;
    if (*p)
        *p++ = '\0';
    return skip_blanks(p);
}

int control_parse(char *line, control_cmd_t *cmd)
{
    // Trailing blanks go first, so "resume all " yields the target "all" and a blank tail never
    // counts as an argument.
    size_t len = strlen(line);
    while (len > 0 && (line[len - 1] == '\r' || line[len - 1] == ' ' || line[len - 1] == '\t'))
        line[--len] = '\0';
    *cmd = control_cmd_t{CONTROL_NONE, NULL, NULL};
    char *word = skip_blanks(line);
    if (*word == '\0')
        return CONTROL_EMPTY;
    char *rest = cut_word(word);
    if (strcmp(word, "list") == 0) {
        cmd->kind = CONTROL_LIST;
        return CONTROL_OK;
    }
    if (strcmp(word, "pause") == 0 || strcmp(word, "resume") == 0) {
        // Only the two words tested above get here, so the first letter decides.
        cmd->kind = word[0] == 'p' ? CONTROL_PAUSE : CONTROL_RESUME;
        if (*rest == '\0')
            return CONTROL_MISSING;
        cmd->target = rest;
        // Called just to end the target at the first blank; further words are ignored.
        cut_word(rest);
        return CONTROL_OK;
    }
    if (strcmp(word, "error") == 0)
        cmd->kind = CONTROL_ERROR;
    else if (strcmp(word, "echo") == 0)
        cmd->kind = CONTROL_ECHO;
    else
        return CONTROL_UNKNOWN;
    if (*rest == '\0')
        return CONTROL_MISSING;
    cmd->target = rest;
    // The text is the whole rest of the line, inner blanks included.
    cmd->text = cut_word(rest);
    if (*cmd->text == '\0') {
        if (cmd->kind == CONTROL_ERROR)
            return CONTROL_MISSING;
        // The default is a literal, so this text does not point into the line.
        cmd->text = "echo";
    }
    return CONTROL_OK;
}

// Logs and drops lines that do not parse; the strings in cmd are usable only until the line buffer
// is filled again.
static void run_line(control_t *control, char *line)
{
    control_cmd_t cmd;
    int rc = control_parse(line, &cmd);
    if (rc == CONTROL_EMPTY)
        return;
    if (rc != CONTROL_OK) {
        blog(BLOG_WARN, "control: %s", rc == CONTROL_UNKNOWN ? "unknown command" : "missing argument");
        return;
    }
    switch (cmd.kind) {
    case CONTROL_LIST:
        server_list(control->server);
        break;
    case CONTROL_ERROR:
        // Here 0 is taken as no match, whereas the echo call below treats non-zero as failure.
        if (server_send_error(control->server, cmd.target, cmd.text) == 0)
            blog(BLOG_WARN, "control: no client %s", cmd.target);
        break;
    case CONTROL_ECHO:
        if (server_send_echo(control->server, cmd.target, (const uint8_t *)cmd.text, (uint32_t)strlen(cmd.text)) != 0)
            blog(BLOG_WARN, "control: no client %s", cmd.target);
        break;
    case CONTROL_PAUSE:
    case CONTROL_RESUME:
        if (server_set_reading(control->server, cmd.target, cmd.kind == CONTROL_RESUME) == 0)
            blog(BLOG_WARN, "control: no client %s", cmd.target);
        break;
    case CONTROL_NONE:
        break;
    }
}

static void control_read_cb(evutil_socket_t fd, short, void *arg)
{
    control_t *control = (control_t *)arg;
    char chunk[1024];
    ssize_t n;
    // Drains the FIFO until read has nothing more; the descriptor is non-blocking, so an empty
    // FIFO gives -1 and ends the loop instead of stalling the event loop.
    while ((n = read(fd, chunk, sizeof(chunk))) > 0) {
        for (ssize_t i = 0; i < n; i++) {
            if (chunk[i] == '\n') {
                control->line[control->line_len] = '\0';
                if (control->overlong)
                    blog(BLOG_WARN, "control: line longer than %d bytes ignored", CONTROL_LINE_MAX - 1);
                else
                    run_line(control, control->line);
                control->line_len = 0;
                control->overlong = false;
            } else if (control->line_len + 1 < sizeof(control->line)) {
                control->line[control->line_len++] = chunk[i];
            } else {
                control->overlong = true;
            }
        }
    }
}

control_t *init_control(struct event_base *base, const char *path, server_t *server)
{
    // The parentheses zero all members, so made_fifo, line_len and overlong need no setup.
    control_t *control = new control_t();
    control->server = server;
    snprintf(control->path, sizeof(control->path), "%s", path);
    struct stat st;
    if (stat(path, &st) != 0) {
        if (mkfifo(path, 0600) != 0) {
            blog(BLOG_ERROR, "can't make control FIFO %s: %s", path, strerror(errno));
            goto free_control;
        }
        // Set only when mkfifo succeeded here, so a FIFO that already existed survives both a
        // failed start and shutdown.
        control->made_fifo = true;
    } else if (!S_ISFIFO(st.st_mode)) {
        blog(BLOG_ERROR, "control path %s exists and is no FIFO", path);
        goto free_control;
    }
    // Opened for writing too, so that the FIFO never reports end of file
    // when a writer goes away.
    control->fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (control->fd < 0) {
        blog(BLOG_ERROR, "can't open control FIFO %s: %s", path, strerror(errno));
        goto remove_fifo;
    }
    // EV_PERSIST keeps the event registered after each callback.
    control->read_event = event_new(base, control->fd, EV_READ | EV_PERSIST, control_read_cb, control);
    if (!control->read_event || event_add(control->read_event, NULL) != 0) {
        blog(BLOG_ERROR, "can't watch control FIFO %s", path);
        goto free_event;
    }
    blog(BLOG_INFO, "control FIFO %s", path);
    return control;

// The labels undo the steps in reverse order, and each falls through to those below it.
free_event:
    if (control->read_event)
        event_free(control->read_event);
    close(control->fd);
remove_fifo:
    if (control->made_fifo)
        unlink(path);
free_control:
    delete control;
    return NULL;
}

void deinit_control(control_t *control)
{
    // The event goes before its descriptor is closed, so libevent never watches a closed
    // descriptor. The control must not be NULL.
    event_free(control->read_event);
    close(control->fd);
    if (control->made_fifo)
        unlink(control->path);
    delete control;
}
