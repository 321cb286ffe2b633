// kernfs as a mounted file system: superblocks per hierarchy and tag, lookups and dentry
// revalidation, directory listings spread over calls, link bodies, attribute changes seen by
// every superblock, extended attributes, directory changes through the hierarchy's
// operations and file handles.
#include "kernfs_fixture.h"

#include <varnu/dirops.h>
#include <varnu/exportfs.h>
#include <varnu/libfs.h>
#include <varnu/xattr.h>

namespace varnu::kernfs_test {
namespace {

using kernfs_fs = mount_fixture;

// An empty operations table is enough, because the cases here use files as nodes to list, look up,
// move or link to, and open only directories.
const kernfs_ops plain_ops = {};

struct entry {
    std::string name;
    s64 pos;
    u64 ino;
    unsigned type;
};

// A listing buffer with room for a given number of entries.
struct lister : dir_context {
    std::vector<entry> got;
    // Entries still accepted. collect counts it down and refuses at 0, so a lister left at the
    // default takes nothing.
    size_t room = 0;
};

// The cast back holds because list_once passes a lister. The name comes with a length and is
// copied by it, so the record stays good after the call. With room for 3, three entries are stored
// and the fourth gets -EINVAL, which changes neither `got` nor `room`; the next call is expected
// to offer that entry again.
int collect(dir_context* ctx, const char* name, int len, s64 pos, u64 ino, unsigned type)
{
    auto* l = static_cast<lister*>(ctx);
    if (!l->room)
        return -EINVAL;  // full
    l->room--;
    l->got.push_back({std::string(name, size_t(len)), pos, ino, type});
    return 0;
}

// One listing call with room for `room` entries, from and back to the file position.
std::vector<entry> list_once(filp* dir, size_t room)
{
    lister l;
    l.actor = collect;
    l.pos = dir->f_pos;
    l.room = room;
    // iterate_shared is called straight from the file operations, so the position is carried from
    // f_pos into the context and back by hand. A full buffer is no error to the caller: the result
    // is 0 even when collect refused an entry.
    EXPECT_EQ(dir->f_op->iterate_shared(dir, &l), 0);
    dir->f_pos = l.pos;
    return l.got;
}

std::vector<std::string> names_of(const std::vector<entry>& entries)
{
    std::vector<std::string> names;
    for (auto& e : entries)
        names.push_back(e.name);
    return names;
}

TEST_F(kernfs_fs, a_listing_over_several_calls_gives_every_child_once_in_hash_order)
{
    kernfs_node* d = dir(top(), "d");
    std::vector<std::string> children;
    for (int i = 0; i < 12; i++) {
        children.push_back("child" + std::to_string(i));
        ASSERT_NE(file(d, children.back().c_str(), &plain_ops), nullptr);
    }
    kernfs_node* sub = dir(d, "sub");
    children.push_back("sub");
    // The expected order comes from the hash function itself, with a null tag because these nodes
    // have none. The comparison looks at the hash alone, so the chosen names must hash differently
    // for the order to be definite.
    std::sort(children.begin(), children.end(), [](const std::string& a, const std::string& b) {
        return kernfs_hash_name(a.c_str(), nullptr) < kernfs_hash_name(b.c_str(), nullptr);
    });

    filp* f = open(d, O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(open_error(f), 0);
    std::vector<entry> all;
    // Thirteen children and the two dot entries make 15, so five calls of three return entries and
    // the sixth returns none and ends the loop. The bound of 20 keeps a listing that does not
    // finish from hanging the case.
    for (int call = 0; call < 20; call++) {
        auto got = list_once(f, 3);
        all.insert(all.end(), got.begin(), got.end());
        if (got.empty())
            break;
    }
    EXPECT_EQ(f->f_pos, KERNFS_POS_END);
    ASSERT_EQ(all.size(), children.size() + 2);
    EXPECT_EQ(all[0].name, ".");
    EXPECT_EQ(all[0].ino, d->ino);
    EXPECT_EQ(all[1].name, "..");
    EXPECT_EQ(all[1].ino, top()->ino);
    std::vector<std::string> listed = names_of(all);
    listed.erase(listed.begin(), listed.begin() + 2);
    EXPECT_EQ(listed, children);
    for (auto& e : all) {
        if (e.name == "sub") {
            EXPECT_EQ(e.type, DT_DIR);
            EXPECT_EQ(e.ino, sub->ino);
        } else if (e.name.rfind("child", 0) == 0) {
            EXPECT_EQ(e.type, DT_REG);
        }
    }
}

TEST_F(kernfs_fs, a_listing_resumes_past_an_entry_removed_between_calls)
{
    kernfs_node* d = dir(top(), "d");
    std::vector<std::string> children;
    for (int i = 0; i < 10; i++) {
        children.push_back("n" + std::to_string(i));
        file(d, children.back().c_str(), &plain_ops);
    }
    filp* f = open(d, O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(open_error(f), 0);
    auto first = list_once(f, 5);  // ".", "..", three children; the fourth did not fit
    ASSERT_EQ(first.size(), 5u);
    // Between calls the open directory keeps the node it stopped at in private_data. That very
    // node is removed here, so the next call has to find its place without it. The name is copied
    // first because the removal may free the node.
    auto* stopped_at = static_cast<kernfs_node*>(f->private_data);
    ASSERT_NE(stopped_at, nullptr);
    std::string removed = stopped_at->name;
    EXPECT_EQ(kernfs_remove_child(d, removed.c_str()), 0);

    std::vector<std::string> rest;
    // Ten children less three already listed and one removed leave six, each expected exactly
    // once: four from one call and two from the next. The end position stops the loop, with 20
    // calls as the limit.
    for (int call = 0; call < 20 && f->f_pos != KERNFS_POS_END; call++)
        for (auto& n : names_of(list_once(f, 4)))
            rest.push_back(n);
    EXPECT_EQ(std::count(rest.begin(), rest.end(), removed), 0);
    std::vector<std::string> first_names = names_of(first);
    for (auto& name : children) {
        bool before = std::count(first_names.begin(), first_names.end(), name) > 0;
        if (name != removed && !before)
            EXPECT_EQ(std::count(rest.begin(), rest.end(), name), 1) << name;
    }
}

TEST_F(kernfs_fs, a_permanently_empty_directory_lists_only_itself)
{
    kernfs_node* e = kernfs_add_empty_dir(top(), "empty");
    ASSERT_FALSE(IS_ERR(e));
    filp* f = open(e, O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(open_error(f), 0);
    EXPECT_EQ(names_of(list_once(f, 10)), (std::vector<std::string>{".", ".."}));
    EXPECT_TRUE(inode_is_empty_dir(f->f_inode));

    dentry* dd = dentry_of(e);
    // The lookup and the mkdir both need the parent's inode lock. The refusal may come from either
    // of them, so both results are folded into one error, and the dentry is put only if the lookup
    // gave one.
    inode_lock(dd->d_inode);
    dentry* n = lookup_one_len("new", dd, 3);
    int err = IS_ERR(n) ? int(PTR_ERR(n)) : vfs_mkdir(dd->d_inode, n, 0755);
    EXPECT_NE(err, 0) << "nothing may be made in it";
    if (!IS_ERR(n))
        dput(n);
    inode_unlock(dd->d_inode);
    dput(dd);
    EXPECT_EQ(kernfs_first_child(e), nullptr);
}

TEST_F(kernfs_fs, lookups_see_active_nodes_and_revalidation_follows_the_tree)
{
    kernfs_node* a = dir(top(), "a");
    kernfs_node* b = dir(top(), "b");
    kernfs_node* f = file(a, "f", &plain_ops);

    dentry* fd = dentry_of(f);
    ASSERT_NE(fd, nullptr);
    // The inode is filled from the node: number, generation and mode are the node's own, and the
    // size is the 4096 that the fixture's file helper passes.
    EXPECT_EQ(kernfs_node_of_dentry(fd), f);
    EXPECT_EQ(fd->d_inode->i_ino, f->ino);
    EXPECT_EQ(fd->d_inode->i_generation, f->generation);
    EXPECT_EQ(i_size_read(fd->d_inode), 4096);
    EXPECT_EQ(fd->d_inode->i_mode, f->mode);
    dentry* ad = dentry_of(a);
    EXPECT_EQ(ad->d_inode->i_nlink, 2u);
    const dentry_operations* dop = fd->d_op;
    ASSERT_NE(dop, nullptr);
    // 1 means the dentry may be used, 0 that it must be looked up afresh, and -ECHILD that the
    // question cannot be settled during an RCU walk and has to be asked again without WALK_RCU.
    EXPECT_EQ(dop->check_valid(fd, 0), 1);
    EXPECT_EQ(dop->check_valid(fd, WALK_RCU), -ECHILD);

    dentry* missing = lookup_one_len_unlocked("missing", ad, 7);
    ASSERT_FALSE(IS_ERR(missing));
    EXPECT_TRUE(d_is_negative(missing));
    EXPECT_EQ(dop->check_valid(missing, 0), 0) << "negative dentries are looked up again";
    dput(missing);

    // These moves change the nodes directly, so the dentry keeps its old parent and name and
    // revalidation has to compare. The first move changes the parent alone, the second restores
    // the parent but changes the name, and the third restores both, which makes the same dentry
    // valid again.
    ASSERT_EQ(kernfs_move_node(f, b, "f", nullptr), 0);
    EXPECT_EQ(dop->check_valid(fd, 0), 0) << "moved to another parent";
    ASSERT_EQ(kernfs_move_node(f, a, "renamed", nullptr), 0);
    EXPECT_EQ(dop->check_valid(fd, 0), 0) << "renamed";
    ASSERT_EQ(kernfs_move_node(f, a, "f", nullptr), 0);
    EXPECT_EQ(dop->check_valid(fd, 0), 1) << "back where the dentry says";
    kernfs_remove_child(a, "f");
    EXPECT_EQ(dop->check_valid(fd, 0), 0) << "removed";
    dput(fd);
    dput(ad);
}

TEST_F(kernfs_fs, mounts_share_a_superblock_per_hierarchy_and_tag)
{
    // The address alone serves as the tag; the value is not used.
    int tag;
    mount_public* same = mount(nullptr);
    mount_public* other = mount(&tag);
    ASSERT_NE(same, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(same->mnt_sb, sb());
    EXPECT_NE(other->mnt_sb, sb());
    EXPECT_EQ(kernfs_sb_ns(other->mnt_sb), &tag);
    EXPECT_EQ(kernfs_root_of_super(other->mnt_sb), root);
    EXPECT_EQ(sb()->s_magic, 0x6b66u);
    EXPECT_EQ(sb()->s_iflags & (SB_I_NOEXEC | SB_I_NODEV), SB_I_NOEXEC | SB_I_NODEV);
    // The fixture's mount, `same` and `other` are three mounts but two superblocks, because `same`
    // has the null tag of the fixture's mount. Hence two records on the hierarchy's list.
    int records = 0;
    for (kernfs_sb_info* info : list_entries(&root->supers, &kernfs_sb_info::node))
        records += info->root == root;
    EXPECT_EQ(records, 2) << "one record per superblock";

    // A mode change through one superblock shows in the other at the next synchronisation.
    kernfs_node* f = file(top(), "f", &plain_ops);
    // One node, but a dentry and an inode in each superblock. The change is made through `here`,
    // and `there` is the copy that has to catch up.
    dentry* here = dentry_of(f);
    dentry* there = kernfs_dentry_of_node(f, other->mnt_sb);
    ASSERT_FALSE(IS_ERR(there));
    iattr ia = {};
    ia.ia_valid = ATTR_MODE | ATTR_UID;
    ia.ia_mode = S_IFREG | 0600;
    ia.ia_uid = kuid_t{5};
    ASSERT_EQ(here->d_inode->i_op->setattr(here, &ia), 0);
    EXPECT_EQ(f->mode, S_IFREG | 0600);
    // This permission call brings the other superblock's inode up to date, so it has to come
    // before the mode and owner are read from that inode.
    EXPECT_EQ(there->d_inode->i_op->permission(there->d_inode, 0x4), 0);
    EXPECT_EQ(there->d_inode->i_mode, S_IFREG | 0600);
    EXPECT_EQ(there->d_inode->i_uid.val, 5u);
    EXPECT_EQ(there->d_inode->i_op->permission(there->d_inode, 0x80), -ECHILD);
    // Both dentries go back before the unmounts, since a dentry still held would keep its
    // superblock busy.
    dput(there);
    dput(here);
    kern_unmount(other);
    kern_unmount(same);
}

TEST_F(kernfs_fs, extended_attributes_allocate_the_record_only_when_set)
{
    kernfs_node* f = file(top(), "f", &plain_ops);
    dentry* d = dentry_of(f);
    const xattr_handler* trusted = kernfs_xattr_handlers[0];
    const char* full = "trusted.colour";
    // The handlers are called directly here, so the test strips the prefix itself:
    // "trusted.colour" becomes "colour".
    const char* suffix = full + strlen(trusted->prefix);
    char buf[16];
    // Reading an attribute that was not set must leave the node without a record. Setting one is
    // what allocates it, so the null check has to stand before the set.
    EXPECT_EQ(trusted->get(trusted, d, d->d_inode, suffix, buf, sizeof(buf)), -ENODATA);
    EXPECT_EQ(f->iattr, nullptr);
    ASSERT_EQ(trusted->set(trusted, d, d->d_inode, suffix, "red", 3, 0), 0);
    ASSERT_NE(f->iattr, nullptr);
    // The value was stored as three bytes without a terminator, so the result is 3 and the string
    // is built with that length.
    EXPECT_EQ(trusted->get(trusted, d, d->d_inode, suffix, buf, sizeof(buf)), 3);
    EXPECT_EQ(std::string(buf, 3), "red");
    EXPECT_STREQ(kernfs_xattr_handlers[1]->prefix, "security.");
    EXPECT_EQ(kernfs_xattr_handlers[2], nullptr);
    dput(d);
}

TEST_F(kernfs_fs, link_bodies_are_relative_paths)
{
    kernfs_node* a = dir(top(), "a");
    kernfs_node* b = dir(a, "b");
    kernfs_node* c = dir(a, "c");
    kernfs_node* leaf = file(c, "leaf", &plain_ops);
    kernfs_node* deep = dir(top(), "deep");

    char path[4096];
    // Each body starts at the directory holding the link. From b the common ancestor with leaf is
    // a, so one ".." leads up and "c/leaf" leads down. From the top no step up is needed. A target
    // above the link's directory, as in the last case, is refused.
    struct {
        kernfs_node* link_dir;
        kernfs_node* target;
        const char* body;
        int result;
    } cases[] = {
        {b, leaf, "../c/leaf", 0},
        {b, b, "../b", 0},  // its own directory
        {top(), leaf, "a/c/leaf", 0},
        {deep, a, "../a", 0},
        {b, top(), "", -EINVAL},
    };
    for (auto& c : cases) {
        // Cleared before each case so that no part of a longer body from the case before remains.
        memset(path, 0, sizeof(path));
        EXPECT_EQ(kernfs_link_target_path(c.link_dir, c.target, path), c.result) << c.body;
        if (!c.result)
            EXPECT_STREQ(path, c.body);
    }

    // A path of 4096 bytes or more does not fit.
    std::string name(250, 'n');
    // The names have 251 or 252 bytes, together 4274 for 17 levels. With 16 separators, "../../"
    // to leave b and a, and "deep/", the body would need 4301 bytes. Sixteen levels would still
    // fit, with 4048.
    kernfs_node* at = deep;
    for (int i = 0; i < 17; i++)
        at = dir(at, (name + std::to_string(i)).c_str());
    EXPECT_EQ(kernfs_link_target_path(b, at, path), -ENAMETOOLONG);

    // Through the inode.
    kernfs_node* l = kernfs_add_link(b, "to-leaf", leaf);
    ASSERT_FALSE(IS_ERR(l));
    dentry* ld = dentry_of(l);
    ASSERT_NE(ld, nullptr);
    // get_link hands back the body together with a release to run later. The string may be read
    // until do_delayed_release, so the comparison comes first.
    delayed_release done = {};
    const char* body = ld->d_inode->i_op->get_link(ld, ld->d_inode, &done);
    ASSERT_FALSE(IS_ERR(body));
    EXPECT_STREQ(body, "../c/leaf");
    do_delayed_release(&done);
    // A null dentry stands for an RCU walk, in which the body cannot be built; the caller has to
    // come back with a dentry.
    EXPECT_EQ(PTR_ERR(ld->d_inode->i_op->get_link(nullptr, ld->d_inode, &done)), -ECHILD);
    dput(ld);
}

// The owner's answers to directory changes through the file system.
std::vector<std::string> calls;
// The hook creates the node itself, with the name and mode it is given. An error pointer is turned
// into a plain error number, which vfs_mkdir then returns.
int owner_mkdir(kernfs_node* parent, const char* name, umode_t mode)
{
    calls.push_back(std::string("mkdir ") + name);
    kernfs_node* kn = kernfs_add_dir(parent, name, mode, nullptr);
    return IS_ERR(kn) ? int(PTR_ERR(kn)) : 0;
}
// Refuses and leaves the node in place. The unusual -EBUSY lets the case see that the owner's
// answer reaches the caller unchanged.
int owner_rmdir(kernfs_node* kn)
{
    calls.push_back(std::string("rmdir ") + kn->name);
    return -EBUSY;
}
const kernfs_hierarchy_ops owner_hooks = {.mkdir = owner_mkdir, .rmdir = owner_rmdir};

struct hooked_fs : mount_fixture {
    // The operations are set in the constructor because SetUp reads them when it creates the
    // hierarchy. `calls` is shared by the whole program and must start empty for each case.
    hooked_fs()
    {
        syscall_ops = &owner_hooks;
        calls.clear();
    }
};

TEST_F(hooked_fs, directory_changes_go_to_the_hierarchy_operations)
{
    dentry* rd = dget(mnt->mnt_root);
    inode_lock(rd->d_inode);
    dentry* n = lookup_one_len("made", rd, 4);
    ASSERT_FALSE(IS_ERR(n));
    EXPECT_EQ(vfs_mkdir(rd->d_inode, n, 0755), 0);
    dput(n);
    inode_unlock(rd->d_inode);
    // The lookup's reference is given back at once. `made` stays usable because the tree holds its
    // own reference and the rmdir below is refused.
    kernfs_node* made = kernfs_find_and_get(top(), "made");
    ASSERT_NE(made, nullptr);
    kernfs_put(made);

    dentry* md = dentry_of(made);
    EXPECT_EQ(rd->d_inode->i_op->rmdir(rd->d_inode, md), -EBUSY);
    EXPECT_EQ(rd->d_inode->i_op->rename(rd->d_inode, md, rd->d_inode, md, 0), -EPERM)
        << "no rename operation";
    // The same call with a flag set fails differently although the rename operation is still
    // missing, so flags are refused before the operation is looked for.
    EXPECT_EQ(rd->d_inode->i_op->rename(rd->d_inode, md, rd->d_inode, md, 1), -EINVAL);
    dput(md);
    dput(rd);
    // The two renames add nothing to the record: they are turned away before an owner's hook is
    // reached.
    EXPECT_EQ(calls, (std::vector<std::string>{"mkdir made", "rmdir made"}));
}

TEST_F(kernfs_fs, without_hierarchy_operations_directory_changes_are_refused)
{
    dentry* rd = dget(mnt->mnt_root);
    inode_lock(rd->d_inode);
    dentry* n = lookup_one_len("made", rd, 4);
    ASSERT_FALSE(IS_ERR(n));
    // Looking up the absent name still succeeds with a negative dentry. The refusal comes from
    // mkdir, as the fixture's default is a hierarchy without operations.
    EXPECT_EQ(vfs_mkdir(rd->d_inode, n, 0755), -EPERM);
    dput(n);
    inode_unlock(rd->d_inode);
    dput(rd);
}

struct exported_fs : mount_fixture {
    // Has to be set before SetUp, which passes the flags on when it creates the hierarchy.
    exported_fs() { root_flags = KERNFS_ROOT_SUPPORT_EXPORTOP; }
};

TEST_F(exported_fs, file_handles_find_nodes_by_number_and_generation)
{
    kernfs_node* d = dir(top(), "d");
    kernfs_node* f = file(d, "f", &plain_ops);
    const export_operations* ops = sb()->s_export_op;
    ASSERT_NE(ops, nullptr);

    // A handle is two 32-bit words, number then generation, and the length argument counts words,
    // not bytes.
    u32 fh[2] = {f->ino, f->generation};
    dentry* found = ops->fh_to_dentry(sb(), fh, 2, FILEID_INO32_GEN);
    ASSERT_FALSE(IS_ERR_OR_NULL(found));
    EXPECT_EQ(kernfs_node_of_dentry(found), f);
    dentry* parent = ops->get_parent(found);
    ASSERT_FALSE(IS_ERR_OR_NULL(parent));
    EXPECT_EQ(kernfs_node_of_dentry(parent), d);
    dput(parent);
    dput(found);

    // Generation 0 matches whatever generation the node has.
    u32 any_gen[2] = {f->ino, 0};
    found = ops->fh_to_dentry(sb(), any_gen, 2, FILEID_INO32_GEN);
    ASSERT_FALSE(IS_ERR_OR_NULL(found));
    dput(found);

    // A generation one too high, the number 0, and a number far above those handed out in this
    // small tree: each gives -ESTALE, not a null pointer.
    u32 stale[][2] = {{f->ino, f->generation + 1}, {0, 1}, {0x7FFFFFF0, 1}};
    for (auto& h : stale)
        EXPECT_EQ(PTR_ERR(ops->fh_to_dentry(sb(), h, 2, FILEID_INO32_GEN)), -ESTALE) << h[0];
}

}  // namespace
}  // namespace varnu::kernfs_test
