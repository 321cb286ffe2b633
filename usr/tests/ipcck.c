/* /bin/ipcck: System V IPC, POSIX message queues and IPC namespaces from user space.
 *
 * Run as root. Each check runs in a child process of its own, which first moves into an IPC
 * namespace of its own (so identifiers, keys and limits start fresh, and the namespace's end
 * is exercised every time). The System V checks run twice: through the direct calls
 * (393-402, 420) and through the multiplexed ipc call (117) with the record layouts the C
 * library asks for; a few checks go through the C library's own functions, which take the
 * multiplexed call on this machine. It prints "ipcck: ok NAME" per check, one line per failure
 * and "ipcck: all N checks passed" (or "ipcck: F of N checks failed"), and exits with the
 * number of failures.
 *
 * "ipcck caps" runs the capability checks instead (capck.c); "ipcck report" is the program
 * those checks execute: it prints its identity and capability sets. "ipcck make" leaves one
 * object of each kind in the caller's namespace for the toolbox's ipcs and ipcrm: a queue
 * with two messages (key 0x1234), a set of three semaphores (key 0x2345) and a segment of
 * 5000 bytes (key 0x3456), and prints their identifiers. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <varnu/ipc.h>
#include <varnu/mqueue.h>

#include <errno.h>
#include <fcntl.h>
#include <mqueue.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <varnu/stat.h>

#include "ipcck.h"

/* ---- the two entries ---- */

#define NR_IPC 117
#define NR_SEMGET 393
#define NR_SEMCTL 394
#define NR_SHMGET 395
#define NR_SHMCTL 396
#define NR_SHMAT 397
#define NR_SHMDT 398
#define NR_MSGGET 399
#define NR_MSGSND 400
#define NR_MSGRCV 401
#define NR_MSGCTL 402
#define NR_SEMTIMEDOP64 420

/* 1: the multiplexed call; 0: the direct calls. */
static int mux;

/* Errors come back as -1 to -4095, which are the top 4095 values of an unsigned long: -22 counts
   as an error, -4096 does not. Comparing unsigned matters for k_shmat, since an address with the
   top bit set would look like an error to a plain test for r < 0. */
int is_err(long r) { return (unsigned long)r >= (unsigned long)-4095; }

/* Like the other k_ wrappers, this hands back the raw result: an identifier of 0 or more, or a
   negated error number. The checks therefore compare with -ENOENT or -EINVAL and leave errno
   alone. */
static long k_semget(int key, int nsems, int flags)
{
    return mux ? usr_syscall(NR_IPC, IPC_CALL_SEMGET, key, nsems, flags, 0, 0)
               : usr_syscall(NR_SEMGET, key, nsems, flags, 0, 0, 0);
}

/* The multiplexed semctl reads its fourth argument from memory, and takes the layout bit. */
static long k_semctl(int id, int num, int cmd, long arg)
{
    /* The call gets the address of word, which lives in this frame until the call has returned.
       The layout bit goes only with the three commands listed here, which pass a set record;
       commands such as SEM_GETVAL or SEM_SETALL go through unchanged. */
    if (mux) {
        long word = arg;
        int bit = (cmd == IPC_STAT_PLAIN || cmd == IPC_SET || cmd == SEM_STAT_BY_INDEX) ? IPC_NEW_LAYOUT : 0;
        return usr_syscall(NR_IPC, IPC_CALL_SEMCTL, id, num, cmd | bit, (long)&word, 0);
    }
    return usr_syscall(NR_SEMCTL, id, num, cmd, arg, 0, 0);
}

static long k_semop(int id, struct sem_op_record *ops, unsigned n)
{
    /* The direct side has no plain semop number here. It uses the timed call with a null timeout,
       which waits without limit. */
    return mux ? usr_syscall(NR_IPC, IPC_CALL_SEMOP, id, n, 0, (long)ops, 0)
               : usr_syscall(NR_SEMTIMEDOP64, id, (long)ops, n, 0, 0, 0);
}

static long k_semtimedop(int id, struct sem_op_record *ops, unsigned n, long sec, long nsec)
{
    /* The two entries want different time records: 32-bit fields for the multiplexed call and
       64-bit ones for the direct call. The odd values sem_timed_waits passes, -1 seconds and
       1000000000 nanoseconds, both fit an int, so the casts deliver them unchanged. */
    if (mux) {
        struct timespec32_record old = {(int)sec, (int)nsec};
        return usr_syscall(NR_IPC, IPC_CALL_SEMTIMEDOP, id, n, 0, (long)ops, (long)&old);
    }
    struct timespec64_record t = {sec, nsec};
    return usr_syscall(NR_SEMTIMEDOP64, id, (long)ops, n, (long)&t, 0, 0);
}

static long k_msgget(int key, int flags)
{
    return mux ? usr_syscall(NR_IPC, IPC_CALL_MSGGET, key, flags, 0, 0, 0)
               : usr_syscall(NR_MSGGET, key, flags, 0, 0, 0, 0);
}

static long k_msgsnd(int id, const void *buf, size_t size, int flags)
{
    /* The argument order differs between the entries: the multiplexed call takes size and flags
       before the buffer, the direct one takes the buffer first. The size counts the text alone,
       not the type word in front of it. */
    return mux ? usr_syscall(NR_IPC, IPC_CALL_MSGSND, id, (long)size, flags, (long)buf, 0)
               : usr_syscall(NR_MSGSND, id, (long)buf, (long)size, flags, 0, 0);
}

/* Version 0 of the multiplexed receive passes the buffer and type in a record. */
static long k_msgrcv(int id, void *buf, size_t size, long type, int flags)
{
    if (mux) {
        long args[2] = {(long)buf, type};
        return usr_syscall(NR_IPC, IPC_CALL_MSGRCV, id, (long)size, flags, (long)args, 0);
    }
    return usr_syscall(NR_MSGRCV, id, (long)buf, (long)size, type, flags, 0);
}

static long k_msgctl(int id, int cmd, void *buf)
{
    /* The layout bit is added to every command on the multiplexed side, IPC_RMID included. It must
       stay off the direct side, where msg_old_layout expects it to turn the command into an
       unknown one. */
    return mux ? usr_syscall(NR_IPC, IPC_CALL_MSGCTL, id, cmd | IPC_NEW_LAYOUT, 0, (long)buf, 0)
               : usr_syscall(NR_MSGCTL, id, cmd, (long)buf, 0, 0, 0);
}

static long k_shmget(int key, unsigned long size, int flags)
{
    return mux ? usr_syscall(NR_IPC, IPC_CALL_SHMGET, key, (long)size, flags, 0, 0)
               : usr_syscall(NR_SHMGET, key, (long)size, flags, 0, 0, 0);
}

static long k_shmctl(int id, int cmd, void *buf)
{
    return mux ? usr_syscall(NR_IPC, IPC_CALL_SHMCTL, id, cmd | IPC_NEW_LAYOUT, 0, (long)buf, 0)
               : usr_syscall(NR_SHMCTL, id, cmd, (long)buf, 0, 0, 0);
}

/* The attach address, or an error number. */
static long k_shmat(int id, unsigned long addr, int flags)
{
    /* The multiplexed call returns a status and stores the address through its third argument,
       while the direct call returns the address itself. Both are folded into one result here, so
       callers have to test it with is_err and not by its sign. */
    if (mux) {
        unsigned long out = 0;
        long r = usr_syscall(NR_IPC, IPC_CALL_SHMAT, id, flags, (long)&out, (long)addr, 0);
        return is_err(r) ? r : (long)out;
    }
    return usr_syscall(NR_SHMAT, id, (long)addr, flags, 0, 0, 0);
}

static long k_shmdt(unsigned long addr)
{
    return mux ? usr_syscall(NR_IPC, IPC_CALL_SHMDT, 0, 0, 0, (long)addr, 0)
               : usr_syscall(NR_SHMDT, (long)addr, 0, 0, 0, 0, 0);
}

/* ---- helpers ---- */

int fresh_ipc_namespace(void)
{
    /* The caller itself moves and stays in the new namespace, and children it forks later start
       there too. That is how a check's children reach its objects by identifier. */
    return unshare(CLONE_NEWIPC) ? -errno : 0;
}

int write_text(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -errno;
    ssize_t n = write(fd, text, strlen(text));
    /* The error is taken before close, which may change errno. The text goes out in a single
       write, so a sysctl file gets the whole value at once and its refusal comes back as a number
       such as -EINVAL. */
    int err = n < 0 ? -errno : 0;
    close(fd);
    return err;
}

/* Waits (a bounded while) until the task sleeps. */
int wait_sleeping(pid_t pid)
{
    /* The bound is a count of polls, not a time. State 'S' says that the task sleeps but not
       where, so a child watched this way should have no other blocking call ahead of the one under
       test. */
    for (int i = 0; i < 20000; i++) {
        if (usr_task_state(pid) == 'S')
            return 0;
        sched_yield();
    }
    return -1;
}

/* The exit status of a child, or -1 when it died otherwise. */
int child_status(pid_t pid)
{
    /* This also reaps the child, so it can be asked once per child. A death by signal gives -1,
       which no exit status from 0 to 255 can be mistaken for. */
    int status;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

/* Gives the value or a negated error number. The two cannot be confused, because a semaphore's
   value is never below 0. */
static long sem_value(int id, int num) { return k_semctl(id, num, SEM_GETVAL, 0); }

/* A child that runs one semaphore operation and exits with the error number it got (0). */
static pid_t sem_child(int id, struct sem_op_record *ops, unsigned n)
{
    /* The error number travels as the exit status, which keeps only 8 bits; the ones expected
       here, such as EAGAIN and EIDRM, fit. The parent reads it back with child_status. */
    pid_t pid = fork();
    if (pid == 0)
        _exit((int)-k_semop(id, ops, n));
    return pid;
}

/* ---- semaphores ---- */

static const char *sem_wake_order(void)
{
    long id = k_semget(IPC_PRIVATE, 1, 0600);
    if (id < 0)
        return usr_fail("semget: %ld", id);
    struct sem_op_record down = {0, -1, 0};
    pid_t a = sem_child((int)id, &down, 1);
    /* The first child must be asleep before the second is forked. Otherwise the order of the two
       in the queue would be left to the scheduler, and the test of who gets the unit would mean
       nothing. */
    if (wait_sleeping(a))
        return usr_fail("the first waiter does not sleep");
    pid_t b = sem_child((int)id, &down, 1);
    if (wait_sleeping(b))
        return usr_fail("the second waiter does not sleep");
    if (k_semctl((int)id, 0, SEM_GETNCNT, 0) != 2)
        return usr_fail("GETNCNT %ld with two waiters", k_semctl((int)id, 0, SEM_GETNCNT, 0));
    /* One unit: the earlier waiter gets it. */
    struct sem_op_record up = {0, 1, 0};
    if (k_semop((int)id, &up, 1))
        return usr_fail("semop +1");
    int status;
    /* Waiting for whichever child ends first lets a wrong hand-out be reported. Waiting for the
       first child by name would hang if the second one had taken the unit. */
    pid_t first = waitpid(-1, &status, 0);
    if (first != a)
        return usr_fail("the first completion went to %d, not the earlier waiter %d", (int)first, (int)a);
    if (k_semctl((int)id, 0, SEM_GETNCNT, 0) != 1)
        return usr_fail("GETNCNT after one completion");
    /* Two units for one waiter: it takes one, one stays. */
    struct sem_op_record up2 = {0, 2, 0};
    /* The value is 0 before this step, as the first waiter took the single unit. Adding 2 and
       letting the second waiter take 1 leaves the 1 that is tested below. */
    if (k_semop((int)id, &up2, 1) || child_status(b) != 0)
        return usr_fail("the second waiter did not complete");
    if (sem_value((int)id, 0) != 1)
        return usr_fail("value %ld after the hand-outs, not 1", sem_value((int)id, 0));
    return NULL;
}

static const char *sem_all_or_nothing(void)
{
    long id = k_semget(IPC_PRIVATE, 2, 0600);
    if (id < 0)
        return usr_fail("semget: %ld", id);
    /* Semaphore 0 gets 1 and semaphore 1 stays at 0. The first half of the pair below could
       therefore go ahead and only the second half blocks, which is what makes a half-done
       operation visible. */
    if (k_semctl((int)id, 0, SEM_SETVAL, 1))
        return usr_fail("SETVAL");
    struct sem_op_record both[2] = {{0, -1, IPC_NOWAIT}, {1, -1, IPC_NOWAIT}};
    long r = k_semop((int)id, both, 2);
    if (r != -EAGAIN)
        return usr_fail("the blocked pair gave %ld, not EAGAIN", r);
    unsigned short vals[2];
    /* The decrement of semaphore 0 must not survive the refusal: the values are still 1 and 0, not
       0 and 0. */
    if (k_semctl((int)id, 0, SEM_GETALL, (long)vals) || vals[0] != 1 || vals[1] != 0)
        return usr_fail("after the refused pair: %u %u", vals[0], vals[1]);
    /* A waiting pair counts only on the semaphore of the operation it blocks on. */
    struct sem_op_record wait_both[2] = {{0, -1, 0}, {1, -1, 0}};
    pid_t child = sem_child((int)id, wait_both, 2);
    if (wait_sleeping(child))
        return usr_fail("the pair does not wait");
    if (k_semctl((int)id, 0, SEM_GETNCNT, 0) != 0 || k_semctl((int)id, 1, SEM_GETNCNT, 0) != 1)
        return usr_fail("GETNCNT %ld %ld, not 0 1", k_semctl((int)id, 0, SEM_GETNCNT, 0),
                        k_semctl((int)id, 1, SEM_GETNCNT, 0));
    /* Raising semaphore 1 to 1 removes the one obstacle. The sleeping pair then takes both units
       in one go, from 1 and 1 to 0 and 0. */
    if (k_semctl((int)id, 1, SEM_SETVAL, 1))
        return usr_fail("SETVAL 1");
    if (child_status(child) != 0)
        return usr_fail("the pair did not complete after SETVAL");
    if (k_semctl((int)id, 0, SEM_GETALL, (long)vals) || vals[0] || vals[1])
        return usr_fail("after the pair: %u %u", vals[0], vals[1]);
    return NULL;
}

static const char *sem_one_by_one(void)
{
    /* With 33 semaphores the highest index is 32, which the pairs further down need. */
    long id = k_semget(IPC_PRIVATE, 33, 0600);
    if (id < 0)
        return usr_fail("semget: %ld", id);
    /* Twice the same semaphore: +1 then -1 succeeds from 0, -1 then +1 blocks. */
    struct sem_op_record up_down[2] = {{3, 1, 0}, {3, -1, 0}};
    /* The second operation has to see the result of the first: 0 goes to 1 and back to 0. Judged
       against the starting value of 0, the -1 would block. */
    if (k_semop((int)id, up_down, 2) || sem_value((int)id, 3) != 0)
        return usr_fail("+1 -1 on one semaphore");
    /* The net change is 0 here too, but the operations run in array order and the first one
       already finds 0. A sum over the whole array would wrongly let this through. */
    struct sem_op_record down_up[2] = {{3, -1, IPC_NOWAIT}, {3, 1, 0}};
    if (k_semop((int)id, down_up, 2) != -EAGAIN)
        return usr_fail("-1 +1 did not block");
    /* Semaphores 0 and 32 share a bit of the duplicate mask: the slow path, same outcome,
     * with the change to semaphore 0 undone when 32 blocks. */
    struct sem_op_record pair[2] = {{0, 1, 0}, {32, -1, IPC_NOWAIT}};
    if (k_semop((int)id, pair, 2) != -EAGAIN || sem_value((int)id, 0) != 0)
        return usr_fail("0:+1 32:-1 changed semaphore 0 to %ld", sem_value((int)id, 0));
    struct sem_op_record pair_ok[2] = {{0, 1, 0}, {32, 1, 0}};
    if (k_semop((int)id, pair_ok, 2) || sem_value((int)id, 0) != 1 || sem_value((int)id, 32) != 1)
        return usr_fail("0:+1 32:+1");
    /* A value beyond 32767 is out of range. */
    struct sem_op_record big = {1, 32767, 0};
    /* Semaphore 1 has not been touched so far and is 0. The first addition brings it to exactly
       32767, which is allowed; the second would make 65534 and is refused. */
    if (k_semop((int)id, &big, 1) || k_semop((int)id, &big, 1) != -ERANGE)
        return usr_fail("32767 + 32767 was not ERANGE");
    return NULL;
}

static const char *sem_undo_at_exit(void)
{
    long id = k_semget(IPC_PRIVATE, 1, 0600);
    if (id < 0 || k_semctl((int)id, 0, SEM_SETVAL, 1))
        return usr_fail("set-up");
    struct sem_op_record down = {0, -1, SEM_UNDO};
    /* The child takes the value from 1 to 0 and its exit adds the 1 back. The value is read as
       soon as the child has been reaped, so the adjustment has to be applied before the parent can
       learn of the exit. */
    if (child_status(sem_child((int)id, &down, 1)) != 0)
        return usr_fail("the child's semop");
    if (sem_value((int)id, 0) != 1)
        return usr_fail("the exit did not restore 1: %ld", sem_value((int)id, 0));
    /* SETVAL meanwhile clears the adjustment: nothing is added at exit. */
    int go[2];
    /* The pipe holds a child between its semaphore operation and its exit, so the parent can
       change the value while an adjustment is pending. Both children below use it, one after the
       other, and each consumes the one byte sent to it. */
    if (pipe(go))
        return usr_fail("pipe");
    pid_t c = fork();
    if (c == 0) {
        char ch;
        long r = k_semop((int)id, &down, 1);
        /* Exit status 99 marks a failed read. The parent accepts only 0, so this shows up as a
           failed check and not as a finished operation. */
        if (read(go[0], &ch, 1) != 1)
            _exit(99);
        _exit((int)-r);
    }
    /* The child's -1 must have happened before SETVAL, or there would be no adjustment to clear.
       The value dropping from 1 to 0 is the sign of it. */
    while (sem_value((int)id, 0) != 0)
        sched_yield();
    /* The value is already 0, so this call changes nothing but the pending adjustment. If that
       were kept, the child's exit would add 1 and the test below would read 1. */
    if (k_semctl((int)id, 0, SEM_SETVAL, 0))
        return usr_fail("SETVAL 0");
    (void)!write(go[1], "x", 1);
    if (child_status(c) != 0 || sem_value((int)id, 0) != 0)
        return usr_fail("after SETVAL the exit left %ld", sem_value((int)id, 0));
    /* An adjustment that would go below 0 stops at 0. */
    struct sem_op_record up = {0, 1, SEM_UNDO};
    /* The child raises 0 to 1 and so owes -1 at its exit. The parent takes the unit away first, so
       applying the debt would give -1, and the value has to stay at 0 instead. */
    c = fork();
    if (c == 0) {
        char ch;
        long r = k_semop((int)id, &up, 1);
        if (read(go[0], &ch, 1) != 1)
            _exit(99);
        _exit((int)-r);
    }
    while (sem_value((int)id, 0) != 1)
        sched_yield();
    struct sem_op_record take = {0, -1, 0};
    if (k_semop((int)id, &take, 1))
        return usr_fail("the parent's -1");
    (void)!write(go[1], "x", 1);
    if (child_status(c) != 0 || sem_value((int)id, 0) != 0)
        return usr_fail("the clamped exit left %ld", sem_value((int)id, 0));
    return NULL;
}

static const char *sem_getzcnt(void)
{
    long id = k_semget(IPC_PRIVATE, 2, 0600);
    unsigned short ones[2] = {1, 1};
    if (id < 0 || k_semctl((int)id, 0, SEM_SETALL, (long)ones))
        return usr_fail("set-up");
    struct sem_op_record zeros[2] = {{0, 0, 0}, {1, 0, 0}};
    /* Both semaphores hold 1, so both waits for zero would block, but the array is tried in order
       and stops at the first. The sleeper is therefore counted on semaphore 0 alone. */
    pid_t c = sem_child((int)id, zeros, 2);
    if (wait_sleeping(c))
        return usr_fail("the wait for zero does not sleep");
    if (k_semctl((int)id, 0, SEM_GETZCNT, 0) != 1 || k_semctl((int)id, 1, SEM_GETZCNT, 0) != 0)
        return usr_fail("GETZCNT %ld %ld, not 1 0", k_semctl((int)id, 0, SEM_GETZCNT, 0),
                        k_semctl((int)id, 1, SEM_GETZCNT, 0));
    /* Removal wakes it with EIDRM. */
    if (k_semctl((int)id, 0, IPC_RMID, 0))
        return usr_fail("IPC_RMID");
    if (child_status(c) != EIDRM)
        return usr_fail("the waiter did not see EIDRM");
    /* After removal the identifier is just unknown: a new call gets EINVAL, whereas EIDRM goes to
       a task that was already asleep on the set. */
    if (sem_value((int)id, 0) != -EINVAL)
        return usr_fail("the removed set's identifier gave %ld, not EINVAL", sem_value((int)id, 0));
    return NULL;
}

static const char *sem_timed_waits(void)
{
    long id = k_semget(IPC_PRIVATE, 1, 0600);
    if (id < 0)
        return usr_fail("semget");
    struct sem_op_record down = {0, -1, 0};
    /* The only semaphore stays at 0 throughout this check, so the -1 can never succeed and each
       valid wait has to end with EAGAIN. A timeout of zero asks for that answer at once. */
    long r = k_semtimedop((int)id, &down, 1, 0, 0);
    if (r != -EAGAIN)
        return usr_fail("a zero timeout gave %ld, not EAGAIN", r);
    /* A timed wait never ends before its time, whatever part of a tick has gone when it
     * starts: a nanosecond, exactly one tick (4 ms), and a time between ticks, each a few
     * times so that the waits start at different points of a tick. */
    static const long waits_ns[] = {1, 4000000, 30000000};
    for (size_t w = 0; w < sizeof waits_ns / sizeof waits_ns[0]; w++)
        for (int round = 0; round < 3; round++) {
            struct timespec t0, t1;
            clock_gettime(CLOCK_MONOTONIC, &t0);
            r = k_semtimedop((int)id, &down, 1, 0, waits_ns[w]);
            clock_gettime(CLOCK_MONOTONIC, &t1);
            /* The difference is formed in long long because seconds times 10^9 overflows a 32-bit
               long. A nanosecond part that goes down is fine: from 1.9 s to 2.1 s gives 1000000000
               - 800000000 = 200000000. */
            long long ns = (t1.tv_sec - t0.tv_sec) * 1000000000LL + (t1.tv_nsec - t0.tv_nsec);
            /* Only the lower bound is tested. Waking late is normal on a busy machine and passes,
               while waking one nanosecond early fails. */
            if (r != -EAGAIN || ns < waits_ns[w])
                return usr_fail("a timeout of %ld ns gave %ld after %lld ns", waits_ns[w], r, ns);
        }
    /* 999999999 is the largest valid nanosecond count, so this is the first value out of range. It
       must be refused as invalid and not carried over into a second. */
    if ((r = k_semtimedop((int)id, &down, 1, 0, 1000000000)) != -EINVAL)
        return usr_fail("a nanosecond count of 10^9 gave %ld", r);
    if ((r = k_semtimedop((int)id, &down, 1, -1, 0)) != -EINVAL)
        return usr_fail("negative seconds gave %ld", r);
    return NULL;
}

static const char *sem_identifiers(void)
{
    /* The first object of an empty set is identifier 0. */
    long first = k_semget(IPC_PRIVATE, 1, 0600);
    /* This depends on the fresh namespace: any set made earlier in the same one would have taken
       index 0. The stale-identifier tests below build on first being 0. */
    if (first != 0)
        return usr_fail("the first identifier is %ld", first);
    if (k_semget(0x1234, 1, 0600) != -ENOENT)
        return usr_fail("a missing key without IPC_CREAT");
    long keyed = k_semget(0x1234, 2, IPC_CREAT | 0600);
    if (keyed < 0)
        return usr_fail("creating a keyed set: %ld", keyed);
    if (k_semget(0x1234, 1, IPC_CREAT | IPC_EXCL | 0600) != -EEXIST)
        return usr_fail("IPC_CREAT|IPC_EXCL on an existing key");
    /* The set was made with 2 semaphores, so asking for 3 is too many. A count of 0 in the next
       call sets no minimum and simply looks the key up. */
    if (k_semget(0x1234, 3, 0) != -EINVAL)
        return usr_fail("more semaphores than the set has");
    if (k_semget(0x1234, 0, 0) != keyed)
        return usr_fail("the key does not find its set");
    /* IPC_PRIVATE always creates, IPC_EXCL or not. */
    long priv = k_semget(IPC_PRIVATE, 1, IPC_CREAT | IPC_EXCL | 0600);
    if (priv < 0 || priv == keyed || priv == first)
        return usr_fail("IPC_PRIVATE with IPC_EXCL gave %ld", priv);
    if (k_semget(IPC_PRIVATE, 32001, 0600) != -EINVAL)
        return usr_fail("more semaphores than semmsl");
    /* An identifier with the index of a live set and another sequence number is stale. */
    if (sem_value((int)(first + (1 << 15)), 0) != -EINVAL)
        return usr_fail("a stale identifier was accepted");
    /* The index comes round again after the cyclic span: its sequence number is the next. */
    k_semctl((int)first, 0, IPC_RMID, 0);
    /* The low 15 bits of an identifier are the index and the bits above them the sequence number.
       The loop makes and removes sets until index 0 is handed out again; the limit of 70 rounds
       ends it if that never happens. */
    long last = -1;
    for (int i = 0; i < 70 && (last < 0 || (last & 0x7fff) != 0); i++) {
        last = k_semget(IPC_PRIVATE, 1, 0600);
        if (last < 0)
            return usr_fail("semget %d: %ld", i, last);
        /* Sets with another index are removed at once. The one that lands on index 0 is kept,
           because the test of the old identifier below needs a live set in that place. */
        if ((last & 0x7fff) != 0)
            k_semctl((int)last, 0, IPC_RMID, 0);
    }
    /* Index 0 with sequence number 1 is 1 * 32768 + 0 = 32768. Getting 0 again would mean that an
       old identifier could reach a new object. */
    if (last != 1 << 15)
        return usr_fail("index 0 came back as identifier %ld, not 32768", last);
    if (sem_value((int)first, 0) != -EINVAL)
        return usr_fail("the old identifier 0 reaches the new set");
    struct sem_set_status st;
    /* The mode is masked to its nine permission bits before the comparison. The count of 2 and the
       key show that the failed lookups above left the set as it was made. */
    if (k_semctl((int)keyed, 0, IPC_STAT_PLAIN, (long)&st) || st.nsems != 2 || st.perm.key != 0x1234 ||
        (st.perm.mode & 0777) != 0600)
        return usr_fail("IPC_STAT of the keyed set");
    return NULL;
}

/* The fourth argument of semctl, which the caller declares (and which this machine's calling
 * convention passes by reference among variable arguments). */
union semun {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
    struct seminfo *info;
};

/* The C library's own calls (the multiplexed entry on this machine) and its records. */
static const char *sem_through_the_c_library(void)
{
    time_t before = time(NULL);
    int id = semget(IPC_PRIVATE, 3, 0640);
    if (id < 0)
        return usr_fail("semget: %s", strerror(errno));
    if (semctl(id, 1, SETVAL, (union semun){.val = 7}))
        return usr_fail("SETVAL: %s", strerror(errno));
    struct sembuf op = {1, -2, 0};
    /* Semaphore 1 goes from 7 to 5, and GETPID names the last process to operate on it, which is
       this one. */
    if (semop(id, &op, 1) || semctl(id, 1, GETVAL) != 5 || semctl(id, 1, GETPID) != getpid())
        return usr_fail("semop or GETVAL/GETPID");
    struct timespec ts = {0, 1000000};
    struct sembuf block = {0, -1, 0};
    if (semtimedop(id, &block, 1, &ts) == 0 || errno != EAGAIN)
        return usr_fail("semtimedop did not time out: %s", strerror(errno));
    struct semid_ds ds;
    /* The operation time must lie between the time noted at the start and now. The bounds include
       both ends, since the clock counts whole seconds and the check usually finishes within one. */
    if (semctl(id, 0, IPC_STAT, (union semun){.buf = &ds}) || ds.sem_nsems != 3 || (ds.sem_perm.mode & 0777) != 0640 ||
        ds.sem_otime < before || ds.sem_otime > time(NULL))
        return usr_fail("IPC_STAT: nsems %u mode %o otime %lld", (unsigned)ds.sem_nsems, ds.sem_perm.mode,
                        (long long)ds.sem_otime);
    struct seminfo info;
    /* SEM_INFO returns the highest index in use, which is 0 with a single set in the namespace. In
       this command semusz counts the sets and semaem the semaphores, here 1 and 3. */
    if (semctl(id, 0, SEM_INFO, (union semun){.info = &info}) != 0 || info.semusz != 1 || info.semaem != 3)
        return usr_fail("SEM_INFO: %d sets, %d semaphores", info.semusz, info.semaem);
    if (semctl(id, 0, IPC_RMID) || semctl(id, 0, GETVAL) != -1 || errno != EINVAL)
        return usr_fail("IPC_RMID");
    return NULL;
}

/* ---- message queues ---- */

struct msgtext {
    /* The raw calls expect a type of the machine's long size directly before the text. The array
       has room for the 10000-byte message of msg_long_message and a little more, so that too long
       a result would show. */
    int32_t type;
    char text[10100];
};

static long send_text(int id, int32_t type, const char *text)
{
    struct msgtext m;
    m.type = type;
    /* The terminating zero is not sent; "hello" makes a message of 5 bytes. recv_text puts a
       terminator back after receiving. */
    size_t n = strlen(text);
    memcpy(m.text, text, n);
    return k_msgsnd(id, &m, n, IPC_NOWAIT);
}

/* The text of the received message ("" on an error, with the error in *err). */
static const char *recv_text(int id, long type, int flags, long *err)
{
    /* The buffer is static, so a returned text holds only until the next call. Callers compare it
       before they receive again. */
    static struct msgtext m;
    long r = k_msgrcv(id, &m, 64, type, flags | IPC_NOWAIT);
    *err = r < 0 ? r : 0;
    if (r < 0)
        return "";
    /* At most 64 bytes were asked for, so r is at most 64 and the terminator falls well inside the
       array. */
    m.text[r] = 0;
    return m.text;
}

static const char *msg_type_selection(void)
{
    long id = k_msgget(IPC_PRIVATE, 0600);
    if (id < 0)
        return usr_fail("msgget: %ld", id);
    /* The queue is followed by hand through this check. It starts as 7, 3, 5, 3, and each
       successful receive takes one message out, so the receives cannot be reordered without
       changing the expected texts. */
    const int32_t types[] = {7, 3, 5, 3};
    const char *texts[] = {"seven", "three", "five", "three again"};
    for (int i = 0; i < 4; i++)
        if (send_text((int)id, types[i], texts[i]))
            return usr_fail("msgsnd %d", i);
    long err;
    /* A negative type asks for the lowest type up to its absolute value, and for the oldest of
       those. Of 3, 5 and 3 that is the first 3; the 7 is too high. This leaves 7, 5, 3. */
    const char *t = recv_text((int)id, -5, 0, &err);
    if (err || strcmp(t, "three"))
        return usr_fail("type -5 gave %s (%ld)", t, err);
    /* The first message whose type is not 3 is the 7 at the head, which leaves 5 and 3. Neither of
       them matches the type 4 asked for next. */
    t = recv_text((int)id, 3, MSG_TYPE_NOT_EQUAL, &err);
    if (err || strcmp(t, "seven"))
        return usr_fail("not type 3 gave %s (%ld)", t, err);
    t = recv_text((int)id, 4, 0, &err);
    if (err != -ENOMSG)
        return usr_fail("type 4 gave %s (%ld), not ENOMSG", t, err);
    if (send_text((int)id, 0x7fffffff, "largest"))
        return usr_fail("msgsnd of the largest type");
    /* The most negative type matches every type. */
    t = recv_text((int)id, (long)(int32_t)0x80000000, 0, &err);
    if (err || strcmp(t, "three again"))
        return usr_fail("type 0x80000000 gave %s (%ld)", t, err);
    /* The queue now holds 5 and 0x7fffffff, as the call before took the remaining 3 as the lowest
       type. Type 0 takes the head whatever its type. */
    t = recv_text((int)id, 0, 0, &err);
    if (err || strcmp(t, "five"))
        return usr_fail("type 0 gave %s (%ld)", t, err);
    /* The limit is inclusive: the one message left has exactly the type 0x7fffffff and has to
       match. */
    t = recv_text((int)id, -0x7fffffff, 0, &err);
    if (err || strcmp(t, "largest"))
        return usr_fail("type -0x7fffffff gave %s (%ld)", t, err);
    /* A message type below 1 is refused. */
    if (send_text((int)id, 0, "x") != -EINVAL)
        return usr_fail("type 0 was sent");
    return NULL;
}

static const char *msg_direct_handover(void)
{
    long id = k_msgget(IPC_PRIVATE, 0600);
    if (id < 0)
        return usr_fail("msgget");
    pid_t c = fork();
    if (c == 0) {
        struct msgtext m;
        /* The queue is empty and the flags are 0, so the child sleeps in this call until the
           parent sends. It checks length, type and text itself, because only the exit status gets
           back to the parent. */
        long r = k_msgrcv((int)id, &m, 100, 0, 0);
        _exit(r == 5 && m.type == 9 && !memcmp(m.text, "hello", 5) ? 0 : 1);
    }
    if (wait_sleeping(c))
        return usr_fail("the receiver does not sleep");
    if (send_text((int)id, 9, "hello"))
        return usr_fail("msgsnd");
    /* Handed over: never queued; the receiver is the last to receive. */
    struct msg_queue_status st;
    /* The status is read before the child is waited for, so it must be right even if the child has
       not run since the send. The receiver is recorded by the sender's call, not by the receiver's
       own waking. */
    if (k_msgctl((int)id, IPC_STAT_PLAIN, &st) || st.qnum != 0 || st.cbytes != 0 || st.lrpid != c ||
        st.lspid != getpid())
        return usr_fail("after the hand-over: qnum %u cbytes %u lrpid %d lspid %d", st.qnum, st.cbytes,
                        st.lrpid, st.lspid);
    if (child_status(c) != 0)
        return usr_fail("the receiver got something else");
    return NULL;
}

static const char *msg_too_small_receiver(void)
{
    long id = k_msgget(IPC_PRIVATE, 0600);
    if (id < 0)
        return usr_fail("msgget");
    pid_t small = fork();
    if (small == 0) {
        struct msgtext m;
        /* The expected outcome is E2BIG as the exit status. If the call returned 10 bytes instead,
           the status would be 246, which the parent does not take for E2BIG. */
        _exit((int)-k_msgrcv((int)id, &m, 10, 0, 0));
    }
    if (wait_sleeping(small))
        return usr_fail("the first receiver does not sleep");
    pid_t big = fork();
    if (big == 0) {
        struct msgtext m;
        long r = k_msgrcv((int)id, &m, 100, 0, 0);
        _exit(r == 50 ? 0 : 1);
    }
    /* Both receivers have to be asleep, the small one first, before anything is sent. The message
       then meets the 10-byte buffer first and must move on to the 100-byte one without being lost. */
    if (wait_sleeping(big))
        return usr_fail("the second receiver does not sleep");
    struct msgtext m;
    m.type = 1;
    memset(m.text, 'z', 50);
    if (k_msgsnd((int)id, &m, 50, 0))
        return usr_fail("msgsnd");
    if (child_status(small) != E2BIG)
        return usr_fail("the small receiver did not get E2BIG");
    if (child_status(big) != 0)
        return usr_fail("the second receiver did not get the message");
    /* A queued message too long for the buffer stays; MSG_NOERROR cuts it. */
    if (k_msgsnd((int)id, &m, 50, 0) || k_msgrcv((int)id, &m, 10, 0, IPC_NOWAIT) != -E2BIG)
        return usr_fail("a short buffer on a queued message");
    /* The same message is received again, which shows that the E2BIG before did not remove it.
       With MSG_NOERROR the call returns the 10 bytes that fit. */
    if (k_msgrcv((int)id, &m, 10, 0, IPC_NOWAIT | MSG_NOERROR) != 10)
        return usr_fail("MSG_NOERROR did not cut the message to 10 bytes");
    return NULL;
}

static const char *msg_long_message(void)
{
    /* 10000 bytes need a larger msgmax: the namespace's own. */
    int err = write_text("/proc/sys/kernel/msgmax", "12000\n");
    if (err)
        return usr_fail("msgmax: %d", err);
    long id = k_msgget(IPC_PRIVATE, 0600);
    if (id < 0)
        return usr_fail("msgget");
    static struct msgtext m, back;
    m.type = 4;
    /* The bytes depend on their position, so a piece of the message put back in the wrong place
       fails the comparison. Index 0 holds 0; index 4072 holds the low byte of 28504 + 1 = 28505,
       which is 89. */
    for (int i = 0; i < 10000; i++)
        m.text[i] = (char)(i * 7 + i / 4072);
    if (k_msgsnd((int)id, &m, 10000, 0))
        return usr_fail("msgsnd of 10000 bytes");
    struct msg_queue_status st;
    if (k_msgctl((int)id, IPC_STAT_PLAIN, &st) || st.cbytes != 10000 || st.qnum != 1)
        return usr_fail("cbytes %u qnum %u", st.cbytes, st.qnum);
    long r = k_msgrcv((int)id, &back, sizeof back.text, 0, 0);
    if (r != 10000 || back.type != 4 || memcmp(m.text, back.text, 10000))
        return usr_fail("received %ld bytes, not the ones sent", r);
    /* One byte above the limit of 12000 written at the start. The refusal must come from the
       length alone, as the queue is empty at this point. */
    if (k_msgsnd((int)id, &m, 12001, 0) != -EINVAL)
        return usr_fail("a message above msgmax was sent");
    return NULL;
}

/* The old record of the multiplexed call: 16-bit fields clamp at 65535. */
static const char *msg_old_layout(void)
{
    long id = k_msgget(IPC_PRIVATE, 0600);
    if (id < 0)
        return usr_fail("msgget");
    struct msg_queue_status st;
    if (k_msgctl((int)id, IPC_STAT_PLAIN, &st))
        return usr_fail("IPC_STAT");
    /* The limit has to exceed both 65535, so that the 16-bit field clamps, and the 72000 bytes
       queued below. The record was read first because IPC_SET takes owner and mode from it as
       well. */
    st.qbytes = 100000;
    if (k_msgctl((int)id, IPC_SET, &st))
        return usr_fail("IPC_SET qbytes 100000");
    static struct msgtext m;
    m.type = 1;
    /* Nine messages of 8000 bytes make 72000, more than 16 bits can hold, while the count of 9
       still fits its short field. */
    for (int i = 0; i < 9; i++)
        if (k_msgsnd((int)id, &m, 8000, IPC_NOWAIT))
            return usr_fail("msgsnd %d", i);
    struct msg_queue_status_old old;
    /* Filling the record with ones makes a field the kernel never writes stand out. The test below
       wants first and pad to be 0, which they would not be by accident. */
    memset(&old, 0xff, sizeof old);
    /* This bypasses k_msgctl, which would add the layout bit and so ask for the new record. */
    long r = usr_syscall(NR_IPC, IPC_CALL_MSGCTL, id, IPC_STAT_PLAIN, 0, (long)&old, 0);
    if (r)
        return usr_fail("old-layout IPC_STAT: %ld", r);
    /* The short byte count and limit stop at 65535 while the wide fields beside them carry 72000
       and 100000. The process number is compared by its low 16 bits, not as a clamped value. */
    if (old.cbytes16 != 65535 || old.cbytes != 72000 || old.qnum16 != 9 || old.qbytes16 != 65535 ||
        old.qbytes != 100000 || old.lspid16 != (uint16_t)getpid() || old.first || old.pad ||
        (old.perm.mode & 0777) != 0600)
        return usr_fail("old record: cbytes %u/%u qnum %u qbytes %u/%u", old.cbytes16, old.cbytes, old.qnum16,
                        old.qbytes16, old.qbytes);
    /* Version 1 of the multiplexed msgctl takes the layout from the command as well. */
    r = usr_syscall(NR_IPC, 0x10000 | IPC_CALL_MSGCTL, id, IPC_STAT_PLAIN | IPC_NEW_LAYOUT, 0, (long)&st, 0);
    if (r || st.cbytes != 72000 || st.qnum != 9)
        return usr_fail("version 1 msgctl: %ld", r);
    /* The direct call uses the command as it is: the layout bit makes it unknown. */
    r = usr_syscall(NR_MSGCTL, id, IPC_STAT_PLAIN | IPC_NEW_LAYOUT, (long)&st, 0, 0, 0);
    if (r != -EINVAL)
        return usr_fail("direct msgctl with the layout bit gave %ld", r);
    /* Raising qbytes above msgmnb needs CAP_SYS_RESOURCE: uid 1000 is refused. */
    return NULL;
}

static const char *msg_removal_wakes(void)
{
    long id = k_msgget(IPC_PRIVATE, 0600);
    if (id < 0)
        return usr_fail("msgget");
    struct msg_queue_status st;
    k_msgctl((int)id, IPC_STAT_PLAIN, &st);
    st.qbytes = 10;
    if (k_msgctl((int)id, IPC_SET, &st))
        return usr_fail("IPC_SET qbytes 10");
    static struct msgtext m;
    m.type = 1;
    /* The 10 bytes fill the queue exactly to its limit and are accepted. One byte more does not
       fit, so the next send is refused with IPC_NOWAIT and sleeps without it. */
    if (k_msgsnd((int)id, &m, 10, 0))
        return usr_fail("filling the queue");
    if (k_msgsnd((int)id, &m, 1, IPC_NOWAIT) != -EAGAIN)
        return usr_fail("a full queue with IPC_NOWAIT");
    pid_t sender = fork();
    if (sender == 0)
        _exit((int)-k_msgsnd((int)id, &m, 1, 0));
    if (wait_sleeping(sender))
        return usr_fail("the sender does not sleep");
    pid_t receiver = fork();
    /* The queue holds one message of type 1. Asking for type 5 makes the receiver sleep all the
       same, so a sender and a receiver are waiting on one queue when it is removed. */
    if (receiver == 0)
        _exit((int)-k_msgrcv((int)id, &m, 100, 5, 0));
    if (wait_sleeping(receiver))
        return usr_fail("the receiver does not sleep");
    if (k_msgctl((int)id, IPC_RMID, NULL))
        return usr_fail("IPC_RMID");
    if (child_status(sender) != EIDRM || child_status(receiver) != EIDRM)
        return usr_fail("the sleepers did not see EIDRM");
    if (k_msgsnd((int)id, &m, 1, IPC_NOWAIT) != -EINVAL)
        return usr_fail("the removed queue's identifier");
    /* Copying without removing is not offered. */
    id = k_msgget(IPC_PRIVATE, 0600);
    if (k_msgrcv((int)id, &m, 10, 0, MSG_PEEK_COPY) != -EINVAL ||
        k_msgrcv((int)id, &m, 10, 0, MSG_PEEK_COPY | IPC_NOWAIT) != -ENOSYS)
        return usr_fail("MSG_PEEK_COPY");
    return NULL;
}

/* The C library's own calls, which take the multiplexed entry, and its records. */
static const char *msg_through_the_c_library(void)
{
    time_t before = time(NULL);
    /* The queue has a key here, not IPC_PRIVATE, so that the key can be found again in the
       library's record below. */
    int id = msgget(0x4d51, IPC_CREAT | 0620);
    if (id < 0)
        return usr_fail("msgget: %s", strerror(errno));
    struct {
        long type;
        char text[16];
    } m = {3, "abc"};
    if (msgsnd(id, &m, 3, 0))
        return usr_fail("msgsnd: %s", strerror(errno));
    struct msqid_ds ds;
    if (msgctl(id, IPC_STAT, &ds) || ds.msg_qnum != 1 || ds.msg_cbytes != 3 || ds.msg_lspid != getpid() ||
        ds.msg_stime < before || ds.msg_stime > time(NULL) || ds.msg_perm.__ipc_perm_key != 0x4d51)
        return usr_fail("IPC_STAT: qnum %lu cbytes %lu", (unsigned long)ds.msg_qnum, (unsigned long)ds.msg_cbytes);
    /* Cleared so that a receive that copies nothing cannot pass on the type and text left from
       sending. */
    memset(&m, 0, sizeof m);
    if (msgrcv(id, &m, sizeof m.text, 0, 0) != 3 || m.type != 3 || memcmp(m.text, "abc", 3))
        return usr_fail("msgrcv");
    struct msginfo info;
    /* With MSG_INFO the result is an index, so anything from 0 up is success, and msgpool counts
       the queues: 1 in this namespace. */
    if (msgctl(id, MSG_INFO, (struct msqid_ds *)&info) < 0 || info.msgpool != 1)
        return usr_fail("MSG_INFO: %d queues", info.msgpool);
    if (msgctl(id, IPC_RMID, NULL))
        return usr_fail("IPC_RMID");
    return NULL;
}

/* ---- shared memory ---- */

static const char *shm_attach_rules(void)
{
    /* The segment is two pages of 4096 bytes long. The check uses the second one, through address
       0x11000 and offset 4097, to see that the whole length is mapped as one attachment. */
    long id = k_shmget(IPC_PRIVATE, 8192, 0600);
    if (id < 0)
        return usr_fail("shmget: %ld", id);
    long a = k_shmat((int)id, 0x10001, 0);
    if (a != -EINVAL)
        return usr_fail("an unaligned address without SHM_RND gave %#lx", a);
    /* SHM_RND rounds the address down to an attach boundary, here from 0x10001 to 0x10000. The
       steps below rely on this fixed address. */
    a = k_shmat((int)id, 0x10001, SHM_RND);
    if (a != 0x10000)
        return usr_fail("SHM_RND at 0x10001 gave %#lx, not 0x10000", a);
    /* Another attach over it is refused without SHM_REPLACE_MAPPING. */
    if (k_shmat((int)id, 0x10000, 0) != -EINVAL)
        return usr_fail("an attach over an attachment");
    /* An attachment is named by its start address only. The address of its second page must be
       refused and the mapping must stay whole, since the next line writes into that very page. */
    if (k_shmdt(0x11000) != -EINVAL)
        return usr_fail("shmdt inside the attachment");
    ((volatile char *)0x10000)[4097] = 42;
    /* Address 0 leaves the choice to the kernel. The 42 written through the first mapping has to
       be visible here, which shows that both map the same memory. */
    long b = k_shmat((int)id, 0, SHM_RDONLY);
    if (is_err(b) || ((volatile char *)b)[4097] != 42)
        return usr_fail("a second, read-only attach: %#lx", b);
    if (k_shmdt(0x10000) || k_shmdt((unsigned long)b))
        return usr_fail("shmdt");
    if (k_shmdt(0x10000) != -EINVAL)
        return usr_fail("a second shmdt of the same address");
    return NULL;
}

static const char *shm_sizes(void)
{
    struct shm_usage_record u;
    long id = k_shmget(0x5348, 1, IPC_CREAT | 0600);
    if (id < 0)
        return usr_fail("shmget size 1: %ld", id);
    /* A segment of one byte takes a whole page, so the namespace's total is 1 page for 1 segment. */
    if (k_shmctl(0, SHM_QUERY_USAGE, &u) < 0 || u.tot != 1 || u.used_ids != 1)
        return usr_fail("SHM_INFO after one byte: %u pages, %d segments", u.tot, u.used_ids);
    /* The request is compared with the size given at creation, not with the page it occupies: 4096
       is more than 1, although a page would hold it. For the same reason the status below reports
       a size of 1. */
    if (k_shmget(0x5348, 4096, 0) != -EINVAL)
        return usr_fail("a larger size than the segment's");
    if (k_shmget(0x5348, 0, 0) != id)
        return usr_fail("size 0 does not find the segment");
    if (k_shmget(IPC_PRIVATE, 0, 0600) != -EINVAL)
        return usr_fail("a new segment of size 0");
    if (k_shmget(IPC_PRIVATE, 4096, 0600 | SHM_HUGE_PAGES) != -EINVAL)
        return usr_fail("huge pages");
    struct shm_segment_status st;
    if (k_shmctl((int)id, IPC_STAT_PLAIN, &st) || st.segsz != 1 || st.cpid != getpid() || st.nattch != 0)
        return usr_fail("IPC_STAT: segsz %u cpid %d", st.segsz, st.cpid);
    return NULL;
}

static const char *shm_counts_across_fork(void)
{
    long id = k_shmget(IPC_PRIVATE, 4096, 0600);
    if (id < 0)
        return usr_fail("shmget");
    /* The attach comes before the fork, so the child inherits the mapping without a call of its
       own. That inherited mapping has to be counted, making 2. */
    long a = k_shmat((int)id, 0, 0);
    if (is_err(a))
        return usr_fail("shmat: %ld", a);
    struct shm_segment_status st;
    /* One pipe per direction: done tells the parent that the child runs and has written, go keeps
       the child attached until the parent has looked at the count. */
    int go[2], done[2];
    if (pipe(go) || pipe(done))
        return usr_fail("pipe");
    pid_t c = fork();
    if (c == 0) {
        char ch;
        ((volatile char *)a)[0] = 'c';
        (void)!write(done[1], "x", 1);
        if (read(go[0], &ch, 1) != 1)
            _exit(9);
        _exit(k_shmdt((unsigned long)a) ? 1 : 0);
    }
    char ch;
    if (read(done[0], &ch, 1) != 1)
        return usr_fail("the child did not write");
    if (k_shmctl((int)id, IPC_STAT_PLAIN, &st) || st.nattch != 2)
        return usr_fail("nattch with a child: %u", st.nattch);
    if (((volatile char *)a)[0] != 'c')
        return usr_fail("the child's write is not seen");
    (void)!write(go[1], "x", 1);
    if (child_status(c) != 0)
        return usr_fail("the child's shmdt");
    /* The child's detach brings the count from 2 to 1 and makes the child the last process to
       attach or detach. The child has been reaped by now, but its number stays in the record. */
    if (k_shmctl((int)id, IPC_STAT_PLAIN, &st) || st.nattch != 1 || st.lpid != c)
        return usr_fail("after the child's detach: nattch %u lpid %d", st.nattch, st.lpid);
    return NULL;
}

/* The row of a segment in /proc/sysvipc/shm: its key and mode, or -1 when it has none. */
static int shm_row(long id, int *key, unsigned *mode)
{
    char buf[4096];
    if (usr_read_text("/proc/sysvipc/shm", buf, sizeof buf) < 0)
        return -1;
    /* At each turn line points at the newline before a row, so the first turn skips the heading.
       The loop ends when nothing follows a newline. key and mode are written only when the row is
       found. */
    for (char *line = strchr(buf, '\n'); line && line[1]; line = strchr(line + 1, '\n')) {
        int k, i;
        unsigned m;
        if (sscanf(line + 1, "%d %d %o", &k, &i, &m) == 3 && i == id) {
            *key = k;
            *mode = m;
            return 0;
        }
    }
    return -1;
}

static const char *shm_removed_while_attached(void)
{
    long id = k_shmget(0x5349, 4096, IPC_CREAT | 0640);
    long a = k_shmat((int)id, 0, 0);
    if (id < 0 || is_err(a))
        return usr_fail("set-up");
    int key;
    unsigned mode;
    if (shm_row(id, &key, &mode) || key != 0x5349 || mode != 0640)
        return usr_fail("the row before removal: key %d mode %o", key, mode);
    if (k_shmctl((int)id, IPC_RMID, NULL))
        return usr_fail("IPC_RMID");
    /* The segment stays listed because it is still attached. Its key reads 0 and its mode gains
       the bit that marks it for destruction: 0640 + 01000 = 01640. */
    if (shm_row(id, &key, &mode) || key != 0 || mode != 01640)
        return usr_fail("the row after removal: key %d mode %o", key, mode);
    /* The key is free again; the identifier still attaches. */
    long other = k_shmget(0x5349, 4096, IPC_CREAT | IPC_EXCL | 0600);
    if (other < 0 || other == id)
        return usr_fail("the key was not freed: %ld", other);
    long b = k_shmat((int)id, 0, 0);
    if (is_err(b))
        return usr_fail("shmat of the removed segment: %ld", b);
    /* Two attachments, a and b, hold the removed segment. After the first detach its row must
       still be there. */
    if (k_shmdt((unsigned long)a) || shm_row(id, &key, &mode))
        return usr_fail("the segment went at the first of two detaches");
    /* The sense of the row test turns round here: shm_row returns -1 for a missing row, and
       missing is what is wanted after the last detach. */
    if (k_shmdt((unsigned long)b) || !shm_row(id, &key, &mode))
        return usr_fail("the segment outlived its last detach");
    struct shm_segment_status st;
    if (k_shmctl((int)id, IPC_STAT_PLAIN, &st) != -EINVAL)
        return usr_fail("IPC_STAT of the destroyed segment");
    return NULL;
}

static const char *shm_forced_removal(void)
{
    if (write_text("/proc/sys/kernel/shm_rmid_forced", "2\n") != -EINVAL)
        return usr_fail("shm_rmid_forced 2 was accepted");
    /* An orphan made before the setting goes when it is switched on. */
    pid_t c = fork();
    /* The child ends right after creating the segment, which leaves it with a key but without a
       living creator or an attachment. Exit status 0 means that it was created. */
    if (c == 0)
        _exit(k_shmget(0x6f72, 4096, IPC_CREAT | 0600) < 0);
    if (child_status(c) != 0)
        return usr_fail("the creator child");
    /* Size 0 and no flags look the key up without creating or attaching anything, so asking does
       not disturb what is being tested. */
    if (k_shmget(0x6f72, 0, 0) < 0)
        return usr_fail("the orphan was destroyed without the setting");
    /* Writing 1 must act at once on segments that already exist. The lookup right after it expects
       the key to be gone. */
    if (write_text("/proc/sys/kernel/shm_rmid_forced", "1\n"))
        return usr_fail("shm_rmid_forced 1");
    if (k_shmget(0x6f72, 0, 0) != -ENOENT)
        return usr_fail("the orphan outlived shm_rmid_forced");
    /* With the setting, a creator's exit takes its unattached segments along. */
    c = fork();
    if (c == 0)
        _exit(k_shmget(0x6f73, 4096, IPC_CREAT | 0600) < 0);
    if (child_status(c) != 0 || k_shmget(0x6f73, 0, 0) != -ENOENT)
        return usr_fail("the segment outlived its creator");
    return NULL;
}

static const char *shm_mux_address_word(void)
{
    long id = k_shmget(IPC_PRIVATE, 4096, 0600);
    if (id < 0)
        return usr_fail("shmget");
    /* The address goes to the word the third argument names; the result is 0. */
    unsigned long out = 0;
    long r = usr_syscall(NR_IPC, IPC_CALL_SHMAT, id, 0, (long)&out, 0, 0);
    if (r || !out)
        return usr_fail("ipc(21) gave %ld, address %#lx", r, out);
    /* An unwritable word: EFAULT, after the segment was attached. */
    r = usr_syscall(NR_IPC, IPC_CALL_SHMAT, id, 0, 0xc0000000L, 0, 0);
    struct shm_segment_status st;
    if (r != -EFAULT || k_shmctl((int)id, IPC_STAT_PLAIN, &st) || st.nattch != 2)
        return usr_fail("an unwritable address word gave %ld, nattch %u", r, st.nattch);
    /* The wrapper k_shmat always uses version 0, so the version in the upper half and the unknown
       operation 99 are tried by raw calls. A bad version is an invalid argument, an unknown
       operation an unsupported one. */
    if (usr_syscall(NR_IPC, 0x10000 | IPC_CALL_SHMAT, id, 0, (long)&out, 0, 0) != -EINVAL)
        return usr_fail("version 1 of shmat");
    if (usr_syscall(NR_IPC, 99, 0, 0, 0, 0, 0) != -ENOSYS)
        return usr_fail("an unknown operation");
    return NULL;
}

static const char *shm_through_the_c_library(void)
{
    time_t before = time(NULL);
    int id = shmget(IPC_PRIVATE, 10000, 0600);
    if (id < 0)
        return usr_fail("shmget: %s", strerror(errno));
    char *p = shmat(id, NULL, 0);
    if (p == (void *)-1)
        return usr_fail("shmat: %s", strerror(errno));
    /* Offset 9000 lies in the third page of 4096 bytes, so the write needs the mapping to cover
       the full 10000 bytes and not just its start. */
    strcpy(p + 9000, "tail");
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) || ds.shm_segsz != 10000 || ds.shm_nattch != 1 || ds.shm_atime < before ||
        ds.shm_atime > time(NULL))
        return usr_fail("IPC_STAT: segsz %zu nattch %lu", ds.shm_segsz, (unsigned long)ds.shm_nattch);
    struct shminfo info;
    /* IPC_INFO reports the limits of the namespace and not of one segment, so the identifier is 0.
       A result of 0 or more is success. */
    if (shmctl(0, IPC_INFO, (struct shmid_ds *)&info) < 0 || info.shmmni != 4096 || info.shmmin != 1)
        return usr_fail("IPC_INFO: shmmni %lu", info.shmmni);
    if (shmdt(p) || shmctl(id, IPC_RMID, NULL))
        return usr_fail("shmdt or IPC_RMID: %s", strerror(errno));
    return NULL;
}

/* ---- the sysctls and /proc/sysvipc ---- */

static const char *sem_sysctl_keeps_three_values(void)
{
    if (write_text("/proc/sys/kernel/sem", "1 2 3 40000\n") != -ERANGE)
        return usr_fail("semmni 40000 was not ERANGE");
    char buf[64];
    /* The failed write still has effects: the first three numbers are stored, and the fourth, out
       of range, leaves the old 32000 in place. */
    if (usr_read_text("/proc/sys/kernel/sem", buf, sizeof buf) < 0 || strcmp(buf, "1\t2\t3\t32000\n"))
        return usr_fail("sem reads %s", buf);
    if (write_text("/proc/sys/kernel/sem", "250 32000 32 128\n") ||
        usr_read_text("/proc/sys/kernel/sem", buf, sizeof buf) < 0 || strcmp(buf, "250\t32000\t32\t128\n"))
        return usr_fail("a good sem write reads back %s", buf);
    /* The value 5 is refused, while 1 is accepted and has no effect: the file still reads 0. The
       kernel log must say so, which is tested next. */
    if (write_text("/proc/sys/kernel/auto_msgmni", "5\n") != -EINVAL ||
        write_text("/proc/sys/kernel/auto_msgmni", "1\n") ||
        usr_read_text("/proc/sys/kernel/auto_msgmni", buf, sizeof buf) < 0 || strcmp(buf, "0\n"))
        return usr_fail("auto_msgmni");
    if (usr_kmsg_contains("writing to auto_msgmni has no effect") != 1)
        return usr_fail("no auto_msgmni message");
    if (write_text("/proc/sys/kernel/msgmni", "40000\n") != -EINVAL)
        return usr_fail("msgmni above the index limit");
    return NULL;
}

static const char *sysvipc_rows(void)
{
    long q = k_msgget(0x11, IPC_CREAT | 0600);
    long s = k_semget(0x22, 4, IPC_CREAT | 0640);
    long m = k_shmget(0x33, 5000, IPC_CREAT | 0604);
    if (q < 0 || s < 0 || m < 0)
        return usr_fail("creating one of each");
    /* The five bytes give the message row known contents: 5 bytes, 1 message and this process as
       the last sender. */
    send_text((int)q, 1, "12345");
    char buf[2048], want[256];
    if (usr_read_text("/proc/sysvipc/msg", buf, sizeof buf) < 0)
        return usr_fail("reading msg");
    /* The wanted text covers the leading columns only, up to the group numbers; what follows them
       is not compared. The space at its end makes sure that the last number compared is complete. */
    snprintf(want, sizeof want, "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u ", 0x11, (int)q, 0600, 5ul,
             1ul, (unsigned)getpid(), 0u, 0u, 0u, 0u, 0u);
    /* The first newline ends the heading. In this namespace each listing has a single row, so the
       text after it must be the object just made. */
    char *row = strchr(buf, '\n');
    if (!row || strncmp(row + 1, want, strlen(want)))
        return usr_fail("msg row %s", row ? row + 1 : "(none)");
    if (usr_read_text("/proc/sysvipc/sem", buf, sizeof buf) < 0)
        return usr_fail("reading sem");
    snprintf(want, sizeof want, "%10d %10d  %4o %10u %5u %5u %5u %5u ", 0x22, (int)s, 0640, 4u, 0u, 0u, 0u, 0u);
    row = strchr(buf, '\n');
    if (!row || strncmp(row + 1, want, strlen(want)))
        return usr_fail("sem row %s", row ? row + 1 : "(none)");
    if (usr_read_text("/proc/sysvipc/shm", buf, sizeof buf) < 0)
        return usr_fail("reading shm");
    snprintf(want, sizeof want, "%10d %10d  %4o %10lu %5u %5u  %5lu ", 0x33, (int)m, 0604, 5000ul,
             (unsigned)getpid(), 0u, 0ul);
    row = strchr(buf, '\n');
    if (!row || strncmp(row + 1, want, strlen(want)))
        return usr_fail("shm row %s", row ? row + 1 : "(none)");
    return NULL;
}

/* ---- IPC namespaces ---- */

static const char *namespace_is_fresh(void)
{
    /* Objects and a changed limit in one namespace... */
    if (k_msgget(0x77, IPC_CREAT | 0600) < 0 || write_text("/proc/sys/kernel/msgmax", "4000\n"))
        return usr_fail("set-up");
    mqd_t q = mq_open("/nsq", O_CREAT | O_RDWR, 0600, NULL);
    if (q < 0)
        return usr_fail("mq_open: %s", strerror(errno));
    /* The open file keeps the old namespace reachable after this process has left it, and it is
       what setns needs at the end to go back. */
    int back = open("/proc/self/ns/ipc", O_RDONLY);
    char before[64], after[64], buf[256];
    ssize_t n = readlink("/proc/self/ns/ipc", before, sizeof before - 1);
    if (back < 0 || n < 0)
        return usr_fail("the namespace file");
    /* readlink adds no terminating zero. The size passed was one less than the buffer, so this
       byte is always inside it. */
    before[n] = 0;
    /* ... are not in the next one, which has the default limits. */
    if (unshare(CLONE_NEWIPC))
        return usr_fail("unshare: %s", strerror(errno));
    n = readlink("/proc/self/ns/ipc", after, sizeof after - 1);
    after[n > 0 ? n : 0] = 0;
    if (!strcmp(before, after) || strncmp(after, "ipc:[", 5))
        return usr_fail("the namespace link did not change: %s", after);
    if (k_msgget(0x77, 0) != -ENOENT)
        return usr_fail("the old namespace's queue is seen");
    if (usr_read_text("/proc/sys/kernel/msgmax", buf, sizeof buf) < 0 || strcmp(buf, "8192\n"))
        return usr_fail("msgmax %s", buf);
    /* The heading is still printed in an empty namespace. The listing is empty if nothing follows
       the first newline. */
    if (usr_read_text("/proc/sysvipc/msg", buf, sizeof buf) < 0 || strchr(buf, '\n')[1])
        return usr_fail("the listing is not empty: %s", buf);
    if (mq_open("/nsq", O_RDWR) >= 0 || errno != ENOENT)
        return usr_fail("the old namespace's POSIX queue is seen");
    if (usr_read_text("/proc/sys/fs/mqueue/queues_max", buf, sizeof buf) < 0 || strcmp(buf, "256\n"))
        return usr_fail("queues_max %s", buf);
    /* setns leads back. */
    if (setns(back, CLONE_NEWIPC))
        return usr_fail("setns: %s", strerror(errno));
    /* The queue made at the start must be found again by its key, so leaving the namespace did not
       destroy it. */
    if (k_msgget(0x77, 0) < 0)
        return usr_fail("the queue after setns");
    return NULL;
}

static const char *initial_namespace_link(void)
{
    char buf[64];
    /* This looks at process 1, not at the caller, so it needs no namespace of its own and stands
       in the table without a wrapper. */
    ssize_t n = readlink("/proc/1/ns/ipc", buf, sizeof buf - 1);
    if (n < 0)
        return usr_fail("readlink: %s", strerror(errno));
    buf[n] = 0;
    if (strcmp(buf, "ipc:[4026531839]"))
        return usr_fail("init's ipc namespace is %s", buf);
    return NULL;
}

/* ---- the table ---- */

/* Every check starts in an IPC namespace of its own. */
const char *in_fresh_namespace(const char *(*fn)(void))
{
    /* On success the check's own result is passed on: NULL for passed, otherwise the text of the
       failure. The move cannot be taken back by returning, so this belongs in a process that ends
       with the check. */
    if (fresh_ipc_namespace())
        return usr_fail("unshare(CLONE_NEWIPC): %s", strerror(errno));
    return fn();
}

/* The entry is chosen before the check runs, so the children it forks inherit the same value of
   mux. The check itself does not know which entry it tests, except where it makes raw calls. */
#define BOTH(fn)                                                                            \
    static const char *fn##_direct(void)                                                    \
    {                                                                                       \
        mux = 0;                                                                            \
        return in_fresh_namespace(fn);                                                      \
    }                                                                                       \
    static const char *fn##_mux(void)                                                       \
    {                                                                                       \
        mux = 1;                                                                            \
        return in_fresh_namespace(fn);                                                      \
    }
/* For checks that run once. mux is 1 so that any k_ wrapper they use takes the same entry as the C
   library's functions. */
#define ONE(fn)                                                                             \
    static const char *fn##_ns(void)                                                        \
    {                                                                                       \
        mux = 1;                                                                            \
        return in_fresh_namespace(fn);                                                      \
    }
/* Each line defines the functions that the table below names. A new check needs its line here and
   a row there: PAIR for one made with BOTH, a plain row with the _ns name for one made with ONE. */
BOTH(sem_wake_order)
BOTH(sem_all_or_nothing)
BOTH(sem_one_by_one)
BOTH(sem_undo_at_exit)
BOTH(sem_getzcnt)
BOTH(sem_timed_waits)
BOTH(sem_identifiers)
ONE(sem_through_the_c_library)
BOTH(msg_type_selection)
BOTH(msg_direct_handover)
BOTH(msg_too_small_receiver)
BOTH(msg_long_message)
ONE(msg_old_layout)
BOTH(msg_removal_wakes)
ONE(msg_through_the_c_library)
BOTH(shm_attach_rules)
BOTH(shm_sizes)
BOTH(shm_counts_across_fork)
BOTH(shm_removed_while_attached)
ONE(shm_forced_removal)
ONE(shm_mux_address_word)
ONE(shm_through_the_c_library)
ONE(sem_sysctl_keeps_three_values)
BOTH(sysvipc_rows)
ONE(namespace_is_fresh)
#undef BOTH
#undef ONE

#define PAIR(text, fn) {text " (direct)", fn##_direct}, {text " (ipc call)", fn##_mux}

static const struct usr_check ipc_checks[] = {
    PAIR("semaphores: waiters are served in order", sem_wake_order),
    PAIR("semaphores: several operations all or nothing", sem_all_or_nothing),
    PAIR("semaphores: one semaphore twice goes one by one", sem_one_by_one),
    PAIR("semaphores: SEM_UNDO is applied at exit", sem_undo_at_exit),
    PAIR("semaphores: GETZCNT and removal of a waited-on set", sem_getzcnt),
    PAIR("semaphores: timed waits", sem_timed_waits),
    PAIR("identifiers, keys and their errors", sem_identifiers),
    {"semaphores through the C library", sem_through_the_c_library_ns},
    PAIR("messages: type selection", msg_type_selection),
    PAIR("messages: a blocked receiver is handed the message", msg_direct_handover),
    PAIR("messages: E2BIG to a receiver with a small buffer", msg_too_small_receiver),
    PAIR("messages: a 10000-byte message", msg_long_message),
    {"messages: the old record layout", msg_old_layout_ns},
    PAIR("messages: removal wakes senders and receivers", msg_removal_wakes),
    {"messages through the C library", msg_through_the_c_library_ns},
    PAIR("shared memory: attach addresses and detach", shm_attach_rules),
    PAIR("shared memory: sizes", shm_sizes),
    PAIR("shared memory: attach counts across fork", shm_counts_across_fork),
    PAIR("shared memory: removal while attached", shm_removed_while_attached),
    {"shared memory: shm_rmid_forced", shm_forced_removal_ns},
    {"shared memory: the multiplexer's address word", shm_mux_address_word_ns},
    {"shared memory through the C library", shm_through_the_c_library_ns},
    {"the sem sysctl and auto_msgmni", sem_sysctl_keeps_three_values_ns},
    PAIR("/proc/sysvipc rows", sysvipc_rows),
    {"a new IPC namespace is empty, with default limits", namespace_is_fresh_ns},
    {"the initial namespace's file", initial_namespace_link},
};

/* Leaves one object of each kind behind and prints "made MSQID SEMID SHMID". */
static int make_objects(void)
{
    /* The check runner is not involved here, and no new namespace is made: the objects have to
       outlive this process in the caller's namespace. The entry is set by hand for the same
       reason. */
    mux = 1;
    long q = k_msgget(0x1234, IPC_CREAT | 0640);
    long s = k_semget(0x2345, 3, IPC_CREAT | 0600);
    long m = k_shmget(0x3456, 5000, IPC_CREAT | 0666);
    /* The two messages differ in type and length, 5 and 6 bytes, so a listing shows 2 messages and
       11 bytes. On a failure nothing is printed and the exit status is 1. */
    if (q < 0 || s < 0 || m < 0 || send_text((int)q, 1, "hello") || send_text((int)q, 2, "world!"))
        return 1;
    printf("made %ld %ld %ld\n", q, s, m);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc > 1 && !strcmp(argv[1], "make"))
        return make_objects();
    if (argc > 1 && !strcmp(argv[1], "report"))
        return caps_report();
    if (argc > 1 && !strcmp(argv[1], "caps"))
        return usr_run_and_report(caps_checks, caps_check_count, "capck");
    /* The POSIX queue checks (mqck.c) follow the System V ones in one table. */
    enum { SYSV = sizeof ipc_checks / sizeof ipc_checks[0] };
    /* The table has 32 spare rows for the POSIX checks, whose number is not a constant in this
       file. The test below must come before the copy, or a longer list would run past the end. */
    static struct usr_check all[SYSV + 32];
    if (mq_check_count > 32)
        return 1;
    memcpy(all, ipc_checks, sizeof ipc_checks);
    /* The rows go directly behind the System V ones, so the sum of both counts passed below covers
       exactly the rows that are filled. */
    memcpy(all + SYSV, mq_checks, mq_check_count * sizeof mq_checks[0]);
    return usr_run_and_report(all, SYSV + mq_check_count, "ipcck");
}
