/* /bin/seccompjit: seccomp filters compiled to machine code give the verdicts they give
 * converted and interpreted.
 *
 * For each filter of the table, and with net.core.bpf_jit_enable at 1 and then at 0, a
 * child attaches the filter (behind a test that lets every other call through) and makes
 * one getpid call with known arguments; its outcome (the call's result, the error it got,
 * or the signal that killed it) must be the filter's meaning and the same both ways. The filters read the call number, the architecture and
 * argument words of the call data, compute with A, X and the scratch words, jump on every
 * condition, and divide by a zero X, which ends the filter with 0: kill the thread, by
 * SIGSYS. The switch is restored at the end. Prints one line per failure and
 * "seccompjit: all N checks passed" (or "seccompjit: F of N checks failed") and exits with
 * the number of failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <varnu/filter.h>
#include <varnu/seccomp.h>

#define NR_GETPID 20
#define NR_SECCOMP 358

/* Word offsets in the call data (big-endian: an argument's low word is its second). */
#define OFF_NR 0
#define OFF_ARCH 4
#define OFF_ARG(i) (16 + 8 * (i) + 4)

#define ARG0 0x1234
#define ARG1 7

#define STMT(c, kk) {(unsigned short)(c), 0, 0, (unsigned)(kk)}
#define JUMP(c, kk, t, f) {(unsigned short)(c), (t), (f), (unsigned)(kk)}
#define ERRNO(n) (SECCOMP_ACT_ERRNO | (n))

static const char SWITCH[] = "/proc/sys/net/core/bpf_jit_enable";

struct filter_case {
    const char *what;
    const struct classic_insn *prog;
    unsigned len;
    int want; /* > 0: the error number; 0: allowed; < 0: killed by that signal */
};

static const struct classic_insn f0[] = {
    STMT(CL_LD_W_ABS, OFF_NR), JUMP(CL_JEQ_K, NR_GETPID, 0, 1), STMT(CL_RET_K, ERRNO(5)),
    STMT(CL_RET_K, SECCOMP_ACT_ALLOW)
};

static const struct classic_insn f1[] = {
    STMT(CL_LD_W_ABS, OFF_NR), JUMP(CL_JEQ_K, NR_GETPID + 1, 0, 1), STMT(CL_RET_K, ERRNO(5)),
    STMT(CL_RET_K, SECCOMP_ACT_ALLOW)
};

static const struct classic_insn f2[] = {
    STMT(CL_LD_W_ABS, OFF_ARCH), JUMP(CL_JEQ_K, SECCOMP_ARCH_PPC, 1, 0),
    STMT(CL_RET_K, SECCOMP_ACT_KILL_PROCESS), STMT(CL_LD_W_ABS, OFF_ARG(0)),
    JUMP(CL_JGT_K, 0x1000, 0, 2), JUMP(CL_JSET_K, 0x0200, 0, 1), STMT(CL_RET_K, ERRNO(9)),
    STMT(CL_RET_K, ERRNO(10))
};

static const struct classic_insn f3[] = {
    STMT(CL_LD_W_ABS, OFF_ARG(0)), STMT(CL_ADD_K, 1), STMT(CL_AND_K, 0xff), STMT(CL_XOR_K, 3),
    STMT(CL_OR_K, SECCOMP_ACT_ERRNO), STMT(CL_RET_A, 0)
};

static const struct classic_insn f4[] = {
    STMT(CL_LD_W_ABS, OFF_ARG(0)), STMT(CL_RSH_K, 4), STMT(CL_XOR_K, 0x100), STMT(CL_LSH_K, 1),
    STMT(CL_NEG, 0), STMT(CL_NEG, 0), STMT(CL_ADD_K, 0x10000000), STMT(CL_SUB_K, 0x10000000),
    STMT(CL_OR_K, SECCOMP_ACT_ERRNO), STMT(CL_RET_A, 0)
};

static const struct classic_insn f5[] = {
    STMT(CL_LD_W_ABS, OFF_ARG(1)), STMT(CL_TAX, 0), STMT(CL_LD_W_ABS, OFF_NR), STMT(CL_DIV_X, 0),
    STMT(CL_OR_K, SECCOMP_ACT_ERRNO), STMT(CL_RET_A, 0)
};

static const struct classic_insn f6[] = {
    STMT(CL_LDX_IMM, ARG1), STMT(CL_LD_W_ABS, OFF_ARG(0)), STMT(CL_DIV_X, 0), STMT(CL_MUL_K, 3),
    STMT(CL_AND_K, 0x3f), STMT(CL_OR_K, SECCOMP_ACT_ERRNO), STMT(CL_RET_A, 0)
};

static const struct classic_insn f7[] = {
    STMT(CL_LD_W_ABS, OFF_NR), STMT(CL_ST, 3), STMT(CL_LD_IMM, OFF_ARG(0)), STMT(CL_ST, 15),
    STMT(CL_LDX_MEM, 3), STMT(CL_LD_MEM, 15), STMT(CL_ADD_X, 0), STMT(CL_OR_K, SECCOMP_ACT_ERRNO),
    STMT(CL_RET_A, 0)
};

static const struct classic_insn f8[] = {
    STMT(CL_LD_LEN, 0), STMT(CL_OR_K, SECCOMP_ACT_ERRNO), STMT(CL_RET_A, 0)
};

static const struct classic_insn f9[] = {
    STMT(CL_LDX_IMM, 0), STMT(CL_LD_W_ABS, OFF_NR), STMT(CL_DIV_X, 0), STMT(CL_OR_K, SECCOMP_ACT_ALLOW),
    STMT(CL_RET_A, 0)
};

static const struct classic_insn f10[] = {
    STMT(CL_LD_W_ABS, OFF_ARG(1)), JUMP(CL_JEQ_K, 0, 0, 1), STMT(CL_RET_K, 0),
    STMT(CL_LDX_IMM, 0), STMT(CL_DIV_X, 0), STMT(CL_RET_K, SECCOMP_ACT_ALLOW)
};

static const struct classic_insn f11[] = {
    STMT(CL_LDX_IMM, ARG1), STMT(CL_LD_W_ABS, OFF_ARG(1)), JUMP(CL_JGT_X, 0, 3, 0),
    JUMP(CL_JGE_X, 0, 0, 2), JUMP(CL_JEQ_X, 0, 0, 1), STMT(CL_RET_K, ERRNO(4)),
    STMT(CL_RET_K, ERRNO(2))
};

static const struct filter_case cases[] = {
    {"call number", f0, sizeof f0 / sizeof f0[0], 5},
    {"other call allowed", f1, sizeof f1 / sizeof f1[0], 0},
    {"architecture, greater and bits", f2, sizeof f2 / sizeof f2[0], 9},
    {"arithmetic on an argument", f3, sizeof f3 / sizeof f3[0], ((ARG0 + 1) & 0xff) ^ 3},
    {"shifts, negation and large constants", f4, sizeof f4 / sizeof f4[0], 70},
    {"X and division", f5, sizeof f5 / sizeof f5[0], NR_GETPID / ARG1},
    {"division and multiplication", f6, sizeof f6 / sizeof f6[0], (ARG0 / ARG1) * 3 & 0x3f},
    {"scratch words", f7, sizeof f7 / sizeof f7[0], (OFF_ARG(0) + NR_GETPID) & 0xff},
    {"data length", f8, sizeof f8 / sizeof f8[0], 64},
    {"division by zero X kills", f9, sizeof f9 / sizeof f9[0], -SIGSYS},
    {"division by zero X after a return of 0", f10, sizeof f10 / sizeof f10[0], -SIGSYS},
    {"compares with X", f11, sizeof f11 / sizeof f11[0], 4},
};

#define NCASES (sizeof cases / sizeof cases[0])

static int set_switch(int on)
{
    FILE *f = fopen(SWITCH, "w");
    if (!f)
        return -1;
    int ok = fprintf(f, "%d\n", on) > 0;
    return fclose(f) == 0 && ok ? 0 : -1;
}

/* The child's outcome: its error number, 0 when getpid gave its pid, or minus the signal. */
static int outcome(const struct filter_case *c)
{
    pid_t pid = fork();
    if (pid < 0)
        return 1000;
    if (pid == 0) {
        /* Every call but getpid is let through before the case's own instructions, so that
         * the child can still exit. */
        struct classic_insn prog[3 + 32] = {
            STMT(CL_LD_W_ABS, OFF_NR),
            JUMP(CL_JEQ_K, NR_GETPID, 1, 0),
            STMT(CL_RET_K, SECCOMP_ACT_ALLOW),
        };
        memcpy(prog + 3, c->prog, c->len * sizeof *c->prog);
        struct classic_prog_desc d = {(unsigned short)(3 + c->len), prog};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) ||
            usr_syscall(NR_SECCOMP, SECCOMP_OP_SET_FILTER, 0, (long)&d, 0, 0, 0))
            _exit(200);
        long r = usr_syscall(NR_GETPID, ARG0, ARG1, 0, 0, 0, 0);
        if (r < 0)
            _exit((int)-r);
        _exit(0);
    }
    int st;
    if (waitpid(pid, &st, 0) != pid)
        return 1001;
    if (WIFSIGNALED(st))
        return -WTERMSIG(st);
    return WEXITSTATUS(st);
}

int main(void)
{
    char saved[16] = "0";
    if (usr_read_text(SWITCH, saved, sizeof saved) < 0) {
        printf("seccompjit: %s: %s\n", SWITCH, strerror(errno));
        return 1;
    }
    unsigned failures = 0, checks = 0;
    for (unsigned i = 0; i < NCASES; i++) {
        const struct filter_case *c = &cases[i];
        int got[2];
        for (int on = 1; on >= 0; on--) {
            if (set_switch(on)) {
                printf("seccompjit: setting %s to %d: %s\n", SWITCH, on, strerror(errno));
                return 1;
            }
            got[on] = outcome(c);
        }
        checks++;
        if (got[1] != c->want || got[0] != c->want) {
            failures++;
            printf("seccompjit: %s: compiled %d, converted %d, want %d\n", c->what, got[1], got[0], c->want);
        }
    }
    (void)set_switch(saved[0] == '1');
    if (failures)
        printf("seccompjit: %u of %u checks failed\n", failures, checks);
    else
        printf("seccompjit: all %u checks passed\n", checks);
    return (int)failures;
}
