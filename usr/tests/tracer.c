/* /bin/tracer: process tracing from the tracer's side.
 *
 * Each check forks a tracee and works on it through ptrace(): attaching (trace-me, attach to
 * a running or a stopped child, seize, interrupt and listen), reading and writing its memory
 * (data, and read-only text as a debugger plants a breakpoint) and its registers (the
 * GETREGS block, the general and SPE register sets through GETREGSET/SETREGSET, user-area
 * words), single-stepping, stopping it at system-call entry and exit with the call's number,
 * arguments and result (the tracer may change the number, or answer the call itself under
 * emulation), and the fork, exec and exit events. The bad-input checks make requests of a
 * task that is not traced by the caller or not stopped, and with bad arguments, and check
 * that the tracee is as it was afterwards. `tracer NAME` runs one check.
 * It prints one line per failure and "tracer: all N checks passed" (or "tracer: F of N
 * checks failed") and exits with the number of failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#define SYS_ptrace_nr 26
#define SYS_getpid_nr 20
#define SYS_getppid_nr 64
#define SYS_kill_nr 37

#define NT_PRSTATUS_NOTE 1
#define NT_PPC_SPE_NOTE 0x101
#define GETREGS_BYTES 176
#define GPR_SET_BYTES 192
#define SPE_SET_BYTES 140
#define MSR_PR 0x4000
#define TRAP_TRACE_CODE 2
#define EVENT_STOP 128
/* A check that hangs is ended by SIGALRM and reported as killed, and the rest still run. */
#define CHECK_SECONDS 30

/* GET_SYSCALL_INFO's record. */
struct syscall_info {
    uint8_t op;
    uint8_t pad[3];
    uint32_t arch;
    uint64_t ip;
    uint64_t sp;
    union {
        struct {
            uint64_t nr;
            uint64_t args[6];
        } entry;
        struct {
            int64_t rval;
            uint8_t is_error;
        } exit;
    } u;
};

struct iov {
    void *base;
    size_t len;
};

/* The raw call: -errno on failure, whatever the request. */
static long pt(long req, pid_t pid, unsigned long addr, unsigned long data)
{
    return usr_syscall(SYS_ptrace_nr, req, pid, (long)addr, (long)data, 0, 0);
}

static volatile uint32_t marker = 0x11111111;

/* Waits for `pid` to change state; the status, or -1. */
static int wait_for(pid_t pid)
{
    int status;
    pid_t w;
    while ((w = waitpid(pid, &status, __WALL)) < 0 && errno == EINTR)
        ;
    return w == pid ? status : -1;
}

static int stopped_with(int status, int sig)
{
    return status != -1 && WIFSTOPPED(status) && WSTOPSIG(status) == sig;
}

static void kill_and_reap(pid_t pid)
{
    kill(pid, SIGKILL);
    wait_for(pid);
}

/* A child that asks to be traced and stops itself; what it does after the stop is `after`,
 * whose result becomes its exit status. */
static pid_t traced_child(int (*after)(void))
{
    pid_t pid = fork();
    if (pid == 0) {
        if (pt(PTRACE_TRACEME, 0, 0, 0) != 0)
            _exit(100);
        kill(getpid(), SIGSTOP);
        _exit(after ? after() : 0);
    }
    return pid;
}

static int exit_status_is(pid_t pid, int code)
{
    int st = wait_for(pid);
    return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == code;
}

/* ---- attaching ---- */

static const char *check_traceme_stop(void)
{
    alarm(CHECK_SECONDS);
    pid_t pid = traced_child(NULL);
    int st = wait_for(pid);
    if (!stopped_with(st, SIGSTOP))
        return usr_fail("traced child's first stop: status %#x", st);
    siginfo_t si;
    memset(&si, 0, sizeof si);
    long r = pt(PTRACE_GETSIGINFO, pid, 0, (unsigned long)&si);
    if (r != 0 || si.si_signo != SIGSTOP || si.si_pid != pid)
        return usr_fail("GETSIGINFO: %ld, signo %d, pid %d", r, si.si_signo, (int)si.si_pid);
    if ((r = pt(PTRACE_CONT, pid, 0, 0)) != 0)
        return usr_fail("CONT: %ld", r);
    if (!exit_status_is(pid, 0))
        return "the child did not exit after CONT";
    return NULL;
}

static int spin_forever(void)
{
    for (;;)
        pause();
}

static const char *check_attach_running(void)
{
    alarm(CHECK_SECONDS);
    pid_t pid = fork();
    if (pid == 0)
        spin_forever();
    long r = pt(PTRACE_ATTACH, pid, 0, 0);
    if (r != 0)
        return usr_fail("ATTACH: %ld", r);
    int st = wait_for(pid);
    if (!stopped_with(st, SIGSTOP)) {
        kill_and_reap(pid);
        return usr_fail("after ATTACH: status %#x", st);
    }
    /* A second tracer (or the same one again) is refused. */
    r = pt(PTRACE_ATTACH, pid, 0, 0);
    if (r != -EPERM) {
        kill_and_reap(pid);
        return usr_fail("second ATTACH: %ld", r);
    }
    if ((r = pt(PTRACE_DETACH, pid, 0, 0)) != 0) {
        kill_and_reap(pid);
        return usr_fail("DETACH: %ld", r);
    }
    /* Detached, it is no longer ours to ask. */
    r = pt(PTRACE_GETEVENTMSG, pid, 0, (unsigned long)&st);
    kill_and_reap(pid);
    if (r != -ESRCH)
        return usr_fail("a request after DETACH: %ld", r);
    return NULL;
}

static const char *check_seize_interrupt(void)
{
    alarm(CHECK_SECONDS);
    pid_t pid = fork();
    if (pid == 0)
        spin_forever();
    long r = pt(PTRACE_SEIZE, pid, 1, 0);
    if (r != -EIO)
        return usr_fail("SEIZE with an address: %ld", r);
    r = pt(PTRACE_SEIZE, pid, 0, PTRACE_O_TRACESYSGOOD | PTRACE_O_SUSPEND_SECCOMP);
    if (r != 0) {
        kill_and_reap(pid);
        return usr_fail("SEIZE: %ld", r);
    }
    /* Seized, the child keeps running: nothing to wait for. */
    int st;
    if (waitpid(pid, &st, WNOHANG | __WALL) != 0) {
        kill_and_reap(pid);
        return "SEIZE stopped the child";
    }
    if ((r = pt(PTRACE_INTERRUPT, pid, 0, 0)) != 0) {
        kill_and_reap(pid);
        return usr_fail("INTERRUPT: %ld", r);
    }
    st = wait_for(pid);
    int event = st >> 16;
    if (!stopped_with(st, SIGTRAP) || event != EVENT_STOP) {
        kill_and_reap(pid);
        return usr_fail("after INTERRUPT: status %#x", st);
    }
    r = pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_SUSPEND_SECCOMP);
    if (r != -EINVAL) {
        kill_and_reap(pid);
        return usr_fail("SETOPTIONS with suspend-seccomp: %ld", r);
    }
    /* Listening, the tracee waits for job control and takes no requests; a new interrupt
     * makes it trap again. */
    uint32_t regs[GPR_SET_BYTES / 4];
    long l = pt(PTRACE_LISTEN, pid, 0, 0);
    long g = pt(PTRACE_GETREGS, pid, 0, (unsigned long)regs);
    long i = pt(PTRACE_INTERRUPT, pid, 0, 0);
    st = wait_for(pid);
    kill_and_reap(pid);
    if (l != 0 || g != -ESRCH || i != 0 || !stopped_with(st, SIGTRAP) || (st >> 16) != EVENT_STOP)
        return usr_fail("LISTEN %ld, GETREGS while listening %ld, INTERRUPT %ld, status %#x", l, g, i, st);
    return NULL;
}

static const char *check_attach_stopped(void)
{
    alarm(CHECK_SECONDS);
    pid_t pid = fork();
    if (pid == 0) {
        kill(getpid(), SIGSTOP);
        _exit(5);
    }
    int st;
    if (waitpid(pid, &st, WUNTRACED) != pid || !WIFSTOPPED(st)) {
        kill_and_reap(pid);
        return "the child did not stop";
    }
    long r = pt(PTRACE_ATTACH, pid, 0, 0);
    if (r != 0) {
        kill_and_reap(pid);
        return usr_fail("ATTACH: %ld", r);
    }
    /* By the time ATTACH returns the child is in the traced state: the report is there. */
    pid_t w = waitpid(pid, &st, WNOHANG | __WALL);
    if (w != pid || !stopped_with(st, SIGSTOP)) {
        kill_and_reap(pid);
        return usr_fail("wait after ATTACH: %d, status %#x", (int)w, st);
    }
    uint32_t regs[GPR_SET_BYTES / 4];
    if ((r = pt(PTRACE_GETREGS, pid, 0, (unsigned long)regs)) != 0) {
        kill_and_reap(pid);
        return usr_fail("GETREGS of the attached stopped child: %ld", r);
    }
    /* Let go, it is back in the group stop it was in (the resume signal of a group-stop
     * trap is dropped, and the stop was reported already); SIGCONT lets it run to its end. */
    if ((r = pt(PTRACE_DETACH, pid, 0, SIGCONT)) != 0) {
        kill_and_reap(pid);
        return usr_fail("DETACH: %ld", r);
    }
    kill(pid, SIGCONT);
    if (!exit_status_is(pid, 5))
        return "the child did not run on after SIGCONT";
    return NULL;
}

/* ---- memory and registers ---- */

static int marker_is_poked(void) { return marker == 0x22222222 ? 0 : 1; }

static const char *check_peek_poke(void)
{
    alarm(CHECK_SECONDS);
    pid_t pid = traced_child(marker_is_poked);
    if (!stopped_with(wait_for(pid), SIGSTOP))
        return "no first stop";
    uint32_t word = 0;
    long r = pt(PTRACE_PEEKDATA, pid, (unsigned long)&marker, (unsigned long)&word);
    if (r != 0 || word != 0x11111111) {
        kill_and_reap(pid);
        return usr_fail("PEEKDATA: %ld, %#x", r, word);
    }
    r = pt(PTRACE_POKEDATA, pid, (unsigned long)&marker, 0x22222222);
    if (r != 0) {
        kill_and_reap(pid);
        return usr_fail("POKEDATA: %ld", r);
    }
    /* Our own copy is untouched: the write went to the child's memory only. */
    if (marker != 0x11111111) {
        kill_and_reap(pid);
        return "POKEDATA changed the tracer's memory";
    }
    /* An address the child has no page at. */
    r = pt(PTRACE_PEEKDATA, pid, 0x10, (unsigned long)&word);
    if (r != -EIO) {
        kill_and_reap(pid);
        return usr_fail("PEEKDATA at 0x10: %ld", r);
    }
    pt(PTRACE_CONT, pid, 0, 0);
    if (!exit_status_is(pid, 0))
        return "the child did not see the poked word";
    return NULL;
}

/* A function the compiler cannot see into: "li 3,1; blr". The tracer rewrites its first
 * instruction in the child, as a debugger plants a breakpoint. */
__asm__(".text\n"
        ".globl poke_target\n"
        ".type poke_target, @function\n"
        "poke_target:\n"
        "\tli 3,1\n"
        "\tblr\n");
int poke_target(void);

static int text_is_poked(void) { return poke_target() == 2 ? 0 : 1; }

static const char *check_poke_text(void)
{
    alarm(CHECK_SECONDS);
    pid_t pid = traced_child(text_is_poked);
    if (!stopped_with(wait_for(pid), SIGSTOP))
        return "no first stop";
    uint32_t insn = 0;
    long r = pt(PTRACE_PEEKTEXT, pid, (unsigned long)poke_target, (unsigned long)&insn);
    if (r != 0 || insn != 0x38600001u) {
        kill_and_reap(pid);
        return usr_fail("PEEKTEXT: %ld, %#x", r, insn);
    }
    /* The text is read-only to the child itself; the tracer's write goes through. */
    r = pt(PTRACE_POKETEXT, pid, (unsigned long)poke_target, 0x38600002u);
    if (r != 0) {
        kill_and_reap(pid);
        return usr_fail("POKETEXT: %ld", r);
    }
    if (poke_target() != 1) {
        kill_and_reap(pid);
        return "POKETEXT changed the tracer's own text";
    }
    pt(PTRACE_CONT, pid, 0, 0);
    if (!exit_status_is(pid, 0))
        return "the child did not run the instruction the tracer wrote";
    return NULL;
}

/* After its stop the child's kill() returns what the tracer put in r3. */
static const char *check_regs(void)
{
    alarm(CHECK_SECONDS);
    pid_t pid = fork();
    if (pid == 0) {
        if (pt(PTRACE_TRACEME, 0, 0, 0) != 0)
            _exit(100);
        long r = usr_syscall(SYS_kill_nr, getpid(), SIGSTOP, 0, 0, 0, 0);
        _exit(r == 1234 ? 0 : 1);
    }
    if (!stopped_with(wait_for(pid), SIGSTOP))
        return "no first stop";
    uint32_t regs[GPR_SET_BYTES / 4];
    memset(regs, 0xa5, sizeof regs);
    long r = pt(PTRACE_GETREGS, pid, 0, (unsigned long)regs);
    if (r != 0) {
        kill_and_reap(pid);
        return usr_fail("GETREGS: %ld", r);
    }
    /* Only the 176 bytes of the block are written. */
    if (regs[44] != 0xa5a5a5a5) {
        kill_and_reap(pid);
        return usr_fail("GETREGS wrote past its block: %#x", regs[44]);
    }
    /* r1 is the stack, nip is in user space, the MSR is a user-mode one, r3 is kill's 0. */
    if (regs[1] == 0 || regs[32] >= 0xc0000000u || !(regs[33] & MSR_PR) || regs[3] != 0) {
        kill_and_reap(pid);
        return usr_fail("GETREGS: r1 %#x nip %#x msr %#x r3 %#x", regs[1], regs[32], regs[33], regs[3]);
    }
    uint32_t set[GPR_SET_BYTES / 4];
    struct iov v = {set, sizeof set};
    r = pt(PTRACE_GETREGSET, pid, NT_PRSTATUS_NOTE, (unsigned long)&v);
    if (r != 0 || v.len != GPR_SET_BYTES || memcmp(set, regs, GETREGS_BYTES) != 0 || set[44] || set[47]) {
        kill_and_reap(pid);
        return usr_fail("GETREGSET general: %ld, length %u", r, (unsigned)v.len);
    }
    /* The user-area words agree with the block; one past the area, or unaligned, is refused. */
    uint32_t word = 0;
    r = pt(PTRACE_PEEKUSER, pid, 32 * 4, (unsigned long)&word);
    if (r != 0 || word != regs[32]) {
        kill_and_reap(pid);
        return usr_fail("PEEKUSR nip: %ld, %#x", r, word);
    }
    if ((r = pt(PTRACE_PEEKUSER, pid, 114 * 4, (unsigned long)&word)) != -EIO ||
        (r = pt(PTRACE_PEEKUSER, pid, 2, (unsigned long)&word)) != -EIO ||
        (r = pt(PTRACE_POKEUSER, pid, 41 * 4, 0)) != -EIO) {
        kill_and_reap(pid);
        return usr_fail("bad user-area word: %ld", r);
    }
    /* The MSR cannot be changed; r3 can: the child's kill() returns it. */
    uint32_t want_msr = regs[33];
    regs[33] = 0;
    regs[3] = 1234;
    if ((r = pt(PTRACE_SETREGS, pid, 0, (unsigned long)regs)) != 0) {
        kill_and_reap(pid);
        return usr_fail("SETREGS: %ld", r);
    }
    r = pt(PTRACE_PEEKUSER, pid, 33 * 4, (unsigned long)&word);
    if (r != 0 || word != want_msr) {
        kill_and_reap(pid);
        return usr_fail("MSR after SETREGS: %#x, wanted %#x", word, want_msr);
    }
    pt(PTRACE_CONT, pid, 0, 0);
    if (!exit_status_is(pid, 0))
        return "the child's kill() did not return the r3 the tracer set";
    return NULL;
}

/* evmergehi r3,r5,r5: the upper half of r5 in r3. */
static uint32_t upper_r5(void)
{
    uint32_t v;
    __asm__ volatile(".long 0x10652a2c\n\tmr %0,3" : "=r"(v) : : "r3");
    return v;
}

static int spe_upper_is_set(void) { return upper_r5() == 0x5eed0005u ? 0 : 1; }

static const char *check_spe_regset(void)
{
    alarm(CHECK_SECONDS);
    pid_t pid = traced_child(spe_upper_is_set);
    if (!stopped_with(wait_for(pid), SIGSTOP))
        return "no first stop";
    uint32_t spe[SPE_SET_BYTES / 4];
    struct iov v = {spe, sizeof spe};
    long r = pt(PTRACE_GETREGSET, pid, NT_PPC_SPE_NOTE, (unsigned long)&v);
    if (r != 0 || v.len != SPE_SET_BYTES) {
        kill_and_reap(pid);
        return usr_fail("GETREGSET SPE: %ld, length %u", r, (unsigned)v.len);
    }
    uint32_t block[SPE_SET_BYTES / 4];
    r = pt(PTRACE_GETEVRREGS, pid, 0, (unsigned long)block);
    if (r != 0 || memcmp(block, spe, sizeof spe) != 0) {
        kill_and_reap(pid);
        return usr_fail("GETEVRREGS: %ld, or it differs from the register set", r);
    }
    /* A length that is not whole elements is refused. */
    v.len = 6;
    if ((r = pt(PTRACE_GETREGSET, pid, NT_PPC_SPE_NOTE, (unsigned long)&v)) != -EINVAL) {
        kill_and_reap(pid);
        return usr_fail("GETREGSET of 6 bytes: %ld", r);
    }
    /* The upper half of r5 and the accumulator through SETREGSET, read back, and seen by the
     * child's own SPE instruction. */
    spe[5] = 0x5eed0005u;
    spe[32] = 0x01234567u;
    spe[33] = 0x89abcdefu;
    v.base = spe;
    v.len = sizeof spe;
    if ((r = pt(PTRACE_SETREGSET, pid, NT_PPC_SPE_NOTE, (unsigned long)&v)) != 0) {
        kill_and_reap(pid);
        return usr_fail("SETREGSET SPE: %ld", r);
    }
    memset(block, 0, sizeof block);
    r = pt(PTRACE_GETEVRREGS, pid, 0, (unsigned long)block);
    if (r != 0 || block[5] != 0x5eed0005u || block[32] != 0x01234567u || block[33] != 0x89abcdefu) {
        kill_and_reap(pid);
        return usr_fail("SPE set read back: %ld, %#x %#x %#x", r, block[5], block[32], block[33]);
    }
    pt(PTRACE_CONT, pid, 0, 0);
    if (!exit_status_is(pid, 0))
        return "the child's evmergehi did not see the upper half the tracer set";
    return NULL;
}

/* ---- stepping and system calls ---- */

static int count_a_little(void)
{
    volatile int n = 0;
    for (int i = 0; i < 10; i++)
        n += i;
    return n == 45 ? 0 : 1;
}

static const char *check_single_step(void)
{
    alarm(CHECK_SECONDS);
    pid_t pid = traced_child(count_a_little);
    if (!stopped_with(wait_for(pid), SIGSTOP))
        return "no first stop";
    uint32_t prev = 0;
    pt(PTRACE_PEEKUSER, pid, 32 * 4, (unsigned long)&prev);
    for (int i = 0; i < 5; i++) {
        long r = pt(PTRACE_SINGLESTEP, pid, 0, 0);
        if (r != 0) {
            kill_and_reap(pid);
            return usr_fail("SINGLESTEP %d: %ld", i, r);
        }
        int st = wait_for(pid);
        if (!stopped_with(st, SIGTRAP)) {
            kill_and_reap(pid);
            return usr_fail("step %d: status %#x", i, st);
        }
        siginfo_t si;
        memset(&si, 0, sizeof si);
        pt(PTRACE_GETSIGINFO, pid, 0, (unsigned long)&si);
        uint32_t nip = 0;
        pt(PTRACE_PEEKUSER, pid, 32 * 4, (unsigned long)&nip);
        if (si.si_code != TRAP_TRACE_CODE || nip == prev || nip >= 0xc0000000u) {
            kill_and_reap(pid);
            return usr_fail("step %d: code %d, nip %#x after %#x", i, si.si_code, nip, prev);
        }
        prev = nip;
    }
    /* Continuing ends the stepping: the child runs to its end with no further trap. */
    pt(PTRACE_CONT, pid, 0, 0);
    if (!exit_status_is(pid, 0))
        return "the child did not finish after stepping";
    return NULL;
}

/* Three getpid calls by their own `sc`, so that stepping them steps the instruction itself. */
static int call_by_sc(void)
{
    long pid = usr_syscall(SYS_getpid_nr, 0, 0, 0, 0, 0, 0);
    for (int i = 0; i < 3; i++) {
        register long r0 __asm__("r0") = SYS_getpid_nr;
        register long r3 __asm__("r3");
        __asm__ volatile("sc" : "+r"(r0), "=r"(r3) : : "memory", "cr0", "r4", "r5", "r6", "r7", "r8",
                         "r9", "r10", "r11", "r12", "ctr", "xer");
        if (r3 != pid)
            return 1;
    }
    return 0;
}

/* Stepping over a system call: the task's own debug control is loaded while it runs in user
 * mode and the kernel's while it is in the call, so each `sc` is one step, whose next stop is
 * the instruction after it with the call's result in r3, and the stepping goes on after the
 * call returns. */
static const char *check_single_step_over_call(void)
{
    alarm(CHECK_SECONDS);
    pid_t pid = traced_child(call_by_sc);
    if (!stopped_with(wait_for(pid), SIGSTOP))
        return "no first stop";
    uint32_t prev = 0;
    pt(PTRACE_PEEKUSER, pid, 32 * 4, (unsigned long)&prev);
    int calls = 0;
    for (int i = 0; i < 5000 && calls < 4; i++) {
        uint32_t insn = 0;
        pt(PTRACE_PEEKTEXT, pid, prev, (unsigned long)&insn);
        if (pt(PTRACE_SINGLESTEP, pid, 0, 0) != 0) {
            kill_and_reap(pid);
            return usr_fail("SINGLESTEP %d", i);
        }
        int st = wait_for(pid);
        if (!stopped_with(st, SIGTRAP)) {
            kill_and_reap(pid);
            return usr_fail("step %d (after %d calls, from %#x): status %#x", i, calls, prev, st);
        }
        uint32_t nip = 0, r3 = 0;
        pt(PTRACE_PEEKUSER, pid, 32 * 4, (unsigned long)&nip);
        if (insn == 0x44000002) {
            pt(PTRACE_PEEKUSER, pid, 3 * 4, (unsigned long)&r3);
            if (nip != prev + 4 || r3 != (uint32_t)pid) {
                kill_and_reap(pid);
                return usr_fail("the step over sc at %#x: nip %#x, r3 %u", prev, nip, r3);
            }
            calls++;
        }
        prev = nip;
    }
    if (calls < 4) {
        kill_and_reap(pid);
        return usr_fail("%d steps over sc", calls);
    }
    pt(PTRACE_CONT, pid, 0, 0);
    if (!exit_status_is(pid, 0))
        return "the child did not finish after stepping";
    return NULL;
}

/* A store that is the first touch of a fresh anonymous page: its address in fresh_page, the
 * store at fresh_store. */
static volatile uint32_t *volatile fresh_page;
extern const uint32_t fresh_store[];
static int touch_fresh_page(void)
{
    void *m = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return 2;
    fresh_page = m;
    __asm__ volatile(".globl fresh_store\nfresh_store:\tstw %1, 0(%0)"
                     : : "b"(m), "r"(0x5a5a1234u) : "memory");
    return fresh_page[0] == 0x5a5a1234u && fresh_page[1] == 0 ? 0 : 1;
}

/* Stepping over the first touch of a page: the store's miss becomes a fault taken with the
 * task's debug control loaded, the kernel's comes back for the fault and the task's for the
 * store's second run, so the step is one stop, after the store, with the word in the page. */
static const char *check_single_step_over_fault(void)
{
    alarm(CHECK_SECONDS);
    pid_t pid = traced_child(touch_fresh_page);
    if (!stopped_with(wait_for(pid), SIGSTOP))
        return "no first stop";
    uint32_t prev = 0;
    pt(PTRACE_PEEKUSER, pid, 32 * 4, (unsigned long)&prev);
    int i;
    for (i = 0; i < 5000 && prev != (uint32_t)fresh_store; i++) {
        if (pt(PTRACE_SINGLESTEP, pid, 0, 0) != 0 || !stopped_with(wait_for(pid), SIGTRAP)) {
            kill_and_reap(pid);
            return usr_fail("step %d from %#x", i, prev);
        }
        pt(PTRACE_PEEKUSER, pid, 32 * 4, (unsigned long)&prev);
    }
    if (prev != (uint32_t)fresh_store) {
        kill_and_reap(pid);
        return usr_fail("no step reached the store in %d steps", i);
    }
    uint32_t page = 0, word = 0, nip = 0;
    pt(PTRACE_PEEKDATA, pid, (unsigned long)&fresh_page, (unsigned long)&page);
    if (pt(PTRACE_SINGLESTEP, pid, 0, 0) != 0) {
        kill_and_reap(pid);
        return "SINGLESTEP over the store";
    }
    int st = wait_for(pid);
    siginfo_t si;
    memset(&si, 0, sizeof si);
    pt(PTRACE_GETSIGINFO, pid, 0, (unsigned long)&si);
    pt(PTRACE_PEEKUSER, pid, 32 * 4, (unsigned long)&nip);
    long r = pt(PTRACE_PEEKDATA, pid, page, (unsigned long)&word);
    if (!stopped_with(st, SIGTRAP) || si.si_code != TRAP_TRACE_CODE || nip != prev + 4 || r != 0 ||
        word != 0x5a5a1234u) {
        kill_and_reap(pid);
        return usr_fail("the step over the store: status %#x, code %d, nip %#x after %#x, page %#x: %ld, %#x",
                        st, si.si_code, nip, prev, page, r, word);
    }
    pt(PTRACE_CONT, pid, 0, 0);
    if (!exit_status_is(pid, 0))
        return "the child did not finish after stepping";
    return NULL;
}

static int call_getppid(void)
{
    /* The tracer turns this getppid into a getpid. */
    long r = usr_syscall(SYS_getppid_nr, 0, 0, 0, 0, 0, 0);
    return r == getpid() ? 0 : 1;
}

static const char *syscall_stop(pid_t pid, struct syscall_info *info, long *size)
{
    long r = pt(PTRACE_SYSCALL, pid, 0, 0);
    if (r != 0)
        return usr_fail("SYSCALL: %ld", r);
    int st = wait_for(pid);
    if (!stopped_with(st, SIGTRAP | 0x80))
        return usr_fail("system-call stop: status %#x", st);
    memset(info, 0, sizeof *info);
    *size = pt(PTRACE_GET_SYSCALL_INFO, pid, sizeof *info, (unsigned long)info);
    return NULL;
}

static const char *check_syscall_trace(void)
{
    alarm(CHECK_SECONDS);
    pid_t pid = traced_child(call_getppid);
    if (!stopped_with(wait_for(pid), SIGSTOP))
        return "no first stop";
    long r = pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD);
    if (r != 0) {
        kill_and_reap(pid);
        return usr_fail("SETOPTIONS: %ld", r);
    }
    /* Outside a system-call stop the record has only the registers. */
    struct syscall_info info;
    memset(&info, 0, sizeof info);
    r = pt(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, (unsigned long)&info);
    if (r != 24 || info.op != 0 || info.arch != 0x14 || info.ip == 0) {
        kill_and_reap(pid);
        return usr_fail("GET_SYSCALL_INFO at a signal stop: %ld, op %d", r, info.op);
    }
    /* The first call after the stop is the raw getppid (the C library makes none before). */
    const char *why = syscall_stop(pid, &info, &r);
    if (!why && (r != 80 || info.op != 1 || info.u.entry.nr != SYS_getppid_nr))
        why = usr_fail("entry: size %ld, op %d, nr %llu", r, info.op, (unsigned long long)info.u.entry.nr);
    if (why) {
        kill_and_reap(pid);
        return why;
    }
    /* A buffer of 10 bytes gets 10, and the full size is returned. */
    unsigned char small[16];
    memset(small, 0xee, sizeof small);
    r = pt(PTRACE_GET_SYSCALL_INFO, pid, 10, (unsigned long)small);
    if (r != 80 || small[0] != 1 || small[10] != 0xee) {
        kill_and_reap(pid);
        return usr_fail("GET_SYSCALL_INFO into 10 bytes: %ld", r);
    }
    /* Turn the call into getpid. */
    if ((r = pt(PTRACE_POKEUSER, pid, 0, SYS_getpid_nr)) != 0) {
        kill_and_reap(pid);
        return usr_fail("POKEUSR r0: %ld", r);
    }
    why = syscall_stop(pid, &info, &r);
    if (!why && (r != 33 || info.op != 2 || info.u.exit.is_error || info.u.exit.rval != pid))
        why = usr_fail("exit: size %ld, op %d, rval %lld", r, info.op, (long long)info.u.exit.rval);
    if (why) {
        kill_and_reap(pid);
        return why;
    }
    pt(PTRACE_CONT, pid, 0, 0);
    if (!exit_status_is(pid, 0))
        return "the child's getppid did not run as getpid";
    return NULL;
}

static const char *check_syscall_error_result(void)
{
    alarm(CHECK_SECONDS);
    pid_t pid = traced_child(NULL);
    if (!stopped_with(wait_for(pid), SIGSTOP))
        return "no first stop";
    pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD);
    struct syscall_info info;
    long size;
    /* The child's next call is exit_group; make it a call that fails instead: kill(-1 ... ) is
     * too wide, so turn it into number 9999, which has no service. */
    const char *why = syscall_stop(pid, &info, &size);
    if (!why && info.op != 1)
        why = usr_fail("no entry stop: op %d", info.op);
    if (!why) {
        long r = pt(PTRACE_POKEUSER, pid, 0, 9999);
        if (r != 0)
            why = usr_fail("POKEUSR: %ld", r);
    }
    if (!why)
        why = syscall_stop(pid, &info, &size);
    if (!why && (size != 33 || info.op != 2 || !info.u.exit.is_error || info.u.exit.rval != -ENOSYS))
        why = usr_fail("exit of an unknown call: size %ld, op %d, error %d, rval %lld", size, info.op,
                       info.u.exit.is_error, (long long)info.u.exit.rval);
    kill_and_reap(pid);
    return why;
}

static int getpid_is_emulated(void)
{
    long r = usr_syscall(SYS_getpid_nr, 0, 0, 0, 0, 0, 0);
    return r == 77 ? 0 : 1;
}

static const char *check_sysemu(void)
{
    alarm(CHECK_SECONDS);
    pid_t pid = traced_child(getpid_is_emulated);
    if (!stopped_with(wait_for(pid), SIGSTOP))
        return "no first stop";
    pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD);
    long r = pt(PTRACE_SYSEMU, pid, 0, 0);
    int st = wait_for(pid);
    struct syscall_info info;
    memset(&info, 0, sizeof info);
    long size = pt(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, (unsigned long)&info);
    if (r != 0 || !stopped_with(st, SIGTRAP | 0x80) || size != 80 || info.u.entry.nr != SYS_getpid_nr) {
        kill_and_reap(pid);
        return usr_fail("SYSEMU entry: %ld, status %#x, size %ld, nr %llu", r, st, size,
                        (unsigned long long)info.u.entry.nr);
    }
    /* The call is not run: the child gets what the tracer leaves in r3. */
    pt(PTRACE_POKEUSER, pid, 3 * 4, 77);
    pt(PTRACE_CONT, pid, 0, 0);
    if (!exit_status_is(pid, 0))
        return "the emulated getpid did not return the tracer's value";
    return NULL;
}

/* ---- events ---- */

static int fork_then_exec(void)
{
    pid_t g = fork();
    if (g == 0)
        _exit(7);
    int st;
    if (waitpid(g, &st, 0) != g || !WIFEXITED(st) || WEXITSTATUS(st) != 7)
        return 2;
    execl("/bin/true", "true", (char *)NULL);
    return 3;
}

static int event_of(int status) { return status >> 16; }

static const char *expect_event(pid_t pid, int event, unsigned long msg)
{
    int st = wait_for(pid);
    /* Signals on the way (SIGCHLD of the forked child) are handed on as they come. */
    while (st != -1 && WIFSTOPPED(st) && WSTOPSIG(st) != SIGTRAP) {
        pt(PTRACE_CONT, pid, 0, WSTOPSIG(st));
        st = wait_for(pid);
    }
    if (!stopped_with(st, SIGTRAP) || event_of(st) != event)
        return usr_fail("waiting for event %d of %d: status %#x", event, (int)pid, st);
    unsigned long got = 0;
    long r = pt(PTRACE_GETEVENTMSG, pid, 0, (unsigned long)&got);
    if (r != 0 || got != msg)
        return usr_fail("event %d message: %ld, %lu (wanted %lu)", event, r, got, msg);
    return NULL;
}

static const char *check_fork_exec_exit_events(void)
{
    alarm(CHECK_SECONDS);
    pid_t pid = traced_child(fork_then_exec);
    if (!stopped_with(wait_for(pid), SIGSTOP))
        return "no first stop";
    long r = pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACEFORK | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT);
    if (r != 0) {
        kill_and_reap(pid);
        return usr_fail("SETOPTIONS: %ld", r);
    }
    pt(PTRACE_CONT, pid, 0, 0);
    int st = wait_for(pid);
    unsigned long g = 0;
    if (!stopped_with(st, SIGTRAP) || event_of(st) != PTRACE_EVENT_FORK ||
        pt(PTRACE_GETEVENTMSG, pid, 0, (unsigned long)&g) != 0 || g == 0) {
        kill_and_reap(pid);
        return usr_fail("fork event: status %#x, child %lu", st, g);
    }
    /* The new child is traced by us too and starts stopped. */
    pid_t gpid = (pid_t)g;
    const char *why = NULL;
    st = wait_for(gpid);
    if (!stopped_with(st, SIGSTOP))
        why = usr_fail("the forked child's first stop: status %#x", st);
    if (!why) {
        pt(PTRACE_CONT, gpid, 0, 0);
        why = expect_event(gpid, PTRACE_EVENT_EXIT, 7 << 8);
    }
    if (!why) {
        pt(PTRACE_CONT, gpid, 0, 0);
        /* The tracer hears of its exit first; then its parent reaps it. */
        st = wait_for(gpid);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 7)
            why = usr_fail("the forked child's exit seen by the tracer: status %#x", st);
    }
    if (!why) {
        pt(PTRACE_CONT, pid, 0, 0);
        why = expect_event(pid, PTRACE_EVENT_EXEC, (unsigned long)pid);
    }
    if (!why) {
        pt(PTRACE_CONT, pid, 0, 0);
        why = expect_event(pid, PTRACE_EVENT_EXIT, 0);
    }
    if (why) {
        kill_and_reap(pid);
        return why;
    }
    pt(PTRACE_CONT, pid, 0, 0);
    if (!exit_status_is(pid, 0))
        return "the child did not exit through /bin/true";
    return NULL;
}

/* ---- bad input ---- */

static const char *check_not_traced_or_not_stopped(void)
{
    alarm(CHECK_SECONDS);
    /* A child that nobody traces. */
    pid_t plain = fork();
    if (plain == 0)
        spin_forever();
    uint32_t regs[GPR_SET_BYTES / 4];
    long r = pt(PTRACE_GETREGS, plain, 0, (unsigned long)regs);
    long r2 = pt(PTRACE_CONT, plain, 0, 0);
    kill_and_reap(plain);
    if (r != -ESRCH || r2 != -ESRCH)
        return usr_fail("requests on an untraced child: %ld, %ld", r, r2);
    if ((r = pt(PTRACE_CONT, 999999, 0, 0)) != -ESRCH)
        return usr_fail("a pid nobody has: %ld", r);

    /* A traced child that is running, not stopped. */
    pid_t pid = traced_child(marker_is_poked);
    if (!stopped_with(wait_for(pid), SIGSTOP))
        return "no first stop";
    pid_t runner = fork();
    if (runner == 0)
        spin_forever();
    if (pt(PTRACE_ATTACH, runner, 0, 0) != 0 || !stopped_with(wait_for(runner), SIGSTOP)) {
        kill_and_reap(runner);
        kill_and_reap(pid);
        return "could not attach the second child";
    }
    pt(PTRACE_CONT, runner, 0, 0);
    r = pt(PTRACE_POKEDATA, runner, (unsigned long)&marker, 0x33333333);
    r2 = pt(PTRACE_GETREGS, runner, 0, (unsigned long)regs);
    /* Stopped again, KILL ends it. */
    kill(runner, SIGSTOP);
    int st = wait_for(runner);
    long r3 = stopped_with(st, SIGSTOP) ? pt(PTRACE_KILL, runner, 0, 0) : -1;
    st = wait_for(runner);
    if (r != -ESRCH || r2 != -ESRCH || r3 != 0 || !WIFSIGNALED(st) || WTERMSIG(st) != SIGKILL) {
        kill_and_reap(pid);
        return usr_fail("requests on a running tracee: %ld, %ld, KILL %ld, status %#x", r, r2, r3, st);
    }

    /* Bad arguments change nothing: the stopped child's word is still the old one. */
    if ((r = pt(PTRACE_GETSIGMASK, pid, 4, (unsigned long)regs)) != -EINVAL ||
        (r = pt(PTRACE_CONT, pid, 0, 65)) != -EIO ||
        (r = pt(PTRACE_SETOPTIONS, pid, 0, 0x400000)) != -EINVAL ||
        (r = pt(0x7777, pid, 0, 0)) != -EIO ||
        (r = pt(PTRACE_GETREGS, pid, 0, 0xc0000000u)) != -EFAULT) {
        kill_and_reap(pid);
        return usr_fail("a bad request: %ld", r);
    }
    uint32_t word = 0;
    r = pt(PTRACE_PEEKDATA, pid, (unsigned long)&marker, (unsigned long)&word);
    if (r != 0 || word != 0x11111111) {
        kill_and_reap(pid);
        return usr_fail("the stopped child's word changed: %ld, %#x", r, word);
    }
    /* The child is still stopped and resumes normally (and exits 1: nothing poked it). */
    pt(PTRACE_CONT, pid, 0, 0);
    if (!exit_status_is(pid, 1))
        return "the stopped child did not resume as it was";
    return NULL;
}

static const char *check_sigmask_and_peeksiginfo(void)
{
    alarm(CHECK_SECONDS);
    pid_t pid = traced_child(NULL);
    if (!stopped_with(wait_for(pid), SIGSTOP))
        return "no first stop";
    uint32_t mask[2] = {0, 0};
    long r = pt(PTRACE_GETSIGMASK, pid, 8, (unsigned long)mask);
    if (r != 0) {
        kill_and_reap(pid);
        return usr_fail("GETSIGMASK: %ld", r);
    }
    /* SIGKILL and SIGSTOP cannot be blocked; SIGUSR1 can. */
    const uint32_t usr = (1u << (SIGUSR1 - 1)) | (1u << (SIGUSR2 - 1));
    uint32_t set[2] = {usr | (1u << (SIGKILL - 1)) | (1u << (SIGSTOP - 1)), 0};
    r = pt(PTRACE_SETSIGMASK, pid, 8, (unsigned long)set);
    uint32_t got[2] = {0, 0};
    long r2 = pt(PTRACE_GETSIGMASK, pid, 8, (unsigned long)got);
    if (r || r2 || got[0] != usr) {
        kill_and_reap(pid);
        return usr_fail("SETSIGMASK: %ld %ld, mask %#x", r, r2, got[0]);
    }
    /* Two blocked signals queued for the process: PEEKSIGINFO of 3 finds 2. */
    kill(pid, SIGUSR1);
    kill(pid, SIGUSR2);
    siginfo_t sis[3];
    struct {
        uint64_t off;
        uint32_t flags;
        int32_t nr;
    } args = {0, 1, 3};
    r = pt(PTRACE_PEEKSIGINFO, pid, (unsigned long)&args, (unsigned long)sis);
    args.off = 1ull << 32;
    r2 = pt(PTRACE_PEEKSIGINFO, pid, (unsigned long)&args, (unsigned long)sis);
    args.off = 0;
    args.flags = 2;
    long r3 = pt(PTRACE_PEEKSIGINFO, pid, (unsigned long)&args, (unsigned long)sis);
    kill_and_reap(pid);
    if (r != 2 || sis[0].si_signo != SIGUSR1 || sis[1].si_signo != SIGUSR2 || r2 != 0 || r3 != -EINVAL)
        return usr_fail("PEEKSIGINFO: %ld (signo %d), past 2^32 %ld, bad flags %ld", r, sis[0].si_signo,
                        r2, r3);
    return NULL;
}

static const char *check_exit_kill(void)
{
    alarm(CHECK_SECONDS);
    /* A middle process seizes a sleeper with exit-kill and exits: the sleeper dies. */
    pid_t sleeper = fork();
    if (sleeper == 0)
        spin_forever();
    pid_t middle = fork();
    if (middle == 0) {
        /* The sleeper is our sibling: the tracer needs no parenthood. */
        long r = pt(PTRACE_SEIZE, sleeper, 0, PTRACE_O_EXITKILL);
        _exit(r == 0 ? 0 : 1);
    }
    if (!exit_status_is(middle, 0)) {
        kill_and_reap(sleeper);
        return "the middle process could not seize";
    }
    int st = wait_for(sleeper);
    if (!WIFSIGNALED(st) || WTERMSIG(st) != SIGKILL)
        return usr_fail("the tracee after its tracer exited: status %#x", st);
    return NULL;
}

static const struct usr_check checks[] = {
    {"traceme_stop", check_traceme_stop},
    {"attach_running", check_attach_running},
    {"seize_interrupt", check_seize_interrupt},
    {"attach_stopped", check_attach_stopped},
    {"peek_poke", check_peek_poke},
    {"poke_text", check_poke_text},
    {"regs", check_regs},
    {"spe_regset", check_spe_regset},
    {"single_step", check_single_step},
    {"single_step_over_call", check_single_step_over_call},
    {"single_step_over_fault", check_single_step_over_fault},
    {"syscall_trace", check_syscall_trace},
    {"syscall_error_result", check_syscall_error_result},
    {"sysemu", check_sysemu},
    {"fork_exec_exit_events", check_fork_exec_exit_events},
    {"not_traced_or_not_stopped", check_not_traced_or_not_stopped},
    {"sigmask_and_peeksiginfo", check_sigmask_and_peeksiginfo},
    {"exit_kill", check_exit_kill},
};

int main(int argc, char **argv)
{
    size_t n = sizeof checks / sizeof checks[0];
    const struct usr_check *run = checks;
    /* One check by name, for a closer look at it. */
    if (argc > 1) {
        for (size_t i = 0; i < n; i++)
            if (!strcmp(checks[i].name, argv[1]))
                run = &checks[i];
        if (run == checks && strcmp(checks[0].name, argv[1])) {
            printf("tracer: no check %s\n", argv[1]);
            return 1;
        }
        n = 1;
    }
    int failed = usr_run_checks(run, n, "tracer");
    if (failed)
        printf("tracer: %d of %u checks failed\n", failed, (unsigned)n);
    else
        printf("tracer: all %u checks passed\n", (unsigned)n);
    return failed;
}
