// Names that move: rename and exchange in the cache (parents, children lists, hashes and the
// sharing of long names), the splice of a lookup's result that moves a directory's alias,
// ancestry, the mounted flag and name snapshots.
#include "dcache_fixture.h"

#include "../../../fs/dcache_internal.h"

#include <varnu/err.h>
#include <varnu/errno.h>

namespace varnu::dcache_test {
namespace {

using moves = dcache_fixture;

// A referenced cached entry of `parent` named `name`, or null.
dentry* cached(dentry* parent, const char* name)
{
    u64 hl = hashlen_string(parent, name);
    hashed_name q = {u32(hl >> 32), u32(hl), name};
    return d_lookup(parent, &q);
}

bool is_child_of(const dentry* d, dentry* parent)
{
    for (dentry* c : list_entries(&parent->d_children, &dentry::d_sibling))
        if (c == d)
            return true;
    return false;
}

u32 shares_of(const dentry* d)
{
    return u32(atomic_read(&long_name_of(d->d_name.name)->count));
}

TEST_F(moves, a_rename_moves_parent_name_and_hash_and_shares_a_long_target_name)
{
    dentry* root = d_make_root(new_test_inode(S_IFDIR | 0755));
    dentry* src_dir = add_child(root, "src", S_IFDIR | 0755);
    dentry* dst_dir = add_child(root, "dst", S_IFDIR | 0755);
    std::string long_name(60, 'L');
    dentry* moved = add_child(src_dir, "short");
    dentry* target = d_alloc_name(dst_dir, long_name.c_str());  // negative: a new name
    d_rehash(target);
    EXPECT_EQ(src_dir->d_count, 2);
    EXPECT_EQ(dst_dir->d_count, 2);

    d_move(moved, target);
    EXPECT_EQ(moved->d_parent, dst_dir);
    EXPECT_EQ(dname(moved), long_name);
    EXPECT_EQ(moved->d_name.name, target->d_name.name) << "the long name is shared";
    EXPECT_EQ(shares_of(moved), 2u);
    EXPECT_TRUE(d_unhashed(target));
    EXPECT_TRUE(is_child_of(moved, dst_dir));
    EXPECT_FALSE(is_child_of(moved, src_dir));
    EXPECT_EQ(src_dir->d_count, 1) << "the old parent lost the child's reference";
    EXPECT_EQ(dst_dir->d_count, 3) << "the new parent holds the moved one and the target";
    EXPECT_EQ(cached(src_dir, "short"), nullptr);
    dentry* found = cached(dst_dir, long_name.c_str());
    EXPECT_EQ(found, moved);
    dput(found);

    dput(target);  // killed: its share goes, the moved dentry's bytes stay (ASan watches)
    rcu_barrier();
    EXPECT_EQ(dname(moved), long_name);
    EXPECT_EQ(shares_of(moved), 1u);

    dput(moved);
    dput(src_dir);
    dput(dst_dir);
    shrink_dcache_sb(&sb);
    dput(root);
}

TEST_F(moves, an_exchange_swaps_names_and_parents_for_every_kind_of_name)
{
    std::string long_a(45, 'a'), long_b(50, 'b');
    struct exchange_case {
        std::string a, b;
    };
    for (const exchange_case& c : {exchange_case{"x", "yy"}, {long_a, "yy"}, {"x", long_b},
                                   {long_a, long_b}}) {
        dentry* root = d_make_root(new_test_inode(S_IFDIR | 0755));
        dentry* da = add_child(root, "A", S_IFDIR | 0755);
        dentry* db = add_child(root, "B", S_IFDIR | 0755);
        dentry* a = add_child(da, c.a.c_str());
        dentry* b = add_child(db, c.b.c_str());
        const char* a_bytes = a->d_name.name;
        const char* b_bytes = b->d_name.name;
        bool a_long = c.a.size() > 39, b_long = c.b.size() > 39;
        // A byte past an inline name's NUL: swapping whole inline areas carries it along.
        if (!a_long)
            a->d_short_name[38] = '#';

        dentry_exchange(a, b);
        EXPECT_EQ(dname(a), c.b);
        EXPECT_EQ(dname(b), c.a);
        EXPECT_EQ(a->d_parent, db);
        EXPECT_EQ(b->d_parent, da);
        EXPECT_TRUE(is_child_of(a, db) && is_child_of(b, da));
        if (a_long)
            EXPECT_EQ(b->d_name.name, a_bytes) << "the long name is handed over";
        if (b_long)
            EXPECT_EQ(a->d_name.name, b_bytes);
        if (a_long)
            EXPECT_EQ(shares_of(b), 1u) << "share counts do not change";
        if (!a_long && !b_long)
            EXPECT_EQ(b->d_short_name[38], '#') << "the whole inline areas were swapped";
        EXPECT_EQ(da->d_count, 2);
        EXPECT_EQ(db->d_count, 2);
        dentry* found = cached(db, c.b.c_str());
        EXPECT_EQ(found, a);
        dput(found);
        found = cached(da, c.a.c_str());
        EXPECT_EQ(found, b);
        dput(found);

        dput(a);
        dput(b);
        dput(da);
        dput(db);
        shrink_dcache_sb(&sb);
        dput(root);
    }
}

// A directory file system whose lookup finds, for any name, the inode it was told about.
inode* lookup_result;
dentry* splice_lookup(inode*, dentry* d, unsigned)
{
    return d_splice_alias(lookup_result, d);
}
const inode_operations splice_dir_ops = {.lookup = splice_lookup};

TEST_F(moves, a_lookup_that_finds_a_cached_directory_moves_its_alias_or_refuses_a_loop)
{
    dentry* root = d_make_root(new_test_inode(S_IFDIR | 0755));
    root->d_inode->i_op = &splice_dir_ops;
    dentry* a = add_child(root, "a", S_IFDIR | 0755);
    dentry* b = add_child(a, "b", S_IFDIR | 0755);
    inode* bi = b->d_inode;

    // Under another parent: the alias moves when the locks can be had without waiting.
    dentry* fresh = d_alloc_name(root, "renamed");
    ihold_for_test(bi);
    lookup_result = bi;
    dentry* res = root->d_inode->i_op->lookup(root->d_inode, fresh, 0);
    EXPECT_EQ(res, b) << "no second dentry for the directory";
    EXPECT_EQ(b->d_parent, root);
    EXPECT_EQ(dname(b), "renamed");
    EXPECT_EQ(atomic_read(&bi->i_count), 1) << "the lookup's inode reference went";
    dput(fresh);
    dput(res);

    // The alias is an ancestor of the looked-up name.
    dentry* below = d_alloc_name(b, "loop");
    ihold_for_test(bi);
    res = d_splice_alias(bi, below);
    EXPECT_EQ(PTR_ERR(res), -ELOOP);
    EXPECT_NE(log.find("VFS: Lookup of 'loop' in testfs testfs would have caused loop"),
              std::string::npos);
    EXPECT_EQ(atomic_read(&bi->i_count), 1);
    EXPECT_EQ(b->d_parent, root);
    EXPECT_EQ(dname(b), "renamed");
    dput(below);

    // Between parents the superblock's rename mutex is needed; busy, the alias stays put.
    dentry* other = d_alloc_name(a, "other");
    ihold_for_test(bi);
    mutex_lock(&sb.s_vfs_rename_mutex);
    res = d_splice_alias(bi, other);
    mutex_unlock(&sb.s_vfs_rename_mutex);
    EXPECT_EQ(PTR_ERR(res), -ESTALE);
    EXPECT_EQ(b->d_parent, root);
    EXPECT_EQ(atomic_read(&bi->i_count), 1);
    // The old parent's inode lock is held by a writer: the same.
    down_write(&root->d_inode->i_rwsem);
    ihold_for_test(bi);
    res = d_splice_alias(bi, other);
    up_write(&root->d_inode->i_rwsem);
    EXPECT_EQ(PTR_ERR(res), -ESTALE);
    dput(other);

    // A file, or a directory without an alias, is simply entered.
    dentry* plain = d_alloc_name(root, "plain");
    EXPECT_EQ(d_splice_alias(new_test_inode(S_IFREG | 0644), plain), nullptr);
    EXPECT_FALSE(d_unhashed(plain));
    EXPECT_EQ(PTR_ERR(d_splice_alias(ERR_PTR<inode>(-EIO), plain)), -EIO);

    dput(plain);
    dput(b);
    dput(a);
    shrink_dcache_sb(&sb);
    dput(root);
}

TEST_F(moves, ancestry_and_the_mounted_flag_follow_the_tree)
{
    dentry* root = d_make_root(new_test_inode(S_IFDIR | 0755));
    dentry* a = add_child(root, "a", S_IFDIR | 0755);
    dentry* b = add_child(a, "b", S_IFDIR | 0755);
    dentry* c = add_child(b, "c", S_IFDIR | 0755);
    dentry* side = add_child(root, "side", S_IFDIR | 0755);

    EXPECT_TRUE(is_subdir(c, root));
    EXPECT_TRUE(is_subdir(c, a));
    EXPECT_TRUE(is_subdir(a, a));
    EXPECT_FALSE(is_subdir(a, c));
    EXPECT_FALSE(is_subdir(c, side));
    EXPECT_EQ(dentry_ancestor(a, c), b);
    EXPECT_EQ(dentry_ancestor(root, c), a);
    EXPECT_EQ(dentry_ancestor(b, c), c);
    EXPECT_EQ(dentry_ancestor(side, c), nullptr);
    EXPECT_EQ(dentry_ancestor(c, c), nullptr);

    struct mount_case {
        dentry* d;
        int want;
    };
    EXPECT_EQ(dentry_set_mounted(c), 0);
    EXPECT_TRUE(d_mountpoint(c));
    EXPECT_EQ(dentry_set_mounted(c), -EBUSY) << "already carries a mount";
    d_drop(side);
    d_drop(a);  // c and b still hashed, but under a removed directory
    for (mount_case m : {mount_case{side, -ENOENT}, {b, -ENOENT}, {root, 0}})
        EXPECT_EQ(dentry_set_mounted(m.d), m.want) << dname(m.d);
    EXPECT_FALSE(d_mountpoint(side));
    EXPECT_FALSE(d_mountpoint(b));
    c->d_flags &= ~DENTRY_MOUNTED;
    root->d_flags &= ~DENTRY_MOUNTED;

    dput(c);
    dput(b);
    dput(a);
    dput(side);
    shrink_dcache_sb(&sb);
    dput(root);
}

TEST_F(moves, a_name_snapshot_outlives_a_rename_of_its_dentry)
{
    dentry* root = d_make_root(new_test_inode(S_IFDIR | 0755));
    std::string long_name(70, 'q');
    for (const std::string& name : {std::string("inline"), long_name}) {
        dentry* d = add_child(root, name.c_str());
        dentry_name_snapshot snap;
        take_dentry_name_snapshot(&snap, d);
        dentry* target = d_alloc_name(root, "new");
        d_move(d, target);
        dput(target);
        rcu_barrier();  // a freed long name would be gone now
        EXPECT_EQ(std::string(snap.name.name, snap.name.len), name);
        EXPECT_EQ(snap.name.name[snap.name.len], '\0');
        EXPECT_EQ(dname(d), "new");
        release_dentry_name_snapshot(&snap);
        d_drop(d);
        dput(d);
    }
    dput(root);
}

}  // namespace
}  // namespace varnu::dcache_test
