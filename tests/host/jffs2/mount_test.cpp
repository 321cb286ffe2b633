// Mounting reference images of mkfs.jffs2 and sumtool on the RAM flash: every file, link,
// device and mode reads back as in the source tree, whatever the erase size, clean markers,
// summaries, the flash's writing rule or the scan's way of reading; and the mount's refusals,
// options, statistics and sources.
#include "jffs2_fixture.h"

#include <varnu/errno.h>
#include <varnu/seq_file.h>

namespace varnu::jffs2_test {
namespace {

struct image_case {
    const char* name;
    u32 erase;
    bool cleanmarkers;
    bool summary;
    u32 flags;  // MTD_BIT_WRITEABLE or 0 (page-programmed NOR behind a write buffer)
    bool mapped;
};

const image_case cases[] = {
    {"e64k_markers", 0x10000, true, false, MTD_BIT_WRITEABLE, true},
    {"e64k_nomarkers", 0x10000, false, false, MTD_BIT_WRITEABLE, true},
    {"e128k_markers_summary", 0x20000, true, true, MTD_BIT_WRITEABLE, true},
    {"e128k_nomarkers_summary", 0x20000, false, true, MTD_BIT_WRITEABLE, true},
    {"e64k_summary_buffered", 0x10000, true, true, MTD_BIT_WRITEABLE, false},
    {"e128k_buffered", 0x20000, true, false, MTD_BIT_WRITEABLE, false},
    {"e64k_page_nor", 0x10000, true, false, 0, true},
    {"e128k_page_nor_summary", 0x20000, true, true, 0, false},
};

struct ImageMount : Jffs2Mount, ::testing::WithParamInterface<image_case> {};

TEST_P(ImageMount, EveryEntryReadsBackAsInTheSourceTree)
{
    const image_case& k = GetParam();
    work_dir dir;
    make_tree(dir.src());
    image_opts o;
    o.erase = k.erase;
    o.cleanmarkers = k.cleanmarkers;
    o.summary = k.summary;
    std::vector<u8> image = make_image(dir, o);
    ASSERT_FALSE(image.empty());
    flash_image(image, k.erase, k.flags, k.mapped);
    ASSERT_EQ(mount(), 0) << klog;
    expect_same_tree(dir.src());
    expect_devices();
    // A hole reads as zeros between its two written ends.
    entry_view sparse = view("sparse");
    ASSERT_EQ(sparse.size, 200003);
    EXPECT_EQ(std::string(sparse.data.begin(), sparse.data.begin() + 5), "start");
    EXPECT_TRUE(std::all_of(sparse.data.begin() + 5, sparse.data.end() - 3, [](u8 b) { return b == 0; }));
    // A file with two names counts both.
    EXPECT_EQ(view("etc/hostname").nlink, 2u);
    // Space is accounted to the byte, and nothing of a freshly made image is dirty beyond its
    // padding.
    jffs2_fs_info* c = info();
    EXPECT_EQ(c->free_size + c->dirty_size + c->used_size + c->wasted_bytes + c->unchecked_bytes + c->erasing_bytes +
                  c->bad_bytes,
              c->flash_size);
    EXPECT_EQ(c->nr_blocks, c->flash_size / k.erase);
}

INSTANTIATE_TEST_SUITE_P(Images, ImageMount, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<image_case>& i) { return std::string(i.param.name); });

TEST_F(Jffs2Mount, ZlibNodesFailToReadWhileTheRestMounts)
{
    work_dir dir;
    write_host_file(dir.src() + "/text", std::vector<u8>(20000, 'z'));  // zlib takes it
    std::vector<u8> noise(3000);
    u32 x = 9;
    for (u8& b : noise) {
        x = x * 1103515245u + 12345u;
        b = u8(x >> 24);
    }
    write_host_file(dir.src() + "/noise", noise);
    fs::create_symlink("text", dir.src() + "/link");
    image_opts o;
    o.compress = true;
    o.devices = false;
    flash_image(make_image(dir, o), o.erase);
    ASSERT_EQ(mount(), 0) << klog;
    bool ok = true;
    entry_view text = view("text", &ok);
    EXPECT_EQ(text.size, 20000);
    EXPECT_FALSE(ok) << "a zlib page cannot be read";
    EXPECT_TRUE(logged("compression type 0x06 not available")) << klog;
    entry_view link = view("link");
    EXPECT_EQ(std::string(link.data.begin(), link.data.end()), "text");
    EXPECT_TRUE(view("noise").data == noise) << "stored as is, it reads back";
}

TEST_F(Jffs2Mount, FourEraseBlocksAreTooFew)
{
    flash_image({}, 0x10000, MTD_BIT_WRITEABLE, true, 0, 4 * 0x10000);
    EXPECT_EQ(mount(), -EINVAL);
    EXPECT_TRUE(logged("jffs2: Too few erase blocks (4)")) << klog;
}

TEST_F(Jffs2Mount, FiveErasedBlocksMountAsAnEmptyRoot)
{
    flash_image({}, 0x10000, MTD_BIT_WRITEABLE, true, 0, 5 * 0x10000);
    ASSERT_EQ(mount(), 0) << klog;
    auto names = list(sb->s_root->d_inode);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].name, ".");
    EXPECT_EQ(names[1].name, "..");
    // Every block waits to be erased: nothing of the medium is trusted as free yet.
    EXPECT_EQ(info()->nr_erasing_blocks, 5u);
}

TEST_F(Jffs2Mount, DevicesOfFourGibibytesOrMoreAreRefused)
{
    flash_image({}, 0x10000, MTD_BIT_WRITEABLE, true, 0, 8 * 0x10000);
    // Only the size is looked at before the refusal: nothing of the medium is read.
    flash.mtd.size = 0x100000000ull + 8 * 0x10000;
    EXPECT_EQ(mount(), -EINVAL);
    EXPECT_TRUE(logged("too large")) << klog;
    flash.mtd.size = 8 * 0x10000;
}

TEST_F(Jffs2Mount, OptionsStatisticsAndSources)
{
    work_dir dir;
    write_host_file(dir.src() + "/f", pattern(10000, 2));
    image_opts o;
    o.devices = false;
    flash_image(make_image(dir, o), o.erase, MTD_BIT_WRITEABLE, true, 6);

    EXPECT_EQ(mount("mtd:rootfs_data", SB_RDONLY, "rp_size=4194304"), -EINVAL);
    EXPECT_TRUE(logged("jffs2: rp_size unrepresentable"));
    EXPECT_EQ(mount("mtd:rootfs_data", SB_RDONLY, "compr=zlib"), -EINVAL);

    ASSERT_EQ(mount("mtd:rootfs_data", SB_RDONLY, "compr=none,rp_size=4194303"), -EINVAL)
        << "a pool larger than the device";
    EXPECT_TRUE(logged("Too large reserve pool specified, max is")) << klog;

    ASSERT_EQ(mount("mtd:rootfs_data", SB_RDONLY, "compr=none,rp_size=64"), 0) << klog;
    char buf[128] = {};
    seq_file m{};
    m.buf = buf;
    m.size = sizeof(buf);
    ASSERT_EQ(sb->s_op->show_options(&m, sb->s_root), 0);
    EXPECT_STREQ(buf, ",compr=none,rp_size=64");

    kstatfs st{};
    ASSERT_EQ(sb->s_op->statfs(sb->s_root, &st), 0);
    jffs2_fs_info* c = info();
    EXPECT_EQ(st.f_type, 0x72B6);
    EXPECT_EQ(st.f_bsize, 4096);
    EXPECT_EQ(st.f_blocks, c->flash_size / 4096);
    EXPECT_EQ(st.f_namelen, 255);
    EXPECT_EQ(st.f_fsid[0], 0x72B6);
    EXPECT_EQ(st.f_fsid[1], flash.mtd.index);
    const u64 avail = u64(c->dirty_size) + c->free_size - u64(c->reserve_write_blocks) * c->erase_size;
    EXPECT_EQ(st.f_bfree, avail / 4096);
    // A medium with no room beyond the reserve reports none, never a negative count.
    const u32 saved = c->free_size;
    c->free_size = 0;
    ASSERT_EQ(sb->s_op->statfs(sb->s_root, &st), 0);
    EXPECT_EQ(st.f_bfree, 0u);
    c->free_size = saved;
    unmount();

    // The device by number and through an mtdblock node.
    const std::string by_number = "mtd" + std::to_string(flash.mtd.index);
    ASSERT_EQ(mount(by_number.c_str()), 0) << klog;
    EXPECT_EQ(view("f").size, 10000);
    unmount();
    ASSERT_EQ(sys_mknod("mtdblock", S_IFBLK | 0600, (31u << 8) | unsigned(flash.mtd.index)), 0);
    ASSERT_EQ(mount("mtdblock"), 0) << klog;
    EXPECT_EQ(view("f").size, 10000);
    unmount();
    EXPECT_EQ(sys_unlink("mtdblock"), 0);
}

}  // namespace
}  // namespace varnu::jffs2_test
