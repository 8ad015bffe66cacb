// Giving up root once the client is set up (process.user, process.group):
// the TUN device, syslog, the admin listener and the event script's runner
// are root's to set up; nothing after them needs root.
#pragma once

// Before anything is set up. False, after an ERROR line, when process.user
// is set and the process can't become that account: it is neither root nor
// already exactly that user and group. True when process.user is "".
bool privileges_check(void);

// Becomes process.user for good: no supplementary groups, process_gid,
// process_uid, no new privileges for what it runs (a WARNING where the kernel
// has none, as 3.4 has not), then proves that root can't be taken back, and
// logs the account at INFO. Nothing at all while process.user is "". 0, or -1
// after one ERROR line naming the step that failed and why: the process may
// then be half-way between the two accounts and must end.
int privileges_drop(void);
