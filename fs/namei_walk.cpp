// The path walk: from a name to a (mount, dentry) pair, or to the parent of its last component.
//
// Every walk is first tried lock-free: it takes no references and trusts a position only
// together with the change sequences sampled on the way (the dentries', the mount tree's, the
// task's root and working directory). When a check fails, or something has to sleep, the walk
// legitimizes what it sampled (takes the references it would have held) and goes on in
// reference mode; when even that fails the attempt is repeated from the start in reference
// mode. A stale answer from a file system gives one last attempt that revalidates everything.
//
// Reference-mode conventions: the walk holds its position, every link on its stack, and its
// root when WALK_ROOT_HELD is set. A path found in a step holds its own dentry reference and a
// mount reference only when its mount differs from the position's.
#include <varnu/namei.h>

#include <varnu/bug.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/fs_struct.h>
#include <varnu/inode.h>
#include <varnu/mount.h>
#include <varnu/preempt.h>
#include <varnu/rcupdate.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/seqlock.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/sysctl.h>
#include <varnu/uidgid.h>
#include <varnu/wait.h>

#include "mount.h"
#include "namei_walk.h"

namespace varnu {

// Resolves a name to a path, a parent directory or a mountpoint. An entry point fills a walk_state
// with walk_state_begin, walk_attempts runs the chosen walk up to three times, and walk_state_end
// takes the record down. One attempt goes from walk_path_init through walk_components to a handler
// for the last component, back through walk_follow_link while that handler returns 1, and ends in
// walk_terminate. The walk_state carries it all: position, root, sampled sequences, last component
// and the stack of links being walked.
int sysctl_protected_symlinks;

namespace walkcore {

// A dentry's change sequence as readers sample it: a change in progress reads as moved.
u32 dentry_seq(const dentry* d) { return READ_ONCE(d->d_seq) & ~1u; }
// Samples are even, so comparing with the raw value also catches a change under way. A raw 7 is
// sampled as 6 and counts as moved both at 7 and at the following 8.
bool dentry_seq_moved(const dentry* d, u32 seq) { return READ_ONCE(d->d_seq) != seq; }

// Accepts a path with either half missing, as a failed legitimize_path leaves it, and empties it
// so that a second call does nothing.
void path_put_some(path* p)
{
    if (p->dentry)
        dput(p->dentry);
    if (p->mnt)
        mntput(p->mnt);
    *p = {};
}

bool path_equal(const path* a, const path* b)
{
    return a->mnt == b->mnt && a->dentry == b->dentry;
}

// A reference on a dentry that is not being killed (the lock-free walk may hold a pointer to
// one whose count already went dead).
bool dget_not_dead(dentry* d)
{
    preempt_disable();
    // A negative count marks a dead dentry. The test and the increment sit in one stretch without
    // preemption, so no task switch comes between them.
    bool alive = READ_ONCE(d->d_count) >= 0;
    if (alive)
        d->d_count++;
    preempt_enable();
    return alive;
}

// Takes the references a sampled path stands for. On failure the parts not obtained are
// cleared, so that dropping what remains is always right.
bool legitimize_path(walk_state* w, path* p, u32 seq)
{
    // Without the mount neither pointer may be used, so both are cleared.
    if (!mount_legitimize(p->mnt, w->m_seq)) {
        *p = {};
        return false;
    }
    // The mount reference was obtained and stays in p; only the dentry is cleared.
    if (!dget_not_dead(p->dentry)) {
        p->dentry = nullptr;
        return false;
    }
    // Checked after the references are taken. If the dentry moved, false is returned with both
    // references held, and the caller still has to drop them.
    return !dentry_seq_moved(p->dentry, seq);
}

bool legitimize_links(walk_state* w)
{
    for (int i = 0; i < w->depth; i++) {
        walk_link_frame* frame = &w->stack[i];
        if (!legitimize_path(w, &frame->link, frame->seq)) {
            // The frames above the failed one were never legitimized and must not be dropped. With
            // depth 3 and a failure at frame 1, frame 0 holds both references, frame 1 what it
            // got, and frame 2 is emptied.
            for (int j = i + 1; j < w->depth; j++)
                w->stack[j].link = {};
            return false;
        }
    }
    return true;
}

// A root that was not sampled needs nothing, and one passed in with WALK_ROOT belongs to the
// caller. The flag is set before the attempt so that walk_terminate also drops a reference
// obtained by a half failure.
bool legitimize_root(walk_state* w)
{
    if (!w->root.mnt || (w->flags & WALK_ROOT))
        return true;
    w->flags |= WALK_ROOT_HELD;
    return legitimize_path(w, &w->root, w->r_seq);
}

// Leaves lock-free mode, keeping the position: 0 or -ECHILD (then everything already taken is
// recorded for walk_terminate to drop).
int walk_leave_rcu(walk_state* w)
{
    BUG_ON(!in_rcu(w));
    // Cleared first: from here on walk_put_link and walk_terminate treat what the record holds as
    // references to drop.
    w->flags &= ~WALK_RCU;
    bool ok = legitimize_links(w);
    if (!ok) {
        // The position was only sampled and holds nothing yet, so it is forgotten. A caller's root
        // stays, because the next attempt starts from it.
        w->path = {};
        if (!(w->flags & WALK_ROOT))
            w->root = {};
    } else if (!legitimize_path(w, &w->path, w->seq)) {
        ok = false;
        if (!(w->flags & WALK_ROOT))
            w->root = {};
    } else {
        ok = legitimize_root(w);
    }
    // Sampled pointers are good only inside the read section, so it ends after the position, links
    // and root were dealt with.
    rcu_read_unlock();
    if (!ok)
        return -ECHILD;
    // The sequence check passed, so the inode sampled along the way must still be the dentry's.
    BUG_ON(w->inode != w->path.dentry->d_inode);
    return 0;
}

// The same, also taking a reference on a child found under the position.
int walk_leave_rcu_child(walk_state* w, dentry* child, u32 seq)
{
    int err = walk_leave_rcu(w);
    if (err)
        return err;
    if (!dget_not_dead(child))
        return -ECHILD;
    if (dentry_seq_moved(child, seq)) {
        dput(child);
        return -ECHILD;
    }
    return 0;
}

// Makes a found path the position (reference mode).
void path_to_walk(walk_state* w, const path* p)
{
    // Takes over the references in p, which the caller must not drop afterwards. If the mount is
    // unchanged, p holds none of its own and the position's mount reference simply stays.
    if (w->path.dentry)
        dput(w->path.dentry);
    if (w->path.mnt && w->path.mnt != p->mnt)
        mntput(w->path.mnt);
    w->path = *p;
}

// Pops the top frame and releases its body text. Nobody may read that text afterwards, including
// w->last if it points into it, so callers finish the lookup first.
void walk_put_link(walk_state* w)
{
    walk_link_frame* frame = &w->stack[--w->depth];
    do_delayed_release(&frame->done);
    frame->done = {};
    if (!in_rcu(w))
        path_put_some(&frame->link);
}

void walk_drop_links(walk_state* w)
{
    while (w->depth)
        walk_put_link(w);
}

// Ends an attempt in either mode. Links go first, while WALK_RCU still tells whether they hold
// references. A root passed in by the caller is left in place for the next attempt.
void walk_terminate(walk_state* w)
{
    walk_drop_links(w);
    if (in_rcu(w)) {
        w->flags &= ~WALK_RCU;
        rcu_read_unlock();
    } else {
        path_put_some(&w->path);
        if (w->flags & WALK_ROOT_HELD)
            path_put_some(&w->root);
    }
    w->flags &= ~WALK_ROOT_HELD;
    w->path = {};
}

// The task's file-system record read consistently: waits out a replacement in progress and
// repeats when one ran meanwhile.
template <typename F>
void read_fs_info(task_fs_info* fs, F&& read)
{
    // The callback may run several times, so it should only overwrite its results. An odd sequence
    // means a replacement is in progress.
    for (;;) {
        u32 seq;
        while ((seq = READ_ONCE(fs->seq)) & 1)
            cpu_relax();
        smp_rmb();
        read();
        smp_rmb();
        if (READ_ONCE(fs->seq) == seq)
            return;
    }
}

// A task without a file-system record (one forked before the mount tree gave the first task
// its root) has nowhere to start from: -ENOENT.
int walk_set_root(walk_state* w)
{
    task_fs_info* fs = current->fs;
    if (!fs)
        return -ENOENT;
    if (in_rcu(w)) {
        read_fs_info(fs, [&] {
            // Root and sequence are sampled in the same round, so r_seq belongs to the root that
            // was read.
            w->root = fs->root;
            w->r_seq = dentry_seq(w->root.dentry);
        });
    } else {
        get_task_fs_root(fs, &w->root);
        w->flags |= WALK_ROOT_HELD;
    }
    return 0;
}

// Needs w->root to be set already. In lock-free mode the root is checked against the sequence of
// its first sampling, so a root that changed since gives -ECHILD.
int walk_jump_root(walk_state* w)
{
    if (in_rcu(w)) {
        w->path = w->root;
        w->seq = w->r_seq;
        w->inode = w->path.dentry->d_inode;
        if (dentry_seq_moved(w->path.dentry, w->seq))
            return -ECHILD;
    } else {
        path_put_some(&w->path);
        w->path = w->root;
        path_get(&w->path);
        w->inode = w->path.dentry->d_inode;
    }
    w->flags |= WALK_JUMPED;
    return 0;
}

unsigned sample_mount_seq()
{
    return read_seqcount_begin(&mount_hash_seq);
}

// Sets up an attempt; the name text to walk, or an error pointer.
const char* walk_path_init(walk_state* w, unsigned flags)
{
    const char* s = w->name->name;
    // With an empty name the start is the result and nothing is walked, so references are taken at
    // once.
    if (!*s)
        flags &= ~WALK_RCU;
    if (flags & WALK_RCU)
        rcu_read_lock();
    // Stays in force when the name has no component, as for "/"; the last step then has nothing to
    // look up.
    w->last_type = LAST_IS_ROOT;
    w->flags = flags | WALK_JUMPED | WALK_PARENT;
    w->depth = 0;
    w->link_inode = nullptr;

    // Comes before the test for a leading slash, so an absolute name also starts at the given
    // root.
    if (flags & WALK_ROOT) {
        dentry* root = w->root.dentry;
        // Only an empty name may start at something that is not a directory.
        if (*s && !d_can_lookup(root))
            return ERR_PTR<const char>(-ENOTDIR);
        w->path = w->root;
        w->inode = root->d_inode;
        if (flags & WALK_RCU) {
            w->seq = dentry_seq(root);
            w->r_seq = w->seq;
            w->m_seq = sample_mount_seq();
        } else {
            path_get(&w->path);
        }
        return s;
    }

    // The root is fetched only when a leading slash, a ".." or an absolute link needs it; an empty
    // root.mnt is the sign that this has not happened.
    w->root = {};
    w->path = {};
    w->m_seq = sample_mount_seq();

    if (*s == '/') {
        int err = walk_set_root(w);
        if (!err)
            err = walk_jump_root(w);
        return err ? ERR_PTR<const char>(err) : s;
    }
    if (w->dfd == WALK_AT_CWD) {
        task_fs_info* fs = current->fs;
        if (!fs)
            return ERR_PTR<const char>(-ENOENT);
        if (flags & WALK_RCU) {
            // Inode and sequence are read in the same round as the directory, so all three belong
            // together.
            read_fs_info(fs, [&] {
                w->path = fs->pwd;
                w->inode = w->path.dentry->d_inode;
                w->seq = dentry_seq(w->path.dentry);
            });
        } else {
            preempt_disable();
            read_fs_info(fs, [&] { w->path = fs->pwd; });
            path_get(&w->path);
            preempt_enable();
            w->inode = w->path.dentry->d_inode;
        }
        return s;
    }
    if (w->dfd < 0)
        return ERR_PTR<const char>(-EBADF);
    fd_ref f = fd_ref_from_word(fdget_raw_light(unsigned(w->dfd)));
    if (!f.file)
        return ERR_PTR<const char>(-EBADF);
    dentry* d = f.file->f_path.dentry;
    // An empty name refers to the descriptor's own file, whatever its kind; anything longer needs
    // a directory to start from.
    if (*s && !d_can_lookup(d)) {
        fdput(f);
        return ERR_PTR<const char>(-ENOTDIR);
    }
    w->path = f.file->f_path;
    w->inode = d->d_inode;
    if (flags & WALK_RCU)
        w->seq = dentry_seq(d);
    else
        path_get(&w->path);
    // The descriptor is let go only after the position has its own reference, or its sequence
    // under the read section.
    fdput(f);
    return s;
}

// Search permission on the position.
int may_lookup(walk_state* w)
{
    if (in_rcu(w)) {
        // Asked not to sleep, the check may answer -ECHILD for "cannot tell". It is then repeated
        // below in reference mode, where it may sleep; other answers are final.
        int err = inode_permission(w->inode, PERM_EXEC | PERM_NOT_BLOCK);
        if (err != -ECHILD)
            return err;
        if (walk_leave_rcu(w))
            return -ECHILD;
    }
    return inode_permission(w->inode, PERM_EXEC);
}

// ---- mounts ----------------------------------------------------------------------------------

// Crosses mounts without references. False when the walk must leave lock-free mode to go on
// (an automount point, a transit manager that refuses, a mount tree that changed).
bool follow_mount_rcu(walk_state* w, path* p, inode** inodep, u32* seqp)
{
    for (;;) {
        u32 flags = READ_ONCE(p->dentry->d_flags);
        if (flags & DENTRY_MANAGE_TRANSIT) {
            walk_position pos{*p};
            int ret = p->dentry->d_op->manage_transit(&pos, true);
            // -EISDIR means stay on this dentry and counts as found. Other refusals are left to
            // reference mode.
            if (ret)
                return ret == -EISDIR;
        }
        if (!(flags & DENTRY_MOUNTED))
            break;
        // The loop goes on from the root of the mount found, since another mount may be stacked on
        // it.
        mount* m = mount_hash_find(p->mnt, p->dentry);
        if (!m)
            break;
        p->mnt = &m->mnt;
        p->dentry = m->mnt.mnt_root;
        w->flags |= WALK_JUMPED;
        *seqp = dentry_seq(p->dentry);
        *inodep = p->dentry->d_inode;
    }
    // A mount table that changed during the search may have hidden an entry, so even "nothing
    // mounted" holds only if the sequence did not move.
    return !read_seqcount_retry(&mount_hash_seq, w->m_seq) &&
           !(READ_ONCE(p->dentry->d_flags) & DENTRY_NEEDS_AUTOMOUNT);
}

// Returns 0 when the caller should look at the path again, either because it now stands on the new
// mount or because someone else mounted there first. On an error the references stay with p for
// walk_follow_managed to drop.
int walk_follow_automount(walk_state* w, path* p, bool* need_mntput)
{
    dentry* d = p->dentry;
    if (!d->d_op || !d->d_op->auto_mount)
        return -EREMOTE;
    if (!(w->flags & (WALK_PARENT | WALK_DIRECTORY | WALK_OPEN | WALK_CREATE | WALK_AUTOMOUNT)) &&
        d->d_inode)
        return -EISDIR;  // a plain stat of the point does not mount
    // Automounts draw on the same budget as links, which bounds a chain of points that keep
    // leading to new ones.
    if (++w->total_link_count >= WALK_MAX_LINKS)
        return -ELOOP;
    walk_position pos{*p};
    vfsmount* mnt = d->d_op->auto_mount(&pos);
    if (IS_ERR(mnt)) {
        int err = int(PTR_ERR(mnt));
        // -EISDIR asks to use the bare directory, which walk_follow_managed would count as
        // success. With WALK_PARENT set the walk has to go on below it, so this becomes an error.
        if (err == -EISDIR && (w->flags & WALK_PARENT))
            return -EREMOTE;
        return err;
    }
    if (!mnt)
        return 0;  // mounted by someone else meanwhile: look again
    int err = mount_finish_automount(mnt, p);
    if (err == -EBUSY)
        return 0;
    if (err)
        return err;
    // The old pair is released. The mount goes into p with the reference it came with, and
    // need_mntput records that p now owns one.
    dput(p->dentry);
    if (*need_mntput)
        mntput(p->mnt);
    p->mnt = mnt;
    p->dentry = dget(mnt->mnt_root);
    *need_mntput = true;
    return 0;
}

// Crosses transit managers, mounts and automount points in reference mode: 1, or an error
// after dropping the path's references.
int walk_follow_managed(walk_state* w, path* p)
{
    // At first p borrows the position's mount. After the first crossing it owns the mount
    // reference, which must then be dropped on an error or when crossing again.
    bool need_mntput = false;
    bool jumped = false;
    int ret = 0;
    for (;;) {
        u32 flags = READ_ONCE(p->dentry->d_flags);
        if (!(flags & (DENTRY_MOUNTED | DENTRY_NEEDS_AUTOMOUNT | DENTRY_MANAGE_TRANSIT)))
            break;
        if (flags & DENTRY_MANAGE_TRANSIT) {
            BUG_ON(!p->dentry->d_op || !p->dentry->d_op->manage_transit);
            walk_position pos{*p};
            ret = p->dentry->d_op->manage_transit(&pos, false);
            if (ret < 0)
                break;
        }
        if (flags & DENTRY_MOUNTED) {
            vfsmount* child = mount_lookup_child(p);
            if (child) {
                dput(p->dentry);
                if (need_mntput)
                    mntput(p->mnt);
                // mount_lookup_child hands out the mount with a reference, so none is taken here.
                p->mnt = child;
                p->dentry = dget(child->mnt_root);
                need_mntput = true;
                jumped = true;
                // Mounts can be stacked, so the root of the new one is examined in the same way.
                continue;
            }
        }
        if (flags & DENTRY_NEEDS_AUTOMOUNT) {
            vfsmount* before = p->mnt;
            ret = walk_follow_automount(w, p, &need_mntput);
            if (ret < 0)
                break;
            if (p->mnt != before)
                jumped = true;
            continue;
        }
        break;
    }
    if (jumped)
        w->flags |= WALK_JUMPED;
    // -EISDIR only means that the path stays where it is, which is a success for the caller.
    if (ret == -EISDIR || ret == 0)
        ret = 1;
    if (ret < 0) {
        dput(p->dentry);
        if (need_mntput)
            mntput(p->mnt);
        *p = {};
    }
    return ret;
}

// Every mount stacked on the path, references exchanged.
void follow_mount_all(path* p)
{
    while (d_mountpoint(p->dentry)) {
        if (!follow_down_one(p))
            break;
    }
}

// Whether ".." from here stays inside what the mount shows.
bool path_connected(const path* p)
{
    // When the mount shows its file system from the top, every dentry of it is inside and the
    // search upwards is spared. Otherwise, as with a mounted subdirectory, a rename may have moved
    // the dentry out of that subtree.
    superblock* sb = p->mnt->mnt_sb;
    if (!(sb->s_iflags & SB_I_MULTIROOT) && p->mnt->mnt_root == sb->s_root)
        return true;
    return is_subdir(p->dentry, p->mnt->mnt_root);
}

// ---- dots ------------------------------------------------------------------------------------

int walk_dotdot(walk_state* w)
{
    // At the walk's root ".." stays put. At the root of a mount the loop climbs to the mountpoint
    // and tries again, so stacked mounts are left one by one before a single step to the parent.
    for (;;) {
        if (path_equal(&w->path, &w->root))
            break;
        if (w->path.dentry != w->path.mnt->mnt_root) {
            dentry* old = w->path.dentry;
            // The parent is referenced before the old dentry is dropped, since the child may be
            // what keeps it alive.
            w->path.dentry = dget_parent(old);
            dput(old);
            if (!path_connected(&w->path))
                return -ENOENT;
            break;
        }
        if (!follow_up(&w->path))
            break;
    }
    // Something may be mounted on the directory just reached, and the walk has to land on top of
    // it.
    follow_mount_all(&w->path);
    w->inode = w->path.dentry->d_inode;
    return 0;
}

int walk_dotdot_rcu(walk_state* w)
{
    for (;;) {
        if (path_equal(&w->path, &w->root))
            break;
        dentry* old = w->path.dentry;
        if (old != w->path.mnt->mnt_root) {
            dentry* parent = READ_ONCE(old->d_parent);
            inode* ino = parent->d_inode;
            u32 seq = dentry_seq(parent);
            // Tested after the parent was sampled: if the old dentry has not moved, that was its
            // parent at the time.
            if (dentry_seq_moved(old, w->seq))
                return -ECHILD;
            w->path.dentry = parent;
            w->inode = ino;
            w->seq = seq;
            // Not an answer yet; the repeated walk in reference mode decides whether this is
            // -ENOENT.
            if (!path_connected(&w->path))
                return -ECHILD;
            break;
        }
        mount* m = real_mount(w->path.mnt);
        mount* up = READ_ONCE(m->mnt_parent);
        dentry* mountpoint = READ_ONCE(m->mnt_mountpoint);
        if (up == m)
            break;  // the top of the tree
        inode* ino = mountpoint->d_inode;
        u32 seq = dentry_seq(mountpoint);
        // Parent mount and mountpoint form a pair only if the mount tree stood still while both
        // were read.
        if (read_seqcount_retry(&mount_hash_seq, w->m_seq))
            return -ECHILD;
        w->path.mnt = &up->mnt;
        w->path.dentry = mountpoint;
        w->inode = ino;
        w->seq = seq;
    }
    while (d_mountpoint(w->path.dentry)) {
        mount* child = mount_hash_find(w->path.mnt, w->path.dentry);
        if (read_seqcount_retry(&mount_hash_seq, w->m_seq))
            return -ECHILD;
        // The dentry is marked as a mountpoint, but nothing is mounted there as seen from this
        // mount.
        if (!child)
            break;
        w->path.mnt = &child->mnt;
        w->path.dentry = child->mnt.mnt_root;
        w->inode = w->path.dentry->d_inode;
        w->seq = dentry_seq(w->path.dentry);
    }
    return 0;
}

// Handles each last_type other than LAST_NORMAL. Only ".." moves; ".", a bare root and a finished
// jump leave the position alone and return 0.
int handle_dots(walk_state* w)
{
    if (w->last_type != LAST_IS_DOTDOT)
        return 0;
    if (!w->root.mnt) {
        int err = walk_set_root(w);
        if (err)
            return err;
    }
    return in_rcu(w) ? walk_dotdot_rcu(w) : walk_dotdot(w);
}

// ---- lookups ---------------------------------------------------------------------------------

// >0 found (and crossed: *p, *inodep, *seqp ready), 0 not cached, <0 error.
int lookup_dcache_fast(walk_state* w, path* p, inode** inodep, u32* seqp)
{
    dentry* parent = w->path.dentry;
    dentry* d;
    int status = 1;
    if (in_rcu(w)) {
        unsigned seq;
        d = dentry_lookup_rcu(parent, &w->last, &seq);
        if (!d) {
            // A miss sends the caller to a lookup that sleeps, so lock-free mode is left before 0
            // is returned.
            if (walk_leave_rcu(w))
                return -ECHILD;
            return 0;
        }
        inode* ino = d->d_inode;
        bool negative = d_is_negative(d);
        // The inode and the negative state were read before this, so unchanged sequences on child
        // and parent prove that they belonged to this name in this directory.
        if (dentry_seq_moved(d, seq) || dentry_seq_moved(parent, w->seq))
            return -ECHILD;
        if (d->d_flags & DENTRY_HAS_REVALIDATE_OP)
            status = d->d_op->check_valid(d, w->flags);
        if (status > 0) {
            if (negative)
                return -ENOENT;
            *p = {w->path.mnt, d};
            *inodep = ino;
            *seqp = seq;
            // On failure p may be partly advanced. It is rebuilt from d below, once references are
            // held, and the crossing starts over.
            if (follow_mount_rcu(w, p, inodep, seqp))
                return 1;
        }
        if (walk_leave_rcu_child(w, d, seq))
            return -ECHILD;
        // The file system could not decide without sleeping; it is asked again now that WALK_RCU
        // is gone from the flags.
        if (status == -ECHILD)
            status = d->d_op->check_valid(d, w->flags);
    } else {
        d = d_lookup(parent, &w->last);
        if (!d)
            return 0;
        if (d->d_flags & DENTRY_HAS_REVALIDATE_OP)
            status = d->d_op->check_valid(d, w->flags);
    }
    if (status <= 0) {
        // A stale entry is thrown out and reported as 0, so the caller goes on to a real lookup.
        if (!status)
            d_invalidate(d);
        dput(d);
        return status;
    }
    if (d_is_negative(d)) {
        dput(d);
        return -ENOENT;
    }
    *p = {w->path.mnt, d};
    int ret = walk_follow_managed(w, p);
    if (ret < 0)
        return ret;
    *inodep = p->dentry->d_inode;
    *seqp = 0;
    return 1;
}

// The directory's lookup under a shared directory lock the caller holds; one lookup per name
// runs at a time, later lookers wait for its result.
dentry* lookup_slow_alloc(const hashed_name* name, dentry* dir, unsigned flags)
{
    inode* ino = dir->d_inode;
    // The caller's lock keeps this answer valid: a directory already removed can have no entries.
    if (ino->i_flags & S_DEAD)
        return ERR_PTR<dentry>(-ENOENT);
    for (;;) {
        wait_queue_head wq;
        init_waitqueue_head(&wq);
        dentry* d = d_alloc_parallel(dir, name, &wq);
        if (IS_ERR(d))
            return d;
        // Someone else's lookup has finished, or the name was cached meanwhile. The result may
        // still be stale, and then the loop starts again with a new dentry.
        if (!d_in_lookup(d)) {
            if (!(flags & WALK_NO_REVAL) && (d->d_flags & DENTRY_HAS_REVALIDATE_OP)) {
                int status = d->d_op->check_valid(d, flags);
                if (status <= 0) {
                    if (!status) {
                        d_invalidate(d);
                        dput(d);
                        continue;
                    }
                    dput(d);
                    return ERR_PTR<dentry>(status);
                }
            }
            return d;
        }
        dentry* old = ino->i_op->lookup(ino, d, flags);
        d_lookup_done(d);
        // A dentry returned by the file system takes the place of the one it was given.
        if (old) {
            dput(d);
            d = old;
        }
        return d;
    }
}

// The same, taking the directory lock shared around it.
dentry* lookup_slow_locked(const hashed_name* name, dentry* dir, unsigned flags)
{
    inode* ino = dir->d_inode;
    inode_lock_shared(ino);
    dentry* d = lookup_slow_alloc(name, dir, flags);
    inode_unlock_shared(ino);
    return d;
}

// ---- links -----------------------------------------------------------------------------------

// Room for one more frame: the inline frames, else the allocated stack (once per walk).
int reserve_stack(walk_state* w, path* link, u32 seq)
{
    // An allocated stack has room for WALK_MAX_LINKS frames. walk_push_link refuses a push beyond
    // that number, so the stack never has to grow again.
    if (w->depth < WALK_INLINE_FRAMES || w->stack != w->internal_frames)
        return 0;
    size_t size = WALK_MAX_LINKS * sizeof(walk_link_frame);
    walk_link_frame* frames = nullptr;
    if (in_rcu(w)) {
        // Sleeping is forbidden in the read section, so this may well fail; the fallback leaves
        // lock-free mode and allocates normally.
        frames = static_cast<walk_link_frame*>(kmalloc(size, GFP_ATOMIC | __GFP_NOWARN));
        if (!frames) {
            // Leave lock-free mode holding the link too, then allocate sleeping.
            bool link_ok = legitimize_path(w, link, seq);
            int err = walk_leave_rcu(w);
            if (!link_ok || err)
                return -ECHILD;
        }
    }
    if (!frames) {
        frames = static_cast<walk_link_frame*>(kmalloc(size, GFP_KERNEL));
        if (!frames)
            return -ENOMEM;
    }
    memcpy(frames, w->internal_frames, sizeof(w->internal_frames));
    w->stack = frames;
    return 0;
}

// 1 with the link on the stack, or an error with its references dropped.
int walk_push_link(walk_state* w, path* link, inode* ino, u32 seq)
{
    // The refused link becomes the position, so that walk_terminate drops its references like any
    // others. The count includes links already popped, which is what ends a loop of links.
    if (w->total_link_count++ >= WALK_MAX_LINKS) {
        if (in_rcu(w)) {
            w->path = *link;
            w->seq = seq;
        } else {
            path_to_walk(w, link);
        }
        w->inode = ino;
        return -ELOOP;
    }
    // Remembered because reserve_stack may leave lock-free mode. A link found in reference mode on
    // the position's mount has no mount reference of its own, and a frame needs one.
    bool was_rcu = in_rcu(w);
    if (!was_rcu && link->mnt == w->path.mnt)
        mntget(link->mnt);
    int err = reserve_stack(w, link, seq);
    if (err) {
        // A link sampled lock-free holds what legitimizing it obtained.
        if (!in_rcu(w))
            path_put_some(link);
        return err;
    }
    walk_link_frame* frame = &w->stack[w->depth++];
    frame->link = *link;
    frame->done = {};
    frame->rest = nullptr;
    frame->seq = seq;
    w->link_inode = ino;
    return 1;
}

// The body of the link on top of the stack: the text to walk, null when there is nothing left
// to walk (a jump, or an absolute body of slashes only), or an error pointer.
const char* walk_get_link(walk_state* w)
{
    walk_link_frame* frame = &w->stack[w->depth - 1];
    dentry* d = frame->link.dentry;
    inode* ino = w->link_inode;

    if (!in_rcu(w)) {
        touch_atime(&frame->link);
        cond_resched();
    } else if (atime_update_needed(&frame->link, ino)) {
        // Updating the access time may sleep, so it has to wait until references are held.
        if (walk_leave_rcu(w))
            return ERR_PTR<const char>(-ECHILD);
        touch_atime(&frame->link);
    }

    // If the link turns out to be a jump, no component follows, and this type makes the last step
    // do nothing.
    w->last_type = LAST_IS_LINK;
    const char* body = READ_ONCE(ino->i_link);
    if (!body) {
        auto get = ino->i_op ? ino->i_op->get_link : nullptr;
        if (!get)
            return ERR_PTR<const char>(-EINVAL);
        if (in_rcu(w)) {
            // A null dentry tells the file system that the walk is lock-free. It answers -ECHILD
            // if it cannot produce the body that way.
            body = get(nullptr, ino, &frame->done);
            if (body == ERR_PTR<const char>(-ECHILD)) {
                if (walk_leave_rcu(w))
                    return ERR_PTR<const char>(-ECHILD);
                body = get(d, ino, &frame->done);
            }
        } else {
            body = get(d, ino, &frame->done);
        }
        // Null means that the file system moved the position itself, through namei_jump_to_link.
        if (IS_ERR_OR_NULL(body))
            return body;
    }
    if (*body == '/') {
        if (!w->root.mnt) {
            int err = walk_set_root(w);
            if (err)
                return ERR_PTR<const char>(err);
        }
        int err = walk_jump_root(w);
        if (err)
            return ERR_PTR<const char>(err);
        // A body "//x" goes on as "x", while "/" ends here as null with the position already at
        // the root.
        while (*++body == '/') {
        }
    }
    return *body ? body : nullptr;
}

// The protected-symlink rule: another user's link in a world-writable sticky directory is
// followed only when the directory belongs to the link's owner.
int walk_may_follow_link(walk_state* w, const inode* link)
{
    if (!READ_ONCE(sysctl_protected_symlinks))
        return 0;
    if (uid_eq(current_fsuid(), link->i_uid))
        return 0;
    // Pushing a link does not move the position, so this is still the directory that contains the
    // link.
    const inode* dir = w->inode;
    if ((dir->i_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
        return 0;
    if (uid_valid(dir->i_uid) && uid_eq(dir->i_uid, link->i_uid))
        return 0;
    // In a directory of mode 01777 owned by uid 0, uid 1001 following a link of uid 1000 gets
    // -EACCES, while a link of uid 0 is followed. Lock-free, the refusal is first confirmed by a
    // repeat in reference mode.
    return in_rcu(w) ? -ECHILD : -EACCES;
}

// ---- steps -----------------------------------------------------------------------------------

// Moves onto a found path, or pushes it when it is a link to follow: 0 moved, 1 pushed, or an
// error.
int step_into(walk_state* w, path* p, unsigned step, inode* ino, u32 seq)
{
    // STEP_FOLLOW is passed for components with more to walk after them, where a link must be
    // followed. For the last one WALK_FOLLOW decides, and without it the link itself becomes the
    // position.
    if (!d_is_symlink(p->dentry) || !((step & STEP_FOLLOW) || (w->flags & WALK_FOLLOW))) {
        if (in_rcu(w)) {
            w->path = *p;
            w->seq = seq;
        } else {
            path_to_walk(w, p);
        }
        w->inode = ino;
        return 0;
    }
    // The link's inode was sampled without a reference, so it must still belong to the dentry
    // before its body is used.
    if (in_rcu(w) && dentry_seq_moved(p->dentry, seq))
        return -ECHILD;
    return walk_push_link(w, p, ino, seq);
}

int walk_one_component(walk_state* w, unsigned step)
{
    if (w->last_type != LAST_NORMAL) {
        int err = handle_dots(w);
        // Without STEP_MORE this was the last component of a link's body, so the frame is done
        // with.
        if (!(step & STEP_MORE) && w->depth)
            walk_put_link(w);
        return err;
    }
    path p;
    inode* ino;
    u32 seq;
    int found = lookup_dcache_fast(w, &p, &ino, &seq);
    if (found < 0)
        return found;
    if (!found) {
        dentry* d = lookup_slow_locked(&w->last, w->path.dentry, w->flags);
        if (IS_ERR(d))
            return int(PTR_ERR(d));
        p = {w->path.mnt, d};
        int err = walk_follow_managed(w, &p);
        if (err < 0)
            return err;
        if (d_is_negative(p.dentry)) {
            path_to_walk(w, &p);  // callers may look at the negative entry
            w->inode = nullptr;
            return -ENOENT;
        }
        ino = p.dentry->d_inode;
        seq = 0;
    }
    // Popped after the lookup, as last points into the body, and before step_into. A link at the
    // end of another link's body thus reuses the frame instead of deepening the stack.
    if (!(step & STEP_MORE) && w->depth)
        walk_put_link(w);
    return step_into(w, &p, step, ino, seq);
}

// Hashes the component at the start of `name`; its length is returned in *len.
hashed_name hash_component(const dentry* salt, const char* name)
{
    u32 len = 0;
    while (name[len] && name[len] != '/')
        len++;
    return {len, full_name_hash(salt, name, len), name};
}

// All components but the last; 0 leaves the last one in w->last for the caller.
int walk_components(walk_state* w, const char* name)
{
    while (*name == '/')
        name++;
    // An empty name, or one of slashes only, keeps the last_type set before the call.
    if (!*name)
        return 0;
    for (;;) {
        // Asked for each directory on the way, and before the last component is handed back, so
        // the caller has search permission on the parent.
        int err = may_lookup(w);
        if (err)
            return err;
        dentry* parent = w->path.dentry;
        hashed_name component = hash_component(parent, name);
        u32 scanned = component.len;
        int type = LAST_NORMAL;
        if (name[0] == '.') {
            if (scanned == 2 && name[1] == '.') {
                // ".." reaches its directory without a lookup by name, so no revalidation has
                // happened; WALK_JUMPED makes walk_complete ask for it.
                type = LAST_IS_DOTDOT;
                w->flags |= WALK_JUMPED;
            } else if (scanned == 1) {
                type = LAST_IS_DOT;
            }
        }
        if (type == LAST_NORMAL) {
            w->flags &= ~WALK_JUMPED;
            if (parent->d_flags & DENTRY_HAS_HASH_OP) {
                // A file system with its own idea of equal names, such as one ignoring case,
                // replaces the plain hash here.
                err = parent->d_op->hash_name(parent, &component);
                if (err < 0)
                    return err;
            }
        }
        w->last = component;
        w->last_type = type;

        name += scanned;
        while (*name == '/')
            name++;
        int stepped;
        if (!*name) {
            if (!w->depth)
                return 0;
            // The end of a link's body: walking resumes with what followed the link. It is read
            // now, because the step below pops the frame.
            name = w->stack[w->depth - 1].rest;
            if (!name)
                return 0;  // the link was the last component of the whole name
            stepped = walk_one_component(w, STEP_FOLLOW);
        } else {
            stepped = walk_one_component(w, STEP_FOLLOW | STEP_MORE);
        }
        if (stepped < 0)
            return stepped;
        if (stepped > 0) {
            const char* body = walk_get_link(w);
            if (IS_ERR(body))
                return int(PTR_ERR(body));
            if (body) {
                // For "a/b/c" with b a link to "x/y", rest becomes "c" and name "x/y". After x,
                // the step for y finds "c" in rest and pops the frame, and c is then the last
                // component.
                w->stack[w->depth - 1].rest = name;
                name = body;
                continue;
            }
            // The jump already set the position, so the frame has served its purpose.
            walk_put_link(w);
        }
        if (!d_can_lookup(w->path.dentry)) {
            // The verdict comes from a sampled dentry; it is reported only if that dentry can be
            // legitimized.
            if (in_rcu(w) && walk_leave_rcu(w))
                return -ECHILD;
            return -ENOTDIR;
        }
    }
}

// The link the last component pushed: its body to walk next, or an error pointer.
const char* walk_follow_link(walk_state* w)
{
    int err = walk_may_follow_link(w, w->link_inode);
    if (err)
        return ERR_PTR<const char>(err);
    // The body's leading components are parents again, as at the start of a walk.
    w->flags |= WALK_PARENT;
    // Null marks a trailing link: when its body ends, walk_components returns and leaves the
    // body's last component to the caller.
    w->stack[w->depth - 1].rest = nullptr;
    const char* body = walk_get_link(w);
    // An empty text makes walk_components return 0 at once. The next last step sees LAST_IS_LINK
    // and only pops the frame.
    return body ? body : "";
}

// Settles the position at the end of a walk: it holds references on return with 0. A position
// reached by a jump was not checked by a lookup, so the file system is asked about it here, and a
// 0 from it means -ESTALE.
int walk_complete(walk_state* w)
{
    if (in_rcu(w)) {
        // The root is no longer needed, and forgetting it spares legitimizing it. If a link
        // follows later, it is fetched again.
        if (!(w->flags & WALK_ROOT))
            w->root = {};
        if (walk_leave_rcu(w))
            return -ECHILD;
    }
    if (w->flags & WALK_JUMPED) {
        dentry* d = w->path.dentry;
        if (d->d_flags & DENTRY_HAS_WEAK_REVALIDATE_OP) {
            int status = d->d_op->check_valid_weak(d, w->flags);
            if (status == 0)
                return -ESTALE;
            if (status < 0)
                return status;
        }
    }
    return 0;
}

int lookup_last(walk_state* w)
{
    // Trailing slashes demand a directory, so "link/" follows the link even without WALK_FOLLOW.
    if (w->last_type == LAST_NORMAL && w->last.name[w->last.len])
        w->flags |= WALK_FOLLOW | WALK_DIRECTORY;
    w->flags &= ~WALK_PARENT;
    return walk_one_component(w, 0);
}

// Crosses what is mounted on the starting point before the first component, as WALK_DOWN asks.
// Otherwise mounts are crossed only on dentries that a step arrives at.
int lookup_down(walk_state* w)
{
    if (in_rcu(w)) {
        path p = w->path;
        inode* ino = w->inode;
        u32 seq = w->seq;
        if (!follow_mount_rcu(w, &p, &ino, &seq))
            return -ECHILD;
        w->path = p;
        w->inode = ino;
        w->seq = seq;
        return 0;
    }
    // Shaped like a path found in a step: its own dentry reference, with the mount borrowed from
    // the position.
    path p = {w->path.mnt, dget(w->path.dentry)};
    int err = walk_follow_managed(w, &p);
    if (err < 0)
        return err;
    path_to_walk(w, &p);
    w->inode = p.dentry->d_inode;
    return 0;
}

int walk_path_lookup(walk_state* w, unsigned flags, path* result)
{
    const char* s = walk_path_init(w, flags);
    int err = IS_ERR(s) ? int(PTR_ERR(s)) : 0;
    if (!err && (flags & WALK_DOWN))
        err = lookup_down(w);
    if (!err) {
        while (!(err = walk_components(w, s)) && (err = lookup_last(w)) > 0) {
            s = walk_follow_link(w);
            if (IS_ERR(s)) {
                err = int(PTR_ERR(s));
                break;
            }
        }
    }
    if (!err)
        err = walk_complete(w);
    if (!err && (w->flags & WALK_DIRECTORY) && !d_can_lookup(w->path.dentry))
        err = -ENOTDIR;
    if (!err) {
        *result = w->path;
        // The references now belong to the result. The position is emptied so that walk_terminate
        // does not drop them.
        w->path = {};
    }
    walk_terminate(w);
    return err;
}

// Stops before the last component, which stays unresolved in w->last and w->last_type, so it need
// not exist.
int walk_path_parent(walk_state* w, unsigned flags, path* parent)
{
    const char* s = walk_path_init(w, flags);
    int err = IS_ERR(s) ? int(PTR_ERR(s)) : walk_components(w, s);
    if (!err)
        err = walk_complete(w);
    if (!err) {
        *parent = w->path;
        w->path = {};
    }
    walk_terminate(w);
    return err;
}

// Handles the last component without crossing mounts, revalidating or triggering an automount, so
// that a mountpoint can be reached even when the file system under it does not answer.
int mountpoint_last(walk_state* w)
{
    if (in_rcu(w) && walk_leave_rcu(w))
        return -ECHILD;
    w->flags &= ~WALK_PARENT;
    if (w->last_type != LAST_NORMAL) {
        int err = handle_dots(w);
        if (w->depth)
            walk_put_link(w);
        return err;
    }
    dentry* d = d_lookup(w->path.dentry, &w->last);
    if (!d) {
        d = lookup_slow_locked(&w->last, w->path.dentry, w->flags | WALK_NO_REVAL);
        if (IS_ERR(d))
            return int(PTR_ERR(d));
    }
    if (d_is_negative(d)) {
        dput(d);
        return -ENOENT;
    }
    if (w->depth)
        walk_put_link(w);
    path p = {w->path.mnt, d};
    return step_into(w, &p, 0, d->d_inode, 0);
}

int walk_path_mountpoint(walk_state* w, unsigned flags, path* result)
{
    const char* s = walk_path_init(w, flags);
    int err = IS_ERR(s) ? int(PTR_ERR(s)) : 0;
    if (!err) {
        while (!(err = walk_components(w, s)) && (err = mountpoint_last(w)) > 0) {
            s = walk_follow_link(w);
            if (IS_ERR(s)) {
                err = int(PTR_ERR(s));
                break;
            }
        }
    }
    if (!err) {
        *result = w->path;
        w->path = {};
        // Stacked mounts are entered here, through the mount table alone.
        follow_mount_all(result);
    }
    walk_terminate(w);
    return err;
}

// ---- the walk record and its attempts ----------------------------------------------------------

void walk_state_begin(walk_state* w, int dfd, filename* name, const path* root)
{
    w->stack = w->internal_frames;
    w->depth = 0;
    w->dfd = dfd;
    w->name = name;
    w->path = {};
    // Copied without taking references; the caller's must last until walk_state_end.
    w->root = root ? *root : path{};
    w->flags = 0;
    w->inode = nullptr;
    w->link_inode = nullptr;
    w->last = {};
    w->last_type = LAST_NORMAL;
    task_struct* task = current;
    // A walk can start inside another, for example from a link's get_link. The inner one starts
    // from the outer's link count and hands it back at the end, so nesting does not get round the
    // limit.
    w->saved = task->name_walk;
    w->total_link_count = w->saved ? w->saved->total_link_count : 0;
    task->name_walk = w;
}

// Has to run in the reverse order of walk_state_begin, since it restores the saved record as the
// task's current one. It also frees a stack that reserve_stack allocated.
void walk_state_end(walk_state* w)
{
    task_struct* task = current;
    task->name_walk = w->saved;
    if (w->saved)
        w->saved->total_link_count = w->total_link_count;
    if (w->stack != w->internal_frames)
        kfree(w->stack);
    w->stack = w->internal_frames;
}

int walk_attempts(walk_state* w, unsigned flags, int (*attempt)(walk_state*, unsigned, void*),
                  void* arg)
{
    // Each repeat starts from this count, so links followed by an abandoned attempt are not
    // charged twice.
    int base = w->total_link_count;
    int err = attempt(w, flags | WALK_RCU, arg);
    if (err == -ECHILD) {
        w->total_link_count = base;
        err = attempt(w, flags, arg);
    }
    // Reached from either of the first two attempts. This one runs in reference mode, and a
    // further -ESTALE goes to the caller.
    if (err == -ESTALE) {
        w->total_link_count = base;
        err = attempt(w, flags | WALK_REVAL, arg);
    }
    return err;
}

}  // namespace walkcore

using namespace walkcore;

// Uses up the filename on success and on failure; an error pointer is passed through as the
// result. On success p holds references that the caller must drop.
int lookup_filename_at(int dfd, filename* name, unsigned flags, path* p, const path* root)
{
    if (IS_ERR(name))
        return int(PTR_ERR(name));
    walk_state w;
    walk_state_begin(&w, dfd, name, root);
    if (root)
        flags |= WALK_ROOT;
    int err = walk_attempts(&w, flags, [](walk_state* w, unsigned f, void* out) {
        return walk_path_lookup(w, f, static_cast<path*>(out));
    }, p);
    walk_state_end(&w);
    put_filename(name);
    return err;
}

int lookup_filename_checked(int dfd, filename* name, unsigned flags, path* p, const path* root)
{
    return lookup_filename_at(dfd, name, flags, p, root);
}

int kern_path(const char* name, unsigned flags, path* p)
{
    return lookup_filename_at(WALK_AT_CWD, getname_from_kernel(name), flags, p, nullptr);
}

// The given directory is both start and root: a leading slash does not leave it and ".." stops at
// it.
int vfs_path_lookup(dentry* d, vfsmount* mnt, const char* name, unsigned flags, path* p)
{
    path root = {mnt, d};
    return lookup_filename_at(WALK_AT_CWD, getname_from_kernel(name), flags, p, &root);
}

// On success the filename comes back still held, because last points into its text; the caller
// releases it when done with last. On failure it is released here and nothing is left to drop.
filename* lookup_parent_at(int dfd, filename* name, unsigned flags, path* parent,
                           hashed_name* last, int* type)
{
    if (IS_ERR(name))
        return name;
    walk_state w;
    walk_state_begin(&w, dfd, name, nullptr);
    int err = walk_attempts(&w, flags, [](walk_state* w, unsigned f, void* out) {
        return walk_path_parent(w, f, static_cast<path*>(out));
    }, parent);
    if (!err) {
        *last = w.last;
        *type = w.last_type;
    }
    walk_state_end(&w);
    if (err) {
        put_filename(name);
        return ERR_PTR<filename>(err);
    }
    return name;
}

namespace {

// Also uses up the filename, so both callers can pass a freshly made one, error pointer included.
int mountpoint_lookup(int dfd, filename* name, unsigned flags, path* p)
{
    if (IS_ERR(name))
        return int(PTR_ERR(name));
    walk_state w;
    walk_state_begin(&w, dfd, name, nullptr);
    int err = walk_attempts(&w, flags, [](walk_state* w, unsigned f, void* out) {
        return walk_path_mountpoint(w, f, static_cast<path*>(out));
    }, p);
    walk_state_end(&w);
    put_filename(name);
    return err;
}

}  // namespace

int kern_path_mountpoint(int dfd, const char* name, path* p, unsigned flags)
{
    return mountpoint_lookup(dfd, getname_from_kernel(name), flags, p);
}

int user_path_mountpoint_at(int dfd, const char __user* name, unsigned flags, path* p)
{
    return mountpoint_lookup(dfd, getname_user_flags(name, flags, nullptr), flags, p);
}

// ---- steps through the mount tree --------------------------------------------------------------

int follow_up(path* p)
{
    mount* m = real_mount(p->mnt);
    preempt_disable();
    mount* parent = READ_ONCE(m->mnt_parent);
    if (parent == m) {
        preempt_enable();
        return 0;
    }
    // The parent mount and the mountpoint are referenced before the child mount is released,
    // because that mount may be what keeps them.
    mntget(&parent->mnt);
    dentry* mountpoint = dget(m->mnt_mountpoint);
    preempt_enable();
    dput(p->dentry);
    p->dentry = mountpoint;
    mntput(p->mnt);
    p->mnt = &parent->mnt;
    return 1;
}

// Moves p to the root of the mount on top of it and returns 1, or returns 0 with p untouched. p
// must own both references, unlike a path inside a step, which may borrow its mount.
int follow_down_one(path* p)
{
    vfsmount* child = mount_lookup_child(p);
    if (!child)
        return 0;
    dput(p->dentry);
    mntput(p->mnt);
    p->mnt = child;
    p->dentry = dget(child->mnt_root);
    return 1;
}

int follow_down(path* p)
{
    for (;;) {
        u32 flags = READ_ONCE(p->dentry->d_flags);
        if (flags & DENTRY_MANAGE_TRANSIT) {
            BUG_ON(!p->dentry->d_op || !p->dentry->d_op->manage_transit);
            walk_position pos{*p};
            int ret = p->dentry->d_op->manage_transit(&pos, false);
            // -EISDIR means stay here and counts as success. On other errors p keeps its
            // references at the point reached, for the caller to drop.
            if (ret < 0)
                return ret == -EISDIR ? 0 : ret;
        }
        if (!(flags & DENTRY_MOUNTED) || !follow_down_one(p))
            return 0;
    }
}

void namei_jump_to_link(const path* p)
{
    walk_state* w = current->name_walk;
    // Jumping needs a walk in progress that holds references. A get_link that wants to jump must
    // therefore answer -ECHILD when it is called with a null dentry.
    BUG_ON(!w || in_rcu(w));
    path_put_some(&w->path);
    // Takes over the references in p; the caller must not drop them.
    w->path = *p;
    w->inode = p->dentry->d_inode;
    w->flags |= WALK_JUMPED;
}

// Replaces the path's dentry by the entry "pts" next to it and enters what is mounted there. On
// -ENOENT p is left at the parent directory with valid references, so the caller drops p in either
// case.
int path_to_sibling_pts(path* p)
{
    dentry* parent = dget_parent(p->dentry);
    dput(p->dentry);
    p->dentry = parent;
    hashed_name name = {3, 0, "pts"};
    dentry* child = d_hash_and_lookup(parent, &name);
    if (IS_ERR_OR_NULL(child))
        return -ENOENT;
    if (d_is_negative(child)) {
        dput(child);
        return -ENOENT;
    }
    dput(p->dentry);
    p->dentry = child;
    return follow_down(p);
}

}  // namespace varnu
