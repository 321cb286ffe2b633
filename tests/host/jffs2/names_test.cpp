// Names as long as a directory entry's one-byte length allows: those mkfs.jffs2 wrote are
// listed, found and opened, and the file system makes and renames to them itself; one byte
// more is refused.
#include "vfs_fixture.h"

namespace varnu::jffs2_test {
namespace {

TEST_F(Jffs2Write, NamesOf255BytesAreFoundMadeAndRenamedTo)
{
    const std::string file(255, 'f'), dirname = std::string(254, 'd') + "D", made(255, 'm'), renamed(255, 'r');
    work_dir dir;
    write_host_file(dir.src() + "/" + file, pattern(300, 1));
    write_host_file(dir.src() + "/" + dirname + "/inner", pattern(20, 2));
    image_opts o;
    o.devices = false;
    flash_image(make_image(dir, o), o.erase, MTD_BIT_WRITEABLE, true, 8);
    kmount();

    view_mount();
    bool listed = false;
    for (const auto& e : list(sb->s_root->d_inode))
        listed |= e.name == file;
    EXPECT_TRUE(listed);
    EXPECT_TRUE(view(file).data == pattern(300, 1));
    EXPECT_TRUE(view(dirname + "/inner").data == pattern(20, 2));
    sb = nullptr;

    ASSERT_EQ(create(root(), made), 0);
    ASSERT_EQ(write_at(root(), made, 0, pattern(50, 3)), 0);
    ASSERT_EQ(create(root(), "short"), 0);
    ASSERT_EQ(rename(root(), "short", renamed), 0);
    EXPECT_EQ(create(root(), std::string(256, 'x')), -ENAMETOOLONG);

    remount_read_only();
    EXPECT_TRUE(view(file).data == pattern(300, 1));
    EXPECT_TRUE(view(made).data == pattern(50, 3));
    EXPECT_EQ(view(renamed).mode, S_IFREG | 0644);
    EXPECT_EQ(walk("short"), nullptr);
}

}  // namespace
}  // namespace varnu::jffs2_test
