/* /bin/seccomp: system-call filters from user space.
 *
 * Each check runs in a child of its own (filters cannot be taken off again): a filter that
 * allows everything (and the status file's mode line); errno results (the error given, a value above 4095 capped); a trap with
 * its SIGSYS record (code, error number, call number, architecture, call address); kill
 * thread and kill process deaths by SIGSYS; strict mode (write runs, getpid kills with
 * SIGKILL); precedence of trap over errno across two filters; programs the checker refuses
 * (error EINVAL, and no filter installed afterwards); and a user-space supervisor answering
 * a notified call through its descriptor, then closing it so that the next call fails with
 * ENOSYS; trace results untraced (ENOSYS) and under a tracer that asked for seccomp events
 * (the event stop with the filter's data, the call skipped by the tracer). It prints one line per failure and "seccomp: all N checks passed" (or
 * "seccomp: F of N checks failed") and exits with the number of failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <varnu/filter.h>
#include <varnu/seccomp.h>

#define NR_EXIT 1
#define NR_WRITE 4
#define NR_GETPID 20
#define NR_GETPPID 64
#define NR_SECCOMP 358

#define OFF_NR 0
#define OFF_ARCH 4

#define STMT(c, kk) {(unsigned short)(c), 0, 0, (unsigned)(kk)}
#define JUMP(c, kk, t, f) {(unsigned short)(c), (t), (f), (unsigned)(kk)}

/* Returns `hit` for call `nr` of this architecture, allow for every other call. */
static long attach_on_call(int nr, unsigned hit, unsigned flags)
{
    struct classic_insn prog[] = {
        STMT(CL_LD_W_ABS, OFF_ARCH),
        JUMP(CL_JEQ_K, SECCOMP_ARCH_PPC, 1, 0),
        STMT(CL_RET_K, SECCOMP_ACT_KILL_PROCESS),
        STMT(CL_LD_W_ABS, OFF_NR),
        JUMP(CL_JEQ_K, nr, 0, 1),
        STMT(CL_RET_K, hit),
        STMT(CL_RET_K, SECCOMP_ACT_ALLOW),
    };
    struct classic_prog_desc d = {sizeof prog / sizeof prog[0], prog};
    return usr_syscall(NR_SECCOMP, SECCOMP_OP_SET_FILTER, flags, (long)&d, 0, 0, 0);
}

static const char *no_new_privs(void)
{
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0))
        return usr_fail("PR_SET_NO_NEW_PRIVS: %s", strerror(errno));
    return NULL;
}

static const char *check_allow(void)
{
    const char *why = no_new_privs();
    if (why)
        return why;
    long r = attach_on_call(NR_GETPID, SECCOMP_ACT_ALLOW, 0);
    if (r)
        return usr_fail("attach gave %ld", r);
    if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) != SECCOMP_MODE_FILTER)
        return usr_fail("PR_GET_SECCOMP gave %d", prctl(PR_GET_SECCOMP, 0, 0, 0, 0));
    if (usr_syscall(NR_GETPID, 0, 0, 0, 0, 0, 0) != getpid())
        return "getpid changed under an allowing filter";
    /* The status file shows the mode. */
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return usr_fail("/proc/self/status: %s", strerror(errno));
    char line[128];
    int mode = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "Seccomp:\t%d", &mode) == 1)
            break;
    fclose(f);
    if (mode != SECCOMP_MODE_FILTER)
        return usr_fail("status file shows mode %d", mode);
    return NULL;
}

static const char *check_errno(void)
{
    const char *why = no_new_privs();
    if (why)
        return why;
    long r = attach_on_call(NR_GETPID, SECCOMP_ACT_ERRNO | EPERM, 0);
    if (!r)
        r = attach_on_call(NR_GETPPID, SECCOMP_ACT_ERRNO | 5000, 0);
    if (r)
        return usr_fail("attach gave %ld", r);
    if ((r = usr_syscall(NR_GETPID, 0, 0, 0, 0, 0, 0)) != -EPERM)
        return usr_fail("getpid gave %ld, not -EPERM", r);
    if ((r = usr_syscall(NR_GETPPID, 0, 0, 0, 0, 0, 0)) != -4095)
        return usr_fail("errno 5000 gave %ld, not -4095", r);
    if (usr_syscall(NR_WRITE, 1, (long)"", 0, 0, 0, 0) != 0)
        return "an unfiltered write failed";
    return NULL;
}

static volatile siginfo_t trapped;
static volatile int traps;

static void on_sigsys(int sig, siginfo_t *info, void *ctx)
{
    (void)sig;
    (void)ctx;
    trapped = *info;
    traps++;
}

static const char *expect_trap(int data)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_sigsys;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGSYS, &sa, NULL);
    long r = usr_syscall(NR_GETPID, 0x1234, 0, 0, 0, 0, 0);
    if (traps != 1)
        return usr_fail("%d SIGSYS delivered, not 1", traps);
    if (r != 0x1234)
        return usr_fail("the trapped call returned %ld, not its first argument", r);
    if (trapped.si_signo != SIGSYS || trapped.si_code != SYS_SECCOMP || trapped.si_errno != data)
        return usr_fail("signal %d code %d errno %d", trapped.si_signo, trapped.si_code, trapped.si_errno);
    if (trapped.si_syscall != NR_GETPID || trapped.si_arch != SECCOMP_ARCH_PPC || !trapped.si_call_addr)
        return usr_fail("call %d arch %#x address %p", trapped.si_syscall, trapped.si_arch,
                        trapped.si_call_addr);
    return NULL;
}

static const char *check_trap(void)
{
    const char *why = no_new_privs();
    if (why)
        return why;
    if (attach_on_call(NR_GETPID, SECCOMP_ACT_TRAP | 77, 0))
        return "attach failed";
    return expect_trap(77);
}

static const char *check_trap_beats_errno(void)
{
    const char *why = no_new_privs();
    if (why)
        return why;
    if (attach_on_call(NR_GETPID, SECCOMP_ACT_TRAP | 5, 0) || attach_on_call(NR_GETPID, SECCOMP_ACT_ERRNO | 1, 0))
        return "attach failed";
    return expect_trap(5);
}

/* Runs `body` in a child and returns its wait status. */
static int in_child(void (*body)(void))
{
    pid_t pid = fork();
    if (pid == 0) {
        body();
        usr_syscall(NR_EXIT, 0, 0, 0, 0, 0, 0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    return status;
}

static void kill_thread_body(void)
{
    no_new_privs();
    attach_on_call(NR_GETPID, SECCOMP_ACT_KILL_THREAD, 0);
    usr_syscall(NR_GETPID, 0, 0, 0, 0, 0, 0);
}

static void kill_process_body(void)
{
    no_new_privs();
    /* Older than an allowing filter: the kill still wins. */
    attach_on_call(NR_GETPID, SECCOMP_ACT_KILL_PROCESS, 0);
    attach_on_call(NR_GETPID, SECCOMP_ACT_ALLOW, 0);
    usr_syscall(NR_GETPID, 0, 0, 0, 0, 0, 0);
}

static void strict_body(void)
{
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT, 0, 0, 0))
        usr_syscall(NR_EXIT, 3, 0, 0, 0, 0, 0);
    /* write runs: a failure exits (exit is allowed) with a status the parent sees. */
    if (usr_syscall(NR_WRITE, 1, (long)"", 0, 0, 0, 0) != 0)
        usr_syscall(NR_EXIT, 4, 0, 0, 0, 0, 0);
    usr_syscall(NR_GETPID, 0, 0, 0, 0, 0, 0);
    usr_syscall(NR_EXIT, 5, 0, 0, 0, 0, 0);
}

static const char *expect_signal(const char *what, int status, int sig)
{
    if (!WIFSIGNALED(status) || WTERMSIG(status) != sig)
        return usr_fail("%s: wait status %#x, not death by signal %d", what, status, sig);
    return NULL;
}

static const char *check_kills(void)
{
    const char *why = expect_signal("kill thread", in_child(kill_thread_body), SIGSYS);
    if (!why)
        why = expect_signal("kill process", in_child(kill_process_body), SIGSYS);
    if (!why)
        why = expect_signal("strict getpid", in_child(strict_body), SIGKILL);
    return why;
}

static const char *check_refused(void)
{
    const char *why = no_new_privs();
    if (why)
        return why;
    struct classic_insn bad_offset[] = {STMT(CL_LD_W_ABS, 62), STMT(CL_RET_K, SECCOMP_ACT_ALLOW)};
    struct classic_insn no_return[] = {STMT(CL_LD_W_ABS, 0)};
    struct classic_insn packet_load[] = {STMT(CL_LD_B_ABS, 0), STMT(CL_RET_A, 0)};
    struct {
        const char *what;
        struct classic_insn *p;
        unsigned short n;
        unsigned flags;
    } rows[] = {
        {"a word load at 62", bad_offset, 2, 0},
        {"no return at the end", no_return, 1, 0},
        {"a byte load", packet_load, 2, 0},
        {"flags 9", bad_offset, 2, 9},
        {"no instructions", bad_offset, 0, 0},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        struct classic_prog_desc d = {rows[i].n, rows[i].p};
        long r = usr_syscall(NR_SECCOMP, SECCOMP_OP_SET_FILTER, rows[i].flags, (long)&d, 0, 0, 0);
        if (r != -EINVAL)
            return usr_fail("%s gave %ld, not -EINVAL", rows[i].what, r);
        if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) != SECCOMP_MODE_DISABLED)
            return usr_fail("%s left a filter installed", rows[i].what);
    }
    /* Nothing was installed: getpid still runs. */
    if (usr_syscall(NR_GETPID, 0, 0, 0, 0, 0, 0) != getpid())
        return "getpid failed after the refusals";
    return NULL;
}

/* The supervisor's descriptor: a notified child closes its copy first, so that the
 * supervisor's close is the last one. */
static int listener_fd = -1;

static void notified_body(void)
{
    close(listener_fd);
    long r = usr_syscall(NR_GETPPID, 11, 22, 0, 0, 0, 0);
    usr_syscall(NR_EXIT, r == 4242 ? 0 : 1, 0, 0, 0, 0, 0);
}

static void notified_after_close_body(void)
{
    close(listener_fd);
    long r = usr_syscall(NR_GETPPID, 0, 0, 0, 0, 0, 0);
    usr_syscall(NR_EXIT, r == -ENOSYS ? 0 : 1, 0, 0, 0, 0, 0);
}

static int wait_exit(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 0x100 | status;
}

static const char *check_notify(void)
{
    const char *why = no_new_privs();
    if (why)
        return why;
    int fd = (int)attach_on_call(NR_GETPPID, SECCOMP_ACT_USER_NOTIF, SECCOMP_FLAG_NEW_LISTENER);
    if (fd < 0)
        return usr_fail("attach with a listener gave %d", fd);
    listener_fd = fd;
    if (attach_on_call(NR_GETPPID, SECCOMP_ACT_USER_NOTIF, SECCOMP_FLAG_NEW_LISTENER) != -EBUSY)
        return "a second listener was not refused with EBUSY";

    pid_t pid = fork();
    if (pid == 0)
        notified_body();
    struct seccomp_notif_req req;
    memset(&req, 0, sizeof req);
    req.flags = 1;
    if (ioctl(fd, SECCOMP_NOTIF_RECV, &req) != -1 || errno != EINVAL)
        return "a receive into a non-zero record was not refused with EINVAL";
    memset(&req, 0, sizeof req);
    if (ioctl(fd, SECCOMP_NOTIF_RECV, &req))
        return usr_fail("receive: %s", strerror(errno));
    if (req.data.nr != NR_GETPPID || req.data.args[0] != 11 || req.data.args[1] != 22 ||
        req.data.arch != SECCOMP_ARCH_PPC || req.pid != (unsigned)pid)
        return usr_fail("notification: call %d args %llu %llu pid %u (child %d)", req.data.nr,
                        req.data.args[0], req.data.args[1], req.pid, (int)pid);
    struct seccomp_notif_resp resp = {req.id + 1, 4242, 0, 0};
    if (ioctl(fd, SECCOMP_NOTIF_SEND, &resp) != -1 || errno != ENOENT)
        return "a reply to an unknown id was not refused with ENOENT";
    resp.id = req.id;
    if (ioctl(fd, SECCOMP_NOTIF_SEND, &resp))
        return usr_fail("reply: %s", strerror(errno));
    int st = wait_exit(pid);
    if (st)
        return usr_fail("the notified child ended with %#x", st);

    pid = fork();
    if (pid == 0)
        notified_after_close_body();
    /* The child is waiting once a notification can be received; then the close fails it. */
    memset(&req, 0, sizeof req);
    if (ioctl(fd, SECCOMP_NOTIF_RECV, &req))
        return usr_fail("second receive: %s", strerror(errno));
    close(fd);
    st = wait_exit(pid);
    if (st)
        return usr_fail("the child notified before the close ended with %#x", st);
    return NULL;
}

static void trace_untraced_body(void)
{
    no_new_privs();
    attach_on_call(NR_GETPID, SECCOMP_ACT_TRACE | 9, 0);
    long r = usr_syscall(NR_GETPID, 0, 0, 0, 0, 0, 0);
    usr_syscall(NR_EXIT, r == -ENOSYS ? 0 : 1, 0, 0, 0, 0, 0);
}

static void trace_traced_body(void)
{
    ptrace(PTRACE_TRACEME, 0, 0, 0);
    raise(SIGSTOP);
    no_new_privs();
    attach_on_call(NR_GETPID, SECCOMP_ACT_TRACE | 99, 0);
    long r = usr_syscall(NR_GETPID, 0x77, 0, 0, 0, 0, 0);
    usr_syscall(NR_EXIT, r == 555 ? 0 : 1, 0, 0, 0, 0, 0);
}

/* Untraced, a trace result fails the call with ENOSYS; traced with seccomp events, the
 * tracer sees the event with the filter's data, and skipping the call (number -1) leaves the
 * result it wrote. */
static const char *check_trace(void)
{
    int st;
    pid_t pid = fork();
    if (pid == 0)
        trace_untraced_body();
    if ((st = wait_exit(pid)))
        return usr_fail("untraced: the call did not fail with ENOSYS (%#x)", st);

    pid = fork();
    if (pid == 0)
        trace_traced_body();
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status) || WSTOPSIG(status) != SIGSTOP)
        return usr_fail("the tracee did not stop itself (%#x)", status);
    if (ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESECCOMP) || ptrace(PTRACE_CONT, pid, 0, 0))
        return usr_fail("options or continue: %s", strerror(errno));
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status) ||
        (status >> 8) != (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8)))
        return usr_fail("no seccomp event stop (%#x)", status);
    unsigned long msg = 0;
    if (ptrace(PTRACE_GETEVENTMSG, pid, 0, &msg) || msg != 99)
        return usr_fail("event message %lu", msg);
    if (ptrace(PTRACE_POKEUSER, pid, 0, -1L) || ptrace(PTRACE_POKEUSER, pid, 3 * 4, 555L) ||
        ptrace(PTRACE_CONT, pid, 0, 0))
        return usr_fail("skipping the call: %s", strerror(errno));
    if ((st = wait_exit(pid)))
        return usr_fail("traced: the skipped call did not return the tracer's result (%#x)", st);
    return NULL;
}

static const struct usr_check checks[] = {
    {"allow", check_allow},
    {"errno", check_errno},
    {"trap", check_trap},
    {"trap beats errno", check_trap_beats_errno},
    {"kill thread, kill process, strict", check_kills},
    {"refused programs", check_refused},
    {"user notification", check_notify},
    {"trace", check_trace},
};

int main(void)
{
    size_t n = sizeof checks / sizeof checks[0];
    int failed = usr_run_checks(checks, n, "seccomp");
    if (failed)
        printf("seccomp: %d of %d checks failed\n", failed, (int)n);
    else
        printf("seccomp: all %d checks passed\n", (int)n);
    return failed;
}
