// The operator's control FIFO: one command a line.
//   error <ip>|all <text>   error frame with the text, then the connection is closed
//   echo <ip> [<payload>]   echo request with the payload (default "echo")
//   list                    one log line per connection
//   pause <ip>|all          stop reading the connection (the client's sends back up)
//   resume <ip>|all         read it again
#pragma once

struct event_base;
struct server_t;

enum control_kind_t { CONTROL_NONE, CONTROL_ERROR, CONTROL_ECHO, CONTROL_LIST, CONTROL_PAUSE, CONTROL_RESUME };

// One parsed line; the texts point into the line that was parsed.
struct control_cmd_t {
    control_kind_t kind;
    const char *target;   // ip or "all"; NULL for list
    const char *text;     // error text or echo payload; NULL for pause and resume
};

enum control_rc { CONTROL_OK = 0, CONTROL_EMPTY = 1, CONTROL_UNKNOWN = 2, CONTROL_MISSING = 3 };

// Parses one line (without its line end) in place.
int control_parse(char *line, control_cmd_t *cmd);

struct control_t;

// Opens the FIFO at path, making it when it does not exist. The server must
// remain live until deinit_control. Returns NULL on failure (logged).
control_t *init_control(struct event_base *base, const char *path, server_t *server);
// Stops reading; a FIFO that init_control made is removed.
void deinit_control(control_t *control);
