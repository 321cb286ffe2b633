// Direct I/O for file systems that map their files through a get_block callback, and the
// two pieces the extent service's direct I/O shares with it.
#include <varnu/direct-io.h>

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/errseq.h>
#include <varnu/export.h>
#include <varnu/file.h>
#include <varnu/jiffies.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/sched.h>
#include <varnu/super.h>
#include <varnu/workqueue.h>

namespace varnu {

int sb_dio_workqueue_init(superblock* sb)
{
    workqueue* wq = alloc_workqueue("dio/%s", WQ_MEM_RECLAIM, 0, sb->s_id);
    if (!wq)
        return -ENOMEM;
    // Two first requests may race here: exactly one workqueue stays.
    workqueue* none = nullptr;
    if (!__atomic_compare_exchange_n(&sb->s_dio_done_wq, &none, wq, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST))
        destroy_workqueue(wq);
    return 0;
}
EXPORT_SYMBOL_GPL(sb_dio_workqueue_init);

void dio_warn_stale_pagecache(filp* file)
{
    static ratelimit_state rs = ratelimit_state_of(86400 * int(HZ), 10);
    (void)errseq_set(&file->f_mapping->wb_err, -EIO);
    if (!__ratelimit(&rs))
        return;
    char buf[128];
    char* path = file_path(file, buf, sizeof(buf));
    if (IS_ERR_OR_NULL(path))
        path = const_cast<char*>("(unknown)");
    printk(KERN_CRIT "Page cache invalidation failure on direct I/O.  Possible data corruption due to collision with buffered I/O!\n");
    printk(KERN_CRIT "File: %s PID: %d Comm: %.20s\n", path, current->pid, current->comm);
}
EXPORT_SYMBOL(dio_warn_stale_pagecache);

}  // namespace varnu
