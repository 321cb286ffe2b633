// Resizable hash tables against a standard map: contents across growth, shrinking and
// migrations in progress; duplicate keys; list mode; walks across a resize.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include <host_alloc.h>
#include <host_hooks.h>
#include <varnu/rcupdate.h>
#include <varnu/rhashtable.h>
#include <varnu/workqueue.h>

using namespace varnu;

namespace {

// The link is embedded, so the table allocates nothing per entry; an object must keep its address
// and its key while it is linked.
struct obj {
    u32 key;
    u32 val;
    rht_entry_link node;
};

// List-mode counterpart of obj: its link has a next pointer of its own, leading to further members
// with the same key.
struct lobj {
    u32 key;
    u32 val;
    rhl_link node;
};

// Zero for the hint or a limit means "not given". No hash function is set, so key_len has to be
// non-zero for the init to succeed.
rht_params params_for(bool shrink, u16 hint = 0, unsigned max_size = 0, u16 min_size = 0)
{
    rht_params p = {};
    p.nelem_hint = hint;
    p.key_len = sizeof(u32);
    p.key_offset = offsetof(obj, key);
    p.head_offset = offsetof(obj, node);
    p.max_size = max_size;
    p.min_size = min_size;
    p.automatic_shrinking = shrink;
    return p;
}

rht_params lparams()
{
    rht_params p = {};
    p.key_len = sizeof(u32);
    p.key_offset = offsetof(lobj, key);
    p.head_offset = offsetof(lobj, node);
    p.automatic_shrinking = true;
    return p;
}

// Every entry on every table's chains (mid-resize an entry is on exactly one), with the
// chain ends checked to be the marker of their own bucket.
std::vector<obj*> all_entries(rhashtable* ht)
{
    std::vector<obj*> out;
    // While a migration is attached, new entries go to the future table and older ones may still
    // wait in the first, so both have to be walked for a complete count.
    for (rht_bucket_table* tbl = ht->tbl; tbl; tbl = tbl->future_tbl) {
        for (unsigned i = 0; i < tbl->size; i++) {
            rht_entry_link** bkt = rht_bucket(tbl, i);
            // The low bit of the bucket word is the lock bit, which rht_ptr leaves out. For an
            // empty bucket it returns the end marker, so the loop body is skipped.
            rht_entry_link* p = rht_ptr(bkt);
            for (; !rht_is_a_nulls(p); p = p->next) {
                obj* o = static_cast<obj*>(rht_obj(ht, p));
                // Hashed for tbl and not just for ht, because the bucket index depends on the size
                // of the table: the same entry can have another index after a move.
                EXPECT_EQ(rht_head_hashfn(ht, tbl, p), i) << "entry in the wrong bucket";
                out.push_back(o);
            }
            // The marker is derived from the bucket's address, so a chain that has run into
            // another bucket's tail shows up here even if its entries hash correctly.
            EXPECT_EQ(p, rht_nulls_marker(bkt));
            EXPECT_FALSE(reinterpret_cast<uintptr_t>(*bkt) & 1) << "bucket left locked";
        }
    }
    return out;
}

// Equal counts, no repeats and each model object found on a chain together rule out extra entries.
// The ASSERT leaves this helper only, so a caller that has to stop must look at HasFailure itself.
void expect_matches(rhashtable* ht, const rht_params& p, const std::unordered_map<u32, obj*>& model)
{
    auto entries = all_entries(ht);
    ASSERT_EQ(entries.size(), model.size());
    std::set<obj*> seen(entries.begin(), entries.end());
    EXPECT_EQ(seen.size(), entries.size()) << "an entry is chained twice";
    for (auto& [k, o] : model) {
        EXPECT_TRUE(seen.count(o));
        EXPECT_EQ(rhashtable_lookup_fast(ht, &k, p), o);
    }
    // The counter is kept apart from the chains and drives the resize decisions, so it must agree
    // with them even after refused inserts.
    EXPECT_EQ(unsigned(atomic_read(&ht->nelems)), model.size());
}

struct Rhashtable : ::testing::Test {
    void SetUp() override { workqueue_host_setup(); }

    void TearDown() override
    {
        // Failures are switched off first, so a test that stopped early does not pass them on. The
        // pending work runs before the barrier because a resize can queue RCU callbacks for the
        // table it replaces.
        host::alloc_fail_after = -1;
        workqueue_host_run_pending();
        rcu_barrier();
    }
};

TEST_F(Rhashtable, InitialSizesAndLimits)
{
    struct {
        u16 hint;
        unsigned max_size;
        u16 min_size;
        unsigned size;
        unsigned max_elems;
    } cases[] = {
        {0, 0, 0, 64, 1u << 31},
        {100, 0, 0, 256, 1u << 31},   // 100 * 4 / 3 = 133, rounded up
        {0, 1000, 0, 64, 1024},       // maximum rounded down to 512, twice that in elements
        {0, 0, 100, 128, 1u << 31},   // minimum rounded up
        {2, 0, 0, 4, 1u << 31},       // never below 4
    };
    for (auto& c : cases) {
        rhashtable ht;
        rht_params p = params_for(false, c.hint, c.max_size, c.min_size);
        ASSERT_EQ(rhashtable_init(&ht, &p), 0);
        // For the hint of 2, 2 * 4 / 3 is 2 in integers, which is then raised to 4 buckets.
        EXPECT_EQ(ht.tbl->size, c.size) << c.hint << " " << c.max_size << " " << c.min_size;
        EXPECT_EQ(ht.max_elems, c.max_elems);
        rhashtable_destroy(&ht);
    }

    rhashtable ht;
    rht_params bad = params_for(false);
    // With neither a key length nor an object hash there is nothing to hash. A refused init leaves
    // nothing to destroy, so ht is simply tried again.
    bad.key_len = 0;
    EXPECT_EQ(rhashtable_init(&ht, &bad), -EINVAL);
    bad.obj_hashfn = [](const void*, u32, u32 seed) -> u32 { return seed; };
    EXPECT_EQ(rhashtable_init(&ht, &bad), -EINVAL) << "object hash without compare";
}

TEST_F(Rhashtable, GrowthIsScheduledPast75PercentAndShrinkingBelow30)
{
    rhashtable ht;
    rht_params p = params_for(true);
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    // Sized once and not grown later: a reallocation would move objects whose links are already in
    // the table.
    std::vector<obj> objs(200);
    for (u32 i = 0; i < 48; i++) {
        objs[i].key = i;
        ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs[i].node, p), 0);
    }
    // 48 is exactly three quarters of 64, and growth needs strictly more.
    EXPECT_FALSE(work_pending(&ht.run_work));
    objs[48].key = 48;
    ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs[48].node, p), 0);
    EXPECT_TRUE(work_pending(&ht.run_work)) << "the 49th entry of 64 buckets schedules growth";
    workqueue_host_run_pending();
    EXPECT_EQ(ht.tbl->size, 128u);

    // 128 buckets: removing down to 37 entries (below 38) shrinks to 64 (>= 1.5 * 37).
    for (u32 i = 37; i < 49; i++)
        ASSERT_EQ(rhashtable_remove_fast(&ht, &objs[i].node, p), 0);
    workqueue_host_run_pending();
    EXPECT_EQ(ht.tbl->size, 64u);
    // objs[40] was removed in the loop above. Its key still leads to the right bucket, but its
    // link is no longer on the chain.
    EXPECT_EQ(rhashtable_remove_fast(&ht, &objs[40].node, p), -ENOENT);
    rhashtable_destroy(&ht);
}

TEST_F(Rhashtable, DuplicateKeysAreRefusedAndTheTableIsUnchanged)
{
    rhashtable ht;
    rht_params p = params_for(false);
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    obj a{7, 1, {}}, b{7, 2, {}};
    ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &a.node, p), 0);
    EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &b.node, p), -EEXIST);
    // This variant hands back the object that already holds the key instead of an error. Neither
    // call links b, so it needs no removal.
    EXPECT_EQ(rhashtable_lookup_get_insert_fast(&ht, &b.node, p), &a);
    EXPECT_EQ(rhashtable_lookup_fast(&ht, &a.key, p), &a);
    EXPECT_EQ(atomic_read(&ht.nelems), 1);
    EXPECT_EQ(all_entries(&ht).size(), 1u);
    rhashtable_destroy(&ht);
}

TEST_F(Rhashtable, TheElementLimitGivesE2BIG)
{
    rhashtable ht;
    rht_params p = params_for(false, 0, 1000);
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    std::vector<obj> objs(1025);
    for (u32 i = 0; i < 1024; i++) {
        objs[i].key = i;
        ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs[i].node, p), 0) << i;
        // Running the worker now and then lets the table double on the way: at i = 64 there are 65
        // entries, above 48, so 64 buckets become 128. Once at 512 the table stops growing and the
        // chains get longer, two entries per bucket on average at the end.
        if (i % 64 == 0)
            workqueue_host_run_pending();
    }
    workqueue_host_run_pending();
    EXPECT_EQ(ht.tbl->size, 512u);
    objs[1024].key = 1024;
    EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &objs[1024].node, p), -E2BIG);
    rhashtable_destroy(&ht);
}

// Random inserts, removals and lookups, with the deferred resize run at random points (so
// operations also meet tables with a migration attached) and the contents checked against
// the model after each.
TEST_F(Rhashtable, MatchesAMapAcrossGrowthAndShrinking)
{
    rhashtable ht;
    rht_params p = params_for(true);
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    std::mt19937 rng(12345);
    std::vector<obj> pool(3000);
    std::unordered_map<u32, obj*> model;
    std::vector<obj*> free_objs;
    for (auto& o : pool)
        free_objs.push_back(&o);
    std::set<unsigned> sizes;

    for (int step = 0; step < 40000; step++) {
        // Phases of growth and of shrinking.
        bool growing = (step / 8000) % 2 == 0;
        unsigned r = rng() % 100;
        u32 key = rng() % 4000;
        // A growing phase inserts on 60 draws in 100 and removes on 25; a shrinking phase swaps
        // the two. When no object is free, an insert draw falls through to the removal branch.
        if (r < (growing ? 60u : 25u) && !free_objs.empty()) {
            obj* o = free_objs.back();
            // The key may be written because o is not linked. It leaves free_objs only after a
            // successful insert, so a refused object is given a new key next time.
            o->key = key;
            int err = rhashtable_lookup_insert_fast(&ht, &o->node, p);
            if (model.count(key)) {
                ASSERT_EQ(err, -EEXIST);
            } else {
                ASSERT_EQ(err, 0);
                model[key] = o;
                free_objs.pop_back();
            }
        } else if (r < 85) {
            auto it = model.find(key);
            if (it == model.end())
                continue;
            ASSERT_EQ(rhashtable_remove_fast(&ht, &it->second->node, p), 0);
            free_objs.push_back(it->second);
            model.erase(it);
        } else if (r < 99) {
            auto it = model.find(key);
            ASSERT_EQ(rhashtable_lookup_fast(&ht, &key, p), it == model.end() ? nullptr : it->second);
        } else {
            // About one draw in 100 gets here. In between, scheduled resizes stay pending, which
            // lets the other operations meet a table whose migration is unfinished.
            workqueue_host_run_pending();
            sizes.insert(ht.tbl->size);
            expect_matches(&ht, p, model);
            if (HasFailure())
                return;
        }
    }
    workqueue_host_run_pending();
    expect_matches(&ht, p, model);
    EXPECT_GT(sizes.size(), 3u) << "the table should have grown and shrunk";

    int freed = 0;
    // The pool owns the objects, so the callback frees nothing and just counts how often it is
    // called.
    rhashtable_free_and_destroy(&ht, [](void* ptr, void* arg) { ++*static_cast<int*>(arg); }, &freed);
    EXPECT_EQ(size_t(freed), model.size());
}

// With a rehash attached but not yet run, inserts, lookups and removals work across both
// tables.
TEST_F(Rhashtable, OperationsDuringAMigrationSeeBothTables)
{
    rhashtable ht;
    rht_params p = params_for(false);
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    std::vector<obj> objs(200);
    std::unordered_map<u32, obj*> model;
    for (u32 i = 0; i < 60; i++) {
        // Sixty entries are above 48, so growth is queued, but the worker is not run and no entry
        // moves yet.
        objs[i].key = i * 7;
        ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs[i].node, p), 0);
        model[i * 7] = &objs[i];
    }
    ASSERT_TRUE(work_pending(&ht.run_work));
    // Run only the attach part: a table is above 100 % once more than 64 are in, so the
    // insertion slow path attaches a future table itself.
    for (u32 i = 60; i < 70; i++) {
        // The insert of index 65 is the first to find more entries (65) than buckets (64). So
        // objs[0] to objs[64] are in the old table and objs[65] to objs[69] go into the new one, a
        // split the checks below rely on.
        objs[i].key = i * 7;
        ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs[i].node, p), 0);
        model[i * 7] = &objs[i];
    }
    ASSERT_NE(ht.tbl->future_tbl, nullptr);
    // 7 is the key of objs[1]. An insert has to search the old table before adding to the new one,
    // or the key would be present twice.
    objs[199].key = 7;
    EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &objs[199].node, p), -EEXIST) << "key in the old table";
    EXPECT_EQ(rhashtable_remove_fast(&ht, &objs[65].node, p), 0) << "entry in the new table";
    model.erase(65 * 7);
    expect_matches(&ht, p, model);
    workqueue_host_run_pending();
    EXPECT_EQ(ht.tbl->future_tbl, nullptr);
    expect_matches(&ht, p, model);
    rhashtable_destroy(&ht);
}

TEST_F(Rhashtable, FailedAllocationsLeaveTheTableIntact)
{
    rhashtable ht;
    rht_params p = params_for(false);
    // 0 makes the next allocation fail; -1 switches the failures off.
    host::alloc_fail_after = 0;
    EXPECT_EQ(rhashtable_init(&ht, &p), -ENOMEM);
    host::alloc_fail_after = -1;
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    std::vector<obj> objs(100);
    std::unordered_map<u32, obj*> model;
    host::alloc_fail_after = 0;
    // Inserts need no memory of their own, so they succeed although allocations fail. The 65th
    // still finds 64 entries in 64 buckets, which is not above 100 %.
    for (u32 i = 0; i < 65; i++) {
        objs[i].key = i;
        ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs[i].node, p), 0);
        model[i] = &objs[i];
    }
    objs[65].key = 65;
    // Above 100 % and no memory for a bigger table.
    EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &objs[65].node, p), -ENOMEM);
    expect_matches(&ht, p, model);
    host::alloc_fail_after = -1;
    // The growth queued by the 49th insert now gets its memory. With 128 buckets the 65 entries
    // are below the limit, and the refused object can be inserted after all.
    workqueue_host_run_pending();
    EXPECT_EQ(ht.tbl->size, 128u);
    ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs[65].node, p), 0);
    model[65] = &objs[65];
    expect_matches(&ht, p, model);
    rhashtable_destroy(&ht);
}

TEST_F(Rhashtable, ListModeMatchesAMultimap)
{
    rhltable hlt;
    rht_params p = lparams();
    ASSERT_EQ(rhltable_init(&hlt, &p), 0);
    std::mt19937 rng(99);
    std::vector<lobj> pool(2000);
    std::multimap<u32, lobj*> model;
    std::vector<lobj*> free_objs;
    for (auto& o : pool)
        free_objs.push_back(&o);

    // Multisets reveal a member linked twice, while the order within a sub-list is left open. The
    // range covers each key the steps can draw; for one without members both sides are empty.
    auto check = [&] {
        for (u32 k = 0; k < 300; k++) {
            std::multiset<lobj*> want, got;
            auto [b, e] = model.equal_range(k);
            for (auto it = b; it != e; ++it)
                want.insert(it->second);
            for (rhl_link* l = rhltable_lookup(&hlt, &k, p); l; l = l->next)
                got.insert(container_of(l, &lobj::node));
            ASSERT_EQ(got, want) << "key " << k;
        }
    };

    for (int step = 0; step < 20000; step++) {
        unsigned r = rng() % 100;
        u32 key = rng() % 300;
        if (r < 50 && !free_objs.empty()) {
            lobj* o = free_objs.back();
            free_objs.pop_back();
            o->key = key;
            // A key that is already present is no error in list mode: the object joins that key's
            // sub-list.
            ASSERT_EQ(rhltable_insert(&hlt, &o->node, p), 0);
            model.emplace(key, o);
        } else if (r < 95 && !model.empty()) {
            // Remove a random member of a random key's sub-list (head or inside).
            auto [b, e] = model.equal_range(key);
            size_t n = size_t(std::distance(b, e));
            if (!n)
                continue;
            auto it = b;
            // The offset decides which case is met: the member that stands in the bucket chain has
            // to be replaced there by the next one, while a member further inside is just unlinked
            // from the sub-list.
            std::advance(it, rng() % n);
            ASSERT_EQ(rhltable_remove(&hlt, &it->second->node, p), 0);
            free_objs.push_back(it->second);
            model.erase(it);
        } else {
            workqueue_host_run_pending();
            check();
            if (HasFailure())
                return;
        }
    }
    check();
    int freed = 0;
    rhltable_free_and_destroy(&hlt, [](void*, void* arg) { ++*static_cast<int*>(arg); }, &freed);
    EXPECT_EQ(size_t(freed), model.size()) << "every member of every sub-list is freed";
}

TEST_F(Rhashtable, WalkSeesEveryEntryAndRestartsOnceAcrossAResize)
{
    rhashtable ht;
    rht_params p = params_for(false);
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    std::vector<obj> objs(200);
    for (u32 i = 0; i < 40; i++) {
        objs[i].key = i;
        ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs[i].node, p), 0);
    }

    rht_walk_iter iter;
    rhashtable_walk_enter(&ht, &iter);
    std::set<obj*> seen;
    ASSERT_EQ(rhashtable_walk_start_check(&iter), 0);
    for (int i = 0; i < 10; i++) {
        void* o = rhashtable_walk_next(&iter);
        ASSERT_FALSE(IS_ERR_OR_NULL(o));
        EXPECT_EQ(rhashtable_walk_peek(&iter), o);
        seen.insert(static_cast<obj*>(o));
    }
    // The iterator stays registered with the table until the exit, but between stop and start it
    // does not hold off a resize.
    rhashtable_walk_stop(&iter);

    // Grow the table under the parked walk.
    for (u32 i = 40; i < 90; i++) {
        // 90 entries are above 48 but below 96, three quarters of 128, so one doubling is enough
        // and the size settles at 128.
        objs[i].key = i;
        ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs[i].node, p), 0);
    }
    workqueue_host_run_pending();
    ASSERT_EQ(ht.tbl->size, 128u);

    // The walk is started in spite of the error, so walk_next may follow and a stop is still due.
    // It begins again from the first bucket, which is why the entries seen so far are dropped.
    EXPECT_EQ(rhashtable_walk_start_check(&iter), -EAGAIN);
    seen.clear();
    int again = 0;
    for (;;) {
        void* o = rhashtable_walk_next(&iter);
        if (!o)
            break;
        if (IS_ERR(o)) {
            again++;
            continue;
        }
        seen.insert(static_cast<obj*>(o));
    }
    rhashtable_walk_stop(&iter);
    rhashtable_walk_exit(&iter);
    // The start has already reported the resize, so walk_next must not report it a second time.
    EXPECT_EQ(again, 0);
    EXPECT_EQ(seen.size(), 90u);

    // A walk that stops and starts between every entry still sees each once.
    rhashtable_walk_enter(&ht, &iter);
    std::multiset<obj*> stepwise;
    for (;;) {
        // No resize happens during this walk, so each start has to return 0 and find its place
        // again. A multiset and a set of the same size show that no entry came twice.
        ASSERT_EQ(rhashtable_walk_start_check(&iter), 0);
        void* o = rhashtable_walk_next(&iter);
        rhashtable_walk_stop(&iter);
        if (!o)
            break;
        stepwise.insert(static_cast<obj*>(o));
    }
    rhashtable_walk_exit(&iter);
    EXPECT_EQ(stepwise.size(), 90u);
    EXPECT_EQ(std::set<obj*>(stepwise.begin(), stepwise.end()).size(), 90u);
    rhashtable_destroy(&ht);
}

}  // namespace
