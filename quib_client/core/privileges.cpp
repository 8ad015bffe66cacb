#include "core/privileges.h"

#include <errno.h>
#include <grp.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include "config/config.h"
#include "log/log.h"

// Linux 3.5 has it; the board's 3.4 answers EINVAL, and older headers lack
// the name.
#ifndef PR_SET_NO_NEW_PRIVS
#define PR_SET_NO_NEW_PRIVS 38
#endif

static bool is_target_account(void)
{
    uid_t uid = (uid_t)app_config.process_uid;
    gid_t gid = (gid_t)app_config.process_gid;
    return getuid() == uid && geteuid() == uid && getgid() == gid && getegid() == gid;
}

bool privileges_check(void)
{
    if (app_config.process_user[0] == '\0' || geteuid() == 0 || is_target_account())
        return true;
    log_e("Config 'process.user' value '%s' needs the client started as root or as that user and group "
          "(uid %u, gid %u); it runs as uid %u, gid %u.\n",
          app_config.process_user, (unsigned)app_config.process_uid, (unsigned)app_config.process_gid,
          (unsigned)geteuid(), (unsigned)getegid());
    return false;
}

static int drop_failed(const char *step, const char *why)
{
    log_e("Can't give up root for user '%s': %s: %s\n", app_config.process_user, step, why);
    return -1;
}

// What the kernel holds now, not what the calls answered: a saved uid or gid
// left at 0, or a capability kept, would let the process take root back, and
// setuid(0) and setgid(0) find either.
static int verify_dropped(uid_t uid, gid_t gid, bool groups_cleared)
{
    if (setuid(0) == 0)
        return drop_failed("check", "setuid(0) still succeeds");
    if (setgid(0) == 0)
        return drop_failed("check", "setgid(0) still succeeds");
    if (getuid() != uid || geteuid() != uid || getgid() != gid || getegid() != gid) {
        char why[96];
        snprintf(why, sizeof(why), "uid %u, euid %u, gid %u, egid %u", (unsigned)getuid(), (unsigned)geteuid(),
                 (unsigned)getgid(), (unsigned)getegid());
        return drop_failed("check", why);
    }
    int groups = getgroups(0, NULL);
    if (groups_cleared && groups != 0) {
        char why[64];
        snprintf(why, sizeof(why), "%d supplementary groups left", groups);
        return drop_failed("check", why);
    }
    return 0;
}

int privileges_drop(void)
{
    if (app_config.process_user[0] == '\0')
        return 0;
    uid_t uid = (uid_t)app_config.process_uid;
    gid_t gid = (gid_t)app_config.process_gid;
    // privileges_check let through only root and the account itself: as the
    // account, there is nothing to give up, and no right to change the
    // groups.
    bool change = geteuid() == 0;
    // Groups before the gid, the gid before the uid: each needs the root
    // that setuid gives up.
    if (change && setgroups(0, NULL) != 0)
        return drop_failed("setgroups", strerror(errno));
    if (change && setgid(gid) != 0)
        return drop_failed("setgid", strerror(errno));
    if (change && setuid(uid) != 0)
        return drop_failed("setuid", strerror(errno));
    // The event scripts and df then can't gain rights through a set-user-ID
    // file or file capabilities.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        if (errno != EINVAL)
            return drop_failed("prctl(PR_SET_NO_NEW_PRIVS)", strerror(errno));
        log_w("The kernel has no no-new-privileges (prctl PR_SET_NO_NEW_PRIVS): programs the client runs "
              "can still gain rights through set-user-ID files.\n");
    }
    if (verify_dropped(uid, gid, change) != 0)
        return -1;
    log_i("Running as user '%s' (uid %u, gid %u) from now on.\n", app_config.process_user, (unsigned)uid,
          (unsigned)gid);
    return 0;
}
