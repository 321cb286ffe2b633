// Per-namespace user counts: how many namespaces (and inotify objects) of each kind a uid
// created in a user namespace, counted in that namespace and in every ancestor against each
// one's own limit, and the "user" limit files of each namespace.
//
// The hash table and the records' holder counts change under one lock with interrupts
// masked; the per-kind counters are atomic and raised with a compare-and-exchange against the
// limit, so that a limit is never exceeded.
#include <stddef.h>

#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/panic.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <varnu/ucount.h>
#include <varnu/user_namespace.h>

namespace varnu {

namespace {

constexpr unsigned UCOUNTS_HASHTABLE_SIZE = 1u << UCOUNTS_HASHTABLE_BITS;
ucounts* ucounts_hashtable[UCOUNTS_HASHTABLE_SIZE];
DEFINE_SPINLOCK(ucounts_lock);
using ucounts_guard = lock_guard<spin_lock_irqsave, spin_unlock_irqrestore, &ucounts_lock>;

unsigned ucounts_hash(const user_namespace* ns, kuid_t uid)
{
    u32 key = uid.val + u32(uintptr_t(ns));
    return (key * 0x61C88647u) >> (32 - UCOUNTS_HASHTABLE_BITS);
}

ucounts* find_ucounts(user_namespace* ns, kuid_t uid, unsigned h)
{
    for (ucounts* uc = ucounts_hashtable[h]; uc; uc = uc->chain_next)
        if (uc->ns == ns && uid_eq(uc->uid, uid))
            return uc;
    return nullptr;
}

// Under the lock: the record found (or `fresh`, inserted) with one more holder; none when
// its holder count is full. *fresh is cleared once inserted.
ucounts* hold_locked(user_namespace* ns, kuid_t uid, unsigned h, ucounts** fresh)
{
    ucounts* uc = find_ucounts(ns, uid, h);
    if (!uc) {
        uc = *fresh;
        *fresh = nullptr;
        uc->chain_next = ucounts_hashtable[h];
        ucounts_hashtable[h] = uc;
    }
    if (uc->count == UCOUNT_LIMIT_MAX)
        return nullptr;
    uc->count++;
    return uc;
}

// The record with one more holder, created when absent; none on exhaustion.
ucounts* get_ucounts(user_namespace* ns, kuid_t uid)
{
    unsigned h = ucounts_hash(ns, uid);
    {
        ucounts_guard g;
        if (ucounts* uc = find_ucounts(ns, uid, h))
            return uc->count == UCOUNT_LIMIT_MAX ? nullptr : (uc->count++, uc);
    }
    // Allocated outside the lock; another caller may insert a record meanwhile.
    auto* fresh = static_cast<ucounts*>(kzalloc(sizeof(ucounts), GFP_KERNEL));
    if (!fresh)
        return nullptr;
    fresh->ns = ns;
    fresh->uid = uid;
    ucounts* uc;
    {
        ucounts_guard g;
        uc = hold_locked(ns, uid, h, &fresh);
    }
    kfree(fresh);
    return uc;
}

void put_ucounts(ucounts* uc)
{
    bool gone = false;
    {
        ucounts_guard g;
        if (--uc->count == 0) {
            unsigned h = ucounts_hash(uc->ns, uc->uid);
            for (ucounts** pp = &ucounts_hashtable[h]; *pp; pp = &(*pp)->chain_next) {
                if (*pp == uc) {
                    *pp = uc->chain_next;
                    break;
                }
            }
            gone = true;
        }
    }
    if (gone)
        kfree(uc);
}

// Raises *v by one unless it is already at or above `limit`.
bool atomic_inc_below(atomic_t* v, int limit)
{
    int cur = atomic_read(v);
    for (;;) {
        if (cur >= limit)
            return false;
        if (atomic_try_cmpxchg(v, &cur, cur + 1))
            return true;
    }
}

}  // namespace

ucounts* ucount_inc(user_namespace* ns, kuid_t uid, ucount_type type)
{
    ucounts* uc = get_ucounts(ns, uid);
    if (!uc)
        return nullptr;
    ucounts* iter;
    for (iter = uc; iter; iter = iter->ns->ucounts) {
        if (!atomic_inc_below(&iter->ucount[type], iter->ns->ucount_max[type]))
            break;
    }
    if (!iter)
        return uc;
    for (ucounts* undo = uc; undo != iter; undo = undo->ns->ucounts)
        atomic_dec(&undo->ucount[type]);
    put_ucounts(uc);
    return nullptr;
}

void ucount_dec(ucounts* uc, ucount_type type)
{
    if (!uc)
        return;
    for (ucounts* iter = uc; iter; iter = iter->ns->ucounts) {
        if (WARN_ON(atomic_read(&iter->ucount[type]) <= 0))
            continue;
        atomic_dec(&iter->ucount[type]);
    }
    put_ucounts(uc);
}

// ---- the "user" limit files ----

namespace {

// A namespace's set of limit files, with the namespace it belongs to.
struct ucounts_set {
    sysctl_set set;
    user_namespace* ns;
};

int zero = 0;
int int_max = UCOUNT_LIMIT_MAX;

constexpr const char* UCOUNT_NAMES[UCOUNT_COUNTS] = {
    "max_user_namespaces",  "max_pid_namespaces",    "max_uts_namespaces",
    "max_ipc_namespaces",   "max_net_namespaces",    "max_mnt_namespaces",
    "max_cgroup_namespaces", "max_inotify_instances", "max_inotify_watches",
};

user_namespace* set_ns(sysctl_set* set) { return container_of(set, &ucounts_set::set)->ns; }

sysctl_set* user_lookup(sysctl_root*) { return current_user_ns()->set; }

int user_set_is_seen(sysctl_set* set) { return set_ns(set) == current_user_ns(); }

int user_permissions(sysctl_header* head, sysctl_table* table)
{
    user_namespace* ns = set_ns(head->set);
    int mode = table->mode;
    if (ns_capable(ns, CAP_SYS_RESOURCE)) {
        int owner = (mode >> 6) & 7;
        return (owner << 6) | (owner << 3) | owner;
    }
    return (mode & 0004) ? 0444 : 0;
}

sysctl_root user_sysctl_root = {
    .default_set = {},
    .lookup = user_lookup,
    .set_ownership = nullptr,
    .permissions = user_permissions,
};

ucounts_set init_ucounts_set;

void fill_table(sysctl_table* tbl, user_namespace* ns)
{
    for (unsigned i = 0; i < UCOUNT_COUNTS; i++) {
        tbl[i] = {};
        tbl[i].procname = UCOUNT_NAMES[i];
        tbl[i].data = &ns->ucount_max[i];
        tbl[i].maxlen = sizeof(int);
        tbl[i].mode = 0644;
        tbl[i].proc_handler = proc_dointvec_minmax;
        tbl[i].extra1 = &zero;
        tbl[i].extra2 = &int_max;
    }
    tbl[UCOUNT_COUNTS] = {};
}

bool register_in(ucounts_set* s, user_namespace* ns, sysctl_table* tbl)
{
    s->ns = ns;
    init_sysctl_set(&s->set, &user_sysctl_root, user_set_is_seen);
    fill_table(tbl, ns);
    sysctl_header* h = register_sysctl_table_in_set(&s->set, "user", tbl);
    if (!h) {
        retire_sysctl_set_checked(&s->set);
        return false;
    }
    ns->set = &s->set;
    ns->sysctls = h;
    return true;
}

}  // namespace

bool ucounts_sysctls_register(user_namespace* ns)
{
    auto* s = static_cast<ucounts_set*>(kzalloc(sizeof(ucounts_set), GFP_KERNEL));
    auto* tbl = static_cast<sysctl_table*>(kcalloc(UCOUNT_COUNTS + 1, sizeof(sysctl_table), GFP_KERNEL));
    if (!s || !tbl || !register_in(s, ns, tbl)) {
        kfree(tbl);
        kfree(s);
        return false;
    }
    return true;
}

void ucounts_sysctls_retire(user_namespace* ns)
{
    if (!ns->sysctls)
        return;
    sysctl_table* tbl = ns->sysctls->ctl_table_arg;
    unregister_sysctl_table(ns->sysctls);
    ns->sysctls = nullptr;
    sysctl_set* set = ns->set;
    ns->set = nullptr;
    retire_sysctl_set_checked(set);
    // The initial namespace's table and set are static.
    if (set != &init_ucounts_set.set) {
        kfree(tbl);
        kfree(container_of(set, &ucounts_set::set));
    }
}

namespace {
sysctl_table empty_user_dir[] = {{}};
sysctl_table init_user_table[UCOUNT_COUNTS + 1];
}  // namespace

int ucounts_sysctl_init()
{
    init_sysctl_set(&user_sysctl_root.default_set, &user_sysctl_root, nullptr);
    if (!register_sysctl("user", empty_user_dir))
        panic("ucounts: failed to register the user directory\n");
    if (!register_in(&init_ucounts_set, &init_user_ns, init_user_table))
        panic("ucounts: failed to register the initial namespace's limits\n");
    return 0;
}

}  // namespace varnu
