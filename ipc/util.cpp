// The identity and permission model the three System V kinds share: identifier sets with
// their index map and key table, the get operation of msgget, semget and shmget, the access
// and owner tests, the permission record in its two user layouts, the /proc/sysvipc files
// and the start-up of all of it.
//
// An identifier is (seq << ipc_seq_shift) + index. The index comes from a cyclic allocation
// over a span a little wider than the set's population, so a removed object's index is not
// reused at once; when the allocation wraps the set's sequence number moves on, and a stale
// identifier no longer matches the object that took its index.
#include <stddef.h>

#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/ipc.h>
#include <varnu/ipc_namespace.h>
#include <varnu/pid.h>
#include <varnu/pid_namespace.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/rhashtable.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>

#include "util.h"

namespace varnu {

int ipc_index_limit = IPC_INDEX_LIMIT_DEFAULT;
// The number of index bits in an identifier: with 15, sequence 2 and index 5 give 2 * 32768 + 5 =
// 65541.
int ipc_seq_shift = 15;
int ipc_index_min_cycle = 64;

// Changes the three values together, since the index limit has to fit below the shift. More index
// bits leave fewer sequence numbers: seq_limit falls from 65535 to 127. Identifiers are decoded
// with the same shift, so it must not change once any exist.
__init_text int ipcmni_extend_option(char* text)
{
    ipc_index_limit = IPC_INDEX_LIMIT_EXTENDED;
    ipc_seq_shift = 24;
    ipc_index_min_cycle = 4096;
    pr_info("IPCMNI extended to %d.\n", ipc_index_limit);
    return 0;
}

// Objects are found by their key alone. IPC_PRIVATE objects are not entered, so many of them can
// exist side by side.
const rht_params ipc_key_params = {
    .nelem_hint = 0,
    .key_len = sizeof(s32),
    .key_offset = offsetof(ipc_object, key),
    .head_offset = offsetof(ipc_object, key_link),
    .max_size = 0,
    .min_size = 0,
    .automatic_shrinking = true,
    .hashfn = nullptr,
    .obj_hashfn = nullptr,
    .obj_cmpfn = nullptr,
};

void ipc_id_set_init(ipc_id_set* set)
{
    set->in_use = 0;
    set->seq = 0;
    __init_rwsem(&set->rwsem, "&ids->rwsem", nullptr);
    idr_init(&set->index_map);
    // No index yet. For last_idx this also keeps the first allocation, index 0, from being taken
    // for a wrap.
    set->max_idx = -1;
    set->last_idx = -1;
    // An empty table of the default size; only a set that never holds a keyed object would
    // do without it, so a failure here is not expected at the sizes the allocator serves.
    WARN_ON(rhashtable_init(&set->key_table, &ipc_key_params));
}

void ipc_id_set_destroy(ipc_id_set* set)
{
    idr_destroy(&set->index_map);
    rhashtable_destroy(&set->key_table);
}

namespace {

// The largest sequence number plus one: identifiers stay positive.
int seq_limit() { return 0x7fffffff >> ipc_seq_shift; }

int ipc_alloc_index(ipc_id_set* set, ipc_object* obj)
{
    // Half as much again as the population, within fixed bounds: 100 objects give a span of 150,
    // while 10 give 15, raised to ipc_index_min_cycle.
    int span = set->in_use * 3 / 2;
    if (span < ipc_index_min_cycle)
        span = ipc_index_min_cycle;
    if (span > ipc_index_limit)
        span = ipc_index_limit;
    // Nothing is stored until the identifier is complete: a lookup meanwhile finds nothing.
    int idx = idr_alloc_cyclic(&set->index_map, nullptr, 0, span, GFP_NOWAIT);
    if (idx < 0)
        return idx;
    // Indexes rise until the cyclic allocation wraps, so one that is not above the last means a
    // new round: after 63, index 0 raises the sequence number.
    if (idx <= set->last_idx) {
        set->seq++;
        if (set->seq >= seq_limit())
            set->seq = 0;
    }
    set->last_idx = idx;
    obj->seq = set->seq;
    idr_replace(&set->index_map, obj, unsigned(idx));
    obj->id = int((unsigned(set->seq) << ipc_seq_shift) + unsigned(idx));
    return idx;
}

}  // namespace

// Needs the set's rwsem held for writing. On success it returns the index with the object locked
// inside an RCU read section; on failure it returns an error with neither held.
int ipc_object_insert(ipc_id_set* set, ipc_object* obj, int limit)
{
    // Set before the first possible failure, so a caller can drop the object with
    // ipc_object_put_ref whatever the result.
    refcount_set(&obj->refcount, 1);
    if (limit > ipc_index_limit)
        limit = ipc_index_limit;
    if (set->in_use >= limit)
        return -ENOSPC;

    // Sets memory aside while sleeping is still allowed; the allocation itself runs under a
    // spinlock with GFP_NOWAIT.
    idr_preload(GFP_KERNEL);
    spin_lock_init(&obj->lock);
    rcu_read_lock();
    // Locked before it can be found, so a lookup that gets the object waits until its creator has
    // finished filling it in.
    spin_lock(&obj->lock);
    const cred* c = current_cred();
    obj->cuid = obj->uid = c->euid;
    obj->gid = obj->cgid = c->egid;
    obj->deleted = false;

    int idx = ipc_alloc_index(set, obj);
    idr_preload_end();
    if (idx >= 0 && obj->key != IPC_PRIVATE) {
        int err = rhashtable_lookup_insert_fast(&set->key_table, &obj->key_link, ipc_key_params);
        if (err < 0) {
            // The key could not be entered, so the index is given back and the error takes its
            // place.
            idr_remove(&set->index_map, unsigned(idx));
            idx = err;
        }
    }
    if (idx < 0) {
        obj->deleted = true;
        ipc_unlock(obj);
        return idx;
    }
    set->in_use++;
    if (idx > set->max_idx)
        set->max_idx = idx;
    return idx;
}

void ipc_object_remove(ipc_id_set* set, ipc_object* obj)
{
    int idx = ipc_index_of(obj->id);
    void* was = idr_remove(&set->index_map, unsigned(idx));
    WARN_ON_ONCE(was != obj);
    // A private object is not in the key table, either from the start or since
    // ipc_object_make_private took it out.
    if (obj->key != IPC_PRIVATE)
        WARN_ON_ONCE(rhashtable_remove_fast(&set->key_table, &obj->key_link, ipc_key_params));
    set->in_use--;
    obj->deleted = true;
    // Only losing the top index moves the maximum. With 0, 3 and 7 in use, removing 7 steps down
    // to 3; removing the last object ends at -1.
    if (idx == set->max_idx) {
        int i = idx;
        do {
            i--;
        } while (i >= 0 && !idr_find(&set->index_map, unsigned(i)));
        set->max_idx = i;
    }
}

void ipc_object_make_private(ipc_id_set* set, ipc_object* obj)
{
    if (obj->key == IPC_PRIVATE)
        return;
    // The key must still be the old one here, since the table finds the entry by it.
    WARN_ON_ONCE(rhashtable_remove_fast(&set->key_table, &obj->key_link, ipc_key_params));
    obj->key = IPC_PRIVATE;
}

// Fails once the count has reached zero, because the free is then already queued.
bool ipc_object_get_ref(ipc_object* obj) { return refcount_inc_not_zero(&obj->refcount); }

void ipc_object_put_ref(ipc_object* obj, void (*free)(rcu_head* head))
{
    if (refcount_dec_and_test(&obj->refcount))
        call_rcu(&obj->rcu, free);
}

bool ipc_check_access_slow(ipc_namespace* ns, ipc_object* obj, int requested, bool owner)
{
    // Shifts the class that applies into the low three bits. The owner's bits alone count for the
    // owner, even if the group or others are allowed more.
    int granted = obj->mode;
    if (owner)
        granted >>= 6;
    else if (in_group_p(obj->cgid) || in_group_p(obj->gid))
        granted >>= 3;
    // A request for 6 against granted bits of 4 leaves 2 missing, which only CAP_IPC_OWNER makes
    // up for.
    if ((requested & ~granted & 0007) && !ns_capable(ns->user_ns, CAP_IPC_OWNER))
        return false;
    return true;
}

ipc_object* ipc_find_by_id(ipc_id_set* set, int id)
{
    // The RCU read section stays open on success, so the object's memory stays valid until the
    // caller ends the section. On an error it is closed here.
    rcu_read_lock();
    ipc_object* obj = ipc_lookup_by_id(set, id);
    if (IS_ERR(obj))
        rcu_read_unlock();
    return obj;
}

ipc_object* ipc_lock_by_id(ipc_id_set* set, int id)
{
    ipc_object* obj = ipc_find_by_id(set, id);
    if (!IS_ERR(obj))
        ipc_lock_object(obj);
    return obj;
}

ipc_object* ipc_find_for_stat(ipc_namespace* ns, ipc_id_set* set, int id, bool by_index, bool check)
{
    rcu_read_lock();
    ipc_object* obj = by_index ? ipc_lookup_by_index(set, id) : ipc_lookup_by_id(set, id);
    if (!IS_ERR(obj) && check && ipc_check_access(ns, obj, 0444))
        obj = ERR_PTR<ipc_object>(-EACCES);
    // Covers a failed lookup and a refused access alike.
    if (IS_ERR(obj))
        rcu_read_unlock();
    return obj;
}

ipc_object* ipc_find_owned(ipc_namespace* ns, ipc_id_set* set, int id)
{
    rcu_read_lock();
    ipc_object* obj = ipc_ctl_lookup_owner(ns, set, id);
    if (IS_ERR(obj))
        rcu_read_unlock();
    return obj;
}

int ipc_get_object(ipc_namespace* ns, ipc_id_set* set, const ipc_kind_ops* ops,
                   const ipc_get_request* req)
{
    // Held over both the search and the creation, so two callers with the same key cannot both
    // find nothing and create two objects.
    rwsem_write_guard w(&set->rwsem);
    if (req->key == IPC_PRIVATE)
        return ops->create(ns, req);

    rcu_read_lock();
    auto* obj = static_cast<ipc_object*>(rhashtable_lookup(&set->key_table, &req->key, ipc_key_params));
    if (!obj) {
        rcu_read_unlock();
        if (!(req->flags & IPC_CREAT))
            return -ENOENT;
        return ops->create(ns, req);
    }
    ipc_lock_object(obj);
    int err;
    if ((req->flags & IPC_CREAT) && (req->flags & IPC_EXCL)) {
        err = -EEXIST;
    } else {
        err = 0;
        // Runs before the access test, so a request larger than the segment reports -EINVAL even
        // to a caller without permission.
        if (ops->extra_check)
            err = ops->extra_check(obj, req);
        if (!err && ipc_check_access(ns, obj, req->flags & 0xffff))
            err = -EACCES;
        if (!err)
            err = ops->associate(obj, req->flags);
        if (!err)
            err = obj->id;
    }
    ipc_unlock(obj);
    return err;
}

ipc_object* ipc_ctl_lookup_owner(ipc_namespace* ns, ipc_id_set* set, int id)
{
    ipc_object* obj = ipc_lookup_by_id(set, id);
    if (IS_ERR(obj))
        return obj;
    kuid_t euid = current_euid();
    if (uid_eq(euid, obj->cuid) || uid_eq(euid, obj->uid) || ns_capable(ns->user_ns, CAP_SYS_ADMIN))
        return obj;
    return ERR_PTR<ipc_object>(-EPERM);
}

int ipc_set_perm_from_user(const ipc_perm_record* in, ipc_object* obj)
{
    user_namespace* ns = current_user_ns();
    kuid_t uid = make_kuid(ns, in->uid);
    kgid_t gid = make_kgid(ns, in->gid);
    // Both ids are checked before anything is stored, so a refused change leaves the object as it
    // was.
    if (!uid_valid(uid) || !gid_valid(gid))
        return -EINVAL;
    obj->uid = uid;
    obj->gid = gid;
    // Only the permission bits are replaced. Bits above them hold state such as
    // SHM_MARKED_FOR_REMOVAL and SHM_PINNED, which IPC_SET must not clear.
    obj->mode = u16((obj->mode & ~0777) | (in->mode & 0777));
    return 0;
}

void ipc_perm_to_user(const ipc_object* obj, ipc_perm_record* out)
{
    user_namespace* ns = current_user_ns();
    out->key = obj->key;
    // An id with no mapping in the caller's user namespace is shown as the overflow id rather than
    // failing the call.
    out->uid = from_kuid_munged(ns, obj->uid);
    out->gid = from_kgid_munged(ns, obj->gid);
    out->cuid = from_kuid_munged(ns, obj->cuid);
    out->cgid = from_kgid_munged(ns, obj->cgid);
    out->mode = obj->mode;
    out->seq = obj->seq;
}

void ipc_perm_to_old_user(const ipc_perm_record* in, ipc_perm_record_old* out)
{
    out->key = in->key;
    out->uid = in->uid;
    out->gid = in->gid;
    out->cuid = in->cuid;
    out->cgid = in->cgid;
    out->mode = in->mode;
    out->seq = u16(in->seq);
    out->pad = 0;
}

int ipc_split_layout_flag(int* cmd)
{
    if (*cmd & IPC_NEW_LAYOUT) {
        *cmd &= ~IPC_NEW_LAYOUT;
        return IPC_NEW_LAYOUT;
    }
    return 0;
}

int ipc_highest_index(const ipc_id_set* set)
{
    if (set->in_use == 0)
        return -1;
    // With every index in use the highest one is known without max_idx.
    if (set->in_use == ipc_index_limit)
        return ipc_index_limit - 1;
    return set->max_idx;
}

void ipc_free_all(ipc_namespace* ns, ipc_id_set* set, void (*free)(ipc_namespace* ns, ipc_object* obj))
{
    rwsem_write_guard w(&set->rwsem);
    // Counted beforehand, because free may lower in_use as it goes or may keep an object, as
    // shm_segment_remove does while it is attached. Moving next past each index keeps such an
    // object from being visited twice.
    int left = set->in_use;
    for (int next = 0; left > 0; left--) {
        auto* obj = static_cast<ipc_object*>(idr_get_next(&set->index_map, &next));
        if (!obj)
            break;
        rcu_read_lock();
        ipc_lock_object(obj);
        // The callback releases the object lock and the RCU section opened above.
        free(ns, obj);
        next++;
    }
}

int ipc_copy_out(void __user* dst, const void* src, size_t size)
{
    return user_copy_out(dst, src, size) ? -EFAULT : 0;
}


// ---- /proc/sysvipc ----

namespace {

struct sysvipc_file {
    const char* path;
    const char* header;
    sysvipc_kind kind;
    sysvipc_show_fn show;
};

// What an open file holds while it is read.
struct sysvipc_iter {
    sysvipc_file* info;
    ipc_namespace* ns;
    pid_namespace* pid_ns;
};

ipc_id_set* sysvipc_set(sysvipc_iter* it)
{
    switch (it->info->kind) {
    case sysvipc_kind::sem:
        return &it->ns->sem_id_set;
    case sysvipc_kind::msg:
        return &it->ns->msg_id_set;
    default:
        return &it->ns->shm_id_set;
    }
}

// The object with the lowest index at or above `from`, with *pos one past its index; none
// ends the listing.
ipc_object* sysvipc_find(ipc_id_set* set, int from, s64* pos)
{
    int next = from;
    auto* obj = from < ipc_index_limit ? static_cast<ipc_object*>(idr_get_next(&set->index_map, &next)) : nullptr;
    // The position set here lies past every index, so a later read that starts from it finds
    // nothing again.
    if (!obj) {
        *pos = s64(ipc_index_limit) + 1;
        return nullptr;
    }
    *pos = s64(next) + 1;
    return obj;
}

void* sysvipc_start(seq_file* m, s64* pos)
{
    auto* it = static_cast<sysvipc_iter*>(m->private_);
    ipc_id_set* set = sysvipc_set(it);
    // Released in sysvipc_stop, which seq_file calls even when this finds nothing, so the set
    // cannot change while a buffer is filled.
    down_read(&set->rwsem);
    if (*pos == 0)
        return SEQ_HEADER_TOKEN;
    // The position is one past the index of the object to show: with objects at 3 and 7, position
    // 4 starts at index 3 again, and sysvipc_next then continues from 4 and finds 7.
    return sysvipc_find(set, int(*pos - 1), pos);
}

void* sysvipc_next(seq_file* m, void* v, s64* pos)
{
    auto* it = static_cast<sysvipc_iter*>(m->private_);
    if (v == SEQ_HEADER_TOKEN)
        return sysvipc_find(sysvipc_set(it), 0, pos);
    return sysvipc_find(sysvipc_set(it), int(*pos), pos);
}

void sysvipc_stop(seq_file* m, void* v)
{
    auto* it = static_cast<sysvipc_iter*>(m->private_);
    up_read(&sysvipc_set(it)->rwsem);
}

int sysvipc_show(seq_file* m, void* v)
{
    auto* it = static_cast<sysvipc_iter*>(m->private_);
    if (v == SEQ_HEADER_TOKEN) {
        seq_puts(m, it->info->header);
        return 0;
    }
    return it->info->show(m, static_cast<ipc_object*>(v));
}

const seq_operations sysvipc_seq_ops = {
    .start = sysvipc_start,
    .stop = sysvipc_stop,
    .next = sysvipc_next,
    .show = sysvipc_show,
};

int sysvipc_open(inode* in, filp* file)
{
    auto* it = static_cast<sysvipc_iter*>(__seq_open_private(file, &sysvipc_seq_ops, sizeof(sysvipc_iter)));
    if (!it)
        return -ENOMEM;
    it->info = static_cast<sysvipc_file*>(PDE_DATA(in));
    // The references keep both namespaces alive until release, so the listing stays that of the
    // opener even if the file is read elsewhere.
    it->ns = ipc_ns_get(current_ipc_ns());
    it->pid_ns = get_pid_ns(task_active_pid_ns(current));
    return 0;
}

int sysvipc_release(inode* in, filp* file)
{
    auto* m = static_cast<seq_file*>(file->private_data);
    auto* it = static_cast<sysvipc_iter*>(m->private_);
    // The references go first, because seq_release_private frees the iterator that names them.
    ipc_ns_put(it->ns);
    put_pid_ns(it->pid_ns);
    return seq_release_private(in, file);
}

const file_operations sysvipc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = sysvipc_open,
    .release = sysvipc_release,
};

}  // namespace

pid_namespace* sysvipc_pid_ns(seq_file* m) { return static_cast<sysvipc_iter*>(m->private_)->pid_ns; }
// Ids are translated for whoever opened the file, not for the task reading it.
user_namespace* sysvipc_user_ns(seq_file* m) { return m->file->f_cred->user_ns; }
// A null pid, such as the lpid of a segment not yet attached, is shown as 0.
int sysvipc_pid_nr(seq_file* m, const pid* p) { return p ? pid_nr_ns(p, sysvipc_pid_ns(m)) : 0; }

void sysvipc_proc_register(const char* path, const char* header, sysvipc_kind kind, sysvipc_show_fn show)
{
    auto* info = static_cast<sysvipc_file*>(kmalloc(sizeof(sysvipc_file), GFP_KERNEL));
    if (!info)
        return;
    *info = {path, header, kind, show};
    // Once registered, the entry keeps info for as long as it exists, so it is freed only when
    // registration fails.
    if (!proc_create_data(path, 0444, nullptr, &sysvipc_fops, info))
        kfree(info);
}

// ---- start-up ----

namespace {

int ipc_init()
{
    // Made first, because the paths registered by the calls below lie inside it.
    proc_mkdir("sysvipc", nullptr);
    sem_init();
    msg_init();
    shm_init();
    return ipc_sysctl_init();
}
device_initcall(ipc_init);

}  // namespace

}  // namespace varnu
