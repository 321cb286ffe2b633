// Space reservation and node accounting: nodes go to the next free byte of nextblock and count
// as used; obsolete nodes move bytes to dirty and refile their block by how dirty it is; a
// node that does not fit closes the block with its tail wasted; the reserve levels refuse
// normal writes before deletions.
#include "medium_fixture.h"

namespace varnu::jffs2w_test {
namespace {

struct Space : Medium {};

TEST_F(Space, NodesLandAtTheNextFreeByteAndCountAsUsed)
{
    mount(NOR_BITS);
    ASSERT_FALSE(HasFatalFailure());
    test_inode ino(c);
    std::vector<u8> data = pattern(101, 1);
    u32 used_before = c->used_size;

    jffs2_full_dnode* fn = write_data_node(c, &ino, data.data(), 100, 101, 201);
    ASSERT_FALSE(IS_ERR(fn));
    jffs2_erase_block_info* jeb = jffs2_block_of(c, jffs2_ref_ofs(fn->raw));
    // Right behind the clean marker, padded to 4.
    EXPECT_EQ(jffs2_ref_ofs(fn->raw), jeb->offset + JFFS2_CLEANMARKER_SIZE);
    EXPECT_EQ(c->used_size, used_before + jffs2_pad(68 + 101) - JFFS2_CLEANMARKER_SIZE);
    // The marker went obsolete with the block's first node.
    EXPECT_TRUE(jffs2_ref_is_obsolete(jeb->first_node));
    EXPECT_EQ(jffs2_ref_state(fn->raw), REF_NORMAL);
    const u8* node = flash(jffs2_ref_ofs(fn->raw));
    EXPECT_EQ(be16_at(node + 2), JFFS2_NODETYPE_INODE);
    EXPECT_EQ(memcmp(node + 68, data.data(), 101), 0);

    // Obsoleting it in nextblock counts its bytes as wasted (the block is not filed yet).
    u32 dirty_before = c->dirty_size, wasted_before = c->wasted_bytes;
    jffs2_mark_node_obsolete(c, fn->raw);
    EXPECT_EQ(c->dirty_size, dirty_before);
    EXPECT_EQ(c->wasted_bytes, wasted_before + jffs2_pad(169));
    EXPECT_EQ(c->used_size, used_before - JFFS2_CLEANMARKER_SIZE);
    // Twice changes nothing.
    u32 used_now = c->used_size, dirty_now = c->dirty_size, wasted_now = c->wasted_bytes;
    jffs2_mark_node_obsolete(c, fn->raw);
    EXPECT_EQ(c->used_size, used_now);
    EXPECT_EQ(c->dirty_size, dirty_now);
    EXPECT_EQ(c->wasted_bytes, wasted_now);
    jffs2_free_full_dnode(fn);
    expect_accounting();
}

TEST_F(Space, ANodeThatDoesNotFitClosesTheBlockWithItsTailWasted)
{
    mount(NOR_BITS);
    ASSERT_FALSE(HasFatalFailure());
    test_inode ino(c);
    // Fill nextblock to leave 200 bytes, then ask for 201 (a 133-byte data node pads to 204).
    std::vector<u8> big = pattern(c->erase_size, 2);
    u32 first_len = c->erase_size - JFFS2_CLEANMARKER_SIZE - 200 - 68;
    jffs2_full_dnode* a = write_data_node(c, &ino, big.data(), 0, first_len, first_len);
    ASSERT_FALSE(IS_ERR(a));
    jffs2_erase_block_info* first = jffs2_block_of(c, jffs2_ref_ofs(a->raw));
    ASSERT_EQ(c->nextblock, first);
    ASSERT_EQ(first->free_size, 200u);

    jffs2_full_dnode* b = write_data_node(c, &ino, big.data(), first_len, 133, first_len + 133);
    ASSERT_FALSE(IS_ERR(b));
    jffs2_erase_block_info* second = jffs2_block_of(c, jffs2_ref_ofs(b->raw));
    EXPECT_NE(second, first);
    // The 200-byte tail and the superseded marker are more than 196 bytes: the block is
    // filed as dirty with them.
    EXPECT_EQ(first->free_size, 0u);
    EXPECT_EQ(first->wasted_bytes, 0u);
    EXPECT_EQ(first->dirty_size, 200u + JFFS2_CLEANMARKER_SIZE);
    EXPECT_TRUE(on(first, &c->dirty_blocks));
    expect_accounting();
    jffs2_free_full_dnode(a);
    jffs2_free_full_dnode(b);
}

TEST_F(Space, ObsoleteNodesRefileTheirBlock)
{
    mount(NOR_BITS);
    ASSERT_FALSE(HasFatalFailure());
    test_inode ino(c);
    std::vector<u8> data = pattern(4096, 3);
    // Nodes of 68 + 100 = 168 bytes until the first block is closed.
    std::vector<jffs2_full_dnode*> nodes;
    jffs2_erase_block_info* first = nullptr;
    for (;;) {
        jffs2_full_dnode* fn = write_data_node(c, &ino, data.data(), 0, 100, 100);
        ASSERT_FALSE(IS_ERR(fn));
        jffs2_erase_block_info* jeb = jffs2_block_of(c, jffs2_ref_ofs(fn->raw));
        if (!first)
            first = jeb;
        if (jeb != first) {
            nodes.push_back(fn);
            break;
        }
        nodes.push_back(fn);
    }
    ASSERT_NE(c->nextblock, first);
    ASSERT_TRUE(on(first, &c->clean_blocks)) << "free " << first->free_size << " dirty " << first->dirty_size
                                             << " wasted " << first->wasted_bytes << " used " << first->used_size;

    // The block closed clean with 88 bytes wasted (its tail and the superseded marker). One
    // 168-byte node more is above 196: the wasted bytes join it as dirty and the block moves
    // to dirty_blocks.
    size_t in_first = nodes.size() - 1;
    EXPECT_EQ(first->wasted_bytes, 88u);
    jffs2_mark_node_obsolete(c, nodes[0]->raw);
    EXPECT_TRUE(on(first, &c->dirty_blocks));
    EXPECT_EQ(first->dirty_size, 88u + 168u);
    EXPECT_EQ(first->wasted_bytes, 0u);
    // Half the block makes it very dirty.
    size_t i = 1;
    while (first->dirty_size < c->erase_size / 2 && i < in_first - 1)
        jffs2_mark_node_obsolete(c, nodes[i++]->raw);
    EXPECT_TRUE(on(first, &c->very_dirty_blocks));
    // The last valid node goes: the block waits to be erased (127 ticks in 128).
    jiffies = 5;
    while (i < in_first)
        jffs2_mark_node_obsolete(c, nodes[i++]->raw);
    EXPECT_TRUE(on(first, &c->erase_pending_blocks));
    EXPECT_EQ(c->nr_erasing_blocks, 1u);
    expect_accounting();
    for (jffs2_full_dnode* fn : nodes)
        jffs2_free_full_dnode(fn);
}

TEST_F(Space, AnEmptiedBlockOnTheTick128GoesToErasable)
{
    mount(NOR_BITS);
    ASSERT_FALSE(HasFatalFailure());
    test_inode ino(c);
    std::vector<u8> data = pattern(c->erase_size, 4);
    // One node filling a block exactly closes it clean.
    u32 len = c->erase_size - JFFS2_CLEANMARKER_SIZE - 68;
    jffs2_full_dnode* fn = write_data_node(c, &ino, data.data(), 0, len, len);
    ASSERT_FALSE(IS_ERR(fn));
    jffs2_erase_block_info* jeb = jffs2_block_of(c, jffs2_ref_ofs(fn->raw));
    ASSERT_TRUE(on(jeb, &c->clean_blocks));
    ASSERT_EQ(c->nextblock, nullptr);
    jiffies = 128;
    jffs2_mark_node_obsolete(c, fn->raw);
    EXPECT_TRUE(on(jeb, &c->erasable_blocks));
    EXPECT_EQ(c->nr_erasing_blocks, 0u);
    jffs2_free_full_dnode(fn);
    expect_accounting();
}

TEST_F(Space, ReserveLevelsRefuseWritesBeforeDeletions)
{
    mount(NOR_BITS);
    ASSERT_FALSE(HasFatalFailure());
    u32 len;
    // A medium with nothing to collect: free blocks below the write reserve but at the
    // deletion reserve.
    c->reserve_write_blocks = u8(c->nr_blocks + 1);
    c->reserve_delete_blocks = u8(c->nr_blocks);
    EXPECT_EQ(jffs2_reserve_space(c, 100, &len, ALLOC_NORMAL, JFFS2_SUM_INODE_SIZE), -ENOSPC);
    EXPECT_FALSE(mutex_is_locked(&c->alloc_sem));
    ASSERT_EQ(jffs2_reserve_space(c, 100, &len, ALLOC_DELETION, JFFS2_SUM_INODE_SIZE), 0);
    EXPECT_TRUE(mutex_is_locked(&c->alloc_sem));
    EXPECT_GE(len, 100u);
    jffs2_reservation_done(c);
    EXPECT_FALSE(mutex_is_locked(&c->alloc_sem));
    // One deletion block too few: refused as well.
    c->reserve_delete_blocks = u8(c->nr_blocks + 1);
    EXPECT_EQ(jffs2_reserve_space(c, 100, &len, ALLOC_DELETION, JFFS2_SUM_INODE_SIZE), -ENOSPC);
}

TEST_F(Space, AMisplacedNodeIsRefused)
{
    mount(NOR_BITS);
    ASSERT_FALSE(HasFatalFailure());
    std::string log;
    host::console_capture cap(&log);
    u32 len;
    ASSERT_EQ(jffs2_reserve_space(c, 100, &len, ALLOC_NORMAL, JFFS2_SUM_INODE_SIZE), 0);
    u32 wrong = jffs2_block_end(c, c->nextblock) + 8;
    jffs2_node_ref* ref = jffs2_enter_written_node(c, wrong | REF_NORMAL, 100, nullptr);
    jffs2_reservation_done(c);
    EXPECT_EQ(PTR_ERR(ref), -EINVAL);
    char want[80];
    snprintf(want, sizeof(want), "argh. node added in wrong place at 0x%08x(%d)", wrong, int(REF_NORMAL));
    EXPECT_TRUE(cap.has(want)) << log;
    snprintf(want, sizeof(want), ", expected at %08x", wrong - 8);
    EXPECT_TRUE(cap.has(want)) << log;
    expect_accounting();
}

TEST_F(Space, TheCollectorPicksByTheTick)
{
    mount(NOR_BITS);
    ASSERT_FALSE(HasFatalFailure());
    // One block on each of the very dirty, dirty and clean lists.
    auto move = [&](u32 i, list_head* to) {
        spin_lock_guard g(&c->erase_completion_lock);
        list_move_back(&c->blocks[i].list, to);
    };
    struct pick_case {
        unsigned long tick;
        u32 expected;
    };
    const pick_case cases[] = {{0, 1}, {109, 1}, {110, 2}, {125, 2}, {126, 3}, {127, 3}};
    for (const pick_case& pc : cases) {
        SCOPED_TRACE(pc.tick);
        move(1, &c->very_dirty_blocks);
        move(2, &c->dirty_blocks);
        move(3, &c->clean_blocks);
        jiffies = pc.tick;
        mutex_lock(&c->alloc_sem);
        jffs2_erase_block_info* jeb = jffs2_gc_pick_block(c);
        mutex_unlock(&c->alloc_sem);
        ASSERT_NE(jeb, nullptr);
        EXPECT_EQ(jeb, &c->blocks[pc.expected]);
        EXPECT_EQ(c->collect_block, jeb);
        EXPECT_EQ(jeb->gc_node, jeb->first_node);
        // Back where it came from for the next case.
        c->collect_block = nullptr;
        spin_lock_guard g(&c->erase_completion_lock);
        list_push_back(&jeb->list, &c->free_list);
    }
}

} // namespace
} // namespace varnu::jffs2w_test
