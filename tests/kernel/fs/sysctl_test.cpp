// /proc/sys on the running board: a proc instance mounted on a directory of its own serves
// the tables registered at start-up, whole and in pieces, and a write goes to the variable.
#include "../ktest.h"
#include "../kfile.h"

#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/completion.h>
#include <varnu/inode.h>
#include <varnu/jiffies.h>
#include <varnu/kthread.h>
#include <varnu/timer.h>
#include <varnu/mnt_namespace.h>
#include <varnu/mount.h>
#include <varnu/sprintf.h>
#include <varnu/namei.h>
#include <varnu/read_write.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <varnu/utsname.h>
#include <uapi/varnu/fcntl.h>

namespace varnu::ktest {

namespace {

void served_tables()
{
    KTEST_EXPECT(make_dir("/ktproc") == 0);
    path dir;
    if (!KTEST_EXPECT(kern_path("/ktproc", WALK_DIRECTORY, &dir) == 0))
        return;
    KTEST_EXPECT(mount_from_user_strings("proc", &dir, "proc", 0, nullptr) == 0);
    path_put(&dir);

    char want[80];
    snprintf(want, sizeof(want), "%s\n", init_uts_ns.name.sysname);
    const size_t chunks[] = {1, 3, 64};
    for (size_t chunk : chunks) {
        char got[80];
        KTEST_EXPECT(read_file("/ktproc/sys/kernel/ostype", got, sizeof(got), chunk) == int(strlen(want)));
        KTEST_EXPECT(strcmp(got, want) == 0);
    }
    char got[32];
    KTEST_EXPECT(read_file("/ktproc/sys/kernel/sysctl_writes_strict", got, sizeof(got), 16) == 2);
    KTEST_EXPECT(strcmp(got, "1\n") == 0);

    int saved = sysctl_writes_strict;
    KTEST_EXPECT(write_file("/ktproc/sys/kernel/sysctl_writes_strict", "0\n") == 2);
    KTEST_EXPECT(sysctl_writes_strict == 0);
    KTEST_EXPECT(write_file("/ktproc/sys/kernel/sysctl_writes_strict", "2") == -EINVAL);
    KTEST_EXPECT(sysctl_writes_strict == 0);
    sysctl_writes_strict = saved;
    KTEST_EXPECT(write_file("/ktproc/sys/kernel/ostype", "x") == -EACCES);

    // The closes above may have left their final releases to the delayed list.
    flush_delayed_fput();
    path mp;
    if (KTEST_EXPECT(kern_path("/ktproc", WALK_DIRECTORY, &mp) == 0))
        KTEST_EXPECT(mount_umount_path(&mp, 0) == 0);
    KTEST_EXPECT(remove_top_dir("ktproc") == 0);
}

// ---- unregistration waits for a handler that is running ----

constexpr unsigned long GUARD = 5 * HZ;

struct wait_run {
    completion entered;       // the handler runs
    completion release;       // the handler may return
    completion unregistered;  // unregistration returned
    completion reader_done;
    sysctl_header* head;
    bool unregistered_flag;
    bool unregistered_while_running;
};
wait_run* running;
int wait_value;

int blocking_handler(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    complete(&running->entered);
    wait_for_completion(&running->release);
    running->unregistered_while_running = __atomic_load_n(&running->unregistered_flag, __ATOMIC_ACQUIRE);
    *lenp = 0;
    return 0;
}

sysctl_table wait_table[] = {
    {"w", &wait_value, sizeof(int), 0644, nullptr, blocking_handler, nullptr, nullptr, nullptr},
    {},
};

// Uses the header for the handler's duration, as a read of the file does.
int reader_thread(void* arg)
{
    auto* r = static_cast<wait_run*>(arg);
    if (sysctl_header_use(r->head) == 0) {
        size_t len = 0;
        s64 pos = 0;
        (void)wait_table[0].proc_handler(&wait_table[0], 0, nullptr, &len, &pos);
        sysctl_header_unuse(r->head);
    }
    complete(&r->reader_done);
    return 0;
}

int unregister_thread(void* arg)
{
    auto* r = static_cast<wait_run*>(arg);
    unregister_sysctl_table(r->head);
    __atomic_store_n(&r->unregistered_flag, true, __ATOMIC_RELEASE);
    complete(&r->unregistered);
    return 0;
}

bool unregistration_started(sysctl_header* head)
{
    spin_lock_guard g(&sysctl_tree_lock);
    return sysctl_header_unregistering(head);
}

void unregistration_waits_for_the_handler()
{
    // The threads may still be on their way out when the case ends: the record outlives them.
    static wait_run record;
    wait_run* r = &record;
    memset(r, 0, sizeof(*r));
    init_completion(&r->entered);
    init_completion(&r->release);
    init_completion(&r->unregistered);
    init_completion(&r->reader_done);
    running = r;
    r->head = register_sysctl("ktwait", wait_table);
    if (!KTEST_EXPECT(r->head != nullptr))
        return;
    task_struct* reader = kthread_run(reader_thread, r, "ktest-sysctl-rd");
    if (!KTEST_EXPECT(!IS_ERR(reader)) || !KTEST_EXPECT(wait_for_completion_timeout(&r->entered, GUARD) != 0))
        return;
    task_struct* unreg = kthread_run(unregister_thread, r, "ktest-sysctl-un");
    if (!KTEST_EXPECT(!IS_ERR(unreg))) {
        complete(&r->release);
        return;
    }
    // Until the handler returns, the unregistration has started and is waiting.
    for (int i = 0; i < 5000 && !unregistration_started(r->head); i++)
        msleep(1);
    KTEST_EXPECT(unregistration_started(r->head));
    KTEST_EXPECT(!__atomic_load_n(&r->unregistered_flag, __ATOMIC_ACQUIRE));
    complete(&r->release);
    KTEST_EXPECT(wait_for_completion_timeout(&r->reader_done, GUARD) != 0);
    KTEST_EXPECT(wait_for_completion_timeout(&r->unregistered, GUARD) != 0);
    KTEST_EXPECT(!r->unregistered_while_running);
}

}  // namespace

extern const test_case sysctl_cases[] = {
    {"/proc/sys: tables served whole and in pieces, writes stored or refused", served_tables},
    {"/proc/sys: unregistration waits for a running handler", unregistration_waits_for_the_handler},
};
extern const unsigned sysctl_case_count = ARRAY_SIZE(sysctl_cases);

}  // namespace varnu::ktest
