/* /bin/bench: the benchmarks of `make bench`. Each measures a number of repetitions with
 * the time base and prints guest instructions per repetition. Under QEMU's
 * `-icount shift=0,sleep=off` one instruction advances the virtual clock by one nanosecond,
 * so instructions = ticks * 10^9 / time-base frequency. Run as init (rdinit=/bin/bench)
 * it prints one "bench:" line per figure and a closing "bench: done" line; a figure that
 * cannot be taken on this kernel says why ("not measured") on standard error. */
#include "usrlib.h"

#include <varnu/eventpoll.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <varnu/futex.h>
#include <varnu/personality.h>
#include <varnu/gpio.h>
#include <varnu/io_uring.h>
#include <varnu/filter.h>
#include <varnu/seccomp.h>
#include <varnu/rtc.h>

static uint64_t tb_hz;
static char **bench_envp;

/* personality(2): the previous word, or -errno. */
static long set_personality(unsigned long persona)
{
    return usr_syscall(SYS_personality, (long)persona, 0, 0, 0, 0, 0);
}

static void report(const char *what, uint64_t ticks, unsigned reps)
{
    uint64_t insns = ticks * 1000000000ull / tb_hz / reps;
    dprintf(1, "bench: %s: %llu instructions\n", what, (unsigned long long)insns);
}

static inline long raw_getpid(void)
{
    register long r0 __asm__("r0") = SYS_getpid;
    register long r3 __asm__("r3");
    __asm__ volatile("sc" : "+r"(r0), "=r"(r3) : : "memory", "cr0", "r4", "r5", "r6", "r7", "r8",
                     "r9", "r10", "r11", "r12", "ctr", "xer");
    return r3;
}

static uint64_t loop_overhead(unsigned reps)
{
    uint64_t t0 = usr_timebase();
    for (unsigned i = 0; i < reps; i++)
        __asm__ volatile("" ::: "memory");
    return usr_timebase() - t0;
}

static unsigned getpid_reps = 20000, signal_reps = 2000;

/* "bench FIGURE N wait": before and after the timed passes, say so and wait for a line on
 * standard input, so that a script can switch the emulator's execution log on and off for
 * exactly those passes. */
static int trace_wait;

static void trace_mark(const char *where)
{
    char c;
    if (!trace_wait)
        return;
    dprintf(1, "bench: trace %s\n", where);
    while (read(0, &c, 1) == 1 && c != '\n')
        ;
}

static void bench_getpid(void)
{
    const unsigned reps = getpid_reps;
    if (usr_syscall(SYS_getpid, 0, 0, 0, 0, 0, 0) < 0) {
        dprintf(1, "bench: getpid round trip: no getpid system call\n");
        return;
    }
    trace_mark("start");
    uint64_t t0 = usr_timebase();
    for (unsigned i = 0; i < reps; i++)
        raw_getpid();
    uint64_t t = usr_timebase() - t0;
    trace_mark("end");
    report("getpid round trip", t - loop_overhead(reps), reps);
}

/* A dword of the host bridge's configuration space (00:00.0, its identifiers) read through
 * system call 198, the whole round trip from user space. */
static unsigned pciread_reps = 2000;

static void bench_pciconfig_read(void)
{
    const unsigned reps = pciread_reps;
    uint32_t v = 0;
    if (usr_syscall(198, 0, 0, 0, 4, (long)&v, 0) != 0) {
        dprintf(1, "bench: dword configuration read through system call 198: no function 00:00.0\n");
        return;
    }
    uint64_t t0 = usr_timebase();
    for (unsigned i = 0; i < reps; i++)
        usr_syscall(198, 0, 0, 0, 4, (long)&v, 0);
    uint64_t t = usr_timebase() - t0;
    report("dword configuration read through system call 198", t - loop_overhead(reps), reps);
}

/* The time read from the CMOS clock through /dev/rtc0 (RTC_IOC_TIME_READ), the whole round
 * trip from user space: run alone on the board tree with the clock ("bench rtcread N", see
 * scripts/bench.sh), where /dev/rtc0 is made from the class's device number in sysfs. The
 * clock's eight register reads each begin with a port write that the clock wants 1 us
 * before: those pauses are reported apart, as the driver's figure less them. */
static unsigned rtcread_reps = 200;

static void bench_rtc_read(void)
{
    const unsigned reps = rtcread_reps;
    const char *what = "RTC_IOC_TIME_READ on /dev/rtc0 through the CMOS driver";
    if ((mkdir("/sys", 0555) && errno != EEXIST) || (mount("sysfs", "/sys", "sysfs", 0, NULL) && errno != EBUSY)) {
        dprintf(1, "bench: %s: no sysfs\n", what);
        return;
    }
    char num[32] = "";
    int sfd = open("/sys/class/rtc/rtc0/dev", O_RDONLY);
    ssize_t n = sfd >= 0 ? read(sfd, num, sizeof(num) - 1) : -1;
    unsigned major = 0, minor = 0;
    if (n <= 0 || sscanf(num, "%u:%u", &major, &minor) != 2) {
        dprintf(1, "bench: %s: no clock rtc0\n", what);
        return;
    }
    close(sfd);
    if (mknod("/dev/rtc0", S_IFCHR | 0600, makedev(major, minor)) && errno != EEXIST) {
        dprintf(1, "bench: %s: mknod failed: %d\n", what, errno);
        return;
    }
    int fd = open("/dev/rtc0", O_RDONLY);
    struct rtc_time tm;
    if (fd < 0 || ioctl(fd, RTC_IOC_TIME_READ, &tm) != 0) {
        dprintf(1, "bench: %s: the clock does not read: %d\n", what, errno);
        return;
    }
    uint64_t t0 = usr_timebase();
    for (unsigned i = 0; i < reps; i++)
        ioctl(fd, RTC_IOC_TIME_READ, &tm);
    uint64_t t = usr_timebase() - t0 - loop_overhead(reps);
    close(fd);
    report(what, t, reps);
    /* Eight pauses of 1 us of the time base each. */
    uint64_t pauses = 8 * tb_hz / 1000000 * reps;
    report("RTC_IOC_TIME_READ through the CMOS driver less the clock's port pauses", t > pauses ? t - pauses : 0, reps);
}

/* A 4-byte read of the host bridge's (8000:00:00.0) sysfs "config" with pread at offset 0:
 * the file layer, the bin-file read and one dword through the user configuration accessor. */
static unsigned pcisysfs_reps = 2000;

static void bench_pci_sysfs_config_read(void)
{
    const char *path = "/sys/bus/pci/devices/8000:00:00.0/config";
    mkdir("/sys", 0555);
    mount("sysfs", "/sys", "sysfs", 0, NULL); /* already there: EBUSY, nothing to do */
    int fd = open(path, O_RDONLY);
    uint32_t v;
    if (fd < 0 || pread(fd, &v, 4, 0) != 4) {
        dprintf(2, "bench: 4-byte read of a function's sysfs config: not measured (%s: %s)\n", path,
                strerror(errno));
        if (fd >= 0)
            close(fd);
        return;
    }
    const unsigned reps = pcisysfs_reps;
    uint64_t t0 = usr_timebase();
    for (unsigned i = 0; i < reps; i++)
        (void)pread(fd, &v, 4, 0);
    uint64_t t = usr_timebase() - t0;
    close(fd);
    report("4-byte read of a function's sysfs config", t - loop_overhead(reps), reps);
}

/* Two lines set through one SET_LINE_VALUES ioctl on a handle over lines 0 and 1 of the test
 * image's loop-back chip "gpio-loopback.0" (run alone on the test image: "bench gpioset N",
 * see scripts/bench.sh), the whole round trip from user space; the values alternate, so every
 * call changes both lines. The chip's node is made from its number in sysfs. */
static unsigned gpioset_reps = 2000;

static void bench_gpio_set(void)
{
    const char *what = "two lines set through a line-handle ioctl on the loop-back chip";
    mkdir("/sys", 0555);
    mount("sysfs", "/sys", "sysfs", 0, NULL); /* already there: EBUSY, nothing to do */
    int chip = -1;
    for (int id = 0; id < 16 && chip < 0; id++) {
        char path[64], num[32] = "";
        snprintf(path, sizeof path, "/sys/bus/gpio/devices/gpiochip%d/dev", id);
        int sfd = open(path, O_RDONLY);
        if (sfd < 0)
            continue;
        ssize_t n = read(sfd, num, sizeof num - 1);
        close(sfd);
        unsigned major, minor;
        if (n <= 0 || sscanf(num, "%u:%u", &major, &minor) != 2)
            continue;
        snprintf(path, sizeof path, "/dev/gpiochip%d", id);
        if (mknod(path, S_IFCHR | 0600, makedev(major, minor)) && errno != EEXIST)
            continue;
        int fd = open(path, O_RDONLY);
        struct gpio_chip_info_arg info;
        memset(&info, 0, sizeof info);
        if (fd >= 0 && ioctl(fd, GPIO_IOC_GET_CHIP_INFO, &info) == 0 && strcmp(info.label, "gpio-loopback.0") == 0)
            chip = fd;
        else if (fd >= 0)
            close(fd);
    }
    if (chip < 0) {
        dprintf(2, "bench: %s: not measured (no chip gpio-loopback.0)\n", what);
        return;
    }
    struct gpio_handle_request_arg req;
    memset(&req, 0, sizeof req);
    req.line_offsets[0] = 0;
    req.line_offsets[1] = 1;
    req.lines = 2;
    req.flags = GPIO_HANDLE_OUTPUT;
    strcpy(req.consumer_label, "bench");
    int r = ioctl(chip, GPIO_IOC_GET_LINE_HANDLE, &req);
    close(chip);
    if (r != 0) {
        dprintf(2, "bench: %s: not measured (GET_LINE_HANDLE: %s)\n", what, strerror(errno));
        return;
    }
    struct gpio_handle_values_arg on, off;
    memset(&on, 0, sizeof on);
    memset(&off, 0, sizeof off);
    on.values[0] = on.values[1] = 1;
    const unsigned reps = gpioset_reps;
    uint64_t t0 = usr_timebase();
    for (unsigned i = 0; i < reps; i++)
        ioctl(req.fd, GPIO_IOC_SET_LINE_VALUES, (i & 1) ? &off : &on);
    uint64_t t = usr_timebase() - t0;
    close(req.fd);
    report(what, t - loop_overhead(reps), reps);
}

/* getpid under classic seccomp filters, compiled to machine code (net.core.bpf_jit_enable 1)
 * and converted for the interpreter (0): what a 32-instruction filter costs more than a
 * one-instruction one, divided by the 31 instructions more that run: classic instructions
 * compiled; internal ones converted (the data word load and the 30 additions convert to one
 * internal instruction each, and both filters end in the same return). Each filter is timed
 * in a child of its own (a filter cannot be taken off), which hands its ticks back through a
 * pipe; the switch is left at 0. */
static const char jit_switch[] = "/proc/sys/net/core/bpf_jit_enable";

static int set_jit_switch(int on)
{
    int fd = open(jit_switch, O_WRONLY);
    if (fd < 0)
        return -1;
    char c[2] = {(char)('0' + on), '\n'};
    int ok = write(fd, c, 2) == 2;
    close(fd);
    return ok ? 0 : -1;
}

static uint64_t seccomp_getpid_ticks(const struct classic_insn *prog, unsigned len, unsigned reps)
{
    int p[2];
    if (pipe(p))
        return 0;
    pid_t pid = fork();
    if (pid == 0) {
        struct classic_prog_desc d = {(unsigned short)len, (struct classic_insn *)prog};
        uint64_t t = 0;
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
            usr_syscall(SYS_seccomp, SECCOMP_OP_SET_FILTER, 0, (long)&d, 0, 0, 0) == 0) {
            raw_getpid();
            uint64_t t0 = usr_timebase();
            for (unsigned i = 0; i < reps; i++)
                raw_getpid();
            t = usr_timebase() - t0;
        }
        (void)!write(p[1], &t, sizeof t);
        _exit(0);
    }
    uint64_t t = 0;
    close(p[1]);
    if (pid < 0 || read(p[0], &t, sizeof t) != sizeof t)
        t = 0;
    close(p[0]);
    if (pid > 0)
        waitpid(pid, NULL, 0);
    return t;
}

static void bench_seccomp_filter(void)
{
    const unsigned reps = 2000, extra = 31;
    struct classic_insn one[] = {{CL_RET_K, 0, 0, SECCOMP_ACT_ALLOW}};
    struct classic_insn full[32];
    full[0] = (struct classic_insn){CL_LD_W_ABS, 0, 0, 0};  /* the call number */
    for (unsigned i = 1; i < 31; i++)
        full[i] = (struct classic_insn){(unsigned short)(i % 2 ? CL_ADD_K : CL_SUB_K), 0, 0, 1};
    full[31] = (struct classic_insn){CL_RET_K, 0, 0, SECCOMP_ACT_ALLOW};
    if ((mkdir("/proc", 0555) && errno != EEXIST) || (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY)) {
        dprintf(1, "bench: seccomp filters: /proc: %s\n", strerror(errno));
        return;
    }
    static const char *const names[2] = {
        "getpid under a 32-instruction classic seccomp filter, converted and interpreted, per internal instruction",
        "getpid under a 32-instruction classic seccomp filter, compiled, per classic instruction",
    };
    for (int on = 1; on >= 0; on--) {
        if (set_jit_switch(on)) {
            dprintf(1, "bench: seccomp filters: %s: %s\n", jit_switch, strerror(errno));
            return;
        }
        uint64_t t1 = seccomp_getpid_ticks(one, 1, reps);
        uint64_t t32 = seccomp_getpid_ticks(full, 32, reps);
        if (!t1 || t32 <= t1) {
            dprintf(1, "bench: %s: no figure (%llu, %llu ticks)\n", names[on], (unsigned long long)t1,
                    (unsigned long long)t32);
            continue;
        }
        /* Rounded up: the figure is checked against a ceiling. */
        uint64_t per = ((t32 - t1) * 1000000000ull / tb_hz + (uint64_t)reps * extra - 1) / ((uint64_t)reps * extra);
        dprintf(1, "bench: %s: %llu instructions\n", names[on], (unsigned long long)per);
    }
    (void)set_jit_switch(0);
}

static volatile unsigned handled;

static void on_usr1(int sig)
{
    (void)sig;
    handled++;
}

static void bench_signal(void)
{
    const unsigned reps = signal_reps;
    signal(SIGUSR1, on_usr1);
    /* The thread's ID comes back from set_tid_address; the clear-at-exit word it names is
     * one of ours, which nothing waits on. */
    static int tid_word;
    long tid = usr_syscall(SYS_set_tid_address, (long)&tid_word, 0, 0, 0, 0, 0);
    /* The tkill call itself is in the figure, as in any signal sent to oneself. */
    trace_mark("start");
    uint64_t t0 = usr_timebase();
    for (unsigned i = 0; i < reps; i++)
        usr_syscall(SYS_tkill, tid, SIGUSR1, 0, 0, 0, 0);
    uint64_t t = usr_timebase() - t0;
    trace_mark("end");
    if (handled != reps)
        dprintf(1, "bench: signal: %u of %u delivered\n", handled, reps);
    report("signal to handler and back", t, reps);
}

/* sig: "bench sigprocmask N": one rt_sigprocmask call, per call, in the pairs the C library
 * makes around fork (block everything keeping the old set, then put the old set back). */
static unsigned sigprocmask_reps = 2000;

static void bench_sigprocmask(void)
{
    const unsigned reps = sigprocmask_reps;
    uint32_t all[2] = {~0u, ~0u}, old[2];
    trace_mark("start");
    uint64_t t0 = usr_timebase();
    for (unsigned i = 0; i < reps; i++) {
        usr_syscall(SYS_rt_sigprocmask, SIG_BLOCK, (long)all, (long)old, 8, 0, 0);
        usr_syscall(SYS_rt_sigprocmask, SIG_SETMASK, (long)old, 0, 8, 0, 0);
    }
    uint64_t t = usr_timebase() - t0;
    trace_mark("end");
    report("rt_sigprocmask call", t, 2 * reps);
}

static inline long raw_futex_wake(volatile int *uaddr)
{
    register long r0 __asm__("r0") = SYS_futex;
    register long r3 __asm__("r3") = (long)uaddr;
    register long r4 __asm__("r4") = FUTEX_WAKE_PRIVATE;
    register long r5 __asm__("r5") = 1;
    __asm__ volatile("sc" : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5) : : "memory", "cr0", "r6", "r7",
                     "r8", "r9", "r10", "r11", "r12", "ctr", "xer");
    return r3;
}

static void bench_futex_wake(void)
{
    const unsigned reps = 20000;
    static volatile int word;
    if (raw_futex_wake(&word) != 0) {
        dprintf(1, "bench: uncontended futex wake with no waiter: the wake gave %ld\n",
                raw_futex_wake(&word));
        return;
    }
    uint64_t t0 = usr_timebase();
    for (unsigned i = 0; i < reps; i++)
        raw_futex_wake(&word);
    uint64_t t = usr_timebase() - t0;
    report("uncontended futex wake with no waiter", t - loop_overhead(reps), reps);
}

/* Two threads pass one mutex back and forth: each holds it while the other runs into its
 * lock and sleeps on the futex, then unlocks (waking the sleeper) and lets it take over. */
static pthread_mutex_t handover_lock = PTHREAD_MUTEX_INITIALIZER;
static const unsigned handover_reps = 500;

static const void *handover_holder;
static unsigned handovers;

static void handover_take(void *me)
{
    pthread_mutex_lock(&handover_lock);
    if (handover_holder != me) {
        handover_holder = me;
        handovers++;
    }
}

static void *handover_side(void *me)
{
    handover_take(me);
    for (unsigned i = 0; i < handover_reps; i++) {
        sched_yield();
        pthread_mutex_unlock(&handover_lock);
        sched_yield();
        handover_take(me);
    }
    pthread_mutex_unlock(&handover_lock);
    return NULL;
}

static void bench_mutex_handover(void)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 65536);
    pthread_t other;
    /* Both sides run first-in first-out at one real-time priority, so that a yield always
     * passes the processor to the other side (a fair-class yield may keep the caller). The
     * new thread inherits the policy. */
    struct sched_param rt = {.sched_priority = 1}, normal = {.sched_priority = 0};
    if ((errno = pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt))) {
        dprintf(1, "bench: contended pthread mutex hand-over between two threads: SCHED_FIFO: %s\n",
                strerror(errno));
        return;
    }
    uint64_t t0 = usr_timebase();
    static char side_a, side_b;
    int e = pthread_create(&other, &attr, handover_side, &side_b);
    if (e) {
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
        dprintf(1, "bench: contended pthread mutex hand-over between two threads: pthread_create: %s\n",
                strerror(e));
        return;
    }
    handover_side(&side_a);
    pthread_join(other, NULL);
    uint64_t t = usr_timebase() - t0;
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    /* Each side hands the lock over once per round: a figure from fewer would not be one. */
    if (handovers < 2 * handover_reps) {
        dprintf(1, "bench: contended pthread mutex hand-over between two threads: only %u of %u "
                   "hand-overs\n", handovers, 2 * handover_reps);
        return;
    }
    report("contended pthread mutex hand-over between two threads", t, handovers);
}

static unsigned pipe_reps = 2000;

static void bench_pipe(void)
{
    const unsigned reps = pipe_reps;
    int up[2], down[2];
    if (pipe(up) || pipe(down)) {
        dprintf(1, "bench: one-byte pipe round trip: pipe: %s\n", strerror(errno));
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        /* The child keeps only its own ends, so that closing the parent's write end is
           the end of file that lets it exit. */
        close(down[1]);
        close(up[0]);
        char c;
        while (read(down[0], &c, 1) == 1)
            if (write(up[1], &c, 1) != 1)
                break;
        _exit(0);
    }
    char c = 'x';
    /* One warm-up round trip, so that the child runs and both pipes' pages exist. */
    (void)!write(down[1], &c, 1);
    (void)!read(up[0], &c, 1);
    trace_mark("start");
    uint64_t t0 = usr_timebase();
    for (unsigned i = 0; i < reps; i++) {
        (void)!write(down[1], &c, 1);
        (void)!read(up[0], &c, 1);
    }
    uint64_t t = usr_timebase() - t0;
    trace_mark("end");
    close(down[1]);
    waitpid(pid, NULL, 0);
    close(up[0]);
    close(up[1]);
    close(down[0]);
    report("one-byte pipe round trip", t, reps);
}

/* The number of runnable tasks /proc/stat counts (procs_running), or -1. */
static long procs_running(void)
{
    static char buf[4096];
    if ((mkdir("/proc", 0555) && errno != EEXIST) || (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY))
        return -1;
    if (usr_read_text("/proc/stat", buf, sizeof buf) < 0)
        return -1;
    const char *at = strstr(buf, "procs_running ");
    return at ? atol(at + 14) : -1;
}

/* Round trips of one byte to the echoing child at the other ends of `down` and `up`, each
 * timed alone: the sum of those of less than `cutoff` ticks, their number in *kept. A round
 * trip in which another task had the processor lasts a slice of it, far beyond the cutoff,
 * and is left out, so that what is summed is the round trip's own path. */
static uint64_t pipe_round_trips(int down, int up, unsigned reps, uint64_t cutoff, unsigned *kept)
{
    char c = 'x';
    uint64_t sum = 0;
    *kept = 0;
    uint64_t t0 = usr_timebase();
    for (unsigned i = 0; i < reps; i++) {
        (void)!write(down, &c, 1);
        (void)!read(up, &c, 1);
        uint64_t t1 = usr_timebase();
        if (t1 - t0 < cutoff) {
            sum += t1 - t0;
            ++*kept;
        }
        t0 = t1;
    }
    return sum;
}

/* The one-byte pipe round trip with no other runnable task, then with 100 more on the run
 * queue: busy loops of the idle policy, which the fair class queues like any other task but
 * which take the processor only when the two ends have long been running, so that few round
 * trips are left out. The scheduler's wake-up and pick must not walk the queue: the second
 * figure at most 1.2 times the first (scripts/bench.sh prints the ratio). Two calls from main,
 * so that the busy loops' start is no part of a timed window (scripts/bench-marks.py). */
#define PIPE_RUNNABLE 100
static struct {
    int up[2], down[2];
    pid_t echo;
    long base;
    unsigned kept;
    uint64_t none;
} pipe_alone;

/* Before each timed pass, round trips enough for the two ends to settle: for the first two
 * thousand or so after the fork, this process's wake-up preempts the echoing child, which then
 * never sleeps; once their virtual run times have drawn apart, both ends sleep and are woken in
 * every round trip, as they go on doing (about 700 instructions more). */
static const unsigned pipe_settle = 6000;

static uint64_t pipe_cutoff(void)
{
    return 50000 * tb_hz / 1000000000ull; /* about 11 round trips */
}

static void bench_pipe_alone(void)
{
    pipe_alone.echo = -1;
    if (pipe(pipe_alone.up) || pipe(pipe_alone.down)) {
        dprintf(2, "bench: pipe round trip with other runnable tasks: not measured, pipe: %s\n", strerror(errno));
        return;
    }
    pipe_alone.echo = fork();
    if (pipe_alone.echo == 0) {
        close(pipe_alone.down[1]);
        close(pipe_alone.up[0]);
        char c;
        while (read(pipe_alone.down[0], &c, 1) == 1)
            if (write(pipe_alone.up[1], &c, 1) != 1)
                break;
        _exit(0);
    }
    pipe_alone.base = procs_running();
    pipe_round_trips(pipe_alone.down[1], pipe_alone.up[0], pipe_settle, pipe_cutoff(), &pipe_alone.kept);
    pipe_alone.none = pipe_round_trips(pipe_alone.down[1], pipe_alone.up[0], pipe_reps, pipe_cutoff(), &pipe_alone.kept);
}

static void bench_pipe_among_runnable(void)
{
    const unsigned reps = pipe_reps;
    pid_t spin[PIPE_RUNNABLE];
    unsigned kept = 0, spinning = 0;
    if (pipe_alone.echo < 0)
        return;
    for (; spinning < PIPE_RUNNABLE; spinning++) {
        spin[spinning] = fork();
        if (spin[spinning] == 0) {
            struct sched_param sp = {0};
            if (usr_syscall(SYS_sched_setscheduler, 0, SCHED_IDLE, (long)&sp, 0, 0, 0) != 0)
                _exit(1);
            for (;;)
                __asm__ volatile("" ::: "memory");
        }
        if (spin[spinning] < 0)
            break;
    }
    long busy = procs_running();
    uint64_t with = 0;
    if (spinning == PIPE_RUNNABLE) {
        pipe_round_trips(pipe_alone.down[1], pipe_alone.up[0], pipe_settle, pipe_cutoff(), &kept);
        with = pipe_round_trips(pipe_alone.down[1], pipe_alone.up[0], reps, pipe_cutoff(), &kept);
    }
    /* The busy loops still running at the end: none of them stopped at its policy change. */
    long after = procs_running();
    for (unsigned i = 0; i < spinning; i++)
        kill(spin[i], SIGKILL);
    for (unsigned i = 0; i < spinning; i++)
        waitpid(spin[i], NULL, 0);
    close(pipe_alone.down[1]);
    waitpid(pipe_alone.echo, NULL, 0);
    close(pipe_alone.up[0]);
    close(pipe_alone.up[1]);
    close(pipe_alone.down[0]);
    /* The loops and this process, whatever state the echoing child was in at the reading. */
    if (spinning != PIPE_RUNNABLE || pipe_alone.base < 0 || busy < PIPE_RUNNABLE + 1 || after < PIPE_RUNNABLE + 1) {
        dprintf(2, "bench: pipe round trip with other runnable tasks: not measured, %u tasks started, "
                   "procs_running %ld before, %ld and %ld with them\n", spinning, pipe_alone.base, busy, after);
        return;
    }
    if (pipe_alone.kept < reps / 2 || kept < reps / 2) {
        dprintf(2, "bench: pipe round trip with other runnable tasks: not measured, %u and %u of %u round trips "
                   "ran alone\n", pipe_alone.kept, kept, reps);
        return;
    }
    report("one-byte pipe round trip with no other runnable task", pipe_alone.none, pipe_alone.kept);
    report("one-byte pipe round trip with 100 other runnable tasks", with, kept);
}

/* The dentries the kernel holds (the first word of /proc/sys/fs/dentry-state), or -1. */
static long dentries(void)
{
    char buf[128];
    return usr_read_text("/proc/sys/fs/dentry-state", buf, sizeof buf) < 0 ? -1 : atol(buf);
}

/* Dentries of the names /tmp/many/lFROM .. /tmp/many/lTO-1: hard links, which the file system
 * keeps in the cache while they exist, 20,000 to each of /tmp/many/f0, f1, ... (within the
 * link count's limit). The number made. */
static unsigned link_dentries(unsigned from, unsigned to)
{
    char name[32], file[32];
    unsigned made = 0;
    for (unsigned i = from; i < to; i++) {
        snprintf(file, sizeof file, "/tmp/many/f%u", i / 20000);
        snprintf(name, sizeof name, "/tmp/many/l%u", i);
        if (i % 20000 == 0 || i == from) {
            int fd = open(file, O_CREAT | O_WRONLY, 0644);
            if (fd < 0)
                break;
            close(fd);
        }
        made += link(file, name) == 0;
    }
    return made;
}

static void unlink_dentries(unsigned to)
{
    char name[32];
    for (unsigned i = 0; i < to; i++) {
        snprintf(name, sizeof name, "/tmp/many/l%u", i);
        unlink(name);
        if (i % 20000 == 0) {
            snprintf(name, sizeof name, "/tmp/many/f%u", i / 20000);
            unlink(name);
        }
    }
}

static long stat_cost(const char *path, unsigned reps)
{
    struct stat st;
    if (stat(path, &st))
        return -1;
    uint64_t t0 = usr_timebase();
    for (unsigned i = 0; i < reps; i++)
        stat(path, &st);
    return (long)((usr_timebase() - t0) * 1000000000ull / tb_hz / reps);
}

/* stat of a cached name on tmpfs, /tmp/dl/file, with 100 dentries added to the cache (hard
 * links of other files in another directory) and with 100,000: the walk hashes each component
 * into the dentry cache, whose chains must not grow with it. The second figure at most 1.3
 * times the first (scripts/bench.sh prints the ratio). Two calls from main, so that making the
 * links is no part of a timed window. */
static const unsigned dcache_links = 100000, dcache_reps = 2000;
static struct {
    int ready;
    unsigned made;
    long before, mid, few;
} dcache_few;

static void bench_dcache_few(void)
{
    int fd = -1;
    if ((mkdir("/proc", 0555) && errno != EEXIST) || (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY) ||
        (mount("bench", "/tmp", "tmpfs", 0, NULL) != 0 && errno != EBUSY)) {
        dprintf(2, "bench: path lookup among many dentries: not measured, /proc or tmpfs: %s\n", strerror(errno));
        return;
    }
    /* The links on a tmpfs of their own: each takes one of the inodes a mount allows. */
    if ((mkdir("/tmp/dl", 0755) && errno != EEXIST) || (mkdir("/tmp/many", 0755) && errno != EEXIST) ||
        mount("links", "/tmp/many", "tmpfs", 0, "nr_inodes=200000") ||
        (fd = open("/tmp/dl/file", O_CREAT | O_WRONLY, 0644)) < 0 || close(fd)) {
        dprintf(2, "bench: path lookup among many dentries: not measured, the files: %s\n", strerror(errno));
        return;
    }
    dcache_few.ready = 1;
    dcache_few.before = dentries();
    dcache_few.made = link_dentries(0, 100);
    dcache_few.few = stat_cost("/tmp/dl/file", dcache_reps);
    dcache_few.mid = dentries();
}

static void bench_dcache_many(void)
{
    if (!dcache_few.ready)
        return;
    unsigned made = dcache_few.made + link_dentries(100, dcache_links);
    long many = stat_cost("/tmp/dl/file", dcache_reps);
    long after = dentries(), before = dcache_few.before, mid = dcache_few.mid, few = dcache_few.few;
    unlink_dentries(dcache_links);
    umount("/tmp/many");
    unlink("/tmp/dl/file");
    rmdir("/tmp/dl");
    rmdir("/tmp/many");
    if (made != dcache_links || before < 0 || mid - before < 100 || after - mid < (long)dcache_links - 100 ||
        few < 0 || many < 0) {
        dprintf(2, "bench: path lookup among many dentries: not measured, %u links, dentries %ld, %ld and %ld, "
                   "stat %ld and %ld\n", made, before, mid, after, few, many);
        return;
    }
    dprintf(1, "bench: path lookup of a cached name with 100 dentries added: %ld instructions\n", few);
    dprintf(1, "bench: path lookup of a cached name with 100,000 dentries added: %ld instructions\n", many);
}

/* epoll_wait on a level-triggered instance with one ready eventfd among `count` registered
 * (the others at zero): instructions per wait. The ready list holds the one item, so the wait
 * must cost the same whatever the number registered. */
#define EPOLL_MANY 10000
static int epoll_fds[EPOLL_MANY];
static long epoll_wait_among(unsigned count, unsigned reps)
{
    long ep = usr_syscall(SYS_epoll_create1, 0, 0, 0, 0, 0, 0);
    unsigned made = 0;
    long result = -1;
    if (ep < 0)
        return -1;
    for (; made < count; made++) {
        epoll_fds[made] = (int)usr_syscall(SYS_eventfd2, 0, 0, 0, 0, 0, 0);
        if (epoll_fds[made] < 0)
            break;
        struct epoll_event ev = {0x1 /* POLLIN */, 0, made};
        if (usr_syscall(SYS_epoll_ctl, ep, EPOLL_CTL_ADD, epoll_fds[made], (long)&ev, 0, 0) != 0) {
            close(epoll_fds[made]);
            break;
        }
    }
    /* The ready one in the middle of those registered. */
    uint64_t one = 1;
    struct epoll_event out[4];
    if (made == count && write(epoll_fds[count / 2], &one, sizeof one) == sizeof one &&
        usr_syscall(SYS_epoll_wait, ep, (long)out, 4, 0, 0, 0) == 1 && out[0].data == count / 2 &&
        usr_syscall(SYS_epoll_wait, ep, (long)out, 4, 0, 0, 0) == 1) {
        uint64_t t0 = usr_timebase();
        for (unsigned i = 0; i < reps; i++)
            usr_syscall(SYS_epoll_wait, ep, (long)out, 4, 0, 0, 0);
        result = (long)((usr_timebase() - t0) * 1000000000ull / tb_hz / reps);
    }
    for (unsigned i = 0; i < made; i++)
        close(epoll_fds[i]);
    close((int)ep);
    return result;
}

/* The two figures in two calls from main, so that making the 10,000 descriptors is no part of
 * a timed window. */
static long epoll_alone = -1;

static void bench_epoll_alone(void)
{
    struct rlimit lim = {EPOLL_MANY + 64, EPOLL_MANY + 64};
    if (setrlimit(RLIMIT_NOFILE, &lim)) {
        dprintf(2, "bench: epoll_wait among many: not measured, RLIMIT_NOFILE: %s\n", strerror(errno));
        return;
    }
    epoll_alone = epoll_wait_among(1, 2000);
}

static void bench_epoll_among_many(void)
{
    long many = epoll_wait_among(EPOLL_MANY, 2000);
    if (epoll_alone < 0 || many < 0) {
        dprintf(2, "bench: epoll_wait among many: not measured, the waits gave %ld and %ld\n", epoll_alone, many);
        return;
    }
    dprintf(1, "bench: epoll_wait with one ready eventfd, 1 registered: %ld instructions\n", epoll_alone);
    dprintf(1, "bench: epoll_wait with one ready eventfd among 10,000 registered: %ld instructions\n", many);
}

/* One wait on an instance that watches one readable pipe, level-triggered: every wait polls
 * the pipe again and stores its record. usr_syscall returns -errno on failure. */
static void bench_epoll_wait(void)
{
    const unsigned reps = 2000;
    int p[2];
    long ep = usr_syscall(SYS_epoll_create1, 0, 0, 0, 0, 0, 0);
    if (ep < 0 || pipe(p)) {
        dprintf(2, "bench: epoll_wait with one ready descriptor: not measured, no instance or pipe\n");
        return;
    }
    struct epoll_event ev = {0x1 /* POLLIN */, 0, 1};
    struct epoll_event out[4];
    long n = -1;
    if (write(p[1], "x", 1) == 1 && usr_syscall(SYS_epoll_ctl, ep, EPOLL_CTL_ADD, p[0], (long)&ev, 0, 0) == 0)
        n = usr_syscall(SYS_epoll_wait, ep, (long)out, 4, 0, 0, 0);
    if (n != 1) {
        dprintf(2, "bench: epoll_wait with one ready descriptor: not measured, the wait gave %ld\n", n);
    } else {
        uint64_t t0 = usr_timebase();
        for (unsigned i = 0; i < reps; i++)
            usr_syscall(SYS_epoll_wait, ep, (long)out, 4, 0, 0, 0);
        uint64_t t = usr_timebase() - t0;
        report("epoll_wait with one ready descriptor", t, reps);
    }
    close((int)ep);
    close(p[0]);
    close(p[1]);
}

/* Time-base ticks of `reps` forks of a child that exits at once, each waited for. */
static uint64_t fork_exit_wait(unsigned reps)
{
    trace_mark("start");
    uint64_t t0 = usr_timebase();
    for (unsigned i = 0; i < reps; i++) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(0);
        waitpid(pid, NULL, 0);
    }
    uint64_t t = usr_timebase() - t0;
    trace_mark("end");
    return t;
}

static unsigned fork_reps = 100;

static void bench_fork(void)
{
    const unsigned reps = fork_reps;
    report("fork + exit + wait", fork_exit_wait(reps), reps);
}

static void bench_exec(void)
{
    const unsigned reps = 50;
    uint64_t forks = 0, execs = 0;
    int failed = 0;
    /* The exec chooses the new program's layout at random, as every exec does by default: the
     * flag that keeps the figures' layout fixed is off for these children. */
    long persona = set_personality(PERSONALITY_QUERY);
    if (persona >= 0)
        (void)set_personality((unsigned long)persona & ~ADDR_NO_RANDOMIZE);
    for (unsigned i = 0; i < reps; i++) {
        uint64_t t0 = usr_timebase();
        pid_t pid = fork();
        if (pid == 0)
            _exit(0);
        waitpid(pid, NULL, 0);
        uint64_t t1 = usr_timebase();
        pid = fork();
        if (pid == 0) {
            char *argv[] = {"/bin/bench", "exit", NULL};
            execve(argv[0], argv, bench_envp);
            _exit(127);
        }
        int st;
        waitpid(pid, &st, 0);
        uint64_t t2 = usr_timebase();
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            dprintf(1, "bench: execve: the program did not run (status 0x%x)\n", st);
            failed = 1;
            break;
        }
        forks += t1 - t0;
        execs += t2 - t1;
    }
    if (persona >= 0)
        (void)set_personality((unsigned long)persona);
    if (failed)
        return;
    /* The same fork, exit and wait without the exec, taken away. */
    report("execve of a static program", execs > forks ? execs - forks : 0, reps);
}

/* ---- the console: output throughput and the one-character echo round ---- */

#define CONSOLE_BYTES 32768u
#define CONSOLE_LINE 64u

/* Output through the console device (fd 1 as init: the kernel's /dev/console), N_TTY's
 * output processing and the 16550 driver: the time from the first write to the end of the
 * drain (tcdrain: the driver's buffer and the UART's FIFO empty), per byte written. Each
 * 64-byte line ends in a newline that goes out as CR LF. */
static void bench_console_output(void)
{
    static char line[CONSOLE_LINE];
    for (unsigned i = 0; i < CONSOLE_LINE - 1; i++)
        line[i] = (char)('!' + i % 90);
    line[CONSOLE_LINE - 1] = '\n';
    struct termios mode;
    if (tcgetattr(1, &mode) != 0) {
        dprintf(2, "bench: console output: not measured, standard output is no terminal (%s)\n",
                strerror(errno));
        return;
    }
    uint64_t t0 = usr_timebase();
    for (unsigned done = 0; done < CONSOLE_BYTES; done += CONSOLE_LINE)
        if (write(1, line, CONSOLE_LINE) != CONSOLE_LINE) {
            dprintf(2, "bench: console output: not measured, a write failed (%s)\n", strerror(errno));
            return;
        }
    if (tcdrain(1) != 0) {
        dprintf(2, "bench: console output: not measured, tcdrain failed (%s)\n", strerror(errno));
        return;
    }
    uint64_t t = usr_timebase() - t0;
    dprintf(1, "\n");
    report("console output per byte", t, CONSOLE_BYTES);
}

/* The echo round of one character on ttyS0 with the UART in loopback (MCR's loop bit, set
 * through TIOCM_LOOP): raw mode with ECHO, so each character received is echoed, the echo
 * comes back in as the next received character, and so on. The reader takes one character
 * per read; the time between reads is one round: receive interrupt, flip buffer, N_TTY's
 * echo, the transmit path, and the reader's wake-up. (With a receive trigger level above one
 * byte the UART would report a lone character only after its time-out of four character
 * times, which would then be part of the round.) */
static void bench_console_echo(void)
{
    const unsigned reps = 200;
    int fd = open("/dev/ttyS0", O_RDWR | O_NOCTTY);
    if (fd < 0) {
        dprintf(2, "bench: one-character echo round: not measured, /dev/ttyS0: %s\n", strerror(errno));
        return;
    }
    struct termios saved, t;
    int loop = TIOCM_LOOP;
    if (tcgetattr(fd, &saved) != 0) {
        dprintf(2, "bench: one-character echo round: not measured, tcgetattr: %s\n", strerror(errno));
        close(fd);
        return;
    }
    t = saved;
    cfmakeraw(&t);
    t.c_lflag |= ECHO;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    const char *why = NULL;
    if (tcsetattr(fd, TCSADRAIN, &t) != 0)
        why = "tcsetattr";
    else if (ioctl(fd, TIOCMBIS, &loop) != 0)
        why = "TIOCMBIS TIOCM_LOOP";
    else if (tcflush(fd, TCIFLUSH) != 0)
        why = "tcflush";
    if (why) {
        dprintf(2, "bench: one-character echo round: not measured, %s: %s\n", why, strerror(errno));
        tcsetattr(fd, TCSANOW, &saved);
        close(fd);
        return;
    }
    char c = 'e';
    uint64_t first = 0, last = 0;
    unsigned got = 0;
    if (write(fd, &c, 1) == 1) {
        for (; got <= reps; got++) {
            if (read(fd, &c, 1) != 1 || c != 'e')
                break;
            last = usr_timebase();
            if (got == 0)
                first = last;
        }
    }
    /* Stop the round before leaving loopback: no echo, then drop what is still queued. */
    t.c_lflag &= ~(tcflag_t)ECHO;
    tcsetattr(fd, TCSANOW, &t);
    ioctl(fd, TIOCMBIC, &loop);
    tcflush(fd, TCIOFLUSH);
    tcsetattr(fd, TCSANOW, &saved);
    close(fd);
    if (got <= reps) {
        dprintf(2, "bench: one-character echo round: not measured, the round stopped after %u characters\n", got);
        return;
    }
    report("one-character echo round", last - first, reps);
}

/* One no-op entry submitted and its completion reaped with one enter call (submit 1, wait
 * for 1), the rings mapped as a program maps them. */
static void bench_uring_nop(void)
{
    const unsigned reps = 2000;
    const char *what = "io_uring nop submit and reap";
    struct uring_params p;
    memset(&p, 0, sizeof p);
    long fd = usr_syscall(425, 8, (long)&p, 0, 0, 0, 0);
    if (fd < 0) {
        dprintf(1, "bench: %s: set-up gave %ld\n", what, fd);
        return;
    }
    size_t ring_len = p.sq_layout.array + p.sq_size * 4;
    size_t sqes_len = p.sq_size * sizeof(struct uring_sqe);
    unsigned char *ring = mmap(NULL, ring_len, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd,
                               URING_OFF_SQ_RING);
    struct uring_sqe *sqes = mmap(NULL, sqes_len, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd,
                                  URING_OFF_SQES);
    if (ring == MAP_FAILED || sqes == MAP_FAILED) {
        dprintf(1, "bench: %s: mmap: %s\n", what, strerror(errno));
        close((int)fd);
        return;
    }
    volatile unsigned *sq_tail = (volatile unsigned *)(ring + p.sq_layout.tail);
    volatile unsigned *cq_head = (volatile unsigned *)(ring + p.cq_layout.head);
    volatile unsigned *cq_tail = (volatile unsigned *)(ring + p.cq_layout.tail);
    unsigned *array = (unsigned *)(ring + p.sq_layout.array);
    struct uring_cqe *cqes = (struct uring_cqe *)(ring + p.cq_layout.cqes);
    unsigned sq_mask = p.sq_size - 1, cq_mask = p.cq_size - 1, bad = 0;
    memset(sqes, 0, sizeof *sqes);
    sqes[0].opcode = URING_OP_NOP;
    uint64_t t0 = 0;
    /* Round 0 is a warm-up: it faults the ring pages in. */
    for (unsigned i = 0; i <= reps; i++) {
        if (i == 1)
            t0 = usr_timebase();
        unsigned tail = *sq_tail;
        sqes[0].user_tag = i;
        array[tail & sq_mask] = 0;
        __atomic_store_n(sq_tail, tail + 1, __ATOMIC_RELEASE);
        long n = usr_syscall(426, fd, 1, 1, URING_ENTER_GETEVENTS, 0, 0);
        unsigned head = *cq_head;
        if (n != 1 || __atomic_load_n(cq_tail, __ATOMIC_ACQUIRE) == head ||
            cqes[head & cq_mask].user_tag != i || cqes[head & cq_mask].res != 0)
            bad++;
        else
            __atomic_store_n(cq_head, head + 1, __ATOMIC_RELEASE);
    }
    uint64_t t = usr_timebase() - t0;
    munmap(ring, ring_len);
    munmap(sqes, sqes_len);
    close((int)fd);
    if (bad) {
        dprintf(1, "bench: %s: %u of %u rounds went wrong\n", what, bad, reps + 1);
        return;
    }
    report(what, t, reps);
}

/* ---- the page cache: reads and faults of a cached tmpfs file ---- */

#define CACHED_PAGES 256u
#define CACHED_BYTES (CACHED_PAGES * 4096u)

static unsigned cached_passes = 8, cached_rounds = 8;
/* A file of CACHED_PAGES pages in a tmpfs mounted on /tmp, all of them in the page cache
 * (written just now); its descriptor, or -1 after saying why on standard error. */
static int cached_file(const char *what)
{
    static char page[4096];
    if (mount("bench", "/tmp", "tmpfs", 0, NULL) != 0 && errno != EBUSY) {
        dprintf(2, "bench: %s: not measured, no tmpfs on /tmp (%s)\n", what, strerror(errno));
        return -1;
    }
    int fd = open("/tmp/cached", O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        dprintf(2, "bench: %s: not measured, /tmp/cached: %s\n", what, strerror(errno));
        return -1;
    }
    unlink("/tmp/cached");
    for (unsigned i = 0; i < CACHED_PAGES; i++) {
        memset(page, (int)(i & 0xff), sizeof page);
        if (write(fd, page, sizeof page) != (ssize_t)sizeof page) {
            dprintf(2, "bench: %s: not measured, a write failed (%s)\n", what, strerror(errno));
            close(fd);
            return -1;
        }
    }
    return fd;
}

/* read() of 4 KiB at a time from the start of the file to its end, a few passes: each read
 * finds its page cached (the lookup, the copy to user space, the position and access-time
 * updates). One untimed pass first, so the user buffer and the page tables are in place. */
static void bench_cached_read(void)
{
    const char *what = "sequential 4 KiB reads from a cached tmpfs file";
    const unsigned passes = cached_passes;
    static char buf[4096];
    int fd = cached_file(what);
    if (fd < 0)
        return;
    uint64_t t = 0;
    unsigned bad = 0;
    for (unsigned pass = 0; pass <= passes; pass++) {
        lseek(fd, 0, SEEK_SET);
        if (pass == 1)
            trace_mark("start");
        uint64_t t0 = usr_timebase();
        for (unsigned i = 0; i < CACHED_PAGES; i++)
            if (read(fd, buf, sizeof buf) != (ssize_t)sizeof buf)
                bad++;
        uint64_t t1 = usr_timebase();
        if (pass)
            t += t1 - t0;
        if ((unsigned char)buf[0] != ((CACHED_PAGES - 1) & 0xff))
            bad++;
    }
    trace_mark("end");
    close(fd);
    if (bad) {
        dprintf(1, "bench: %s: %u reads went wrong\n", what, bad);
        return;
    }
    report(what, t, passes * CACHED_PAGES);
}

/* The first touch of each page of a shared read-only mapping of the cached file: a fault
 * that finds the page in the cache (with fault-around, one fault maps its neighbours too,
 * which is part of the figure). The mapping is made and removed outside the timed loop. */
static void bench_cached_fault(void)
{
    const char *what = "page faults of a mapped cached file";
    const unsigned rounds = cached_rounds;
    int fd = cached_file(what);
    if (fd < 0)
        return;
    uint64_t t = 0;
    unsigned bad = 0;
    for (unsigned round = 0; round <= rounds; round++) {
        volatile unsigned char *m = mmap(NULL, CACHED_BYTES, PROT_READ, MAP_SHARED, fd, 0);
        if (m == MAP_FAILED) {
            dprintf(1, "bench: %s: mmap: %s\n", what, strerror(errno));
            close(fd);
            return;
        }
        if (round == 1)
            trace_mark("start");
        uint64_t t0 = usr_timebase();
        for (unsigned i = 0; i < CACHED_PAGES; i++)
            if (m[i * 4096u] != (i & 0xff))
                bad++;
        uint64_t t1 = usr_timebase();
        /* Round 0 is a warm-up: the page tables of the range come to exist. */
        if (round)
            t += t1 - t0;
        munmap((void *)m, CACHED_BYTES);
    }
    trace_mark("end");
    close(fd);
    if (bad) {
        dprintf(1, "bench: %s: %u pages read back wrong\n", what, bad);
        return;
    }
    report(what, t, rounds * CACHED_PAGES);
}

/* The first touch of each page of a private anonymous mapping: a write fault that takes a
 * zeroed page and maps it. The mapping is made and removed outside the timed loop; round 0
 * is a warm-up that leaves the page tables' pages on the allocator's lists. */
/* fsync of a tmpfs file whose data is all in memory: nothing to write, so the figure is the
 * system call, the descriptor lookup and the file system's (empty) fsync. */
static unsigned fsync_reps = 2000;
static void bench_fsync_clean(void)
{
    const char *what = "fsync of a clean tmpfs file";
    int fd = cached_file(what);
    if (fd < 0)
        return;
    unsigned bad = fsync(fd) != 0;
    uint64_t t0 = usr_timebase();
    for (unsigned i = 0; i < fsync_reps; i++)
        if (fsync(fd) != 0)
            bad++;
    uint64_t t = usr_timebase() - t0;
    close(fd);
    if (bad) {
        dprintf(1, "bench: %s: %u calls failed (%s)\n", what, bad, strerror(errno));
        return;
    }
    report(what, t - loop_overhead(fsync_reps), fsync_reps);
}

static unsigned anon_rounds = 8;
static void bench_anon_fault(void)
{
    const char *what = "anonymous page fault on first touch";
    const unsigned rounds = anon_rounds;
    uint64_t t = 0;
    unsigned bad = 0;
    for (unsigned round = 0; round <= rounds; round++) {
        volatile unsigned char *m = mmap(NULL, CACHED_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            dprintf(1, "bench: %s: mmap: %s\n", what, strerror(errno));
            return;
        }
        if (round == 1)
            trace_mark("start");
        uint64_t t0 = usr_timebase();
        for (unsigned i = 0; i < CACHED_PAGES; i++)
            m[i * 4096u + (i & 0xfffu)] = (unsigned char)(i | 1);
        uint64_t t1 = usr_timebase();
        if (round)
            t += t1 - t0;
        /* A fresh page reads as zero around the byte written. */
        for (unsigned i = 0; i < CACHED_PAGES; i++)
            if (m[i * 4096u + ((i + 1) & 0xfffu)] != 0)
                bad++;
        munmap((void *)m, CACHED_BYTES);
    }
    trace_mark("end");
    if (bad) {
        dprintf(1, "bench: %s: %u pages were not zero\n", what, bad);
        return;
    }
    report(what, t, rounds * CACHED_PAGES);
}

/* Instructions per first-touch anonymous fault over `rounds` mappings of CACHED_PAGES pages
 * (0 when a mapping fails). */
static uint64_t anon_fault_insns(unsigned rounds)
{
    uint64_t t = 0;
    for (unsigned round = 0; round <= rounds; round++) {
        volatile unsigned char *m = mmap(NULL, CACHED_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            return 0;
        uint64_t t0 = usr_timebase();
        for (unsigned i = 0; i < CACHED_PAGES; i++)
            m[i * 4096u] = (unsigned char)(i | 1);
        uint64_t t1 = usr_timebase();
        if (round)
            t += t1 - t0;
        munmap((void *)m, CACHED_BYTES);
    }
    return t * 1000000000ull / tb_hz / (rounds * CACHED_PAGES);
}

static int write_text(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, text, strlen(text));
    close(fd);
    return n == (ssize_t)strlen(text) ? 0 : -1;
}

/* 4096 fresh anonymous pages faulted in the root group, then in a memory cgroup two levels
 * down: what the charge to the group and its parent adds per page. */
static void bench_memcg_anon_fault(void)
{
    const char *what = "anonymous page fault in a nested memory cgroup over the root";
    const unsigned rounds = 4096 / CACHED_PAGES;
    if ((mkdir("/cgbench", 0755) && errno != EEXIST) || mount("none", "/cgbench", "cgroup2", 0, NULL)) {
        dprintf(1, "bench: %s: cgroup2 mount: %s\n", what, strerror(errno));
        return;
    }
    uint64_t root = anon_fault_insns(rounds);
    if (write_text("/cgbench/cgroup.subtree_control", "+memory") || mkdir("/cgbench/a", 0755) ||
        write_text("/cgbench/a/cgroup.subtree_control", "+memory") || mkdir("/cgbench/a/b", 0755) ||
        write_text("/cgbench/a/b/cgroup.procs", "0")) {
        dprintf(1, "bench: %s: group set-up: %s\n", what, strerror(errno));
        return;
    }
    trace_mark("start");
    uint64_t nested = anon_fault_insns(rounds);
    trace_mark("end");
    (void)write_text("/cgbench/cgroup.procs", "0");
    if (!root || !nested) {
        dprintf(1, "bench: %s: mmap failed\n", what);
        return;
    }
    dprintf(1, "bench: anonymous page fault in the root memory cgroup %llu, nested %llu\n",
            (unsigned long long)root, (unsigned long long)nested);
    dprintf(1, "bench: %s: %llu instructions\n", what, (unsigned long long)(nested > root ? nested - root : 0));
}

/* The same fork, exit and wait by a process in a group with the memory and pids controllers
 * (on the cgroup2 mount the page-fault figure made): the child is charged and counted there. */
static void bench_memcg_fork(void)
{
    const char *what = "fork + exit + wait in a memory and pids cgroup";
    const unsigned reps = 100;
    if ((mkdir("/cgbench/fk", 0755) && errno != EEXIST) ||
        write_text("/cgbench/cgroup.subtree_control", "+memory +pids") ||
        write_text("/cgbench/fk/pids.max", "1000") || write_text("/cgbench/fk/cgroup.procs", "0")) {
        dprintf(1, "bench: %s: group set-up: %s\n", what, strerror(errno));
        return;
    }
    uint64_t t = fork_exit_wait(reps);
    (void)write_text("/cgbench/cgroup.procs", "0");
    report(what, t, reps);
}

/* One semaphore operation that never waits, through the C library (the multiplexed ipc
 * call on this machine): +1 and -1 in turn on a private set. */
static unsigned semop_reps = 10000, msg_reps = 5000;
static void bench_semop(void)
{
    const char *what = "uncontended semop";
    const unsigned reps = semop_reps;
    int id = semget(IPC_PRIVATE, 1, 0600);
    if (id < 0) {
        dprintf(1, "bench: %s: semget: %s\n", what, strerror(errno));
        return;
    }
    struct sembuf up = {0, 1, 0}, down = {0, -1, 0};
    trace_mark("start");
    uint64_t t0 = usr_timebase();
    for (unsigned i = 0; i < reps; i += 2) {
        semop(id, &up, 1);
        semop(id, &down, 1);
    }
    uint64_t t = usr_timebase() - t0;
    trace_mark("end");
    int left = semctl(id, 0, GETVAL);
    semctl(id, 0, IPC_RMID);
    if (left != 0) {
        dprintf(1, "bench: %s: the value ended at %d\n", what, left);
        return;
    }
    report(what, t - loop_overhead(reps), reps);
}

/* A 64-byte message sent and received by one process on a private queue. */
static void bench_msg(void)
{
    const char *what = "msgsnd + msgrcv of a 64-byte message";
    const unsigned reps = msg_reps;
    int id = msgget(IPC_PRIVATE, 0600);
    if (id < 0) {
        dprintf(1, "bench: %s: msgget: %s\n", what, strerror(errno));
        return;
    }
    struct {
        long type;
        char text[64];
    } m = {1, "sixty-four bytes of message text"}, back;
    unsigned bad = 0;
    trace_mark("start");
    uint64_t t0 = usr_timebase();
    for (unsigned i = 0; i < reps; i++) {
        if (msgsnd(id, &m, sizeof m.text, IPC_NOWAIT) || msgrcv(id, &back, sizeof back.text, 0, IPC_NOWAIT) != 64)
            bad++;
    }
    uint64_t t = usr_timebase() - t0;
    trace_mark("end");
    msgctl(id, IPC_RMID, NULL);
    if (bad) {
        dprintf(1, "bench: %s: %u of %u round trips failed\n", what, bad, reps);
        return;
    }
    report(what, t - loop_overhead(reps), reps);
}

/* A 64-byte datagram each way between two processes over a Unix-domain pair: the child
 * echoes what it receives. The figure is per datagram: one send, one receive and the switch
 * to the other process. */
static void bench_unix_dgram(void)
{
    const char *what = "64-byte Unix datagram between two processes";
    const unsigned reps = pipe_reps;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv)) {
        dprintf(1, "bench: %s: socketpair: %s\n", what, strerror(errno));
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        char buf[64];
        while (recv(sv[1], buf, sizeof buf, 0) == 64)
            if (send(sv[1], buf, 64, 0) != 64)
                break;
        _exit(0);
    }
    close(sv[1]);
    char buf[64] = "sixty-four bytes of datagram", back[64];
    unsigned bad = 0;
    /* One warm-up round, so that the child runs and both queues have seen a buffer. */
    if (send(sv[0], buf, 64, 0) != 64 || recv(sv[0], back, 64, 0) != 64)
        bad++;
    trace_mark("start");
    uint64_t t0 = usr_timebase();
    for (unsigned i = 0; i < reps; i++)
        if (send(sv[0], buf, 64, 0) != 64 || recv(sv[0], back, 64, 0) != 64)
            bad++;
    uint64_t t = usr_timebase() - t0;
    trace_mark("end");
    /* A datagram has no end of file: a short one ends the child's loop. */
    (void)!send(sv[0], buf, 1, 0);
    close(sv[0]);
    waitpid(pid, NULL, 0);
    if (bad) {
        dprintf(1, "bench: %s: %u of %u round trips failed\n", what, bad, reps + 1);
        return;
    }
    report(what, t, 2 * reps);
}

/* One 64-byte UDP datagram sent with sendto and taken with recvfrom over lo (127.0.0.1, or
 * ::1 for AF_INET6), to a process that sends it straight back; the figure is per one-way
 * datagram. */
static void bench_udp_lo(int family)
{
    const char *what = family == AF_INET6 ? "64-byte UDP datagram sendto + recvfrom over ::1 between two processes"
                                          : "64-byte UDP datagram sendto + recvfrom over lo between two processes";
    const unsigned reps = pipe_reps;
    if (usr_lo_up()) {
        dprintf(1, "bench: %s: lo up: %s\n", what, strerror(errno));
        return;
    }
    struct sockaddr_storage a, b;
    memset(&a, 0, sizeof a);
    socklen_t alen;
    if (family == AF_INET6) {
        struct sockaddr_in6 *a6 = (struct sockaddr_in6 *)&a;
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_loopback;
        alen = sizeof *a6;
    } else {
        struct sockaddr_in *a4 = (struct sockaddr_in *)&a;
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(0x7f000001);
        alen = sizeof *a4;
    }
    b = a;
    int sa = socket(family, SOCK_DGRAM, 0), sb = socket(family, SOCK_DGRAM, 0);
    socklen_t la = alen, lb = alen;
    if (sa < 0 || sb < 0 || bind(sa, (struct sockaddr *)&a, alen) || bind(sb, (struct sockaddr *)&b, alen) ||
        getsockname(sa, (struct sockaddr *)&a, &la) || getsockname(sb, (struct sockaddr *)&b, &lb)) {
        dprintf(1, "bench: %s: sockets: %s\n", what, strerror(errno));
        return;
    }
    /* A datagram lost for good ends the figure instead of the benchmark run. */
    struct timeval limit = {2, 0};
    (void)setsockopt(sa, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    pid_t pid = fork();
    if (pid == 0) {
        char buf[64];
        struct sockaddr_storage from;
        socklen_t fl = sizeof from;
        while (recvfrom(sb, buf, sizeof buf, 0, (struct sockaddr *)&from, &fl) == 64)
            if (sendto(sb, buf, 64, 0, (struct sockaddr *)&from, fl) != 64)
                break;
        _exit(0);
    }
    char buf[64] = "sixty-four bytes of datagram", back[64];
    struct sockaddr_storage from;
    socklen_t fl = sizeof from;
    unsigned bad = 0;
    if (sendto(sa, buf, 64, 0, (struct sockaddr *)&b, alen) != 64 ||
        recvfrom(sa, back, 64, 0, (struct sockaddr *)&from, &fl) != 64)
        bad++;
    trace_mark("start");
    uint64_t t0 = usr_timebase();
    for (unsigned i = 0; i < reps; i++) {
        fl = sizeof from;
        if (sendto(sa, buf, 64, 0, (struct sockaddr *)&b, alen) != 64 ||
            recvfrom(sa, back, 64, 0, (struct sockaddr *)&from, &fl) != 64)
            bad++;
    }
    uint64_t t = usr_timebase() - t0;
    trace_mark("end");
    (void)!sendto(sa, buf, 1, 0, (struct sockaddr *)&b, alen);
    close(sa);
    waitpid(pid, NULL, 0);
    close(sb);
    if (bad) {
        dprintf(1, "bench: %s: %u of %u round trips failed\n", what, bad, reps + 1);
        return;
    }
    report(what, t, 2 * reps);
}

/* A TCP listener on 127.0.0.1 at a port of the system's choosing, its address in *a. */
static int tcp_listener(const char *what, struct sockaddr_in *a)
{
    socklen_t la = sizeof *a;
    memset(a, 0, sizeof *a);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(0x7f000001);
    int l = socket(AF_INET, SOCK_STREAM, 0);
    if (l < 0 || bind(l, (struct sockaddr *)a, sizeof *a) || listen(l, 16) ||
        getsockname(l, (struct sockaddr *)a, &la)) {
        dprintf(1, "bench: %s: listener: %s\n", what, strerror(errno));
        if (l >= 0)
            close(l);
        return -1;
    }
    return l;
}

/* A connection's reads give up after two seconds, so that a lost segment ends the figure
 * instead of the benchmark run. */
static void tcp_read_limit(int fd)
{
    struct timeval limit = {2, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

static unsigned tcp_stream_mib = 1;

/* 1 MiB written in 64 KiB writes over lo to a process that reads it all and answers one
 * byte at the end of the stream; the figure is the whole transfer, from the first write to
 * that answer. */
static void bench_tcp_stream(void)
{
    const char *what = "1 MiB over lo in 64 KiB writes between two processes";
    static char chunk[65536];
    struct sockaddr_in a;
    if (usr_lo_up()) {
        dprintf(1, "bench: %s: lo up: %s\n", what, strerror(errno));
        return;
    }
    int l = tcp_listener(what, &a);
    if (l < 0)
        return;
    pid_t pid = fork();
    if (pid == 0) {
        int c = accept(l, NULL, NULL);
        if (c < 0)
            _exit(1);
        tcp_read_limit(c);
        unsigned long long got = 0;
        ssize_t r;
        while ((r = read(c, chunk, sizeof chunk)) > 0)
            got += (unsigned long long)r;
        char answer = got == (unsigned long long)tcp_stream_mib << 20 ? 'y' : 'n';
        (void)!write(c, &answer, 1);
        close(c);
        _exit(0);
    }
    close(l);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0 || connect(s, (struct sockaddr *)&a, sizeof a)) {
        dprintf(1, "bench: %s: connect: %s\n", what, strerror(errno));
        if (s >= 0)
            close(s);
        kill(pid, SIGKILL);
        waitpid(pid, NULL, 0);
        return;
    }
    tcp_read_limit(s);
    memset(chunk, 'v', sizeof chunk);
    unsigned bad = 0;
    char answer = 0;
    trace_mark("start");
    uint64_t t0 = usr_timebase();
    for (unsigned i = 0; i < tcp_stream_mib * 16; i++)
        if (write(s, chunk, sizeof chunk) != (ssize_t)sizeof chunk)
            bad++;
    if (shutdown(s, SHUT_WR) || read(s, &answer, 1) != 1 || answer != 'y')
        bad++;
    uint64_t t = usr_timebase() - t0;
    trace_mark("end");
    close(s);
    waitpid(pid, NULL, 0);
    if (bad) {
        dprintf(1, "bench: %s: the stream did not arrive whole\n", what);
        return;
    }
    report(what, t, 1);
}

static unsigned tcp_connect_reps = 200;

/* A connection opened to a listener over lo, one byte each way, and closed on both sides:
 * the client's socket, connect, write, read and close against the server's accept, read,
 * write and close. */
static void bench_tcp_connect(void)
{
    const char *what = "connect + accept + a one-byte exchange + close on both sides over lo";
    const unsigned reps = tcp_connect_reps;
    struct sockaddr_in a;
    if (usr_lo_up()) {
        dprintf(1, "bench: %s: lo up: %s\n", what, strerror(errno));
        return;
    }
    int l = tcp_listener(what, &a);
    if (l < 0)
        return;
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) {
            int c = accept(l, NULL, NULL);
            char b;
            if (c < 0)
                _exit(1);
            tcp_read_limit(c);
            if (read(c, &b, 1) != 1 || b == 'q' || write(c, &b, 1) != 1)
                _exit(0);
            close(c);
        }
    }
    close(l);
    unsigned bad = 0;
    trace_mark("start");
    uint64_t t0 = usr_timebase();
    for (unsigned i = 0; i < reps; i++) {
        char b = 'c';
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) {
            bad++;
            continue;
        }
        tcp_read_limit(s);
        if (connect(s, (struct sockaddr *)&a, sizeof a) || write(s, &b, 1) != 1 || read(s, &b, 1) != 1)
            bad++;
        close(s);
    }
    uint64_t t = usr_timebase() - t0;
    trace_mark("end");
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s >= 0 && connect(s, (struct sockaddr *)&a, sizeof a) == 0)
        (void)!write(s, "q", 1);
    if (s >= 0)
        close(s);
    waitpid(pid, NULL, 0);
    if (bad) {
        dprintf(1, "bench: %s: %u of %u connections failed\n", what, bad, reps);
        return;
    }
    report(what, t, reps);
}

int main(int argc, char **argv, char **envp)
{
    if (argc > 1 && strcmp(argv[1], "exit") == 0)
        return 0;
    /* The figures run with a fixed layout: without randomisation, where the stack, the heap and
     * the mappings land is the same on every kernel, so that a figure moves with the kernel's
     * code, not with the random state a boot happens to reach. The program starts once more with
     * the personality flag, which its children keep. */
    long persona = set_personality(PERSONALITY_QUERY);
    if (persona >= 0 && !(persona & ADDR_NO_RANDOMIZE)) {
        long err = set_personality((unsigned long)persona | ADDR_NO_RANDOMIZE);
        if (err >= 0) {
            execve("/bin/bench", argv, envp);
            err = -errno;
        }
        dprintf(2, "bench: could not start again without address randomisation: %s\n", strerror((int)-err));
    }
    bench_envp = envp;
    uint64_t (*tbfreq)(void) = (uint64_t(*)(void))usr_vdso_sym("__kernel_get_tbfreq");
    tb_hz = tbfreq ? tbfreq() : 0;
    if (!tb_hz) {
        dprintf(1, "bench: no time-base frequency from the vDSO\n");
        return 1;
    }
    dprintf(1, "bench: time base %llu Hz\n", (unsigned long long)tb_hz);
    /* "bench getpid N [wait]", "bench signal N [wait]", "bench pipe N [wait]", "bench read N [wait]",
     * "bench semop N [wait]", "bench msg N [wait]", "bench udp N [wait]", "bench udp6 N [wait]", "bench tcp N [wait]" (N
     * MiB), "bench tcpconn N [wait]", "bench pciread N [wait]", "bench rtcread N [wait]" (the CMOS clock's board tree), "bench gpioset N [wait]" (the test image), "bench fault N [wait]", "bench fsync N [wait]" (N passes
     * over the cached file), "bench piperunnable N" (N round trips with none and with 100 other
     * runnable tasks), "bench epollmany 1", "bench dcache 1", "bench execve 1" or "bench anon N [wait]" (N rounds of anonymous faults):
     * that one figure with N repetitions, for an execution trace of the emulator that shows
     * where the instructions go. */
    if (argc > 2) {
        unsigned n = (unsigned)atoi(argv[2]);
        trace_wait = argc > 3 && strcmp(argv[3], "wait") == 0;
        if (strcmp(argv[1], "getpid") == 0 && n) {
            getpid_reps = n;
            bench_getpid();
        } else if (strcmp(argv[1], "signal") == 0 && n) {
            signal_reps = n;
            bench_signal();
        } else if (strcmp(argv[1], "sigprocmask") == 0 && n) { /* sig */
            sigprocmask_reps = n;
            bench_sigprocmask();
        } else if (strcmp(argv[1], "pipe") == 0 && n) {
            pipe_reps = n;
            bench_pipe();
        } else if (strcmp(argv[1], "read") == 0 && n) {
            cached_passes = n;
            bench_cached_read();
        } else if (strcmp(argv[1], "fault") == 0 && n) {
            cached_rounds = n;
            bench_cached_fault();
        } else if (strcmp(argv[1], "fsync") == 0 && n) {
            fsync_reps = n;
            bench_fsync_clean();
        } else if (strcmp(argv[1], "anon") == 0 && n) {
            anon_rounds = n;
            bench_anon_fault();
        } else if (strcmp(argv[1], "semop") == 0 && n) {
            semop_reps = n;
            bench_semop();
        } else if (strcmp(argv[1], "msg") == 0 && n) {
            msg_reps = n;
            bench_msg();
        } else if (strcmp(argv[1], "udp") == 0 && n) {
            pipe_reps = n;
            bench_udp_lo(AF_INET);
        } else if (strcmp(argv[1], "udp6") == 0 && n) {
            pipe_reps = n;
            bench_udp_lo(AF_INET6);
        } else if (strcmp(argv[1], "tcp") == 0 && n) {
            tcp_stream_mib = n;
            bench_tcp_stream();
        } else if (strcmp(argv[1], "tcpconn") == 0 && n) {
            tcp_connect_reps = n;
            bench_tcp_connect();
        } else if (strcmp(argv[1], "pciread") == 0 && n) {
            pciread_reps = n;
            bench_pciconfig_read();
        } else if (strcmp(argv[1], "rtcread") == 0 && n) {
            rtcread_reps = n;
            bench_rtc_read();
        } else if (strcmp(argv[1], "gpioset") == 0 && n) {
            gpioset_reps = n;
            bench_gpio_set();
        } else if (strcmp(argv[1], "memcg") == 0) {
            /* "bench memcg 1 [wait]": the nested memory cgroup's share of an anonymous fault
             * (with "wait", the trace marks go around the nested group's faults). */
            bench_memcg_anon_fault();
        } else if (strcmp(argv[1], "pcisysfs") == 0 && n) {
            pcisysfs_reps = n;
            bench_pci_sysfs_config_read();
        } else if (strcmp(argv[1], "epoll") == 0 && n) {
            bench_epoll_wait();
        } else if (strcmp(argv[1], "epollmany") == 0 && n) {
            bench_epoll_alone();
            bench_epoll_among_many();
        } else if (strcmp(argv[1], "dcache") == 0 && n) {
            bench_dcache_few();
            bench_dcache_many();
        } else if (strcmp(argv[1], "piperunnable") == 0 && n) {
            pipe_reps = n;
            bench_pipe_alone();
            bench_pipe_among_runnable();
        } else if (strcmp(argv[1], "fork") == 0 && n) {
            /* "bench fork N [wait]": N rounds of fork, exit and wait. */
            fork_reps = n;
            bench_fork();
        } else if (strcmp(argv[1], "execve") == 0 && n) {
            /* "bench execve 1": the execve figure alone. */
            bench_exec();
        } else {
            dprintf(1, "bench: unknown figure %s\n", argv[1]);
            return 1;
        }
        dprintf(1, "bench: done\n");
        return 0;
    }
    bench_getpid();
    bench_signal();
    bench_futex_wake();
    bench_mutex_handover();
    bench_pipe();
    bench_unix_dgram();
    bench_udp_lo(AF_INET);
    bench_udp_lo(AF_INET6);
    bench_tcp_stream();
    bench_tcp_connect();
    bench_epoll_wait();
    bench_fork();
    bench_exec();
    /* Before the console figures: the echo round leaves a character on the line. */
    bench_uring_nop();
    bench_semop();
    bench_msg();
    bench_cached_read();
    bench_cached_fault();
    bench_fsync_clean();
    bench_anon_fault();
    bench_memcg_anon_fault();
    bench_memcg_fork();
    bench_console_output();
    bench_console_echo();
    bench_seccomp_filter();
    bench_pciconfig_read();
    bench_pci_sysfs_config_read();
    /* Last, so that the figures above run with the tables and caches they always had: the
     * costs against the number of others. */
    bench_epoll_alone();
    bench_epoll_among_many();
    bench_pipe_alone();
    bench_pipe_among_runnable();
    bench_dcache_few();
    bench_dcache_many();
    dprintf(1, "bench: done\n");
    return 0;
}
