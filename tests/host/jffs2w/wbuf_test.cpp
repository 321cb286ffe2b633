// The write buffer on page-programmed NOR: pages go out whole, a node ending on a page end
// writes the page at once, padding flushes zero or pad the tail, whole pages of a large node
// go straight to the device, and reads see the buffer over the flash.
#include "medium_fixture.h"

namespace varnu::jffs2w_test {
namespace {

struct Wbuf : Medium {};

constexpr geometry NOR_2K_PAGES = {8, 0x10000, 2048, 0};

// Reserves and writes a data node of `total` bytes with the given file offset.
jffs2_full_dnode* node_of_size(jffs2_fs_info* c, test_inode* ino, u32 total, u32 seed)
{
    std::vector<u8> data = pattern(total - 68, seed);
    return write_data_node(c, ino, data.data(), 0, total - 68, total - 68);
}

TEST_F(Wbuf, ANodeEndingOnAPageEndIsProgrammedAtOnce)
{
    mount(NOR_PAGES);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(c->wbuf, nullptr);
    ASSERT_EQ(c->wbuf_page_size, 512u);
    test_inode ino(c);
    jffs2_full_dnode* fn = node_of_size(c, &ino, 512, 1);
    ASSERT_FALSE(IS_ERR(fn));
    u32 ofs = jffs2_ref_ofs(fn->raw);
    EXPECT_EQ(ofs % 512, 0u);
    EXPECT_EQ(c->wbuf_used, 0u);
    EXPECT_EQ(c->wbuf_offset, ofs + 512);
    EXPECT_EQ(be16_at(flash(ofs)), JFFS2_MAGIC_BITMASK);
    EXPECT_EQ(be32_at(flash(ofs) + 4), 512u);
    jffs2_free_full_dnode(fn);
    expect_accounting();
}

TEST_F(Wbuf, PaddingZeroesATwelveByteTailAndPadsASixteenByteOne)
{
    struct pad_case {
        u32 node;
        bool padding_node;
    };
    const pad_case cases[] = {{500, false}, {496, true}};
    for (const pad_case& pc : cases) {
        SCOPED_TRACE(pc.node);
        mount(NOR_PAGES);
        ASSERT_FALSE(HasFatalFailure());
        test_inode ino(c);
        jffs2_full_dnode* fn = node_of_size(c, &ino, pc.node, 2);
        ASSERT_FALSE(IS_ERR(fn));
        u32 ofs = jffs2_ref_ofs(fn->raw);
        // Still in the buffer: the flash under it is erased, a read sees the node.
        EXPECT_EQ(c->wbuf_used, pc.node);
        EXPECT_EQ(flash(ofs)[0], 0xff);
        std::vector<u8> back(pc.node);
        size_t retlen = 0;
        ASSERT_EQ(jffs2_flash_read(c, ofs, pc.node, &retlen, back.data()), 0);
        EXPECT_EQ(retlen, pc.node);
        EXPECT_EQ(be16_at(back.data()), JFFS2_MAGIC_BITMASK);
        EXPECT_EQ(memcmp(back.data() + 68, pattern(pc.node - 68, 2).data(), pc.node - 68), 0);

        u32 wasted_before = c->wasted_bytes + c->dirty_size;
        mutex_lock(&c->alloc_sem);
        EXPECT_EQ(jffs2_wbuf_pad_out(c), 0);
        mutex_unlock(&c->alloc_sem);
        EXPECT_EQ(c->wbuf_used, 0u);
        EXPECT_EQ(memcmp(flash(ofs), back.data(), pc.node), 0);
        const u8* tail = flash(ofs + pc.node);
        u32 left = 512 - pc.node;
        if (pc.padding_node) {
            EXPECT_EQ(be16_at(tail), JFFS2_MAGIC_BITMASK);
            EXPECT_EQ(be16_at(tail + 2), JFFS2_NODETYPE_PADDING);
            EXPECT_EQ(be32_at(tail + 4), left);
            EXPECT_EQ(be32_at(tail + 8), jffs2_crc(tail, 8));
        } else {
            for (u32 i = 0; i < left; i++)
                EXPECT_EQ(tail[i], 0) << i;
        }
        // The tail is not free any more.
        EXPECT_EQ(c->wasted_bytes + c->dirty_size, wasted_before + left);
        expect_accounting();
        jffs2_free_full_dnode(fn);
        TearDown();
        c = nullptr;
    }
}

// NOR that cannot re-program bits but writes single bytes needs no buffer: one of a byte
// would be overrun by the 4-byte padding of the first node.
TEST_F(Wbuf, ByteWritableNorIsUnbuffered)
{
    constexpr geometry NOR_BYTES = {16, 0x4000, 1, 0};
    mount(NOR_BYTES);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(c->wbuf, nullptr);
    EXPECT_EQ(c->cleanmarker_size, JFFS2_CLEANMARKER_SIZE);
    test_inode ino(c);
    jffs2_full_dnode* fn = node_of_size(c, &ino, 169, 4);
    ASSERT_FALSE(IS_ERR(fn));
    EXPECT_EQ(be32_at(flash(jffs2_ref_ofs(fn->raw)) + 4), 169u);
    jffs2_free_full_dnode(fn);
    expect_accounting();
}

TEST_F(Wbuf, WholePagesOfALargeNodeGoStraightToTheDevice)
{
    mount(NOR_2K_PAGES);
    ASSERT_FALSE(HasFatalFailure());
    test_inode ino(c);
    unsigned writes_before = rf.writes;
    jffs2_full_dnode* fn = node_of_size(c, &ino, 5000, 3);
    ASSERT_FALSE(IS_ERR(fn));
    u32 ofs = jffs2_ref_ofs(fn->raw);
    ASSERT_EQ(ofs % 2048, 0u);
    // The header and data vectors: the header is buffered, then as soon as the buffer is full
    // its page goes out, and the data's remaining whole page directly.
    EXPECT_EQ(c->wbuf_used, 5000u - 4096u);
    EXPECT_EQ(c->wbuf_offset, ofs + 4096);
    EXPECT_EQ(rf.writes - writes_before, 2u);
    EXPECT_EQ(be32_at(flash(ofs) + 4), 5000u);
    EXPECT_EQ(flash(ofs + 4096)[0], 0xff);
    jffs2_free_full_dnode(fn);
    expect_accounting();
}

} // namespace
} // namespace varnu::jffs2w_test
