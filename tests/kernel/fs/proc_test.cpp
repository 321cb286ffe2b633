// /proc on the running e500: an entry removed while a read is blocked inside its owner's
// read waits for that read to come out, runs the release of the open file, and later calls
// on the file get the answers of a removed entry. A reader and a remover kernel thread are
// stepped through completions; the only wait on the removal itself watches the use count
// turn negative, which the remover does before it sleeps.
#include "../ktest.h"

#include <uapi/varnu/fcntl.h>
#include <varnu/completion.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/kernel.h>
#include <varnu/kthread.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/poll.h>
#include <varnu/proc_fs.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/string.h>

#include "../../../fs/proc/internal.h"

namespace varnu::ktest {

namespace {

constexpr unsigned long GUARD = 5 * 250;  // ticks
constexpr const char* NAME = "ktest-blocking";

struct blocked_read {
    completion inside;    // the owner's read has been entered
    completion go;        // lets it return
    completion read_done;
    completion removed;
    filp* file;
    ssize_t read_result;
    bool removal_done;
    int releases;
};
// The threads may still be on their way out when the case ends: the record outlives them.
blocked_read record;

ssize_t blocking_read(filp* f, char __user* buf, size_t n, s64* pos)
{
    complete(&record.inside);
    wait_for_completion(&record.go);
    return 0;
}
int counting_release(inode* in, filp* f)
{
    record.releases++;
    return 0;
}
const file_operations blocking_fops = {
    .read = blocking_read,
    .release = counting_release,
};

int reader_thread(void* arg)
{
    char c;
    s64 pos = 0;
    record.read_result = kernel_read(record.file, &c, 1, &pos);
    complete(&record.read_done);
    return 0;
}

int remover_thread(void* arg)
{
    remove_proc_entry(NAME, nullptr);
    record.removal_done = true;
    complete(&record.removed);
    return 0;
}

void removal_waits_for_a_blocked_read()
{
    memset(&record, 0, sizeof(record));
    init_completion(&record.inside);
    init_completion(&record.go);
    init_completion(&record.read_done);
    init_completion(&record.removed);

    mount_public* mnt = kern_mount(&proc_filesystem_type);
    if (!KTEST_EXPECT(!IS_ERR(mnt)))
        return;
    proc_dir_entry* de = proc_create(NAME, 0444, nullptr, &blocking_fops);
    if (!KTEST_EXPECT(de != nullptr)) {
        kern_unmount(mnt);
        return;
    }
    dentry* root = mnt->mnt_root;
    inode_lock(root->d_inode);
    dentry* d = lookup_one_len(NAME, root, int(strlen(NAME)));
    inode_unlock(root->d_inode);
    if (!KTEST_EXPECT(!IS_ERR(d) && d->d_inode)) {
        remove_proc_entry(NAME, nullptr);
        kern_unmount(mnt);
        return;
    }
    path p = {mnt, d};
    record.file = dentry_open(&p, O_RDONLY, current_cred());
    dput(d);
    if (!KTEST_EXPECT(!IS_ERR(record.file))) {
        remove_proc_entry(NAME, nullptr);
        kern_unmount(mnt);
        return;
    }

    bool threads_ok = !IS_ERR(kthread_run(reader_thread, nullptr, "ktest-proc-read"));
    threads_ok = KTEST_EXPECT(threads_ok) &&
                 KTEST_EXPECT(wait_for_completion_timeout(&record.inside, GUARD) != 0);
    if (threads_ok)
        threads_ok = KTEST_EXPECT(!IS_ERR(kthread_run(remover_thread, nullptr, "ktest-proc-rm")));
    if (!threads_ok) {
        complete(&record.go);
        remove_proc_entry(NAME, nullptr);
    } else {
        // The remover has started to run the entry down once the count is negative.
        for (unsigned long t = 0; atomic_read(&de->in_use) >= 0 && t < GUARD; t++)
            msleep(4);
        KTEST_EXPECT(atomic_read(&de->in_use) < 0);
        KTEST_EXPECT(!record.removal_done);
        KTEST_EXPECT(record.releases == 0);
        complete(&record.go);
        KTEST_EXPECT(wait_for_completion_timeout(&record.read_done, GUARD) != 0);
        KTEST_EXPECT(wait_for_completion_timeout(&record.removed, GUARD) != 0);
        KTEST_EXPECT(record.read_result == 0);
        KTEST_EXPECT(record.removal_done);
        KTEST_EXPECT(record.releases == 1);
    }

    char c;
    s64 pos = 0;
    KTEST_EXPECT(kernel_read(record.file, &c, 1, &pos) == -EIO);
    KTEST_EXPECT(vfs_poll(record.file, nullptr) == 0x145);
    fput(record.file);
    flush_delayed_fput();
    KTEST_EXPECT(record.releases == 1);
    kern_unmount(mnt);
}

}  // namespace

extern const test_case proc_cases[] = {
    {"proc: removal waits for a read blocked in the owner and releases the open file",
     removal_waits_for_a_blocked_read},
};
extern const unsigned proc_case_count = ARRAY_SIZE(proc_cases);

}  // namespace varnu::ktest
