// The "drop_caches" sysctl: lets the administrator drop clean page-cache pages and
// reclaimable slab objects.
//
// The page-cache half walks every live superblock's inode list and invalidates each inode's
// clean pages; pages that are dirty, under writeback, mapped or locked stay (the page cache's
// invalidation decides that). The walk drops the list lock around each invalidation, so it
// keeps a reference on the inode it last worked on and continues from it; that reference is
// dropped only after the next inode has been pinned, and never with the list lock held.
#include <varnu/inode.h>
#include <varnu/pagemap.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/shrinker.h>
#include <varnu/super.h>
#include <varnu/sysctl.h>
#include <varnu/vmstat.h>

#include "super_internal.h"

namespace varnu {

int sysctl_drop_caches;

namespace {

// Set once a value with bit 0x4 was written: no message from then on.
int drop_caches_quiet;

// The superblock's inode-list lock and each inode's own lock take no storage on this
// one-processor build: holding them is running with preemption off.
void inode_list_lock() { preempt_disable(); }
void inode_list_unlock() { preempt_enable(); }

}  // namespace

void drop_pagecache_sb(superblock* sb, void* unused)
{
    inode* toput = nullptr;
    inode_list_lock();
    for (inode* in : list_entries(&sb->s_inodes, &inode::i_sb_list)) {
        // An inode without pages is passed over, unless a reschedule is due: then it is the
        // next yield point, so that a long list of empty inodes does not hog the processor.
        if ((in->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) ||
            (in->i_mapping->nr_pages == 0 && !need_resched()))
            continue;
        inode_get_ref(in);
        inode_list_unlock();

        invalidate_mapping_pages(in->i_mapping, 0, ~0ul);
        if (toput)
            iput(toput);
        toput = in;

        cond_resched();
        inode_list_lock();
    }
    inode_list_unlock();
    if (toput)
        iput(toput);
}

int drop_caches_sysctl_handler(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                               s64* ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret)
        return ret;
    if (!write)
        return 0;
    if (sysctl_drop_caches & 1) {
        for_each_super(drop_pagecache_sb, nullptr);
        count_vm_event(DROP_PAGECACHE);
    }
    if (sysctl_drop_caches & 2) {
        drop_slab();
        count_vm_event(DROP_SLAB);
    }
    if (!drop_caches_quiet)
        pr_info("%s (%d): drop_caches: %d\n", current->comm, current->pid, sysctl_drop_caches);
    drop_caches_quiet |= sysctl_drop_caches & 4;
    return 0;
}

}  // namespace varnu
