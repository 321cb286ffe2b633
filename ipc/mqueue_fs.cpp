// The "mqueue" file system: one instance per IPC namespace (mounted internally when the
// namespace is made, and mountable by users), its queue inodes with their accounting, and the
// calls that name queues, mq_open and mq_unlink. The queue calls on descriptors are
// mqueue.cpp's.
#include <stddef.h>

#include <net/af_netlink.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/mqueue.h>
#include <uapi/varnu/resource.h>
#include <uapi/varnu/signal.h>
#include <uapi/varnu/stat.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/fs_context.h>
#include <varnu/hrtimer.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/ipc.h>
#include <varnu/ipc_namespace.h>
#include <varnu/kernel.h>
#include <varnu/libfs.h>
#include <varnu/list.h>
#include <varnu/mnt_namespace.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/pid.h>
#include <varnu/poll.h>
#include <varnu/posix-timers.h>
#include <varnu/printk.h>
#include <varnu/rbtree.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/sched_states.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/task_fs_info.h>
#include <varnu/time.h>
#include <varnu/time64.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>
#include <varnu/user_record.h>
#include <varnu/wait.h>

#include "mqueue.h"
#include "util.h"

namespace varnu {

// Makes, finds, opens and removes message queues that live as files in one flat directory per IPC
// namespace. sys_mq_open looks a name up under the namespace's internal mount; mq_create_queue
// charges the namespace's queue count and mq_inode_create the user's bytes, and mq_inode_evict
// gives both back when the inode's last reference goes. mq_lock guards both counters and a
// superblock's s_fs_info, a plain pointer to its namespace, so a reader takes its own reference
// before unlocking. The inode cache must exist before the first mount, whose root directory is
// allocated from it.
constinit spinlock mq_lock = __SPIN_LOCK_UNLOCKED(mq_lock);

namespace {

// Ceilings that even a caller with CAP_SYS_RESOURCE cannot pass; others are held to the
// namespace's mq_msg_max and mq_msgsize_max.
constexpr int HARD_MSGMAX = 65536;
constexpr int HARD_MSGSIZEMAX = 16777216;
// Nominal sizes: a queue's i_size is 80, and the directory starts at 2 * 20 = 40 and stands at 60
// with one queue in it.
constexpr s64 FILENT_SIZE = 80;
constexpr s64 DIRENT_SIZE = 20;
// Bytes charged per message and per priority leaf, whatever the records measure here.
constexpr u64 MQ_MSG_OVERHEAD = 24;
constexpr u64 MQ_LEAF_OVERHEAD = 24;

// Carries a counted reference to the namespace from mq_init_fs_context to mq_free_fc;
// mq_mount_for_ns swaps it for another before the tree is built.
struct mq_mount_context {
    ipc_namespace* ns;
};

}  // namespace


namespace {

kmem_cache* mq_inode_cache;

// The caller holds mq_lock and may use the result past the unlock only after taking a reference.
ipc_namespace* mq_ns_of_sb_locked(superblock* sb) { return static_cast<ipc_namespace*>(sb->s_fs_info); }

// The namespace of an instance, referenced, or none once the namespace has gone.
ipc_namespace* mq_ns_of_sb(superblock* sb)
{
    spin_lock(&mq_lock);
    ipc_namespace* ns = mq_ns_of_sb_locked(sb);
    if (ns)
        ipc_ns_get(ns);
    spin_unlock(&mq_lock);
    return ns;
}

// Charges the worst case up front: a full queue with each message at its own priority. With maxmsg
// 10 and msgsize 8192, and at least 10 priorities, that is 240 + 240 + 81920 = 82400 bytes.
// Eviction computes the figure again from info->attr, so maxmsg and msgsize must not change while
// the queue lives, or the refund would differ from the charge.
u64 mq_queue_cost(const mq_attr_record& attr)
{
    u64 maxmsg = u64(attr.maxmsg);
    u64 leaves = maxmsg < MQ_PRIORITY_LIMIT ? maxmsg : MQ_PRIORITY_LIMIT;
    return MQ_MSG_OVERHEAD * maxmsg + MQ_LEAF_OVERHEAD * leaves + maxmsg * u64(attr.msgsize);
}

}  // namespace

// ---- inodes ----

namespace {

// The fields around the embedded inode hold whatever the object held before. mq_inode_create fills
// them in for a queue; for a directory they stay as they are.
inode* mq_alloc_inode(superblock* sb)
{
    auto* info = static_cast<mq_queue_info*>(kmem_cache_alloc(mq_inode_cache, GFP_KERNEL));
    return info ? &info->vfs_inode : nullptr;
}

void mq_free_inode(inode* in) { kmem_cache_free(mq_inode_cache, MQ_I(in)); }

// The slab constructor runs when the cache sets up an object's memory, not on each allocation, so
// only state that survives a free and a reuse belongs here.
void mq_inode_once(void* obj)
{
    auto* info = static_cast<mq_queue_info*>(obj);
    inode_init_once(&info->vfs_inode);
}

}  // namespace

// Runs once the last reference has gone, which for an unlinked queue can be long after
// mq_dir_unlink, because open descriptors hold the inode. It also cleans up a queue that
// mq_inode_create gave up on, which is why the lock and the tree are set up there before the first
// check that can fail.
void mq_inode_evict(inode* in)
{
    clear_inode(in);
    // A directory's mq_queue_info was not filled in, so nothing past this point may read it.
    if (S_ISDIR(in->i_mode))
        return;
    ipc_namespace* ns = mq_ns_of_sb(in->i_sb);
    mq_queue_info* info = MQ_I(in);
    list_head drained;
    list_init(&drained);
    // Messages move to a private list under the lock and are freed after it, which keeps the
    // spinlock's hold short.
    spin_lock(&info->lock);
    while (ipc_message* msg = mq_take_message(info))
        list_push_back(&msg->link, &drained);
    kfree(info->spare_leaf);
    info->spare_leaf = nullptr;
    spin_unlock(&info->lock);
    for (ipc_message* msg : list_entries_safe(&drained, &ipc_message::link))
        ipc_message_free(msg);
    // Set only once the bytes were charged. A queue that failed before that is skipped here, and
    // mq_create_queue takes its count back itself, so the count is not lowered twice.
    if (info->user) {
        u64 cost = mq_queue_cost(info->attr);
        spin_lock(&mq_lock);
        info->user->mq_bytes -= (unsigned long)cost;
        // With the namespace gone there is no count left to lower, but the user's bytes are still
        // returned.
        if (ns)
            ns->mq_queues_count--;
        spin_unlock(&mq_lock);
        user_record_put(info->user);
        info->user = nullptr;
    }
    if (ns)
        ipc_ns_put(ns);
}

namespace {

// generic_delete_inode drops an inode with its last reference instead of caching it, so messages
// and charges do not linger.
const super_operations mq_super_ops = {
    .alloc_inode = mq_alloc_inode,
    .free_inode = mq_free_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = mq_inode_evict,
    .statfs = simple_statfs,
};

int mq_dir_create(inode* dir, dentry* d, u16 mode, bool excl);
int mq_dir_unlink(inode* dir, dentry* d);

const inode_operations mq_dir_inode_ops = {
    .lookup = simple_lookup,
    .create = mq_dir_create,
    .unlink = mq_dir_unlink,
};

}  // namespace

// Builds a queue for a regular mode and the root for a directory mode; ns is used for a queue
// alone. On success the queue's bytes are charged and info->user holds a reference to the payer.
// On failure the inode is already released and an error pointer comes back.
inode* mq_inode_create(superblock* sb, ipc_namespace* ns, u16 mode, const mq_attr_record* attr)
{
    inode* in = new_inode(sb);
    if (!in)
        return ERR_PTR<inode>(-ENOMEM);
    in->i_ino = get_next_ino();
    in->i_mode = mode;
    in->i_uid = current_fsuid();
    in->i_gid = current_fsgid();
    in->i_mtime = in->i_ctime = in->i_atime = current_time(in);

    if (S_ISREG(mode)) {
        mq_queue_info* info = MQ_I(in);
        in->i_fop = &mq_queue_file_ops;
        in->i_size = FILENT_SIZE;
        spin_lock_init(&info->lock);
        init_waitqueue_head(&info->wait_q);
        list_init(&info->waiters[MQ_SEND]);
        list_init(&info->waiters[MQ_RECV]);
        info->tree = rb_root{};
        info->rightmost = nullptr;
        info->spare_leaf = nullptr;
        info->notify_owner = nullptr;
        info->notify_user_ns = nullptr;
        info->notify_sock = nullptr;
        info->notify_cookie = nullptr;
        memset(&info->notification, 0, sizeof(info->notification));
        info->qsize = 0;
        info->user = nullptr;
        memset(&info->attr, 0, sizeof(info->attr));
        // Defaults are capped by the limits: with mq_msg_default 10 and mq_msg_max lowered to 5, a
        // queue without attributes gets 5 messages.
        info->attr.maxmsg = int(ns->mq_msg_max < ns->mq_msg_default ? ns->mq_msg_max : ns->mq_msg_default);
        info->attr.msgsize = int(ns->mq_msgsize_max < ns->mq_msgsize_default ? ns->mq_msgsize_max
                                                                              : ns->mq_msgsize_default);
        if (attr) {
            info->attr.maxmsg = attr->maxmsg;
            info->attr.msgsize = attr->msgsize;
        }
        long err = -EINVAL;
        // The values are signed and may come from the user, so this test has to precede the
        // unsigned comparisons and products below.
        if (info->attr.maxmsg <= 0 || info->attr.msgsize <= 0)
            goto fail;
        if (capable(CAP_SYS_RESOURCE)) {
            if (info->attr.maxmsg > HARD_MSGMAX || info->attr.msgsize > HARD_MSGSIZEMAX)
                goto fail;
        } else if (unsigned(info->attr.maxmsg) > ns->mq_msg_max || unsigned(info->attr.msgsize) > ns->mq_msgsize_max) {
            goto fail;
        }
        err = -EOVERFLOW;
        // 256 messages of 16777216 bytes make 4294967296, one more than 32 bits can express, and
        // fail. 255 of them make 4278190080, and with at most 12240 bytes of overhead they also
        // pass the test on the cost.
        if (u64(info->attr.maxmsg) * u64(info->attr.msgsize) > 0xffffffffull)
            goto fail;
        {
            u64 cost = mq_queue_cost(info->attr);
            if (cost > 0xffffffffull)
                goto fail;
            user_record* user = current_cred()->user;
            u64 limit = READ_ONCE(current->signal->rlim[RLIMIT_MSGQUEUE].rlim_cur);
            spin_lock(&mq_lock);
            // The first half catches a sum that wraps and would look small. Check and charge share
            // one hold of mq_lock, so two creators cannot both take the last free bytes.
            if (u64(user->mq_bytes) + cost < u64(user->mq_bytes) || u64(user->mq_bytes) + cost > limit) {
                spin_unlock(&mq_lock);
                err = -EMFILE;
                goto fail;
            }
            user->mq_bytes += (unsigned long)cost;
            info->user = user_record_ref(user);
            spin_unlock(&mq_lock);
        }
        return in;
    fail:
        iput(in);
        return ERR_PTR<inode>(err);
    }
    if (S_ISDIR(mode)) {
        inc_nlink(in);
        in->i_size = 2 * DIRENT_SIZE;
        in->i_op = &mq_dir_inode_ops;
        in->i_fop = &simple_dir_operations;
    }
    return in;
}

// Serves as the callback of vfs_mkobj for mq_open and as the body of mq_dir_create; a null arg
// selects the namespace's defaults.
int mq_create_queue(dentry* d, u16 mode, void* arg)
{
    auto* attr = static_cast<const mq_attr_record*>(arg);
    inode* dir = d->d_parent->d_inode;
    spin_lock(&mq_lock);
    ipc_namespace* ns = mq_ns_of_sb_locked(dir->i_sb);
    if (!ns) {
        spin_unlock(&mq_lock);
        return -EACCES;
    }
    if (ns->mq_queues_count >= ns->mq_queues_max && !capable(CAP_SYS_RESOURCE)) {
        spin_unlock(&mq_lock);
        return -ENOSPC;
    }
    // The place is reserved before the lock is dropped, since making the inode may sleep;
    // otherwise two creators could both pass the check and exceed mq_queues_max. The extra
    // reference keeps ns alive meanwhile.
    ns->mq_queues_count++;
    ipc_ns_get(ns);
    spin_unlock(&mq_lock);

    inode* in = mq_inode_create(dir->i_sb, ns, mode, attr);
    if (IS_ERR(in)) {
        spin_lock(&mq_lock);
        ns->mq_queues_count--;
        spin_unlock(&mq_lock);
        ipc_ns_put(ns);
        return int(PTR_ERR(in));
    }
    ipc_ns_put(ns);
    dir->i_size += DIRENT_SIZE;
    dir->i_ctime = dir->i_mtime = dir->i_atime = current_time(dir);
    d_instantiate(d, in);
    // The queue stays until it is unlinked.
    dget(d);
    return 0;
}

namespace {

int mq_dir_create(inode* dir, dentry* d, u16 mode, bool excl) { return mq_create_queue(d, mode, nullptr); }

// Undoes the directory's side of mq_create_queue: its 20 bytes, the link, and with dput the
// reference that kept the name in place. The count and the user's bytes stay charged until the
// inode is evicted.
int mq_dir_unlink(inode* dir, dentry* d)
{
    inode* in = d->d_inode;
    dir->i_ctime = dir->i_mtime = dir->i_atime = current_time(dir);
    dir->i_size -= DIRENT_SIZE;
    drop_nlink(in);
    dput(d);
    return 0;
}

}  // namespace

// ---- names ----

namespace {

mount_public* mq_caller_mount() { return current_ipc_ns()->mq_mnt; }

// ro is the result of mnt_want_write and matters only when a queue has to be made, so an existing
// one can be opened on a read-only mount. The permission check is reached only for an existing
// queue, whose attributes are left as they are.
int mq_prepare_open(dentry* d, int oflag, int ro, u16 mode, const mq_attr_record* attr)
{
    if (!d->d_inode) {
        if (!(oflag & O_CREAT))
            return -ENOENT;
        if (ro)
            return ro;
        return vfs_mkobj(d, u16(mode & ~current_umask()), mq_create_queue, const_cast<mq_attr_record*>(attr));
    }
    if ((oflag & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))
        return -EEXIST;
    // Refusing access mode 3 also keeps the index below within the table's three entries.
    if ((oflag & O_ACCMODE) == O_ACCMODE)
        return -EINVAL;
    static const int acc[3] = {int(PERM_READ), int(PERM_WRITE), int(PERM_READ | PERM_WRITE)};
    return inode_permission(d->d_inode, acc[oflag & O_ACCMODE]);
}

}  // namespace

// Returns the descriptor or a negative error. The number is reserved first and gets its file last,
// so a failure only has to give the number back.
long sys_mq_open(const char __user* uname, int oflag, u16 mode, const mq_attr_record __user* uattr)
{
    mq_attr_record attr;
    if (uattr && user_copy_in(&attr, uattr, sizeof(attr)))
        return -EFAULT;
    filename* name = getname_user(uname);
    if (IS_ERR(name))
        return PTR_ERR(name);
    mount_public* mnt = mq_caller_mount();
    dentry* root = mnt->mnt_root;
    long fd = get_unused_fd_flags(O_CLOEXEC);
    if (fd < 0)
        goto out_putname;
    {
        int ro = mnt_want_write(mnt);
        // One hold of the directory's lock covers lookup, creation and open, so the name cannot be
        // made or removed in between.
        inode_lock(root->d_inode);
        dentry* d = lookup_one_len(name->name, root, int(strlen(name->name)));
        long error;
        if (IS_ERR(d)) {
            error = PTR_ERR(d);
        } else {
            // Takes over the lookup's dentry reference and adds one on the mount. path_put drops
            // both on success too, since the open file has its own.
            path p = {mntget(mnt), d};
            error = mq_prepare_open(d, oflag, ro, mode, uattr ? &attr : nullptr);
            if (!error) {
                filp* file = dentry_open(&p, oflag, current_cred());
                if (IS_ERR(file))
                    error = PTR_ERR(file);
                else
                    fd_install(unsigned(fd), file);
            }
            path_put(&p);
        }
        if (error) {
            put_unused_fd(unsigned(fd));
            fd = error;
        }
        inode_unlock(root->d_inode);
        if (!ro)
            mnt_drop_write(mnt);
    }
out_putname:
    put_filename(name);
    return fd;
}

long sys_mq_unlink(const char __user* uname)
{
    filename* name = getname_user(uname);
    if (IS_ERR(name))
        return PTR_ERR(name);
    mount_public* mnt = mq_caller_mount();
    long err = mnt_want_write(mnt);
    if (err) {
        put_filename(name);
        return err;
    }
    dentry* root = mnt->mnt_root;
    inode_lock(root->d_inode);
    dentry* d = lookup_one_len(name->name, root, int(strlen(name->name)));
    inode* in = nullptr;
    if (IS_ERR(d)) {
        err = PTR_ERR(d);
    } else {
        if (!d->d_inode) {
            err = -ENOENT;
        } else {
            in = d->d_inode;
            // Keeps the inode past vfs_unlink, so that an eviction, which may free many messages,
            // happens at the iput after the directory's lock is released.
            ihold(in);
            err = vfs_unlink(root->d_inode, d, nullptr);
        }
        dput(d);
    }
    inode_unlock(root->d_inode);
    if (in)
        iput(in);
    mnt_drop_write(mnt);
    put_filename(name);
    return err;
}

// ---- the file system ----

namespace {

int mq_fill_super(superblock* sb, fs_context* fc)
{
    // The key put the namespace in s_fs_info; the namespace clears it when it goes.
    ipc_namespace* ns = static_cast<ipc_namespace*>(sb->s_fs_info);
    sb->s_iflags |= SB_I_NOEXEC | SB_I_NODEV;
    sb->s_blocksize = 4096;
    sb->s_blocksize_bits = 12;
    sb->s_magic = MQUEUE_MAGIC;
    sb->s_op = &mq_super_ops;
    inode* root = mq_inode_create(sb, ns, u16(S_IFDIR | S_ISVTX | 0777), nullptr);
    if (IS_ERR(root))
        return int(PTR_ERR(root));
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

// The namespace is the key, so mounts of the same namespace share one superblock and show the same
// queues.
int mq_get_tree(fs_context* fc)
{
    auto* ctx = static_cast<mq_mount_context*>(fc->fs_private);
    return get_tree_keyed(fc, mq_fill_super, ctx->ns);
}

void mq_free_fc(fs_context* fc)
{
    auto* ctx = static_cast<mq_mount_context*>(fc->fs_private);
    if (!ctx)
        return;
    if (ctx->ns)
        ipc_ns_put(ctx->ns);
    kfree(ctx);
    fc->fs_private = nullptr;
}

const fs_context_ops mq_fs_context_ops = {
    .release = mq_free_fc,
    .build_tree = mq_get_tree,
};

// A user's mount shows the queues of the caller's IPC namespace, and the context takes on the user
// namespace that owns it, not the one the mounter happens to be in.
int mq_init_fs_context(fs_context* fc)
{
    auto* ctx = static_cast<mq_mount_context*>(kzalloc(sizeof(mq_mount_context), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    ctx->ns = ipc_ns_get(current_ipc_ns());
    put_user_ns(fc->user_ns);
    fc->user_ns = get_user_ns(ctx->ns->user_ns);
    fc->fs_private = ctx;
    fc->ops = &mq_fs_context_ops;
    return 0;
}

// kill_litter_super drops the dentry references that mq_create_queue keeps on queues still linked,
// which would otherwise pin them at unmount.
fs_type mqueue_fs_type = {
    .name = "mqueue",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = mq_init_fs_context,
    .parameters = nullptr,
    .legacy_mount = nullptr,
    .kill_sb = kill_litter_super,
};

}  // namespace

// fs_context_for_mount runs mq_init_fs_context, which picks the caller's namespaces, so both
// references are exchanged before fc_mount builds the tree. put_fs_context then drops the
// context's reference to ns, whether or not the mount succeeded.
mount_public* mq_mount_for_ns(ipc_namespace* ns)
{
    fs_context* fc = fs_context_for_mount(&mqueue_fs_type, SB_KERNMOUNT);
    if (IS_ERR(fc))
        return ERR_PTR<mount_public>(PTR_ERR(fc));
    // The instance of the namespace being made, owned by that namespace's owner.
    auto* ctx = static_cast<mq_mount_context*>(fc->fs_private);
    ipc_ns_put(ctx->ns);
    ctx->ns = ipc_ns_get(ns);
    put_user_ns(fc->user_ns);
    fc->user_ns = get_user_ns(ns->user_ns);
    mount_public* mnt = fc_mount(fc);
    put_fs_context(fc);
    return mnt;
}

int mq_ns_init(ipc_namespace* ns)
{
    ns->mq_queues_count = 0;
    ns->mq_queues_max = 256;
    ns->mq_msg_max = 10;
    ns->mq_msgsize_max = 8192;
    ns->mq_msg_default = 10;
    ns->mq_msgsize_default = 8192;
    mount_public* mnt = mq_mount_for_ns(ns);
    if (IS_ERR(mnt))
        return int(PTR_ERR(mnt));
    ns->mq_mnt = mnt;
    return 0;
}

// From here on mq_ns_of_sb returns none and mq_create_queue fails with -EACCES on mounts that
// outlive the namespace. Readers look at s_fs_info under mq_lock, but no lock is taken here, so
// holding it is up to the caller.
void mq_ns_clear(ipc_namespace* ns)
{
    if (ns->mq_mnt)
        ns->mq_mnt->mnt_sb->s_fs_info = nullptr;
}

// Leaves mq_mnt null, so a second call does nothing.
void mq_ns_unmount(ipc_namespace* ns)
{
    if (ns->mq_mnt)
        kern_unmount(ns->mq_mnt);
    ns->mq_mnt = nullptr;
}

namespace {

int mq_init()
{
    mq_inode_cache = kmem_cache_create("mqueue_inode_cache", sizeof(mq_queue_info), 0,
                                       SLAB_HWCACHE_ALIGN | SLAB_ACCOUNT, mq_inode_once);
    if (!mq_inode_cache)
        return -ENOMEM;
    mq_sysctl_register();
    int err = register_filesystem(&mqueue_fs_type);
    if (err)
        goto out_cache;
    err = mq_ns_init(&ipc_ns_initial);
    if (err)
        goto out_fs;
    return 0;
out_fs:
    (void)unregister_filesystem(&mqueue_fs_type);
out_cache:
    kmem_cache_destroy(mq_inode_cache);
    mq_inode_cache = nullptr;
    return err;
}
device_initcall(mq_init);

}  // namespace

}  // namespace varnu
