// File locks and leases on the running board, where requests really sleep: a blocked POSIX
// request waits until the conflicting lock goes and shows in /proc/locks under the lock it
// waits for; a sleeping request makes the opposite request a deadlock; an open that breaks
// a lease waits until the holder gives the lease up.
#include "../ktest.h"
#include "../kfile.h"

#include <varnu/completion.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/filelock.h>
#include <varnu/inode.h>
#include <varnu/jiffies.h>
#include <varnu/kthread.h>
#include <varnu/mnt_namespace.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/read_write.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/timer.h>
#include <uapi/varnu/fcntl.h>

namespace varnu::ktest {

namespace {

constexpr unsigned long GUARD = 5 * HZ;
constexpr const char* PROBE = "locks-probe";
constexpr const char* PROC_DIR = "/ktlocks";

// Owners are compared by value only: two tokens stand for two processes.
struct owner_token {
    int pid;
};
owner_token owner_a = {4242};
owner_token owner_b = {4343};

// A file of a fresh proc instance (NUL-terminated), or -1.
int read_proc(const char* name, char* buf, size_t size)
{
    path parent;
    dentry* d = kern_path_create(AT_FDCWD, PROC_DIR, &parent, WALK_DIRECTORY);
    if (IS_ERR(d))
        return -1;
    int err = vfs_mkdir(parent.dentry->d_inode, d, 0755);
    done_path_create(&parent, d);
    if (err)
        return -1;
    path dir;
    int done = -1;
    if (kern_path(PROC_DIR, WALK_DIRECTORY, &dir) == 0) {
        if (mount_from_user_strings("proc", &dir, "proc", 0, nullptr) == 0) {
            char full[64];
            snprintf(full, sizeof(full), "%s/%s", PROC_DIR, name);
            filp* f = filp_open(full, O_RDONLY, 0);
            if (!IS_ERR(f)) {
                s64 pos = 0;
                ssize_t n = kernel_read(f, buf, size - 1, &pos);
                done = n < 0 ? -1 : int(n);
                buf[n < 0 ? 0 : n] = '\0';
                (void)filp_close(f, nullptr);
            }
            flush_delayed_fput();
            path mp;
            if (kern_path(PROC_DIR, WALK_DIRECTORY, &mp) == 0)
                (void)mount_umount_path(&mp, 0);
        }
        path_put(&dir);
    }
    (void)remove_top(PROC_DIR + 1, true);
    return done;
}

// Applies a POSIX lock of owner without waiting.
int apply(filp* f, owner_token* owner, u8 type, s64 first, s64 last, u32 extra = 0)
{
    file_lock fl;
    locks_init_lock(&fl);
    fl.fl_owner = owner;
    fl.fl_pid = u32(owner->pid);
    fl.fl_filp = f;
    fl.fl_flags = LOCKF_POSIX | extra;
    fl.fl_type = type;
    fl.fl_first = first;
    fl.fl_last = last;
    int err = posix_lock_file(f, &fl, nullptr);
    if (err == LOCK_DEFERRED)  // never left queued: the record lives on this stack
        (void)locks_delete_block(&fl);
    return err;
}

// Whether the first applied lock of the file has a request queued on it.
bool first_lock_has_waiter(filp* f)
{
    file_lock_ctx* ctx = inode_lock_ctx(f->f_inode);
    if (!ctx || list_empty(&ctx->lc_posix))
        return false;
    file_lock* fl = list_first_entry(&ctx->lc_posix, &file_lock::fl_ctx_entry);
    return !list_empty(&fl->fl_waiters);
}

template <typename Cond>
bool wait_until(Cond cond)
{
    for (unsigned long i = 0; i < GUARD && !cond(); i++)
        msleep(4);
    return cond();
}

// A thread that asks for a lock and sleeps until it gets it. The record outlives the case
// in case the thread is still on its way out.
struct waiter_run {
    filp* f;
    owner_token* owner;
    s64 first;
    s64 last;
    int result;
    completion done;
};
waiter_run waiter_record;

int waiter_thread(void* arg)
{
    auto* r = static_cast<waiter_run*>(arg);
    file_lock* fl = locks_alloc_lock();
    if (!fl) {
        r->result = -ENOMEM;
    } else {
        fl->fl_owner = r->owner;
        fl->fl_pid = u32(r->owner->pid);
        fl->fl_filp = r->f;
        fl->fl_flags = LOCKF_POSIX | LOCKF_SLEEP;
        fl->fl_type = LOCK_TYPE_WRITE;
        fl->fl_first = r->first;
        fl->fl_last = r->last;
        r->result = locks_lock_inode_wait(r->f->f_inode, fl);
        locks_free_lock(fl);
    }
    complete(&r->done);
    return 0;
}

waiter_run* start_waiter(filp* f, owner_token* owner, s64 first, s64 last)
{
    waiter_run* r = &waiter_record;
    memset(r, 0, sizeof(*r));
    r->f = f;
    r->owner = owner;
    r->first = first;
    r->last = last;
    r->result = 1;
    init_completion(&r->done);
    if (IS_ERR(kthread_run(waiter_thread, r, "ktest-lockwait")))
        return nullptr;
    return r;
}

filp* open_probe(int flags)
{
    filp* f = filp_open("/locks-probe", flags | O_CREAT, 0600);
    return IS_ERR(f) ? nullptr : f;
}

void finish_probe(filp* f)
{
    (void)apply(f, &owner_a, LOCK_TYPE_UNLOCK, 0, LOCK_EOF_OFFSET);
    (void)apply(f, &owner_b, LOCK_TYPE_UNLOCK, 0, LOCK_EOF_OFFSET);
    fput(f);
    flush_delayed_fput();
    KTEST_EXPECT(remove_top(PROBE, false) == 0);
}

void a_blocked_request_sleeps_until_the_lock_goes()
{
    filp* f = open_probe(O_RDWR);
    if (!KTEST_EXPECT(f != nullptr))
        return;
    KTEST_EXPECT(apply(f, &owner_a, LOCK_TYPE_WRITE, 0, 9) == 0);
    waiter_run* r = start_waiter(f, &owner_b, 5, 5);
    if (KTEST_EXPECT(r != nullptr)) {
        KTEST_EXPECT(wait_until([f] { return first_lock_has_waiter(f); }));
        KTEST_EXPECT(!completion_done(&r->done));
        static char text[1024];
        if (KTEST_EXPECT(read_proc("locks", text, sizeof(text)) > 0)) {
            KTEST_EXPECT(strstr(text, ": POSIX  ADVISORY  WRITE 4242 ") != nullptr);
            KTEST_EXPECT(strstr(text, ": -> POSIX  ADVISORY  WRITE 4343 ") != nullptr);
            KTEST_EXPECT(strstr(text, " 0 9\n") != nullptr);
        }
        // The owner lets go: the sleeper wakes and takes its byte.
        KTEST_EXPECT(apply(f, &owner_a, LOCK_TYPE_UNLOCK, 0, LOCK_EOF_OFFSET) == 0);
        KTEST_EXPECT(wait_for_completion_timeout(&r->done, GUARD) != 0);
        KTEST_EXPECT(r->result == 0);
        KTEST_EXPECT(apply(f, &owner_a, LOCK_TYPE_WRITE, 5, 5) == -EAGAIN);
    }
    finish_probe(f);
}

void a_request_against_a_sleeper_is_a_deadlock()
{
    filp* f = open_probe(O_RDWR);
    if (!KTEST_EXPECT(f != nullptr))
        return;
    KTEST_EXPECT(apply(f, &owner_a, LOCK_TYPE_WRITE, 0, 9) == 0);
    KTEST_EXPECT(apply(f, &owner_b, LOCK_TYPE_WRITE, 20, 29) == 0);
    waiter_run* r = start_waiter(f, &owner_b, 0, 9);
    if (KTEST_EXPECT(r != nullptr)) {
        KTEST_EXPECT(wait_until([f] { return first_lock_has_waiter(f); }));
        KTEST_EXPECT(apply(f, &owner_a, LOCK_TYPE_WRITE, 20, 29, LOCKF_SLEEP) == -EDEADLK);
        // As OFD locks the same request just waits: nothing checks their cycles.
        KTEST_EXPECT(apply(f, &owner_a, LOCK_TYPE_WRITE, 20, 29, LOCKF_SLEEP | LOCKF_OFD) == LOCK_DEFERRED);
        KTEST_EXPECT(apply(f, &owner_a, LOCK_TYPE_UNLOCK, 0, LOCK_EOF_OFFSET) == 0);
        KTEST_EXPECT(wait_for_completion_timeout(&r->done, GUARD) != 0);
        KTEST_EXPECT(r->result == 0);
    }
    finish_probe(f);
}

// A thread that opens the probe for writing: the open breaks the lease and waits.
struct breaker_run {
    path p;
    int result;
    completion done;
};
breaker_run breaker_record;

int breaker_thread(void* arg)
{
    auto* r = static_cast<breaker_run*>(arg);
    filp* f = dentry_open(&r->p, O_WRONLY, current_cred());
    r->result = IS_ERR(f) ? int(PTR_ERR(f)) : 0;
    if (!IS_ERR(f))
        fput(f);
    complete(&r->done);
    return 0;
}

void an_open_waits_until_the_lease_is_given_up()
{
    filp* f = open_probe(O_RDONLY);
    if (!KTEST_EXPECT(f != nullptr))
        return;
    char setting[16];
    KTEST_EXPECT(read_proc("sys/fs/leases-enable", setting, sizeof(setting)) == 2 && strcmp(setting, "1\n") == 0);
    KTEST_EXPECT(read_proc("sys/fs/lease-break-time", setting, sizeof(setting)) == 3 && strcmp(setting, "45\n") == 0);
    KTEST_EXPECT(lease_cmd_set(0, f, F_RDLCK) == 0);
    KTEST_EXPECT(lease_cmd_get(f) == F_RDLCK);
    // The holder here is the first process, which takes no SIGIO: it watches the lease.
    if (file_lock_ctx* ctx = inode_lock_ctx(f->f_inode)) {
        if (file_lock* lease = list_first_entry_or_null(&ctx->lc_leases, &file_lock::fl_ctx_entry))
            (void)remove_fasync_entry(f, &lease->fl_async_list);
    }
    clear_file_owner(f);
    breaker_run* r = &breaker_record;
    memset(r, 0, sizeof(*r));
    r->p = f->f_path;
    r->result = 1;
    init_completion(&r->done);
    if (KTEST_EXPECT(!IS_ERR(kthread_run(breaker_thread, r, "ktest-leasebrk")))) {
        // The holder sees the break as the type it is being broken to.
        KTEST_EXPECT(wait_until([f] { return lease_cmd_get(f) == F_UNLCK; }));
        KTEST_EXPECT(!completion_done(&r->done));
        KTEST_EXPECT(lease_cmd_set(0, f, F_UNLCK) == 0);
        KTEST_EXPECT(wait_for_completion_timeout(&r->done, GUARD) != 0);
        KTEST_EXPECT(r->result == 0);
    }
    (void)lease_cmd_set(0, f, F_UNLCK);
    finish_probe(f);
}

}  // namespace

extern const test_case locks_cases[] = {
    {"file locks: a blocked request sleeps until the lock goes", a_blocked_request_sleeps_until_the_lock_goes},
    {"file locks: a request against a sleeper is a deadlock", a_request_against_a_sleeper_is_a_deadlock},
    {"leases: an open waits until the lease is given up", an_open_waits_until_the_lease_is_given_up},
};
extern const unsigned locks_case_count = ARRAY_SIZE(locks_cases);

}  // namespace varnu::ktest
