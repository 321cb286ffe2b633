/* System calls from user space, as the raw convention sees them.
 *
 *   sysck slots   calls every number whose table slot has a handler (the list is generated
 *                 from the kernel's table at build time) with arguments that can only fail or
 *                 do nothing lasting, each in a child process of its own, and fails on every
 *                 number that answers ENOSYS: a slot that should reach its handler but does not.
 *   sysck regs    fills the registers with patterns (regs.S), makes calls down each return
 *                 path (the fast exit, an error, the slow exit, a signal delivered on the way
 *                 out, a restarted call, the child of fork, a number past the table, a switch
 *                 to a woken reader on the way out) and checks
 *                 that r0, r4-r12, CTR and XER come back cleared, r3 and CR0[SO] as the result
 *                 says, and r1, r2, r13-r31, LR and the rest of CR as they were.
 *   sysck calls   calls that answer with an error by design: the old numeric sysctl call
 *                 (149), which reads and checks its arguments, notes a name's first use in the
 *                 kernel log and fails; and sync_file_range on a pipe, which has nothing to sync.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "usrlib.h"
#include "syscall_slots.h"

long sysregs_call(long nr, const long args[6], uint32_t out[37]);

/* ---- slots ---- */

struct slot {
    unsigned nr;
    const char *name;
};

static const struct slot served[] = {
    SYSCALL_SERVED_SLOTS
};

/* Every argument -1: a bad pointer, descriptor, length, flag word and signal at once. Only
 * the futex calls and the ipc multiplexer take another operation: their unknown-operation
 * answer is ENOSYS itself. */
static void slot_args(unsigned nr, long a[6])
{
    for (int i = 0; i < 6; i++)
        a[i] = -1;
    if (nr == 221 || nr == 422)
        a[1] = 0; /* wait, on an address that is not even aligned */
    if (nr == 117)
        a[0] = 1; /* semop, on an identifier that names no set */
}

/* The result of one call made by a child of its own: 1 when it answered ENOSYS, else 0. A
 * call that blocks, ends the child or kills it is served, whatever it did. */
static int slot_gives_enosys(const struct slot *s)
{
    int p[2];
    if (pipe(p) != 0)
        return -1;
    pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        close(p[0]);
        setsid(); /* no controlling terminal for vhangup and the terminal calls */
        pid_t me = getpid();
        long a[6];
        slot_args(s->nr, a);
        long r = usr_syscall(s->nr, a[0], a[1], a[2], a[3], a[4], a[5]);
        if (usr_syscall(20, 0, 0, 0, 0, 0, 0) != me)
            usr_syscall(1, 0, 0, 0, 0, 0, 0); /* a new process made by fork, vfork or clone */
        write(p[1], &r, sizeof r);
        _exit(0);
    }
    close(p[1]);
    struct pollfd pfd = {.fd = p[0], .events = POLLIN};
    long r = 0;
    int got = 0;
    if (poll(&pfd, 1, 200) == 1)
        got = read(p[0], &r, sizeof r) == (ssize_t)sizeof r;
    close(p[0]);
    kill(child, SIGKILL);
    int st;
    waitpid(child, &st, 0);
    return got && r == -ENOSYS;
}

static const char *check_served_slots(void)
{
    static char bad[512];
    size_t used = 0;
    int n = 0;
    for (size_t i = 0; i < sizeof served / sizeof served[0]; i++) {
        int r = slot_gives_enosys(&served[i]);
        if (r < 0)
            return "fork or pipe failed";
        if (r) {
            n++;
            if (used < sizeof bad - 32)
                used += snprintf(bad + used, sizeof bad - used, " %u (%s)", served[i].nr, served[i].name);
        }
    }
    if (n)
        return usr_fail("%d served slots answer ENOSYS:%s", n, bad);
    return NULL;
}

/* The IPv6 family is not registered: such a socket cannot be made; the Unix family refuses what it
 * does not offer; and no descriptor of another kind is a socket. */
static const char *check_sockets_without_a_family(void)
{
    int pair[2];
    unsigned long words[3] = {12, 1, 0};
    const struct {
        const char *what;
        long nr, a, b, c, d, e;
        long want;
    } cases[] = {
        {"socket of family 12, stream", 326, 12, 1, 0, 0, 0, -EAFNOSUPPORT},
        {"socket(unix, datagram, protocol 2)", 326, 1, 2 | 0x80000, 2, 0, 0, -EPROTONOSUPPORT},
        {"socket with an unknown type flag", 326, 2, 1 | 0x40000, 0, 0, 0, -EINVAL},
        {"socket of family 45", 326, 45, 1, 0, 0, 0, -EAFNOSUPPORT},
        {"socket of type 11", 326, 1, 11, 0, 0, 0, -EINVAL},
        {"socketpair(unix, reliable datagram)", 333, 1, 4, 0, (long)pair, 0, -ESOCKTNOSUPPORT},
        {"socketpair into a bad array", 333, 1, 1, 0, -1, 0, -EFAULT},
        {"bind on a closed descriptor", 327, 1000, 0, 0, 0, 0, -EBADF},
        {"bind on a file", 327, 1, 0, 0, 0, 0, -ENOTSOCK},
        {"accept4 with an unknown flag", 344, 1, 0, 0, 1, 0, -EINVAL},
        {"setsockopt with a negative length", 339, 1, 1, 1, 0, -1, -EINVAL},
        {"socketcall socket", 102, 1, (long)words, 0, 0, 0, -EAFNOSUPPORT},
        {"socketcall 21", 102, 21, (long)words, 0, 0, 0, -EINVAL},
        {"socketcall with a bad argument block", 102, 1, -1, 0, 0, 0, -EFAULT},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        long r = usr_syscall(cases[i].nr, cases[i].a, cases[i].b, cases[i].c, cases[i].d, cases[i].e, 0);
        if (r != cases[i].want)
            return usr_fail("%s: %ld, not %ld", cases[i].what, r, cases[i].want);
    }
    return NULL;
}

static const struct usr_check slot_checks[] = {
    {"every served slot reaches a handler", check_served_slots},
    {"socket calls without a protocol family", check_sockets_without_a_family},
};

/* ---- registers ---- */

enum {
    OUT_R0 = 0,
    OUT_CTR = 31,
    OUT_XER = 32,
    OUT_CR = 33,
    OUT_LR = 34,
    OUT_R1_AFTER = 35,
    OUT_R1_BEFORE = 36,
    OUT_WORDS = 37,
};

#define CR0_SO 0x10000000u
#define CR_SET 0x0c0c0c0cu

static uint32_t out_gpr(const uint32_t *out, int n)
{
    return n == 0 ? out[OUT_R0] : out[n - 1];
}

static uint32_t pattern(int n)
{
    return ((0x5a00u + n) << 16) | (0x0101u * n);
}

/* What the call left against the rule, in a buffer of its own (the caller's message is
 * formatted with usr_fail around it); NULL when every register is as it must be. */
static char verdict[128];
#define VERDICT(...) (snprintf(verdict, sizeof verdict, __VA_ARGS__), (const char *)verdict)

static const char *regs_verdict(const uint32_t *out, long ret, int error)
{
    for (int n = 0; n <= 12; n++) {
        if (n == 1 || n == 2 || n == 3)
            continue;
        if (out_gpr(out, n) != 0)
            return VERDICT("r%d came back %#x", n, out_gpr(out, n));
    }
    if (out[OUT_CTR] != 0 || out[OUT_XER] != 0)
        return VERDICT("CTR %#x, XER %#x came back", out[OUT_CTR], out[OUT_XER]);
    for (int n = 13; n <= 31; n++)
        if (out_gpr(out, n) != pattern(n))
            return VERDICT("r%d changed to %#x", n, out_gpr(out, n));
    if (out_gpr(out, 2) != pattern(2))
        return VERDICT("r2 changed to %#x", out_gpr(out, 2));
    if (out[OUT_LR] != 0x1e1e1e1eu)
        return VERDICT("LR changed to %#x", out[OUT_LR]);
    if (out[OUT_R1_AFTER] != out[OUT_R1_BEFORE])
        return VERDICT("r1 changed from %#x to %#x", out[OUT_R1_BEFORE], out[OUT_R1_AFTER]);
    uint32_t cr = CR_SET | (error ? CR0_SO : 0);
    if (out[OUT_CR] != cr)
        return VERDICT("CR %#x, not %#x", out[OUT_CR], cr);
    if (out_gpr(out, 3) != (uint32_t)ret)
        return VERDICT("r3 %#x, not %#lx", out_gpr(out, 3), ret);
    return NULL;
}

static const char *probe(const char *what, long nr, const long args[6], long want, int error)
{
    uint32_t out[OUT_WORDS];
    memset(out, 0xee, sizeof out);
    sysregs_call(nr, args, out);
    const char *v = regs_verdict(out, want, error);
    return v ? usr_fail("%s: %s", what, v) : NULL;
}

static const long no_args[6];

static const char *check_fast_exit(void)
{
    return probe("getpid", 20, no_args, getpid(), 0);
}

static const char *check_error_exit(void)
{
    const long bad_fd[6] = {-1};
    return probe("close(-1)", 6, bad_fd, EBADF, 1);
}

/* times() marks its result as never an error: the slow exit. */
static const char *check_slow_exit(void)
{
    uint32_t out[OUT_WORDS];
    long r = sysregs_call(43, no_args, out);
    const char *v = regs_verdict(out, r, 0);
    return v ? usr_fail("times: %s", v) : NULL;
}

/* A call whose result is a value whatever its sign (times, time, a seek in /proc/self/mem)
 * says so for itself alone: the next call's error still goes out as an error. */
static const char *check_error_after_a_value_call(void)
{
    int mem = open("/proc/self/mem", O_RDONLY);
    if (mem < 0)
        return usr_fail("open /proc/self/mem: %s", strerror(errno));
    const struct {
        const char *what;
        long nr;
        long args[6];
    } value_calls[] = {
        {"times", 43, {0}},
        {"time", 13, {0}},
        {"a seek to an upper-half address of /proc/self/mem", 19, {mem, (long)0xc0000000u, SEEK_SET}},
    };
    const long bad_fd[6] = {-1};
    for (size_t i = 0; i < sizeof value_calls / sizeof value_calls[0]; i++) {
        uint32_t out[OUT_WORDS];
        long r = sysregs_call(value_calls[i].nr, value_calls[i].args, out);
        if (out[OUT_CR] & CR0_SO)
            return usr_fail("%s came back as the error %ld", value_calls[i].what, r);
        char what[96];
        snprintf(what, sizeof what, "close(-1) after %s", value_calls[i].what);
        const char *v = probe(what, 6, bad_fd, EBADF, 1);
        if (v)
            return v;
    }
    close(mem);
    return NULL;
}

static const char *check_beyond_the_table(void)
{
    const char *v = probe("number 436", 436, no_args, ENOSYS, 1);
    return v ? v : probe("a number without a service (17)", 17, no_args, ENOSYS, 1);
}

static volatile sig_atomic_t handled;
static void count_signal(int sig)
{
    (void)sig;
    handled++;
}

/* The signal is delivered on the way out of the call that sends it; the handler's return
 * brings back the registers the call returned with. */
static const char *check_signal_on_return(void)
{
    struct sigaction sa = {.sa_handler = count_signal};
    sigaction(SIGUSR1, &sa, NULL);
    handled = 0;
    const long args[6] = {usr_syscall(207, 0, 0, 0, 0, 0, 0), SIGUSR1};
    const char *v = probe("tkill(self)", 208, args, 0, 0);
    if (v)
        return v;
    return handled == 1 ? NULL : usr_fail("the handler ran %d times", (int)handled);
}

/* A read interrupted by a handler with SA_RESTART runs again with its arguments as they
 * were, and the final return clears as any other. */
static const char *check_restarted_call(void)
{
    int p[2];
    if (pipe(p) != 0)
        return "pipe failed";
    struct sigaction sa = {.sa_handler = count_signal, .sa_flags = SA_RESTART};
    sigaction(SIGALRM, &sa, NULL);
    handled = 0;
    pid_t writer = fork();
    if (writer == 0) {
        struct timespec t = {0, 50 * 1000 * 1000};
        nanosleep(&t, NULL);
        write(p[1], "x", 1);
        _exit(0);
    }
    struct itimerval it = {.it_value = {0, 10 * 1000}};
    setitimer(ITIMER_REAL, &it, NULL);
    char c = 0;
    const long args[6] = {p[0], (long)&c, 1};
    const char *v = probe("read(pipe)", 3, args, 1, 0);
    int st;
    waitpid(writer, &st, 0);
    close(p[0]);
    close(p[1]);
    if (v)
        return v;
    if (c != 'x')
        return usr_fail("read %#x", c);
    return handled == 1 ? NULL : usr_fail("the alarm's handler ran %d times", (int)handled);
}

/* The child of fork returns 0 through the same probe, with its own copy of the results. */
static const char *check_fork_child(void)
{
    uint32_t out[OUT_WORDS];
    long r = sysregs_call(2, no_args, out);
    if (r == 0) {
        const char *v = regs_verdict(out, 0, 0);
        if (v) {
            printf("sysck: fork's child: %s\n", v);
            fflush(stdout);
        }
        _exit(v ? 1 : 0);
    }
    const char *v = regs_verdict(out, r, 0);
    int st;
    if (waitpid((pid_t)r, &st, 0) != r)
        return "no child";
    if (v)
        return usr_fail("fork's parent: %s", v);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? NULL : "fork's child saw other registers";
}

/* A write that wakes a reader which takes the processor at once: the writer gives it up on
 * the way out of the call and comes back through the same exit. The reader answers each
 * byte, so an answer already there when the write returns shows the switch was taken. */
static const char *check_switch_on_exit(void)
{
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0)
        return "pipe failed";
    pid_t child = fork();
    if (child == 0) {
        /* Only its own ends: the parent's close of the write end is the end of file. */
        close(down[1]);
        close(up[0]);
        char c;
        while (read(down[0], &c, 1) == 1)
            if (write(up[1], &c, 1) != 1)
                break;
        _exit(0);
    }
    close(down[0]);
    close(up[1]);
    const char *v = NULL;
    int ready = 0;
    char c = 'x';
    /* The reader takes over when the writer has run a wake-up granularity (a millisecond)
     * ahead of it: the writer runs some milliseconds while the reader sleeps. */
    for (volatile unsigned spin = 0; spin < 4000000; spin++)
        ;
    for (int i = 0; i < 20 && !v && ready < 5; i++) {
        const long args[6] = {down[1], (long)&c, 1};
        v = probe("write(pipe) to a sleeping reader", 4, args, 1, 0);
        struct pollfd pf = {.fd = up[0], .events = POLLIN};
        if (poll(&pf, 1, 0) == 1)
            ready++;
        char back;
        if (!v && read(up[0], &back, 1) != 1)
            v = "no answer";
    }
    close(down[1]);
    int st;
    waitpid(child, &st, 0);
    close(up[0]);
    if (v)
        return v;
    return ready ? NULL : "the reader never ran before the write returned";
}

static const struct usr_check reg_checks[] = {
    {"registers after the fast exit", check_fast_exit},
    {"registers after an error", check_error_exit},
    {"registers after the slow exit", check_slow_exit},
    {"registers for numbers without a handler", check_beyond_the_table},
    {"an error after a call whose result is a value", check_error_after_a_value_call},
    {"registers after a signal delivered on return", check_signal_on_return},
    {"registers after a restarted call", check_restarted_call},
    {"registers in fork's child and parent", check_fork_child},
    {"registers after a switch on the way out", check_switch_on_exit},
};

/* ---- sysck calls ---- */

/* The argument record of call 149, as the C library of old passed it. */
struct sysctl_args {
    int *name;
    int nlen;
    void *oldval;
    uint32_t *oldlenp;
    void *newval;
    uint32_t newlen;
    uint32_t unused[4];
};

#define NR_SYSCTL 149
#define NR_SYNC_FILE_RANGE2 308

static long old_sysctl(struct sysctl_args *a) { return usr_syscall(NR_SYSCTL, (long)a, 0, 0, 0, 0, 0); }

/* An address no process of this size has mapped. */
#define UNMAPPED ((void *)0x7000)

static const char *check_sysctl_argument_errors(void)
{
    int name[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    uint32_t len = 8;
    char old[8];
    const struct {
        const char *what;
        struct sysctl_args a;
        long want;
    } cases[] = {
        {"an old value without its length", {name, 2, old, NULL, NULL, 0, {0}}, -EFAULT},
        {"an unreadable old length", {name, 2, old, UNMAPPED, NULL, 0, {0}}, -EFAULT},
        {"a name of 11 ints", {name, 11, NULL, NULL, NULL, 0, {0}}, -ENOTDIR},
        {"a negative name length", {name, -1, NULL, NULL, NULL, 0, {0}}, -ENOTDIR},
        /* Checked before the name is read: an unreadable name still gives ENOTDIR. */
        {"a long unreadable name", {UNMAPPED, 11, NULL, NULL, NULL, 0, {0}}, -ENOTDIR},
        {"an unreadable name", {UNMAPPED, 2, NULL, NULL, NULL, 0, {0}}, -EFAULT},
        {"a readable call", {name, 0, old, &len, NULL, 0, {0}}, -ENOSYS},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        struct sysctl_args a = cases[i].a;
        long r = old_sysctl(&a);
        if (r != cases[i].want)
            return usr_fail("%s: %ld, not %ld", cases[i].what, r, cases[i].want);
    }
    if (old_sysctl(UNMAPPED) != -EFAULT)
        return "an unreadable argument record is not EFAULT";
    return NULL;
}

static const char *check_sysctl_old_length_comes_back(void)
{
    int name[2] = {1, 1};
    char old[64];
    uint32_t len = 37;
    struct sysctl_args a = {name, 2, old, &len, NULL, 0, {0}};
    long r = old_sysctl(&a);
    if (r != -ENOSYS)
        return usr_fail("the call gave %ld, not ENOSYS", r);
    if (len != 37)
        return usr_fail("the old length came back as %u", len);
    /* The C library's own entry, where it has one, fails the same way. */
    errno = 0;
    if (syscall(NR_SYSCTL, &a) != -1 || errno != ENOSYS)
        return usr_fail("syscall(149) set errno %d", errno);
    return NULL;
}

static const char *check_sysctl_notes_a_name_once(void)
{
    /* A name nobody else uses here: its first use is noted, its second is not. */
    int name[3] = {7, 41, 9};
    const char *note = "warning: process `sysck' used the deprecated sysctl system call with 7.41.9.";
    int before = usr_kmsg_count(note);
    if (before != 0)
        return usr_fail("the log holds %d notes before the first call", before);
    for (int i = 0; i < 2; i++) {
        struct sysctl_args a = {name, 3, NULL, NULL, NULL, 0, {0}};
        if (old_sysctl(&a) != -ENOSYS)
            return "the call did not fail with ENOSYS";
    }
    int after = usr_kmsg_count(note);
    if (after != 1)
        return usr_fail("%d notes after two calls, not one", after);
    /* The kernel version query, which old C libraries make, is never noted. */
    int version[2] = {1, 4};
    char text[64];
    uint32_t len = sizeof text;
    struct sysctl_args v = {version, 2, text, &len, NULL, 0, {0}};
    if (old_sysctl(&v) != -ENOSYS)
        return "the version query did not fail with ENOSYS";
    if (usr_kmsg_count("deprecated sysctl system call with 1.4.") != 0)
        return "the version query was noted";
    return NULL;
}

static const char *check_sync_file_range_on_a_pipe(void)
{
    int fds[2];
    if (pipe(fds) != 0)
        return usr_fail("pipe: %s", strerror(errno));
    const struct {
        const char *what;
        unsigned flags;
        long long offset, nbytes;
    } cases[] = {
        {"all three flags, to the end", SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER, 0,
         0},
        {"no flags", 0, 0, 10},
        {"write only", SYNC_FILE_RANGE_WRITE, 4096, 4096},
        {"past the page cache's reach", SYNC_FILE_RANGE_WRITE, 0x100000000000ll, 10},
    };
    for (int end = 0; end < 2; end++) {
        for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
            /* Through the C library, which passes each 64-bit value as a register pair. */
            errno = 0;
            int r = sync_file_range(fds[end], cases[i].offset, cases[i].nbytes, cases[i].flags);
            if (r != -1 || errno != ESPIPE)
                return usr_fail("%s on the %s end: %d, errno %d", cases[i].what, end ? "write" : "read", r, errno);
            /* And raw: fd, flags, offset high and low, length high and low. */
            long raw = usr_syscall(NR_SYNC_FILE_RANGE2, fds[end], (long)cases[i].flags,
                                   (long)(cases[i].offset >> 32), (long)(uint32_t)cases[i].offset,
                                   (long)(cases[i].nbytes >> 32), (long)(uint32_t)cases[i].nbytes);
            if (raw != -ESPIPE)
                return usr_fail("%s on the %s end, raw: %ld", cases[i].what, end ? "write" : "read", raw);
        }
    }
    /* A regular file takes the same call: the refusal is the pipe's. */
    int fd = open("/tmp/sysck-range", O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        fd = open("/sysck-range", O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return usr_fail("no file to compare with: %s", strerror(errno));
    int r = (write(fd, "data", 4) == 4) ? sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) : -2;
    int e = errno;
    close(fd);
    if (r != 0)
        return usr_fail("a regular file: %d, errno %d", r, e);
    return NULL;
}

static const struct usr_check call_checks[] = {
    {"old sysctl call: argument errors", check_sysctl_argument_errors},
    {"old sysctl call: the old length comes back unchanged", check_sysctl_old_length_comes_back},
    {"old sysctl call: a name is noted once, the version query never", check_sysctl_notes_a_name_once},
    {"sync_file_range on a pipe", check_sync_file_range_on_a_pipe},
};

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc == 2 && strcmp(argv[1], "slots") == 0)
        return usr_run_and_report(slot_checks, sizeof slot_checks / sizeof slot_checks[0], "sysck") != 0;
    if (argc == 2 && strcmp(argv[1], "regs") == 0)
        return usr_run_and_report(reg_checks, sizeof reg_checks / sizeof reg_checks[0], "sysck") != 0;
    if (argc == 2 && strcmp(argv[1], "calls") == 0)
        return usr_run_and_report(call_checks, sizeof call_checks / sizeof call_checks[0], "sysck") != 0;
    fprintf(stderr, "usage: sysck slots|regs|calls\n");
    return 2;
}
