// What the event script's tests set of its runner; the rest of the client
// uses events.h.
#pragma once

// The time limit of the runs from now on, in place of
// EVENT_SCRIPT_TIME_LIMIT_SECS; 0 puts that back.
void events_set_time_limit(unsigned secs);
