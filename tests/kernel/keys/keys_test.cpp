// The key service on the e500 with its collector on the system workqueue: a type's purge over
// the collector's passes, unreferenced keys destroyed, revoked keys leaving their keyrings
// once the delay has passed, and two requests for one key sharing a construction. Every wait
// is on a completion, on the collector's work item or on a task's state: nothing depends on
// how fast the emulator runs.
// ktest.h first: it has a variable of its own named like the running-task macro.
#include "../ktest.h"
#include "../klog.h"

#include <varnu/completion.h>
#include <varnu/cred.h>
#include <varnu/timer.h>
#include <varnu/err.h>
#include <varnu/key.h>
#include <varnu/kthread.h>
#include <varnu/ktl/initializer_list.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/workqueue.h>

#include "../../../security/keys/internal.h"

namespace varnu::ktest {

namespace {

// Runs the collector until it has nothing left to do (each run may queue the next).
void collect()
{
    for (int i = 0; i < 8; i++) {
        synchronize_rcu();
        flush_work(&key_collector_work);
    }
}

key* new_keyring(const char* name)
{
    key* k = keyring_alloc(name, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(), 0x3f3f0000, 0, nullptr, nullptr);
    return IS_ERR(k) ? nullptr : k;
}

key* new_key(key_type* type, const char* desc, key* ring)
{
    key* k = key_alloc(type, desc, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(), 0x3f3f0000, 0, nullptr);
    if (IS_ERR(k))
        return nullptr;
    if (key_instantiate_and_link(k, "payload", 7, ring, nullptr) < 0) {
        key_put(k);
        return nullptr;
    }
    return k;
}

int dying_destroyed;

void dying_destroy(key* k)
{
    dying_destroyed++;
    user_destroy(k);
}

int allow_all(key*, const key_type*, const key_data_words*, key*) { return 0; }

key_type dying_type()
{
    key_type t = key_type_user;
    t.name = "ktest-dying";
    t.destroy = dying_destroy;
    t.link = {};
    return t;
}

// Unregistering a type marks its keys dead, sweeps their links, turns restrictions the type
// gave into refusals, destroys the payloads, and returns once all that is done.
void unregistering_a_type_purges_its_keys()
{
    static key_type type = dying_type();
    u64 mark = log_mark();
    KTEST_EXPECT(register_key_type(&type) == 0);
    KTEST_EXPECT(logged_since(mark, "Key type ktest-dying registered"));
    key* ring = new_keyring("ktest purge");
    key* guarded = new_keyring("ktest guarded");
    key* a = new_key(&type, "a", ring);
    key* b = new_key(&type, "b", ring);
    if (!KTEST_EXPECT(ring && guarded && a && b))
        return;
    auto* r = static_cast<keyring_restriction*>(kzalloc(sizeof(keyring_restriction), GFP_KERNEL));
    r->check = allow_all;
    r->keytype = &type;
    guarded->restrict_link = r;
    KTEST_EXPECT(ring->payload.keys.nr_leaves_on_tree == 2);
    dying_destroyed = 0;

    mark = log_mark();
    unregister_key_type(&type);
    KTEST_EXPECT(logged_since(mark, "Key type ktest-dying unregistered"));
    KTEST_EXPECT(dying_destroyed == 2);
    for (key* k : {a, b}) {
        KTEST_EXPECT(key_flag(k, KEY_IS_DEAD));
        KTEST_EXPECT(k->perm == 0);
        KTEST_EXPECT(k->type() == &dead_key_type);
        KTEST_EXPECT(key_validate(k) == -EKEYREVOKED);
    }
    KTEST_EXPECT(ring->payload.keys.nr_leaves_on_tree == 0);
    KTEST_EXPECT(r->check == keyring_restrict_refuse);
    key* later = new_key(&key_type_user, "refused", nullptr);
    KTEST_EXPECT(later && key_link(guarded, later) == -EPERM);

    // A type without keys goes in one run.
    static key_type empty = dying_type();
    empty.name = "ktest-empty";
    KTEST_EXPECT(register_key_type(&empty) == 0);
    unregister_key_type(&empty);
    KTEST_EXPECT(PTR_ERR(key_type_find("ktest-empty")) == -ENOKEY);

    for (key* k : {ring, guarded, a, b, later})
        key_put(k);
    collect();
}

// The last reference only wakes the collector, which takes the key out and gives its charge
// back.
void an_unreferenced_key_is_destroyed_in_the_next_run()
{
    key* k = key_alloc(&key_type_user, "ktest short", kuid_t{4242}, GLOBAL_ROOT_GID, current_cred(), 0x3f010000, 0,
                       nullptr);
    if (!KTEST_EXPECT(!IS_ERR(k)))
        return;
    key_number_t serial = k->serial;
    key_user_quota* q = key_user_get(kuid_t{4242});
    KTEST_EXPECT(q && q->qnkeys == 1);
    key_put(k);
    collect();
    KTEST_EXPECT(PTR_ERR(key_find_by_serial(serial)) == -ENOKEY);
    KTEST_EXPECT(q && q->qnkeys == 0 && q->qnbytes == 0 && atomic_read(&q->nkeys) == 0);
    if (q)
        key_user_release(q);
}

// A revoked key stays linked until the delay after its revocation has passed.
void a_revoked_key_leaves_its_keyring_after_the_delay()
{
    unsigned saved = key_setting_gc_delay;
    key_setting_gc_delay = 1;
    key* ring = new_keyring("ktest revoked");
    key* k = new_key(&key_type_user, "revoked", ring);
    if (!KTEST_EXPECT(ring && k))
        return;
    key_revoke(k);
    collect();
    KTEST_EXPECT(ring->payload.keys.nr_leaves_on_tree == 1);
    // The collector's timer fires a second after the revocation; give it three.
    for (int i = 0; i < 30 && ring->payload.keys.nr_leaves_on_tree; i++)
        msleep(100);
    collect();
    KTEST_EXPECT(ring->payload.keys.nr_leaves_on_tree == 0);
    key_setting_gc_delay = saved;
    key_put(k);
    key_put(ring);
    collect();
}

// ---- one construction for two requests ----

struct shared_construction {
    completion started;
    completion go;
    int calls;
};
shared_construction sc;

int slow_actor(key* auth_key, void* aux)
{
    sc.calls++;
    complete(&sc.started);
    wait_for_completion(&sc.go);
    const request_key_auth* rka = key_auth_record(auth_key);
    return key_instantiate_and_link(rka->target_key, "built", 5, nullptr, auth_key);
}

// Made on first use: the image runs no constructors of global records.
key_type* slow_type()
{
    static key_type t = [] {
        key_type made = key_type_user;
        made.name = "ktest-slow";
        made.request_key = slow_actor;
        made.link = {};
        return made;
    }();
    return &t;
}

struct requester {
    key* got;
    completion done;
};

int request_thread(void* data)
{
    auto* r = static_cast<requester*>(data);
    r->got = request_key_tag(slow_type(), "ktest shared", nullptr, "callout");
    // A request that ended without calling the actor must not leave the test waiting for it.
    complete(&sc.started);
    complete(&r->done);
    return 0;
}

void two_requests_share_one_construction()
{
    init_completion(&sc.started);
    init_completion(&sc.go);
    sc.calls = 0;
    requester first, second;
    init_completion(&first.done);
    init_completion(&second.done);
    task_struct* a = kthread_run(request_thread, &first, "ktest-req-a");
    if (!KTEST_EXPECT(!IS_ERR(a)))
        return;
    wait_for_completion(&sc.started);
    if (!KTEST_EXPECT(sc.calls == 1)) {
        wait_for_completion(&first.done);
        printk(KERN_ERR "ktest: the first request gave %ld\n", IS_ERR(first.got) ? PTR_ERR(first.got) : 0L);
        return;
    }
    task_struct* b = kthread_run(request_thread, &second, "ktest-req-b");
    if (!KTEST_EXPECT(!IS_ERR(b))) {
        complete(&sc.go);
        wait_for_completion(&first.done);
        return;
    }
    // The second finds the key under construction and sleeps on it.
    for (int i = 0; i < 200 && READ_ONCE(b->state) != TASK_UNINTERRUPTIBLE; i++)
        msleep(5);
    KTEST_EXPECT(READ_ONCE(b->state) == TASK_UNINTERRUPTIBLE);
    KTEST_EXPECT(!completion_done(&second.done));
    complete(&sc.go);
    wait_for_completion(&first.done);
    wait_for_completion(&second.done);
    KTEST_EXPECT(sc.calls == 1);
    KTEST_EXPECT(!IS_ERR(first.got) && first.got == second.got);
    if (!IS_ERR(first.got)) {
        KTEST_EXPECT(key_positive(first.got));
        // It was linked into the requesters' destination, uid 0's user session keyring.
        key* dest = nullptr;
        if (KTEST_EXPECT(key_user_keyrings_get(nullptr, &dest) == 0)) {
            KTEST_EXPECT(key_unlink(dest, first.got) == 0);
            key_put(dest);
        }
        key_put(first.got);
    }
    if (!IS_ERR(second.got))
        key_put(second.got);
    collect();
}

}  // namespace

extern const test_case keys_cases[] = {
    {"unregistering a type purges its keys", unregistering_a_type_purges_its_keys},
    {"an unreferenced key is destroyed in the next run", an_unreferenced_key_is_destroyed_in_the_next_run},
    {"a revoked key leaves its keyring after the delay", a_revoked_key_leaves_its_keyring_after_the_delay},
    {"two requests share one construction", two_requests_share_one_construction},
};
extern const unsigned keys_case_count = ARRAY_SIZE(keys_cases);

}  // namespace varnu::ktest
