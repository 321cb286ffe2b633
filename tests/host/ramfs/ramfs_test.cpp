// ramfs instances: the "mode" option and what the mount table shows of it, options of other
// file systems, the superblock's settings, the kinds of inode it makes, and the memory the
// unmount must give back (the fixture checks that for every case).
#include "ramfs_fixture.h"

#include <varnu/errno.h>
#include <varnu/fs_context.h>
#include <varnu/libfs.h>
#include <varnu/seq_file.h>

namespace varnu::ramfs_test {
namespace {

// Drives ramfs through the generic mount and directory calls and checks what they leave in the
// superblock, the inodes and the dentry tree. The option table builds its own mount context per
// row, parses the options, gets the tree and compares the root's mode with the text shown for it.
// The other cases start from the instance the fixture mounted and make names through its locking
// helpers. An extra mount or inode reference taken by a case has to be dropped before it ends,
// since the fixture compares live allocations after its own unmount.
struct option_case {
    const char* options;
    int err;
    u16 root_mode;
    const char* shown;
};

// Only the permission bits of a mode are kept, so 17777 gives 07777, and the option is shown only
// when the result differs from 0755. The last two fields of the failing row are not read, because
// the checks on them run only after success.
const option_case option_cases[] = {
    {"mode=1777", 0, S_IFDIR | 01777, ",mode=1777"},
    {"mode=0755", 0, S_IFDIR | 0755, ""},
    {"mode=17777", 0, S_IFDIR | 07777, ",mode=7777"},
    {"size=10,nr_inodes=5,mode=700", 0, S_IFDIR | 0700, ",mode=700"},
    {"uid=0", 0, S_IFDIR | 0755, ""},
    {"mode=9x", -EINVAL, 0, nullptr},
};

class option_table : public ramfs_fixture, public ::testing::WithParamInterface<option_case> {};

TEST_P(option_table, ModeSetsTheRootAndShowsWhenNotTheDefault)
{
    const option_case& oc = GetParam();
    // The rows are const literals, so the parser gets a writable copy. strcpy checks no length: a
    // new row must fit in 64 bytes with its terminator.
    char options[64];
    strcpy(options, oc.options);
    fs_context* fc = fs_context_for_mount(&ramfs_fs_type, 0);
    ASSERT_FALSE(IS_ERR(fc));
    int err = parse_mount_data_blob(fc, options);
    if (!err)
        err = vfs_get_tree(fc);
    EXPECT_EQ(err, oc.err);
    if (!err) {
        dentry* r = fc->root;
        // A successful vfs_get_tree leaves s_umount held for writing, so it is released before the
        // context is put.
        up_write(&r->d_sb->s_umount);
        EXPECT_EQ(r->d_inode->i_mode, oc.root_mode);
        char buf[64] = {};
        seq_file sf = {buf, sizeof(buf), 0, 0};
        EXPECT_EQ(r->d_sb->s_op->show_options(&sf, r), 0);
        // Taking exactly sf.count bytes makes a row with "" prove that nothing was printed.
        EXPECT_EQ(std::string(buf, sf.count), oc.shown);
    }
    // Reached after success and after a parse error alike, or the context would show up in the
    // fixture's allocation check.
    put_fs_context(fc);
}

INSTANTIATE_TEST_SUITE_P(ramfs, option_table, ::testing::ValuesIn(option_cases));

TEST_F(ramfs_fixture, TheSuperblockIsAnUnlimitedMemoryFileSystem)
{
    superblock* sb = root->d_sb;
    EXPECT_EQ(sb->s_magic, RAMFS_MAGIC);
    // This is 0xffffffff pages of 4096 bytes, the reach of a 32-bit page index.
    EXPECT_EQ(sb->s_maxbytes, 0x00000FFFFFFFF000ll);
    EXPECT_EQ(sb->s_blocksize, 4096u);
    EXPECT_EQ(sb->s_blocksize_bits, 12u);
    EXPECT_EQ(sb->s_time_gran, 1u);
    EXPECT_EQ(root->d_inode->i_mode, S_IFDIR | 0755);
    EXPECT_EQ(root->d_inode->i_nlink, 2u);
    // Every mount is a new instance.
    mount_public* other = kern_mount(&ramfs_fs_type);
    ASSERT_FALSE(IS_ERR(other));
    EXPECT_NE(other->mnt_sb, sb);
    kern_unmount(other);
}

TEST_F(ramfs_fixture, EachKindOfInodeGetsItsTables)
{
    ASSERT_EQ(mkdir(root, "d", 0750), 0);
    ASSERT_EQ(create(root, "f"), 0);
    ASSERT_EQ(symlink(root, "l", "some/where"), 0);
    ASSERT_EQ(at(root, "c", [](inode* i, dentry* d) {
                  return vfs_mknod(i, d, S_IFCHR | 0600, MKDEV(4, 64));
              }),
              0);
    ASSERT_EQ(at(root, "p", [](inode* i, dentry* d) { return vfs_mknod(i, d, S_IFIFO | 0600, 0); }), 0);
    // The root counts 3 links: the 2 of an empty directory and one for the subdirectory d. The
    // files, the link and the nodes add none.
    EXPECT_EQ(tree(), "[3]c[1] d[2]{} f[1] l[1]->some/where p[1]");

    // inode_of drops its dentry reference before returning, so the pointer stays good only because
    // the name is still pinned in the tree.
    inode* dir = inode_of(root, "d");
    EXPECT_EQ(dir->i_mode, S_IFDIR | 0750);
    EXPECT_EQ(dir->i_fop, &simple_dir_operations);
    EXPECT_NE(dir->i_op->mkdir, nullptr);
    inode* f = inode_of(root, "f");
    EXPECT_EQ(f->i_mode, S_IFREG | 0644);
    EXPECT_NE(f->i_fop, nullptr);
    EXPECT_TRUE(test_bit(AS_UNEVICTABLE, &f->i_mapping->flags)) << "its pages are the file";
    EXPECT_EQ(f->i_mapping->gfp_mask, RAMFS_MAPPING_GFP);
    inode* l = inode_of(root, "l");
    EXPECT_EQ(l->i_mode, S_IFLNK | 0777);
    // The size of a link is the length of its target, ten characters here, without the terminator.
    EXPECT_EQ(l->i_size, 10);
    inode* c = inode_of(root, "c");
    EXPECT_EQ(c->i_rdev, MKDEV(4, 64));
    EXPECT_NE(c->i_ino, f->i_ino);
    // The parent's times move with every new name.
    EXPECT_GE(root->d_inode->i_mtime.tv_sec, f->i_ctime.tv_sec);
}

TEST_F(ramfs_fixture, NamesStayPinnedUntilRemoved)
{
    ASSERT_EQ(create(root, "f"), 0);
    dentry* f = child(root, "f");
    // The creation's pin and ours.
    EXPECT_EQ(f->d_count, 2);
    inode* in = f->d_inode;
    // Taken before the dentry reference is dropped and the name removed; without it the inode
    // could be gone before the checks below.
    ihold(in);
    dput(f);
    EXPECT_EQ(unlink(root, "f"), 0);
    EXPECT_EQ(in->i_nlink, 0u);
    EXPECT_EQ(inode_of(root, "f"), nullptr);
    // Still usable through the reference an open file would hold; freed at its last iput.
    EXPECT_EQ(in->i_mode, S_IFREG | 0644);
    iput(in);
}

TEST_F(ramfs_fixture, CreationWithoutMemoryForAnInodeGivesEnospc)
{
    // Arms the allocation failure only around the operation itself. The lookup in at() has made
    // the dentry by then, so it is the inode that cannot be had, and the setting is put back
    // before anything else allocates.
    auto failing = [](auto make) {
        return [make](inode* i, dentry* d) {
            host::alloc_fail_after = 0;
            int err = make(i, d);
            host::alloc_fail_after = -1;
            return err;
        };
    };
    EXPECT_EQ(at(root, "f", failing([](inode* i, dentry* d) { return vfs_create(i, d, 0644, true); })),
              -ENOSPC);
    EXPECT_EQ(at(root, "d", failing([](inode* i, dentry* d) { return vfs_mkdir(i, d, 0755); })), -ENOSPC);
    EXPECT_EQ(at(root, "l", failing([](inode* i, dentry* d) { return vfs_symlink(i, d, "x"); })), -ENOSPC);
    // The failed names are left negative, which the listing skips, and the failed mkdir has not
    // raised the root's link count.
    EXPECT_EQ(tree(), "[2]");
}

TEST_F(ramfs_fixture, RootfsIsARamfsOfItsOwnName)
{
    mount_public* m = kern_mount(&rootfs_fs_type);
    ASSERT_FALSE(IS_ERR(m));
    EXPECT_STREQ(m->mnt_sb->s_type->name, "rootfs");
    EXPECT_EQ(m->mnt_sb->s_magic, RAMFS_MAGIC);
    ASSERT_EQ(mkdir(m->mnt_root, "dev"), 0);
    ASSERT_EQ(create(m->mnt_root, "init"), 0);
    kern_unmount(m);
}

}  // namespace
}  // namespace varnu::ramfs_test
