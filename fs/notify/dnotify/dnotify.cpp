// Directory notification through fcntl: each request is a registration of (descriptor table,
// open file) on a directory, listed on the directory's one mark of the dnotify group. A
// matching event signals the open file's owner with the registration's descriptor number;
// registrations without the multishot bit go after they fired.
//
// Registration lists change under the group's mark_mutex and the mark's lock; delivery walks
// them under the mark's lock only (inside the core's SRCU read side).
#include <varnu/bug.h>
#include <varnu/dnotify.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/fsnotify_core.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/panic.h>
#include <varnu/pid.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/sysctl.h>

namespace varnu {

int dir_notify_enable = 1;

namespace {

struct dnotify_struct {
    dnotify_struct* dn_next;  // the next registration on the same directory
    u32 dn_mask;              // converted event bits
    int dn_fd;
    filp* dn_filp;
    files_table* dn_owner;
};

struct dnotify_mark {
    fsnotify_mark fsn_mark;
    dnotify_struct* dn;       // under fsn_mark.lock
};

kmem_cache* dnotify_struct_cache;
kmem_cache* dnotify_mark_cache;
notify_group* dirn_group;

dnotify_mark* to_dn_mark(fsnotify_mark* m) { return container_of(m, &dnotify_mark::fsn_mark); }

// Under the mark's lock: the mark asks for the union of its registrations.
void dnotify_recalc(fsnotify_mark* fsn_mark)
{
    u32 new_mask = 0;
    for (dnotify_struct* dn = to_dn_mark(fsn_mark)->dn; dn; dn = dn->dn_next)
        new_mask |= dn->dn_mask & ~FSN_DN_MULTISHOT;
    if (fsn_mark->mask == new_mask)
        return;
    fsn_mark->mask = new_mask;
    notify_recalc_mask(fsn_mark->connector);
}

int dnotify_deliver(notify_group* group, inode* inode, u32 mask, const void* data, int data_kind,
                    const hashed_name* name, u32 cookie, notify_iter_info* iter_info)
{
    if (!S_ISDIR(inode->i_mode))
        return 0;
    if (WARN_ON(notify_iter_mount_mark(iter_info)))
        return 0;
    fsnotify_mark* inode_mark = notify_iter_inode_mark(iter_info);
    if (!inode_mark)
        return 0;
    dnotify_mark* dn_mark = to_dn_mark(inode_mark);
    u32 test = mask & ~FSN_ON_CHILD;

    spin_lock_guard g(&inode_mark->lock);
    dnotify_struct** prev = &dn_mark->dn;
    while (dnotify_struct* dn = *prev) {
        if (!(dn->dn_mask & test)) {
            prev = &dn->dn_next;
            continue;
        }
        send_sigio_to_owner(&dn->dn_filp->f_owner, dn->dn_fd, SIGIO_MESSAGE);
        if (dn->dn_mask & FSN_DN_MULTISHOT) {
            prev = &dn->dn_next;
        } else {
            *prev = dn->dn_next;
            kmem_cache_free(dnotify_struct_cache, dn);
            dnotify_recalc(inode_mark);
        }
    }
    return 0;
}

void dnotify_mark_release(fsnotify_mark* fsn_mark)
{
    dnotify_mark* dn_mark = to_dn_mark(fsn_mark);
    BUG_ON(dn_mark->dn);
    kmem_cache_free(dnotify_mark_cache, dn_mark);
}

const notify_group_ops dnotify_ops = {
    .handle_event = dnotify_deliver,
    .free_mark = dnotify_mark_release,
};

u32 convert_arg(unsigned long arg)
{
    u32 mask = FSN_ON_CHILD;
    if (arg & DIRN_MULTISHOT)
        mask |= FSN_DN_MULTISHOT;
    if (arg & DIRN_ACCESS)
        mask |= FSN_ACCESS;
    if (arg & DIRN_MODIFY)
        mask |= FSN_MODIFY;
    if (arg & DIRN_CREATE)
        mask |= FSN_CREATE | FSN_MOVED_TO;
    if (arg & DIRN_DELETE)
        mask |= FSN_DELETE | FSN_MOVED_FROM;
    if (arg & DIRN_RENAME)
        mask |= FSN_DN_RENAME;
    if (arg & DIRN_ATTRIB)
        mask |= FSN_ATTRIB;
    return mask;
}

// Under mark_mutex and the mark's lock: a registration of the same pair takes the new
// descriptor and gains the new bits; true when one was there.
bool attach_dn(dnotify_mark* dn_mark, dnotify_struct* dn)
{
    for (dnotify_struct* odn = dn_mark->dn; odn; odn = odn->dn_next) {
        if (odn->dn_owner == dn->dn_owner && odn->dn_filp == dn->dn_filp) {
            odn->dn_fd = dn->dn_fd;
            odn->dn_mask |= dn->dn_mask;
            return true;
        }
    }
    dn->dn_next = dn_mark->dn;
    dn_mark->dn = dn;
    return false;
}

sysctl_table dnotify_sysctls[] = {
    {
        .procname = "dir-notify-enable",
        .data = &dir_notify_enable,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {},
};

}  // namespace

void __dnotify_drop_owner(filp* file, files_table* owner)
{
    inode* ino = file->f_inode;
    if (!dirn_group)
        return;
    fsnotify_mark* fsn_mark = fsnotify_find_inode_mark(ino, dirn_group);
    if (!fsn_mark)
        return;
    dnotify_mark* dn_mark = to_dn_mark(fsn_mark);
    bool free_mark = false;
    {
        mutex_guard m(&dirn_group->mark_mutex);
        {
            spin_lock_guard g(&fsn_mark->lock);
            for (dnotify_struct** prev = &dn_mark->dn; *prev; prev = &(*prev)->dn_next) {
                dnotify_struct* dn = *prev;
                if (dn->dn_owner == owner && dn->dn_filp == file) {
                    *prev = dn->dn_next;
                    kmem_cache_free(dnotify_struct_cache, dn);
                    dnotify_recalc(fsn_mark);
                    break;
                }
            }
            free_mark = !dn_mark->dn;
        }
        if (free_mark)
            notify_mark_detach(fsn_mark);
    }
    if (free_mark)
        notify_mark_free(fsn_mark);
    fsnotify_put_mark(fsn_mark);
}

int dnotify_fcntl_set(int fd, filp* file, unsigned long arg)
{
    if (!READ_ONCE(dir_notify_enable))
        return -EINVAL;
    files_table* owner = current->files;
    if (!(arg & ~DIRN_MULTISHOT)) {
        dnotify_drop_owner(file, owner);
        return 0;
    }
    inode* ino = file->f_inode;
    if (!S_ISDIR(ino->i_mode))
        return -ENOTDIR;

    auto* dn = static_cast<dnotify_struct*>(kmem_cache_alloc(dnotify_struct_cache, GFP_KERNEL));
    if (!dn)
        return -ENOMEM;
    auto* new_mark = static_cast<dnotify_mark*>(kmem_cache_alloc(dnotify_mark_cache, GFP_KERNEL));
    if (!new_mark) {
        kmem_cache_free(dnotify_struct_cache, dn);
        return -ENOMEM;
    }
    u32 mask = convert_arg(arg);

    bool created = false;          // this request attached new_mark
    bool destroy_created = false;  // ... and must take it down again
    bool dn_used = false;
    fsnotify_mark* fsn_mark;
    {
        mutex_guard m(&dirn_group->mark_mutex);
        fsn_mark = fsnotify_find_inode_mark(ino, dirn_group);
        if (!fsn_mark) {
            fsn_mark = &new_mark->fsn_mark;
            fsnotify_init_mark(fsn_mark, dirn_group);
            new_mark->dn = nullptr;
            int err = fsnotify_attach_inode_mark(fsn_mark, ino, false);
            if (err) {
                // The failed attach dropped the list's reference; ours frees the record.
                fsnotify_put_mark(fsn_mark);
                kmem_cache_free(dnotify_struct_cache, dn);
                return err;
            }
            created = true;
        } else {
            kmem_cache_free(dnotify_mark_cache, new_mark);
        }
        dnotify_mark* dn_mark = to_dn_mark(fsn_mark);

        // A close of fd between the caller's lookup and here ran dnotify_drop_owner before
        // this registration existed: registering now would leave it behind.
        filp* now = fget(unsigned(fd));
        bool still_open = now == file;
        if (now)
            fput(now);
        if (!still_open) {
            if (created) {
                notify_mark_detach(fsn_mark);
                destroy_created = true;
            }
        } else {
            pid* tgid = get_task_pid(current, PIDTYPE_TGID);
            __f_setown(file, tgid, OWNER_PROCESS, 0);
            put_pid(tgid);
            dn->dn_mask = mask;
            dn->dn_fd = fd;
            dn->dn_filp = file;
            dn->dn_owner = owner;
            spin_lock_guard g(&fsn_mark->lock);
            dn_used = !attach_dn(dn_mark, dn);
            dnotify_recalc(fsn_mark);
        }
    }
    if (destroy_created)
        notify_mark_free(fsn_mark);
    if (!dn_used)
        kmem_cache_free(dnotify_struct_cache, dn);
    fsnotify_put_mark(fsn_mark);
    return 0;
}

void dirn_init()
{
    if (dirn_group)
        return;
    dnotify_struct_cache = kmem_cache_create("dnotify_struct", sizeof(dnotify_struct),
                                             alignof(dnotify_struct), SLAB_PANIC | SLAB_ACCOUNT, nullptr);
    dnotify_mark_cache = kmem_cache_create("dnotify_mark", sizeof(dnotify_mark),
                                           alignof(dnotify_mark), SLAB_PANIC | SLAB_ACCOUNT, nullptr);
    notify_group* group = fsnotify_alloc_group(&dnotify_ops);
    if (IS_ERR(group))
        panic("unable to allocate fsnotify group for dnotify\n");
    dirn_group = group;
    (void)register_sysctl("fs", dnotify_sysctls);
}

namespace {
int dirn_start()
{
    dirn_init();
    return 0;
}
}  // namespace
fs_initcall(dirn_start);

}  // namespace varnu
