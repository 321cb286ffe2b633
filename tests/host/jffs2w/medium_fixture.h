// A JFFS2 medium for the write side's tests: a RAM flash (NOR that writes single bits, or
// page-programmed NOR behind the write buffer) with the per-mount record set up as a mount
// of an empty file system leaves it, every block erased by the erase code and given its
// clean marker. Tests then reserve, write, obsolete and erase through the real calls.
#pragma once

#include <host_console.h>
#include <host_pages.h>
#include <host_vmalloc.h>

#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include <varnu/jiffies.h>
#include <varnu/mtd/mtd.h>
#include <varnu/slab.h>

#include "../../../fs/jffs2/compr.h"
#include "../../../fs/jffs2/nodelist.h"
#include "../../../fs/jffs2/nodemgmt.h"
#include "../../kernel/mtd/models/ram_flash.h"

namespace varnu::jffs2w_test {

struct geometry {
    u32 blocks;
    u32 erase_size;
    u32 write_size;
    u32 flags;  // MTD_BIT_WRITEABLE: no write buffer
};

constexpr geometry NOR_BITS = {16, 0x4000, 1, MTD_BIT_WRITEABLE};
constexpr geometry NOR_PAGES = {16, 0x4000, 512, 0};

// The per-mount record over `mtd` as the mount of an empty medium leaves it: every block
// queued for erasing and erased by the erase code (which writes the clean markers). Null
// when the set-up fails.
inline jffs2_fs_info* record_for(mtd_device* mtd, u32 cleanmarker, bool summaries = false)
{
    auto* c = static_cast<jffs2_fs_info*>(kzalloc(sizeof(jffs2_fs_info), GFP_KERNEL));
    if (!c)
        return nullptr;
    u32 blocks = u32(mtd->size / mtd->erasesize);
    c->mtd = mtd;
    c->flash_size = u32(mtd->size);
    c->erase_size = mtd->erasesize;
    c->nr_blocks = blocks;
    c->cleanmarker_size = cleanmarker;
    mutex_init(&c->alloc_sem);
    mutex_init(&c->erase_free_sem);
    spin_lock_init(&c->erase_completion_lock);
    spin_lock_init(&c->inocache_lock);
    init_waitqueue_head(&c->erase_wait);
    init_waitqueue_head(&c->inocache_wq);
    for (list_head* l : {&c->clean_blocks, &c->very_dirty_blocks, &c->dirty_blocks, &c->erasable_blocks,
                         &c->erasable_after_flush, &c->erasing_blocks, &c->erase_check_blocks,
                         &c->erase_pending_blocks, &c->erase_done_blocks, &c->free_list, &c->bad_list,
                         &c->bad_used_blocks})
        list_init(l);
    c->inocache_hashsize = 128;
    c->inocache_list = static_cast<jffs2_inode_cache**>(kzalloc(128 * sizeof(void*), GFP_KERNEL));
    if (jffs2_wbuf_setup(c))
        return nullptr;
    jffs2_xattr_start(c);
    // The reserve levels of a mount.
    c->reserve_delete_blocks = 2;
    c->reserve_write_blocks = u8(2 + (c->flash_size / 50 + 100 * blocks + c->erase_size - 1) / c->erase_size);
    c->gc_trigger_blocks = u8(c->reserve_write_blocks + 1);
    c->gc_merge_blocks = 3;
    c->very_dirty_trigger_blocks = c->gc_trigger_blocks;
    c->no_space_dirty_bytes = c->erase_size + c->flash_size / 100;

    c->blocks = static_cast<jffs2_erase_block_info*>(kzalloc(blocks * sizeof(jffs2_erase_block_info), GFP_KERNEL));
    for (u32 i = 0; i < blocks; i++) {
        jffs2_erase_block_info* jeb = &c->blocks[i];
        jeb->offset = i * c->erase_size;
        jeb->dirty_size = c->erase_size;
        c->dirty_size += c->erase_size;
        list_push_back(&jeb->list, &c->erase_pending_blocks);
        c->nr_erasing_blocks++;
    }
    // Each erase that gets through verification counts, whatever its outcome.
    EXPECT_EQ(jffs2_run_erases(c, -1), int(blocks));
    if (summaries)
        EXPECT_EQ(jffs2_sum_init(c), 0);
    return c;
}

// Drops the record; what it wrote stays on the flash. The write buffer goes out first.
inline void record_release(jffs2_fs_info* c)
{
    if (c->wbuf) {
        mutex_lock(&c->alloc_sem);
        (void)jffs2_wbuf_pad_out(c);
        mutex_unlock(&c->alloc_sem);
    }
    jffs2_sum_release(c);
    jffs2_xattr_stop(c);
    jffs2_wbuf_cleanup(c);
    jffs2_free_all_refs(c);
    jffs2_inocache_free_all(c);
    kfree(c->inocache_list);
    kfree(c->blocks);
    kfree(c);
}

struct Medium : ::testing::Test {
    test::ram_flash rf;
    jffs2_fs_info* c = nullptr;

    static void SetUpTestSuite()
    {
        host::pages_boot(host::ARENA_PAGES, true);
        (void)host::vmalloc_boot_once();
        ASSERT_EQ(jffs2_inode_slab_create(), 0);
        ASSERT_EQ(jffs2_slabs_create(), 0);
        (void)jffs2_compressors_start();
    }
    static void TearDownTestSuite()
    {
        (void)jffs2_compressors_stop();
        jffs2_slabs_destroy();
        jffs2_inode_slab_destroy();
    }

    // Sets up the record and erases every block; cleanmarker: the in-band marker size for
    // NOR that writes bits (the write buffer's set-up picks its own for page-programmed NOR).
    void mount(const geometry& g, u32 cleanmarker = JFFS2_CLEANMARKER_SIZE)
    {
        jiffies = 1;
        memset(static_cast<void*>(&rf), 0, sizeof(rf));
        ASSERT_EQ(test::ram_flash_init(&rf, "jffs2w", u64(g.blocks) * g.erase_size, g.erase_size, g.write_size,
                                       g.flags, nullptr),
                  0);
        c = record_for(&rf.mtd, cleanmarker);
        ASSERT_NE(c, nullptr);
    }

    void TearDown() override
    {
        if (!c)
            return;
        record_release(c);
        test::ram_flash_release(&rf);
    }

    // The accounting invariants, block by block and for the medium.
    void expect_accounting()
    {
        u32 sum = c->free_size + c->dirty_size + c->used_size + c->erasing_bytes + c->bad_bytes + c->wasted_bytes +
                  c->unchecked_bytes;
        EXPECT_EQ(sum, c->flash_size);
        for (u32 i = 0; i < c->nr_blocks; i++) {
            jffs2_erase_block_info* jeb = &c->blocks[i];
            u32 b = jeb->free_size + jeb->dirty_size + jeb->used_size + jeb->wasted_bytes + jeb->unchecked_bytes;
            if (jffs2_on_list(&jeb->list, &c->erasing_blocks) || jffs2_on_list(&jeb->list, &c->bad_list))
                continue;
            EXPECT_EQ(b, c->erase_size) << "block " << i;
        }
    }

    bool on(jffs2_erase_block_info* jeb, list_head* head) { return jffs2_on_list(&jeb->list, head); }

    const u8* flash(u32 ofs) { return rf.mem + ofs; }
};

// An inode of the tests' own, with a fresh number and an empty node chain.
struct test_inode {
    jffs2_inode_priv f = {};
    jffs2_raw_inode ri = {};

    explicit test_inode(jffs2_fs_info* c, u32 mode = 0100644)
    {
        mutex_init(&f.sem);
        EXPECT_EQ(jffs2_do_new_inode_number(c, &f, mode, &ri), 0);
    }
};

// A data node of datalen raw bytes at file offset ofs, its header filled as the file writer
// fills it.
inline void fill_data_node(jffs2_inode_priv* f, jffs2_raw_inode* ri, const u8* data, u32 ofs, u32 datalen,
                           u32 file_size)
{
    ri->magic = j16_of(JFFS2_MAGIC_BITMASK);
    ri->nodetype = j16_of(JFFS2_NODETYPE_INODE);
    ri->totlen = j32_of(sizeof(*ri) + datalen);
    ri->hdr_crc = j32_of(jffs2_crc(ri, 8));
    ri->ino = j32_of(f->ic->ino);
    ri->version = j32_of(++f->highest_version);
    ri->file_size = j32_of(file_size);
    ri->offset = j32_of(ofs);
    ri->stored_len = j32_of(datalen);
    ri->data_len = j32_of(datalen);
    ri->compr = JFFS2_COMPR_NONE;
    ri->node_crc = j32_of(jffs2_crc(ri, sizeof(*ri) - 8));
    ri->data_crc = j32_of(jffs2_crc(data, datalen));
}

// Reserves and writes one data node; returns its record (or the error) with the reservation
// completed.
inline jffs2_full_dnode* write_data_node(jffs2_fs_info* c, test_inode* ino, const u8* data, u32 ofs, u32 datalen,
                                         u32 file_size)
{
    u32 len;
    int ret = jffs2_reserve_space(c, sizeof(jffs2_raw_inode) + datalen, &len, ALLOC_NORMAL, JFFS2_SUM_INODE_SIZE);
    if (ret)
        return ERR_PTR<jffs2_full_dnode>(ret);
    mutex_lock(&ino->f.sem);
    fill_data_node(&ino->f, &ino->ri, data, ofs, datalen, file_size);
    jffs2_full_dnode* fn = jffs2_write_dnode(c, &ino->f, &ino->ri, data, datalen, ALLOC_NORMAL);
    mutex_unlock(&ino->f.sem);
    jffs2_reservation_done(c);
    return fn;
}

inline std::vector<u8> pattern(size_t n, u32 seed)
{
    std::vector<u8> b(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245 + 12345;
        b[i] = u8(seed >> 16);
    }
    return b;
}

inline u16 be16_at(const u8* p) { return u16(p[0] << 8 | p[1]); }
inline u32 be32_at(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

} // namespace varnu::jffs2w_test
