// Mount propagation: the four propagation types and the changes between them, the walk over
// the receivers of an event, the copying of a new tree to every receiver, the busy check and
// unmount propagation, and the dominating peer group shown in mountinfo.
//
// A peer group is a circular list (mnt_peers) of mounts with one group ID; the slaves of a
// group hang on the slaves list of one of its members, each slave group's members side by
// side. Everything runs with mount_tree_sem held for writing; flag and list changes that
// lock-free walkers could see happen with mount_hash_seq held.
#include <varnu/bug.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/mnt_namespace.h>
#include <varnu/mount.h>

#include "mount.h"

namespace varnu {

namespace {

// New mounts (detached trees, anonymous namespaces) neither receive nor pass on propagation.
bool is_new(const mount* m)
{
    return !mount_in_some_ns(m) || is_anon_ns(m->mnt_ns);
}

bool has_slaves(const mount* m) { return !list_empty(&m->mnt_slaves); }

bool is_last_slave(const mount* m)
{
    return m->mnt_slave_link.next == &m->mnt_master->mnt_slaves;
}

// Makes m a slave of its own peer group (or of its master when it has no peers).
void make_slave(mount* m)
{
    mount* master;
    if (list_empty(&m->mnt_peers)) {
        if (mount_is_shared(m)) {
            mount_free_group_id(m);
            m->mnt.mnt_flags &= ~MFLAG_SHARED;
        }
        master = m->mnt_master;
        if (!master) {
            // Nothing to receive from: the slaves are cut loose.
            for (mount* s : list_entries_safe(&m->mnt_slaves, &mount::mnt_slave_link)) {
                list_unlink_init(&s->mnt_slave_link);
                s->mnt_master = nullptr;
            }
            return;
        }
    } else {
        // Prefer a peer that shows the same directory: the slave then sees what it did.
        master = nullptr;
        for (mount* p = next_peer(m); p != m; p = next_peer(p)) {
            if (p->mnt.mnt_root == m->mnt.mnt_root) {
                master = p;
                break;
            }
        }
        if (!master)
            master = next_peer(m);
        list_unlink_init(&m->mnt_peers);
        m->mnt_group_id = 0;
        m->mnt.mnt_flags &= ~MFLAG_SHARED;
    }
    for (mount* s : list_entries(&m->mnt_slaves, &mount::mnt_slave_link))
        s->mnt_master = master;
    list_move_front(&m->mnt_slave_link, &master->mnt_slaves);
    list_join_back_init(&m->mnt_slaves, &master->mnt_slaves);
    m->mnt_master = master;
}

// The state of one propagate_tree call.
struct propagation {
    mount* last_dest;
    mount* first_source;
    mount* last_source;
    mount* dest_master;
    mountpoint* mp;
    hlist_head* copies;
};

int propagate_to_one(propagation* st, mount* m)
{
    if (is_new(m))
        return 0;
    if (!is_subdir(st->mp->mp_dentry, m->mnt.mnt_root))
        return 0;

    unsigned type;
    if (mounts_are_peers(m, st->last_dest)) {
        type = MCOPY_MAKE_SHARED;
    } else {
        // The nearest master of m that the walk has been through already...
        mount* n = m;
        mount* p;
        for (;;) {
            p = n->mnt_master;
            if (p == st->dest_master || (p->mnt.mnt_flags & MFLAG_MARKED))
                break;
            n = p;
        }
        // ...and the copy made for it: m becomes a slave of that copy.
        bool done;
        do {
            mount* parent = st->last_source->mnt_parent;
            if (st->last_source == st->first_source)
                break;
            done = parent->mnt_master == p;
            if (done && mounts_are_peers(n, parent))
                break;
            st->last_source = st->last_source->mnt_master;
        } while (!done);
        type = MCOPY_SLAVE;
        if (mount_is_shared(m))
            type |= MCOPY_MAKE_SHARED;
    }

    mount* copy = mount_copy_tree(st->last_source, st->last_source->mnt.mnt_root, type);
    if (IS_ERR(copy))
        return PTR_ERR(copy);
    mount_hash_lock();
    mount_set_mountpoint(m, st->mp, copy);
    if (m->mnt_master != st->dest_master)
        m->mnt_master->mnt.mnt_flags |= MFLAG_MARKED;
    mount_hash_unlock();
    st->last_dest = m;
    st->last_source = copy;
    hlist_push_front(&copy->mnt_hash, st->copies);
    return namespace_count_mounts(m->mnt_ns, copy);
}

// The mount with one child that sits on its root (what was mounted on top), or null.
mount* find_topper(mount* m)
{
    if (!list_is_singular(&m->mnt_children))
        return nullptr;
    mount* child = list_first_entry(&m->mnt_children, &mount::mnt_sibling);
    if (child->mnt_mountpoint != m->mnt.mnt_root)
        return nullptr;
    return child;
}

bool visited(const mount* m) { return !list_empty(&m->mnt_umount_visit); }

// Continues a propagation walk after everything that receives from m.
mount* skip_receivers(mount* m)
{
    while (!is_new(m) && has_slaves(m))
        m = list_last_entry(&m->mnt_slaves, &mount::mnt_slave_link);
    return m;
}

void mark_unmounted(mount* x, list_head* to_umount)
{
    x->mnt.mnt_flags &= ~MFLAG_MARKED;
    x->mnt.mnt_flags |= MFLAG_UMOUNT;
    list_unlink_init(&x->mnt_sibling);
    list_unlink_init(&x->mnt_umount_visit);
    list_move_back(&x->mnt_list, to_umount);
}

// One step of unmount propagation on a propagated copy x: true when it made progress.
bool umount_candidate(mount* x, list_head* to_umount, list_head* to_restore)
{
    if (x->mnt.mnt_flags & (MFLAG_UMOUNT | MFLAG_MARKED))
        return false;
    for (mount* c : list_entries(&x->mnt_children, &mount::mnt_sibling)) {
        if (c->mnt_mountpoint == x->mnt.mnt_root)
            continue;  // a topper moves down instead
        if (visited(c) && (c->mnt.mnt_flags & MFLAG_MARKED))
            continue;  // goes with this unmount
        // Something else is mounted in it: it stays.
        list_move_back(&x->mnt_umount_visit, to_restore);
        return false;
    }
    x->mnt.mnt_flags |= MFLAG_MARKED;
    if (x->mnt.mnt_flags & MFLAG_LOCKED)
        list_move_back(&x->mnt_umount_visit, to_restore);
    else
        mark_unmounted(x, to_umount);
    return true;
}

}  // namespace

void mount_change_propagation(mount* m, int type)
{
    if (type == PROPAGATION_SHARED) {
        m->mnt.mnt_flags |= MFLAG_SHARED;
        m->mnt.mnt_flags &= ~MFLAG_UNBINDABLE;
        return;
    }
    make_slave(m);
    if (type == PROPAGATION_SLAVE)
        return;
    list_unlink_init(&m->mnt_slave_link);
    m->mnt_master = nullptr;
    if (type == PROPAGATION_UNBINDABLE)
        m->mnt.mnt_flags |= MFLAG_UNBINDABLE;
    else
        m->mnt.mnt_flags &= ~MFLAG_UNBINDABLE;
}

mount* propagation_next(mount* m, mount* origin)
{
    if (!is_new(m) && has_slaves(m))
        return first_slave(m);
    for (;;) {
        mount* master = m->mnt_master;
        if (master == origin->mnt_master) {
            mount* next = next_peer(m);
            return next == origin ? nullptr : next;
        }
        if (!is_last_slave(m))
            return next_slave(m);
        m = master;
    }
}

mount* propagation_next_group(mount* m, mount* origin)
{
    for (;;) {
        for (;;) {
            if (!is_new(m) && has_slaves(m))
                return first_slave(m);
            mount* next = next_peer(m);
            if (m->mnt_group_id == origin->mnt_group_id) {
                if (next == origin)
                    return nullptr;
            } else if (m->mnt_slave_link.next != &next->mnt_slave_link) {
                break;
            }
            m = next;
        }
        // m is the last peer of its group: on to the next group of its master's slaves.
        for (;;) {
            mount* master = m->mnt_master;
            if (!is_last_slave(m))
                return next_slave(m);
            m = next_peer(master);
            if (master->mnt_group_id == origin->mnt_group_id)
                break;
            if (master->mnt_slave_link.next == &m->mnt_slave_link)
                break;
            m = master;
        }
        if (m == origin)
            return nullptr;
    }
}

int propagate_tree(mount* dest, mountpoint* mp, mount* source, hlist_head* list)
{
    propagation st = {dest, source, source, dest->mnt_master, mp, list};
    int ret = 0;
    for (mount* n = next_peer(dest); n != dest; n = next_peer(n)) {
        ret = propagate_to_one(&st, n);
        if (ret)
            goto out;
    }
    for (mount* m = propagation_next_group(dest, dest); m; m = propagation_next_group(m, dest)) {
        mount* n = m;
        do {
            ret = propagate_to_one(&st, n);
            if (ret)
                goto out;
            n = next_peer(n);
        } while (n != m);
    }
out:
    mount_hash_lock();
    for (mount* copy : hlist_entries(list, &mount::mnt_hash)) {
        mount* m = copy->mnt_parent;
        if (m->mnt_master != dest->mnt_master)
            m->mnt_master->mnt.mnt_flags &= ~MFLAG_MARKED;
    }
    mount_hash_unlock();
    return ret;
}

bool propagate_mount_busy(mount* mnt, int refs)
{
    if (!mnt_has_parent(mnt))
        return mnt->mnt_count > refs;
    if (!list_empty(&mnt->mnt_children) || mnt->mnt_count > refs)
        return true;
    mount* parent = mnt->mnt_parent;
    for (mount* m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
        mount* child = mount_hash_find(&m->mnt, mnt->mnt_mountpoint);
        if (!child)
            continue;
        int allowed = 1;
        if (find_topper(child))
            allowed++;
        else if (!list_empty(&child->mnt_children))
            continue;
        if (child->mnt_count > allowed)
            return true;
    }
    return false;
}

void propagate_mount_unlock(mount* mnt)
{
    if (!mnt_has_parent(mnt))
        return;  // a tree's root has no copies elsewhere
    mount* parent = mnt->mnt_parent;
    for (mount* m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
        mount* child = mount_hash_find(&m->mnt, mnt->mnt_mountpoint);
        if (child)
            child->mnt.mnt_flags &= ~MFLAG_LOCKED;
    }
}

int propagate_umount(list_head* list)
{
    list_head to_umount;
    list_head to_restore;
    list_head visits;
    list_init(&to_umount);
    list_init(&to_restore);
    list_init(&visits);

    // The candidates: the copies of each unmounted mount under its parent's receivers.
    for (mount* mnt : list_entries_reverse(list, &mount::mnt_list)) {
        if (visited(mnt))
            continue;
        list_push_back(&mnt->mnt_umount_visit, &visits);
        mount* parent = mnt->mnt_parent;
        for (mount* m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
            mount* child = mount_hash_find(&m->mnt, mnt->mnt_mountpoint);
            if (!child)
                continue;
            if (visited(child)) {
                // Its group and everything below it have been seen already.
                m = skip_receivers(m);
                continue;
            }
            if (child->mnt.mnt_flags & MFLAG_UMOUNT) {
                list_push_back(&child->mnt_umount_visit, &visits);
                continue;
            }
            // Walk up while the copies' parents are candidates too.
            mount* x = child;
            while (umount_candidate(x, &to_umount, &to_restore)) {
                x = x->mnt_parent;
                if (!visited(x))
                    break;
            }
        }
    }

    // What is mounted in the copies goes with them, except toppers, which move down.
    for (list_head* l = to_umount.next; l != &to_umount; l = l->next) {
        mount* u = list_entry(l, &mount::mnt_list);
        for (mount* c : list_entries_safe(&u->mnt_children, &mount::mnt_sibling)) {
            if (c->mnt_mountpoint == u->mnt.mnt_root)
                list_move_back(&c->mnt_umount_visit, &to_restore);
            else
                mark_unmounted(c, &to_umount);
        }
    }

    while (!list_empty(&to_restore)) {
        mount* r = list_first_entry(&to_restore, &mount::mnt_umount_visit);
        r->mnt.mnt_flags &= ~MFLAG_MARKED;
        list_unlink_init(&r->mnt_umount_visit);
        // The nearest ancestor that stays, and the place just below it.
        mount* p = r->mnt_parent;
        mountpoint* mp = r->mnt_mp;
        while (p->mnt.mnt_flags & MFLAG_UMOUNT) {
            mp = p->mnt_mp;
            p = p->mnt_parent;
        }
        if (p != r->mnt_parent)
            mount_change_mountpoint(p, mp, r);
    }

    while (!list_empty(&visits)) {
        mount* v = list_first_entry(&visits, &mount::mnt_umount_visit);
        list_unlink_init(&v->mnt_umount_visit);
    }
    list_join_back(&to_umount, list);
    return 0;
}

namespace {

// Whether (m, d) can be reached from root by walking up mount points.
bool path_reachable(mount* m, dentry* d, const path* root)
{
    while (&m->mnt != root->mnt && mnt_has_parent(m)) {
        d = m->mnt_mountpoint;
        m = m->mnt_parent;
    }
    return &m->mnt == root->mnt && is_subdir(d, root->dentry);
}

}  // namespace

int propagation_dominating_id(mount* mnt, const path* root)
{
    for (mount* m = mnt->mnt_master; m; m = m->mnt_master) {
        mount* d = m;
        do {
            if (d->mnt_ns == mnt->mnt_ns && path_reachable(d, d->mnt.mnt_root, root))
                return d->mnt_group_id;
            d = next_peer(d);
        } while (d != m);
    }
    return 0;
}

}  // namespace varnu
