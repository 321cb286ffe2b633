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

unsigned key_gc_delay = 300;
work_item key_gc_work = WORK_INITIALIZER(key_gc_work, key_gc_worker);

namespace {

constexpr s64 KEY_GC_NONE = 0x7fffffffffffffffll;

// Request bits.
constexpr unsigned KEY_GC_KICK_LINKS = 0;     // sweep keyrings
constexpr unsigned KEY_GC_REAP_TYPE = 1;      // a type is to be purged
constexpr unsigned KEY_GC_REAPING_TYPE = 2;   // the unregistering task sleeps on this bit

// Pass state, kept from one run to the next.
constexpr u8 GC_AGAIN = 0x01;
constexpr u8 GC_SWEEP_LINKS = 0x02;
constexpr u8 GC_SET_TIMER = 0x04;
constexpr u8 GC_DEAD_PASS_1 = 0x10;
constexpr u8 GC_DEAD_PASS_2 = 0x20;
constexpr u8 GC_DEAD_PASS_3 = 0x40;
constexpr u8 GC_FOUND_DEAD_KEY = 0x80;

wheel_timer key_gc_timer = {nullptr, nullptr, 0, key_gc_timer_expired, 0};
s64 key_gc_next_run = KEY_GC_NONE;
unsigned long key_gc_flags;
key_type* key_gc_dead_keytype;
u8 gc_state;

void key_gc_destroy_unused(list_head* keys)
{
    while (!list_empty(keys)) {
        key* k = container_of(keys->next, &key::graveyard_link);
        list_unlink(&k->graveyard_link);

        if (key_is_positive(k) && k->type()->destroy)
            k->type()->destroy(k);
        key_user_quota* user = k->user;
        if (key_flag(k, KEY_FLAG_CHARGED)) {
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
    if (time <= now || test_bit(KEY_GC_REAP_TYPE, &key_gc_flags)) {
        schedule_work(&key_gc_work);
    } else if (time < key_gc_next_run) {
        key_gc_next_run = time;
        unsigned long delta = (unsigned long)u32(time - now) * HZ;
        (void)mod_timer(&key_gc_timer, jiffies + delta);
    }
}

void key_gc_kick_links()
{
    set_bit(KEY_GC_KICK_LINKS, &key_gc_flags);
    schedule_work(&key_gc_work);
}

void key_gc_timer_expired(wheel_timer* timer)
{
    key_gc_next_run = KEY_GC_NONE;
    key_gc_kick_links();
}

void key_gc_purge_type(key_type* type)
{
    key_gc_dead_keytype = type;
    set_bit(KEY_GC_REAPING_TYPE, &key_gc_flags);
    set_bit(KEY_GC_REAP_TYPE, &key_gc_flags);
    schedule_work(&key_gc_work);
    (void)wait_on_bit(&key_gc_flags, KEY_GC_REAPING_TYPE, TASK_UNINTERRUPTIBLE);
    key_gc_dead_keytype = nullptr;
}

void key_gc_worker(work_item* work)
{
    s64 now = key_now();
    s64 limit = now > s64(key_gc_delay) ? now - key_gc_delay : key_gc_delay;
    s64 next_expiry = KEY_GC_NONE;

    // Pass 1 of a purge becomes pass 2 and pass 2 becomes pass 3; nothing else carries over.
    gc_state = u8((gc_state << 1) & (GC_DEAD_PASS_2 | GC_DEAD_PASS_3));
    if (test_and_clear_bit(KEY_GC_KICK_LINKS, &key_gc_flags))
        gc_state |= GC_SWEEP_LINKS | GC_SET_TIMER;
    if (test_and_clear_bit(KEY_GC_REAP_TYPE, &key_gc_flags))
        gc_state |= GC_DEAD_PASS_1;
    key_type* dead = key_gc_dead_keytype;

    list_head graveyard;
    list_init(&graveyard);

    rb_node* n = rb_first(&key_serial_tree);
    while (n) {
        key* k = rb_entry(n, &key::serial_node);
        rb_node* next = rb_next(n);

        if (atomic_read(&k->usage) == 0) {
            rb_erase(&k->serial_node, &key_serial_tree);
            list_push_back(&k->graveyard_link, &graveyard);
            gc_state |= GC_AGAIN;
            n = next;
            continue;
        }

        if (gc_state & GC_DEAD_PASS_1) {
            if (k->type() == dead) {
                set_bit(KEY_FLAG_DEAD, &k->flags);
                k->perm = 0;
                gc_state |= GC_FOUND_DEAD_KEY;
                goto next_key;
            }
            if (k->type() == &key_type_keyring && k->restrict_link) {
                keyring_restriction_drop_type(k, dead);
                goto next_key;
            }
        }

        if (gc_state & GC_SET_TIMER) {
            s64 expiry = READ_ONCE(k->expiry);
            if (expiry > limit && expiry < next_expiry)
                next_expiry = expiry;
        }
        if ((gc_state & GC_DEAD_PASS_2) && k->type() == dead)
            gc_state |= GC_FOUND_DEAD_KEY;
        if ((gc_state & (GC_SWEEP_LINKS | GC_DEAD_PASS_2)) && k->type() == &key_type_keyring) {
            keyring_sweep_dead(k, limit);
            goto next_key;
        }
        if ((gc_state & GC_DEAD_PASS_3) && k->type() == dead) {
            rwsem_write_guard g(&k->sem);
            k->index_key.type = &key_type_dead;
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

    if ((gc_state & GC_SET_TIMER) && next_expiry != KEY_GC_NONE)
        key_gc_arm(next_expiry + key_gc_delay);

    if ((gc_state & GC_DEAD_PASS_2) || !list_empty(&graveyard)) {
        synchronize_rcu();
        key_gc_destroy_unused(&graveyard);
    }

    if (gc_state & (GC_DEAD_PASS_1 | GC_DEAD_PASS_2)) {
        if (!(gc_state & GC_FOUND_DEAD_KEY)) {
            // No key of the type is left: the purge ends in this run.
            gc_state &= u8(~(GC_DEAD_PASS_1 | GC_DEAD_PASS_2));
            gc_state |= GC_DEAD_PASS_3;
        } else {
            gc_state |= GC_AGAIN;
        }
    }
    if (gc_state & GC_DEAD_PASS_3) {
        clear_bit(KEY_GC_REAPING_TYPE, &key_gc_flags);
        wake_up_bit(&key_gc_flags, KEY_GC_REAPING_TYPE);
    }
    if (gc_state & GC_AGAIN)
        schedule_work(&key_gc_work);
}

}  // namespace varnu
