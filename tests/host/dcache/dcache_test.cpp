// The dentry cache: names inline and out of line, the life of a dentry through dput (kept
// unused on the LRU while hashed, killed up the tree while not), delete, lookup by name,
// reclaim with its second chance, the unpinning of in-memory trees and the unmount teardown,
// and path names.
#include "dcache_fixture.h"

#include <vector>

#include <varnu/err.h>
#include <varnu/preempt.h>
#include <varnu/pagemap.h>
#include <varnu/errno.h>
#include <varnu/sched.h>
#include <varnu/shrinker.h>
#include <varnu/sysctl.h>
#include <varnu/task_fs_info.h>
#include <varnu/wait_bit.h>

namespace varnu::dcache_test {
namespace {

using dcache = dcache_fixture;

// The child is never hashed, so its dput frees it at once and each round ends with nothing left of
// its two dentries.
TEST_F(dcache, names_up_to_39_bytes_live_inside_the_record_and_longer_ones_outside)
{
    struct name_case {
        size_t len;
        bool inline_name;
    };
    // 39 bytes and the terminator still fit in d_short_name, while 40 bytes need a buffer of their
    // own; 1 and 300 stand for the lengths well on either side.
    for (name_case c : {name_case{1, true}, {39, true}, {40, false}, {300, false}}) {
        std::string name(c.len, 'n');
        // A last byte unlike the rest makes a copy that lost its end or was shifted show up in the
        // comparison.
        name.back() = 'z';
        dentry* root = d_alloc_anon(&sb);
        ASSERT_NE(root, nullptr);
        dentry* d = d_alloc_name(root, name.c_str());
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->d_name.name == d->d_short_name, c.inline_name) << c.len;
        EXPECT_EQ(dname(d), name);
        EXPECT_EQ(d->d_name.name[c.len], '\0');
        // The hash depends on the parent as well as on the name, and the cast keeps the low 32
        // bits of the result, which is the part the dentry stores.
        EXPECT_EQ(d->d_name.hash, u32(hashlen_string(root, name.c_str())));
        EXPECT_EQ(d->d_parent, root);
        EXPECT_EQ(root->d_count, 2) << "the child holds its parent";
        dput(d);  // unhashed: killed, and its parent with it
        // The one left is root: the kill gave back the child's reference, taking root's count from
        // 2 to 1, and the next dput ends it.
        EXPECT_EQ(dentries_live(), 1);
        dput(root);
    }
}

TEST_F(dcache, anonymous_and_root_dentries_are_slash_and_their_own_parents)
{
    // d_make_root takes over the reference this inode was made with, so the test never releases
    // the inode itself.
    inode* i = new_test_inode(S_IFDIR | 0755);
    dentry* root = d_make_root(i);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(dname(root), "/");
    EXPECT_EQ(root->d_parent, root);
    EXPECT_EQ(root->d_inode, i);
    EXPECT_EQ(d_entry_type(root), DENTRY_AUTODIR_TYPE) << "a directory without lookup";
    EXPECT_EQ(d_make_root(nullptr), nullptr);
    dput(root);
    // The inode is read after its last reference is gone, so the test inode's memory has to
    // outlive its count.
    EXPECT_EQ(atomic_read(&i->i_count), 0) << "the kill released the inode";
}

TEST_F(dcache, a_root_whose_allocation_fails_releases_the_inode)
{
    inode* i = new_test_inode(S_IFDIR | 0755);
    // The value is the number of allocations that still succeed, so 0 fails the next one; it is
    // set after the inode exists so that the dentry's allocation is the one that fails. -1 turns
    // the failures off again.
    host::alloc_fail_after = 0;
    EXPECT_EQ(d_make_root(i), nullptr);
    host::alloc_fail_after = -1;
    // d_make_root consumes the inode reference on failure too, so a caller must not drop it a
    // second time.
    EXPECT_EQ(atomic_read(&i->i_count), 0);
}

TEST_F(dcache, the_last_dput_keeps_a_hashed_dentry_unused_and_kills_an_unhashed_chain)
{
    dentry* root = d_make_root(new_test_inode(S_IFDIR | 0755));
    dentry* a = add_child(root, "a", S_IFDIR | 0755);
    // a now has two references, the test's and the one b holds on its parent.
    dentry* b = d_alloc_name(a, "b");  // negative and never hashed

    dput(a);  // hashed and still a parent: stays, count 0
    EXPECT_EQ(a->d_count, 1) << "b still holds it";
    // The chain stops at a because a is hashed: b is freed, but a is kept for a later lookup and
    // keeps its own reference on root.
    dput(b);  // killed; a's count reaches 0 and, hashed, it goes to the LRU
    EXPECT_EQ(a->d_count, 0);
    EXPECT_TRUE(a->d_flags & DENTRY_ON_LRU);
    EXPECT_EQ(list_lru_count_node(&sb.s_dentry_lru, 0), 1u);
    EXPECT_EQ(dentry_stat.nr_unused - stat_at_start.nr_unused, 1);
    // root and a are left; an unused dentry still counts as live.
    EXPECT_EQ(dentries_live(), 2);

    // Reused and dropped again: only marked, not moved.
    dget(a);
    dput(a);
    EXPECT_TRUE(a->d_flags & DENTRY_REFERENCED);
    EXPECT_EQ(list_lru_count_node(&sb.s_dentry_lru, 0), 1u);

    // This frees a in spite of its referenced mark, which spares an entry one round of
    // prune_super_dentries but not this call. Killing a gives back its reference on root.
    shrink_dcache_sb(&sb);
    EXPECT_EQ(dentries_live(), 1);
    EXPECT_EQ(root->d_count, 1);
    dput(root);
}

TEST_F(dcache, an_unhashed_chain_is_freed_up_to_the_first_parent_still_held)
{
    dentry* root = d_alloc_anon(&sb);
    dentry* a = d_alloc_name(root, "a");
    dentry* b = d_alloc_name(a, "b");
    dentry* c = d_alloc_name(b, "c");
    // b drops from 2 to 1 and a, below, from 2 to 1, so neither is freed although the test no
    // longer holds them.
    dput(b);
    dput(a);
    EXPECT_EQ(dentries_live(), 4) << "c holds b, b holds a";
    // One dput frees three dentries: c goes, which takes b to 0, which takes a to 0. root still
    // has the test's reference, so the walk up ends there.
    dput(c);
    EXPECT_EQ(dentries_live(), 1);
    EXPECT_EQ(root->d_count, 1);
    dput(root);
}

// What the sleeping steps of a kill saw of the preemption count: an inode's eviction writes
// to the medium and a file system's release may block, so neither may run inside dput's
// atomic section.
struct sleeping_steps {
    // One preemption count for each call, in the order of the calls.
    std::vector<int> evict, release;
};
// The hooks are lambdas without captures, so that they convert to plain function pointers, and
// they can reach the test's local record through this pointer alone. It must be set before an
// inode is evicted or a dentry released through them.
sleeping_steps* seen_steps;

// drop_inode answers 1 for an inode without links, which is why the test clears the link counts
// first. free_inode does nothing here.
const super_operations evicting_ops = {
    .alloc_inode = alloc_test_inode,
    .free_inode = [](inode*) {},
    .drop_inode = [](inode* i) { return i->i_nlink == 0 ? 1 : 0; },
    .evict_inode =
        [](inode* i) {
            // The count is recorded before the pages are dropped and the inode is cleared, so it
            // is the one the caller of the hook left.
            seen_steps->evict.push_back(preempt_count());
            truncate_inode_pages_final(&i->i_data);
            clear_inode(i);
        },
};

const dentry_operations releasing_dops = {
    .release_entry = [](dentry*) { seen_steps->release.push_back(preempt_count()); },
};

TEST_F(dcache, the_last_dput_evicts_and_releases_with_preemption_enabled_up_the_chain)
{
    sleeping_steps steps;
    seen_steps = &steps;
    // Installed before the first inode of this test is made.
    sb.s_op = &evicting_ops;
    dentry* root = d_make_root(new_test_inode(S_IFDIR | 0755));
    // A removed directory holding a file replaced by a rename: both unhashed, both unlinked.
    dentry* dir = add_child(root, "dir", S_IFDIR | 0755);
    dentry* victim = add_child(dir, "victim");
    d_set_d_op(victim, &releasing_dops);
    d_set_d_op(dir, &releasing_dops);
    // Both are taken out of the hash so that the last reference kills them; a hashed dentry would
    // stay on the LRU and neither hook would run.
    d_drop(dir);
    d_drop(victim);
    clear_nlink(dir->d_inode);
    clear_nlink(victim->d_inode);
    dput(dir);  // victim still holds it

    // The base is whatever count holds outside dput, so the test does not assume that it starts at
    // 0.
    const int before = preempt_count();
    dput(victim);
    EXPECT_EQ(preempt_count(), before) << "dput left the count unbalanced";
    // Two entries, one for victim and one for dir, which loses its last reference when victim is
    // killed. root is still held and adds none.
    EXPECT_EQ(steps.evict, (std::vector<int>{before, before})) << "an eviction ran inside an atomic section";
    EXPECT_EQ(steps.release, (std::vector<int>{before, before}));
    EXPECT_EQ(dentries_live(), 1);
    dput(root);
    // The table and the pointer are put back after dput(root), since that release still goes
    // through evicting_ops.
    sb.s_op = &test_inode_ops;
    seen_steps = nullptr;
}

TEST_F(dcache, delete_with_one_holder_makes_the_dentry_negative_and_with_two_only_unhashes)
{
    dentry* root = d_make_root(new_test_inode(S_IFDIR | 0755));
    dentry* f = add_child(root, "f");
    // Saved now because d_delete clears f->d_inode, and the inode's count is checked afterwards.
    inode* fi = f->d_inode;
    // Length, hash and name. The hash is left 0 because d_hash_and_lookup works it out for the
    // given parent.
    hashed_name q = {1, 0, "f"};

    d_delete(f);
    EXPECT_EQ(f->d_inode, nullptr);
    EXPECT_TRUE(d_is_negative(f));
    EXPECT_EQ(atomic_read(&fi->i_count), 0) << "the inode was let go";
    dentry* found = d_hash_and_lookup(root, &q);
    EXPECT_EQ(found, f) << "a negative entry keeps the name in the cache";
    dput(found);

    dentry* g = add_child(root, "g");
    // g now has two references. With another holder about, d_delete leaves the inode attached,
    // since that holder may still be using it, and just takes the name out of the hash.
    dget(g);
    d_delete(g);
    EXPECT_NE(g->d_inode, nullptr);
    EXPECT_TRUE(d_unhashed(g));
    dput(g);
    dput(g);  // unhashed: killed at the last reference
    // f is negative but still hashed, so this keeps it unused, still holding root; the shrink has
    // to free it before root can go.
    dput(f);
    shrink_dcache_sb(&sb);
    dput(root);
}

TEST_F(dcache, lookup_matches_parent_and_name_of_hashed_entries_only)
{
    dentry* root = d_make_root(new_test_inode(S_IFDIR | 0755));
    dentry* dir1 = add_child(root, "d1", S_IFDIR | 0755);
    dentry* dir2 = add_child(root, "d2", S_IFDIR | 0755);
    dentry* x = add_child(dir1, "x");

    struct lookup_case {
        dentry* parent;
        const char* name;
        dentry* want;
    };
    // The misses cover the same name under another parent, an unknown name, and a longer name that
    // begins with an existing one.
    for (lookup_case c : {lookup_case{dir1, "x", x}, {dir2, "x", nullptr}, {dir1, "y", nullptr},
                          {dir1, "xx", nullptr}, {root, "d2", dir2}}) {
        hashed_name q = {u32(strlen(c.name)), 0, c.name};
        dentry* got = d_hash_and_lookup(c.parent, &q);
        EXPECT_EQ(got, c.want) << dname(c.parent) << "/" << c.name;
        if (got) {
            // One reference from add_child and one taken by the lookup, which the caller has to
            // give back.
            EXPECT_EQ(got->d_count, 2);
            dput(got);
        }
    }
    // The dentry itself stays alive through the test's reference; just its name can no longer be
    // found.
    d_drop(x);
    hashed_name q = {1, 0, "x"};
    EXPECT_EQ(d_hash_and_lookup(dir1, &q), nullptr) << "dropped from the hash";

    dput(x);
    dput(dir1);
    dput(dir2);
    // dir1 and dir2 are hashed, so their last dput left them unused and each still holds root.
    shrink_dcache_sb(&sb);
    dput(root);
}

TEST_F(dcache, reclaim_gives_referenced_entries_a_second_pass_and_drops_reused_ones)
{
    dentry* root = d_make_root(new_test_inode(S_IFDIR | 0755));
    dentry* cold = add_child(root, "cold");
    dentry* warm = add_child(root, "warm");
    dentry* busy = add_child(root, "busy");
    // The three go onto the LRU here, each with a count of 0.
    dput(cold);
    dput(warm);
    dput(busy);
    dget(warm);  // used again while unused: the referenced mark
    dput(warm);
    // Taking a reference does not touch the list: busy stays on the LRU with a count of 1 until a
    // scan comes across it.
    dget(busy);  // in use again: the scan takes it off the list

    shrink_control sc = {};
    sc.nr_to_scan = 3;
    // The result counts entries that left the list, not entries freed. cold is freed, busy is
    // merely unlinked, and warm loses its mark and stays, so 2 is returned while the live count
    // falls by one, from 4 to 3.
    EXPECT_EQ(prune_super_dentries(&sb, &sc), 2) << "cold freed, busy taken off";
    EXPECT_EQ(dentries_live(), 3);
    EXPECT_FALSE(busy->d_flags & DENTRY_ON_LRU);
    EXPECT_TRUE(warm->d_flags & DENTRY_ON_LRU);
    EXPECT_FALSE(warm->d_flags & DENTRY_REFERENCED) << "the second chance is spent";

    // warm is the one entry left on the list and has no mark any more, so this pass frees it and
    // leaves root and busy.
    sc.nr_to_scan = 3;
    EXPECT_EQ(prune_super_dentries(&sb, &sc), 1);
    EXPECT_EQ(dentries_live(), 2);

    // With its last reference gone, busy goes back to the LRU, and the shrink frees it.
    dput(busy);
    shrink_dcache_sb(&sb);
    dput(root);
}

TEST_F(dcache, genocide_unpins_an_in_memory_tree_and_the_unmount_teardown_frees_it)
{
    // An in-memory file system pins each positive dentry with the reference it was made with.
    dentry* root = d_make_root(new_test_inode(S_IFDIR | 0755));
    dentry* dir = add_child(root, "dir", S_IFDIR | 0755);
    // The returned pointers are ignored on purpose: the reference that comes with each child stays
    // behind as its pin.
    add_child(dir, "f1");
    add_child(dir, "f2");
    dentry* neg = d_alloc_name(root, "neg");
    // A null inode makes a hashed negative entry. After the dput it has a count of 0, so
    // d_genocide must leave it alone.
    d_add(neg, nullptr);
    dput(neg);  // negative entries hold no pin
    // The superblock takes over the test's reference on root, and the teardown below drops it;
    // there is no dput(root) in this test.
    sb.s_root = root;

    // Each pinned child loses one reference: f1 and f2 go from 1 to 0, and dir from 3 (its pin and
    // two children) to 2. Nothing is freed yet. Running it twice must not push a count below its
    // proper value.
    d_genocide(root);
    d_genocide(root);  // a second pass drops nothing more
    EXPECT_EQ(dir->d_count, 2) << "held by its two children only";
    // The teardown expects s_umount to be held and logs a complaint otherwise, which the last
    // check of this test looks for.
    down_write(&sb.s_umount);
    shrink_dentries_for_umount(&sb);
    up_write(&sb.s_umount);
    EXPECT_EQ(sb.s_root, nullptr);
    EXPECT_EQ(dentries_live(), 0);
    EXPECT_FALSE(capture->has("still in use"));
    EXPECT_FALSE(capture->has("s_umount should've been locked"));
}

TEST_F(dcache, the_unmount_teardown_reports_dentries_still_in_use_and_leaves_them)
{
    dentry* root = d_make_root(new_test_inode(S_IFDIR | 0755));
    dentry* held = add_child(root, "held");
    sb.s_root = root;
    // held still has the reference add_child returned, so the teardown reports it instead of
    // freeing it. root loses the superblock's reference but stays through the one held has on it.
    shrink_dentries_for_umount(&sb);  // without the lock held: reported
    EXPECT_TRUE(capture->has("s_umount should've been locked"));
    // The number in parentheses is the reference count of held.
    EXPECT_TRUE(capture->has("still in use (1) [unmount of testfs testfs]"));
    EXPECT_EQ(dentries_live(), 2) << "the held dentry and the parent it holds stay";
    // Unhashed first, so that the last dput kills held and gives back its reference on root
    // instead of keeping it on the LRU.
    d_drop(held);
    dput(held);
}

TEST_F(dcache, path_names_are_built_from_the_leaf_up_and_mark_deleted_entries)
{
    dentry* root = d_make_root(new_test_inode(S_IFDIR | 0755));
    dentry* etc = add_child(root, "etc", S_IFDIR | 0755);
    dentry* conf = add_child(etc, "app.conf");
    mount_public* mnt = test_mount(root);
    char buf[64];

    struct path_case {
        dentry* d;
        int buflen;
        const char* want;  // null: -ENAMETOOLONG
    };
    // The buffer must hold the name and its terminator. "/etc" takes 4 + 1 = 5 bytes and just fits
    // in 5; "/etc/app.conf" takes 13 + 1 = 14 and fails with 13; "/" takes 2 and fails with 1.
    for (path_case c : {path_case{conf, 64, "/etc/app.conf"}, {root, 64, "/"}, {etc, 5, "/etc"},
                        {conf, 13, nullptr}, {root, 1, nullptr}}) {
        path p = {mnt, c.d};
        char* s = d_path(&p, buf, c.buflen);
        if (!c.want) {
            EXPECT_EQ(PTR_ERR(s), -ENAMETOOLONG) << c.buflen;
            continue;
        }
        ASSERT_FALSE(IS_ERR(s)) << c.want;
        EXPECT_STREQ(s, c.want);
        // The name is built backwards from the end, so the result points into buf and not, as a
        // rule, to its start. Callers must use the returned pointer. For etc with 5 bytes the two
        // happen to be equal.
        EXPECT_EQ(s + strlen(s), buf + c.buflen - 1) << "written at the end of the buffer";
    }

    // Being unhashed is what makes d_path add the mark; the dentry and its parents are still there
    // to be walked.
    d_drop(conf);
    path p = {mnt, conf};
    EXPECT_STREQ(d_path(&p, buf, sizeof(buf)), "/etc/app.conf (deleted)");
    dput(conf);
    dput(etc);
    shrink_dcache_sb(&sb);
    dput(root);
}

TEST_F(dcache, path_names_stop_at_the_task_root_and_at_a_given_root)
{
    dentry* root = d_make_root(new_test_inode(S_IFDIR | 0755));
    dentry* etc = add_child(root, "etc", S_IFDIR | 0755);
    dentry* conf = add_child(etc, "app.conf");
    dentry* other = add_child(root, "other", S_IFDIR | 0755);
    mount_public* mnt = test_mount(root);
    char buf[64];
    path p = {mnt, conf};

    // fs is a local of this test, so current must point back to its own record before the test
    // returns.
    task_fs_info* saved = current->fs;
    task_fs_info fs{};
    fs.root = {mnt, etc};
    current->fs = &fs;
    // The walk up from conf stops at etc, the task's root, so "/etc" is left out of the name.
    EXPECT_STREQ(d_path(&p, buf, sizeof(buf)), "/app.conf") << "the task's root is its /";
    path at_root = {mnt, etc};
    EXPECT_STREQ(d_path(&at_root, buf, sizeof(buf)), "/");
    current->fs = saved;

    // The root is now an argument and the task's own root plays no part. conf lies below etc but
    // not below other, and a path outside the given root gives null, not an error pointer.
    path under = {mnt, etc};
    path elsewhere = {mnt, other};
    EXPECT_STREQ(path_name_under_root(&p, &under, buf, sizeof(buf)), "/app.conf");
    EXPECT_EQ(path_name_under_root(&p, &elsewhere, buf, sizeof(buf)), nullptr);

    // These calls take a dentry without a mount and go up to the top of the file system's own
    // tree.
    EXPECT_STREQ(dentry_path_raw(conf, buf, sizeof(buf)), "/etc/app.conf");
    EXPECT_STREQ(dentry_path_raw(root, buf, sizeof(buf)), "/");
    EXPECT_EQ(PTR_ERR(dentry_path_raw(root, buf, 1)), -ENAMETOOLONG);
    EXPECT_STREQ(dentry_path_with_deleted(conf, buf, sizeof(buf)), "/etc/app.conf");
    d_drop(conf);
    // The mark here is "//deleted", unlike the " (deleted)" of d_path.
    EXPECT_STREQ(dentry_path_with_deleted(conf, buf, sizeof(buf)), "/etc/app.conf//deleted");
    // "/etc/app.conf" is 13 bytes and "//deleted" 9, so with the terminator 23 bytes are needed:
    // 22 fail and 23 just fit.
    EXPECT_EQ(PTR_ERR(dentry_path_with_deleted(conf, buf, 22)), -ENAMETOOLONG);
    EXPECT_STREQ(dentry_path_with_deleted(conf, buf, 23), "/etc/app.conf//deleted");

    dput(conf);
    dput(etc);
    dput(other);
    shrink_dcache_sb(&sb);
    dput(root);
}

TEST_F(dcache, pseudo_files_name_themselves)
{
    // A make_name hook supplies the whole text, so d_path does not put the name together from the
    // parents.
    static const dentry_operations pseudo = {
        .make_name = simple_dentry_name,
    };
    static const dentry_operations pipe_like = {
        .make_name = [](dentry* d, char* buf, int len) {
            // This reads the inode, so an inode must be attached before the name is asked for.
            return dynamic_dname(d, buf, len, "pipe:[%u]", d->d_inode->i_ino);
        },
    };
    hashed_name name = {4, 0, "anon"};
    dentry* d = alloc_pseudo_dentry(&sb, &name);
    ASSERT_NE(d, nullptr);
    d_set_d_op(d, &pseudo);
    char buf[32];
    path p = {test_mount(nullptr), d};  // on the root of a pseudo file system's mount
    EXPECT_STREQ(d_path(&p, buf, sizeof(buf)), "/anon (deleted)");
    // "/anon" is 5 bytes and " (deleted)" 10, so with the terminator 16 are needed and 15 are one
    // too few.
    EXPECT_EQ(PTR_ERR(d_path(&p, buf, 15)), -ENAMETOOLONG);
    dput(d);

    d = alloc_pseudo_dentry(&sb, &name);
    d_set_d_op(d, &pipe_like);
    d_instantiate(d, new_test_inode(S_IFIFO | 0600, 42));
    p.dentry = d;
    EXPECT_STREQ(d_path(&p, buf, sizeof(buf)), "pipe:[42]");
    // "pipe:[42]" is 9 bytes and needs a tenth for the terminator.
    EXPECT_EQ(PTR_ERR(d_path(&p, buf, 9)), -ENAMETOOLONG);
    dput(d);
}

TEST_F(dcache, inodes_found_without_a_path_get_their_alias_or_an_anonymous_dentry)
{
    // Null and error pointers are accepted, so the result of an inode lookup can be passed on
    // without a check: null becomes -ESTALE and an error comes back unchanged.
    EXPECT_EQ(PTR_ERR(d_obtain_alias(nullptr)), -ESTALE);
    EXPECT_EQ(PTR_ERR(d_obtain_alias(ERR_PTR<inode>(-EIO))), -EIO);

    inode* i = new_test_inode(S_IFREG | 0644);
    // The call takes over the caller's inode reference, whether it makes a new dentry, finds an
    // old one or fails.
    dentry* anon = d_obtain_alias(i);
    ASSERT_FALSE(IS_ERR(anon));
    EXPECT_EQ(anon->d_inode, i);
    EXPECT_TRUE(anon->d_flags & DENTRY_DISCONNECTED);
    EXPECT_EQ(dname(anon), "/");
    // The next call consumes one more reference, so one is added first. The alias already holds
    // its own, so the extra one is dropped and i_count goes from 2 back to 1.
    ihold_for_test(i);
    EXPECT_EQ(d_obtain_alias(i), anon) << "the existing alias, for the second reference";
    EXPECT_EQ(atomic_read(&i->i_count), 1) << "the second inode reference was dropped";
    EXPECT_EQ(anon->d_count, 2);
    dput(anon);
    dput(anon);  // disconnected: never cached
    EXPECT_EQ(atomic_read(&i->i_count), 0);

    inode* j = new_test_inode(S_IFREG | 0644);
    host::alloc_fail_after = 0;
    EXPECT_EQ(PTR_ERR(d_obtain_alias(j)), -ENOMEM);
    host::alloc_fail_after = -1;
    // The failed call has released the inode, so the caller has nothing left to drop.
    EXPECT_EQ(atomic_read(&j->i_count), 0);

    // A root found this way is an extra root of the superblock; the unmount teardown ends it.
    dentry* extra = d_obtain_root(new_test_inode(S_IFDIR | 0755));
    ASSERT_FALSE(IS_ERR(extra));
    EXPECT_FALSE(extra->d_flags & DENTRY_DISCONNECTED);
    // The extra root is linked into the superblock's list through d_hash, the same field that
    // links a named dentry into the hash.
    EXPECT_EQ(sb.s_roots.first, &extra->d_hash);
    dput(extra);  // kept unused, as its file system's extra roots are
    EXPECT_TRUE(extra->d_flags & DENTRY_ON_LRU);
    down_write(&sb.s_umount);
    shrink_dentries_for_umount(&sb);
    up_write(&sb.s_umount);
    EXPECT_TRUE(hlist_is_empty(&sb.s_roots));
    EXPECT_EQ(dentries_live(), 0);
}

TEST_F(dcache, alias_lookups_prefer_hashed_names_except_for_directories)
{
    dentry* root = d_make_root(new_test_inode(S_IFDIR | 0755));
    // Each successful find below returns a reference of its own, which is given back at once so
    // that the final dput(f) is the last.
    dentry* f = add_child(root, "f");
    inode* fi = f->d_inode;
    dentry* found = d_find_alias(fi);
    EXPECT_EQ(found, f);
    dput(found);
    d_drop(f);
    EXPECT_EQ(d_find_alias(fi), nullptr) << "only an unhashed alias";
    // d_find_any_alias does not care about the hash, so it still returns the dropped name.
    found = d_find_any_alias(fi);
    EXPECT_EQ(found, f);
    dput(found);
    dput(f);
    found = d_find_alias(root->d_inode);
    EXPECT_EQ(found, root) << "a directory's alias, hashed or not";
    dput(found);

    dentry* a = add_child(root, "a", S_IFDIR | 0755);
    dentry* b = add_child(a, "b", S_IFDIR | 0755);
    EXPECT_TRUE(is_subdir(b, root));
    EXPECT_TRUE(is_subdir(b, a));
    // A directory counts as lying below itself.
    EXPECT_TRUE(is_subdir(a, a));
    EXPECT_FALSE(is_subdir(a, b));
    dput(b);
    dput(a);
    shrink_dcache_sb(&sb);
    dput(root);
}

TEST_F(dcache, new_and_temporary_inodes_are_attached_with_their_own_rules)
{
    dentry* root = d_make_root(new_test_inode(S_IFDIR | 0755));

    wait_bit_init();  // the start routine's, for the wake-up of the new bit
    dentry* made = d_alloc_name(root, "made");
    inode* fresh = new_test_inode(S_IFREG | 0644);
    // Both bits are set by hand, as for an inode that is still being filled in; d_instantiate_new
    // clears them once the inode is attached.
    fresh->i_state = I_NEW | I_CREATING;
    d_instantiate_new(made, fresh);
    EXPECT_EQ(made->d_inode, fresh);
    EXPECT_EQ(fresh->i_state, 0ul) << "published: no longer new or being created";

    dentry* tmp = d_alloc_name(root, "tmp");
    inode* unnamed = new_test_inode(S_IFREG | 0600, 77);
    d_tmpfile(tmp, unnamed);
    // d_tmpfile writes over the name given at allocation with "#" and the inode number, so 77
    // gives three characters and the terminator at index 3.
    EXPECT_EQ(dname(tmp), "#77");
    EXPECT_EQ(tmp->d_name.name[3], '\0');
    EXPECT_EQ(unnamed->i_nlink, 0u) << "an unnamed file has no link";
    EXPECT_EQ(tmp->d_inode, unnamed);

    dput(tmp);   // never hashed: killed
    dput(made);
    dput(root);
}

TEST_F(dcache, a_directory_cursor_is_skipped_by_walks_and_freed_wherever_it_is)
{
    dentry* root = d_make_root(new_test_inode(S_IFDIR | 0755));
    dentry* a = add_child(root, "a");

    dentry* unplaced = alloc_dir_cursor_dentry(root);
    ASSERT_NE(unplaced, nullptr);
    EXPECT_TRUE(unplaced->d_flags & DENTRY_CURSOR);
    EXPECT_EQ(unplaced->d_parent, root);
    EXPECT_EQ(root->d_count, 3) << "made, its child and the cursor";
    dput(unplaced);  // on no child list: nothing to unlink
    EXPECT_EQ(root->d_count, 2);

    // A cursor among the children is passed over by the tree walks.
    dentry* placed = alloc_dir_cursor_dentry(root);
    // Linked by hand among the children, where a reader of the directory would keep its place.
    list_push_back(&placed->d_sibling, &root->d_children);
    // a goes from 1 to 0. The cursor is not an entry of the tree and its reference belongs to
    // whoever opened it, so it must be passed over.
    d_genocide(root);
    EXPECT_EQ(a->d_count, 0) << "the child lost its pin";
    EXPECT_EQ(placed->d_count, 1) << "the cursor kept its reference";
    // Freeing a placed cursor must also unlink it from root's child list, or the walk below would
    // step onto freed memory.
    dput(placed);

    // a lost its reference to d_genocide and not to a dput; the walk down from root finds it and
    // frees it.
    shrink_dcache_parent(root);
    EXPECT_EQ(dentries_live(), 1);
    dput(root);
}

TEST_F(dcache, dentry_state_shows_the_total_unused_and_negative_counts)
{
    dentry* root = d_make_root(new_test_inode(S_IFDIR | 0755));
    dentry* neg = d_alloc_name(root, "neg");
    d_add(neg, nullptr);
    dput(neg);  // unused and negative
    dentry* pos = add_child(root, "pos");
    dput(pos);  // unused

    char text[64] = {};
    // On entry the room in text, less one byte that stays 0 as the terminator; on return the
    // number of bytes written.
    size_t len = sizeof(text) - 1;
    s64 pos_in_file = 0;
    ASSERT_EQ(dentry_state_handler(&dcache_sysctl_table[0], 0, text, &len, &pos_in_file), 0);
    // Of the six fields, the total, unused and negative counts come from the counters and the rest
    // are fixed. No dentry may be made or freed between the read above and this line, or the two
    // would differ.
    std::string want = std::to_string(dentry_stat.nr_dentry) + "\t" +
                       std::to_string(dentry_stat.nr_unused) + "\t45\t0\t" +
                       std::to_string(dentry_stat.nr_negative) + "\t0\n";
    EXPECT_EQ(std::string(text, len), want);
    // neg counts as both unused and negative, pos just as unused. The differences are taken from
    // the start of the test because the counters are global.
    EXPECT_EQ(dentry_stat.nr_unused - stat_at_start.nr_unused, 2);
    EXPECT_EQ(dentry_stat.nr_negative - stat_at_start.nr_negative, 1);
    EXPECT_STREQ(dcache_sysctl_table[0].procname, "dentry-state");
    EXPECT_EQ(dcache_sysctl_table[0].mode, 0444);

    shrink_dcache_sb(&sb);
    dput(root);
}

TEST_F(dcache, operations_set_their_flags_and_an_init_failure_fails_the_allocation)
{
    static const dentry_operations with_delete = {
        .want_delete = [](const dentry*) { return 1; },
    };
    static const dentry_operations refusing = {
        .init_entry = [](dentry*) { return 1; },
    };
    sb.s_d_op = &with_delete;
    dentry* root = d_alloc_anon(&sb);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->d_op, &with_delete);
    // Flags are set for the hooks the table has: with_delete fills in want_delete alone, so of the
    // two bits just the delete bit is on.
    EXPECT_EQ(root->d_flags & (DENTRY_HAS_DELETE_OP | DENTRY_HAS_HASH_OP), DENTRY_HAS_DELETE_OP);
    dentry* d = add_child(root, "gone");
    // add_child hashed d, which would normally keep it unused on the LRU, but the hook's answer of
    // 1 has the last dput kill it.
    dput(d);  // want_delete: never cached
    EXPECT_EQ(dentries_live(), 1);

    sb.s_d_op = &refusing;
    // A nonzero answer from init_entry undoes the allocation: the caller gets null and no dentry
    // is left behind.
    EXPECT_EQ(d_alloc_name(root, "refused"), nullptr);
    EXPECT_EQ(dentries_live(), 1);
    dput(root);
    sb.s_d_op = nullptr;
}

}  // namespace
}  // namespace varnu::dcache_test
