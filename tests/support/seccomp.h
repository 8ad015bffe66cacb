// A seccomp filter for a test's child that makes one system call fail as a
// kernel would refuse it, so that the error paths behind it can run.
#pragma once

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
static const unsigned kSeccompAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__arm__)
static const unsigned kSeccompAuditArch = AUDIT_ARCH_ARM;
#elif defined(__aarch64__)
static const unsigned kSeccompAuditArch = AUDIT_ARCH_AARCH64;
#else
static const unsigned kSeccompAuditArch = 0;
#endif

// From now on system call nr fails with err (only where its argument number
// arg is value, or always when arg is negative), and fchdir with EXDEV, by
// which the caller learns that the filter reaches the kernel's calls (an
// emulator's own are of another architecture). False when the filter can't
// be installed. It sets no no-new-privileges: a caller without root does.
static inline bool seccomp_refuse(int nr, int arg, uint32_t value, int err)
{
    uint32_t arg_at = (uint32_t)(offsetof(struct seccomp_data, args) + (arg < 0 ? 0 : arg) * sizeof(__u64));
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSeccompAuditArch, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fchdir, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (uint32_t)nr, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_at),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ((uint32_t)err & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EXDEV),
    };
    if (arg < 0) {
        struct sock_filter refuse_all = BPF_STMT(BPF_JMP | BPF_JA, 2);
        code[5] = refuse_all;
    }
    struct sock_fprog prog = {(unsigned short)(sizeof(code) / sizeof(code[0])), code};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0 && fchdir(-1) != 0 && errno == EXDEV;
}
