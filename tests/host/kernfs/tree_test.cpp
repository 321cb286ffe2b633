// The kernfs node tree: name hashes, creation and its refusals, activation, removal (also
// twice, of children, from inside an operation), moves, lookups, node numbers and path names.
#include "kernfs_fixture.h"

namespace varnu::kernfs_test {
namespace {

using kernfs_tree = tree_fixture;

// No callbacks: the tree cases never open a file, and a node made with this table gets no flags
// for optional operations.
const kernfs_ops plain_ops = {};

TEST(kernfs_hash, values_and_the_reserved_positions)
{
    // The multiplier's inverse modulo 2^31 as a tag makes the product 1; times 0x7FFFFFFF it
    // makes it 0x7FFFFFFF. Those and 0 are listing positions of their own.
    const auto tag = [](uintptr_t v) { return reinterpret_cast<const void*>(v); };
    struct {
        const char* name;
        const void* ns;
        // Fixed numbers, so a change to the hash shows here. A test that works out its expected
        // order with the same function would not notice one.
        u32 hash;
    } cases[] = {
        {"a", nullptr, 0x222d3d1e},
        {"uevent", nullptr, 0x6dfa368b},
        {"", nullptr, 2},                  // 0 → 2
        {"", tag(0x6bb34377), 3},          // 1 → 3
        {"", tag(0x144cbc89), 0x7ffffffe}, // 0x7FFFFFFF → 0x7FFFFFFE
    };
    for (auto& c : cases)
        EXPECT_EQ(kernfs_hash_name(c.name, c.ns), c.hash) << '"' << c.name << '"' << c.ns;
}

TEST_F(kernfs_tree, creation_sets_type_mode_flags_and_counts)
{
    kernfs_node* d = dir(top(), "d");
    // The node's flags are derived from which callbacks the table has, so these two tables differ
    // in just that. The callbacks themselves are not run.
    const kernfs_ops show_ops = {.seq_show = [](seq_file*, void*) { return 0; }};
    const kernfs_ops mapped_ops = {.release = [](kernfs_open_file*) {},
                                   .mmap = [](kernfs_open_file*, vm_area_struct*) { return 0; }};
    kernfs_node* f = file(d, "f", &show_ops, nullptr, 0170644);
    kernfs_node* m = file(d, "m", &mapped_ops);
    kernfs_node* e = kernfs_add_empty_dir(d, "empty");
    kernfs_node* l = kernfs_add_link(top(), "l", f);
    ASSERT_FALSE(IS_ERR(e));
    ASSERT_FALSE(IS_ERR(l));

    // In octal these are 040755, 0100644, 040555 and 0120777. The file was given 0170644: its type
    // bits are dropped, 0644 is kept and the regular file type is added.
    EXPECT_EQ(d->mode, 0x41ED);
    EXPECT_EQ(f->mode, 0x81A4) << "only the permission bits of the given mode are kept";
    EXPECT_EQ(e->mode, 0x416D);
    EXPECT_EQ(l->mode, 0xA1FF);
    // The activation flag is masked out because it tells of the node's state and not of its kind;
    // kernfs_active checks it further down.
    EXPECT_EQ(f->flags & ~KERNFS_ACTIVATED, KERNFS_FILE | KERNFS_HAS_SEQ_SHOW);
    EXPECT_EQ(m->flags & ~KERNFS_ACTIVATED, KERNFS_FILE | KERNFS_HAS_MMAP | KERNFS_HAS_RELEASE);
    EXPECT_EQ(e->flags & ~KERNFS_ACTIVATED, KERNFS_DIR | KERNFS_EMPTY_DIR);
    EXPECT_EQ(d->dir.subdirs, 1u) << "the empty directory; files do not count";
    EXPECT_EQ(top()->dir.subdirs, 1u) << "links do not count";
    EXPECT_EQ(atomic_read(&f->count), 2) << "the tree's and the link's";
    EXPECT_EQ(f->attr.size, 4096);
    EXPECT_TRUE(kernfs_active(d) && kernfs_active(f) && kernfs_active(l));

    // Six nodes, the root among them. After sorting, equal numbers would be neighbours and
    // std::unique would return an earlier end. The lowest number is 1, so 0 is not handed out.
    std::vector<u32> inos = {top()->ino, d->ino, f->ino, m->ino, e->ino, l->ino};
    std::sort(inos.begin(), inos.end());
    EXPECT_EQ(std::unique(inos.begin(), inos.end()), inos.end()) << "node numbers are unique";
    EXPECT_EQ(inos.front(), 1u);

    EXPECT_EQ(PTR_ERR(kernfs_add_dir(e, "x", 0755, nullptr)), -ENOENT) << "permanently empty";
}

TEST_F(kernfs_tree, creation_refusals_leave_nothing_behind)
{
    kernfs_node* d = dir(top(), "d");
    kernfs_node* f = file(d, "f", &plain_ops);
    kernfs_node* tagged = dir(top(), "tagged");
    kernfs_enable_ns(tagged);
    // Two distinct addresses to use as tags; the values are not used.
    int a, b;

    EXPECT_EQ(PTR_ERR(kernfs_add_dir(d, "f", 0755, nullptr)), -EEXIST);
    EXPECT_EQ(PTR_ERR(kernfs_add_dir(f, "x", 0755, nullptr)), -EINVAL) << "under a file";
    EXPECT_EQ(PTR_ERR(kernfs_add_dir_ns(d, "x", 0755, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, nullptr, &a)),
              -EINVAL) << "a tag where none is taken";
    EXPECT_EQ(PTR_ERR(kernfs_add_dir(tagged, "x", 0755, nullptr)), -EINVAL) << "tag required";
    // Name and tag together identify a child: "same" fits twice under different tags, and the
    // third attempt, repeating &b, is refused.
    ASSERT_NE(dir(tagged, "same", &a), nullptr);
    EXPECT_NE(dir(tagged, "same", &b), nullptr) << "another tag, the same name";
    EXPECT_EQ(PTR_ERR(kernfs_add_dir_ns(tagged, "same", 0755, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
                                        nullptr, &b)), -EEXIST);

    // Every allocation on the way may fail: each failure is -ENOMEM and leaves nothing.
    long live = host::cache_objects_live(kernfs_node_cache);
    char name[32];
    kernfs_node* made = nullptr;
    int failures = 0;
    // Step 0 makes the first allocation fail, step 1 the second, and so on until creation has all
    // it needs and succeeds. The owner 1:1 is there to force an attribute record, which a
    // root-owned node would not allocate. The bound of 64 ends the loop if creation never
    // succeeds.
    for (long step = 0; !made && step < 64; step++) {
        strlcpy(name, "nomem", sizeof(name));  // not constant data: the name is copied
        host::alloc_fail_after = step;
        kernfs_node* kn = kernfs_add_file_ns(d, name, 0644, kuid_t{1}, kgid_t{1}, 0, &plain_ops,
                                             nullptr, nullptr);
        // Switched off before the checks, so that the test's own allocations do not fail.
        host::alloc_fail_after = -1;
        if (!IS_ERR(kn)) {
            made = kn;
            break;
        }
        failures++;
        EXPECT_EQ(PTR_ERR(kn), -ENOMEM) << step;
        // The count must be back at its value before the attempt, and the name must not be found:
        // a half-made node may neither leak nor stay linked in the directory.
        EXPECT_EQ(host::cache_objects_live(kernfs_node_cache), live) << step;
        EXPECT_EQ(host::cache_objects_live(kernfs_iattrs_cache), 0) << step;
        EXPECT_EQ(kernfs_find_and_get(d, "nomem"), nullptr) << step;
    }
    ASSERT_NE(made, nullptr);
    EXPECT_GE(failures, 3) << "name, node and attribute record each failed once";
    EXPECT_STREQ(made->name, "nomem");

    // A directory being removed takes nothing new.
    kernfs_get(d);
    kernfs_remove_subtree(d);
    EXPECT_EQ(PTR_ERR(kernfs_add_dir(d, "late", 0755, nullptr)), -ENOENT);
    kernfs_put(d);
}

TEST_F(kernfs_tree, owner_and_group_come_from_the_creator_and_links_copy_the_target)
{
    kernfs_node* f = kernfs_add_file_ns(top(), "owned", 0600, kuid_t{7}, kgid_t{9}, 0, &plain_ops,
                                        nullptr, nullptr);
    ASSERT_FALSE(IS_ERR(f));
    ASSERT_NE(f->iattr, nullptr);
    EXPECT_EQ(f->iattr->ia_uid.val, 7u);
    EXPECT_EQ(f->iattr->ia_gid.val, 9u);
    // The link is given no owner of its own, so 7 and 9 can come only from the target's record.
    kernfs_node* l = kernfs_add_link(top(), "link", f);
    ASSERT_FALSE(IS_ERR(l));
    ASSERT_NE(l->iattr, nullptr);
    EXPECT_EQ(l->iattr->ia_uid.val, 7u);
    EXPECT_EQ(l->iattr->ia_gid.val, 9u);
    EXPECT_EQ(dir(top(), "plain")->iattr, nullptr) << "root-owned nodes need no record";
}

struct deactivated_tree : tree_fixture {
    // Set in the constructor because SetUp creates the hierarchy with these flags.
    deactivated_tree() { root_flags = KERNFS_ROOT_CREATE_DEACTIVATED; }
};

TEST_F(deactivated_tree, new_nodes_stay_inactive_until_activated)
{
    EXPECT_FALSE(kernfs_active(top()));
    // Activates what exists now, here the root alone. Directories and files made afterwards start
    // inactive again, even below an active parent.
    kernfs_activate_subtree(top());
    kernfs_node* d = dir(top(), "d");
    kernfs_node* f = file(d, "f", &plain_ops);
    EXPECT_FALSE(kernfs_active(d));
    EXPECT_EQ(kernfs_enter_active(f), nullptr);
    // Exactly the bias means deactivated with no users: the refused enter above must not leave a
    // count behind.
    EXPECT_EQ(atomic_read(&f->active), KN_DEACTIVATED_BIAS);

    // One call on the directory reaches the file below it too.
    kernfs_activate_subtree(d);
    EXPECT_TRUE(kernfs_active(d) && kernfs_active(f));
    EXPECT_EQ(kernfs_enter_active(f), f);
    kernfs_leave_active(f);

    // Removed before activation: nothing to wait for.
    kernfs_node* never = dir(top(), "never");
    kernfs_remove_subtree(never);
    EXPECT_EQ(kernfs_find_and_get(top(), "never"), nullptr);
}

TEST_F(kernfs_tree, removal_takes_the_subtree_once_and_frees_it)
{
    long start = host::cache_objects_live(kernfs_node_cache);
    kernfs_node* a = dir(top(), "a");
    kernfs_node* b = dir(a, "b");
    file(b, "f", &plain_ops);
    kernfs_node* g = file(a, "g", &plain_ops);
    kernfs_node* target = file(top(), "target", &plain_ops);
    ASSERT_FALSE(IS_ERR(kernfs_add_link(b, "l", target)));

    // References to b and g keep both readable after the removal. The nodes without an extra
    // reference are freed with the subtree.
    kernfs_get(b);
    kernfs_get(g);
    kernfs_remove_subtree(a);
    EXPECT_EQ(kernfs_find_and_get(top(), "a"), nullptr);
    EXPECT_EQ(top()->dir.subdirs, 0u);
    // A removed node looks the same as one not yet activated: the bias and no users. g's cleared
    // tree link shows that it was taken out of its parent's children.
    EXPECT_FALSE(kernfs_active(b));
    EXPECT_EQ(atomic_read(&b->active), KN_DEACTIVATED_BIAS);
    EXPECT_TRUE(rb_empty_node(&g->rb));
    // The count was 2, one from the tree and one from the link; freeing the link drops the second.
    EXPECT_EQ(atomic_read(&target->count), 1) << "the link gave back its reference";

    // Again, and a child of the removed directory: nothing happens.
    kernfs_remove_subtree(b);
    kernfs_remove_subtree(nullptr);
    EXPECT_EQ(kernfs_remove_child(b, "f"), -ENOENT) << "already gone with its parent";
    EXPECT_EQ(kernfs_remove_child(top(), "a"), -ENOENT);
    EXPECT_EQ(kernfs_remove_child(nullptr, "a"), -ENOENT);

    // These are the last references, so b and g are freed here. Of the six nodes made in this case
    // the target alone remains, which gives start + 1.
    kernfs_put(g);
    kernfs_put(b);
    EXPECT_EQ(host::cache_objects_live(kernfs_node_cache), start + 1) << "only the target is left";
    EXPECT_EQ(kernfs_remove_child(top(), "target"), 0);
    EXPECT_EQ(host::cache_objects_live(kernfs_node_cache), start);
}

TEST_F(kernfs_tree, active_references_stop_at_removal)
{
    kernfs_node* f = file(top(), "f", &plain_ops);
    // This reference keeps the memory, whereas an active one keeps the node from being removed
    // under its user. The two are counted apart, in `count` and `active`.
    kernfs_get(f);
    ASSERT_EQ(kernfs_enter_active(f), f);
    EXPECT_EQ(kernfs_enter_active(f), f);
    EXPECT_EQ(atomic_read(&f->active), 2);
    // Both active references must be given back before the removal, which waits for active users
    // and would wait forever in this single thread.
    kernfs_leave_active(f);
    kernfs_leave_active(f);
    // Null is accepted by both calls, so a caller may pass on the result of a failed lookup.
    EXPECT_EQ(kernfs_enter_active(nullptr), nullptr);
    kernfs_leave_active(nullptr);

    kernfs_remove_subtree(f);
    EXPECT_EQ(kernfs_enter_active(f), nullptr);
    EXPECT_EQ(atomic_read(&f->active), KN_DEACTIVATED_BIAS);
    kernfs_put(f);
}

TEST_F(kernfs_tree, an_operation_removes_its_own_node)
{
    kernfs_node* d = dir(top(), "d");
    kernfs_node* f = file(d, "f", &plain_ops);
    kernfs_get(f);

    // Inside f's operation: the removal must not wait for the caller itself.
    ASSERT_EQ(kernfs_enter_active(f), f);
    // True tells this caller that it did the removal. Its active reference is set aside while the
    // removal waits and put back afterwards, so the usual kernfs_leave_active still has to follow.
    EXPECT_TRUE(kernfs_remove_from_own_op(f));
    EXPECT_EQ(kernfs_find_and_get(d, "f"), nullptr);
    EXPECT_EQ(f->flags & (KERNFS_SUICIDAL | KERNFS_SUICIDED), KERNFS_SUICIDAL | KERNFS_SUICIDED);
    EXPECT_EQ(atomic_read(&f->active), KN_DEACTIVATED_BIAS + 1) << "the caller's reference is back";
    kernfs_leave_active(f);
    EXPECT_EQ(atomic_read(&f->active), KN_DEACTIVATED_BIAS);
    kernfs_put(f);

    // The protection broken and restored around the removal of the parent.
    kernfs_node* g = file(d, "g", &plain_ops);
    kernfs_get(g);
    ASSERT_EQ(kernfs_enter_active(g), g);
    // Without this the removal of d, which takes g along, would wait for the active reference held
    // here. Restoring it does not revive g; it makes the count right for the leave that follows.
    kernfs_drop_active_ref(g);
    kernfs_remove_subtree(d);
    kernfs_restore_active_ref(g);
    EXPECT_FALSE(kernfs_active(g));
    kernfs_leave_active(g);
    EXPECT_EQ(atomic_read(&g->active), KN_DEACTIVATED_BIAS);
    kernfs_put(g);
}

TEST_F(kernfs_tree, moves_and_their_refusals)
{
    kernfs_node* a = dir(top(), "a");
    kernfs_node* b = dir(top(), "b");
    kernfs_node* sub = dir(a, "sub");
    kernfs_node* f = file(a, "f", &plain_ops);
    file(b, "taken", &plain_ops);
    // Kept to show that a move leaves the node's number as it was.
    u32 ino = sub->ino;

    EXPECT_EQ(kernfs_move_node(top(), b, "x", nullptr), -EINVAL) << "a root node";
    EXPECT_EQ(kernfs_move_node(f, a, "f", nullptr), 0) << "no change";
    EXPECT_EQ(kernfs_move_node(f, b, "taken", nullptr), -EEXIST);
    EXPECT_EQ(path_of(f), "/a/f") << "a refused move changes nothing";
    // `sub` lies below `a`, so the move would cut both off from the root as a loop.
    EXPECT_EQ(kernfs_move_node(a, sub, "loop", nullptr), -EINVAL) << "below itself";
    EXPECT_EQ(kernfs_move_node(f, f, "x", nullptr), -EINVAL) << "under a file";
    kernfs_root* other = create_kernfs_root(nullptr, 0, nullptr);
    ASSERT_FALSE(IS_ERR(other));
    EXPECT_EQ(kernfs_move_node(f, other->kn, "x", nullptr), -EINVAL) << "into another hierarchy";
    // The second hierarchy's nodes come from the same cache, so it must be gone before TearDown
    // counts what is left.
    kernfs_destroy_hierarchy(other);

    ASSERT_EQ(kernfs_move_node(sub, b, "moved", nullptr), 0);
    EXPECT_EQ(path_of(sub), "/b/moved");
    EXPECT_EQ(sub->ino, ino);
    // The subdirectory count goes with the directory: a drops from 1 to 0 and b rises from 0 to 1,
    // its file "taken" not counting.
    EXPECT_EQ(a->dir.subdirs, 0u);
    EXPECT_EQ(b->dir.subdirs, 1u);
    EXPECT_EQ(kernfs_find_and_get(a, "sub"), nullptr);
    kernfs_node* found = kernfs_find_and_get(b, "moved");
    EXPECT_EQ(found, sub);
    kernfs_put(found);

    // b is used as a target after its removal, so its memory has to be kept. `moved` and `taken`
    // go with it, while f is still under a.
    kernfs_get(b);
    kernfs_remove_subtree(b);
    EXPECT_EQ(kernfs_move_node(f, b, "gone", nullptr), -ENOENT) << "into a removed directory";
    kernfs_put(b);
}

TEST_F(kernfs_tree, lookups_by_name_path_and_number)
{
    kernfs_node* a = dir(top(), "a");
    kernfs_node* b = dir(a, "b");
    kernfs_node* f = file(b, "f", &plain_ops);

    // Leading, doubled and trailing slashes are skipped. A node found this way comes with a
    // reference the caller puts; a null result needs nothing.
    kernfs_node* kn = kernfs_walk_path_get(top(), "/a//b/f/", nullptr);
    EXPECT_EQ(kn, f);
    kernfs_put(kn);
    EXPECT_EQ(kernfs_walk_path_get(top(), "a/missing/f", nullptr), nullptr);
    EXPECT_EQ(kernfs_walk_path_get(top(), "a/b/f/below-a-file", nullptr), nullptr);
    std::string long_path(4096, 'x');
    // No slash in it, so this is one name of 4096 bytes, and the refusal is a plain null like that
    // for a missing node.
    EXPECT_EQ(kernfs_walk_path_get(top(), long_path.c_str(), nullptr), nullptr);

    kn = kernfs_get_node_by_ino(root, f->ino);
    EXPECT_EQ(kn, f);
    kernfs_put(kn);
    u32 ino = f->ino;
    // The reference from the lookup is already back, so the tree's is the last. Removal frees the
    // node, and its number must then find nothing.
    kernfs_remove_subtree(f);
    EXPECT_EQ(kernfs_get_node_by_ino(root, ino), nullptr) << "freed";

    kn = kernfs_get_parent_ref(b);
    EXPECT_EQ(kn, a);
    kernfs_put(kn);
    EXPECT_EQ(kernfs_get_parent_ref(top()), nullptr);
}

TEST_F(kernfs_tree, numbers_wrap_into_a_new_generation)
{
    // Sets the counter to the highest number so that the wrap comes with the second node, without
    // making two thousand million of them.
    root->ino_next = 0x7FFFFFFF;
    kernfs_node* last = dir(top(), "last");
    kernfs_node* wrapped = dir(top(), "wrapped");
    EXPECT_EQ(last->ino, 0x7FFFFFFFu);
    // After 0x7FFFFFFF the search starts again from the low numbers. The generation goes up by
    // one, so a handle with a reused number can still be told from the old one.
    EXPECT_LT(wrapped->ino, last->ino);
    EXPECT_EQ(wrapped->generation, last->generation + 1);
    kernfs_node* kn = kernfs_get_node_by_ino(root, wrapped->ino);
    EXPECT_EQ(kn, wrapped);
    kernfs_put(kn);
}

// More nodes than the number table has buckets, so that each bucket chains two or three:
// every number stays found, a removed one is gone (the head of its chain or inside it), and
// once the numbers wrap the freed ones come back lowest first, never a number in use.
TEST_F(kernfs_tree, numbers_are_found_removed_and_reused_in_shared_buckets)
{
    kernfs_node* d = dir(top(), "d");
    std::vector<kernfs_node*> files;
    // Two entries per bucket on average and 500 more, so that some buckets hold three.
    for (u32 i = 0; i < 2 * KERNFS_INO_BUCKETS + 500; i++)
        files.push_back(file(d, ("f" + std::to_string(i)).c_str(), &plain_ops));
    std::vector<u32> freed;
    for (size_t i = 0; i < files.size(); i++) {
        kernfs_node* kn = kernfs_get_node_by_ino(root, files[i]->ino);
        EXPECT_EQ(kn, files[i]) << i;
        kernfs_put(kn);
        // Every second file is removed right after it was found, so later lookups run through
        // chains that have already lost members. The odd ones are looked up again below, when all
        // removals are done.
        if (i % 2 == 0) {
            freed.push_back(files[i]->ino);
            kernfs_remove_subtree(files[i]);
        }
    }
    for (u32 ino : freed)
        EXPECT_EQ(kernfs_get_node_by_ino(root, ino), nullptr) << ino;
    for (size_t i = 1; i < files.size(); i += 2) {
        kernfs_node* kn = kernfs_get_node_by_ino(root, files[i]->ino);
        EXPECT_EQ(kn, files[i]) << i;
        kernfs_put(kn);
    }

    root->ino_next = 0x7FFFFFFF;
    EXPECT_EQ(dir(top(), "last")->ino, 0x7FFFFFFFu);
    std::sort(freed.begin(), freed.end());
    for (int i = 0; i < 3; i++) {
        kernfs_node* again = dir(top(), ("again" + std::to_string(i)).c_str());
        EXPECT_EQ(again->ino, freed[i]) << "the lowest free number after the last one";
        kernfs_node* kn = kernfs_get_node_by_ino(root, again->ino);
        EXPECT_EQ(kn, again);
        kernfs_put(kn);
    }
    // Past the freed numbers in a row: the search passes over the ones in use.
    root->ino_next = freed[3] + 1;
    EXPECT_EQ(dir(top(), "skipped")->ino, freed[4]);
}

TEST_F(kernfs_tree, path_names)
{
    kernfs_node* t = dir(top(), "top");
    kernfs_node* left = dir(t, "left");
    kernfs_node* right = dir(t, "right");
    kernfs_node* leaf = file(right, "leaf", &plain_ops);

    // One "/.." for each level from `from` up to the common ancestor, then the names down to `to`.
    // From left to leaf the ancestor is top: one step up, then "/right/leaf". From leaf to left it
    // takes two. A node seen from itself gives "/".
    struct {
        kernfs_node* to;
        kernfs_node* from;
        const char* path;
    } cases[] = {
        {leaf, nullptr, "/top/right/leaf"},
        {leaf, left, "/../right/leaf"},
        {left, leaf, "/../../left"},
        {t, t, "/"},
        {top(), nullptr, "/"},
        {t, leaf, "/../.."},
        {nullptr, left, "(null)"},
    };
    for (auto& c : cases)
        EXPECT_EQ(path_of(c.to, c.from), c.path) << c.path;

    char small[8];
    // The result is the length of the whole path, 15, and not of what fitted. A caller detects a
    // cut by comparing it with the buffer size: 8 bytes hold 7 characters and the terminator.
    EXPECT_EQ(kernfs_path_from_node(leaf, nullptr, small, sizeof(small)), 15);
    EXPECT_STREQ(small, "/top/ri") << "cut, terminated";
    EXPECT_EQ(kernfs_path_from_node(leaf, nullptr, nullptr, 0), -EINVAL);

    kernfs_root* other = create_kernfs_root(nullptr, 0, nullptr);
    ASSERT_FALSE(IS_ERR(other));
    char buf[64];
    EXPECT_EQ(kernfs_path_from_node(leaf, other->kn, buf, sizeof(buf)), -EINVAL);
    kernfs_destroy_hierarchy(other);

    // The same rule holds for single names: `len` includes the terminator, so 3 leaves room for
    // "ri", while the result is still 5 for "right". The root's name reads "/" and a null node
    // gives "(null)".
    struct {
        kernfs_node* kn;
        size_t len;
        const char* text;
        int result;
    } names[] = {
        {leaf, sizeof(buf), "leaf", 4}, {top(), sizeof(buf), "/", 1},
        {nullptr, sizeof(buf), "(null)", 6}, {right, 3, "ri", 5},
    };
    for (auto& n : names) {
        EXPECT_EQ(kernfs_copy_name(n.kn, buf, n.len), n.result) << n.text;
        EXPECT_STREQ(buf, n.text);
    }
}

}  // namespace
}  // namespace varnu::kernfs_test
