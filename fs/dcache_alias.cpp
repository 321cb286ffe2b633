// Names an inode did not have and names that move: the splice of a directory lookup's result,
// case-insensitive entry, alias searches, anonymous dentries for inodes found without a path,
// moving and exchanging names, the ancestry tests, the mounted flag and name snapshots.
//
// Every move runs with dentry_rename_seq odd and each moved dentry's d_seq odd, so that
// lock-free readers of names and parent chains retry. A long name may be shared by two
// dentries after a move; its share count decides when it goes.
#include <varnu/dcache.h>

#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/inode.h>
#include <varnu/mutex.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/rwsem.h>
#include <varnu/string.h>
#include <varnu/super.h>

#include "dcache_internal.h"

namespace varnu {

// ---- alias searches --------------------------------------------------------------------------

dentry* d_find_any_alias(inode* inode)
{
    if (hlist_is_empty(&inode->i_dentry))
        return nullptr;
    return dget(container_of(inode->i_dentry.first, &dentry::d_alias_link));
}

dentry* d_find_alias(inode* inode)
{
    if (S_ISDIR(inode->i_mode))
        return d_find_any_alias(inode);
    for (dentry* d : hlist_entries(&inode->i_dentry, &dentry::d_alias_link)) {
        if (!d_unhashed(d))
            return dget(d);
    }
    return nullptr;
}

dentry* d_exact_alias(dentry* entry, inode* inode)
{
    for (dentry* alias : hlist_entries(&inode->i_dentry, &dentry::d_alias_link)) {
        if (alias->d_name.hash != entry->d_name.hash || alias->d_parent != entry->d_parent ||
            !dentry_name_matches(entry->d_parent, alias, &entry->d_name))
            continue;
        if (!d_unhashed(alias))
            return nullptr;
        dget(alias);
        d_rehash(alias);
        return alias;
    }
    return nullptr;
}

// ---- anonymous dentries ----------------------------------------------------------------------

namespace {

enum class anon_kind { disconnected, extra_root };

// Attaches the inode to a new anonymous dentry, unless it gained an alias meanwhile (then the
// new dentry and the inode reference go and the alias is the result).
dentry* dentry_instantiate_anon_core(dentry* d, inode* inode, anon_kind kind)
{
    dentry* res = d_find_any_alias(inode);
    if (res) {
        iput(inode);
        dput(d);
        return res;
    }
    dentry_set_inode(d, inode);
    if (kind == anon_kind::disconnected)
        d->d_flags |= DENTRY_DISCONNECTED;
    else
        hlist_push_front(&d->d_hash, &inode->i_sb->s_roots);
    return d;
}

dentry* dentry_obtain_alias_core(inode* inode, anon_kind kind)
{
    if (!inode)
        return ERR_PTR<dentry>(-ESTALE);
    if (IS_ERR(inode))
        return reinterpret_cast<dentry*>(inode);
    dentry* res = d_find_any_alias(inode);
    if (res) {
        iput(inode);
        return res;
    }
    dentry* tmp = d_alloc_anon(inode->i_sb);
    if (!tmp) {
        iput(inode);
        return ERR_PTR<dentry>(-ENOMEM);
    }
    return dentry_instantiate_anon_core(tmp, inode, kind);
}

}  // namespace

dentry* d_obtain_alias(inode* inode)
{
    return dentry_obtain_alias_core(inode, anon_kind::disconnected);
}

dentry* d_obtain_root(inode* inode)
{
    return dentry_obtain_alias_core(inode, anon_kind::extra_root);
}

dentry* d_instantiate_anon(dentry* d, inode* inode)
{
    return dentry_instantiate_anon_core(d, inode, anon_kind::disconnected);
}

// ---- moving names ----------------------------------------------------------------------------

namespace {

// `to` takes a copy of `from`'s name: a share of a long one, a copy of an inline one. to's
// previous long name loses its share.
void copy_name(dentry* to, const dentry* from)
{
    const char* old = to->d_name.name;
    bool old_long = !dname_is_inline(to);
    if (dname_is_inline(from)) {
        memcpy(to->d_short_name, from->d_name.name, from->d_name.len + 1);
        to->d_name.name = to->d_short_name;
    } else {
        atomic_inc(&long_name_of(from->d_name.name)->count);
        to->d_name.name = from->d_name.name;
    }
    to->d_name.len = from->d_name.len;
    to->d_name.hash = from->d_name.hash;
    if (old_long)
        put_long_name(long_name_of(old));
}

void swap_names(dentry* a, dentry* b)
{
    bool a_long = !dname_is_inline(a);
    bool b_long = !dname_is_inline(b);
    if (a_long && b_long) {
        const char* t = a->d_name.name;
        a->d_name.name = b->d_name.name;
        b->d_name.name = t;
    } else if (a_long || b_long) {
        // The inline name goes into the inline area of the one that had the long name, which
        // is handed to the other; share counts stay as they are.
        dentry* had_long = a_long ? a : b;
        dentry* had_inline = a_long ? b : a;
        const char* long_bytes = had_long->d_name.name;
        memcpy(had_long->d_short_name, had_inline->d_short_name, had_inline->d_name.len + 1);
        had_long->d_name.name = had_long->d_short_name;
        had_inline->d_name.name = long_bytes;
    } else {
        char t[DENTRY_INLINE_NAME_LEN];
        memcpy(t, a->d_short_name, DENTRY_INLINE_NAME_LEN);
        memcpy(a->d_short_name, b->d_short_name, DENTRY_INLINE_NAME_LEN);
        memcpy(b->d_short_name, t, DENTRY_INLINE_NAME_LEN);
    }
    u32 len = a->d_name.len, hash = a->d_name.hash;
    a->d_name.len = b->d_name.len;
    a->d_name.hash = b->d_name.hash;
    b->d_name.len = len;
    b->d_name.hash = hash;
}

}  // namespace

void dentry_move_core(dentry* d, dentry* target, bool exchange)
{
    if (WARN_ON_ONCE(d == target))
        return;
    WARN_ON_ONCE(!d->d_inode);
    // The parent chain read directly: dentry_rename_seq is ours (odd) here.
    for (const dentry* p = target->d_parent;; p = p->d_parent) {
        BUG_ON(p == d);
        if (d_is_root(p))
            break;
    }

    dentry* old_parent = d->d_parent;
    varnu::inode* dir = nullptr;
    unsigned dir_start = 0;
    if (d_in_lookup(target)) {
        dir = target->d_parent->d_inode;
        dir_start = begin_dir_change(dir);
        __d_lookup_done(target);
    }
    d_seq_begin(d);
    d_seq_begin(target);
    __d_drop(d);
    __d_drop(target);

    dentry* new_parent = target->d_parent;
    bool was_root = d_is_root(d);
    d->d_parent = new_parent;
    if (!exchange) {
        copy_name(d, target);
        dget(new_parent);
        if (!was_root) {
            // The target keeps its own reference on the new parent; this one only leaves.
            WARN_ON_ONCE(old_parent->d_count <= 1);
            old_parent->d_count--;
        }
    } else {
        swap_names(d, target);
        target->d_parent = old_parent;
        list_move_front(&target->d_sibling, &old_parent->d_children);
        dentry_hash_insert(target);
        dentry_update_parent_watched(target);
    }
    if (was_root && !exchange)
        list_push_front(&d->d_sibling, &new_parent->d_children);
    else
        list_move_front(&d->d_sibling, &new_parent->d_children);
    dentry_hash_insert(d);
    dentry_update_parent_watched(d);

    d_seq_end(target);
    d_seq_end(d);
    if (dir)
        end_dir_change(dir, dir_start);
}

void d_move(dentry* d, dentry* target)
{
    write_seqlock(&dentry_rename_seq);
    dentry_move_core(d, target, false);
    write_sequnlock(&dentry_rename_seq);
}

void dentry_exchange(dentry* a, dentry* b)
{
    write_seqlock(&dentry_rename_seq);
    WARN_ON(!a->d_inode);
    WARN_ON(!b->d_inode);
    WARN_ON(d_is_root(a));
    WARN_ON(d_is_root(b));
    dentry_move_core(a, b, true);
    write_sequnlock(&dentry_rename_seq);
}

// ---- the splice of a lookup's result ---------------------------------------------------------

namespace {

ratelimit_state loop_warning = ratelimit_state_of(DEFAULT_RATELIMIT_INTERVAL,
                                                  DEFAULT_RATELIMIT_BURST);

// Moves a directory's existing alias into the place of the looked-up dentry: 0, or -ESTALE
// when its old parent cannot be locked without waiting.
int move_alias_into_place(dentry* alias, dentry* d)
{
    write_seqlock(&dentry_rename_seq);
    int err = 0;
    if (d_is_root(alias)) {
        // The top of a disconnected tree finds its place.
        dentry_move_core(alias, d, false);
        write_sequnlock(&dentry_rename_seq);
        return 0;
    }
    dentry* old_parent = dget(alias->d_parent);
    if (old_parent == d->d_parent) {
        dentry_move_core(alias, d, false);
    } else {
        superblock* sb = alias->d_sb;
        if (!mutex_trylock(&sb->s_vfs_rename_mutex)) {
            err = -ESTALE;
        } else if (!down_read_trylock(&old_parent->d_inode->i_rwsem)) {
            mutex_unlock(&sb->s_vfs_rename_mutex);
            err = -ESTALE;
        } else {
            dentry_move_core(alias, d, false);
            up_read(&old_parent->d_inode->i_rwsem);
            mutex_unlock(&sb->s_vfs_rename_mutex);
        }
    }
    write_sequnlock(&dentry_rename_seq);
    dput(old_parent);
    return err;
}

}  // namespace

dentry* d_splice_alias(inode* inode, dentry* d)
{
    if (IS_ERR(inode))
        return reinterpret_cast<dentry*>(inode);
    BUG_ON(!d_unhashed(d));
    if (inode && S_ISDIR(inode->i_mode)) {
        dentry* alias = d_find_any_alias(inode);
        if (alias) {
            if (is_subdir(d, alias)) {
                // A directory found below itself: a corrupt or changing file system.
                write_seqlock(&dentry_rename_seq);
                write_sequnlock(&dentry_rename_seq);
                dput(alias);
                if (__ratelimit(&loop_warning))
                    pr_warn("VFS: Lookup of '%s' in %s %s would have caused loop\n",
                            d->d_name.name, inode->i_sb->s_type->name, inode->i_sb->s_id);
                iput(inode);
                return ERR_PTR<dentry>(-ELOOP);
            }
            int err = move_alias_into_place(alias, d);
            iput(inode);
            if (err) {
                dput(alias);
                return ERR_PTR<dentry>(err);
            }
            return alias;
        }
    }
    dentry_add_core(d, inode);
    return nullptr;
}

dentry* d_add_ci(dentry* d, inode* inode, hashed_name* name)
{
    dentry* found = d_hash_and_lookup(d->d_parent, name);
    if (found) {
        iput(inode);
        return found;
    }
    if (d_in_lookup(d)) {
        found = d_alloc_parallel(d->d_parent, name, d->d_wait);
        if (IS_ERR(found) || !d_in_lookup(found)) {
            iput(inode);
            return found;
        }
    } else {
        found = d_alloc(d->d_parent, name);
        if (!found) {
            iput(inode);
            return ERR_PTR<dentry>(-ENOMEM);
        }
    }
    dentry* res = d_splice_alias(inode, found);
    if (res) {
        d_lookup_done(found);
        dput(found);
        return res;
    }
    return found;
}

// ---- ancestry and the mounted flag -----------------------------------------------------------

bool is_subdir(const dentry* new_dentry, const dentry* ancestor)
{
    if (new_dentry == ancestor)
        return true;
    for (;;) {
        unsigned seq = read_seqbegin(&dentry_rename_seq);
        bool found = false;
        for (const dentry* d = new_dentry;; d = READ_ONCE(d->d_parent)) {
            if (d == ancestor) {
                found = true;
                break;
            }
            if (d_is_root(d))
                break;
        }
        if (!read_seqretry(&dentry_rename_seq, seq))
            return found;
    }
}

dentry* dentry_ancestor(dentry* a, dentry* b)
{
    for (dentry* p = b; !d_is_root(p); p = p->d_parent) {
        if (p->d_parent == a)
            return p;
    }
    return nullptr;
}

int dentry_set_mounted(dentry* d)
{
    int ret = -ENOENT;
    write_seqlock(&dentry_rename_seq);
    for (dentry* p = d->d_parent; !d_is_root(p); p = p->d_parent) {
        if (d_unhashed(p))
            goto out;
    }
    if (d_unlinked(d))
        goto out;
    ret = -EBUSY;
    if (d_mountpoint(d))
        goto out;
    d->d_flags |= DENTRY_MOUNTED;
    ret = 0;
out:
    write_sequnlock(&dentry_rename_seq);
    return ret;
}

// ---- name snapshots --------------------------------------------------------------------------

void take_dentry_name_snapshot(dentry_name_snapshot* snap, const dentry* d)
{
    if (dname_is_inline(d)) {
        memcpy(snap->inline_name, d->d_name.name, d->d_name.len + 1);
        snap->name = d->d_name;
        snap->name.name = snap->inline_name;
    } else {
        atomic_inc(&long_name_of(d->d_name.name)->count);
        snap->name = d->d_name;
    }
}

void release_dentry_name_snapshot(dentry_name_snapshot* snap)
{
    if (snap->name.name != snap->inline_name)
        put_long_name(long_name_of(snap->name.name));
}

}  // namespace varnu
