// A reference image on the NAND model: 2048-byte pages, 128 KiB erase blocks, clean markers
// kept in the spare area (the image has none in band), read through the write buffer's page
// reads; and the start-up banner with the registered type.
#include "jffs2_fixture.h"

#include <varnu/errno.h>
#include <varnu/mtd/rawnand.h>

#include "../../kernel/mtd/models/nand_model.h"
#include "../../kernel/mtd/models/nand_model_ctrl.h"

namespace varnu::jffs2_test {
namespace {

using namespace varnu::test;

// The entry with a null name ends the table.
const nand_id_entry ids[] = {
    {"SIM 8MiB 3,3V 8-bit", {0, 0x02}, 0, 8, 0, 0, 0, 0, 0, 0, 0},
    {nullptr, {}, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};
const u8 id[8] = {0xec, 0x02, 0x00, 0x15, 0x40, 0, 0, 0};
constexpr u32 PAGE = 2048;
constexpr u32 BLOCK = 0x20000;

// The two flags record how far setting up got, so that TearDown undoes only the steps that
// succeeded.
struct Jffs2Nand : Jffs2Mount {
    nand_model model{};
    nand_chip chip{};
    nand_model_ctrl ctrl{};
    bool scanned = false;
    bool registered = false;

    mtd_device* nand() { return nand_to_mtd(&chip); }

    void SetUp() override
    {
        Jffs2Mount::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so the failure has
        // to be looked for here.
        if (HasFatalFailure())
            return;
        // 64 pages of 2048 bytes make one BLOCK (0x20000), and 64 such blocks make the 8 MiB that
        // the table entry names.
        ASSERT_TRUE(nand_model_init(&model, PAGE, 64, 64, 64, id));
        nand_model* targets[] = {&model};
        nand_model_ctrl_init(&ctrl, &chip, targets, 1);
        // The scan takes the chip as configured, so the ECC choice and the name are set before it.
        chip.ecc.mode = NAND_ECC_SOFT;
        chip.ecc.algo = NAND_ECC_HAMMING;
        nand()->name = "rootfs_data";
        ASSERT_EQ(nand_scan_with_ids(&chip, 1, ids), 0);
        scanned = true;
    }
    void TearDown() override
    {
        // Taken down from the top: the mount uses the registered device, which uses the chip,
        // which uses the model.
        unmount();
        if (registered)
            EXPECT_EQ(mtd_device_unregister(nand()), 0);
        if (scanned)
            nand_cleanup(&chip);
        nand_model_release(&model);
        Jffs2Mount::TearDown();
    }

    // Programs the image page by page, leaving erased pages alone, and registers the chip.
    void program(const std::vector<u8>& image)
    {
        std::vector<u8> page(PAGE);
        for (size_t at = 0; at < image.size(); at += PAGE) {
            std::fill(page.begin(), page.end(), 0xff);
            // A short last page keeps its 0xff filling: of a 5000-byte image, the step at 4096
            // copies 904 bytes and leaves 1144 erased.
            std::copy(image.begin() + long(at), image.begin() + long(std::min(image.size(), at + PAGE)), page.begin());
            if (std::all_of(page.begin(), page.end(), [](u8 b) { return b == 0xff; }))
                continue;
            size_t retlen;
            ASSERT_EQ(mtd_write(nand(), at, PAGE, &retlen, page.data()), 0) << at;
        }
        ASSERT_EQ(mtd_device_register(nand(), nullptr, 0), 0);
        registered = true;
    }

    void read_back(bool summary)
    {
        work_dir dir;
        make_tree(dir.src());
        image_opts o;
        o.erase = BLOCK;
        o.cleanmarkers = false;
        o.summary = summary;
        o.pagesize = PAGE;
        program(make_image(dir, o));
        // As in SetUp, an assertion that fails in program() ends only that call; without this
        // check the mount would go ahead on a half-written chip.
        if (HasFatalFailure())
            return;
        ASSERT_EQ(mount(), 0) << klog;
        jffs2_fs_info* c = info();
        EXPECT_EQ(c->wbuf_page_size, PAGE);
        EXPECT_EQ(c->cleanmarker_size, 0u) << "the marker lives in the spare area";
        expect_same_tree(dir.src());
        expect_devices();
    }
};

TEST_F(Jffs2Nand, AReferenceImageReadsBackThroughTheWriteBuffer) { read_back(false); }

// A summary lets the scan take a block's nodes from it, so this run covers another path through
// the mount than the one above.
TEST_F(Jffs2Nand, AReferenceImageWithSummariesReadsBack) { read_back(true); }

TEST_F(Jffs2Nand, TheStartUpBannerAndTheType)
{
    EXPECT_NE(start_log().find("jffs2: version 2.2 (NAND) (SUMMARY) (LZMA) (RTIME) (CMODE_PRIORITY)\n"),
              std::string::npos)
        << start_log();
    fs_type* t = get_fs_type("jffs2");
    ASSERT_EQ(t, &jffs2_fs_type);
    // Gives back the reference that get_fs_type took.
    put_fs_type_ref(t);
}

}  // namespace
}  // namespace varnu::jffs2_test
