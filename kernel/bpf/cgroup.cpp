// Programs attached to control groups: per group and attach type the programs attached
// directly (in attach order) and the effective array the hooks run, gathered from the group
// and its ancestors by their attach flags; attach, detach and query under cgroup_mutex; the
// group's BPF reference count and release; and the run functions of the socket, packet and
// device hooks.
#include <varnu/bpf_cgroup.h>
#include <varnu/bpf_cgroup_storage.h>

#include "syscall.h"

#include <net/request_sock.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <varnu/bug.h>
#include <varnu/cgroup.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/mutex.h>
#include <varnu/percpu.h>
#include <varnu/preempt.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/skbuff.h>
#include <varnu/socket.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

// Hooks run whole arrays of programs under RCU, and attach and detach replace those arrays instead
// of editing them. A change first edits the group's own list, then builds an array for the group
// and each live descendant, and swaps them in only once all are built; a failure puts the list
// back. The run functions AND the programs' results together starting from 1, so a group with no
// programs permits. The key counts attached programs: attaching adds one, replacing leaves the
// total as it was, and detaching or releasing the group subtracts.
DEFINE_STATIC_KEY_FALSE(cgroup_bpf_enabled_key);

namespace {

// Indexes 0 and 1 are also cast to bpf_cgroup_storage_type, so the array slots and that
// enumeration must keep the same order.
constexpr unsigned STORAGE_KINDS = 2;

void enabled_inc() { atomic_inc(&cgroup_bpf_enabled_key.enabled); }
void enabled_dec() { atomic_dec(&cgroup_bpf_enabled_key.enabled); }

bpf_cgroup_storage* as_storage(void* p) { return static_cast<bpf_cgroup_storage*>(p); }

void storage_free(void* const storage[STORAGE_KINDS])
{
    for (unsigned k = 0; k < STORAGE_KINDS; k++)
        bpf_cgroup_storage_release(as_storage(storage[k]));
}

// Undoes a publish but keeps the elements, so that a failed replacement can publish the old ones
// again. Only storage_free gives them up.
void storage_withdraw(void* const storage[STORAGE_KINDS])
{
    for (unsigned k = 0; k < STORAGE_KINDS; k++)
        bpf_cgroup_storage_withdraw(as_storage(storage[k]));
}

void storage_publish(void* const storage[STORAGE_KINDS], cgroup* cgrp, u32 type)
{
    for (unsigned k = 0; k < STORAGE_KINDS; k++)
        bpf_cgroup_storage_publish(as_storage(storage[k]), cgrp, type);
}

// New elements for every storage map the program uses: 0, or -ENOMEM with none left.
int storage_alloc(bpf_prog* prog, void* storage[STORAGE_KINDS])
{
    for (unsigned k = 0; k < STORAGE_KINDS; k++) {
        bpf_cgroup_storage* s = bpf_cgroup_storage_new(prog, bpf_cgroup_storage_type(k));
        // The error pointer is never stored. Failing at k = 1 releases element 0 and clears its
        // slot, so the caller has nothing to clean up.
        if (IS_ERR(s)) {
            for (unsigned j = 0; j < k; j++) {
                bpf_cgroup_storage_release(as_storage(storage[j]));
                storage[j] = nullptr;
            }
            return -ENOMEM;
        }
        storage[k] = s;
    }
    return 0;
}

// Entries of a list that hold a program (one being removed holds none).
u32 prog_list_length(list_head* head)
{
    // The empty entries matter during detach, which clears an entry's program before it unlinks
    // the entry. Counting here must skip the same entries as the copy loop in
    // cgroup_bpf_compute_effective.
    u32 n = 0;
    for (cgroup_prog_entry* e : list_entries(head, &cgroup_prog_entry::node))
        if (e->prog)
            n++;
    return n;
}

// Whether the ancestors let `cgrp` have its own programs of `type`: the nearest ancestor
// that has programs decides (multi allows, one program allows only with override).
bool hierarchy_allows_attach(cgroup* cgrp, u32 type)
{
    // Ancestors without programs or the multi flag are passed over. With an empty parent and a
    // multi grandparent the answer is yes; with one program on the parent and flags 0 it is no,
    // whatever the grandparent has.
    for (cgroup* p = cgroup_parent(cgrp); p; p = cgroup_parent(p)) {
        const u32 flags = p->bpf.flags[type];
        if (flags & CG_ATTACH_F_MULTI)
            return true;
        const u32 cnt = prog_list_length(&p->bpf.progs[type]);
        WARN_ONCE(cnt > 1, "kernel/bpf/cgroup: %u programs of type %u without the multi flag\n", cnt, type);
        if (cnt == 1)
            return flags & CG_ATTACH_F_OVERRIDE;
    }
    return true;
}

// True only after the count has been killed and the last reference dropped. A group that is
// offline but still referenced, for example by a descendant, is not dying yet and keeps getting
// new arrays.
bool cgroup_bpf_dying(cgroup* cgrp) { return percpu_ref_is_zero(&cgrp->bpf.refcnt); }

void** skb_data_end_slot(skbuff* skb)
{
    // The slot must be aligned for a pointer, lie inside the control bytes and start after the
    // bytes lent to programs. Otherwise clearing those bytes for a program would wipe the data end
    // it relies on.
    static_assert(BPF_SKB_CB_DATA_END_AT % sizeof(void*) == 0);
    static_assert(BPF_SKB_CB_DATA_END_AT + sizeof(void*) <= sizeof(skbuff::control));
    static_assert(BPF_SKB_CB_PROG_AT + BPF_SKB_CB_PROG_LEN <= BPF_SKB_CB_DATA_END_AT);
    return reinterpret_cast<void**>(skb->control + BPF_SKB_CB_DATA_END_AT);
}

}  // namespace

// ---- effective arrays ----

int cgroup_bpf_compute_effective(cgroup* cgrp, u32 type, bpf_prog_run_array** array)
{
    // Counts first, to size the array. The nearest group with programs contributes whatever its
    // flags; above it only multi groups do. With 2 multi programs here, 1 override program on the
    // parent and 3 multi programs on the grandparent, the count is 2 + 3 = 5.
    u32 cnt = 0;
    for (cgroup* p = cgrp; p; p = cgroup_parent(p))
        if (cnt == 0 || (p->bpf.flags[type] & CG_ATTACH_F_MULTI))
            cnt += prog_list_length(&p->bpf.progs[type]);

    bpf_prog_run_array* progs = prog_run_array_new(cnt, GFP_KERNEL);
    if (!progs)
        return -ENOMEM;

    // The second walk has to choose the same groups and entries as the first, or it would write
    // past the items allocated. cgroup_mutex keeps lists and flags still in between. A group's own
    // programs come before its ancestors', so they run first.
    cnt = 0;
    for (cgroup* p = cgrp; p; p = cgroup_parent(p)) {
        if (cnt > 0 && !(p->bpf.flags[type] & CG_ATTACH_F_MULTI))
            continue;
        for (cgroup_prog_entry* e : list_entries(&p->bpf.progs[type], &cgroup_prog_entry::node)) {
            if (!e->prog)
                continue;
            bpf_prog_array_item* item = &progs->items[cnt++];
            // Only pointers are copied and no reference is taken. The program and its storage stay
            // owned by the list entry, so an entry's program may be put only after the arrays that
            // name it have been replaced.
            item->prog = e->prog;
            for (unsigned k = 0; k < STORAGE_KINDS; k++)
                item->cgroup_storage[k] = e->storage[k];
        }
    }
    *array = progs;
    return 0;
}

// Works in two passes, so that running out of memory halfway leaves all active arrays untouched.
// The first pass parks each new array in the group's inactive field, and the second moves them to
// effective, where allocation can no longer fail.
int cgroup_bpf_update_effective(cgroup* cgrp, u32 type)
{
    int err = 0;
    for (cgroup_subsys_state* css = css_next_descendant_pre(nullptr, &cgrp->self); css;
         css = css_next_descendant_pre(css, &cgrp->self)) {
        cgroup* desc = css->cgroup;
        if (cgroup_bpf_dying(desc))
            continue;
        err = cgroup_bpf_compute_effective(desc, type, &desc->bpf.inactive);
        if (err)
            break;
    }
    if (err) {
        // Nothing was activated: the new arrays go again.
        for (cgroup_subsys_state* css = css_next_descendant_pre(nullptr, &cgrp->self); css;
             css = css_next_descendant_pre(css, &cgrp->self)) {
            cgroup* desc = css->cgroup;
            prog_run_array_release(desc->bpf.inactive);
            desc->bpf.inactive = nullptr;
        }
        return err;
    }
    for (cgroup_subsys_state* css = css_next_descendant_pre(nullptr, &cgrp->self); css;
         css = css_next_descendant_pre(css, &cgrp->self)) {
        cgroup* desc = css->cgroup;
        bpf_prog_run_array* fresh = desc->bpf.inactive;
        desc->bpf.inactive = nullptr;
        // The count may reach zero between the passes, since cgroup_mutex does not hold it back.
        // The new array is then dropped, and the old one is left for the release work, which waits
        // for this mutex.
        if (cgroup_bpf_dying(desc)) {
            prog_run_array_release(fresh);
            continue;
        }
        bpf_prog_run_array* old = desc->bpf.effective[type];
        // The new array is published before the old one is released, so a hook that loads the
        // pointer from here on cannot pick up the old array.
        rcu_assign_pointer(desc->bpf.effective[type], fresh);
        prog_run_array_release(old);
    }
    return 0;
}

bpf_prog_run_array* cgroup_bpf_effective(cgroup* cgrp, u32 type)
{
    // The caller must be in an RCU read section for as long as it uses the array, because an
    // update may replace it at any moment. A null group gives a null array, which the run
    // functions treat as permission.
    if (!cgrp || type >= ATTACH_TYPE_COUNT)
        return nullptr;
    return rcu_dereference(cgrp->bpf.effective[type]);
}

bool cgroup_bpf_prog_array_empty(cgroup* cgrp, u32 type)
{
    rcu_read_lock();
    bpf_prog_run_array* array = cgroup_bpf_effective(cgrp, type);
    // An array's end is marked by an item without a program, so looking at the first item is
    // enough. The answer may be out of date once the lock is dropped; callers use it only to skip
    // preparing a context.
    const bool empty = !array || !array->items[0].prog;
    rcu_read_unlock();
    return empty;
}

// ---- attach, detach, query ----

int cgroup_bpf_attach_prog(cgroup* cgrp, bpf_prog* prog, u32 type, u32 flags)
{
    if (type >= ATTACH_TYPE_COUNT || !prog)
        return -EINVAL;
    if ((flags & CG_ATTACH_F_OVERRIDE) && (flags & CG_ATTACH_F_MULTI))
        return -EINVAL;
    if (!hierarchy_allows_attach(cgrp, type))
        return -EPERM;
    list_head* progs = &cgrp->bpf.progs[type];
    // The mode can change only while the list is empty. Detaching the last program resets the
    // flags to 0, after which any valid mode is accepted again.
    if (!list_empty(progs) && cgrp->bpf.flags[type] != flags)
        return -EPERM;
    if (prog_list_length(progs) >= CG_BPF_MAX_PROGS)
        return -E2BIG;

    // Storage is allocated before the list is touched, so this failure needs no undoing.
    void* storage[STORAGE_KINDS] = {};
    void* old_storage[STORAGE_KINDS] = {};
    if (storage_alloc(prog, storage))
        return -ENOMEM;

    cgroup_prog_entry* entry = nullptr;
    bool fresh_entry = false;
    bpf_prog* old_prog = nullptr;
    if (flags & CG_ATTACH_F_MULTI) {
        // A program can be attached only once to the same group and type in multi mode. Ancestors
        // are not searched, so the same program may run again from one of them.
        for (cgroup_prog_entry* e : list_entries(progs, &cgroup_prog_entry::node))
            if (e->prog == prog) {
                storage_free(storage);
                return -EINVAL;
            }
    } else if (!list_empty(progs)) {
        // Without multi there is one entry at most, and it is reused: the old program and storage
        // are set aside until the update has succeeded, so they can be put back.
        entry = list_first_entry(progs, &cgroup_prog_entry::node);
        old_prog = entry->prog;
        for (unsigned k = 0; k < STORAGE_KINDS; k++)
            old_storage[k] = entry->storage[k];
        storage_withdraw(old_storage);
    }
    if (!entry) {
        entry = static_cast<cgroup_prog_entry*>(kzalloc(sizeof(*entry), GFP_KERNEL));
        if (!entry) {
            storage_free(storage);
            return -ENOMEM;
        }
        fresh_entry = true;
        list_push_back(&entry->node, progs);
    }
    entry->prog = prog;
    for (unsigned k = 0; k < STORAGE_KINDS; k++)
        entry->storage[k] = storage[k];

    // The flags go in before the update because cgroup_bpf_compute_effective reads them to decide
    // what is inherited. They are restored along with the entry if it fails.
    const u32 saved_flags = cgrp->bpf.flags[type];
    cgrp->bpf.flags[type] = flags;
    int err = cgroup_bpf_update_effective(cgrp, type);
    if (err) {
        cgrp->bpf.flags[type] = saved_flags;
        storage_free(storage);
        if (fresh_entry) {
            list_unlink(&entry->node);
            kfree(entry);
        } else {
            entry->prog = old_prog;
            for (unsigned k = 0; k < STORAGE_KINDS; k++)
                entry->storage[k] = old_storage[k];
            storage_publish(old_storage, cgrp, type);
        }
        return err;
    }

    // From here the call cannot fail. No reference to the program was taken, so the entry keeps
    // the one the caller held, and detach, replacement or group release puts it later. On the
    // error paths above it stays with the caller.
    enabled_inc();
    storage_free(old_storage);
    if (old_prog) {
        bpf_prog_put(old_prog);
        enabled_dec();
    }
    storage_publish(storage, cgrp, type);
    return 0;
}

int cgroup_bpf_detach_prog(cgroup* cgrp, bpf_prog* prog, u32 type)
{
    if (type >= ATTACH_TYPE_COUNT)
        return -EINVAL;
    list_head* progs = &cgrp->bpf.progs[type];
    cgroup_prog_entry* entry = nullptr;
    // In multi mode the program picks the entry and must be given.
    if (cgrp->bpf.flags[type] & CG_ATTACH_F_MULTI) {
        if (!prog)
            return -EINVAL;
        for (cgroup_prog_entry* e : list_entries(progs, &cgroup_prog_entry::node))
            if (e->prog == prog) {
                entry = e;
                break;
            }
        if (!entry)
            return -ENOENT;
    } else {
        if (list_empty(progs))
            return -ENOENT;
        // One program at most: whatever is attached goes, whichever program was named.
        entry = list_first_entry(progs, &cgroup_prog_entry::node);
    }

    // The entry is emptied but stays linked, so the rebuild leaves it out, and a failure is undone
    // by writing one pointer back, at its old place in the order. Program and storage are released
    // only once no updated array names them.
    bpf_prog* old_prog = entry->prog;
    entry->prog = nullptr;
    int err = cgroup_bpf_update_effective(cgrp, type);
    if (err) {
        entry->prog = old_prog;
        return err;
    }
    list_unlink(&entry->node);
    storage_withdraw(entry->storage);
    storage_free(entry->storage);
    kfree(entry);
    if (list_empty(progs))
        cgrp->bpf.flags[type] = 0;
    bpf_prog_put(old_prog);
    enabled_dec();
    return 0;
}

int cgroup_bpf_query_progs(cgroup* cgrp, const ::bpf_attr* attr, ::bpf_attr __user* uattr)
{
    const ::bpf_attr_query& q = attr->query;
    const u32 type = q.attach_type;
    if (type >= ATTACH_TYPE_COUNT)
        return -EINVAL;
    list_head* progs = &cgrp->bpf.progs[type];
    const u32 flags = cgrp->bpf.flags[type];
    bpf_prog_run_array* effective = rcu_dereference_protected(cgrp->bpf.effective[type]);
    const bool want_effective = q.query_flags & CG_QUERY_F_EFFECTIVE;
    u32 cnt = want_effective ? (effective ? prog_run_array_count(effective) : 0) : prog_list_length(progs);

    // The full count is reported before any ids are copied, so a caller can pass prog_cnt 0 to
    // learn how much room it needs. For the directly attached list, 5 programs with room for 3
    // report 5, copy three ids and return -ENOSPC.
    if (put_user(flags, &uattr->query.attach_flags) || put_user(cnt, &uattr->query.prog_cnt))
        return -EFAULT;
    u32 __user* ids = static_cast<u32 __user*>(bpf_user_ptr(q.prog_ids));
    if (q.prog_cnt == 0 || !ids || cnt == 0)
        return 0;
    int ret = 0;
    if (q.prog_cnt < cnt) {
        cnt = q.prog_cnt;
        ret = -ENOSPC;
    }
    if (want_effective)
        return prog_run_array_ids_to_user(effective, ids, cnt);
    u32 i = 0;
    for (cgroup_prog_entry* e : list_entries(progs, &cgroup_prog_entry::node)) {
        if (i == cnt)
            break;
        if (!e->prog)
            continue;
        if (put_user(e->prog->aux->id, ids + i))
            return -EFAULT;
        i++;
    }
    return ret;
}

int cgroup_bpf_attach(cgroup* cgrp, bpf_prog* prog, u32 type, u32 flags)
{
    mutex_lock(&cgroup_mutex);
    int ret = cgroup_bpf_attach_prog(cgrp, prog, type, flags);
    mutex_unlock(&cgroup_mutex);
    return ret;
}

int cgroup_bpf_detach(cgroup* cgrp, bpf_prog* prog, u32 type)
{
    mutex_lock(&cgroup_mutex);
    int ret = cgroup_bpf_detach_prog(cgrp, prog, type);
    mutex_unlock(&cgroup_mutex);
    return ret;
}

int cgroup_bpf_query(cgroup* cgrp, const ::bpf_attr* attr, ::bpf_attr __user* uattr)
{
    mutex_lock(&cgroup_mutex);
    int ret = cgroup_bpf_query_progs(cgrp, attr, uattr);
    mutex_unlock(&cgroup_mutex);
    return ret;
}

int cgroup_bpf_attach_by_fd(const ::bpf_attr* attr, u32, bpf_prog* prog)
{
    cgroup* cgrp = cgroup_get_from_fd(int(attr->attach.target_fd));
    if (IS_ERR(cgrp))
        return int(PTR_ERR(cgrp));
    int ret = cgroup_bpf_attach(cgrp, prog, attr->attach.attach_type, attr->attach.attach_flags);
    cgroup_put(cgrp);
    return ret;
}

int cgroup_bpf_detach_by_fd(const ::bpf_attr* attr, u32 prog_type)
{
    cgroup* cgrp = cgroup_get_from_fd(int(attr->attach.target_fd));
    if (IS_ERR(cgrp))
        return int(PTR_ERR(cgrp));
    // A descriptor that names no such program detaches "none": only the multi mode needs one.
    bpf_prog* prog = bpf_prog_get_type_dev(int(attr->attach.attach_bpf_fd), prog_type, false);
    if (IS_ERR(prog))
        prog = nullptr;
    int ret = cgroup_bpf_detach(cgrp, prog, attr->attach.attach_type);
    if (prog)
        bpf_prog_put(prog);
    cgroup_put(cgrp);
    return ret;
}

int cgroup_bpf_query_by_fd(const ::bpf_attr* attr, ::bpf_attr __user* uattr)
{
    cgroup* cgrp = cgroup_get_from_fd(int(attr->query.target_fd));
    if (IS_ERR(cgrp))
        return int(PTR_ERR(cgrp));
    int ret = cgroup_bpf_query(cgrp, attr, uattr);
    cgroup_put(cgrp);
    return ret;
}

// ---- a group's life ----

namespace {

void cgroup_bpf_release_work(work_item* work)
{
    cgroup_bpf* bpf = container_of(work, &cgroup_bpf::release_work);
    cgroup* cgrp = container_of(bpf, &cgroup::bpf);

    // Taking the mutex keeps this apart from an update that is walking the tree and may still be
    // looking at this group.
    mutex_lock(&cgroup_mutex);
    for (u32 type = 0; type < ATTACH_TYPE_COUNT; type++) {
        for (cgroup_prog_entry* e : list_entries_safe(&bpf->progs[type], &cgroup_prog_entry::node)) {
            list_unlink(&e->node);
            if (e->prog) {
                bpf_prog_put(e->prog);
                enabled_dec();
            }
            storage_withdraw(e->storage);
            storage_free(e->storage);
            kfree(e);
        }
        bpf->flags[type] = 0;
        bpf_prog_run_array* old = bpf->effective[type];
        rcu_assign_pointer(bpf->effective[type], static_cast<bpf_prog_run_array*>(nullptr));
        prog_run_array_release(old);
    }
    mutex_unlock(&cgroup_mutex);

    // The ancestors' references go only after this group's arrays, which may name their programs,
    // have been dropped. The group's own reference goes last, because the work item and the BPF
    // state are embedded in it.
    for (cgroup* p = cgroup_parent(cgrp); p; p = cgroup_parent(p))
        percpu_ref_put(&p->bpf.refcnt);
    percpu_ref_exit(&bpf->refcnt);
    cgroup_put(cgrp);
}

// A percpu_ref release callback may run where sleeping is not allowed, while the cleanup takes a
// mutex, so it is handed to a work queue.
void cgroup_bpf_release_ref(percpu_ref* ref)
{
    cgroup_bpf* bpf = container_of(ref, &cgroup_bpf::refcnt);
    INIT_WORK(&bpf->release_work, cgroup_bpf_release_work);
    queue_work(system_wq, &bpf->release_work);
}

}  // namespace

int cgroup_bpf_init_inherited(cgroup* cgrp)
{
    bpf_prog_run_array* arrays[ATTACH_TYPE_COUNT] = {};
    int ret = percpu_ref_init(&cgrp->bpf.refcnt, cgroup_bpf_release_ref, 0, GFP_KERNEL);
    if (ret)
        return ret;
    // Holding each ancestor keeps its programs and storage alive while this group's arrays point
    // at them without references of their own.
    for (cgroup* p = cgroup_parent(cgrp); p; p = cgroup_parent(p))
        percpu_ref_get(&p->bpf.refcnt);
    for (u32 type = 0; type < ATTACH_TYPE_COUNT; type++) {
        list_init(&cgrp->bpf.progs[type]);
        cgrp->bpf.flags[type] = 0;
    }
    cgrp->bpf.inactive = nullptr;
    // All arrays are built locally before any is published. On failure the slots not reached are
    // still null, and the references on the ancestors are returned.
    for (u32 type = 0; type < ATTACH_TYPE_COUNT; type++) {
        if (cgroup_bpf_compute_effective(cgrp, type, &arrays[type])) {
            for (bpf_prog_run_array* a : arrays)
                prog_run_array_release(a);
            for (cgroup* p = cgroup_parent(cgrp); p; p = cgroup_parent(p))
                percpu_ref_put(&p->bpf.refcnt);
            percpu_ref_exit(&cgrp->bpf.refcnt);
            return -ENOMEM;
        }
    }
    for (u32 type = 0; type < ATTACH_TYPE_COUNT; type++)
        rcu_assign_pointer(cgrp->bpf.effective[type], arrays[type]);
    return 0;
}

void cgroup_bpf_go_offline(cgroup* cgrp)
{
    // Killing the count may lead to the release work at once or much later. This reference keeps
    // the group's memory until that work drops it as its final step.
    css_get(&cgrp->self);
    percpu_ref_kill(&cgrp->bpf.refcnt);
}

// ---- running ----

u32 cgroup_bpf_run_array_each(const bpf_prog_run_array* array, const void* ctx, cgroup_bpf_each_fn each, void* arg)
{
    // A refusal does not end the walk: results 1, 0, 1 run all three programs and return 0. Only
    // the low bit can survive, so a lone result of 3 gives 1 and a lone 2 gives 0. The callback
    // can stop the walk, but the result it was shown already counts.
    u32 ret = 1;
    if (!array)
        return ret;
    for (const bpf_prog_array_item* item = array->items; item->prog; item++) {
        bpf_cgroup_storage_set(item->cgroup_storage);
        const u32 r = bpf_prog_run_counted(item->prog, ctx);
        ret &= r;
        if (each && !each(arg, item->prog, r))
            break;
    }
    return ret;
}

u32 cgroup_bpf_run_array(const bpf_prog_run_array* array, const void* ctx)
{
    return cgroup_bpf_run_array_each(array, ctx, nullptr, nullptr);
}

u32 cgroup_bpf_run_cgroup(cgroup* cgrp, u32 type, const void* ctx)
{
    // The guard covers both the loading of the array and the run, so the array cannot go away
    // between the two.
    cgroup_bpf_run_guard guard;
    return cgroup_bpf_run_array(cgroup_bpf_effective(cgrp, type), ctx);
}

namespace {

bool inet_family(const sock* sk) { return sk->sk_family == AF_INET || sk->sk_family == AF_INET6; }

cgroup* sock_cgroup(const sock* sk) { return sock_cgroup_ptr(sk->sk_cgrp_data); }

// The egress verdict: bit 0 of every result keeps the packet, bit 1 of any asks for
// congestion to be signalled.
struct egress_verdict {
    u32 keep = 1;
    u32 congestion = 0;
};

bool egress_each(void* arg, const bpf_prog*, u32 ret)
{
    auto* v = static_cast<egress_verdict*>(arg);
    v->keep &= ret & 1;
    v->congestion |= (ret >> 1) & 1;
    return true;
}

}  // namespace

int __cgroup_bpf_run_filter_skb(sock* sk, skbuff* skb, u32 type)
{
    if (!sk || !sk_fullsock(sk) || !inet_family(sk))
        return 0;
    cgroup* cgrp = sock_cgroup(sk);
    if (!cgrp)
        return 0;

    // Programs expect the packet to start at its network header. If data stands 20 bytes past it,
    // data moves back by 20 and a length of 1000 becomes 1020. Both are restored after the run,
    // together with the socket.
    const unsigned long offset = static_cast<unsigned long>(skb->data - skb_network_header(skb));
    sock* saved_sk = skb->sk;
    skb->sk = sk;
    skb->data -= offset;
    skb->len += u32(offset);
    // Set only after data and len have moved, since skb_headlen depends on len. The slot lies in
    // control bytes that may be in use, hence the saved value.
    void** end_slot = skb_data_end_slot(skb);
    void* saved_end = *end_slot;
    *end_slot = skb->data + skb_headlen(skb);

    egress_verdict verdict;
    u32 ret = 1;
    {
        cgroup_bpf_run_guard guard;
        const bpf_prog_run_array* array = cgroup_bpf_effective(cgrp, type);
        for (const bpf_prog_array_item* item = array ? array->items : nullptr; item && item->prog; item++) {
            const bool uses_cb = item->prog->flags & BPF_PROG_USES_CB;
            u8 cb_saved[BPF_SKB_CB_PROG_LEN];
            // Each program that uses the control bytes starts with zeros and sees neither the
            // stack's data nor an earlier program's leftovers. The stack's bytes are back before
            // the next program runs.
            if (uses_cb) {
                memcpy(cb_saved, skb->control + BPF_SKB_CB_PROG_AT, sizeof(cb_saved));
                memset(skb->control + BPF_SKB_CB_PROG_AT, 0, sizeof(cb_saved));
            }
            bpf_cgroup_storage_set(item->cgroup_storage);
            const u32 r = bpf_prog_run_counted(item->prog, skb);
            if (uses_cb)
                memcpy(skb->control + BPF_SKB_CB_PROG_AT, cb_saved, sizeof(cb_saved));
            ret &= r;
            egress_each(&verdict, item->prog, r);
        }
    }

    *end_slot = saved_end;
    skb->data += offset;
    skb->len -= u32(offset);
    skb->sk = saved_sk;

    // Egress has four outcomes: results 1 and 1 give 0, 3 and 1 give 2 (send, signal congestion),
    // 3 and 2 give 1 (drop, signal congestion), and a lone 0 gives -EPERM. The other types know
    // only permit and refuse.
    if (type == CG_ATTACH_EGRESS) {
        if (verdict.keep)
            return verdict.congestion ? 2 : 0;
        return verdict.congestion ? 1 : -EPERM;
    }
    return ret == 1 ? 0 : -EPERM;
}

int cgroup_bpf_egress_then(net_namespace* ns, sock* sk, skbuff* skb, cgroup_bpf_output_fn next)
{
    // A packet owned by a socket other than the one sending is passed on unfiltered.
    if (!cgroup_bpf_enabled() || !sk || sk != skb->sk)
        return next(ns, sk, skb);
    const int verdict = __cgroup_bpf_run_filter_skb(sk, skb, CG_ATTACH_EGRESS);
    if (verdict == 0)
        return next(ns, sk, skb);
    // The packet is still sent; an error from the next step takes precedence over the congestion
    // signal.
    if (verdict == 2) {
        const int ret = next(ns, sk, skb);
        return ret ? ret : verdict;
    }
    // The packet is consumed here on refusal, as the next step would have done, so the caller must
    // not touch it after either outcome.
    kfree_skb(skb);
    return verdict;
}

int __cgroup_bpf_run_filter_sk(sock* sk, u32 type)
{
    return cgroup_bpf_run_cgroup(sock_cgroup(sk), type, sk) == 1 ? 0 : -EPERM;
}

int __cgroup_bpf_run_filter_sock_addr(sock* sk, sockaddr* uaddr, u32 type, void* t_ctx)
{
    if (!inet_family(sk))
        return 0;
    cgroup* cgrp = sock_cgroup(sk);
    if (!cgrp || cgroup_bpf_prog_array_empty(cgrp, type))
        return 0;
    // With no address given, programs read zeros from this buffer instead of following a null
    // pointer. It lives on this stack frame, so the context is valid only during the run.
    alignas(8) u8 unspec[128] = {};
    sock_addr_hook_state ctx{};
    ctx.sk = sk;
    ctx.uaddr = uaddr ? uaddr : reinterpret_cast<sockaddr*>(unspec);
    ctx.tmp_reg = 0;
    ctx.t_ctx = t_ctx;
    return cgroup_bpf_run_cgroup(cgrp, type, &ctx) == 1 ? 0 : -EPERM;
}

int __cgroup_bpf_run_filter_sock_ops(sock* sk, void* sock_ops, u32 type)
{
    return cgroup_bpf_run_cgroup(sock_cgroup(sk), type, sock_ops) == 1 ? 0 : -EPERM;
}

namespace {

// TCP's events: the reply of the socket's programs, or no answer when none ran or one refused.
int tcp_sock_ops_run(sock* sk, int op, u32 arg0, u32 arg1, u32 arg2)
{
    if (!cgroup_bpf_enabled())
        return TCP_SOCK_OPS_NO_ANSWER;
    // A request socket runs the programs of its listener's group.
    sock* owner = sk_fullsock(sk) ? sk : reqsk_listener(reinterpret_cast<request_sock*>(sk));
    if (!owner || cgroup_bpf_prog_array_empty(sock_cgroup(owner), CG_ATTACH_SOCK_OPS))
        return TCP_SOCK_OPS_NO_ANSWER;
    // The context carries the socket the event is about, which may be a request socket; the owner
    // only selects the group. is_fullsock tells programs which they have. The reply starts at 0,
    // so programs that permit without setting it yield 0.
    sock_ops_hook_state ctx{};
    ctx.sk = sk;
    ctx.op = u32(op);
    ctx.args[0] = arg0;
    ctx.args[1] = arg1;
    ctx.args[2] = arg2;
    ctx.is_fullsock = sk_fullsock(sk);
    if (__cgroup_bpf_run_filter_sock_ops(owner, &ctx, CG_ATTACH_SOCK_OPS))
        return TCP_SOCK_OPS_NO_ANSWER;
    return int(ctx.reply);
}

}  // namespace

int tcp_sock_ops_call(sock* sk, int op) { return tcp_sock_ops_run(sk, op, 0, 0, 0); }

void tcp_sock_ops_event(sock* sk, int op, u32 arg0, u32 arg1, u32 arg2)
{
    (void)tcp_sock_ops_run(sk, op, arg0, arg1, arg2);
}

int __cgroup_bpf_check_dev_permission(short kind, u32 major, u32 minor, short access, u32 type)
{
    dev_access_ctx ctx{};
    // Access goes in the upper half and kind in the lower: access 2 with kind 1 gives 0x00020001.
    // The casts through u16 stop a negative short from spreading its sign into the other half.
    ctx.access_type = (u32(u16(access)) << 16) | u16(kind);
    ctx.major = major;
    ctx.minor = minor;
    // The read section covers the task's group pointer as well as the run, since the task could
    // move to another group meanwhile.
    rcu_read_lock();
    cgroup* cgrp = task_dfl_cgroup(current);
    const u32 ret = cgroup_bpf_run_cgroup(cgrp, type, &ctx);
    rcu_read_unlock();
    // Unlike the socket hooks, a refusal is 1 here and not an errno; cgroup_hooks.cpp turns it
    // into -EPERM.
    return ret == 1 ? 0 : 1;
}

}  // namespace varnu
