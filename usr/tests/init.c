/* The system check program, /sbin/checks in the test initramfs (booted as the first
 * program with "rdinit=/sbin/checks"; the archive's own /init is the toolbox's init).
 *
 * As PID 1 it runs a table of checks, each in a child process of its own, prints a line for
 * each failure and one result line, and exits with the number of failed checks (so the
 * kernel's "Attempted to kill init!" line carries it). Run with a mode word as its first
 * argument it is instead the helper program that the checks execute. */
#include "usrlib.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/personality.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define CHECKS_PATH "/sbin/checks"  /* where the archive holds this program: it executes itself */
#define USER_LAST 0xbfffffffu  /* the last byte user space may address */
#define USER_END 0xc0000000u
#define HWCAP_SPE 0x00800000u
#define ARG_MAX_STRING 131072  /* one argument string, its NUL included */
#define FUTEX_WAIT_PRIVATE 128
#define FUTEX_WAKE_PRIVATE 129

static int init_argc;
static char **init_argv;
static char **init_envp;

/* Runs argv in a child and returns its wait status, or -errno when exec failed (the child
 * reports the errno as its exit status, offset by 100). */
static int run_program(char *const argv[], char *const envp[])
{
    pid_t pid = fork();
    if (pid < 0)
        return -errno;
    if (pid == 0) {
        execve(argv[0], argv, envp);
        _exit(100 + errno);
    }
    int status;
    if (waitpid(pid, &status, 0) != pid)
        return -errno;
    if (WIFEXITED(status) && WEXITSTATUS(status) >= 100)
        return -(WEXITSTATUS(status) - 100);
    return status;
}

/* ---- process start: argv, envp and the auxiliary vector ---- */

static const char *check_start_layout(void)
{
    if (init_argc < 1 || strcmp(init_argv[0], CHECKS_PATH) != 0)
        return usr_fail("argv[0] is \"%s\", not " CHECKS_PATH, init_argc ? init_argv[0] : "(none)");
    int have_home = 0, have_term = 0;
    for (char **e = init_envp; *e; e++) {
        have_home |= strcmp(*e, "HOME=/") == 0;
        have_term |= strcmp(*e, "TERM=varnu") == 0;
    }
    if (!have_home || !have_term)
        return "the environment lacks HOME=/ or TERM=varnu";
    /* The vector's order and fixed values as the loader writes them. */
    static const uint32_t order[] = {
        AT_IGNOREPPC, AT_IGNOREPPC, AT_DCACHEBSIZE, AT_ICACHEBSIZE, AT_UCACHEBSIZE,
        AT_SYSINFO_EHDR, AT_HWCAP, AT_PAGESZ, AT_CLKTCK, AT_PHDR, AT_PHENT, AT_PHNUM,
        AT_BASE, AT_FLAGS, AT_ENTRY, AT_UID, AT_EUID, AT_GID, AT_EGID, AT_SECURE, AT_RANDOM,
        AT_HWCAP2, AT_EXECFN,
    };
    const uint32_t *a = usr_auxv();
    for (size_t i = 0; i < sizeof order / sizeof order[0]; i++)
        if (a[2 * i] != order[i])
            return usr_fail("auxv entry %zu has type %u, expected %u", i, a[2 * i], order[i]);
    const uint32_t *rest = a + 2 * (sizeof order / sizeof order[0]);
    while (rest[0] == AT_PLATFORM || rest[0] == AT_BASE_PLATFORM || rest[0] == AT_EXECFD)
        rest += 2;
    if (rest[0] != AT_NULL)
        return usr_fail("auxv has type %u where AT_NULL should end it", rest[0]);
    if (usr_aux(AT_IGNOREPPC, 0) != AT_IGNOREPPC)
        return "AT_IGNOREPPC does not carry its own number";
    if (usr_aux(AT_DCACHEBSIZE, 0) != 32 || usr_aux(AT_ICACHEBSIZE, 0) != 32)
        return usr_fail("cache block sizes %u/%u, not 32/32", usr_aux(AT_DCACHEBSIZE, 0),
                        usr_aux(AT_ICACHEBSIZE, 0));
    if (!(usr_aux(AT_HWCAP, 0) & HWCAP_SPE))
        return usr_fail("AT_HWCAP 0x%08x lacks the SPE bit", usr_aux(AT_HWCAP, 0));
    if (usr_aux(AT_PAGESZ, 0) != 4096 || usr_aux(AT_CLKTCK, 0) != 100)
        return "AT_PAGESZ or AT_CLKTCK is wrong";
    if (usr_aux(AT_PHENT, 0) != sizeof(Elf32_Phdr) || usr_aux(AT_BASE, 1) != 0 ||
        usr_aux(AT_FLAGS, 1) != 0 || usr_aux(AT_SECURE, 1) != 0)
        return "AT_PHENT, AT_BASE, AT_FLAGS or AT_SECURE is wrong";
    extern char _start[];
    if (usr_aux(AT_ENTRY, 0) != (uint32_t)(uintptr_t)_start)
        return usr_fail("AT_ENTRY 0x%x is not _start %p", usr_aux(AT_ENTRY, 0), (void *)_start);
    const Elf32_Phdr *ph = (const Elf32_Phdr *)(uintptr_t)usr_aux(AT_PHDR, 0);
    int has_load = 0;
    for (uint32_t i = 0; ph && i < usr_aux(AT_PHNUM, 0); i++)
        has_load |= ph[i].p_type == PT_LOAD;
    if (!has_load)
        return "AT_PHDR/AT_PHNUM do not show this program's headers";
    if (usr_aux(AT_UID, 1) || usr_aux(AT_EUID, 1) || usr_aux(AT_GID, 1) || usr_aux(AT_EGID, 1))
        return "init does not run with user and group 0";
    const char *execfn = (const char *)(uintptr_t)usr_aux(AT_EXECFN, 0);
    if (!execfn || strcmp(execfn, CHECKS_PATH) != 0)
        return "AT_EXECFN is not \"" CHECKS_PATH "\"";
    const char *platform = (const char *)(uintptr_t)usr_aux(AT_PLATFORM, 0);
    if (!platform || strcmp(platform, "ppc8548") != 0)
        return usr_fail("AT_PLATFORM is \"%s\", not ppc8548", platform ? platform : "(none)");
    /* Strings lie above the vector, in the order: arguments, environment, file name; the
     * stack ends with a zero word after the file name, at the top of a page. */
    uintptr_t rnd = usr_aux(AT_RANDOM, 0);
    uintptr_t arg0 = (uintptr_t)init_argv[0], env0 = (uintptr_t)init_envp[0];
    if (!(rnd > (uintptr_t)rest && rnd < arg0 && arg0 < env0 && env0 < (uintptr_t)execfn))
        return "AT_RANDOM, argument, environment and file-name strings are out of order";
    uintptr_t end = (uintptr_t)execfn + strlen(execfn) + 1;
    if (end + 4 > USER_END || ((end + 4) & 0xfff) != 0 || *(const uint32_t *)end != 0)
        return usr_fail("the stack does not end with a zero word at a page top (name ends %#lx)",
                        (unsigned long)end);
    return NULL;
}

/* ---- fork, exec and wait ---- */

static const char *check_wait_status(void)
{
    static const struct {
        const char *mode;   /* what the child does */
        int exited, code;   /* expected: exit code, or terminating signal */
    } cases[] = {
        {"exit-7", 1, 7},
        {"exec-exit-42", 1, 42},
        {"exec-exit-0", 1, 0},
        {"kill-self-usr1", 0, SIGUSR1},
        {"exec-kill-self-term", 0, SIGTERM},
        {"abort", 0, SIGABRT},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const char *m = cases[i].mode;
        pid_t pid = fork();
        if (pid < 0)
            return usr_fail("fork: %s", strerror(errno));
        if (pid == 0) {
            if (strcmp(m, "exit-7") == 0)
                _exit(7);
            if (strcmp(m, "kill-self-usr1") == 0)
                raise(SIGUSR1);
            if (strcmp(m, "abort") == 0)
                abort();
            char *argv[] = {CHECKS_PATH, (char *)m + 5, NULL};
            execve(CHECKS_PATH, argv, init_envp);
            _exit(99);
        }
        int status;
        pid_t w = waitpid(pid, &status, 0);
        if (w != pid)
            return usr_fail("%s: waitpid returned %d: %s", m, (int)w, strerror(errno));
        if (cases[i].exited && !(WIFEXITED(status) && WEXITSTATUS(status) == cases[i].code))
            return usr_fail("%s: status 0x%x, expected exit %d", m, status, cases[i].code);
        if (!cases[i].exited && !(WIFSIGNALED(status) && WTERMSIG(status) == cases[i].code))
            return usr_fail("%s: status 0x%x, expected signal %d", m, status, cases[i].code);
    }
    /* No child is left to wait for. */
    if (waitpid(-1, NULL, WNOHANG) != -1 || errno != ECHILD)
        return "waitpid with no children did not fail with ECHILD";
    return NULL;
}

/* Pid files: one made by pidfd_open and one by clone3's CLONE_PIDFD poll readable only once
 * their child has ended, show its number in their fdinfo, and waitid reaps the child through
 * them; a descriptor that is not a pid file is refused. */
#define NR_PIDFD_OPEN 434
#define NR_CLONE3 435
#define CLONE_PIDFD_FLAG 0x1000
#define P_PIDFD_IDTYPE 3

static const char *pidfd_case(int use_clone3)
{
    int go[2];
    if (pipe(go))
        return usr_fail("pipe: %s", strerror(errno));
    int fd = -1;
    pid_t child;
    if (use_clone3) {
        unsigned long long args[8] = {0};
        args[0] = CLONE_PIDFD_FLAG;
        args[1] = (unsigned long)&fd; /* where the descriptor goes */
        args[4] = SIGCHLD;
        child = (pid_t)syscall(NR_CLONE3, args, sizeof args);
    } else {
        child = fork();
    }
    if (child < 0)
        return usr_fail("clone: %s", strerror(errno));
    if (child == 0) {
        char c;
        close(go[1]);
        _exit(read(go[0], &c, 1) == 1 ? 5 : 6);
    }
    close(go[0]);
    if (!use_clone3)
        fd = (int)syscall(NR_PIDFD_OPEN, child, 0);
    if (fd < 0)
        return usr_fail("no pid file: %s", strerror(errno));
    if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC))
        return "the pid file is not close-on-exec";
    struct pollfd pf = {fd, POLLIN, 0};
    if (poll(&pf, 1, 0) != 0)
        return "the pid file polls readable while its child runs";
    char path[48], text[256] = {0}, want[32];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    int info = open(path, O_RDONLY);
    if (info < 0 || read(info, text, sizeof text - 1) <= 0)
        return usr_fail("%s: %s", path, strerror(errno));
    close(info);
    snprintf(want, sizeof want, "Pid:\t%d\n", (int)child);
    if (!strstr(text, want))
        return usr_fail("fdinfo has no \"%s\": %s", want, text);
    if (write(go[1], "x", 1) != 1)
        return "write to the child failed";
    close(go[1]);
    if (poll(&pf, 1, 10000) != 1 || !(pf.revents & POLLIN))
        return "the pid file did not poll readable after its child ended";
    siginfo_t si;
    memset(&si, 0, sizeof si);
    if (waitid(P_PIDFD_IDTYPE, fd, &si, WEXITED) || si.si_pid != child || si.si_status != 5)
        return usr_fail("waitid through the pid file: %s, pid %d status %d", strerror(errno), (int)si.si_pid,
                        si.si_status);
    close(fd);
    return NULL;
}

static const char *check_pid_files(void)
{
    /* The fdinfo files are read through a /proc of this check's own when none is mounted. */
    int mounted = 0;
    if (access("/proc/self", F_OK)) {
        mkdir("/proc", 0555);
        if (mount("proc", "/proc", "proc", 0, NULL))
            return usr_fail("mount proc: %s", strerror(errno));
        mounted = 1;
    }
    const char *err = pidfd_case(0);
    if (!err)
        err = pidfd_case(1);
    if (mounted)
        umount2("/proc", 0);
    if (err)
        return err;
    /* A descriptor that is not a pid file. */
    siginfo_t si;
    if (waitid(P_PIDFD_IDTYPE, 0, &si, WEXITED) != -1 || errno != EBADF)
        return "waitid on a descriptor that is not a pid file did not fail with EBADF";
    return NULL;
}

static const char *check_exec_args(void)
{
    char *argv[] = {CHECKS_PATH, "echo-args", "one", "", "three", NULL};
    char *envp[] = {"A=1", "EMPTY=", NULL};
    int st = run_program(argv, envp);
    if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0))
        return usr_fail("the executed program did not see its arguments (status %d)", st);
    /* A file that is no program, and one that does not exist, leave the caller intact. */
    char *bad[] = {"/bin/notaprogram", NULL};
    if ((st = run_program(bad, envp)) != -ENOEXEC)
        return usr_fail("exec of a text file without #! gave %d, not -ENOEXEC", st);
    char *missing[] = {"/bin/missing", NULL};
    if ((st = run_program(missing, envp)) != -ENOENT)
        return usr_fail("exec of a missing file gave %d, not -ENOENT", st);
    char *dir[] = {"/bin", NULL};
    if ((st = run_program(dir, envp)) != -EACCES)
        return usr_fail("exec of a directory gave %d, not -EACCES", st);
    return NULL;
}

static const char *check_script(void)
{
    char *argv[] = {"/bin/checks-script", "one", "two", NULL};
    int st = run_program(argv, init_envp);
    if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0))
        return usr_fail("the script's interpreter did not get its arguments (status %d)", st);
    return NULL;
}

static char big[ARG_MAX_STRING + 1];

static const char *check_arg_limit(void)
{
    memset(big, 'a', ARG_MAX_STRING);
    big[ARG_MAX_STRING - 1] = '\0';  /* exactly the limit, NUL included */
    char *argv[] = {CHECKS_PATH, "big-arg", big, NULL};
    int st = run_program(argv, init_envp);
    if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0))
        return usr_fail("an argument of %d bytes was refused (status %d)", ARG_MAX_STRING, st);
    big[ARG_MAX_STRING - 1] = 'a';
    big[ARG_MAX_STRING] = '\0';  /* one byte over */
    if ((st = run_program(argv, init_envp)) != -E2BIG)
        return usr_fail("an argument of %d bytes gave %d, not -E2BIG", ARG_MAX_STRING + 1, st);
    return NULL;
}

/* ---- signals ---- */

static volatile sig_atomic_t got_sig, got_count;

static void note_signal(int sig)
{
    got_sig = sig;
    got_count++;
}

static const char *check_signal_mask_and_handler(void)
{
    struct sigaction sa = {.sa_handler = note_signal};
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGUSR1, &sa, NULL) != 0)
        return usr_fail("sigaction: %s", strerror(errno));
    sigset_t block, pending;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, NULL);
    raise(SIGUSR1);
    if (got_count != 0)
        return "a blocked signal was delivered";
    sigpending(&pending);
    if (!sigismember(&pending, SIGUSR1))
        return "a blocked signal is not pending";
    sigprocmask(SIG_UNBLOCK, &block, NULL);
    if (got_count != 1 || got_sig != SIGUSR1)
        return usr_fail("unblocking delivered %d signals (last %d)", (int)got_count, (int)got_sig);
    /* Ignored signals vanish; SIGKILL cannot be caught. */
    signal(SIGUSR2, SIG_IGN);
    raise(SIGUSR2);
    if (sigaction(SIGKILL, &sa, NULL) != -1 || errno != EINVAL)
        return "a handler for SIGKILL was accepted";
    return NULL;
}

extern void regs_probe(uint32_t *out);
extern void regs_trash_handler(int, siginfo_t *, void *);
extern void regs_expected(uint32_t *out);
extern char regs_probe_fault[];

static const char *check_sigreturn_registers(void)
{
    struct sigaction sa = {.sa_sigaction = regs_trash_handler, .sa_flags = SA_SIGINFO};
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGSEGV, &sa, NULL) != 0)
        return usr_fail("sigaction: %s", strerror(errno));
    uint32_t got[38], want[37];
    memset(got, 0, sizeof got);
    regs_probe(got);
    regs_expected(want);
    static const char *names[] = {"CTR", "XER", "CR", "LR", "SPEFSCR", "r20 upper half"};
    if (got[37] != want[35])
        return usr_fail("SPEFSCR reads 0x%x after being set to 0x%x", got[37], want[35]);
    for (int i = 0; i < 37; i++)
        if (got[i] != want[i]) {
            if (i <= 30)
                return usr_fail("r%d is 0x%08x after sigreturn, was 0x%08x", i ? i + 1 : 0,
                                got[i], want[i]);
            return usr_fail("%s is 0x%08x after sigreturn, was 0x%08x", names[i - 31], got[i],
                            want[i]);
        }
    return NULL;
}

extern uint32_t spefscr_read(void);
extern void spefscr_write(uint32_t);
extern uint32_t r20_upper_read(void);
extern void r20_upper_write(uint32_t);

/* A new program starts with SPEFSCR and the SPE registers cleared, whatever the old one
 * left in them; a forked child keeps them. */
static const char *check_spe_state_across_exec(void)
{
    spefscr_write(2);
    r20_upper_write(0xabcd1234);
    pid_t pid = fork();
    if (pid == 0)
        _exit(spefscr_read() == 2 && r20_upper_read() == 0xabcd1234 ? 0 : 1);
    int st;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return "a forked child did not keep SPEFSCR and the SPE upper halves";
    char *argv[] = {CHECKS_PATH, "spe-clean", NULL};
    st = run_program(argv, init_envp);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return usr_fail("after exec %s is not 0",
                        WIFEXITED(st) && WEXITSTATUS(st) == 1 ? "SPEFSCR" : "r20's upper half");
    return NULL;
}

static volatile uintptr_t segv_addr;
static volatile int segv_code;
static sigjmp_buf segv_jump;

static void segv_catch(int sig, siginfo_t *info, void *uc)
{
    (void)sig;
    (void)uc;
    segv_addr = (uintptr_t)info->si_addr;
    segv_code = info->si_code;
    siglongjmp(segv_jump, 1);
}

/* A bad address gives SIGSEGV with the address; musl's setjmp saves the SPE upper halves
 * when AT_HWCAP has SPE, so this also runs the SPE-unavailable trap. */
static const char *check_sigsegv(void)
{
    struct sigaction sa = {.sa_sigaction = segv_catch, .sa_flags = SA_SIGINFO};
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, NULL);
    static const uintptr_t addrs[] = {0x10, USER_END, 0xfffffffc};
    for (size_t i = 0; i < sizeof addrs / sizeof addrs[0]; i++) {
        if (sigsetjmp(segv_jump, 1) == 0) {
            (void)*(volatile uint32_t *)addrs[i];
            return usr_fail("reading %#lx did not fault", (unsigned long)addrs[i]);
        }
        if (segv_addr != addrs[i])
            return usr_fail("SIGSEGV for %#lx reports address %#lx", (unsigned long)addrs[i],
                            (unsigned long)segv_addr);
        if (segv_code != SEGV_MAPERR && segv_code != SEGV_ACCERR)
            return usr_fail("SIGSEGV for %#lx has code %d", (unsigned long)addrs[i], segv_code);
    }
    /* Without a handler the process dies of it. */
    char *argv[] = {CHECKS_PATH, "fault", NULL};
    int st = run_program(argv, init_envp);
    if (!(WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV))
        return usr_fail("an unhandled fault gave status 0x%x", st);
    return NULL;
}

/* The user instructions the core lacks are done by the kernel: the processor version from
 * its privileged register, the string loads and stores across two registers, and an
 * instruction it does not emulate still raises SIGILL. */
static sigjmp_buf ill_jump;
static void ill_catch(int sig)
{
    (void)sig;
    siglongjmp(ill_jump, 1);
}

static const char *check_emulated_instructions(void)
{
    uint32_t pvr;
    __asm__ volatile(".long 0x7c7f42a6\n\tmr %0, 3" : "=r"(pvr) : : "r3"); /* mfspr r3, PVR */
    if ((pvr >> 16) != 0x8021)
        return usr_fail("mfspr PVR gave %#x, not the e500v2's", pvr);

    static const unsigned char src[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    uint32_t w5, w6;
    __asm__ volatile("mr 4, %2\n\t.long 0x7ca434aa\n\tmr %0, 5\n\tmr %1, 6" /* lswi r5, r4, 6 */
                     : "=r"(w5), "=r"(w6) : "r"(src) : "r4", "r5", "r6", "memory");
    if (w5 != 0x11223344 || w6 != 0x55660000)
        return usr_fail("lswi of 6 bytes gave %#x %#x", w5, w6);
    unsigned char dst[8] = {0};
    __asm__ volatile("mr 4, %0\n\tmr 5, %1\n\tmr 6, %2\n\t.long 0x7ca435aa" /* stswi r5, r4, 6 */
                     : : "r"(dst), "r"(0xa1b2c3d4u), "r"(0xe5f60708u) : "r4", "r5", "r6", "memory");
    static const unsigned char want[8] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0, 0};
    if (memcmp(dst, want, sizeof want) != 0)
        return usr_fail("stswi of 6 bytes wrote %02x %02x .. %02x %02x", dst[0], dst[1], dst[5], dst[6]);

    struct sigaction sa = {.sa_handler = ill_catch};
    sigemptyset(&sa.sa_mask);
    sigaction(SIGILL, &sa, NULL);
    if (sigsetjmp(ill_jump, 1) == 0) {
        __asm__ volatile(".long 0x7c0003a6"); /* mtspr 0 from r0: not emulated */
        return "a privileged mtspr did not raise SIGILL";
    }
    return NULL;
}

/* ---- both sides of the user address limit ---- */

/* The top of the stack: the page after the zero word that follows the file name. */
static uintptr_t stack_top(void)
{
    const char *execfn = (const char *)(uintptr_t)usr_aux(AT_EXECFN, 0);
    return ((uintptr_t)execfn + strlen(execfn) + 1 + 4 + 0xfff) & ~(uintptr_t)0xfff;
}

static const char *user_limit_body(void);

/* The checks need the last user page mapped: it is the stack's top page when the stack is
 * not moved down at random, so a program started with ADDR_NO_RANDOMIZE does them. */
static const char *check_user_limit(void)
{
    if (stack_top() == USER_END)
        return user_limit_body();
    if (personality(ADDR_NO_RANDOMIZE) == -1)
        return usr_fail("personality: %s", strerror(errno));
    char *argv[] = {CHECKS_PATH, "user-limit", NULL};
    int st = run_program(argv, init_envp);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return usr_fail("the program run without stack randomisation failed (status 0x%x)", st);
    return NULL;
}

static const char *user_limit_body(void)
{
    if (stack_top() != USER_END)
        return usr_fail("the stack ends at %#lx, not 0xc0000000", (unsigned long)stack_top());
    volatile char *last = (volatile char *)USER_LAST;
    int zero = open("/dev/zero", O_RDONLY);
    int fd = open("/tmp/limit", O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (zero < 0 || fd < 0)
        return usr_fail("open: %s", strerror(errno));
    /* The range check: a copy to the last byte works, one byte further is refused. */
    *last = 'x';
    long n = usr_syscall(SYS_read, zero, USER_LAST, 1, 0, 0, 0);
    if (n != 1 || *last != 0)
        return usr_fail("read into 0xbfffffff gave %ld", n);
    if ((n = usr_syscall(SYS_read, zero, USER_END, 1, 0, 0, 0)) != -EFAULT)
        return usr_fail("read into 0xc0000000 gave %ld, not -EFAULT", n);
    if ((n = usr_syscall(SYS_read, zero, USER_LAST, 2, 0, 0, 0)) != -EFAULT)
        return usr_fail("read of 2 bytes into 0xbfffffff gave %ld, not -EFAULT", n);
    *last = 'q';
    if ((n = usr_syscall(SYS_write, fd, USER_LAST, 1, 0, 0, 0)) != 1)
        return usr_fail("write from 0xbfffffff gave %ld", n);
    if ((n = usr_syscall(SYS_write, fd, USER_END, 1, 0, 0, 0)) != -EFAULT)
        return usr_fail("write from 0xc0000000 gave %ld, not -EFAULT", n);
    if ((n = usr_syscall(SYS_write, fd, 0xfffff000, 16, 0, 0, 0)) != -EFAULT)
        return usr_fail("write from 0xfffff000 gave %ld, not -EFAULT", n);
    char c = 0;
    if (pread(fd, &c, 1, 0) != 1 || c != 'q')
        return "the byte written from 0xbfffffff did not reach the file";
    /* The string readers: a name that ends on the last byte is read, one that runs on into
     * the kernel's half is refused. */
    last[-1] = '/';
    last[0] = '\0';
    if ((n = usr_syscall(SYS_chdir, USER_LAST - 1, 0, 0, 0, 0, 0)) != 0)
        return usr_fail("chdir to \"/\" at 0xbffffffe gave %ld", n);
    last[0] = '/';
    if ((n = usr_syscall(SYS_chdir, USER_LAST - 1, 0, 0, 0, 0, 0)) != -EFAULT)
        return usr_fail("a name running into 0xc0000000 gave %ld, not -EFAULT", n);
    if ((n = usr_syscall(SYS_chdir, USER_END, 0, 0, 0, 0, 0)) != -EFAULT)
        return usr_fail("a name at 0xc0000000 gave %ld, not -EFAULT", n);
    /* The futex accessors: the last word is read, the first kernel word is refused. The
     * calls are the private ones, as the C library makes them. */
    volatile uint32_t *word = (volatile uint32_t *)(USER_END - 4);
    *word = 5;
    n = usr_syscall(SYS_futex, USER_END - 4, FUTEX_WAIT_PRIVATE, 6, 0, 0, 0);
    if (n == -ENOSYS) {
        /* The futex calls are not part of this kernel yet: say so rather than pass quietly. */
        dprintf(2, "init: note: user_limit: no futex system call, its accessors are not reached\n");
    } else if (n != -EAGAIN) {
        return usr_fail("futex wait on 0xbffffffc with a stale value gave %ld, not -EAGAIN", n);
    } else {
        if ((n = usr_syscall(SYS_futex, USER_END - 4, FUTEX_WAKE_PRIVATE, 1, 0, 0, 0)) != 0)
            return usr_fail("futex wake on 0xbffffffc gave %ld", n);
        if ((n = usr_syscall(SYS_futex, USER_END, FUTEX_WAIT_PRIVATE, 0, 0, 0, 0)) != -EFAULT)
            return usr_fail("futex wait on 0xc0000000 gave %ld, not -EFAULT", n);
        if ((n = usr_syscall(SYS_futex, USER_END, FUTEX_WAKE_PRIVATE, 1, 0, 0, 0)) != -EFAULT)
            return usr_fail("futex wake on 0xc0000000 gave %ld, not -EFAULT", n);
    }
    /* Memory cannot be mapped at or above the limit. */
    void *p = mmap((void *)USER_END, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (p != MAP_FAILED)
        return "a fixed mapping at 0xc0000000 was accepted";
    return NULL;
}

/* ---- time and the vDSO ---- */

/* The 32-bit time records of the system calls and the vDSO: two 32-bit words. */
struct ts32 {
    int32_t sec, sub;
};

/* The time calls go to the kernel directly: the C library builds gettimeofday and time on
 * clock_gettime, which is not among them. */
static long raw_gettimeofday(struct ts32 *tv, struct ts32 *tz)
{
    return usr_syscall(SYS_gettimeofday_time32, (long)tv, (long)tz, 0, 0, 0, 0);
}

static int64_t us_of(const struct ts32 *tv)
{
    return (int64_t)tv->sec * 1000000 + tv->sub;
}

static const char *check_time(void)
{
    struct ts32 a = {-1, -1}, b = {-1, -1}, tz = {-1, -1};
    long r = raw_gettimeofday(&a, &tz);
    if (r != 0 || a.sub < 0 || a.sub >= 1000000 || tz.sec == -1)
        return usr_fail("gettimeofday gave %ld, %d.%06d", r, a.sec, a.sub);
    if (raw_gettimeofday(&b, NULL) != 0 || us_of(&b) < us_of(&a))
        return "the wall clock went back between two gettimeofday calls";
    /* time: the seconds, also stored through the pointer, between the two readings. */
    int32_t t = -1;
    long ret = usr_syscall(SYS_time, (long)&t, 0, 0, 0, 0, 0);
    struct ts32 c;
    raw_gettimeofday(&c, NULL);
    if (ret != t || t < b.sec || t > c.sec)
        return usr_fail("time gave %ld and stored %d, outside %d..%d", ret, t, b.sec, c.sec);
    if ((r = usr_syscall(SYS_time, 0, 0, 0, 0, 0, 0)) < b.sec)
        return "time with a null pointer failed";
    /* Bad pointers: each call refuses the first kernel address. */
    if ((r = raw_gettimeofday((struct ts32 *)(uintptr_t)USER_END, NULL)) != -EFAULT)
        return usr_fail("gettimeofday into 0xc0000000 gave %ld, not -EFAULT", r);
    if ((r = usr_syscall(SYS_time, USER_END, 0, 0, 0, 0, 0)) != -EFAULT)
        return usr_fail("time into 0xc0000000 gave %ld, not -EFAULT", r);
    /* Setting the clock needs privilege, which init has; a bad time is refused. */
    struct ts32 bad = {a.sec, 1000000};
    if ((r = usr_syscall(SYS_settimeofday_time32, (long)&bad, 0, 0, 0, 0, 0)) != -EINVAL)
        return usr_fail("settimeofday with 1000000 microseconds gave %ld, not -EINVAL", r);
    return NULL;
}

/* A pipe between two processes: the child's message arrives whole, closing the last
 * writer is the end of file, and a write with no reader left fails with EPIPE and raises
 * SIGPIPE. */
static const char *check_pipe(void)
{
    int fds[2];
    if (pipe(fds))
        return usr_fail("pipe: %s", strerror(errno));
    pid_t pid = fork();
    if (pid < 0)
        return usr_fail("fork: %s", strerror(errno));
    if (pid == 0) {
        close(fds[0]);
        static const char msg[] = "through the pipe";
        _exit(write(fds[1], msg, sizeof(msg)) == (ssize_t)sizeof(msg) ? 0 : 1);
    }
    close(fds[1]);
    char buf[64];
    size_t got = 0;
    ssize_t n;
    while ((n = read(fds[0], buf + got, sizeof(buf) - got)) > 0)
        got += (size_t)n;
    int status;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status))
        return "the writing child failed";
    if (n != 0 || got != sizeof("through the pipe") || strcmp(buf, "through the pipe"))
        return usr_fail("read %zu bytes (last result %zd) instead of the message", got, n);
    close(fds[0]);

    if (pipe(fds))
        return usr_fail("pipe: %s", strerror(errno));
    close(fds[0]);
    /* Blocked, the SIGPIPE stays pending where the check can see it. */
    sigset_t block, pending;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    sigprocmask(SIG_BLOCK, &block, NULL);
    errno = 0;
    ssize_t w = write(fds[1], "x", 1);
    int werr = errno;
    sigpending(&pending);
    int raised = sigismember(&pending, SIGPIPE);
    signal(SIGPIPE, SIG_IGN); /* discards the pending one */
    sigprocmask(SIG_UNBLOCK, &block, NULL);
    close(fds[1]);
    if (w != -1 || werr != EPIPE)
        return usr_fail("a write with no reader gave %zd, errno %d, not EPIPE", w, werr);
    if (!raised)
        return "a write with no reader raised no SIGPIPE";
    long r = usr_syscall(SYS_pipe2, (long)fds, 0x40, 0, 0, 0, 0);
    if (r != -EINVAL)
        return usr_fail("pipe2 with an unknown flag gave %ld, not -EINVAL", r);
    return NULL;
}

/* SIGIO from files with O_ASYNC: a pipe's reader owned by this process hears of data
 * with plain SIGIO (the kernel's code), and with F_SETSIG with a queued real-time signal that
 * names the descriptor and the band; a pseudo-terminal's slave hears of input from the
 * master; an owner that is a process group signals every process of the group, and F_GETOWN
 * gives the group back as a negative number that is no error (the raw call leaves CR0[SO]
 * clear: the C library's own F_GETOWN takes another command). */
static long raw_call_flagged(long nr, long a, long b, long c, int *error)
{
    register long r0 __asm__("r0") = nr;
    register long r3 __asm__("r3") = a;
    register long r4 __asm__("r4") = b;
    register long r5 __asm__("r5") = c;
    unsigned long cr;
    __asm__ volatile("sc\n\tmfcr %1"
                     : "+r"(r3), "=r"(cr), "+r"(r0), "+r"(r4), "+r"(r5)
                     :
                     : "memory", "cr0", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "ctr", "xer");
    *error = (int)((cr >> 28) & 1);
    return r3;
}

/* The next of `sig` within a few seconds, or 0. */
static int wait_signal(int sig, siginfo_t *si)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    struct timespec ts = {5, 0};
    return sigtimedwait(&set, si, &ts);
}

static const char *check_sigio(void)
{
    const int rt = SIGRTMIN + 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGIO);
    sigaddset(&block, rt);
    sigprocmask(SIG_BLOCK, &block, NULL);

    int fds[2];
    if (pipe(fds))
        return usr_fail("pipe: %s", strerror(errno));
    if (fcntl(fds[0], F_SETOWN, getpid()) || fcntl(fds[0], F_SETFL, O_ASYNC | O_NONBLOCK))
        return usr_fail("F_SETOWN or O_ASYNC: %s", strerror(errno));
    siginfo_t si;
    if (write(fds[1], "a", 1) != 1)
        return usr_fail("write: %s", strerror(errno));
    if (wait_signal(SIGIO, &si) != SIGIO)
        return "data in the pipe raised no SIGIO for its owner";
    if (si.si_code != SI_KERNEL)
        return usr_fail("plain SIGIO came with code %d, not SI_KERNEL", si.si_code);

    if (fcntl(fds[0], F_SETSIG, rt) || fcntl(fds[0], F_GETSIG) != rt)
        return usr_fail("F_SETSIG: %s", strerror(errno));
    if (write(fds[1], "b", 1) != 1)
        return usr_fail("write: %s", strerror(errno));
    if (wait_signal(rt, &si) != rt)
        return "data in the pipe raised no F_SETSIG signal";
    if (si.si_fd != fds[0] || si.si_code != POLL_IN || si.si_band != (POLLIN | POLLRDNORM))
        return usr_fail("the queued signal names fd %d, code %d, band 0x%lx, not fd %d, POLL_IN, 0x%x",
                        si.si_fd, si.si_code, (long)si.si_band, fds[0], POLLIN | POLLRDNORM);

    /* A terminal: input written on the master side signals the slave's owner. The slaves
     * are in a devpts instance of the check's own when none is mounted. */
    int mounted = 0;
    if (access("/dev/pts/ptmx", F_OK)) {
        if (mount("devpts", "/dev/pts", "devpts", 0, NULL))
            return usr_fail("mount devpts: %s", strerror(errno));
        mounted = 1;
    }
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) || unlockpt(master))
        return usr_fail("posix_openpt: %s", strerror(errno));
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (slave < 0)
        return usr_fail("open %s: %s", ptsname(master), strerror(errno));
    if (fcntl(slave, F_SETOWN, getpid()) || fcntl(slave, F_SETFL, O_ASYNC | O_NONBLOCK))
        return usr_fail("F_SETOWN or O_ASYNC on the terminal: %s", strerror(errno));
    if (write(master, "line\n", 5) != 5)
        return usr_fail("write to the master: %s", strerror(errno));
    if (wait_signal(SIGIO, &si) != SIGIO)
        return "terminal input raised no SIGIO for the slave's owner";
    close(slave);
    close(master);
    if (mounted)
        umount2("/dev/pts", 0);

    /* A process group as the owner: each of its processes is signalled. */
    if (setpgid(0, 0))
        return usr_fail("setpgid: %s", strerror(errno));
    int ready[2];
    if (pipe(ready))
        return usr_fail("pipe: %s", strerror(errno));
    pid_t member = fork();
    if (member == 0) {
        char c = 'r';
        if (write(ready[1], &c, 1) != 1)
            _exit(2);
        _exit(wait_signal(rt, &si) == rt && si.si_fd == fds[0] ? 0 : 1);
    }
    char c;
    if (member < 0 || read(ready[0], &c, 1) != 1)
        return "the group's second process did not start";
    if (fcntl(fds[0], F_SETOWN, -getpgrp()))
        return usr_fail("F_SETOWN of the group: %s", strerror(errno));
    int error = 0;
    long own = raw_call_flagged(SYS_fcntl64, fds[0], F_GETOWN, 0, &error);
    if (own != -getpgrp() || error)
        return usr_fail("F_GETOWN of group %d gave %ld with the error flag %s", (int)getpgrp(), own,
                        error ? "set" : "clear");
    if (write(fds[1], "c", 1) != 1)
        return usr_fail("write: %s", strerror(errno));
    int mine = wait_signal(rt, &si);
    int status = 0;
    if (waitpid(member, &status, 0) != member)
        return "waitpid";
    if (mine != rt)
        return "the group's owner process was not signalled";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return usr_fail("the group's second process was not signalled (status 0x%x)", status);
    return NULL;
}

/* nanosleep sleeps at least the time asked and refuses a bad request without sleeping. */
static const char *check_nanosleep(void)
{
    struct ts32 a, b;
    raw_gettimeofday(&a, NULL);
    struct ts32 req = {0, 20000000}; /* 20 ms */
    long r = usr_syscall(SYS_nanosleep, (long)&req, 0, 0, 0, 0, 0);
    raw_gettimeofday(&b, NULL);
    if (r != 0)
        return usr_fail("nanosleep of 20 ms gave %ld", r);
    if (us_of(&b) - us_of(&a) < 20000)
        return usr_fail("nanosleep of 20 ms returned after %lld us", (long long)(us_of(&b) - us_of(&a)));
    struct ts32 bad = {0, 1000000000};
    if ((r = usr_syscall(SYS_nanosleep, (long)&bad, 0, 0, 0, 0, 0)) != -EINVAL)
        return usr_fail("nanosleep with 1000000000 ns gave %ld, not -EINVAL", r);
    if ((r = usr_syscall(SYS_nanosleep, USER_END, 0, 0, 0, 0, 0)) != -EFAULT)
        return usr_fail("nanosleep from 0xc0000000 gave %ld, not -EFAULT", r);
    return NULL;
}

static const char *check_vdso(void)
{
    const Elf32_Ehdr *eh = (const Elf32_Ehdr *)(uintptr_t)usr_aux(AT_SYSINFO_EHDR, 0);
    if (!eh)
        return "no AT_SYSINFO_EHDR";
    if (memcmp(eh->e_ident, ELFMAG, SELFMAG) || eh->e_type != ET_DYN || eh->e_machine != EM_PPC ||
        eh->e_ident[EI_DATA] != ELFDATA2MSB)
        return "the vDSO is not a big-endian PowerPC shared object";
    int (*cgt)(clockid_t, struct ts32 *) = (int (*)(clockid_t, struct ts32 *))usr_vdso_sym("__kernel_clock_gettime");
    int (*gtod)(struct ts32 *, void *) = (int (*)(struct ts32 *, void *))usr_vdso_sym("__kernel_gettimeofday");
    uint64_t (*tbfreq)(void) = (uint64_t(*)(void))usr_vdso_sym("__kernel_get_tbfreq");
    const uint32_t *(*smap)(uint32_t *) = (const uint32_t *(*)(uint32_t *))usr_vdso_sym("__kernel_get_syscall_map");
    int (*time32)(int32_t *) = (int (*)(int32_t *))usr_vdso_sym("__kernel_time");
    int (*getres)(clockid_t, struct ts32 *) = (int (*)(clockid_t, struct ts32 *))usr_vdso_sym("__kernel_clock_getres");
    if (!cgt || !gtod || !tbfreq || !smap || !time32 || !getres || !usr_vdso_sym("__kernel_sigtramp_rt32"))
        return "the vDSO lacks one of its functions";
    /* Its wall clock lies between two gettimeofday calls; its monotonic clock does not go
     * back. */
    struct ts32 before, after, v = {-1, -1}, m1 = {-1, -1}, m2 = {-1, -1};
    raw_gettimeofday(&before, NULL);
    int r = cgt(CLOCK_REALTIME, &v);
    raw_gettimeofday(&after, NULL);
    int64_t vns = (int64_t)v.sec * 1000000000 + v.sub;
    if (r != 0 || v.sub < 0 || v.sub >= 1000000000 || vns < us_of(&before) * 1000 ||
        vns > us_of(&after) * 1000 + 999)
        return usr_fail("the vDSO's wall clock read %d.%09d outside %d.%06d..%d.%06d", v.sec, v.sub,
                        before.sec, before.sub, after.sec, after.sub);
    if (cgt(CLOCK_MONOTONIC, &m1) != 0 || cgt(CLOCK_MONOTONIC, &m2) != 0 || m1.sub < 0 ||
        m1.sub >= 1000000000 ||
        (int64_t)m2.sec * 1000000000 + m2.sub < (int64_t)m1.sec * 1000000000 + m1.sub)
        return "the vDSO's monotonic clock failed or went back";
    struct ts32 res = {-1, -1};
    if (getres(CLOCK_MONOTONIC, &res) != 0 || res.sec != 0 || res.sub <= 0)
        return "the vDSO's clock_getres failed";
    /* Another clock goes to the system call, whose error comes back as a positive number
     * (with CR0[SO] set, which a C caller cannot see): the same error as the call's own. */
    r = cgt((clockid_t)1000, &v);
    long sys = usr_syscall(246 /* clock_gettime, 32-bit */, 1000, (long)&v, 0, 0, 0, 0);
    if (r != -sys || sys >= 0)
        return usr_fail("the vDSO's fallback for an invalid clock gave %d, the call itself %ld", r, sys);
    struct ts32 tv = {-1, -1};
    if (gtod(&tv, NULL) != 0 || tv.sub < 0 || tv.sub >= 1000000)
        return "the vDSO's gettimeofday failed";
    int32_t t32 = -1;
    int32_t t_ret = time32(&t32);
    if (t_ret != t32 || t32 < tv.sec - 1 || t32 > tv.sec + 1)
        return "the vDSO's time disagrees with its gettimeofday";
    if (tbfreq() == 0)
        return "the vDSO reports a time-base frequency of 0";
    uint32_t count = 0;
    const uint32_t *map = smap(&count);
    /* write (4) is served, number 17 never is: call n is bit 31 - n % 32 of word n / 32. */
    if (count != 436 || !map || !(map[0] & (1u << (31 - 4))) || (map[0] & (1u << (31 - 17))))
        return usr_fail("the system-call map gives count %u, word 0 0x%08x", count, map ? map[0] : 0);
    return NULL;
}

/* ---- devices and random numbers ---- */

static const char *check_memory_devices(void)
{
    char buf[300];
    int null = open("/dev/null", O_RDWR), zero = open("/dev/zero", O_RDWR), full = open("/dev/full", O_WRONLY);
    if (null < 0 || zero < 0 || full < 0)
        return usr_fail("open of /dev/null, zero or full: %s", strerror(errno));
    if (write(null, "abc", 3) != 3 || read(null, buf, sizeof buf) != 0)
        return "/dev/null does not swallow writes and read as empty";
    memset(buf, 0x5a, sizeof buf);
    if (read(zero, buf, sizeof buf) != (ssize_t)sizeof buf)
        return "/dev/zero read short";
    for (size_t i = 0; i < sizeof buf; i++)
        if (buf[i])
            return usr_fail("/dev/zero gave a non-zero byte at %zu", i);
    if (write(zero, "abc", 3) != 3)
        return "/dev/zero did not take a write";
    if (write(full, "abc", 3) != -1 || errno != ENOSPC)
        return "/dev/full did not refuse a write with ENOSPC";
    /* A private mapping of /dev/zero is zero-filled anonymous memory. */
    char *m = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE, zero, 0);
    if (m == MAP_FAILED)
        return usr_fail("mmap of /dev/zero: %s", strerror(errno));
    if (m[0] || m[8191])
        return "a mapping of /dev/zero is not zero";
    m[100] = 1;
    munmap(m, 8192);
    /* A shared one is shared memory: what a child writes, the parent reads. */
    m = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, zero, 0);
    if (m == MAP_FAILED)
        return usr_fail("shared mmap of /dev/zero: %s", strerror(errno));
    if (m[0] || m[8191])
        return "a shared mapping of /dev/zero is not zero";
    pid_t child = fork();
    if (child < 0)
        return usr_fail("fork: %s", strerror(errno));
    if (child == 0) {
        m[0] = 'c';
        m[8191] = 'd';
        _exit(0);
    }
    int status;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status))
        return "the child of the shared /dev/zero mapping failed";
    if (m[0] != 'c' || m[8191] != 'd')
        return usr_fail("the parent sees %#x %#x of the child's writes", m[0], m[8191]);
    munmap(m, 8192);
    return NULL;
}

/* membarrier(2): the supported set, private expedited barriers only after registering, and
 * refused commands and flags. */
static const char *check_membarrier(void)
{
    enum { NR_MEMBARRIER = 365 };
    static const struct {
        long cmd, flags, want;
    } steps[] = {
        {0, 0, 31},       /* query */
        {8, 0, -EPERM},   /* private expedited before registering */
        {16, 0, 0},       /* register private expedited */
        {16, 0, 0},       /* again */
        {8, 0, 0},
        {1, 0, 0},        /* global */
        {4, 0, 0},        /* register global expedited */
        {2, 0, 0},
        {32, 0, -EINVAL}, /* private expedited with core synchronisation */
        {64, 0, -EINVAL}, /* its registration */
        {128, 0, -EINVAL},
        {1, 1, -EINVAL},
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        long n = usr_syscall(NR_MEMBARRIER, steps[i].cmd, steps[i].flags, 0, 0, 0, 0);
        if (n != steps[i].want)
            return usr_fail("membarrier(%ld, %ld) gave %ld, not %ld", steps[i].cmd, steps[i].flags, n,
                            steps[i].want);
    }
    return NULL;
}

static const char *check_getrandom(void)
{
    unsigned char a[32], b[32];
    memset(a, 0, sizeof a);
    memset(b, 0, sizeof b);
    if (getrandom(a, sizeof a, 0) != (ssize_t)sizeof a || getrandom(b, sizeof b, GRND_NONBLOCK) != (ssize_t)sizeof b)
        return usr_fail("getrandom: %s", strerror(errno));
    if (memcmp(a, b, sizeof a) == 0)
        return "two getrandom calls gave the same 32 bytes";
    if (getrandom(a, sizeof a, 0x80) != -1 || errno != EINVAL)
        return "getrandom with an unknown flag did not fail with EINVAL";
    long n = usr_syscall(SYS_getrandom, USER_END, 16, 0, 0, 0, 0);
    if (n != -EFAULT)
        return usr_fail("getrandom into 0xc0000000 gave %ld, not -EFAULT", n);
    int fd = open("/dev/urandom", O_RDONLY);
    if (fd < 0 || read(fd, a, sizeof a) != (ssize_t)sizeof a)
        return "/dev/urandom cannot be read";
    const unsigned char *r = (const unsigned char *)(uintptr_t)usr_aux(AT_RANDOM, 0);
    static const unsigned char zeros[16];
    if (!r || memcmp(r, zeros, 16) == 0)
        return "AT_RANDOM points at zeros";
    return NULL;
}

/* I/O priorities: class in bits 13-15, level below; 4 is a task's value before any change. */
#define IOPRIO_BE(level) ((2 << 13) | (level))
#define IOPRIO_RT(level) ((1 << 13) | (level))

static long ioprio_set(int which, int who, int value) { return syscall(SYS_ioprio_set, which, who, value); }
static long ioprio_get(int which, int who) { return syscall(SYS_ioprio_get, which, who); }

static const char *check_ioprio(void)
{
    pid_t pid = fork();
    if (pid < 0)
        return usr_fail("fork: %s", strerror(errno));
    if (pid == 0) {
        /* In a child of its own, so that init keeps its value; its own group for the group form. */
        setpgid(0, 0);
        if (ioprio_get(1, 0) != 4)
            _exit(1);
        if (ioprio_set(1, 0, IOPRIO_BE(3)) != 0 || ioprio_get(1, getpid()) != IOPRIO_BE(3))
            _exit(2);
        if (ioprio_set(1, 0, IOPRIO_BE(8)) != -1 || errno != EINVAL || ioprio_set(4, 0, 0) != -1 || errno != EINVAL)
            _exit(3);
        /* A forked child has its parent's class and value. */
        pid_t child = fork();
        if (child == 0)
            _exit(ioprio_get(1, 0) == IOPRIO_BE(3) ? 0 : 1);
        int st;
        if (waitpid(child, &st, 0) != child || !WIFEXITED(st) || WEXITSTATUS(st))
            _exit(4);
        if (ioprio_get(2, 0) != IOPRIO_BE(3))
            _exit(5);
        /* Real time needs the administrator: allowed as root, refused after dropping to a user. */
        if (ioprio_set(1, 0, IOPRIO_RT(0)) != 0 || setuid(1000) != 0)
            _exit(6);
        if (ioprio_set(1, 0, IOPRIO_RT(0)) != -1 || errno != EPERM)
            _exit(7);
        if (ioprio_set(3, 0, IOPRIO_BE(7)) != 0 || ioprio_get(3, 0) != IOPRIO_BE(7))
            _exit(8);
        _exit(0);
    }
    int st;
    if (waitpid(pid, &st, 0) != pid)
        return "waitpid of the ioprio child failed";
    if (!WIFEXITED(st) || WEXITSTATUS(st))
        return usr_fail("the ioprio child ended with status 0x%x", st);
    return NULL;
}

static const struct usr_check checks[] = {
    {"start_layout", check_start_layout},
    {"wait_status", check_wait_status},
    {"pid_files", check_pid_files},
    {"exec_args", check_exec_args},
    {"script", check_script},
    {"arg_limit", check_arg_limit},
    {"signal_mask_and_handler", check_signal_mask_and_handler},
    {"sigreturn_registers", check_sigreturn_registers},
    {"sigsegv", check_sigsegv},
    {"emulated_instructions", check_emulated_instructions},
    {"spe_state_across_exec", check_spe_state_across_exec},
    {"user_limit", check_user_limit},
    {"time", check_time},
    {"vdso", check_vdso},
    {"memory_devices", check_memory_devices},
    {"getrandom", check_getrandom},
    {"membarrier", check_membarrier},
    {"pipe", check_pipe},
    {"sigio", check_sigio},
    {"nanosleep", check_nanosleep},
    {"ioprio", check_ioprio},
};

/* ---- helper modes, run through exec by the checks ---- */

static int helper(int argc, char **argv, char **envp)
{
    const char *m = argv[1];
    if (strncmp(m, "exit-", 5) == 0)
        return atoi(m + 5);
    if (strcmp(m, "kill-self-term") == 0) {
        raise(SIGTERM);
        return 90;
    }
    if (strcmp(m, "fault") == 0) {
        (void)*(volatile int *)8;
        return 91;
    }
    if (strcmp(m, "echo-args") == 0) {
        static const char *want[] = {CHECKS_PATH, "echo-args", "one", "", "three"};
        if (argc != 5)
            return 1;
        for (int i = 0; i < 5; i++)
            if (strcmp(argv[i], want[i]) != 0)
                return 2;
        if (!envp[0] || strcmp(envp[0], "A=1") || !envp[1] || strcmp(envp[1], "EMPTY=") || envp[2])
            return 3;
        return 0;
    }
    if (strcmp(m, "fork-probe") == 0) {
        /* Step by step, for a boot that hangs in the first check: who runs, who waits. */
        pid_t pid = fork();
        if (pid == 0) {
            dprintf(2, "init: fork-probe: the child runs\n");
            _exit(5);
        }
        dprintf(2, "init: fork-probe: fork gave %d; waiting\n", (int)pid);
        int st = 0;
        pid_t w = waitpid(pid, &st, 0);
        dprintf(2, "init: fork-probe: waitpid gave %d, status 0x%x\n", (int)w, st);
        return w == pid && WIFEXITED(st) && WEXITSTATUS(st) == 5 ? 0 : 1;
    }
    if (strcmp(m, "user-limit") == 0) {
        const char *why = user_limit_body();
        if (why)
            dprintf(2, "init: FAIL user_limit (no stack randomisation): %s\n", why);
        return why ? 1 : 0;
    }
    if (strcmp(m, "spe-clean") == 0) {
        if (spefscr_read() != 0)
            return 1;
        return r20_upper_read() == 0 ? 0 : 2;
    }
    if (strcmp(m, "big-arg") == 0)
        return argc == 3 && strlen(argv[2]) == ARG_MAX_STRING - 1 ? 0 : 1;
    if (strcmp(m, "script-arg x") == 0) {
        /* "#! /init script-arg x" run as /bin/checks-script one two. */
        static const char *want[] = {CHECKS_PATH, "script-arg x", "/bin/checks-script", "one", "two"};
        if (argc != 5)
            return 1;
        for (int i = 0; i < 5; i++)
            if (strcmp(argv[i], want[i]) != 0)
                return 2;
        return 0;
    }
    dprintf(2, "init: unknown mode \"%s\"\n", m);
    return 64;
}

int main(int argc, char **argv, char **envp)
{
    init_argc = argc;
    init_argv = argv;
    init_envp = envp;
    size_t n = sizeof checks / sizeof checks[0];
    const struct usr_check *table = checks;
    if (argc > 2 && strcmp(argv[1], "direct") == 0) {
        /* "init direct NAME": one check in this process, without the fork of the table
         * (checks that execute programs still fork for them). */
        for (size_t i = 0; i < n; i++)
            if (strcmp(checks[i].name, argv[2]) == 0) {
                const char *why = checks[i].run();
                dprintf(2, "init: %s %s%s%s\n", why ? "FAIL" : "ok", checks[i].name, why ? ": " : "",
                        why ? why : "");
                return why ? 1 : 0;
            }
        dprintf(2, "init: no check named %s\n", argv[2]);
        return 64;
    }
    if (argc > 2 && strcmp(argv[1], "only") == 0) {
        /* "init only NAME": one check of the table, for looking into a failure. */
        table = NULL;
        for (size_t i = 0; i < n; i++)
            if (strcmp(checks[i].name, argv[2]) == 0)
                table = &checks[i];
        if (!table) {
            dprintf(2, "init: no check named %s\n", argv[2]);
            return 64;
        }
        n = 1;
    } else if (argc > 1) {
        return helper(argc, argv, envp);
    }
    int failed = usr_run_checks(table, n, "init");
    if (failed)
        dprintf(1, "init: %d of %zu checks failed\n", failed, n);
    else
        dprintf(1, "init: all %zu checks passed\n", n);
    return failed;
}
