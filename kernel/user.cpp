// Per-user accounting records: one per kernel uid that has a holder, hashed by uid. The hash
// lock of this one-processor build is masking interrupts; the counters are atomic because
// many processes change them without it.
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/irqflags.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/cred.h>
#include <varnu/user_record.h>

namespace varnu {

namespace {

kmem_cache* uid_cachep;
hlist_head uidhash_table[UIDHASH_SZ];

constexpr int USER_RATELIMIT_INTERVAL = 250;  // ticks: one second
constexpr int USER_RATELIMIT_BURST = 100;

hlist_head* uidhashentry(kuid_t uid) { return &uidhash_table[uidhashfn(uid.val)]; }

// Called with the hash lock held.
user_record* uid_hash_find(kuid_t uid, hlist_head* head)
{
    for (hlist_link* n = head->first; n; n = n->next) {
        user_record* user = container_of(n, &user_record::uidhash_node);
        if (uid_eq(user->uid, uid)) {
            atomic_inc(&user->count);
            return user;
        }
    }
    return nullptr;
}

}  // namespace

// A rate-limit interval of 0: the root user is never limited.
user_record root_user_record = {
    .count = {1},
    .processes = {1},
    .sigpending = {0},
    .fanotify_listeners = {0},
    .epoll_watches = {0},
    .mq_bytes = 0,
    .locked_shm = 0,
    .unix_inflight = 0,
    .pipe_bufs = {0},
    .uidhash_node = {nullptr, nullptr},
    .uid = GLOBAL_ROOT_UID,
    .locked_vm = {0},
    .ratelimit = {},
};

user_record* uid_hash_lookup(kuid_t uid)
{
    irq_save_guard irq;
    return uid_hash_find(uid, uidhashentry(uid));
}

user_record* user_record_get(kuid_t uid)
{
    hlist_head* head = uidhashentry(uid);
    if (user_record* found = uid_hash_lookup(uid))
        return found;

    auto* fresh = static_cast<user_record*>(kmem_cache_zalloc(uid_cachep, GFP_KERNEL));
    if (!fresh)
        return nullptr;
    fresh->uid = uid;
    atomic_set(&fresh->count, 1);
    fresh->ratelimit = ratelimit_state_of(USER_RATELIMIT_INTERVAL, USER_RATELIMIT_BURST,
                                          RATELIMIT_MSG_ON_RELEASE);

    // The allocation may have slept: another task may have created the record meanwhile.
    irq_save_guard irq;
    if (user_record* found = uid_hash_find(uid, head)) {
        kmem_cache_free(uid_cachep, fresh);
        return found;
    }
    hlist_push_front(&fresh->uidhash_node, head);
    return fresh;
}

void user_record_put(user_record* user)
{
    if (!user)
        return;
    if (!atomic_dec_and_test(&user->count))
        return;
    // The root user's record keeps its own reference; reaching zero is a counting fault.
    if (WARN_ON(user == &root_user_record)) {
        atomic_set(&user->count, 1);
        return;
    }
    {
        irq_save_guard irq;
        if (!hlist_unlinked(&user->uidhash_node))
            hlist_unlink(&user->uidhash_node);
    }
    kmem_cache_free(uid_cachep, user);
}

user_record* get_current_user_record()
{
    return user_record_ref(current_cred()->user);
}

void __init_text uid_cache_setup()
{
    uid_cachep = kmem_cache_create("uid_cache", sizeof(user_record), alignof(user_record),
                                   SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    for (hlist_head& head : uidhash_table)
        hlist_init(&head);
    irq_save_guard irq;
    hlist_link_init(&root_user_record.uidhash_node);
    hlist_push_front(&root_user_record.uidhash_node, uidhashentry(GLOBAL_ROOT_UID));
}

}  // namespace varnu
