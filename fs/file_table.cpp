// Open files: the filp record's allocation under the system-wide limit, its reference count
// and its final release.
//
// The final release may sleep (it calls the driver's release, drops dentries and mounts), so
// it never runs in the context that dropped the last reference: a user task runs it as task
// work on its way back to user space; interrupt context and kernel threads hand it to one
// delayed work item on the system workqueue. The record itself is freed only after an RCU
// grace period, because lock-free descriptor lookups may still look at it.
#include <varnu/bug.h>
#include <varnu/cdev.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/errseq.h>
#include <varnu/eventpoll.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/filelock.h>
#include <varnu/fs.h>
#include <varnu/fsnotify.h>
#include <varnu/inode.h>
#include <varnu/kstrtox.h>
#include <varnu/llist.h>
#include <varnu/mmzone.h>
#include <varnu/module.h>
#include <varnu/mount.h>
#include <varnu/pid.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <varnu/task_work.h>
#include <varnu/vmstat.h>
#include <varnu/workqueue.h>


namespace varnu {

namespace {
// file-max until start-up sizes it from memory.
constexpr unsigned long NR_FILE = 8192;
}  // namespace

files_stat_record files_stat = {0, 0, NR_FILE};

namespace {

kmem_cache* filp_cachep;

// Records counted against file-max; the per-processor counter of a multi-processor build is
// one value here.
s64 nr_files_live;
// The count at which "file-max limit reached" was last printed.
long old_max;

llist_anchor delayed_fput_list;
delayed_work_item delayed_fput_work;

unsigned file_access(const filp* f) { return f->f_mode & (FM_READ | FM_WRITE); }

static_assert(offsetof(filp, f_release) == 0);

void file_free_rcu(rcu_head* head)
{
    filp* f = reinterpret_cast<filp*>(head);
    put_cred(f->f_cred);
    kmem_cache_free(filp_cachep, f);
}

void file_free(filp* f)
{
    // Mode read again: the open path may have set FM_NOACCOUNT after allocation.
    if (!(f->f_mode & FM_NOACCOUNT))
        nr_files_live--;
    call_rcu(&f->f_release.rcu, file_free_rcu);
}

// The close notification: close after write, or close without write; a directory adds the
// directory flag.
void notify_close(filp* file)
{
    if (file->f_mode & FM_NONOTIFY)
        return;
    u32 mask = (file->f_mode & FM_WRITE) ? FSN_CLOSE_WRITE : FSN_CLOSE_NOWRITE;
    if (S_ISDIR(file->f_inode->i_mode))
        mask |= FSN_ISDIR;
    fsnotify_file_event(file, mask);
}

void release_filp(filp* file)
{
    if (!(file->f_mode & FM_OPENED)) {
        file_free(file);
        return;
    }
    dentry* dentry = file->f_path.dentry;
    mount_public* mnt = file->f_path.mnt;
    inode* inode = file->f_inode;

    notify_close(file);
    // Most files were never watched and never locked: no call for either.
    if (!list_empty(&file->f_ep_links))
        eventpoll_release_watched_file(file);
    if (smp_load_acquire(&inode->i_flctx))
        locks_drop_file(file);
    const file_operations* fop = file->f_op;
    if ((file->f_flags & OF_ASYNC) && fop && fop->fasync)
        (void)fop->fasync(-1, file, 0);
    if (fop && fop->release)
        (void)fop->release(inode, file);
    if (S_ISCHR(inode->i_mode) && inode->i_cdev && !(file->f_mode & FM_PATH))
        cdev_put(inode->i_cdev);
    if (fop)
        module_put(fop->owner);
    if (file->f_owner.pid)
        put_pid(file->f_owner.pid);
    if (file_access(file) == FM_READ) {
        BUG_ON(atomic_read(&inode->i_readcount) == 0);
        atomic_dec(&inode->i_readcount);
    }
    if (file->f_mode & FM_WRITER) {
        atomic_dec(&inode->i_writecount);
        mount_put_write_count(mnt);
    }
    dput(dentry);
    if (file->f_mode & FM_NEED_UNMOUNT)
        dissolve_detached_mount(mnt);
    mntput(mnt);
    file_free(file);
}

void delayed_fput_run(work_item*)
{
    llist_link* node = llist_take_all(&delayed_fput_list);
    // Pushed at the head: turn the list round so that files go in the order they were put.
    node = llist_reverse_order(node);
    while (node) {
        llist_link* next = node->next;
        // f_release is the record's first member.
        release_filp(reinterpret_cast<filp*>(node));
        node = next;
    }
}

void release_filp_task_work(task_work_item* work)
{
    release_filp(reinterpret_cast<filp*>(work));
}

// The file-max check: below the limit, or privileged, or a count that has gone negative.
bool filp_allowed_over_limit()
{
    if (u32(nr_files_live) < files_stat.max_files)
        return true;
    if (capable(CAP_SYS_ADMIN))
        return true;
    // A count gone negative is taken as none at all.
    if (nr_files_live < 0)
        return true;
    return u64(nr_files_live) < files_stat.max_files;
}

}  // namespace

void files_init()
{
    filp_cachep = kmem_cache_create("filp", sizeof(filp), alignof(filp),
                                    SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
    nr_files_live = 0;
    llist_init(&delayed_fput_list);
    INIT_DELAYED_WORK(&delayed_fput_work, delayed_fput_run);
}

void files_maxfiles_init()
{
    unsigned long total = totalram_pages();
    unsigned long free = global_free_pages();
    unsigned long used = total > free ? total - free : 0;
    unsigned long reserve = used * 3 / 2;
    if (total && reserve > total - 1)
        reserve = total - 1;
    unsigned long n = (total - reserve) * (PAGE_SIZE / 1024) / 10;
    files_stat.max_files = n > NR_FILE ? n : NR_FILE;
}

unsigned long get_max_files()
{
    return files_stat.max_files;
}

s64 get_nr_files()
{
    return nr_files_live;
}

filp* alloc_filp_record(unsigned flags, const cred* cred)
{
    auto f = static_cast<filp*>(kmem_cache_zalloc(filp_cachep, GFP_KERNEL));
    if (!f)
        return ERR_PTR<filp>(-ENOMEM);
    f->f_cred = get_cred(cred);
    atomic_set(&f->f_count, 1);
    __mutex_init(&f->f_pos_lock, "&f->f_pos_lock", nullptr);
    spin_lock_init(&f->f_lock);
    spin_lock_init(&f->f_owner.owner_lock);
    f->f_flags = flags;
    f->f_mode = open_flags_to_mode(flags);
    list_init(&f->f_ep_links);
    list_init(&f->f_tfile_llink);
    return f;
}

filp* alloc_filp(unsigned flags, const cred* cred)
{
    if (!filp_allowed_over_limit()) {
        // Once per new high-water mark, not once per failure.
        long count = long(s32(nr_files_live));
        if (count > old_max) {
            pr_info("VFS: file-max limit %lu reached\n", get_max_files());
            old_max = count;
        }
        return ERR_PTR<filp>(-ENFILE);
    }
    filp* f = alloc_filp_record(flags, cred);
    if (!IS_ERR(f))
        nr_files_live++;
    return f;
}

filp* alloc_filp_noaccount(unsigned flags, const cred* cred)
{
    filp* f = alloc_filp_record(flags, cred);
    if (!IS_ERR(f))
        f->f_mode |= FM_NOACCOUNT;
    return f;
}

void file_set_can_io(filp* file)
{
    const file_operations* fop = file->f_op;
    if ((file->f_mode & FM_READ) && fop && (fop->read || fop->read_iter))
        file->f_mode |= FM_CAN_READ;
    if ((file->f_mode & FM_WRITE) && fop && (fop->write || fop->write_iter))
        file->f_mode |= FM_CAN_WRITE;
}

filp* alloc_file_for_path(const path* p, unsigned flags, const file_operations* fop)
{
    filp* file = alloc_filp(flags, current_cred());
    if (IS_ERR(file))
        return file;
    file->f_path = *p;
    file->f_inode = p->dentry->d_inode;
    file->f_mapping = file->f_inode->i_mapping;
    file->f_wb_err = errseq_sample(&file->f_mapping->wb_err);
    file->f_op = fop;
    file_set_can_io(file);
    file->f_mode |= FM_OPENED;
    if (file_access(file) == FM_READ)
        atomic_inc(&file->f_inode->i_readcount);
    return file;
}

filp* alloc_file_pseudo(inode* inode, mount_public* mnt, const char* name, unsigned flags,
                        const file_operations* fops)
{
    static const dentry_operations anon_ops = {
        .make_name = simple_dentry_name,
    };
    hashed_name this_name = {};
    this_name.name = name;
    this_name.len = u32(strlen(name));
    dentry* d = alloc_pseudo_dentry(mnt->mnt_sb, &this_name);
    if (!d)
        return ERR_PTR<filp>(-ENOMEM);
    if (!mnt->mnt_sb->s_d_op)
        d_set_d_op(d, &anon_ops);
    path p = {mntget(mnt), d};
    d_instantiate(d, inode);
    filp* file = alloc_file_for_path(&p, flags, fops);
    if (IS_ERR(file)) {
        // The path's put drops the dentry and with it an inode reference the caller keeps.
        ihold(inode);
        path_put(&p);
    }
    return file;
}

filp* clone_open_file(filp* base, unsigned flags, const file_operations* fops)
{
    filp* f = alloc_file_for_path(&base->f_path, flags, fops);
    if (!IS_ERR(f)) {
        path_get(&f->f_path);
        f->f_mapping = base->f_mapping;
    }
    return f;
}

filp* get_file(filp* f)
{
    atomic_inc(&f->f_count);
    return f;
}

bool get_file_rcu(filp* f)
{
    return atomic_inc_not_zero(&f->f_count);
}

void put_file_refs(filp* file, unsigned refs)
{
    if (!atomic_sub_and_test(int(refs), &file->f_count))
        return;
    task_struct* task = current;
    if (!in_interrupt() && !in_nmi() && !(task->flags & PF_KTHREAD)) {
        init_task_work(&file->f_release.work, release_filp_task_work);
        if (!task_work_push(task, &file->f_release.work, true))
            return;
        // Past its last task-work run (exiting): the workqueue releases it.
    }
    if (llist_push(&file->f_release.list_link, &delayed_fput_list))
        schedule_delayed_work(&delayed_fput_work, 1);
}

void fput(filp* file)
{
    put_file_refs(file, 1);
}

void fput_sync(filp* file)
{
    if (!atomic_dec_and_test(&file->f_count))
        return;
    if (!(current->flags & PF_KTHREAD))
        BUG();
    release_filp(file);
}

void flush_delayed_fput()
{
    delayed_fput_run(nullptr);
    // Nothing is left for a run already queued.
    flush_delayed_work(&delayed_fput_work);
}

// ---- the /proc/sys/fs values ----

namespace {

const unsigned long file_max_min = 0;
const unsigned long file_max_max = 0x7fffffff;
const int nr_open_min = NR_OPEN_MIN;
const int nr_open_max = NR_OPEN_MAX;

// Unsigned long values: read as decimal numbers separated by tabs with a newline after the
// last (nothing at a non-zero position); a write takes one number within *extra1..*extra2
// and stores nothing unless it parsed and passed.
int proc_ulong_values(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                      s64* ppos)
{
    auto data = static_cast<unsigned long*>(table->data);
    size_t count = size_t(table->maxlen) / sizeof(unsigned long);
    if (!*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    if (!write) {
        char out[3 * 24];
        size_t done = 0;
        for (size_t k = 0; k < count && k < 3; k++)
            done += size_t(snprintf(out + done, sizeof(out) - done, k ? "\t%lu" : "%lu", data[k]));
        out[done++] = '\n';
        size_t n = done < *lenp ? done : *lenp;
        if (user_copy_out(buffer, out, n))
            return -EFAULT;
        *lenp = n;
        *ppos += s64(n);
        return 0;
    }
    unsigned long v;
    int err = kstrtoul_from_user(static_cast<const char __user*>(buffer), *lenp, 0, &v);
    if (err)
        return err;
    auto min = static_cast<const unsigned long*>(table->extra1);
    auto max = static_cast<const unsigned long*>(table->extra2);
    if ((min && v < *min) || (max && v > *max))
        return -EINVAL;
    data[0] = v;
    *ppos += s64(*lenp);
    return 0;
}

// "file-nr": the live count (its low 32 bits), 0 and file-max.
int proc_nr_files(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                  s64* ppos)
{
    files_stat.nr_files = u32(nr_files_live);
    return proc_ulong_values(table, write, buffer, lenp, ppos);
}

}  // namespace

sysctl_table fs_stat_sysctls[] = {
    {.procname = "file-nr",
     .data = &files_stat,
     .maxlen = sizeof(files_stat),
     .mode = 0444,
     .proc_handler = proc_nr_files},
    {.procname = "file-max",
     .data = &files_stat.max_files,
     .maxlen = sizeof(files_stat.max_files),
     .mode = 0644,
     .proc_handler = proc_ulong_values,
     .extra1 = const_cast<unsigned long*>(&file_max_min),
     .extra2 = const_cast<unsigned long*>(&file_max_max)},
    {.procname = "nr_open",
     .data = &sysctl_nr_open,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_minmax,
     .extra1 = const_cast<int*>(&nr_open_min),
     .extra2 = const_cast<int*>(&nr_open_max)},
    {},
};

}  // namespace varnu
