// Giving up root, each case in a child forked as root, since it can't be
// undone: what the child holds afterwards, whether it can become root again,
// and what it logged. The kernel's refusals of each step (and the board's
// 3.4 kernel, which lacks no-new-privileges) come from a seccomp filter in
// the child.
#include "core/privileges.h"

#include <errno.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "log/log_test_support.h"
#include "tests/support/capture.h"
#include "tests/support/seccomp.h"

namespace {

// 32-bit ARM's C library calls the 32-bit id variants.
#ifdef __NR_setuid32
const int kSetuid = __NR_setuid32, kSetgid = __NR_setgid32, kSetgroups = __NR_setgroups32;
#else
const int kSetuid = __NR_setuid, kSetgid = __NR_setgid, kSetgroups = __NR_setgroups;
#endif

const uid_t kUid = 4242;
const gid_t kGid = 4343;

enum refused_t { REFUSE_NONE, REFUSE_SETGROUPS, REFUSE_SETGID, REFUSE_SETUID, REFUSE_NO_NEW_PRIVS };

// What a child held after privileges_drop.
struct after_t {
    int rc;
    uid_t uid, euid;
    gid_t gid, egid;
    int groups;
    bool regains_uid, regains_gid;  // setuid(0) / setgid(0) succeeded
    int no_new_privs;
};

// In the child: the syscall refused with err from now on, and fchdir with
// EXDEV, by which the parent learns that the filter reaches the kernel's
// calls (an emulator's own calls are of another architecture). False when
// the filter can't be installed.
bool refuse(refused_t what, int err)
{
    int nr = what == REFUSE_SETGROUPS ? kSetgroups
             : what == REFUSE_SETGID  ? kSetgid
             : what == REFUSE_SETUID  ? kSetuid
                                      : __NR_prctl;
    // prctl is refused only for PR_SET_NO_NEW_PRIVS (none when nothing is
    // refused), the other calls whatever their arguments.
    uint32_t arg0 = what == REFUSE_NO_NEW_PRIVS ? PR_SET_NO_NEW_PRIVS : 0;
    return seccomp_refuse(nr, nr == __NR_prctl ? 0 : -1, arg0, err);
}

struct child_result_t {
    int status;  // 0, or 77 when the fault could not be arranged
    after_t after;
    std::vector<logged_t> log;
};

// Forks; the child (still root) starts with supplementary groups, is set up
// by prepare, runs privileges_drop for user "quibtest" as kUid, kGid, and
// sends back what it then holds and what it logged.
template <typename Prepare> child_result_t drop_in_child(Prepare prepare, const char *user = "quibtest")
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        app_config.log_level = 0;
        LogBufLimit limit(1 << 20);
        snprintf(app_config.process_user, sizeof(app_config.process_user), "%s", user);
        app_config.process_uid = kUid;
        app_config.process_gid = kGid;
        const gid_t extra[] = {4, 27, 100};
        if (setgroups(3, extra) != 0)
            _exit(80);
        if (!prepare())
            _exit(77);
        LogMark mark;
        after_t a;
        a.rc = privileges_drop();
        a.uid = getuid();
        a.euid = geteuid();
        a.gid = getgid();
        a.egid = getegid();
        a.groups = getgroups(0, NULL);
        a.no_new_privs = prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0);
        a.regains_uid = setuid(0) == 0;
        a.regains_gid = setgid(0) == 0;
        bool ok = write(fds[1], &a, sizeof(a)) == (ssize_t)sizeof(a);
        for (const logged_t &m : mark.since()) {
            std::string line = std::to_string(m.level) + " " + m.text;
            ok = ok && write(fds[1], line.data(), line.size()) == (ssize_t)line.size();
        }
        _exit(ok ? 0 : 81);
    }
    close(fds[1]);
    child_result_t r;
    memset(&r.after, 0, sizeof(r.after));
    int status;
    std::string got = read_child(fds[0], pid, &status);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r.status == 0 && got.size() >= sizeof(r.after)) {
        memcpy(&r.after, got.data(), sizeof(r.after));
        // Every message ends with its newline.
        size_t pos = sizeof(r.after);
        for (size_t nl; (nl = got.find('\n', pos)) != std::string::npos; pos = nl + 1) {
            std::string line = got.substr(pos, nl + 1 - pos);
            size_t space = line.find(' ');
            r.log.push_back({std::stoi(line.substr(0, space)), line.substr(space + 1)});
        }
    }
    return r;
}

class PrivilegesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: each case gives root up in a child";
    }
};

TEST_F(PrivilegesTest, DropsForGoodAndCannotBecomeRootAgain)
{
    child_result_t r = drop_in_child([] { return true; });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.after.rc, 0);
    EXPECT_EQ(r.after.uid, kUid);
    EXPECT_EQ(r.after.euid, kUid);
    EXPECT_EQ(r.after.gid, kGid);
    EXPECT_EQ(r.after.egid, kGid);
    EXPECT_EQ(r.after.groups, 0) << "the supplementary groups were kept";
    EXPECT_FALSE(r.after.regains_uid);
    EXPECT_FALSE(r.after.regains_gid);
    EXPECT_EQ(r.after.no_new_privs, 1);
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_EQ(r.log[0].level, LOG_LEVEL_INFO);
    EXPECT_EQ(r.log[0].text, "Running as user 'quibtest' (uid 4242, gid 4343) from now on.\n");
}

TEST_F(PrivilegesTest, NoUserChangesNothing)
{
    child_result_t r = drop_in_child([] { return true; }, "");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.after.rc, 0);
    EXPECT_EQ(r.after.euid, 0u);
    EXPECT_EQ(r.after.egid, 0u);
    EXPECT_EQ(r.after.groups, 3) << "the supplementary groups were touched";
    EXPECT_EQ(r.after.no_new_privs, 0);
    EXPECT_TRUE(r.log.empty());
}

// Each step the kernel refuses: one ERROR naming it and the reason, and the
// steps after it not taken. EINVAL from no-new-privileges is the 3.4
// kernel's answer: a WARNING, and the drop stands.
TEST_F(PrivilegesTest, EachRefusedStep)
{
    const struct {
        refused_t step;
        int err;
        int rc;
        uid_t euid;
        gid_t egid;
        int groups;
        std::vector<logged_t> log;
    } cases[] = {
        {REFUSE_SETGROUPS, EPERM, -1, 0, 0, 3,
         {{LOG_LEVEL_ERROR, "Can't give up root for user 'quibtest': setgroups: Operation not permitted\n"}}},
        {REFUSE_SETGID, EPERM, -1, 0, 0, 0,
         {{LOG_LEVEL_ERROR, "Can't give up root for user 'quibtest': setgid: Operation not permitted\n"}}},
        {REFUSE_SETUID, EAGAIN, -1, 0, kGid, 0,
         {{LOG_LEVEL_ERROR, "Can't give up root for user 'quibtest': setuid: Resource temporarily unavailable\n"}}},
        {REFUSE_NO_NEW_PRIVS, EPERM, -1, kUid, kGid, 0,
         {{LOG_LEVEL_ERROR,
           "Can't give up root for user 'quibtest': prctl(PR_SET_NO_NEW_PRIVS): Operation not permitted\n"}}},
        {REFUSE_NO_NEW_PRIVS, EINVAL, 0, kUid, kGid, 0,
         {{LOG_LEVEL_WARNING, "The kernel has no no-new-privileges (prctl PR_SET_NO_NEW_PRIVS): programs the "
                              "client runs can still gain rights through set-user-ID files.\n"},
          {LOG_LEVEL_INFO, "Running as user 'quibtest' (uid 4242, gid 4343) from now on.\n"}}},
    };
    // Skipped outside the case's trace, which would end up in the reason.
    bool unfiltered = false;
    for (const auto &c : cases) {
        SCOPED_TRACE("step " + std::to_string(c.step) + ", errno " + std::to_string(c.err));
        child_result_t r = drop_in_child([&] { return refuse(c.step, c.err); });
        if (r.status == 77) {
            unfiltered = true;
            break;
        }
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.after.rc, c.rc);
        EXPECT_EQ(r.after.euid, c.euid);
        EXPECT_EQ(r.after.egid, c.egid);
        EXPECT_EQ(r.after.groups, c.groups);
        EXPECT_EQ(r.after.no_new_privs, 0);
        ASSERT_EQ(r.log.size(), c.log.size());
        for (size_t i = 0; i < c.log.size(); i++) {
            EXPECT_EQ(r.log[i].level, c.log[i].level);
            EXPECT_EQ(r.log[i].text, c.log[i].text);
        }
    }
    if (unfiltered)
        GTEST_SKIP() << "a seccomp filter does not reach this process's system calls (an emulator's are "
                        "of another architecture)";
}

// Started without root: only as the account itself may it go on, and then
// there is nothing to change; as anyone else the start is refused.
TEST_F(PrivilegesTest, StartedWithoutRoot)
{
    const struct {
        uid_t as_uid;
        gid_t as_gid;
        bool accepted;
    } cases[] = {
        {kUid, kGid, true},
        {kUid + 1, kGid, false},
        {kUid, kGid + 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("started as uid " + std::to_string(c.as_uid) + ", gid " + std::to_string(c.as_gid));
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            app_config.log_level = 0;
            LogBufLimit limit(1 << 20);
            snprintf(app_config.process_user, sizeof(app_config.process_user), "quibtest");
            app_config.process_uid = kUid;
            app_config.process_gid = kGid;
            if (setgroups(0, NULL) != 0 || setgid(c.as_gid) != 0 || setuid(c.as_uid) != 0)
                _exit(80);
            LogMark mark;
            bool accepted = privileges_check();
            std::vector<logged_t> log = mark.since();
            if (accepted != c.accepted)
                _exit(81);
            if (!accepted)  // one ERROR that names the account and the ids
                _exit(log.size() == 1 && log[0].level == LOG_LEVEL_ERROR &&
                              log[0].text.find("'quibtest'") != std::string::npos &&
                              log[0].text.find("it runs as uid " + std::to_string(c.as_uid) + ", gid " +
                                               std::to_string(c.as_gid)) != std::string::npos
                          ? 0
                          : 82);
            if (!log.empty())
                _exit(83);
            int rc = privileges_drop();
            log = mark.since();
            _exit(rc == 0 && getuid() == kUid && getgid() == kGid && log.size() == 1 &&
                          log[0].text == "Running as user 'quibtest' (uid 4242, gid 4343) from now on.\n" &&
                          prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1
                      ? 0
                      : 84);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        // 80 set-up, 81 accepted or not, 82 the refusal's ERROR, 83 logged
        // on acceptance, 84 the drop as that account.
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST_F(PrivilegesTest, RootOrNoUserIsAccepted)
{
    app_config.process_user[0] = '\0';
    EXPECT_TRUE(privileges_check());
    snprintf(app_config.process_user, sizeof(app_config.process_user), "quibtest");
    app_config.process_uid = kUid;
    app_config.process_gid = kGid;
    EXPECT_TRUE(privileges_check());
    app_config.process_user[0] = '\0';
}

}  // namespace
