// Reclaim beyond the LRU pass: shrinking a subtree, invalidation, dentries put to a list for
// later, pruning an inode's aliases, and the parallel-lookup protocol as one task sees it.
#include "dcache_fixture.h"

#include "../../../fs/super_internal.h"

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/wait.h>

namespace varnu::dcache_test {
namespace {

using reclaim = dcache_fixture;

// The 64-bit hash result is split in two: its upper half fills the first field and its lower half
// the second. The parent takes part in the hash, so a key must be used with the parent it was made
// for. The third field is the caller's pointer, so the string has to outlive the key; the literals
// passed here do.
hashed_name name_under(dentry* parent, const char* name)
{
    u64 hl = hashlen_string(parent, name);
    return {u32(hl >> 32), u32(hl), name};
}

TEST_F(reclaim, shrinking_a_subtree_frees_what_is_unused_and_keeps_what_is_held)
{
    dentry* root = d_make_root(new_test_inode(S_IFDIR | 0755));
    dentry* top = add_child(root, "top", S_IFDIR | 0755);
    dentry* sub = add_child(top, "sub", S_IFDIR | 0755);
    dentry* leaf = add_child(sub, "leaf");
    dentry* held = add_child(top, "held");
    // The leaf still holds its parent after this put, so sub stays at a count of 1 after its own
    // put and becomes unused only once the leaf is freed.
    dput(leaf);
    dput(sub);  // sub and leaf unused
    long before = dentries_live();

    // Two dentries go, leaf first and then sub. top drops from a count of 3 (its own reference,
    // sub and held) to 2.
    shrink_dcache_parent(top);
    EXPECT_EQ(dentries_live(), before - 2) << "a directory emptied of unused children goes too";
    EXPECT_EQ(held->d_parent, top);
    EXPECT_EQ(top->d_count, 2) << "itself and the held child";
    dput(held);
    dput(top);
    shrink_dcache_sb(&sb);
    dput(root);
}

TEST_F(reclaim, invalidating_unhashes_and_frees_the_unused_subtree_and_a_negative_only_unhashes)
{
    dentry* root = d_make_root(new_test_inode(S_IFDIR | 0755));
    dentry* dir = add_child(root, "dir", S_IFDIR | 0755);
    // Put at once, so the child stays cached with no user and can be freed by the invalidation of
    // its directory.
    dput(add_child(dir, "a"));
    dentry* neg = d_alloc_name(root, "neg");
    // A null inode makes a hashed negative entry, which gives the first d_invalidate something to
    // unhash.
    d_add(neg, nullptr);
    dentry* neg_child = d_alloc_name(neg, "x");  // a negative never has children; not touched
    long before = dentries_live();

    d_invalidate(neg);
    EXPECT_TRUE(d_unhashed(neg));
    EXPECT_EQ(dentries_live(), before);
    d_invalidate(dir);
    EXPECT_TRUE(d_unhashed(dir));
    EXPECT_EQ(dentries_live(), before - 1) << "the unused child went";
    EXPECT_TRUE(list_empty(&dir->d_children));
    d_invalidate(dir);  // already unhashed: nothing

    dput(neg_child);
    dput(neg);
    dput(dir);
    shrink_dcache_sb(&sb);
    dput(root);
}

TEST_F(reclaim, a_dentry_put_to_a_list_waits_there_and_one_reused_meanwhile_survives)
{
    dentry* root = d_make_root(new_test_inode(S_IFDIR | 0755));
    dentry* kept = add_child(root, "kept");
    dentry* gone = add_child(root, "gone");
    dentry* reused = add_child(root, "reused");
    // The list head is initialised from itself because an empty list points at its own head.
    list_head list = list_head_init(list);

    dentry_put_to_list(kept, &list);  // hashed: cached as dput would
    EXPECT_EQ(kept->d_count, 0);
    EXPECT_TRUE(kept->d_flags & DENTRY_ON_LRU);
    EXPECT_FALSE(kept->d_flags & DENTRY_ON_SHRINK_LIST);
    // Both must be unhashed before they are put to the list: a dentry still hashed goes to the LRU
    // instead, as kept just did.
    d_drop(gone);
    d_drop(reused);
    dentry_put_to_list(gone, &list);
    dentry_put_to_list(reused, &list);
    EXPECT_EQ(gone->d_count, 0) << "not killed yet";
    EXPECT_TRUE(gone->d_flags & DENTRY_ON_SHRINK_LIST);
    dget(reused);  // taken again before the list is processed
    long before = dentries_live();

    // Of the two queued dentries only gone is freed. The count of reused is 1 again, so it is just
    // taken off the list with both list flags clear.
    shrink_dentry_list(&list);
    EXPECT_EQ(dentries_live(), before - 1);
    EXPECT_EQ(reused->d_count, 1);
    EXPECT_FALSE(reused->d_flags & (DENTRY_ON_LRU | DENTRY_ON_SHRINK_LIST));

    dput(reused);  // unhashed: killed now
    shrink_dcache_sb(&sb);
    dput(root);
}

TEST_F(reclaim, pruning_aliases_kills_the_unused_ones_only)
{
    dentry* root = d_make_root(new_test_inode(S_IFDIR | 0755));
    dentry* one = add_child(root, "one");
    inode* i = one->d_inode;
    dentry* two = d_alloc_name(root, "two");  // a hard link: a second alias
    ihold_for_test(i);
    d_add(two, i);
    dentry* three = d_alloc_name(root, "three");
    ihold_for_test(i);
    d_add(three, i);
    // The inode now has four references, one for each alias and this one. Pruning kills one and
    // three, which leaves 4 - 2 = 2, and root keeps its own reference plus that of two.
    ihold_for_test(i);  // the caller's reference
    dput(one);
    dput(three);

    d_prune_aliases(i);
    EXPECT_EQ(i->i_dentry.first, &two->d_alias_link);
    EXPECT_EQ(two->d_alias_link.next, nullptr) << "only the held alias is left";
    EXPECT_EQ(atomic_read(&i->i_count), 2);
    EXPECT_EQ(root->d_count, 2);

    iput(i);
    dput(two);
    shrink_dcache_sb(&sb);
    dput(root);
}

TEST_F(reclaim, a_subtree_has_submounts_when_a_live_mount_of_its_mount_sits_below)
{
    dentry* root = d_make_root(new_test_inode(S_IFDIR | 0755));
    dentry* a = add_child(root, "a", S_IFDIR | 0755);
    dentry* b = add_child(a, "b", S_IFDIR | 0755);
    dentry* c = add_child(root, "c", S_IFDIR | 0755);
    dentry* other_root = d_make_root(new_test_inode(S_IFDIR | 0755));
    mount_public* top = test_mount(root);
    mount_public* bind = test_mount(root);  // the same tree through another mount
    mount_public* sub = test_mount(other_root, top, b);
    // A small mount hash of the case's own (the start routine sizes the real one).
    hlist_head table[8] = {};
    // The hash table is global state, so the old values are kept and put back before the local
    // table goes out of scope.
    hlist_head* saved_table = mount_hash_table;
    unsigned saved_shift = mount_hash_shift, saved_mask = mount_hash_mask;
    mount_hash_table = table;
    // Shift and mask must match the table's size: 1 << 3 is 8 buckets, and 8 - 1 = 7 masks an
    // index into them.
    mount_hash_shift = 3;
    mount_hash_mask = 7;
    // test_mount leaves these list heads unset, and attaching a mount links it among its parent's
    // children.
    for (mount_public* m : {top, bind, sub}) {
        list_init(&real_mount(m)->mnt_children);
        list_init(&real_mount(m)->mnt_sibling);
    }
    mount_hash_attach(real_mount(sub));
    b->d_flags |= DENTRY_MOUNTED;
    c->d_flags |= DENTRY_MOUNTED;  // flagged, but nothing in the hash for it

    struct submount_case {
        mount_public* m;
        dentry* d;
        bool want;
    };
    // The start dentry itself counts, as b shows. The bind case has the same dentries but another
    // mount, and sub's parent is top, so the answer is false.
    for (submount_case k : {submount_case{top, root, true}, {top, a, true}, {top, b, true},
                            {top, c, false}, {bind, a, false}}) {
        path p = {k.m, k.d};
        EXPECT_EQ(path_has_submounts(&p), k.want) << dname(k.d);
    }
    real_mount(sub)->mnt.mnt_flags |= MFLAG_SYNC_UMOUNT;  // being torn down: does not count
    path p = {top, a};
    EXPECT_FALSE(path_has_submounts(&p));

    // The fixture owns the mount records and they outlive this function, so sub must leave the
    // local table before that table is gone.
    hlist_unlink_init(&real_mount(sub)->mnt_hash);
    list_unlink_init(&real_mount(sub)->mnt_sibling);
    mount_hash_table = saved_table;
    mount_hash_shift = saved_shift;
    mount_hash_mask = saved_mask;
    b->d_flags &= ~DENTRY_MOUNTED;
    c->d_flags &= ~DENTRY_MOUNTED;
    for (dentry* d : {b, a, c})
        dput(d);
    shrink_dcache_sb(&sb);
    dput(other_root);
    dput(root);
}

TEST_F(reclaim, a_parallel_lookup_is_entered_once_and_its_result_is_shared)
{
    dentry* root = d_make_root(new_test_inode(S_IFDIR | 0755));
    wait_queue_head wq;
    init_waitqueue_head(&wq);
    hashed_name q = name_under(root, "new");

    // With a single task, the first lookup has to end before the same name is asked for again, or
    // the second call would wait for a lookup that nobody can finish.
    dentry* first = d_alloc_parallel(root, &q, &wq);
    ASSERT_FALSE(IS_ERR(first));
    EXPECT_TRUE(d_in_lookup(first));
    EXPECT_EQ(first->d_wait, &wq);
    EXPECT_TRUE(d_unhashed(first)) << "not visible to plain lookups yet";
    unsigned dir_seq = root->d_inode->i_dir_seq;

    // Adding the inode also ends the lookup, so no separate d_lookup_done is needed on this path.
    d_add(first, new_test_inode(S_IFREG | 0644));  // the directory lookup's result
    EXPECT_FALSE(d_in_lookup(first));
    EXPECT_TRUE(list_empty(&first->d_lru)) << "the wait word is an LRU link again";
    EXPECT_EQ(root->d_inode->i_dir_seq, dir_seq + 2) << "ended under the directory sequence";

    dentry* second = d_alloc_parallel(root, &q, &wq);
    EXPECT_EQ(second, first) << "the cached result";
    EXPECT_EQ(first->d_count, 2);
    dput(second);

    // An ended lookup that found nothing leaves a dentry the next looker does not wait for.
    hashed_name q2 = name_under(root, "none");
    dentry* miss = d_alloc_parallel(root, &q2, &wq);
    // Ending the lookup without d_add leaves the dentry unhashed, so the next call for the name
    // starts a new lookup.
    d_lookup_done(miss);
    EXPECT_FALSE(d_in_lookup(miss));
    dentry* again = d_alloc_parallel(root, &q2, &wq);
    EXPECT_NE(again, miss) << "an unhashed miss is not a result";
    EXPECT_TRUE(d_in_lookup(again));
    d_lookup_done(again);
    dput(again);
    dput(miss);

    // Zero makes the very next allocation fail, and -1 turns the failure off again before the
    // clean-up. The call reports it as an error pointer, not as null.
    host::alloc_fail_after = 0;
    EXPECT_EQ(PTR_ERR(d_alloc_parallel(root, &q2, &wq)), -ENOMEM);
    host::alloc_fail_after = -1;

    dput(first);
    shrink_dcache_sb(&sb);
    dput(root);
}

}  // namespace
}  // namespace varnu::dcache_test
