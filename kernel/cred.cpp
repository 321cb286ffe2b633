// Task credentials: preparing, committing, overriding and releasing credentials records.
//
// Only the current task replaces its own credentials, so the two task pointers change without
// a lock; readers of another task's credentials use RCU and get_task_cred.
#include <varnu/cred.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/key.h>
#include <varnu/mm_region.h>
#include <varnu/panic.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/user_namespace.h>
#include <varnu/user_record.h>
#include <uapi/varnu/clone.h>

#include <varnu/binfmts.h>


namespace varnu {

namespace {
kmem_cache* cred_jar;
}  // namespace

// Two references of its own keep the empty list from ever being freed.
group_info init_groups = {.usage = {2}, .ngroups = 0};

// The boot task's credentials and the template of kernel services: references from the boot
// task's two pointers and two of its own, so that it is never released.
cred initial_cred = {
    .usage = {4},
    .uid = GLOBAL_ROOT_UID,
    .gid = GLOBAL_ROOT_GID,
    .suid = GLOBAL_ROOT_UID,
    .sgid = GLOBAL_ROOT_GID,
    .euid = GLOBAL_ROOT_UID,
    .egid = GLOBAL_ROOT_GID,
    .fsuid = GLOBAL_ROOT_UID,
    .fsgid = GLOBAL_ROOT_GID,
    .securebits = 0,
    .cap_inheritable = __cap_empty_set,
    .cap_permitted = CAP_FULL_SET,
    .cap_effective = CAP_FULL_SET,
    .cap_bset = CAP_FULL_SET,
    .cap_ambient = __cap_empty_set,
    .jit_keyring = 0,
    .session_keyring = nullptr,
    .process_keyring = nullptr,
    .thread_keyring = nullptr,
    .request_key_auth = nullptr,
    .user = &root_user_record,
    .user_ns = &init_user_ns,
    .group_info = &init_groups,
    .non_rcu = 0,
};

const cred* current_cred() { return current->cred; }
const cred* current_real_cred() { return current->real_cred; }
const cred* __task_cred(const task_struct* task) { return rcu_dereference(task->real_cred); }

static void put_cred_rcu(rcu_head* rcu)
{
    cred* c = container_of(rcu, &cred::rcu);
    if (int usage = atomic_read(&c->usage); usage != 0)
        panic("CRED: put_cred_rcu() sees %p with usage %d\n", c, usage);
    key_put(c->session_keyring);
    key_put(c->process_keyring);
    key_put(c->thread_keyring);
    key_put(c->request_key_auth);
    if (c->group_info)
        put_group_info(c->group_info);
    user_record_put(c->user);
    put_user_ns(c->user_ns);
    kmem_cache_free(cred_jar, c);
}

// Out of line in this file too: its three checks are a trap and a bug-table entry each, and
// the file's own callers would otherwise take a copy of them apiece.
__attribute__((noinline)) void __put_cred(cred* c)
{
    BUG_ON(atomic_read(&c->usage) != 0);
    BUG_ON(c == current->cred);
    BUG_ON(c == current->real_cred);
    if (c->non_rcu)
        put_cred_rcu(&c->rcu);
    else
        call_rcu(&c->rcu, put_cred_rcu);
}

void task_creds_drop(task_struct* tsk)
{
    const cred* c = tsk->real_cred;
    tsk->real_cred = nullptr;
    put_cred(c);
    c = tsk->cred;
    tsk->cred = nullptr;
    put_cred(c);
}

const cred* get_task_cred(task_struct* task)
{
    rcu_read_lock();
    const cred* c;
    // A count already at zero is a record on its way out: the task is replacing it, so the
    // next read finds the new one.
    do {
        c = __task_cred(task);
    } while (!atomic_inc_not_zero(&const_cast<cred*>(c)->usage));
    rcu_read_unlock();
    return c;
}

cred* cred_alloc_empty()
{
    auto* c = static_cast<cred*>(kmem_cache_zalloc(cred_jar, GFP_KERNEL));
    if (!c)
        return nullptr;
    atomic_set(&c->usage, 1);
    return c;
}

// A private copy of `old` with usage 1 and its own references on what it points to.
static cred* cred_dup(const cred* old)
{
    auto* c = static_cast<cred*>(kmem_cache_alloc(cred_jar, GFP_KERNEL));
    if (!c)
        return nullptr;
    memcpy(c, old, sizeof(*c));
    c->rcu = {};
    c->non_rcu = 0;
    atomic_set(&c->usage, 1);
    if (c->group_info)
        get_group_info(c->group_info);
    if (c->user)
        user_record_ref(c->user);
    if (c->user_ns)
        get_user_ns(c->user_ns);
    key_get(c->session_keyring);
    key_get(c->process_keyring);
    key_get(c->thread_keyring);
    key_get(c->request_key_auth);
    return c;
}

cred* prepare_creds()
{
    return cred_dup(current->cred);
}

cred* cred_prepare_for_exec()
{
    cred* c = prepare_creds();
    if (!c)
        return nullptr;
    // A new program starts with no thread or process key ring.
    key_put(c->thread_keyring);
    c->thread_keyring = nullptr;
    key_put(c->process_keyring);
    c->process_keyring = nullptr;
    return c;
}

int cred_copy_for_fork(task_struct* p, unsigned long clone_flags)
{
    // p still carries the parent's pointers, without references of its own.
    if (!p->cred->thread_keyring && (clone_flags & CLONE_THREAD)) {
        p->real_cred = get_cred(p->cred);
        get_cred(p->cred);
        atomic_inc(&p->cred->user->processes);
        return 0;
    }

    cred* c = prepare_creds();
    if (!c)
        return -ENOMEM;
    if (clone_flags & CLONE_NEWUSER) {
        if (int ret = user_ns_create(c); ret < 0) {
            abort_creds(c);
            return ret;
        }
    }
    if (c->thread_keyring) {
        key_put(c->thread_keyring);
        c->thread_keyring = nullptr;
        if (clone_flags & CLONE_THREAD) {
            if (int ret = key_install_thread_keyring(c); ret < 0) {
                abort_creds(c);
                return ret;
            }
        }
    }
    // The process key ring belongs to the process: a new one starts without.
    if (!(clone_flags & CLONE_THREAD)) {
        key_put(c->process_keyring);
        c->process_keyring = nullptr;
    }
    atomic_inc(&c->user->processes);
    p->cred = p->real_cred = get_cred(c);
    return 0;
}

// Whether `subset`'s permitted set is covered by `set`: directly in the same namespace, or
// because `set`'s effective uid created an ancestor of `subset`'s namespace as its child.
static bool cred_cap_issubset(const cred* set, const cred* subset)
{
    if (set->user_ns == subset->user_ns)
        return cap_set_is_subset(subset->cap_permitted, set->cap_permitted);
    for (const user_namespace* ns = subset->user_ns; ns && ns != &init_user_ns; ns = ns->parent) {
        if (ns->parent == set->user_ns && uid_eq(ns->owner, set->euid))
            return true;
    }
    return false;
}

int commit_creds(cred* new_cred)
{
    task_struct* task = current;
    const cred* old = task->real_cred;

    BUG_ON(task->cred != old);
    BUG_ON(atomic_read(&new_cred->usage) < 1);

    get_cred(new_cred);  // for the second pointer

    if (!uid_eq(old->euid, new_cred->euid) || !gid_eq(old->egid, new_cred->egid) ||
        !uid_eq(old->fsuid, new_cred->fsuid) || !gid_eq(old->fsgid, new_cred->fsgid) ||
        !cred_cap_issubset(old, new_cred)) {
        if (task->mm)
            mm_set_dumpable(task->mm, suid_dumpable);
        task->parent_death_signal = 0;
        barrier();
    }

    if (!uid_eq(new_cred->fsuid, old->fsuid))
        key_thread_keyring_fsuid_sync(new_cred);
    if (!gid_eq(new_cred->fsgid, old->fsgid))
        key_thread_keyring_fsgid_sync(new_cred);

    // The process count moves to the new user; counted there before the record is visible.
    if (new_cred->user != old->user)
        atomic_inc(&new_cred->user->processes);
    rcu_assign_pointer(task->real_cred, new_cred);
    rcu_assign_pointer(task->cred, new_cred);
    if (new_cred->user != old->user)
        atomic_dec(&old->user->processes);

    put_cred(old);
    put_cred(old);
    return 0;
}

void abort_creds(cred* new_cred)
{
    BUG_ON(atomic_read(&new_cred->usage) < 1);
    put_cred(new_cred);
}

const cred* override_creds(const cred* new_cred)
{
    const cred* old = current->cred;
    current->cred = get_cred(new_cred);
    return old;
}

void revert_creds(const cred* old)
{
    const cred* override = current->cred;
    current->cred = old;
    put_cred(override);
}

cred* prepare_kernel_cred(task_struct* daemon)
{
    const cred* old = daemon ? get_task_cred(daemon) : get_cred(&initial_cred);
    cred* c = cred_dup(old);
    put_cred(old);
    if (!c)
        return nullptr;
    // A kernel service holds no key rings of its own.
    key_put(c->session_keyring);
    key_put(c->process_keyring);
    key_put(c->thread_keyring);
    key_put(c->request_key_auth);
    c->session_keyring = c->process_keyring = c->thread_keyring = c->request_key_auth = nullptr;
    c->jit_keyring = KEY_DEST_THREAD_KEYRING;
    return c;
}

int cred_fscmp(const cred* a, const cred* b)
{
    if (a == b)
        return 0;
    if (a->fsuid.val != b->fsuid.val)
        return a->fsuid.val < b->fsuid.val ? -1 : 1;
    if (a->fsgid.val != b->fsgid.val)
        return a->fsgid.val < b->fsgid.val ? -1 : 1;
    const group_info* ga = a->group_info;
    const group_info* gb = b->group_info;
    if (ga == gb)
        return 0;
    if (!ga)
        return -1;
    if (!gb)
        return 1;
    if (ga->ngroups != gb->ngroups)
        return ga->ngroups < gb->ngroups ? -1 : 1;
    for (int i = 0; i < ga->ngroups; i++) {
        if (ga->gid[i].val != gb->gid[i].val)
            return ga->gid[i].val < gb->gid[i].val ? -1 : 1;
    }
    return 0;
}

int set_create_files_as(cred* new_cred, kuid_t uid, kgid_t gid)
{
    if (!uid_valid(uid) || !gid_valid(gid))
        return -EINVAL;
    new_cred->fsuid = uid;
    new_cred->fsgid = gid;
    return 0;
}

int set_security_override(cred* new_cred, u32 secid) { return 0; }
int set_security_override_from_ctx(cred* new_cred, const char* secctx) { return -EOPNOTSUPP; }

void __init_text cred_cache_init()
{
    cred_jar = kmem_cache_create("cred_jar", sizeof(cred), alignof(cred),
                                 SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
    uid_cache_setup();
}

}  // namespace varnu
