// Images that the mount must refuse, each with its own message and error, images that mount
// in spite of odd fields, and reads of damaged data or failing sectors: every one ends in an
// error, never a crash.
#include "squashfs_fixture.h"

namespace varnu::squashfs_test {
namespace {

void put16(std::vector<u8>& v, size_t at, u16 x) { v[at] = u8(x); v[at + 1] = u8(x >> 8); }
void put32(std::vector<u8>& v, size_t at, u32 x) { for (int i = 0; i < 4; i++) v[at + i] = u8(x >> (8 * i)); }
void put64(std::vector<u8>& v, size_t at, u64 x) { for (int i = 0; i < 8; i++) v[at + i] = u8(x >> (8 * i)); }
u64 get64(const std::vector<u8>& v, size_t at) { return get_unaligned_le64(v.data() + at); }

std::vector<u8> small_image(const std::string& options = "")
{
    work_dir dir;
    write_host_file(dir.src() + "/file", pattern(9000, 3));
    write_host_file(dir.src() + "/dir/inner", pattern(100, 4));
    return make_image(dir, options);
}

struct superblock_case {
    const char* name;
    void (*patch)(std::vector<u8>& image);
    int error;            // 0: mounts
    const char* message;  // "": none of the mount messages
};

const superblock_case superblock_cases[] = {
    {"a foreign signature", [](std::vector<u8>& v) { put32(v, 0, 0x12345678); }, -EINVAL,
     "Can't find a SQUASHFS superblock on rda"},
    {"an older major version", [](std::vector<u8>& v) { put16(v, 28, 3); put16(v, 30, 1); }, -EINVAL,
     "Major/Minor mismatch, older Squashfs 3.1 filesystems are unsupported"},
    {"a newer major version", [](std::vector<u8>& v) { put16(v, 28, 5); }, -EINVAL,
     "Major/Minor mismatch, trying to mount newer 5.0 filesystem"},
    {"a newer minor version", [](std::vector<u8>& v) { put16(v, 30, 1); }, -EINVAL, "Please update your kernel"},
    {"a negative minor version", [](std::vector<u8>& v) { put16(v, 30, 0xffff); }, 0, ""},
    {"zlib compression", [](std::vector<u8>& v) { put16(v, 20, 1); }, -EINVAL,
     "Filesystem uses \"zlib\" compression. This is not supported"},
    {"an unknown compressor", [](std::vector<u8>& v) { put16(v, 20, 9); }, -EINVAL,
     "Filesystem uses \"unknown\" compression. This is not supported"},
    {"2 KiB blocks", [](std::vector<u8>& v) { put32(v, 12, 2048); put16(v, 22, 11); }, -EINVAL,
     "Page size > filesystem block size (2048).  This is currently not supported!"},
    {"2 MiB blocks", [](std::vector<u8>& v) { put32(v, 12, 2097152); put16(v, 22, 21); }, -EINVAL,
     "squashfs image failed sanity check"},
    {"a shift past 20", [](std::vector<u8>& v) { put16(v, 22, 21); }, -EINVAL, ""},
    {"a shift that does not match the size", [](std::vector<u8>& v) { put16(v, 22, 16); }, -EINVAL,
     "squashfs image failed sanity check"},
    {"a root offset past the metadata block", [](std::vector<u8>& v) { put64(v, 32, (get64(v, 32) & ~0xffffull) | 8193); },
     -EINVAL, "squashfs image failed sanity check"},
    {"an image larger than the device", [](std::vector<u8>& v) { put64(v, 40, 1ull << 40); }, -EINVAL, ""},
    {"a negative image size", [](std::vector<u8>& v) { put64(v, 40, ~0ull); }, -EINVAL, ""},
    {"no ids", [](std::vector<u8>& v) { put16(v, 26, 0); }, -EINVAL, "unable to read id index table"},
    {"an id index that does not end at the next table", [](std::vector<u8>& v) { put64(v, 48, get64(v, 48) - 8); },
     -EINVAL, "unable to read id index table"},
    {"an export index of the wrong length", [](std::vector<u8>& v) { put32(v, 4, 5000); }, -EINVAL,
     "unable to read inode lookup table"},
    {"a fragment index past the next table", [](std::vector<u8>& v) { put32(v, 16, 100000); }, -EINVAL,
     "unable to read fragment index table"},
    {"a directory area before the inode area", [](std::vector<u8>& v) { put64(v, 72, get64(v, 64)); }, -EINVAL,
     "squashfs image failed sanity check"},
};

struct SuperblockCheck : SquashfsMount, ::testing::WithParamInterface<superblock_case> {};

TEST_P(SuperblockCheck, RefusesWithItsMessageOrMounts)
{
    const superblock_case& c = GetParam();
    std::vector<u8> image = small_image();
    c.patch(image);
    announce(image);
    EXPECT_EQ(mount(), c.error) << klog;
    if (*c.message)
        EXPECT_TRUE(logged(c.message)) << klog;
    if (c.error) {
        EXPECT_EQ(sb, nullptr);
        if (!*c.message)
            EXPECT_TRUE(mount_log_lines.empty()) << mount_log_lines.front();
    } else {
        EXPECT_EQ(view("file").data, pattern(9000, 3));
    }
}

INSTANTIATE_TEST_SUITE_P(Superblocks, SuperblockCheck, ::testing::ValuesIn(superblock_cases),
                         [](const auto& info) { return std::to_string(info.index); });

// The xz options block: a metadata block at 96 holding the dictionary size.
struct xz_options_case {
    u32 dict;
    u16 length_word;
    int error;
};

struct XzOptions : SquashfsMount, ::testing::WithParamInterface<xz_options_case> {};

TEST_P(XzOptions, TheDictionarySizeMustBeTwoPowersOrOne)
{
    const xz_options_case& c = GetParam();
    std::vector<u8> image = small_image("-b 262144 -Xdict-size 196608");  // 0x30000 = 2^16 + 2^17
    ASSERT_GT(image.size(), 4096u);
    ASSERT_TRUE(get_unaligned_le16(image.data() + 24) & 0x0400) << "an options block is written";
    ASSERT_EQ(get_unaligned_le16(image.data() + 96), 0x8008) << "8 stored bytes, uncompressed";
    ASSERT_EQ(get_unaligned_le32(image.data() + 98), 0x30000u);
    put32(image, 98, c.dict);
    put16(image, 96, c.length_word);
    announce(image);
    EXPECT_EQ(mount(), c.error) << klog;
    if (c.error)
        EXPECT_TRUE(logged("squashfs image failed sanity check"));
    else
        EXPECT_EQ(view("file").data, pattern(9000, 3));
}

INSTANTIATE_TEST_SUITE_P(Dictionaries, XzOptions,
                         ::testing::Values(xz_options_case{0x30000, 0x8008, 0}, xz_options_case{0x50000, 0x8008, -EIO},
                                           xz_options_case{0, 0x8008, -EIO},
                                           xz_options_case{0x30000, 0x8007, -EIO}));  // 7 bytes are too few

TEST_F(SquashfsMount, DamagedDataFailsTheReadWithTheDecompressorsMessage)
{
    work_dir dir;
    write_host_file(dir.src() + "/big", pattern(300000, 8));
    std::vector<u8> image = make_image(dir, "-b 131072 -no-fragments");
    // The first data block starts right after the superblock.
    for (size_t i = 200; i < 400; i++)
        image[i] ^= 0x5a;
    announce(image);
    ASSERT_EQ(mount(), 0) << klog;
    dentry* d = walk("big");
    ASSERT_TRUE(d && !IS_ERR(d));
    std::vector<u8> data;
    EXPECT_FALSE(read_pages(d->d_inode, 4096, &data));
    EXPECT_NE(klog.find("SQUASHFS error: xz decompression failed, data probably corrupt"), std::string::npos) << klog;
    // The second block is intact and still reads.
    page* pg = read_cache_page(d->d_inode->i_mapping, 131072 / 4096, nullptr, nullptr);
    ASSERT_FALSE(IS_ERR(pg));
    EXPECT_EQ(memcmp(page_address(pg), pattern(300000, 8).data() + 131072, 4096), 0);
    put_page(pg);
    dput(d);
}

TEST_F(SquashfsMount, AFailingSectorFailsTheReadOfItsBlock)
{
    work_dir dir;
    write_host_file(dir.src() + "/big", pattern(300000, 9));
    announce(make_image(dir, "-b 131072 -no-fragments"));
    ASSERT_EQ(mount(), 0) << klog;
    dentry* d = walk("big");
    ASSERT_TRUE(d && !IS_ERR(d));
    // Sectors of the first data block past the superblock's page, not read by the mount.
    ramdisk_add_fault(rd, {16, 40, fault_kind::error, BLK_STATUS_IO, 0, -1});
    std::vector<u8> data;
    EXPECT_FALSE(read_pages(d->d_inode, 4096, &data));
    EXPECT_NE(klog.find("SQUASHFS error: squashfs_read_data failed to read block 0x60"), std::string::npos) << klog;
    dput(d);
}

// A file's tail offset comes from its inode record and is only known to fit once the fragment
// block has been read: an offset before, past or running off the block fails the read of the
// tail page with -EIO and its message, and the other files of the fragment still read.
struct fragment_offset_case {
    const char* name;
    u32 (*offset)(u32 block_length);
};

const fragment_offset_case fragment_offset_cases[] = {
    {"a negative offset", [](u32) { return 0xfd8aafc6u; }},
    {"an offset near the top of an int", [](u32) { return 0x7ffffff0u; }},
    {"an offset at the block's end", [](u32 len) { return len; }},
    {"a tail that runs off the block", [](u32 len) { return len - 4999; }},
};

struct FragmentOffset : SquashfsMount, ::testing::WithParamInterface<fragment_offset_case> {};

TEST_P(FragmentOffset, AnOffsetOutsideTheFragmentBlockFailsTheRead)
{
    work_dir dir;
    write_host_file(dir.src() + "/a", pattern(5000, 5));
    write_host_file(dir.src() + "/b", pattern(3000, 6));
    // Uncompressed metadata and fragments: the records and the block's length can be read here.
    std::vector<u8> image = make_image(dir, "-noI -noD -noF -noX");
    size_t inodes = size_t(get64(image, 64)) + 2;
    size_t rec = 0;
    for (size_t at = inodes; at + 32 <= image.size() && !rec; at++)
        if (get_unaligned_le16(image.data() + at) == 2 && get_unaligned_le32(image.data() + at + 28) == 5000 &&
            get_unaligned_le32(image.data() + at + 20) == 0)
            rec = at;
    ASSERT_NE(rec, 0u) << "the record of a, tail in fragment 0";
    put32(image, rec + 24, GetParam().offset(8000));
    announce(image);
    ASSERT_EQ(mount(), 0) << klog;
    dentry* d = walk("a");
    ASSERT_TRUE(d && !IS_ERR(d));
    std::vector<u8> data;
    EXPECT_FALSE(read_pages(d->d_inode, 5000, &data));
    EXPECT_TRUE(logged("SQUASHFS error: Unable to read page, block ")) << klog;
    dput(d);
    EXPECT_EQ(view("b").data, pattern(3000, 6));
}

INSTANTIATE_TEST_SUITE_P(Tails, FragmentOffset, ::testing::ValuesIn(fragment_offset_cases),
                         [](const auto& info) { return std::to_string(info.index); });

// A directory run header whose stored count is all ones (one more wraps to none) ends the
// listing and the lookup as any count above 256 does.
TEST_F(SquashfsMount, ARunCountOfAllOnesIsCorruption)
{
    work_dir dir;
    for (const char* n : {"alpha", "beta", "gamma"})
        write_host_file(dir.src() + "/" + n, pattern(20, 2));
    // Uncompressed metadata: the root's listing is the directory area's only block.
    std::vector<u8> image = make_image(dir, "-noI -noD -noF -noX");
    u64 listing = get64(image, 72) + 2;
    ASSERT_EQ(get_unaligned_le32(image.data() + listing), 2u) << "three entries in one run";
    put32(image, listing, 0xffffffff);
    announce(image);
    ASSERT_EQ(mount(), 0) << klog;
    auto names = list(sb->s_root->d_inode);
    EXPECT_EQ(names.size(), 2u) << "only . and ..";
    EXPECT_NE(klog.find("SQUASHFS error: Unable to read directory block"), std::string::npos) << klog;
    dentry* d = walk("beta");
    ASSERT_TRUE(IS_ERR(d));
    EXPECT_EQ(PTR_ERR(d), -EIO);
}

// Blocks read straight from the device past the image (the record's image size widened to
// the device), where the case writes them: metadata length words at every position against
// the 1024-byte device blocks, and the reader's bound checks.
TEST_F(SquashfsMount, TheBlockReaderJoinsLengthWordsAndChecksBounds)
{
    std::vector<u8> image = small_image();
    size_t padded = (image.size() + 4095) / 4096 * 4096;
    announce(image, padded + 16 * 4096);
    ASSERT_EQ(mount(), 0) << klog;
    squashfs_sb_info* msblk = squashfs_sb(sb);
    ASSERT_EQ(msblk->dev_block_size, 1024);
    msblk->image_size = s64(mem.size());

    struct {
        const char* name;
        size_t at;           // position past the image's pages
        u16 length_word;     // metadata blocks; 0 for a data block
        int size_word;       // data blocks
        int result;          // bytes, or the error
    } cases[] = {
        {"a word inside a device block", 100, 0x8000 | 300, 0, 300},
        {"a word in the last two bytes of a device block", 1022, 0x8000 | 5, 0, 5},
        {"a word straddling two device blocks", 2047, 0x8000 | 2000, 0, 2000},
        {"32768 bytes do not fit an 8192-byte sink", 3000, 0x8000, 0, -EIO},
        {"a data block larger than the sink", 5000, 0, 0x01000000 | 8193, -EIO},
        {"a data block past the image's end", SIZE_MAX, 0, 0x01000000 | 8000, -EIO},
        {"a stored data block", 7000, 0, 0x01000000 | 4000, 4000},
    };
    std::vector<u8> payload = pattern(8192, 77);
    for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); k++) {
        auto& c = cases[k];
        SCOPED_TRACE(c.name);
        // Each case on pages of its own, so the device's cache has not seen them yet.
        size_t pos = c.at == SIZE_MAX ? mem.size() - 4000 : padded + k * 8192 + c.at;
        std::vector<u8> expect;
        if (c.length_word) {
            mem[pos] = char(c.length_word & 0xff);
            mem[pos + 1] = char(c.length_word >> 8);
            int len = c.length_word & 0x7fff;
            memcpy(&mem[pos + 2], payload.data(), size_t(len ? len : 0));
            expect.assign(payload.begin(), payload.begin() + (len ? len : 0));
        } else {
            int len = c.size_word & 0xffffff;
            size_t room = mem.size() - pos;
            memcpy(&mem[pos], payload.data(), std::min({size_t(len), size_t(8192), room}));
            expect.assign(payload.begin(), payload.begin() + (len < 8192 ? len : 8192));
        }
        std::vector<u8> buf(8192, 0xee);
        void* dest[2] = {buf.data(), buf.data() + 4096};
        squashfs_output* out = squashfs_output_over_buffers(dest, 2, 0);
        ASSERT_NE(out, nullptr);
        u64 next = 0;
        klog.clear();
        int res = squashfs_read_data(sb, pos, c.size_word, &next, out);
        squashfs_output_free(out);
        EXPECT_EQ(res, c.result);
        if (res > 0) {
            EXPECT_TRUE(std::equal(expect.begin(), expect.end(), buf.begin()));
            EXPECT_EQ(next, pos + u64(res) + (c.length_word ? 2 : 0));
        } else {
            char text[80];
            snprintf(text, sizeof(text), "SQUASHFS error: squashfs_read_data failed to read block 0x%llx",
                     static_cast<unsigned long long>(pos));
            EXPECT_NE(klog.find(text), std::string::npos) << klog;
        }
    }
}

}  // namespace
}  // namespace varnu::squashfs_test
