// The write side on the NAND model (2048-byte pages, 128 KiB blocks): erasing writes the clean
// marker into the spare area and the spare-area checks see it, files written through the
// write buffer mount and read back, and a block whose erase fails is tried again once and
// then marked bad in the device.
#include "../jffs2/jffs2_fixture.h"

#include <varnu/errno.h>
#include <varnu/mtd/rawnand.h>

#include "../../../fs/jffs2/nodemgmt.h"
#include "../../kernel/mtd/models/nand_model.h"
#include "../../kernel/mtd/models/nand_model_ctrl.h"
#include "../jffs2w/medium_fixture.h"

#include <memory>

namespace varnu::jffs2_test {
namespace {

using namespace varnu::test;
using jffs2w_test::record_for;
using jffs2w_test::record_release;
using jffs2w_test::test_inode;

const nand_id_entry ids[] = {
    {"SIM 8MiB 3,3V 8-bit", {0, 0x02}, 0, 8, 0, 0, 0, 0, 0, 0, 0},
    {nullptr, {}, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};
const u8 id[8] = {0xec, 0x02, 0x00, 0x15, 0x40, 0, 0, 0};
constexpr u32 PAGE = 2048;

struct WriteNand : Jffs2Mount {
    nand_model model{};
    nand_chip chip{};
    nand_model_ctrl ctrl{};
    bool scanned = false;
    bool registered = false;
    jffs2_fs_info* c = nullptr;

    mtd_device* nand() { return nand_to_mtd(&chip); }

    void SetUp() override
    {
        Jffs2Mount::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(nand_model_init(&model, PAGE, 64, 64, 64, id));
        nand_model* targets[] = {&model};
        nand_model_ctrl_init(&ctrl, &chip, targets, 1);
        chip.ecc.mode = NAND_ECC_SOFT;
        chip.ecc.algo = NAND_ECC_HAMMING;
        nand()->name = "rootfs_data";
        ASSERT_EQ(nand_scan_with_ids(&chip, 1, ids), 0);
        scanned = true;
    }
    void TearDown() override
    {
        if (c)
            record_release(c);
        unmount();
        if (registered)
            EXPECT_EQ(mtd_device_unregister(nand()), 0);
        if (scanned)
            nand_cleanup(&chip);
        nand_model_release(&model);
        Jffs2Mount::TearDown();
    }
};

TEST_F(WriteNand, CleanMarkersLiveInTheSpareArea)
{
    c = record_for(nand(), JFFS2_CLEANMARKER_SIZE);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->cleanmarker_size, 0u);
    EXPECT_EQ(c->wbuf_page_size, PAGE);
    ASSERT_GT(c->oob_free_bytes, 0u);
    for (u32 i = 0; i < c->nr_blocks; i++) {
        jffs2_erase_block_info* jeb = &c->blocks[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(jeb->free_size, c->erase_size);
        EXPECT_EQ(jffs2_oob_has_cleanmarker(c, jeb), 0);
        // Empty but for the marker: empty when told to skip it, not empty otherwise.
        EXPECT_EQ(jffs2_oob_is_empty(c, jeb, 1), 0);
        EXPECT_EQ(jffs2_oob_is_empty(c, jeb, 0), 1);
    }
}

TEST_F(WriteNand, FilesWrittenThroughTheWriteBufferMountAndReadBack)
{
    c = record_for(nand(), JFFS2_CLEANMARKER_SIZE);
    ASSERT_NE(c, nullptr);
    auto root = std::make_unique<test_inode>(c, 040755);
    root->f.ic->flags |= INOCACHE_IS_DIR;
    auto file = std::make_unique<test_inode>(c, 0100644);
    file->f.fragtree = RB_ROOT;
    file->ri.ctime = j32_of(1000);
    std::vector<u8> data = jffs2w_test::pattern(20000, 21);
    ASSERT_EQ(jffs2_create_entry(c, &root->f, &file->f, &file->ri, "data", 4), 0);
    u32 written = 0;
    ASSERT_EQ(jffs2_write_inode_range(c, &file->f, &file->ri, data.data(), 0, 20000, &written), 0);
    // The last page is still in the buffer; releasing the record pads it out.
    EXPECT_NE(c->wbuf_used, 0u);
    jffs2_fragtree_kill(&file->f.fragtree, nullptr);
    jffs2_free_full_dnode(file->f.metadata);
    jffs2_dirent_list_free(root->f.dents);
    record_release(c);
    c = nullptr;

    ASSERT_EQ(mtd_device_register(nand(), nullptr, 0), 0);
    registered = true;
    ASSERT_EQ(mount(), 0) << klog;
    EXPECT_TRUE(view("data").data == data);
}

TEST_F(WriteNand, ABlockFailingTwiceIsMarkedBad)
{
    c = record_for(nand(), JFFS2_CLEANMARKER_SIZE);
    ASSERT_NE(c, nullptr);
    jffs2_erase_block_info* jeb = &c->blocks[5];
    {
        spin_lock_guard g(&c->erase_completion_lock);
        list_unlink(&jeb->list);
        c->nr_free_blocks--;
        c->free_size -= jeb->free_size;
        c->dirty_size += jeb->free_size;
        jeb->dirty_size = jeb->free_size;
        jeb->free_size = 0;
        list_push_back(&jeb->list, &c->erase_pending_blocks);
        c->nr_erasing_blocks++;
    }
    model.fail_erase_block = 5;
    EXPECT_EQ(jffs2_run_erases(c, -1), 0);
    // The first failure queued it again; the second marked it bad.
    EXPECT_EQ(jeb->erase_failures, 2);
    EXPECT_EQ(klog.find("marking eraseblock at"), klog.rfind("marking eraseblock at")) << klog;
    EXPECT_NE(klog.find("marking eraseblock at"), std::string::npos) << klog;
    EXPECT_TRUE(jffs2_on_list(&jeb->list, &c->bad_list));
    EXPECT_EQ(c->bad_bytes, c->erase_size);
    EXPECT_EQ(mtd_block_isbad(nand(), jeb->offset), 1);
    model.fail_erase_block = -1;
}

} // namespace
} // namespace varnu::jffs2_test
