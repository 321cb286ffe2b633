// Link bodies kept in the first page of an inode's page cache: stored without their NUL,
// read back terminated at the size, refused to a walk that may not sleep unless cached, and
// copied to a reader's buffer without a NUL when it is short.
#include "fileio_fixture.h"

#include <varnu/libfs.h>
#include <varnu/ramfs.h>

namespace varnu::fileio_test {
namespace {

using PageSymlink = fileio_fixture;

TEST_F(PageSymlink, TheBodyIsStoredInPageZeroAndReadBack)
{
    inode* in = ramfs_new_inode(root->d_sb, nullptr, S_IFLNK | 0777, 0);
    ASSERT_NE(in, nullptr);
    in->i_op = &page_symlink_inode_operations;
    delayed_release done = {};
    EXPECT_EQ(PTR_ERR(page_get_link(nullptr, in, &done)), -ECHILD) << "nothing cached to use without sleeping";

    ASSERT_EQ(page_symlink(in, "/some/target", 13), 0);
    EXPECT_EQ(i_size_read(in), 12);
    EXPECT_EQ(cached(in, 0, 12), "/some/target");

    const char* text = page_get_link(nullptr, in, &done);
    ASSERT_FALSE(IS_ERR(text));
    EXPECT_STREQ(text, "/some/target");
    do_delayed_release(&done);

    // A body written over a longer one ends at the new size.
    ASSERT_EQ(page_symlink(in, "ab", 3), 0);
    i_size_write(in, 2);
    done = {};
    text = page_get_link(nullptr, in, &done);
    ASSERT_FALSE(IS_ERR(text));
    EXPECT_STREQ(text, "ab");
    do_delayed_release(&done);

    EXPECT_EQ(page_symlink(in, "", 0), -ENAMETOOLONG);
    iput(in);
}

TEST_F(PageSymlink, ReadlinkCopiesAtMostTheBufferWithoutANul)
{
    ASSERT_EQ(create(root, "l"), 0);
    dentry* d = child(root, "l");
    inode* in = d->d_inode;
    inode_nohighmem(in);  // as every link inode's: the body is read through its kernel address
    ASSERT_EQ(page_symlink(in, "0123456789", 11), 0);
    char buf[16];
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(page_readlink(d, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 5), "0123x");
    EXPECT_EQ(page_readlink(d, buf, sizeof(buf)), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    dput(d);
}

}  // namespace
}  // namespace varnu::fileio_test
