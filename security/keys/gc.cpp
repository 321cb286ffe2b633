// The key collector: a work item on the system workqueue that frees unreferenced keys,
// sweeps links to expired, revoked, invalidated and dead keys out of keyrings, re-arms a
// timer for the next expiry, and retires the keys of an unregistered type over three passes.
//
// Only the collector takes keys out of the serial tree, so the walk can go on from the key
// it stands at after anything that sleeps. Unreferenced keys are destroyed only after an RCU
// grace period, so lock-free readers never see a freed key.
#include "internal.h"

#include <varnu/bug.h>
#include <varnu/jiffies.h>
#include <varnu/preempt.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timer.h>
#include <varnu/wait_bit.h>

namespace varnu {

unsigned key_setting_gc_delay = 300;
work_item key_collector_work = WORK_INITIALIZER(key_collector_work, key_gc_worker);

namespace {

constexpr s64 COLLECTOR_NO_RUN = 0x7fffffffffffffffll;

// Request bits.
constexpr unsigned REQ_SWEEP_LINKS = 0;     // sweep keyrings
constexpr unsigned REQ_REAP_TYPE = 1;      // a type is to be purged
constexpr unsigned REQ_REAPING_TYPE = 2;   // the unregistering task sleeps on this bit

// Pass state, kept from one run to the next.
constexpr u8 PASS_AGAIN = 0x01;
constexpr u8 PASS_SWEEP_LINKS = 0x02;
constexpr u8 PASS_NEXT_EXPIRY = 0x04;
constexpr u8 PASS_DEAD_1 = 0x10;
constexpr u8 PASS_DEAD_2 = 0x20;
constexpr u8 PASS_DEAD_3 = 0x40;
constexpr u8 PASS_FOUND_DEAD = 0x80;

wheel_timer collector_timer = {nullptr, nullptr, 0, key_gc_timer_expired, 0};
s64 collector_next_run = COLLECTOR_NO_RUN;
unsigned long collector_requests;
key_type* collector_dying_type;
u8 collector_passes;

void key_gc_destroy_unused(list_head* keys)
{
    while (!list_empty(keys)) {
        key* k = container_of(keys->next, &key::graveyard_link);
        list_unlink(&k->graveyard_link);

        if (key_positive(k) && k->type()->destroy)
            k->type()->destroy(k);
        key_user_quota* user = k->user;
        if (key_flag(k, KEY_IS_CHARGED)) {
            user->qnkeys--;
            user->qnbytes -= k->quotalen;
        }
        atomic_dec(&user->nkeys);
        if (key_read_state(k) != 0)
            atomic_dec(&user->nikeys);
        key_user_release(user);
        (void)key_tag_release(k->index_key.domain_tag);
        kfree(k->index_key.description);
        memset(static_cast<void*>(k), 0, sizeof(*k));
        kmem_cache_free(key_jar, k);
    }
}

}  // namespace

void key_gc_arm(s64 time)
{
    s64 now = key_now();
    if (time <= now || test_bit(REQ_REAP_TYPE, &collector_requests)) {
        schedule_work(&key_collector_work);
    } else if (time < collector_next_run) {
        collector_next_run = time;
        unsigned long delta = (unsigned long)u32(time - now) * HZ;
        (void)mod_timer(&collector_timer, jiffies + delta);
    }
}

void key_gc_kick_links()
{
    set_bit(REQ_SWEEP_LINKS, &collector_requests);
    schedule_work(&key_collector_work);
}

void key_gc_timer_expired(wheel_timer* timer)
{
    collector_next_run = COLLECTOR_NO_RUN;
    key_gc_kick_links();
}

void key_gc_purge_type(key_type* type)
{
    collector_dying_type = type;
    set_bit(REQ_REAPING_TYPE, &collector_requests);
    set_bit(REQ_REAP_TYPE, &collector_requests);
    schedule_work(&key_collector_work);
    (void)wait_on_bit(&collector_requests, REQ_REAPING_TYPE, TASK_UNINTERRUPTIBLE);
    collector_dying_type = nullptr;
}

void key_gc_worker(work_item* work)
{
    s64 now = key_now();
    // A link goes `gc_delay` seconds after its key expired or was revoked. Before the clock
    // has run that long the limit is negative, below every expiry: no link is old enough.
    s64 limit = now - s64(key_setting_gc_delay);
    s64 next_expiry = COLLECTOR_NO_RUN;

    // Pass 1 of a purge becomes pass 2 and pass 2 becomes pass 3; nothing else carries over.
    collector_passes = u8((collector_passes << 1) & (PASS_DEAD_2 | PASS_DEAD_3));
    if (test_and_clear_bit(REQ_SWEEP_LINKS, &collector_requests))
        collector_passes |= PASS_SWEEP_LINKS | PASS_NEXT_EXPIRY;
    if (test_and_clear_bit(REQ_REAP_TYPE, &collector_requests))
        collector_passes |= PASS_DEAD_1;
    key_type* dead = collector_dying_type;

    list_head graveyard;
    list_init(&graveyard);

    rb_node* n = rb_first(&key_serial_tree);
    while (n) {
        key* k = rb_entry(n, &key::serial_node);
        rb_node* next = rb_next(n);

        if (atomic_read(&k->usage) == 0) {
            rb_erase(&k->serial_node, &key_serial_tree);
            list_push_back(&k->graveyard_link, &graveyard);
            collector_passes |= PASS_AGAIN;
            n = next;
            continue;
        }

        if (collector_passes & PASS_DEAD_1) {
            if (k->type() == dead) {
                set_bit(KEY_IS_DEAD, &k->flags);
                k->perm = 0;
                collector_passes |= PASS_FOUND_DEAD;
                goto next_key;
            }
            if (k->type() == &key_type_keyring && k->restrict_link) {
                keyring_restriction_drop_type(k, dead);
                goto next_key;
            }
        }

        if (collector_passes & PASS_NEXT_EXPIRY) {
            s64 expiry = READ_ONCE(k->expiry);
            if (expiry > limit && expiry < next_expiry)
                next_expiry = expiry;
        }
        if ((collector_passes & PASS_DEAD_2) && k->type() == dead)
            collector_passes |= PASS_FOUND_DEAD;
        if ((collector_passes & (PASS_SWEEP_LINKS | PASS_DEAD_2)) && k->type() == &key_type_keyring) {
            keyring_sweep_dead(k, limit);
            goto next_key;
        }
        if ((collector_passes & PASS_DEAD_3) && k->type() == dead) {
            rwsem_write_guard g(&k->sem);
            k->index_key.type = &dead_key_type;
            if (dead->destroy)
                dead->destroy(k);
            memset(&k->payload, 0xbd, sizeof(k->payload));
        }

    next_key:
        // The sweep may have slept; the key is still in the tree, so its successor is too.
        if (need_resched())
            _cond_resched();
        n = rb_next(&k->serial_node);
    }

    if ((collector_passes & PASS_NEXT_EXPIRY) && next_expiry != COLLECTOR_NO_RUN)
        key_gc_arm(next_expiry + key_setting_gc_delay);

    if ((collector_passes & PASS_DEAD_2) || !list_empty(&graveyard)) {
        synchronize_rcu();
        key_gc_destroy_unused(&graveyard);
    }

    if (collector_passes & (PASS_DEAD_1 | PASS_DEAD_2)) {
        if (!(collector_passes & PASS_FOUND_DEAD)) {
            // No key of the type is left: the purge ends in this run.
            collector_passes &= u8(~(PASS_DEAD_1 | PASS_DEAD_2));
            collector_passes |= PASS_DEAD_3;
        } else {
            collector_passes |= PASS_AGAIN;
        }
    }
    if (collector_passes & PASS_DEAD_3) {
        clear_bit(REQ_REAPING_TYPE, &collector_requests);
        wake_up_bit(&collector_requests, REQ_REAPING_TYPE);
    }
    if (collector_passes & PASS_AGAIN)
        schedule_work(&key_collector_work);
}

}  // namespace varnu
