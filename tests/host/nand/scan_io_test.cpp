// Scanning a chip model and using it through MTD: detection messages and geometry, the ECC
// configuration, page writes and reads with corrected and uncorrectable flips, partial reads,
// erases over bad blocks, marking, and the on-flash bad block table across a second scan.
#include "nand_fixture.h"

#include <varnu/byteorder.h>
#include <varnu/errno.h>

namespace varnu::test {
namespace {

// Runs the scan with the fixture's defaults and pins down the values that the other tests
// calculate with.
TEST_F(NandTest, TheScanIdentifiesTheChipAndSetsUpHammingEcc)
{
    make();
    ASSERT_EQ(scan(), 0);
    EXPECT_TRUE(logged("nand: device found, Manufacturer ID: 0xec, Chip ID: 0x01"));
    EXPECT_TRUE(logged("nand: Samsung SIM 8MiB 3,3V 8-bit"));
    EXPECT_TRUE(logged("nand: 8 MiB, SLC, erase size: 128 KiB, page size: 2048, OOB size: 64"));
    mtd_device* mtd = sim->mtd();
    EXPECT_EQ(mtd->size, u64(8) << 20);
    EXPECT_EQ(mtd->type, MTD_NANDFLASH);
    // 2048 / 256 gives 8 steps, and 3 Hamming bytes for each make 24.
    EXPECT_EQ(sim->chip.ecc.size, 256);
    EXPECT_EQ(sim->chip.ecc.steps, 8);
    EXPECT_EQ(sim->chip.ecc.total, 24);
    // 64 OOB bytes less 24 of ECC and 2 kept for the bad block marker.
    EXPECT_EQ(mtd->oobavail, 38u);
    EXPECT_EQ(mtd->ecc_strength, 1u);
    EXPECT_EQ(mtd->bitflip_threshold, 1u);
    // A shift of 2 divides the page into four sub-pages of 512 bytes, the smallest unit a write
    // may use.
    EXPECT_EQ(mtd->subpage_shift, 2);
    EXPECT_EQ(sim->chip.badblockpos, 0u);
    EXPECT_TRUE(sim->chip.options & NAND_OPT_SUBPAGE_READ);
    oob_region r;
    ASSERT_EQ(mtd_ooblayout_ecc(mtd, 0, &r), 0);
    // The ECC bytes fill the end of the OOB area, 40 to 63.
    EXPECT_EQ(r.offset, 40u);
    EXPECT_EQ(r.length, 24u);
}

TEST_F(NandTest, AnUnknownDeviceWithoutParameterPageIsNotFound)
{
    // 0x77 is not in sim_ids and the model was given no parameter page, so no source of geometry
    // is left. The failed scan leaves scanned false, and TearDown then skips nand_cleanup.
    const u8 id[8] = {0xec, 0x77, 0, 0x15, 0, 0, 0, 0};
    make(64, id);
    EXPECT_EQ(scan(), -ENODEV);
    EXPECT_TRUE(logged("nand: No NAND device found"));
}

TEST_F(NandTest, PagesReadBackThroughSoftwareEccWithCorrectedFlips)
{
    make();
    ASSERT_EQ(scan(), 0);
    mtd_device* mtd = sim->mtd();
    auto data = pattern(4096, 1);
    size_t retlen;
    // Offset 0x20000 is the start of block 1, and 4096 bytes fill its first two pages.
    ASSERT_EQ(mtd_write(mtd, 0x20000, 4096, &retlen, data.data()), 0);
    EXPECT_EQ(retlen, 4096u);
    std::vector<u8> back(4096);
    ASSERT_EQ(mtd_read(mtd, 0x20000, 4096, &retlen, back.data()), 0);
    EXPECT_EQ(back, data);

    // One flip in each step: corrected, and at the threshold of 1 reported as -EUCLEAN.
    sim->model.flip_seed = 5;
    sim->model.flips_per_read = 8;
    // Clears the good data of the earlier read, so the comparison below can pass only on what this
    // read delivers.
    std::fill(back.begin(), back.end(), 0);
    EXPECT_EQ(mtd_read(mtd, 0x20000, 2048, &retlen, back.data()), -EUCLEAN);
    EXPECT_EQ(std::vector<u8>(back.begin(), back.begin() + 2048), std::vector<u8>(data.begin(), data.begin() + 2048));
    // One bit in each of the page's 8 steps.
    EXPECT_EQ(mtd->ecc_counts.corrected_bits, 8u);

    // Two flips in one step cannot be corrected.
    sim->model.flips_per_read = 16;
    // 16 flips over 8 steps put two in each, and Hamming corrects one bit per step.
    EXPECT_EQ(mtd_read(mtd, 0x20000, 2048, &retlen, back.data()), -EBADMSG);
    // The length is reported in full even though the read failed: an ECC error does not cut the
    // transfer short.
    EXPECT_EQ(retlen, 2048u);
    // Failures are counted per step, not per page or per call.
    EXPECT_EQ(mtd->ecc_counts.ecc_failures, 8u);
}

TEST_F(NandTest, PartialReadsUseTheSubpagePathAndWritesMustBeSubpageAligned)
{
    make();
    ASSERT_EQ(scan(), 0);
    mtd_device* mtd = sim->mtd();
    auto data = pattern(2048, 9);
    size_t retlen;
    ASSERT_EQ(mtd_write(mtd, 0, 2048, &retlen, data.data()), 0);
    u8 part[100];
    sim->model.flip_seed = 3;
    // Bytes 100-199 lie inside step 0, bytes 0-255. ECC works on whole steps, so that one step is
    // read and corrected to serve the request.
    sim->model.flips_per_read = 1;  // a flip in step 0
    ASSERT_EQ(mtd_read(mtd, 100, 100, &retlen, part), -EUCLEAN);
    EXPECT_EQ(memcmp(part, data.data() + 100, 100), 0);
    // The start is page-aligned, but 1000 is not a multiple of the 512-byte sub-page.
    EXPECT_EQ(mtd_write(mtd, 0x800, 1000, &retlen, data.data()), -EINVAL);
    EXPECT_TRUE(logged("nand: nand_do_write_ops: attempt to write non page aligned data"));
    // Page 2, second sub-page: start and length are both multiples of 512, so less than a page is
    // accepted.
    ASSERT_EQ(mtd_write(mtd, 0x1000 + 512, 512, &retlen, data.data()), 0);  // one sub-page
}

TEST_F(NandTest, FactoryBadBlocksAreFoundAndNeverErased)
{
    make();
    // Must come before the scan, which is when factory markers are looked for.
    nand_model_mark_bad(&sim->model, 5);
    ASSERT_EQ(scan(), 0);
    EXPECT_TRUE(logged("Bad eraseblock 5 at 0x0000000a0000"));
    mtd_device* mtd = sim->mtd();
    EXPECT_EQ(mtd->ecc_counts.bad_blocks, 1u);
    EXPECT_EQ(mtd_block_isbad(mtd, 5 * 0x20000), 1);
    EXPECT_EQ(mtd_block_isbad(mtd, 4 * 0x20000), 0);
    // Covers blocks 4 and 5, so the erase meets a good block first and the bad one second.
    erase_info ei = {4 * 0x20000, 2 * 0x20000, 0};
    // Writes into the model's array directly, giving block 4 content whose disappearance proves
    // the erase.
    memset(nand_model_page(&sim->model, 4 * 64), 0, 16);
    EXPECT_EQ(mtd_erase(mtd, &ei), -EIO);
    // Page 0x140 is 320, the first page of block 5 at 64 pages a block.
    EXPECT_TRUE(logged("nand: nand_erase_nand: attempt to erase a bad block at page 0x00000140"));
    EXPECT_EQ(nand_model_page(&sim->model, 4 * 64)[0], 0xff);  // the first block was erased
    // 0x1000 is page-aligned but not a multiple of the 128 KiB block.
    erase_info misaligned = {0x1000, 0x20000, 0};
    EXPECT_EQ(mtd_erase(mtd, &misaligned), -EINVAL);
}

TEST_F(NandTest, MarkingABlockBadWritesItsMarkerOnce)
{
    make();
    ASSERT_EQ(scan(), 0);
    mtd_device* mtd = sim->mtd();
    ASSERT_EQ(mtd_block_markbad(mtd, 7 * 0x20000), 0);
    // Byte 2048 of the block's first page is OOB byte 0, where badblockpos puts the marker.
    EXPECT_EQ(nand_model_page(&sim->model, 7 * 64)[2048], 0x00);
    // The new state is known at once, without another scan.
    EXPECT_EQ(mtd_block_isbad(mtd, 7 * 0x20000), 1);
    EXPECT_EQ(mtd->ecc_counts.bad_blocks, 1u);
    EXPECT_EQ(mtd_block_markbad(mtd, 7 * 0x20000), 0);  // already bad: nothing counted
    EXPECT_EQ(mtd->ecc_counts.bad_blocks, 1u);
}

TEST_F(NandTest, TheOnFlashTableIsWrittenOnceAndReadOnTheNextScan)
{
    make();
    nand_model_mark_bad(&sim->model, 3);
    // Has to be set before the scan, which decides there whether to look for a table on the flash
    // and write one.
    sim->chip.bbt_options |= BBT_DESC_USE_FLASH;
    ASSERT_EQ(scan(), 0);
    EXPECT_TRUE(logged("Bad block table not found for chip 0"));
    // The table takes the last block, 63 at 0x7e0000, and its mirror the one below, 62 at
    // 0x7c0000.
    EXPECT_TRUE(logged("Bad block table written to 0x0000007e0000, version 0x01"));
    EXPECT_TRUE(logged("Bad block table written to 0x0000007c0000, version 0x01"));
    // Points into the model's own array, so the same pointer shows the rewritten version byte
    // further down.
    u8* main_oob = nand_model_page(&sim->model, 63 * 64) + 2048;
    // The signature occupies OOB bytes 8-11 and the version byte follows at 12.
    EXPECT_EQ(memcmp(main_oob + 8, "Bbt0", 4), 0);
    EXPECT_EQ(main_oob[12], 1);
    mtd_device* mtd = sim->mtd();
    EXPECT_EQ(mtd_block_isreserved(mtd, 63 * 0x20000), 1);
    EXPECT_EQ(mtd_block_isbad(mtd, 62 * 0x20000), 1);  // reserved counts as bad to users

    // Marking a block worn raises both versions and rewrites both copies.
    ASSERT_EQ(mtd_block_markbad(mtd, 9 * 0x20000), 0);
    EXPECT_EQ(main_oob[12], 2);

    // A second scan of the same flash reads the table instead of the markers.
    nand_cleanup(&sim->chip);
    // Keeps TearDown from cleaning up a chip that is not scanned, should a check fail before the
    // second scan succeeds.
    scanned = false;
    // A shallow copy carries the flash contents over. The old model's pointers are then cleared,
    // because its destructor releases the model and would free buffers that the new one is about
    // to own.
    nand_model saved = sim->model;
    sim->model.array = nullptr;
    sim->model.program_counts = nullptr;
    sim->model.reg = nullptr;
    sim = std::make_unique<sim_nand>();
    sim->model = saved;
    // The set-up is repeated by hand because make() would initialise a new model in place of the
    // saved one.
    nand_model* targets[] = {&sim->model};
    nand_model_ctrl_init(&sim->ctrl, &sim->chip, targets, 1);
    sim->chip.ecc.mode = NAND_ECC_SOFT;
    sim->chip.ecc.algo = NAND_ECC_HAMMING;
    sim->chip.bbt_options |= BBT_DESC_USE_FLASH;
    // Otherwise the messages of the first scan could satisfy or break the checks below.
    log.clear();
    ASSERT_EQ(scan(), 0);
    // Page 4032 is 63 * 64, the main table's block; version 2 shows that the copy rewritten by the
    // marking was read.
    EXPECT_TRUE(logged("Bad block table found at page 4032, version 0x02"));
    EXPECT_FALSE(logged("Scanning device for bad blocks"));
    // 0x60000 is block 3, the factory bad one, now learnt from the table.
    EXPECT_TRUE(logged("nand_read_bbt: bad block at 0x000000060000"));
    EXPECT_EQ(mtd_block_isbad(sim->mtd(), 9 * 0x20000), 1);
    EXPECT_EQ(mtd_block_isbad(sim->mtd(), 10 * 0x20000), 0);
}

TEST_F(NandTest, OnfiChipsAreDescribedFromAGoodCopyOrTheMajority)
{
    const u8 id[8] = {0x2c, 0x77, 0, 0, 0, 0, 0, 0};  // not in the table: the parameter page decides
    make(64, id);
    nand_model_make_onfi(&sim->model, 1);
    // The changed byte no longer agrees with the copy's CRC, so the scan moves on to the next
    // copy.
    sim->model.onfi[10] ^= 0x40;  // copy 0 damaged: copy 1 serves
    ASSERT_EQ(scan(), 0);
    EXPECT_FALSE(logged("trying bit-wise majority"));
    EXPECT_STREQ(sim->chip.model, "VARNU SIM NAND");
    EXPECT_TRUE(logged("nand: Micron VARNU SIM NAND"));
    ASSERT_NE(sim->chip.onfi_params, nullptr);
    // Versions are held as major * 10 + minor, so 20 is 2.0.
    EXPECT_EQ(sim->chip.onfi_params->version, 20);
    EXPECT_EQ(sim->chip.base.eccreq.strength, 1u);
    EXPECT_EQ(sim->chip.base.eccreq.step_size, 512u);
    EXPECT_EQ(sim->mtd()->size, u64(8) << 20);
    EXPECT_TRUE(sim->chip.supports_set_get_features);
}

TEST_F(NandTest, ThreeDamagedOnfiCopiesAreRecoveredByVote)
{
    const u8 id[8] = {0x2c, 0x77, 0, 0, 0, 0, 0, 0};
    make(64, id);
    nand_model_make_onfi(&sim->model, 1);
    // Each copy is damaged in a different byte, 20, 21 and 22. All three fail their CRC, yet each
    // damaged bit still has two intact copies to outvote it.
    sim->model.onfi[20] ^= 1;
    sim->model.onfi[256 + 21] ^= 2;
    sim->model.onfi[512 + 22] ^= 4;
    ASSERT_EQ(scan(), 0);
    EXPECT_TRUE(logged("Could not find a valid ONFI parameter page, trying bit-wise majority to recover it"));
    EXPECT_STREQ(sim->chip.model, "VARNU SIM NAND");
}

TEST_F(NandTest, AnOnfiPageWithoutAGeometryIsPassedOver)
{
    // Page size, pages per block, blocks per LUN, interleaved address bits: each unusable
    // value leaves the chip to its ID table row and extended ID.
    const struct {
        u32 offset;
        u32 value;
        u32 bytes;
    } cases[] = {{80, 0, 4}, {92, 0, 4}, {96, 0, 4}, {113, 32, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        // Gives every case a new model and chip; the framework's own TearDown then handles the
        // last one.
        TearDown();
        SetUp();
        make();
        nand_model_make_onfi(&sim->model, 1);
        // All three copies get the same value and a fresh CRC, so the page passes as intact and is
        // turned down for its geometry alone.
        for (int copy = 0; copy < 3; copy++) {
            u8* page = sim->model.onfi + 256 * copy;
            for (u32 b = 0; b < c.bytes; b++)
                page[c.offset + b] = u8(c.value >> (8 * b));
            nand_model_onfi_crc(page);
        }
        ASSERT_EQ(scan(), 0);
        EXPECT_TRUE(logged("ONFI parameter page without a usable geometry, ignored"));
        EXPECT_EQ(sim->chip.onfi_params, nullptr);
        // The default ID is in sim_ids, so the size comes from its row and the 128 KiB block from
        // the extended ID.
        EXPECT_EQ(sim->mtd()->size, u64(8) << 20);
        EXPECT_EQ(sim->mtd()->erasesize, 0x20000u);
    }
}

TEST_F(NandTest, AnExtendedOnfiPageTooShortForItsTableIsNotRead)
{
    // A 2.1 page that sends the ECC requirement to the extended page, of 0 or 16 bytes.
    for (u8 units : {0, 1}) {
        SCOPED_TRACE(units);
        TearDown();
        SetUp();
        make();
        // 0xff in place of a bit count says that the ECC requirement is to be found in the
        // extended page.
        nand_model_make_onfi(&sim->model, 0xff);
        for (int copy = 0; copy < 3; copy++) {
            u8* page = sim->model.onfi + 256 * copy;
            page[4] |= 1 << 3;  // 2.1
            page[6] |= 0x80;    // extended parameter page
            // The length is a little-endian 16-bit number in bytes 12-13, counted in units of 16
            // bytes.
            page[12] = units;
            page[13] = 0;
            nand_model_onfi_crc(page);
        }
        ASSERT_EQ(scan(), 0);
        EXPECT_TRUE(logged("Failed to detect ONFI extended param page"));
        // The requirement stays unknown, but the scan succeeds because the fixture has chosen
        // software Hamming itself.
        EXPECT_EQ(sim->chip.base.eccreq.step_size, 0u);
        ASSERT_NE(sim->chip.onfi_params, nullptr);
        EXPECT_EQ(sim->chip.onfi_params->version, 21);
    }
}

TEST_F(NandTest, JedecCodewordSizesOutsideNineTo31AreInvalid)
{
    const struct {
        u8 codeword;
        u32 step;  // 0: no ECC requirement taken
    } cases[] = {{9, 512}, {10, 1024}, {8, 0}, {32, 0}, {253, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codeword);
        TearDown();
        SetUp();
        make();
        u8* page = sim->model.jedec;
        memset(page, 0, 512);
        memcpy(page, "JESD", 4);
        page[4] = 1 << 2;  // revision 1.0
        // The field is 20 bytes padded with spaces; the scan trims them, as the model check below
        // shows.
        memcpy(page + 44, "VARNU JEDEC SIM     ", 20);
        // Page size, OOB size, pages per block and blocks per LUN repeat the geometry that make()
        // gave the model.
        put_unaligned_le32(2048, page + 80);
        put_unaligned_le16(64, page + 84);
        put_unaligned_le32(64, page + 92);
        put_unaligned_le32(64, page + 96);
        page[100] = 1;
        page[102] = 1;
        // Four correctable bits per codeword, taken over only when the codeword size is valid.
        page[211] = 4;
        page[212] = c.codeword;
        // The CRC covers bytes 0-509 and sits in the last two, so it must be calculated after
        // every field is set and before the page is copied.
        put_unaligned_le16(nand_param_crc16(0x4f4e, page, 510), page + 510);
        memcpy(page + 512, page, 512);
        memcpy(page + 1024, page, 512);
        sim->model.has_jedec = true;
        ASSERT_EQ(scan(), 0);
        EXPECT_STREQ(sim->chip.model, "VARNU JEDEC SIM");
        EXPECT_EQ(sim->chip.base.eccreq.step_size, c.step);
        // An invalid size drops the strength along with it, since one means nothing without the
        // other.
        EXPECT_EQ(sim->chip.base.eccreq.strength, c.step ? 4u : 0u);
        EXPECT_EQ(logged("Invalid codeword size"), c.step == 0);
    }
}

TEST(NandEcc, ErasedChunksWithFewFlipsReadAsErased)
{
    u8 data[512];
    memset(data, 0xff, sizeof(data));
    // 0xfe is an erased byte with one bit flipped.
    data[77] = 0xfe;
    // One flip is within the limit of 1: the call returns the number of flips and restores the
    // byte to 0xff. The null buffers have length 0 and add nothing.
    EXPECT_EQ(nand_check_erased_ecc_chunk(data, 512, nullptr, 0, nullptr, 0, 1), 1);
    EXPECT_EQ(data[77], 0xff);
    data[77] = 0xfe;
    data[300] = 0xfe;
    // The limit applies to the whole chunk, so two flips in different bytes exceed it.
    EXPECT_EQ(nand_check_erased_ecc_chunk(data, 512, nullptr, 0, nullptr, 0, 1), -EBADMSG);
    EXPECT_EQ(data[77], 0xfe);  // nothing changed
}

// ECC bytes per step for the pairs that the capabilities below list; -1 marks an unsupported pair.
int calc_bytes(int step, int strength)
{
    struct {
        int step, strength, bytes;
    } rows[] = {{512, 4, 7}, {512, 8, 13}, {1024, 24, 42}, {1024, 40, 70}};
    for (auto& r : rows)
        if (r.step == step && r.strength == strength)
            return r.bytes;
    return -1;
}

TEST(NandEcc, ChoosingMaximisesTheCorrectionsThatFit)
{
    static const int s512[] = {4, 8};
    static const int s1024[] = {24, 40};
    static const nand_ecc_step_info steps[] = {{512, s512, 2}, {1024, s1024, 2}};
    const nand_ecc_caps caps = {steps, 2, calc_bytes};
    auto chip = std::make_unique<nand_chip>();
    nand_to_mtd(chip.get())->writesize = 4096;
    nand_to_mtd(chip.get())->oobsize = 224;
    // Candidates for a 4096-byte page: 512/4 takes 56 bytes for 32 corrections, 512/8 takes 104
    // for 64, 1024/24 takes 168 for 96, and 1024/40 needs 280, more than the 200 available.
    ASSERT_EQ(nand_ecc_choose_conf(chip.get(), &caps, 200), 0);
    EXPECT_EQ(chip->ecc.size, 1024);
    EXPECT_EQ(chip->ecc.strength, 24);
    EXPECT_EQ(chip->ecc.bytes, 42);
    chip->ecc.size = 1024;
    chip->ecc.strength = 40;  // fixed, but 280 bytes do not fit
    EXPECT_EQ(nand_ecc_choose_conf(chip.get(), &caps, 200), -ENOSPC);
    // 225 is more than the 224 OOB bytes. This is checked before the fit, since 280 bytes would
    // not fit in 225 either and would give -ENOSPC.
    EXPECT_EQ(nand_ecc_choose_conf(chip.get(), &caps, 225), -EINVAL);
}

}  // namespace
}  // namespace varnu::test
