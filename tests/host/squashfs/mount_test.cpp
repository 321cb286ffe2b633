// Squashfs images from mksquashfs read back through the file system: every file byte for
// byte against its source tree over block sizes, fragments, the PowerPC branch filter,
// sparse files and directories of many sizes; device nodes, owners and link counts; lookups
// and resumed listings; statfs and file handles.
#include "squashfs_fixture.h"

#include <varnu/exportfs.h>

namespace varnu::squashfs_test {
namespace {

// A tree with what a root image holds: empty and one-byte files, files around page and
// block boundaries, a sparse file, hard links, short and long links, and directories from
// empty to large enough for a directory index (more than one metadata block of listing).
void write_tree(const std::string& src, u32 block_bytes)
{
    fs::create_directories(src + "/empty_dir");
    // With 4096-byte blocks three sizes occur twice: f2 and f5 are both 4095 bytes with seed 4102,
    // so their contents are identical too. The last size is three full blocks and a tail of 777
    // bytes.
    const size_t sizes[] = {0, 1, 4095, 4096, 4097, block_bytes - 1, block_bytes, block_bytes + 1,
                            3 * size_t(block_bytes) + 777};
    // The numbers follow the order of the sizes, and the links below rely on it: f1 is the
    // one-byte file, f2 the one of 4095 bytes.
    int n = 0;
    for (size_t s : sizes)
        write_host_file(src + "/files/f" + std::to_string(n++), pattern(s, u32(s + 7)));
    // Zero blocks between data: mksquashfs stores them as sparse blocks.
    std::vector<u8> sparse(4 * size_t(block_bytes) + 100, 0);
    std::vector<u8> middle = pattern(block_bytes, 99);
    // The data fills the third block only: blocks 0, 1 and 3 and the 100-byte tail stay zero, so
    // holes lie on both sides of it.
    std::copy(middle.begin(), middle.end(), sparse.begin() + 2 * block_bytes);
    write_host_file(src + "/sparse", sparse);
    fs::create_hard_link(src + "/files/f2", src + "/hard");
    fs::create_symlink("files/f1", src + "/short_link");
    // Ten bytes a turn stop at exactly 3000, and "target" makes 3006. The target does not exist:
    // the link is compared as text, not followed.
    std::string long_target;
    while (long_target.size() < 3000)
        long_target += "component/";
    fs::create_symlink(long_target + "target", src + "/long_link");
    // A directory run holds at most 256 entries, so 300 names need more than one run header. Entry
    // i has i bytes, which makes entry0 an empty file.
    for (int i = 0; i < 300; i++)
        write_host_file(src + "/mid/entry" + std::to_string(i), pattern(size_t(i), u32(i)));
    // The letters alone come to 48000 bytes, several times the 8192 a metadata block holds.
    for (int i = 0; i < 1200; i++)
        fs::create_directories(src + "/big/" + std::string(40, char('a' + i % 26)) + std::to_string(i));
}

struct image_case {
    const char* name;
    u32 block_bytes;
    const char* options;
};

// The sizes reach from one page, the smallest block the mount takes, to 1 MiB, the largest: 2 KiB
// and 2 MiB are refused.
const image_case trees[] = {
    {"4 KiB blocks", 4096, ""},
    {"128 KiB blocks, PowerPC filter", 131072, "-Xbcj powerpc"},
    {"1 MiB blocks without fragments", 1048576, "-no-fragments"},
    {"64 KiB blocks, every tail in a fragment, PowerPC filter", 65536, "-Xbcj powerpc -always-use-fragments"},
    {"16 KiB blocks without an export table", 16384, "-no-exports"},
};

struct TreeImage : SquashfsMount, ::testing::WithParamInterface<image_case> {};

TEST_P(TreeImage, EveryFileReadsBackAsItsSource)
{
    const image_case& c = GetParam();
    work_dir dir;
    // Tree and image must use the same block size, or the files meant to end at a block boundary
    // would miss it.
    write_tree(dir.src(), c.block_bytes);
    std::vector<u8> image = make_image(dir, "-b " + std::to_string(c.block_bytes) + " " + c.options);
    announce(image);
    ASSERT_EQ(mount(), 0) << klog;
    EXPECT_TRUE(sb_rdonly(sb));
    expect_same_tree(dir.src());
    EXPECT_EQ(view("hard").nlink, 2u);
    // A read that logged an error and still gave the right bytes would pass the comparison, so the
    // log is checked as well.
    EXPECT_EQ(klog.find("SQUASHFS error"), std::string::npos) << klog;
}

// The index serves as the test's name because the case names hold spaces and commas, which
// googletest does not accept there.
INSTANTIATE_TEST_SUITE_P(Images, TreeImage, ::testing::ValuesIn(trees),
                         [](const auto& info) { return std::to_string(info.index); });

TEST_F(SquashfsMount, DeviceNodesOwnersAndTimesComeFromTheImage)
{
    work_dir dir;
    write_host_file(dir.src() + "/plain", pattern(10, 1));
    // The -p definitions put the nodes into the image without making them on the host, which would
    // need privileges for the devices. Minor 300 does not fit in eight bits, so the stored device
    // number has to be split correctly to come back as 8:300.
    std::vector<u8> image = make_image(dir, "-mkfs-time 0 -all-time 1234567 "
                                            "-p 'cdev c 640 1000 2000 5 1' -p 'bdev b 600 3 4 8 300' "
                                            "-p 'pipe i 644 7 8 f' -p 'sock i 600 0 0 s'");
    announce(image);
    ASSERT_EQ(mount(), 0) << klog;
    struct {
        const char* name;
        u16 mode;
        u32 uid, gid;
        dev_t rdev;
    } cases[] = {
        {"cdev", S_IFCHR | 0640, 1000, 2000, MKDEV(5, 1)},
        {"bdev", S_IFBLK | 0600, 3, 4, MKDEV(8, 300)},
        {"pipe", S_IFIFO | 0644, 7, 8, 0},
        {"sock", S_IFSOCK | 0600, 0, 0, 0},
    };
    for (auto& c : cases) {
        entry_view v = view(c.name);
        EXPECT_EQ(v.mode, c.mode) << c.name;
        EXPECT_EQ(v.uid, c.uid) << c.name;
        EXPECT_EQ(v.gid, c.gid) << c.name;
        EXPECT_EQ(v.rdev, c.rdev) << c.name;
        EXPECT_EQ(v.mtime, 1234567) << c.name;
    }
}

TEST_F(SquashfsMount, LookupsOfAbsentNamesGiveNegativeDentries)
{
    work_dir dir;
    for (const char* n : {"bbb", "ccc", "ddd"})
        write_host_file(dir.src() + "/" + n, pattern(3, 3));
    announce(make_image(dir, ""));
    ASSERT_EQ(mount(), 0);
    // Smaller than every name, between two names, after the last, and a prefix.
    for (const std::string& n : {std::string("aaa"), std::string("bbc"), std::string("zzz"), std::string("cc"),
                                 std::string(300, 'q')}) {
        // The walk has three outcomes: an error pointer, null for a name that is not there, or a
        // dentry whose reference the caller must drop.
        dentry* d = walk(n);
        // Only the 300-byte name comes here. The limit of 256 is the one statfs reports as the
        // longest name.
        if (n.size() > 256) {
            ASSERT_TRUE(IS_ERR(d));
            EXPECT_EQ(PTR_ERR(d), -ENAMETOOLONG);
        } else {
            EXPECT_EQ(d, nullptr) << n;
        }
    }
    // A name that exists must still be found after the misses, or a lookup that finds nothing at
    // all would pass.
    dentry* found = walk("ccc");
    ASSERT_TRUE(found && !IS_ERR(found));
    dput(found);
}

TEST_F(SquashfsMount, AListingResumedAtASavedPositionGoesOnWhereItStopped)
{
    work_dir dir;
    for (int i = 0; i < 1500; i++)
        fs::create_directories(dir.src() + "/" + std::string(60, char('a' + i % 26)) + std::to_string(i));
    announce(make_image(dir, ""));
    ASSERT_EQ(mount(), 0);
    inode* root_inode = sb->s_root->d_inode;
    auto whole = list(root_inode);
    ASSERT_EQ(whole.size(), 1502u);
    EXPECT_EQ(whole[0].name, ".");
    EXPECT_EQ(whole[1].name, "..");
    EXPECT_GT(squashfs_priv(root_inode)->dirindex_count, 1) << "the listing spans metadata blocks";
    // Stop at several points and go on from each position: the index finds the block.
    for (int stop : {1, 2, 3, 257, 900, 1501}) {
        // Deriving from the context lets the callback, which is handed only the base pointer, get
        // back to its own counter.
        struct resumable : dir_context {
            int left;
            s64 last_pos = 0;
        } c;
        c.left = stop;
        c.pos = 0;
        // With left = 2 the calls see 2, 1 and 0: two entries are taken and the third is refused.
        // The position must then stay at the refused entry, not after it, or the resumed listing
        // would lose one.
        c.actor = [](dir_context* ctx, const char*, int, s64, u64, unsigned) {
            auto* self = static_cast<resumable*>(ctx);
            return self->left-- > 0 ? 0 : -1;
        };
        filp f{};
        f.f_inode = root_inode;
        (void)root_inode->i_fop->iterate_shared(&f, &c);
        auto rest = list(root_inode, c.pos);
        ASSERT_EQ(rest.size(), whole.size() - size_t(stop)) << stop;
        // For stop = 1 only "." was taken, so the rest starts at ".." and has 1501 entries; for
        // 1501 a single entry is left, both front and back.
        EXPECT_EQ(rest.front().name, whole[size_t(stop)].name) << stop;
        EXPECT_EQ(rest.back().name, whole.back().name) << stop;
    }
}

TEST_F(SquashfsMount, StatfsCountsTheImage)
{
    work_dir dir;
    for (int i = 0; i < 5; i++)
        write_host_file(dir.src() + "/f" + std::to_string(i), pattern(5000, u32(i)));
    std::vector<u8> image = make_image(dir, "-b 65536");
    announce(image);
    ASSERT_EQ(mount(), 0);
    kstatfs st{};
    ASSERT_EQ(sb->s_op->statfs(sb->s_root, &st), 0);
    // The size comes from the superblock, not from the vector, because mksquashfs pads the file
    // past the end of the file system.
    u64 image_size = get_unaligned_le64(image.data() + 40);
    EXPECT_EQ(u32(st.f_type), SQUASHFS_MAGIC);
    EXPECT_EQ(st.f_bsize, 65536);
    // Rounded up to whole blocks: 65536 bytes give 1, 65537 give 2.
    EXPECT_EQ(st.f_blocks, (image_size - 1) / 65536 + 1);
    EXPECT_EQ(st.f_files, 6u);  // five files and the root
    EXPECT_EQ(st.f_bfree, 0u);
    EXPECT_EQ(st.f_namelen, 256);
}

TEST_F(SquashfsMount, FileHandlesFindInodesByNumberThroughTheExportTable)
{
    work_dir dir;
    write_host_file(dir.src() + "/sub/file", pattern(100, 5));
    announce(make_image(dir, ""));
    ASSERT_EQ(mount(), 0);
    ASSERT_EQ(sb->s_export_op, &squashfs_handle_ops);
    dentry* file = walk("sub/file");
    ASSERT_TRUE(file && !IS_ERR(file));
    // The first word is the inode number, the second the generation. The third argument of the
    // calls below is the handle's length in words, the fourth its type.
    u32 fh[4] = {file->d_inode->i_ino, 0, 0, 0};
    dentry* d = squashfs_handle_ops.fh_to_dentry(sb, fh, 2, 1);
    ASSERT_TRUE(d && !IS_ERR(d));
    // The same inode object is expected, not a second one with the same number.
    EXPECT_EQ(d->d_inode, file->d_inode);
    dput(d);
    EXPECT_EQ(squashfs_handle_ops.fh_to_dentry(sb, fh, 1, 1), nullptr) << "too short a handle";
    EXPECT_EQ(squashfs_handle_ops.fh_to_dentry(sb, fh, 2, 3), nullptr) << "unknown type";
    // Inode numbers start at 1, so 0 is never valid, and 1000 lies far past the three inodes of
    // this image. Both must be refused before the export table is indexed.
    fh[0] = 0;
    EXPECT_EQ(PTR_ERR(squashfs_handle_ops.fh_to_dentry(sb, fh, 2, 1)), -ENOENT);
    fh[0] = 1000;
    EXPECT_EQ(PTR_ERR(squashfs_handle_ops.fh_to_dentry(sb, fh, 2, 1)), -ENOENT);
    // A directory's parent comes from its own record.
    dentry* sub = walk("sub");
    ASSERT_TRUE(sub && !IS_ERR(sub));
    dentry* parent = squashfs_handle_ops.get_parent(sub);
    ASSERT_TRUE(parent && !IS_ERR(parent));
    EXPECT_EQ(parent->d_inode, sb->s_root->d_inode);
    dput(parent);
    dput(sub);
    dput(file);
}

TEST_F(SquashfsMount, AnImageWithoutExportsOffersNoHandles)
{
    work_dir dir;
    write_host_file(dir.src() + "/f", pattern(10, 1));
    announce(make_image(dir, "-no-exports -no-fragments"));
    ASSERT_EQ(mount(), 0);
    EXPECT_EQ(sb->s_export_op, nullptr);
    EXPECT_EQ(squashfs_sb(sb)->frag_cache, nullptr) << "no fragments, no fragment cache";
}

TEST_F(SquashfsMount, ExtendedAttributesAreIgnoredWithALine)
{
    work_dir dir;
    write_host_file(dir.src() + "/f", pattern(10, 1));
    // Starts as a failure, so the test goes on only if the command reported success.
    int status = -1;
    shell("python3 -c \"import os; os.setxattr('" + dir.src() + "/f', 'user.test', b'1')\"", &status);
    if (status != 0)
        GTEST_SKIP() << "the host cannot set extended attributes here";
    announce(make_image(dir, "-xattrs"));
    ASSERT_EQ(mount(), 0) << klog;
    // Despite the word "error" in the line, the mount succeeds and the file's data stays readable.
    EXPECT_TRUE(logged("squashfs: SQUASHFS error: Xattrs in filesystem, these will be ignored"));
    EXPECT_EQ(view("f").data, pattern(10, 1));
}

}  // namespace
}  // namespace varnu::squashfs_test

namespace varnu::squashfs_test {
namespace {

TEST_F(SquashfsMount, ARemountAskingForWritesStaysReadOnly)
{
    work_dir dir;
    write_host_file(dir.src() + "/f", pattern(10, 1));
    announce(make_image(dir, ""));
    ASSERT_EQ(mount(), 0);
    // Flags of 0 under a mask of SB_RDONLY ask for the read-only flag to be cleared. The call
    // reports success all the same, and the flag must still be set afterwards.
    fs_context* fc = fs_context_for_reconfigure(sb->s_root, 0, SB_RDONLY);
    ASSERT_FALSE(IS_ERR(fc));
    // The superblock's s_umount has to be held for writing across the reconfiguration.
    down_write(&sb->s_umount);
    int err = reconfigure_superblock(fc);
    up_write(&sb->s_umount);
    put_fs_context(fc);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(sb_rdonly(sb));
    EXPECT_EQ(view("f").data, pattern(10, 1));
}

}  // namespace
}  // namespace varnu::squashfs_test

namespace varnu::squashfs_test {
namespace {

// PowerPC code as the branch filter sees it: big-endian "bl" words whose relative targets all
// name one address, so the filter's absolute form repeats and the filtered blocks are the
// smaller ones mksquashfs keeps.
std::vector<u8> branch_code(size_t words)
{
    std::vector<u8> v(words * 4);
    for (size_t i = 0; i < words; i++) {
        // Word 0 is 0x48100001 and word 1 is 0x480ffffd; adding its position 4 to the displacement
        // 0xffffc gives 0x100000 again, so the filter turns both into 0x48100001. Positions
        // restart in each compressed block, which changes the common value from block to block but
        // not within one. The mask keeps the displacement clear of the opcode and the two low flag
        // bits.
        u32 w = 0x48000001u | (u32(0x100000 - i * 4) & 0x03fffffcu);
        v[4 * i] = u8(w >> 24);
        v[4 * i + 1] = u8(w >> 16);
        v[4 * i + 2] = u8(w >> 8);
        v[4 * i + 3] = u8(w);
    }
    return v;
}

TEST_F(SquashfsMount, BlocksWrittenThroughThePowerPcBranchFilterDecode)
{
    work_dir plain_dir, bcj_dir;
    // 98404 words make three full blocks and a tail of 400 bytes.
    std::vector<u8> code = branch_code(3 * 131072 / 4 + 100);
    write_host_file(plain_dir.src() + "/code", code);
    write_host_file(bcj_dir.src() + "/code", code);
    // Without -nopad both files would be rounded up to 4096 bytes, which would blur the size
    // comparison below.
    std::vector<u8> plain = make_image(plain_dir, "-b 131072 -nopad");
    std::vector<u8> bcj = make_image(bcj_dir, "-b 131072 -nopad -Xbcj powerpc");
    // mksquashfs keeps the filtered form of a block only where it is smaller. If it had kept none,
    // the read below would pass without the filter's decoder ever running.
    ASSERT_LT(bcj.size() + 1024, plain.size()) << "the filter was not chosen for these blocks";
    announce(bcj);
    ASSERT_EQ(mount(), 0) << klog;
    EXPECT_TRUE(view("code").data == code);
    EXPECT_EQ(klog.find("SQUASHFS error"), std::string::npos) << klog;
}

}  // namespace
}  // namespace varnu::squashfs_test
