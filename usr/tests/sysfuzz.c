/* /bin/sysfuzz: the system-call fuzzer.
 *
 *   sysfuzz run [--seed N] [--seconds S] [--workers N] [--calls N] [--only W[:B[-C]]] [--verbose]
 *               [--hold unspec6,dstopts,bigring] [--skip B:I-J]
 *   sysfuzz replay SEED WORKER BATCH [FIRST [LAST]]
 *
 * `run` starts WORKERS workers (4 by default) side by side for S seconds of the machine's
 * monotonic clock: even workers run as root (worker 0 in the initial network namespace,
 * worker 2 in one of its own), odd ones as an unprivileged user in user, network, mount, IPC,
 * UTS and PID namespaces of their own. Each worker runs batches of CALLS calls, each batch a
 * process of its own (the first of a PID namespace of its own, so that a reboot or a kill of
 * every process ends the batch and nothing else); a batch makes its pool (sysfuzz_pool.c)
 * and then the calls that the generator (sysfuzz_args.c) describes from the seed, the worker,
 * the batch and the call's index. Every call is written, before it is made, to the machine's
 * second UART, whose register page the test image maps for it (debugfs "sysfuzz_uart"):
 * the runner keeps that line in a file, so the last calls before a panic survive it.
 *
 * The supervisor (this program's first process, the machine's init when booted as rdinit)
 * reports a fault and fails the run for: a call that returns a restart code or an error
 * number above the largest one of include/uapi (a kernel-internal errno); a success between
 * -4095 and -1 from a call whose result is never such a value (an error that lost its flag
 * on the way out); a slot without a
 * handler that answers anything but ENOSYS; an oops, BUG, WARNING, lockup or failed
 * assertion in the kernel log; a batch that makes no progress and does not end when killed
 * (a hang). It ends with "sysfuzz: seed N: ... calls" and "sysfuzz: no faults" (or the
 * count), and restarts the machine when it is init.
 *
 * `replay` prints the calls FIRST to LAST of a batch as the generator describes them (the
 * description does not depend on what the kernel answered; as rdinit it mounts what `run`
 * does first, so that it finds the same device files, and restarts the machine after), and `run --only W:B --verbose`
 * makes that one batch again, printing each call before it is made; `--only W:B-C` makes
 * worker W's batches B to C, `--only W` all of worker W's, and no other worker's (a worker's
 * calls do not depend on the others'). */
#define _GNU_SOURCE
#include "sysfuzz.h"
#include "usrlib.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/reboot.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <varnu/genetlink.h>
#include <varnu/netlink.h>

#define DEFAULT_WORKERS 4
#define DEFAULT_CALLS 400
/* A batch whose call count does not move for this long is killed; one that has not ended
 * this long after the kill is a hang. */
#define STALL_NS 500000000ll
#define HANG_NS 20000000000ll

static struct {
    uint32_t seed;
    uint32_t seconds;
    uint32_t workers;
    uint32_t calls;
    int only_worker, only_batch, last_batch;
    unsigned mask;  /* the workers that run: --mask M */
    int verbose;
} opt = {1, 30, DEFAULT_WORKERS, DEFAULT_CALLS, -1, -1, -1, ~0u, 0};

static volatile uint8_t *log_uart;
static int my_pid;

static int64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000ll + ts.tv_nsec;
}

void sf_seed(struct sf_rng *r, uint32_t seed, uint32_t worker, uint32_t batch)
{
    uint64_t x = ((uint64_t)seed << 32) ^ ((uint64_t)worker << 24) ^ batch ^ 0x5f5f5f5f00000000ull;
    for (int i = 0; i < 4; i++) {
        /* splitmix64 */
        x += 0x9e3779b97f4a7c15ull;
        uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        r->s[i] = (uint32_t)z | 1;
    }
}

/* ---- the log of calls ---- */

static char *hex(char *p, uint32_t v)
{
    static const char digits[] = "0123456789abcdef";
    char tmp[8];
    int n = 0;
    do
        tmp[n++] = digits[v & 15];
    while ((v >>= 4) && n < 8);
    while (n)
        *p++ = tmp[--n];
    return p;
}

/* One line to the log UART: "W.B.I NR A0 ... A5", in hex. */
static void log_call(uint32_t w, uint32_t b, uint32_t i, uint32_t nr, const uint32_t *a)
{
    if (!log_uart)
        return;
    char line[100], *p = line;
    p = hex(p, w), *p++ = '.';
    p = hex(p, b), *p++ = '.';
    p = hex(p, i), *p++ = ' ';
    p = hex(p, nr);
    for (int k = 0; k < 6; k++)
        *p++ = ' ', p = hex(p, a[k]);
    *p++ = '\n';
    for (char *q = line; q < p; q++)
        log_uart[0x600] = (uint8_t)*q;
}

static void log_text(const char *s)
{
    if (!log_uart)
        return;
    for (; *s; s++)
        log_uart[0x600] = (uint8_t)*s;
}

/* ---- making a call ---- */

static uint32_t resolve(uint8_t ref, uint8_t slot, uint32_t imm)
{
    switch (ref) {
    case SF_REF_FD:
        return (uint32_t)sf_pool.fd[slot % SF_FDS] + imm;
    case SF_REF_MAP:
        slot %= SF_MAPS;
        return (sf_pool.map[slot] ? sf_pool.map[slot] : (uint32_t)(SF_POOLMAP + slot * SF_POOLMAP_STEP)) + imm;
    case SF_REF_MAPLEN:
        return sf_pool.maplen[slot % SF_MAPS];
    case SF_REF_PID:
        return (uint32_t)sf_pool.pid[slot % SF_PIDS] + imm;
    case SF_REF_KEY:
        return (uint32_t)sf_pool.key[slot % SF_KEYS];
    case SF_REF_IPC:
        return (uint32_t)sf_pool.ipc[slot % SF_IPCS];
    case SF_REF_TIMER:
        return (uint32_t)sf_pool.timer[slot % SF_TIMERS];
    case SF_REF_AIO:
        return sf_pool.aio[slot % SF_AIOS];
    case SF_REF_GENL:
        return (uint32_t)sf_sh->genl_id[slot % 16] + imm;
    case SF_REF_SELF:
        return (uint32_t)my_pid + imm;
    default:
        return imm;
    }
}

/* The call itself, with the error flag of the convention (CR0[SO]) returned apart: a
 * negative result without the flag is a value, with it an error number. */
static long raw_call(long nr, const uint32_t *a, int *err)
{
    register long r0 __asm__("r0") = nr;
    register long r3 __asm__("r3") = (long)a[0];
    register long r4 __asm__("r4") = (long)a[1];
    register long r5 __asm__("r5") = (long)a[2];
    register long r6 __asm__("r6") = (long)a[3];
    register long r7 __asm__("r7") = (long)a[4];
    register long r8 __asm__("r8") = (long)a[5];
    unsigned long cr;
    __asm__ volatile("sc\n\tmfcr %7"
                     : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7), "+r"(r8), "=r"(cr)
                     :
                     : "memory", "cr0", "r9", "r10", "r11", "r12", "ctr", "xer");
    *err = (cr >> 28) & 1;
    return r3;
}

/* The same for the calls that make a process: the child leaves at once, before it touches
 * memory (it may share this one's, and its stack may be anywhere). */
static long raw_fork_call(long nr, const uint32_t *a, int *err)
{
    register long r0 __asm__("r0") = nr;
    register long r3 __asm__("r3") = (long)a[0];
    register long r4 __asm__("r4") = (long)a[1];
    register long r5 __asm__("r5") = (long)a[2];
    register long r6 __asm__("r6") = (long)a[3];
    register long r7 __asm__("r7") = (long)a[4];
    register long r8 __asm__("r8") = (long)a[5];
    unsigned long cr;
    __asm__ volatile("sc\n\t"
                     "mfcr %7\n\t"
                     "bso 1f\n\t"
                     "cmpwi %1, 0\n\t"
                     "bne 1f\n\t"
                     "li 0, 1\n\t"
                     "li 3, 0\n\t"
                     "sc\n"
                     "1:"
                     : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7), "+r"(r8), "=r"(cr)
                     :
                     : "memory", "cr0", "r9", "r10", "r11", "r12", "ctr", "xer");
    *err = (cr >> 28) & 1;
    return r3;
}

static int errno_allowed(unsigned nr, long e)
{
    for (unsigned i = 0; i < sf_n_errno_allowed; i++)
        if (sf_errno_allowed[i].nr == nr && sf_errno_allowed[i].err == e)
            return 1;
    return 0;
}

static const char *call_name(unsigned nr)
{
    return nr < SF_SLOTS ? sf_calls[nr].name : "(beyond the table)";
}

/* The calls whose result is a value whatever its sign (a clock, a seek in /proc/self/mem, a
 * process group as an owner): for every other call a success between -4095 and -1 is an
 * error number that lost its flag on the way out. */
static int value_like_error(unsigned nr)
{
    static const char *const names[] = {"time", "times", "lseek", "fcntl", "fcntl64"};
    for (size_t k = 0; k < sizeof names / sizeof names[0]; k++)
        if (strcmp(call_name(nr), names[k]) == 0)
            return 1;
    return 0;
}

static struct sf_worker_state *me;

/* ---- faults held back ----
 *
 * A known fault that the fuzzer reaches within seconds would end every run before it got
 * anywhere else; while its mend is on its way, --hold keeps the calls that reach it from
 * being made (they are counted), and the run fuzzes the rest. */
enum {
    HOLD_UNSPEC6 = 1,   /* a datagram to an AF_UNSPEC destination on an IPv6 datagram socket */
    HOLD_DSTOPTS = 2,   /* destination options of 128 bytes or more set on an IPv6 socket */
    HOLD_BIGRING = 4,   /* a packet ring of more than 32 MiB */
};
static const struct { const char *name; unsigned bit; } hold_names[] = {
    {"unspec6", HOLD_UNSPEC6}, {"dstopts", HOLD_DSTOPTS}, {"bigring", HOLD_BIGRING},
};
static unsigned holds;
/* --skip B:I-J: calls I to J of batch B are not made, to find which call a fault needs. */
static int skip_b = -1, skip_i = -1, skip_j = -1;

static int in_arena(uint32_t addr, uint32_t len)
{
    return addr >= SF_ARENA && len <= SF_ARENA_SIZE && addr - SF_ARENA <= SF_ARENA_SIZE - len;
}

static uint32_t arena_word(uint32_t addr)
{
    uint32_t v = 0;
    if (in_arena(addr, 4))
        memcpy(&v, (void *)(uintptr_t)addr, 4);
    return v;
}

static int ipv6_datagram(int fd)
{
    int fam = 0, type = 0;
    socklen_t l = sizeof fam;
    if (getsockopt(fd, SOL_SOCKET, 39 /* SO_GET_FAMILY */, &fam, &l) != 0)
        return 0;
    l = sizeof type;
    return fam == AF_INET6 && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &l) == 0 && type == SOCK_DGRAM;
}

static int unspec_name(uint32_t name, uint32_t len)
{
    if (!name || len < 2 || !in_arena(name, 2))
        return 0;
    uint16_t fam;
    memcpy(&fam, (void *)(uintptr_t)name, 2);
    return fam == AF_UNSPEC;
}

static int unspec_msghdr(uint32_t m)
{
    return in_arena(m, 8) && unspec_name(arena_word(m), arena_word(m + 4));
}

static int held_send(uint32_t call, const uint32_t *a)
{
    switch (call) {
    case 335:
        return unspec_name(a[4], a[5]) && ipv6_datagram((int)a[0]);
    case 341:
        return unspec_msghdr(a[1]) && ipv6_datagram((int)a[0]);
    case 349:
        for (uint32_t k = 0; k < a[2] && k < 16; k++)
            if (unspec_msghdr(a[1] + 32 * k) && ipv6_datagram((int)a[0]))
                return 1;
        return 0;
    }
    return 0;
}

static int held_sockopt(const uint32_t *a)
{
    if ((holds & HOLD_DSTOPTS) && a[1] == 41 && (a[2] == 59 || a[2] == 4) && a[4] >= 128)
        return 1;
    if ((holds & HOLD_BIGRING) && a[1] == 263 && (a[2] == 5 || a[2] == 13) && in_arena(a[3], 8)) {
        uint64_t total = (uint64_t)arena_word(a[3]) * arena_word(a[3] + 4);
        return total > (32u << 20);
    }
    return 0;
}

static int held(const struct sf_rec *r, const uint32_t *a)
{
    uint32_t sub[6];
    if (!holds)
        return 0;
    if (r->nr == 102 && in_arena(a[1], 24)) {
        static const uint16_t direct[21] = {[11] = 335, [14] = 339, [16] = 341, [20] = 349};
        for (int k = 0; k < 6; k++)
            sub[k] = arena_word(a[1] + 4 * k);
        if (a[0] < 21 && direct[a[0]] == 339)
            return held_sockopt(sub);
        return a[0] < 21 && direct[a[0]] && (holds & HOLD_UNSPEC6) && held_send(direct[a[0]], sub);
    }
    if (r->nr == 339)
        return held_sockopt(a);
    if (holds & HOLD_UNSPEC6) {
        if (held_send(r->nr, a))
            return 1;
        if (r->flags & SF_F_SQES) {
            for (unsigned k = 0; k < r->nsqe; k++) {
                const unsigned char *q = sf_at(r->sqe_off + 64 * k);
                uint32_t fd, m;
                memcpy(&fd, q + 4, 4);
                memcpy(&m, q + 20, 4);
                if (q[0] == 9 && !(q[1] & 1) && unspec_msghdr(m) && ipv6_datagram((int)fd))
                    return 1;
            }
        }
    }
    return 0;
}

static void record_fault(const char *fmt, ...)
{
    if (!me)
        return;
    uint32_t n = me->faults;
    if (n < 4) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(me->fault[n], sizeof me->fault[n], fmt, ap);
        va_end(ap);
    }
    me->faults = n + 1;
}

static void make_call(const struct sf_rec *r, uint32_t w, uint32_t b, uint32_t i)
{
    uint32_t a[6];
    for (unsigned k = 0; k < r->nfix; k++) {
        const struct sf_fix *f = &r->fix[k];
        uint32_t v = resolve(f->ref, f->slot, (uint32_t)f->add);
        if (f->off + f->width > SF_ARENA_SIZE)
            continue;
        if (f->width == 2) {
            uint16_t h = (uint16_t)v;
            memcpy(sf_at(f->off), &h, 2);
        } else {
            memcpy(sf_at(f->off), &v, 4);
        }
    }
    for (int k = 0; k < 6; k++)
        a[k] = resolve(r->a[k].ref, r->a[k].slot, r->a[k].imm);
    if ((int)b == skip_b && (int)i >= skip_i && (int)i <= skip_j) {
        me->held++;
        return;
    }
    if (held(r, a)) {
        me->held++;
        return;
    }
    if ((r->flags & SF_F_SQES) && r->uring_slot == 32 && sf_pool.sq_tail && sf_pool.sq_entries) {
        uint32_t tail = *sf_pool.sq_tail;
        for (unsigned k = 0; k < r->nsqe; k++) {
            uint32_t idx = (tail + k) & sf_pool.sq_mask;
            memcpy((char *)sf_pool.sqes + 64 * idx, sf_at(r->sqe_off + 64 * k), 64);
            sf_pool.sq_array[idx] = idx;
        }
        __atomic_thread_fence(__ATOMIC_RELEASE);
        *sf_pool.sq_tail = tail + r->nsqe;
    }

    uint32_t slot = me->ring_next++ % SF_RING;
    me->ring[slot].batch = b;
    me->ring[slot].call = i;
    me->ring[slot].nr = r->nr;
    memcpy(me->ring[slot].a, a, sizeof a);
    me->call = i;
    log_call(w, b, i, r->nr, a);
    if (opt.verbose) {
        printf("sysfuzz: %u.%u.%u %s(%#x, %#x, %#x, %#x, %#x, %#x)\n", w, b, i, call_name(r->nr), a[0], a[1], a[2],
               a[3], a[4], a[5]);
        fflush(stdout);
    }

    int err;
    long ret = (r->flags & SF_F_FORK) ? raw_fork_call(r->nr, a, &err) : raw_call(r->nr, a, &err);
    me->calls++;

    if (err && (ret > SF_MAX_ERRNO || ret <= 0) && !errno_allowed(r->nr, ret))
        record_fault("%u.%u.%u %s(%#x, %#x, %#x, %#x, %#x, %#x) returned the kernel-internal error %ld", w, b, i,
                     call_name(r->nr), a[0], a[1], a[2], a[3], a[4], a[5], ret);
    if (!err && ret < 0 && ret >= -4095 && !value_like_error(r->nr))
        record_fault("%u.%u.%u %s(%#x, %#x, %#x, %#x, %#x, %#x) returned %ld as a success: an error without its flag", w,
                     b, i, call_name(r->nr), a[0], a[1], a[2], a[3], a[4], a[5], ret);
    if ((r->flags & SF_F_NOENT) && !(err && ret == ENOSYS))
        record_fault("%u.%u.%u slot %u (%s), which has no handler, answered %s%ld", w, b, i, r->nr, call_name(r->nr),
                     err ? "error " : "", ret);
    if (err)
        return;
    switch (r->result) {
    case SF_R_FD:
        sf_pool.fd[r->rslot % SF_FDS] = (int)ret;
        break;
    case SF_R_PIPE:
    case SF_R_PAIR: {
        int two[2];
        memcpy(two, sf_at(r->rbuf), sizeof two);
        sf_pool.fd[r->rslot % SF_FDS] = two[0];
        sf_pool.fd[(r->rslot + 1) % SF_FDS] = two[1];
        break;
    }
    case SF_R_MAP:
        sf_pool.map[r->rslot % SF_MAPS] = (uint32_t)ret;
        sf_pool.maplen[r->rslot % SF_MAPS] = r->rlen;
        break;
    case SF_R_PID:
        sf_pool.pid[r->rslot % SF_PIDS] = (int)ret;
        break;
    case SF_R_KEY:
        sf_pool.key[r->rslot % SF_KEYS] = (int)ret;
        break;
    case SF_R_IPC:
        sf_pool.ipc[r->rslot % SF_IPCS] = (int)ret;
        break;
    case SF_R_TIMER:
        memcpy(&sf_pool.timer[r->rslot % SF_TIMERS], sf_at(r->rbuf), 4);
        break;
    case SF_R_AIO:
        memcpy(&sf_pool.aio[r->rslot % SF_AIOS], sf_at(r->rbuf), 4);
        break;
    }
}

/* ---- describing a call (replay) ---- */

static const char *ref_text(char *buf, size_t size, const struct sf_val *v)
{
    static const char *const names[] = {"", "fd#", "map#", "maplen#", "pid#", "key#", "ipc#", "timer#", "aio#", "genl#", "self"};
    if (v->ref == SF_REF_IMM && v->buf) {
        snprintf(buf, size, "%#x[%u]", v->imm, v->buf);
    } else if (v->ref == SF_REF_IMM) {
        snprintf(buf, size, "%#x", v->imm);
    } else if (v->ref == SF_REF_SELF) {
        snprintf(buf, size, "self%+d", (int)v->imm);
    } else if (v->ref < sizeof names / sizeof names[0]) {
        snprintf(buf, size, v->imm ? "%s%u+%#x" : "%s%u", names[v->ref], v->slot, v->imm);
    } else {
        snprintf(buf, size, "?");
    }
    return buf;
}

static void print_rec(const struct sf_gen *g, const struct sf_rec *r, uint32_t w, uint32_t b, uint32_t i)
{
    char t[6][48];
    for (int k = 0; k < 6; k++)
        ref_text(t[k], sizeof t[k], &r->a[k]);
    printf("%u.%u.%u %s(%s, %s, %s, %s, %s, %s)", w, b, i, call_name(r->nr), t[0], t[1], t[2], t[3], t[4], t[5]);
    for (int k = 0; k < 6; k++) {
        if (r->a[k].ref == SF_REF_FD) {
            const struct sf_slot *s = &g->sh.fd[r->a[k].slot % SF_FDS];
            printf(" fd#%u=%s", r->a[k].slot, sf_fd_class_names[s->cls]);
            if (s->cls == SF_FD_SOCK)
                printf("(family %u type %u protocol %u)", s->family, s->type, s->proto);
        }
    }
    printf("\n");
    for (int k = 0; k < 6; k++) {
        if (r->a[k].ref != SF_REF_IMM || !r->a[k].buf || r->a[k].imm < SF_ARENA || r->a[k].imm >= SF_ARENA + SF_ARENA_SIZE)
            continue;
        const unsigned char *p = (const unsigned char *)(uintptr_t)r->a[k].imm;
        unsigned n = r->a[k].buf < 64 ? r->a[k].buf : 64;
        printf("    arg %d:", k);
        for (unsigned j = 0; j < n; j++)
            printf("%s%02x", j % 4 ? "" : " ", p[j]);
        printf("%s\n", r->a[k].buf > 64 ? " ..." : "");
    }
    for (unsigned k = 0; k < r->nfix; k++)
        printf("    at %#x: %s%u\n", (unsigned)(SF_ARENA + r->fix[k].off), r->fix[k].ref == SF_REF_FD ? "fd#" : "ref#",
               r->fix[k].slot);
    if (r->flags & SF_F_SQES)
        printf("    %u submission entries into fd#%u's ring\n", r->nsqe, r->uring_slot);
}

static void on_signal(int sig)
{
    (void)sig;
}

static int map_arena(void)
{
    void *m = mmap((void *)SF_ARENA, SF_ARENA_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    return m == MAP_FAILED ? -1 : 0;
}

static void gen_init(struct sf_gen *g, uint32_t w, uint32_t b, struct sf_rec *rec)
{
    memset(g, 0, sizeof *g);
    sf_seed(&g->rng, opt.seed, w, b);
    g->rec = rec;
    g->paths = sf_paths;
    g->npaths = sf_npaths;
    g->handler = (uint32_t)(uintptr_t)on_signal;
    g->recipe_slot = -1;
    sf_pool_shadow(g);
}

static int replay(uint32_t w, uint32_t b, uint32_t first, uint32_t last)
{
    if (map_arena() != 0)
        return 1;
    struct sf_gen g;
    struct sf_rec rec;
    gen_init(&g, w, b, &rec);
    for (uint32_t i = 0; i <= last; i++) {
        sf_describe(&g, i);
        if (i >= first)
            print_rec(&g, &rec, w, b, i);
    }
    fflush(stdout);
    if (getpid() == 1)
        reboot(RB_AUTOBOOT);
    return 0;
}

/* ---- a batch ---- */

static int worker_is_root(uint32_t w) { return (w & 1) == 0; }

static void write_file(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY);
    if (fd >= 0) {
        (void)write(fd, text, strlen(text));
        close(fd);
    }
}

/* Brings lo up in the namespace the batch is in. */
static void lo_up_here(void)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    ifr.ifr_flags = IFF_UP;
    (void)ioctl(s, SIOCSIFFLAGS, &ifr);
    close(s);
}

/* The batch's own process: set up, make the pool, make the calls. */
static void run_batch(uint32_t w, uint32_t b)
{
    me = &sf_sh->w[w];
    my_pid = getpid();
    setsid();
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        if (!opt.verbose)
            dup2(null, 1);
        dup2(null, 2);
        if (null > 2)
            close(null);
    }
    if (worker_is_root(w)) {
        (void)mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL);
        /* The image's programs and files stay whole for the batches after this one (a root
         * batch truncated /bin/busybox): read-only in the batch's mount namespace. */
        static const char *const keep[] = {"/bin", "/sbin", "/lib", "/etc", "/usr"};
        for (size_t k = 0; k < sizeof keep / sizeof keep[0]; k++)
            if (mount(keep[k], keep[k], NULL, MS_BIND | MS_REC, NULL) == 0)
                (void)mount(NULL, keep[k], NULL, MS_BIND | MS_REMOUNT | MS_RDONLY, NULL);
    }
    if (w % 4 != 0 || !worker_is_root(w))
        lo_up_here();
    char dir[48];
    snprintf(dir, sizeof dir, "/tmp/sf/w%u/b%u", w, b);
    if (mkdir(dir, 0755) != 0 || chdir(dir) != 0)
        _exit(3);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGALRM, &sa, NULL);
    sigaction(SIGUSR1, &sa, NULL);
    sigaction(SIGUSR2, &sa, NULL);
    sigaction(SIGIO, &sa, NULL);
    sigaction(SIGURG, &sa, NULL);
    sigaction(SIGCHLD, &sa, NULL);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    signal(SIGTSTP, SIG_IGN);
    /* A blocking call ends at the next tick of this timer (EINTR): no handler restarts it. */
    struct itimerval it = {{0, 20000}, {0, 20000}};
    setitimer(ITIMER_REAL, &it, NULL);

    if (map_arena() != 0)
        _exit(4);
    static struct sf_gen g;
    static struct sf_rec rec;
    gen_init(&g, w, b, &rec);
    sf_pool_make(&g);
    me->batch = b;
    for (uint32_t i = 0; i < opt.calls; i++) {
        sf_describe(&g, i);
        make_call(&rec, w, b, i);
    }
    _exit(0);
}

/* The worker's directory, where each batch makes its own: root's, open to all and sticky,
 * made again before each batch, so that no batch can take it from the next one (one made
 * its parent, "..", unwritable for its user; a root batch took the search right of /tmp
 * from others). The way to it gets its modes back too. */
static void worker_dir(uint32_t w)
{
    char d[32];
    snprintf(d, sizeof d, "/tmp/sf/w%u", w);
    (void)chown("/", 0, 0);
    (void)chmod("/", 0755);
    (void)chown("/tmp", 0, 0);
    (void)chmod("/tmp", 01777);
    mkdir("/tmp/sf", 0755);
    (void)chown("/tmp/sf", 0, 0);
    (void)chmod("/tmp/sf", 0755);
    mkdir(d, 01777);
    (void)chown(d, 0, 0);
    (void)chmod(d, 01777);
}

/* Starts batch b of worker w: its pid as the supervisor sees it. */
static pid_t start_batch(uint32_t w, uint32_t b)
{
    worker_dir(w);
    if (worker_is_root(w)) {
        unsigned long flags = SIGCHLD | CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS;
        if (w % 4 == 2)
            flags |= CLONE_NEWNET;
        long pid = syscall(SYS_clone, flags, 0, 0, 0, 0);
        if (pid == 0)
            run_batch(w, b);
        return (pid_t)pid;
    }
    /* An unprivileged user makes its own user namespace and the others inside it; the
     * batch is the first process of the new PID namespace, the middle one only waits. */
    pid_t mid = fork();
    if (mid != 0)
        return mid;
    uid_t uid = 1000 + w;
    if (setgroups(0, NULL) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
        _exit(5);
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWPID) != 0)
        _exit(6);
    char map[32];
    snprintf(map, sizeof map, "0 %u 1", uid);
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", map);
    write_file("/proc/self/gid_map", map);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    pid_t batch = fork();
    if (batch == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        run_batch(w, b);
    }
    sf_sh->w[w].pid = batch;
    int st = 0;
    while (batch > 0 && waitpid(batch, &st, 0) < 0 && errno == EINTR)
        ;
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
}

/* ---- the supervisor ---- */

static int remove_entry(const char *path, const struct stat *st, int kind, struct FTW *f)
{
    (void)st, (void)kind, (void)f;
    (void)remove(path);
    return 0;
}

/* What a batch left in its directory goes with it. */
static void remove_tree(uint32_t w, uint32_t b)
{
    char d[48];
    snprintf(d, sizeof d, "/tmp/sf/w%u/b%u", w, b);
    (void)nftw(d, remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

static const char *const kernel_faults[] = {
    "Oops", "BUG", "WARNING:", "Kernel panic", "Unable to handle", "soft lockup", "hung task",
    "blocked for more than", "list_add corruption", "list_del corruption", "scheduling while atomic",
    "sleeping function called from invalid context", "assert failed", "stack-protector", "Bad page",
};

static int kmsg_fd = -1;
static unsigned faults;

static void print_last_calls(uint32_t w)
{
    struct sf_worker_state *s = &sf_sh->w[w];
    uint32_t end = s->ring_next, n = end < 12 ? end : 12;
    for (uint32_t k = end - n; k != end; k++) {
        const typeof(s->ring[0]) *e = &s->ring[k % SF_RING];
        printf("sysfuzz:   %u.%u.%u %s(%#x, %#x, %#x, %#x, %#x, %#x)\n", w, e->batch, e->call, call_name(e->nr), e->a[0],
               e->a[1], e->a[2], e->a[3], e->a[4], e->a[5]);
    }
}

static void report_context(const char *why)
{
    printf("sysfuzz: FAULT: %s\n", why);
    for (uint32_t w = 0; w < opt.workers; w++) {
        printf("sysfuzz: the last calls of worker %u (replay: sysfuzz replay %u %u %u):\n", w, opt.seed, w,
               sf_sh->w[w].batch);
        print_last_calls(w);
    }
    fflush(stdout);
}

/* New records of the kernel log that report a fault: 1 when one did. */
static int scan_kernel_log(void)
{
    if (kmsg_fd < 0)
        return 0;
    char rec[1024];
    int found = 0;
    for (;;) {
        ssize_t n = read(kmsg_fd, rec, sizeof rec - 1);
        if (n < 0 && errno == EPIPE)
            continue;
        if (n <= 0)
            break;
        rec[n] = 0;
        char *text = strchr(rec, ';');
        text = text ? text + 1 : rec;
        for (size_t i = 0; i < sizeof kernel_faults / sizeof kernel_faults[0]; i++) {
            if (strstr(text, kernel_faults[i])) {
                char *nl = strchr(text, '\n');
                if (nl)
                    *nl = 0;
                char why[300];
                snprintf(why, sizeof why, "the kernel log says: %.250s", text);
                report_context(why);
                faults++;
                found = 1;
                break;
            }
        }
    }
    return found;
}

static void report_worker_faults(uint32_t w, uint32_t *seen)
{
    struct sf_worker_state *s = &sf_sh->w[w];
    while (*seen < s->faults) {
        if (*seen < 4)
            printf("sysfuzz: FAULT: %s\n", s->fault[*seen]);
        (*seen)++;
        faults++;
    }
}

/* The generic-netlink families of the tables, by name, for the messages that name them. */
static void resolve_genl(void)
{
    int s = socket(AF_NETLINK, SOCK_RAW, 16);
    for (unsigned k = 0; k < sf_n_genls && k < 16; k++) {
        sf_sh->genl_id[k] = 16 + (int)k;
        if (s < 0)
            continue;
        char msg[64];
        memset(msg, 0, sizeof msg);
        struct nl_msghdr *h = (struct nl_msghdr *)msg;
        size_t name_len = strlen(sf_genls[k].family) + 1;
        h->nlmsg_len = (unsigned)(16 + 4 + 4 + ((name_len + 3) & ~3u));
        h->nlmsg_type = GENL_CTRL_ID;
        h->nlmsg_flags = 1;
        msg[16] = GENL_CTRL_GET_FAMILY;
        msg[17] = 1;
        unsigned short alen = (unsigned short)(4 + name_len), atype = GENL_CTRL_ATTR_NAME;
        memcpy(msg + 20, &alen, 2);
        memcpy(msg + 22, &atype, 2);
        memcpy(msg + 24, sf_genls[k].family, name_len);
        if (send(s, msg, h->nlmsg_len, 0) < 0)
            continue;
        char reply[1024];
        ssize_t n = recv(s, reply, sizeof reply, 0);
        unsigned id_len = 0;
        const struct nl_msghdr *r = (const struct nl_msghdr *)reply;
        const void *id = n >= 20 && r->nlmsg_type == GENL_CTRL_ID && r->nlmsg_len <= (unsigned)n
                             ? usr_nla_find(r, 4, GENL_CTRL_ATTR_ID, &id_len) : NULL;
        if (id) {
            unsigned short v;
            memcpy(&v, id, 2);
            sf_sh->genl_id[k] = v;
        }
    }
    if (s >= 0)
        close(s);
}

/* As the machine's first program: the file systems and settings the run needs. */
static void init_system(void)
{
    mount("proc", "/proc", "proc", 0, NULL);
    mount("sysfs", "/sys", "sysfs", 0, NULL);
    mount("devpts", "/dev/pts", "devpts", 0, NULL);
    mount("tmpfs", "/tmp", "tmpfs", 0, "size=32m");
    mkdir("/sys/kernel/debug", 0755);
    mount("debugfs", "/sys/kernel/debug", "debugfs", 0, NULL);
    mount("bpf", "/sys/fs/bpf", "bpf", 0, NULL);
    (void)usr_lo_up();
    /* An oops ends the task, not the machine, so that the report below names the calls. */
    write_file("/proc/sys/kernel/panic_on_oops", "0");
    /* The faults the calls provoke on purpose are not worth a console line each. */
    write_file("/proc/sys/debug/exception-trace", "0");
}

/* A line of /proc/meminfo in kB, or -1: the progress lines show where memory goes. */
static long meminfo_kb(const char *key)
{
    char buf[2048];
    int fd = open("/proc/meminfo", O_RDONLY);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return -1;
    buf[n] = 0;
    const char *p = strstr(buf, key);
    return p ? strtol(p + strlen(key), NULL, 10) : -1;
}

/* A line "stop" on the console ends the run early (make fuzz's wall-clock limit). */
static int stop_requested(void)
{
    struct pollfd p = {0, POLLIN, 0};
    char buf[64];
    if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN))
        return 0;
    ssize_t n = read(0, buf, sizeof buf - 1);
    if (n <= 0)
        return 0;
    buf[n] = 0;
    return strstr(buf, "stop") != NULL;
}

static int map_log_uart(void)
{
    int fd = open("/sys/kernel/debug/sysfuzz_uart", O_RDWR);
    if (fd < 0)
        return -1;
    void *m = mmap((void *)SF_LOGPAGE, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    close(fd);
    if (m == MAP_FAILED)
        return -1;
    log_uart = m;
    return 0;
}

static int run(void)
{
    int as_init = getpid() == 1;
    if (as_init)
        init_system();
    void *shared = mmap((void *)SF_SHARED, SF_SHARED_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_FIXED,
                        -1, 0);
    if (shared == MAP_FAILED) {
        printf("sysfuzz: no shared memory: %s\n", strerror(errno));
        return 1;
    }
    sf_sh = shared;
    sf_sh->seed = opt.seed;
    sf_sh->nworkers = opt.workers;
    sf_args_init();
    sf_pool_discover();
    resolve_genl();
    int logged = map_log_uart() == 0;
    kmsg_fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    if (kmsg_fd >= 0)
        lseek(kmsg_fd, 0, SEEK_END);
    struct sched_param sp = {.sched_priority = 50};
    sched_setscheduler(0, SCHED_FIFO, &sp);

    printf("sysfuzz: seed %u: %u workers, %u seconds, %u calls a batch, %u device files, calls logged %s\n", opt.seed,
           opt.workers, opt.seconds, opt.calls, sf_sh->ndev, logged ? "to the second UART" : "nowhere");
    for (unsigned i = 0; i < sf_sh->ndev; i++)
        printf("sysfuzz: device %s (%s)\n", sf_sh->dev[i].path, sf_fd_class_names[sf_sh->dev[i].cls]);
    fflush(stdout);
    char line[64];
    snprintf(line, sizeof line, "sysfuzz seed %u\n", opt.seed);
    log_text(line);

    int64_t start = now_ns(), end = start + (int64_t)opt.seconds * 1000000000ll, last_report = start;
    pid_t pid[SF_MAX_WORKERS] = {0};
    uint32_t next_batch[SF_MAX_WORKERS] = {0}, last_calls[SF_MAX_WORKERS] = {0}, seen[SF_MAX_WORKERS] = {0};
    int64_t moved[SF_MAX_WORKERS] = {0}, killed[SF_MAX_WORKERS] = {0};
    uint32_t batches = 0, stalled = 0;
    for (uint32_t w = 0; w < SF_MAX_WORKERS; w++)
        next_batch[w] = opt.only_batch >= 0 ? (uint32_t)opt.only_batch : 0;
    int hung = 0;
    for (;;) {
        int64_t t = now_ns();
        int stopping = t >= end || faults;
        int running = 0;
        for (uint32_t w = 0; w < opt.workers; w++) {
            if (opt.only_worker >= 0 && (int)w != opt.only_worker)
                continue;
            if (!(opt.mask >> w & 1))
                continue;
            if (!pid[w] && !stopping) {
                uint32_t b = next_batch[w]++;
                sf_sh->w[w].pid = 0;
                sf_sh->w[w].batch = b;
                pid[w] = start_batch(w, b);
                if (pid[w] < 0)
                    pid[w] = 0;
                moved[w] = t, killed[w] = 0, last_calls[w] = sf_sh->w[w].calls;
                batches++;
                if (opt.last_batch >= 0 && b >= (uint32_t)opt.last_batch)
                    end = t; /* the last batch asked for */
            }
            if (!pid[w])
                continue;
            running++;
            if (sf_sh->w[w].calls != last_calls[w]) {
                last_calls[w] = sf_sh->w[w].calls;
                moved[w] = t;
            } else if (!killed[w] && t - moved[w] > STALL_NS) {
                /* A batch that waits: ended, with whatever it waits in. */
                if (sf_sh->w[w].pid > 0)
                    kill(sf_sh->w[w].pid, SIGKILL);
                kill(pid[w], SIGKILL);
                killed[w] = t;
                stalled++;
            } else if (killed[w] && t - killed[w] > HANG_NS && !hung) {
                char why[200];
                snprintf(why, sizeof why, "worker %u's batch %u has not ended %lld s after SIGKILL (state %c): a hang", w,
                         sf_sh->w[w].batch, (long long)((t - killed[w]) / 1000000000), usr_task_state(sf_sh->w[w].pid > 0 ? sf_sh->w[w].pid : pid[w]));
                report_context(why);
                faults++;
                hung = 1;
            }
            report_worker_faults(w, &seen[w]);
        }
        if (scan_kernel_log())
            stopping = 1;
        if (!stopping && stop_requested())
            end = t;
        if (stopping && (!running || hung))
            break;
        /* Reap: batches, and whatever else ends up with this process. */
        int st;
        pid_t c;
        while ((c = waitpid(-1, &st, WNOHANG)) > 0) {
            for (uint32_t w = 0; w < opt.workers; w++) {
                if (pid[w] == c) {
                    pid[w] = 0;
                    remove_tree(w, sf_sh->w[w].batch);
                }
            }
        }
        if (t - last_report > 5000000000ll) {
            uint32_t calls = 0;
            for (uint32_t w = 0; w < opt.workers; w++)
                calls += sf_sh->w[w].calls;
            printf("sysfuzz: %lld s: %u calls in %u batches, %ld kB free, %ld kB of unreclaimable slab, %ld kB "
                   "committed\n",
                   (long long)((t - start) / 1000000000), calls, batches, meminfo_kb("MemFree:"),
                   meminfo_kb("SUnreclaim:"), meminfo_kb("Committed_AS:"));
            fflush(stdout);
            last_report = t;
        }
        struct timespec nap = {0, 20000000};
        nanosleep(&nap, NULL);
    }
    for (uint32_t w = 0; w < opt.workers; w++)
        report_worker_faults(w, &seen[w]);
    uint32_t calls = 0;
    for (uint32_t w = 0; w < opt.workers; w++)
        calls += sf_sh->w[w].calls;
    uint32_t held_calls = 0;
    for (uint32_t w = 0; w < opt.workers; w++)
        held_calls += sf_sh->w[w].held;
    printf("sysfuzz: seed %u: %u calls in %u batches (%u stopped waiting) by %u workers in %lld s\n", opt.seed, calls,
           batches, stalled, opt.workers, (long long)((now_ns() - start) / 1000000000));
    printf("sysfuzz: at the end %ld kB free, %ld kB of unreclaimable slab\n", meminfo_kb("MemFree:"),
           meminfo_kb("SUnreclaim:"));
    for (uint32_t w = 0; w < opt.workers; w++)
        if (opt.mask >> w & 1)
            printf("sysfuzz: worker %u: %u calls in %u batches\n", w, sf_sh->w[w].calls,
                   next_batch[w] - (opt.only_batch >= 0 ? (uint32_t)opt.only_batch : 0));
    if (holds)
        printf("sysfuzz: %u calls held back (--hold)\n", held_calls);
    if (faults)
        printf("sysfuzz: %u faults\n", faults);
    else
        printf("sysfuzz: no faults\n");
    fflush(stdout);
    if (as_init) {
        sync();
        reboot(RB_AUTOBOOT);
    }
    return faults ? 1 : 0;
}

static void usage(void)
{
    fprintf(stderr, "usage: sysfuzz run [--seed N] [--seconds S] [--workers N] [--calls N] [--only W[:B[-C]]] [--verbose]\n"
                    "                   [--hold unspec6,dstopts,bigring] [--skip B:I-J]\n"
                    "       sysfuzz replay SEED WORKER BATCH [FIRST [LAST]]\n");
    exit(2);
}

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "replay") == 0) {
        if (argc < 5)
            usage();
        opt.seed = (uint32_t)strtoul(argv[2], NULL, 0);
        uint32_t w = (uint32_t)strtoul(argv[3], NULL, 0), b = (uint32_t)strtoul(argv[4], NULL, 0);
        uint32_t first = argc > 5 ? (uint32_t)strtoul(argv[5], NULL, 0) : 0;
        uint32_t last = argc > 6 ? (uint32_t)strtoul(argv[6], NULL, 0) : (argc > 5 ? first : opt.calls - 1);
        static struct sf_shared shared;
        sf_sh = &shared;
        if (getpid() == 1)
            init_system();
        sf_args_init();
        sf_pool_discover();
        return replay(w, b, first, last);
    }
    /* Only when asked: a batch may run this program again with any arguments. */
    if (argc < 2 || strcmp(argv[1], "run") != 0)
        usage();
    int i = 2;
    for (; i < argc; i++) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(a, "--seed") == 0 && v)
            opt.seed = (uint32_t)strtoul(v, NULL, 0), i++;
        else if (strcmp(a, "--seconds") == 0 && v)
            opt.seconds = (uint32_t)strtoul(v, NULL, 0), i++;
        else if (strcmp(a, "--workers") == 0 && v)
            opt.workers = (uint32_t)strtoul(v, NULL, 0), i++;
        else if (strcmp(a, "--calls") == 0 && v)
            opt.calls = (uint32_t)strtoul(v, NULL, 0), i++;
        else if (strcmp(a, "--only") == 0 && v &&
                 sscanf(v, "%d:%d-%d", &opt.only_worker, &opt.only_batch, &opt.last_batch) >= 1) {
            if (opt.only_batch >= 0 && opt.last_batch < opt.only_batch)
                opt.last_batch = opt.only_batch;
            i++;
        }
        else if (strcmp(a, "--skip") == 0 && v && sscanf(v, "%d:%d-%d", &skip_b, &skip_i, &skip_j) == 3)
            i++;
        else if (strcmp(a, "--mask") == 0 && v)
            opt.mask = (unsigned)strtoul(v, NULL, 0), i++;
        else if (strcmp(a, "--verbose") == 0)
            opt.verbose = 1;
        else if (strcmp(a, "--hold") == 0 && v) {
            for (size_t k = 0; k < sizeof hold_names / sizeof hold_names[0]; k++)
                if (strstr(v, hold_names[k].name))
                    holds |= hold_names[k].bit;
            i++;
        }
        else
            usage();
    }
    if (opt.workers < 1 || opt.workers > SF_MAX_WORKERS)
        usage();
    return run();
}
