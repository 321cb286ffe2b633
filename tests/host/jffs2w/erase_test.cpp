// Erasing: a fresh medium comes back with clean markers on every block (or none when the
// marker size is 0), and blocks whose erase or check fails end on bad_list with the
// device's failing offset in the warning.
#include "medium_fixture.h"

namespace varnu::jffs2w_test {
namespace {

struct Erase : Medium {};

TEST_F(Erase, EveryBlockGetsItsCleanMarker)
{
    struct marker_case {
        const char* name;
        geometry g;
        u32 expected_marker;
    };
    const marker_case cases[] = {
        {"NOR writing bits: the 12-byte marker", NOR_BITS, 12},
        {"page-programmed NOR: a marker of one write page", NOR_PAGES, 512},
    };
    for (const marker_case& mc : cases) {
        SCOPED_TRACE(mc.name);
        mount(mc.g);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(c->cleanmarker_size, mc.expected_marker);
        EXPECT_EQ(c->nr_free_blocks, mc.g.blocks);
        EXPECT_EQ(c->nr_erasing_blocks, 0u);
        EXPECT_EQ(c->used_size, mc.g.blocks * mc.expected_marker);
        for (u32 i = 0; i < mc.g.blocks; i++) {
            jffs2_erase_block_info* jeb = &c->blocks[i];
            EXPECT_TRUE(on(jeb, &c->free_list));
            EXPECT_EQ(jeb->free_size, c->erase_size - mc.expected_marker);
            const u8* m = flash(jeb->offset);
            EXPECT_EQ(be16_at(m), JFFS2_MAGIC_BITMASK);
            EXPECT_EQ(be16_at(m + 2), JFFS2_NODETYPE_CLEANMARKER);
            EXPECT_EQ(be32_at(m + 4), mc.expected_marker);
            EXPECT_EQ(be32_at(m + 8), jffs2_crc(m, 8));
            // Only the 12-byte header is written; the rest of a larger marker stays erased.
            EXPECT_EQ(m[12], 0xff);
        }
        expect_accounting();
        TearDown();
        c = nullptr;
    }
}

TEST_F(Erase, WithoutAMarkerTheWholeBlockIsFree)
{
    mount(NOR_BITS, 0);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(c->used_size, 0u);
    EXPECT_EQ(c->free_size, c->flash_size);
    for (u32 i = 0; i < c->nr_blocks; i++) {
        EXPECT_EQ(c->blocks[i].free_size, c->erase_size);
        EXPECT_EQ(c->blocks[i].first_node, nullptr);
        EXPECT_EQ(flash(c->blocks[i].offset)[0], 0xff);
    }
    expect_accounting();
}

// Queues block i for erasing as a collected block would be.
void queue_block(jffs2_fs_info* c, u32 i)
{
    jffs2_erase_block_info* jeb = &c->blocks[i];
    spin_lock_guard g(&c->erase_completion_lock);
    list_unlink(&jeb->list);
    c->nr_free_blocks--;
    // Its marker is the only node: obsolete, the block is all dirty.
    c->free_size -= jeb->free_size;
    c->used_size -= jeb->used_size;
    c->dirty_size += jeb->free_size + jeb->used_size;
    jeb->dirty_size = c->erase_size;
    jeb->free_size = jeb->used_size = 0;
    jffs2_ref_set_state(jeb->first_node, REF_OBSOLETE);
    list_push_back(&jeb->list, &c->erase_pending_blocks);
    c->nr_erasing_blocks++;
}

// The erase that leaves one word programmed, as a worn block might.
u32 stuck_offset;
int (*real_erase)(mtd_device*, erase_info*);
int erase_leaving_word(mtd_device* mtd, erase_info* instr)
{
    int ret = real_erase(mtd, instr);
    auto* rf = container_of(mtd, &test::ram_flash::mtd);
    if (!ret && stuck_offset >= instr->addr && stuck_offset < instr->addr + instr->len) {
        const u32 word = 0xffff0000;
        memcpy(rf->mem + stuck_offset, &word, 4);
    }
    return ret;
}

TEST_F(Erase, FailedChecksAndErasesGoToTheBadList)
{
    mount(NOR_BITS);
    ASSERT_FALSE(HasFatalFailure());
    std::string log;
    host::console_capture cap(&log);

    // Nothing pending: no work.
    EXPECT_EQ(jffs2_run_erases(c, 1), 0);

    // One pending block is erased and verified in one call of count 1; a word left
    // programmed fails it, and that still counts as verified.
    real_erase = rf.mtd.erase;
    rf.mtd.erase = erase_leaving_word;
    stuck_offset = c->blocks[3].offset + 0x100;
    queue_block(c, 3);
    EXPECT_EQ(jffs2_run_erases(c, 1), 1);
    EXPECT_TRUE(on(&c->blocks[3], &c->bad_list));
    char want[96];
    snprintf(want, sizeof(want), "Newly-erased block contained word 0x%lx at offset 0x%08x", 0xffff0000ul,
             stuck_offset);
    EXPECT_TRUE(cap.has(want)) << log;
    EXPECT_EQ(c->bad_bytes, c->erase_size);
    rf.mtd.erase = real_erase;

    // A block the device refuses to erase.
    rf.erase_fail_at = c->blocks[5].offset;
    queue_block(c, 5);
    EXPECT_EQ(jffs2_run_erases(c, -1), 0);
    EXPECT_TRUE(on(&c->blocks[5], &c->bad_list));
    snprintf(want, sizeof(want), "Erase at 0x%08x failed immediately: errno %d", c->blocks[5].offset, -EIO);
    EXPECT_TRUE(cap.has(want)) << log;
    EXPECT_EQ(c->bad_bytes, 2 * c->erase_size);
    EXPECT_EQ(c->nr_erasing_blocks, 0u);

    // A good erase of another block brings it back with its marker.
    rf.erase_fail_at = ~0ull;
    queue_block(c, 6);
    EXPECT_EQ(jffs2_run_erases(c, -1), 1);
    EXPECT_TRUE(on(&c->blocks[6], &c->free_list));
    EXPECT_EQ(c->blocks[6].used_size, c->cleanmarker_size);
    expect_accounting();
}

} // namespace
} // namespace varnu::jffs2w_test
