// The directory operations on a ramfs tree: every rename, link and removal leaves the dentry
// cache, the link counts and the directory contents telling the same story, and refusals
// change nothing.
#include "../ramfs/ramfs_fixture.h"

#include <uapi/varnu/fs.h>
#include <varnu/errno.h>

namespace varnu::ramfs_test {
namespace {

// a/{f} b/{g} c/{} d/{x} h (a second name of a/f)
struct tree_fixture : ramfs_fixture {
    // The four dentries come from child() in SetUp with a reference each, which TearDown drops.
    // They stay usable after a test removes the directory they name.
    dentry* a = nullptr;
    dentry* b = nullptr;
    dentry* c = nullptr;
    dentry* d = nullptr;
    // Names are listed in order, each with its inode's link count in brackets and a directory's
    // contents in braces. The leading [6] is root: 2 for itself plus one for each of its four
    // subdirectories. f and h both show 2 because they are one inode.
    static constexpr const char* START =
        "[6]a[2]{f[2]} b[2]{g[1]} c[2]{} d[2]{x[1]} h[2]";

    void SetUp() override
    {
        ramfs_fixture::SetUp();
        for (const char* n : {"a", "b", "c", "d"})
            ASSERT_EQ(mkdir(root, n), 0);
        a = child(root, "a");
        b = child(root, "b");
        c = child(root, "c");
        d = child(root, "d");
        ASSERT_EQ(create(a, "f"), 0);
        ASSERT_EQ(create(b, "g"), 0);
        ASSERT_EQ(create(d, "x"), 0);
        ASSERT_EQ(link(a, "f", root, "h"), 0);
        // Checking the starting tree here means a later mismatch comes from the operation under
        // test and not from the setup.
        ASSERT_EQ(tree(), START);
    }
    void TearDown() override
    {
        // The references go back before the base fixture takes the file system down.
        for (dentry* p : {a, b, c, d})
            dput(p);
        ramfs_fixture::TearDown();
    }
    // Maps the one-letter directory of a table row to its dentry. Any letter other than '/', 'a',
    // 'b' or 'c' gives d, so a mistyped row silently works on d.
    dentry* dir(char n) { return n == '/' ? root : n == 'a' ? a : n == 'b' ? b : n == 'c' ? c : d; }
};

// One rename with its expected result and the whole tree afterwards. An err of 0 together with a
// null after is a rename that succeeds and does nothing, as between two names of one inode.
struct rename_case {
    const char* what;
    char old_dir;
    const char* old_name;
    char new_dir;
    const char* new_name;
    unsigned flags;
    int err;
    const char* after;  // null: unchanged
};

// The counts show which inode won and which parent lost a subdirectory. Moving a/f over b/g leaves
// g[2], since g is now f's inode and h still names it. Moving d into a takes root from 6 to 5 and
// a from 2 to 3, because d's parent link moves with it. Some rows also fix which refusal comes
// first: d/x onto d gives ENOTEMPTY, not the EISDIR of a file over a directory, and an exchange
// with a missing name gives ENOENT, not EINVAL.
const rename_case rename_cases[] = {
    {"file within its directory", 'a', "f", 'a', "f2", 0, 0,
     "[6]a[2]{f2[2]} b[2]{g[1]} c[2]{} d[2]{x[1]} h[2]"},
    {"file to another directory", 'a', "f", 'b', "f", 0, 0,
     "[6]a[2]{} b[2]{f[2] g[1]} c[2]{} d[2]{x[1]} h[2]"},
    {"file over an existing file", 'a', "f", 'b', "g", 0, 0,
     "[6]a[2]{} b[2]{g[2]} c[2]{} d[2]{x[1]} h[2]"},
    {"onto another name of the same inode", '/', "h", 'a', "f", 0, 0, nullptr},
    {"directory over an empty directory", '/', "d", '/', "c", 0, 0,
     "[5]a[2]{f[2]} b[2]{g[1]} c[2]{x[1]} h[2]"},
    {"directory into another directory", '/', "d", 'a', "d", 0, 0,
     "[5]a[3]{d[2]{x[1]} f[2]} b[2]{g[1]} c[2]{} h[2]"},
    {"directory over a non-empty directory", '/', "c", '/', "d", 0, -ENOTEMPTY, nullptr},
    {"directory over a file", '/', "c", 'b', "g", 0, -ENOTDIR, nullptr},
    {"file over a directory", 'a', "f", '/', "c", 0, -EISDIR, nullptr},
    {"missing source", 'a', "nothing", 'b', "n", 0, -ENOENT, nullptr},
    {"no-replace over an existing name", 'a', "f", 'b', "g", RENAME_NOREPLACE, -EEXIST, nullptr},
    {"no-replace to a free name", 'a', "f", 'b', "n", RENAME_NOREPLACE, 0,
     "[6]a[2]{} b[2]{g[1] n[2]} c[2]{} d[2]{x[1]} h[2]"},
    // ramfs renames with simple_rename, which knows no exchange.
    {"exchange of two files", 'a', "f", 'b', "g", RENAME_EXCHANGE, -EINVAL, nullptr},
    {"exchange with a missing name", 'a', "f", 'b', "n", RENAME_EXCHANGE, -ENOENT, nullptr},
    {"directory into its own child", '/', "d", 'd', "x2", 0, -EINVAL, nullptr},
    {"directory onto its parent", 'd', "x", '/', "d", 0, -ENOTEMPTY, nullptr},
};

class rename_table : public tree_fixture, public ::testing::WithParamInterface<rename_case> {};

TEST_P(rename_table, KeepsCacheCountsAndContentsInStep)
{
    const rename_case& rc = GetParam();
    // Taken before the rename, while the old name still leads to the inode.
    inode* moved = inode_of(dir(rc.old_dir), rc.old_name);
    EXPECT_EQ(rename(dir(rc.old_dir), rc.old_name, dir(rc.new_dir), rc.new_name, rc.flags), rc.err);
    EXPECT_EQ(tree(), rc.after ? rc.after : START);
    // The tree string holds only names and counts, so a wrong inode with the right count would
    // pass it. Comparing inodes closes that gap for the renames that change something.
    if (rc.err == 0 && rc.after)
        EXPECT_EQ(inode_of(dir(rc.new_dir), rc.new_name), moved) << "the new name leads elsewhere";
}

INSTANTIATE_TEST_SUITE_P(dirops, rename_table, ::testing::ValuesIn(rename_cases),
                         [](const auto& info) {
                             // gtest accepts only letters, digits and underscores in a parameter
                             // name, so "no-replace to a free name" becomes
                             // no_replace_to_a_free_name. The results must also be unique: two
                             // descriptions that differ only in punctuation would collide.
                             std::string n = info.param.what;
                             std::replace_if(n.begin(), n.end(), [](char ch) { return !isalnum(ch); }, '_');
                             return n;
                         });

struct remove_case {
    const char* what;
    bool directory;  // rmdir, else unlink
    // A letter for tree_fixture::dir().
    char dir;
    const char* name;
    int err;
    // Null means the tree must still equal START.
    const char* after;
};

// Removing h lowers f from 2 to 1, as the inode keeps its other name. Only the successful rmdir
// changes root's count, from 6 to 5; unlinking a file leaves the parent's count alone.
const remove_case remove_cases[] = {
    {"one of two names", false, '/', "h", 0, "[6]a[2]{f[1]} b[2]{g[1]} c[2]{} d[2]{x[1]} h"},
    {"the last name", false, 'b', "g", 0, "[6]a[2]{f[2]} b[2]{} c[2]{} d[2]{x[1]} h[2]"},
    {"an empty directory", true, '/', "c", 0, "[5]a[2]{f[2]} b[2]{g[1]} d[2]{x[1]} h[2]"},
    {"a directory that is not empty", true, '/', "d", -ENOTEMPTY, nullptr},
    {"a directory by unlink", false, '/', "c", -EISDIR, nullptr},
    {"a file by rmdir", true, '/', "h", -ENOTDIR, nullptr},
    {"a missing name", false, 'a', "nothing", -ENOENT, nullptr},
};

class remove_table : public tree_fixture, public ::testing::WithParamInterface<remove_case> {};

TEST_P(remove_table, KeepsCacheCountsAndContentsInStep)
{
    const remove_case& rc = GetParam();
    int err = rc.directory ? rmdir(dir(rc.dir), rc.name) : unlink(dir(rc.dir), rc.name);
    EXPECT_EQ(err, rc.err);
    std::string want = rc.after ? rc.after : START;
    // "h" without a count marks a removed name that must not appear at all.
    if (rc.after && want.size() >= 2 && want.compare(want.size() - 2, 2, " h") == 0)
        want.resize(want.size() - 2);
    EXPECT_EQ(tree(), want);
    if (!err)
        EXPECT_EQ(inode_of(dir(rc.dir), rc.name), nullptr) << "the removed name is still found";
}

INSTANTIATE_TEST_SUITE_P(dirops, remove_table, ::testing::ValuesIn(remove_cases),
                         [](const auto& info) {
                             std::string n = info.param.what;
                             std::replace_if(n.begin(), n.end(), [](char ch) { return !isalnum(ch); }, '_');
                             return n;
                         });

TEST_F(tree_fixture, LinkRefusesDirectoriesExistingNamesAndOtherFileSystems)
{
    // A directory may have no second name, whatever the target directory is.
    EXPECT_EQ(link(root, "c", b, "c2"), -EPERM);
    EXPECT_EQ(link(a, "f", b, "g"), -EEXIST);
    EXPECT_EQ(link(a, "nothing", b, "n"), -ENOENT);
    // A second mount of the same file system type, so the EXDEV below depends on the instance and
    // not on the type.
    mount_public* other = kern_mount(&ramfs_fs_type);
    ASSERT_FALSE(IS_ERR(other));
    EXPECT_EQ(link(a, "f", other->mnt_root, "f"), -EXDEV);
    kern_unmount(other);
    EXPECT_EQ(tree(), START);
}

TEST_F(tree_fixture, LinkOfAnUnlinkedFileNeedsTheLinkableState)
{
    dentry* f = child(a, "f");
    inode* in = f->d_inode;
    // Keeps the inode valid for the checks on its state and count until the iput at the end,
    // independently of the dentries.
    ihold(in);
    ASSERT_EQ(unlink(a, "f"), 0);
    ASSERT_EQ(unlink(root, "h"), 0);
    // Both names had to go: f and h are one inode, so the count falls from 2 to 0.
    ASSERT_EQ(in->i_nlink, 0u);
    // The name is gone but the held dentry still carries the inode, as an open file would.
    dentry* held = d_find_any_alias(in);
    if (!held) {
        held = f;
        // d_find_any_alias returns its dentry with a reference, so the fallback takes one too. The
        // dput(held) below then balances on either path, apart from the dput of f.
        dget(held);
    }
    EXPECT_EQ(at(b, "back", [&](inode* i, dentry* nd) { return vfs_link(held, i, nd, nullptr); }),
              -ENOENT);
    // A temporary file made to be linked is.
    in->i_state |= I_LINKABLE;
    // The same call now succeeds and takes the count from 0 to 1. The link also clears I_LINKABLE,
    // so the exception holds for one link only.
    EXPECT_EQ(at(b, "back", [&](inode* i, dentry* nd) { return vfs_link(held, i, nd, nullptr); }), 0);
    EXPECT_FALSE(in->i_state & I_LINKABLE);
    EXPECT_EQ(inode_of(b, "back"), in);
    EXPECT_EQ(in->i_nlink, 1u);
    dput(held);
    dput(f);
    iput(in);
}

TEST_F(tree_fixture, CreationInARemovedDirectoryAndPastTheLinkLimitIsRefused)
{
    ASSERT_EQ(rmdir(root, "c"), 0);
    // c's dentry was held by the fixture: its inode is dead.
    EXPECT_EQ(create(c, "late"), -ENOENT);
    EXPECT_EQ(mkdir(c, "late"), -ENOENT);
    // With c gone root has 5 links, and the limit is set to exactly that, so the next subdirectory
    // is the first one too many.
    root->d_sb->s_max_links = root->d_inode->i_nlink;
    EXPECT_EQ(mkdir(root, "e"), -EMLINK);
    EXPECT_EQ(create(root, "e"), 0) << "the limit is on subdirectories only";
    // Zero means no limit.
    root->d_sb->s_max_links = 0;
    EXPECT_EQ(unlink(root, "e"), 0);
}

TEST_F(tree_fixture, CreationOverAnExistingNameGivesEexist)
{
    EXPECT_EQ(create(a, "f"), -EEXIST);
    EXPECT_EQ(mkdir(root, "c"), -EEXIST);
    // The last argument is the link's target; the refusal is about the name h, which exists.
    EXPECT_EQ(symlink(root, "h", "x"), -EEXIST);
    EXPECT_EQ(tree(), START);
}

TEST_F(tree_fixture, ImmutableAndAppendOnlyEntriesStay)
{
    dentry* g = child(b, "g");
    g->d_inode->i_flags |= S_IMMUTABLE;
    EXPECT_EQ(unlink(b, "g"), -EPERM);
    EXPECT_EQ(rename(b, "g", a, "g"), -EPERM);
    EXPECT_EQ(link(b, "g", a, "g"), -EPERM);
    // Cleared before the next check, so that the EPERM there can come only from the append-only
    // directory.
    g->d_inode->i_flags &= ~S_IMMUTABLE;
    // An append-only directory may gain names but not lose them, so the unlink fails although g
    // itself carries no flag now.
    b->d_inode->i_flags |= S_APPEND;
    EXPECT_EQ(unlink(b, "g"), -EPERM);
    b->d_inode->i_flags &= ~S_APPEND;
    dput(g);
    EXPECT_EQ(tree(), START);
}

// The trap is the ancestor's child on the way down to the other directory. A rename that used it
// as source or target would tangle the tree, so lock_rename returns it for the caller to compare.
// Unrelated directories, or one directory given twice, have none.
TEST_F(tree_fixture, LockRenameLocksTheAncestorFirstAndNamesTheTrap)
{
    dentry* x = child(d, "x");
    ASSERT_EQ(mkdir(d, "sub"), 0);
    dentry* sub = child(d, "sub");
    // sub lies under root through d: d is the trap either way round.
    EXPECT_EQ(lock_rename(sub, root), d);
    unlock_rename(sub, root);
    EXPECT_EQ(lock_rename(root, sub), d);
    unlock_rename(root, sub);
    EXPECT_EQ(lock_rename(a, b), nullptr);
    unlock_rename(a, b);
    // The same directory twice must be locked once; taking its lock a second time would hang here.
    EXPECT_EQ(lock_rename(a, a), nullptr);
    unlock_rename(a, a);
    // Every lock was given back.
    EXPECT_TRUE(mutex_trylock(&root->d_sb->s_vfs_rename_mutex));
    // A successful trylock takes the mutex, so it has to be released again.
    mutex_unlock(&root->d_sb->s_vfs_rename_mutex);
    EXPECT_TRUE(down_write_trylock(&sub->d_inode->i_rwsem));
    up_write(&sub->d_inode->i_rwsem);
    dput(sub);
    dput(x);
}

TEST_F(ramfs_fixture, ReadlinkCopiesAtMostTheBufferAndNoTerminator)
{
    ASSERT_EQ(symlink(root, "l", "target-text"), 0);
    dentry* l = child(root, "l");
    char buf[32];
    // The filler shows which bytes were written: 6 of the 11 characters leave "target##", and a
    // full read leaves '#' at index 11, where a terminator would stand.
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(vfs_readlink(l, buf, 6), 6);
    EXPECT_EQ(std::string(buf, 8), "target##");
    EXPECT_EQ(vfs_readlink(l, buf, sizeof(buf)), 11);
    EXPECT_EQ(std::string(buf, 12), "target-text#");
    delayed_release done = {};
    const char* body = vfs_get_link(l, &done);
    EXPECT_STREQ(body, "target-text");
    // The body is compared first, because the release may free the string it points to.
    do_delayed_release(&done);
    // A directory is no symlink, so both calls refuse it, the second through an error pointer.
    dentry* r = dget(root);
    EXPECT_EQ(vfs_readlink(r, buf, sizeof(buf)), -EINVAL);
    EXPECT_EQ(PTR_ERR(vfs_get_link(r, nullptr)), -EINVAL);
    dput(r);
    dput(l);
}

}  // namespace
}  // namespace varnu::ramfs_test
