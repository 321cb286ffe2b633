// Partitions: where descriptors place them (append, next block, retain), the ones cut or
// disabled, erases of partitions that share parent blocks, the forwarders' ECC counts,
// run-time adding and removing, and the parsers' registry runs.
#include "mtd_fixture.h"

#include <varnu/err.h>
#include <varnu/string.h>

namespace varnu::test {
namespace {

// Registers partition tables on a 1 MiB RAM flash with 64 KiB blocks and checks them from both
// sides: through the partition's own record, and through the master's memory, counters and log.
// add hands a table straight to the partition code, so no parser takes part. Tests may leave their
// partitions behind, because unregistering the master in TearDown removes them. PartialErase
// builds on the same fixture to watch the bytes around a partition while it is erased.
struct Partitions : MtdTest {
    ram_flash* master;
    void SetUp() override
    {
        MtdTest::SetUp();
        master = flash("master", 0x100000);
    }
    void TearDown() override
    {
        EXPECT_EQ(mtd_device_unregister(&master->mtd), 0);
        MtdTest::TearDown();
    }
    int add(std::vector<mtd_partition> parts)
    {
        return mtd_register_partitions(&master->mtd, parts.data(), int(parts.size()));
    }
    static u64 offset_of(const char* name) { return mtdpart_get_offset(by_name(name)); }
};

TEST_F(Partitions, AppendAndNextBlockFollowThePreviousPartition)
{
    // a ends at 0x9000, so b covers 0x9000..0xa000. c then has to round 0xa000 up to the next 64
    // KiB block, 0x10000, and ends at 0x20000, where d can start directly.
    ASSERT_EQ(add({{"a", nullptr, 0x9000, 0, 0, nullptr},
                   {"b", nullptr, 0x1000, MTDPART_OFS_APPEND, 0, nullptr},
                   {"c", nullptr, 0x10000, MTDPART_OFS_NXTBLK, 0, nullptr},
                   {"d", nullptr, 0x10000, MTDPART_OFS_NXTBLK, 0, nullptr}}),
              0);
    EXPECT_EQ(offset_of("b"), 0x9000u);
    EXPECT_EQ(offset_of("c"), 0x10000u);
    EXPECT_TRUE(logged("Moving partition 2: 0x00000000a000 -> 0x000000010000"));
    EXPECT_EQ(offset_of("d"), 0x20000u);  // already on a block: not moved
    EXPECT_FALSE(logged("Moving partition 3"));
    EXPECT_TRUE(logged("Creating 4 MTD partitions on \"master\":"));
    EXPECT_TRUE(logged("0x000000020000-0x000000030000 : \"d\""));
}

TEST_F(Partitions, RetainKeepsTheRequestedAmountFreeOrDisablesThePartition)
{
    ASSERT_EQ(add({{"head", nullptr, 0x10000, 0, 0, nullptr},
                   {"rest", nullptr, 0x20000, MTDPART_OFS_RETAIN, 0, nullptr}}),
              0);
    // head uses the first 0x10000 and 0x20000 must stay free at the end, which leaves 0xd0000 for
    // the partition.
    EXPECT_EQ(by_name("rest")->size, 0x100000u - 0x10000 - 0x20000);
    // Clears the first table, so that the lookup of "head" at the end can't find the partition
    // from this one.
    EXPECT_EQ(mtd_remove_partitions(&master->mtd), 0);
    // Not enough room: the table aborts, since a disabled partition has no erase size.
    EXPECT_EQ(add({{"head", nullptr, 0xf0000, 0, 0, nullptr},
                   {"rest", nullptr, 0x20000, MTDPART_OFS_RETAIN, 0, nullptr}}),
              -EINVAL);
    EXPECT_TRUE(logged("mtd partition \"rest\" doesn't have enough space: 0x10000 < 0x20000, disabled"));
    // head was valid by itself, but the failure of a later entry takes the partitions already made
    // with it.
    EXPECT_EQ(by_name("head"), nullptr);
}

TEST_F(Partitions, OutOfReachIsDisabledAndTooLongIsCut)
{
    // The first entry starts at 0xc0000 and can have at most 0x40000 bytes of the 1 MiB; the
    // second starts beyond the end altogether. Neither makes the call fail.
    ASSERT_EQ(add({{"long", nullptr, 0x200000, 0xc0000, 0, nullptr},
                   {"far", nullptr, 0x10000, 0x200000, 0, nullptr}}),
              0);
    EXPECT_EQ(by_name("long")->size, 0x40000u);
    EXPECT_TRUE(
        logged("mtd: partition \"long\" extends beyond the end of device \"master\" -- size truncated to 0x40000"));
    mtd_device* far = by_name("far");
    ASSERT_NE(far, nullptr);  // still registered, so that the numbers follow the table
    EXPECT_EQ(far->size, 0u);
    EXPECT_EQ(far->index, 1);
    EXPECT_TRUE(logged("mtd: partition \"far\" is out of reach -- disabled"));
}

TEST_F(Partitions, ReadOnlyMaskAndForwardedIo)
{
    // The flags in a descriptor are a mask of what to take away from the master's flags, so naming
    // MTD_WRITEABLE makes the partition read-only.
    ASSERT_EQ(add({{"ro", nullptr, 0x10000, 0, MTD_WRITEABLE, nullptr},
                   {"rw", nullptr, 0x10000, MTDPART_OFS_APPEND, 0, nullptr}}),
              0);
    mtd_device* ro = by_name("ro");
    mtd_device* rw = by_name("rw");
    size_t retlen;
    EXPECT_EQ(mtd_write(ro, 0, 4, &retlen, reinterpret_cast<const u8*>("abcd")), -EROFS);
    ASSERT_EQ(mtd_write(rw, 0x10, 4, &retlen, reinterpret_cast<const u8*>("abcd")), 0);
    // Offset 0x10 of a partition that starts at 0x10000 is 0x10010 on the master.
    EXPECT_EQ(memcmp(master->mem + 0x10010, "abcd", 4), 0);
    u8 buf[4];
    ASSERT_EQ(mtd_read(rw, 0x10, 4, &retlen, buf), 0);
    EXPECT_EQ(memcmp(buf, "abcd", 4), 0);
    erase_info ei = {0, 0x10000, 0};
    // The failing address is given in the master's offsets. The partition subtracts its own start
    // before it reports, so 0x10000 becomes 0, and the caller's request gets its address back as
    // well.
    master->erase_fail_at = 0x10000;
    EXPECT_EQ(mtd_erase(rw, &ei), -EIO);
    EXPECT_EQ(ei.failed_at, 0u);  // made relative to the partition again
    EXPECT_EQ(ei.addr, 0u);
}

TEST_F(Partitions, EccCountsOfTheParentGrowThePartitions)
{
    ASSERT_EQ(add({{"p", nullptr, 0x10000, 0x10000, 0, nullptr}}), 0);
    mtd_device* p = by_name("p");
    u8 buf[16];
    size_t retlen;
    master->read_error = -EBADMSG;
    EXPECT_EQ(mtd_read(p, 0, 16, &retlen, buf), -EBADMSG);
    EXPECT_EQ(p->ecc_counts.ecc_failures, 1u);
    master->read_error = 0;
    // The read's return value is ignored here, since it depends on the threshold; the counter is
    // what matters.
    master->read_bitflips = 2;
    (void)mtd_read(p, 0, 16, &retlen, buf);
    EXPECT_EQ(p->ecc_counts.corrected_bits, 2u);
    // Still 1: the second read adds its own two corrected bits and does not count the earlier
    // failure again.
    EXPECT_EQ(p->ecc_counts.ecc_failures, 1u);
}

// Partitions that share parent blocks: the flags they get and what an erase does to the
// neighbours' bytes.
struct PartialErase : Partitions {
    void fill(u8 v) { memset(master->mem, v, 0x100000); }
    int erase_partition(const char* name)
    {
        mtd_device* p = by_name(name);
        erase_info ei = {0, p->size, 0};
        int err = mtd_erase(p, &ei);
        // The request may be shifted and widened on its way to the parent, so these two checks
        // make sure the caller gets its own address and length back, whether or not the erase
        // worked.
        EXPECT_EQ(ei.addr, 0u);
        EXPECT_EQ(ei.len, p->size);
        return err;
    }
    // Takes offsets on the master, not in the partition, so a test can look at the neighbours too.
    bool all(u64 from, u64 len, u8 v)
    {
        for (u64 i = from; i < from + len; i++)
            if (master->mem[i] != v)
                return false;
        return true;
    }
};

TEST_F(PartialErase, ASmallPartitionAtABlockEndStaysWritableAndKeepsTheHead)
{
    // The partition covers 0xf000..0x10000: it ends on a block boundary but is smaller than a
    // block. It therefore gets its own size as erase size, together with the flag that makes its
    // erases save and restore the rest of the block.
    ASSERT_EQ(add({{"tail", nullptr, 0x1000, 0xf000, 0, nullptr}}), 0);
    mtd_device* p = by_name("tail");
    EXPECT_TRUE(p->flags & MTD_WRITEABLE);
    EXPECT_TRUE(p->flags & MTD_PARTIAL_ERASE);
    EXPECT_EQ(p->erasesize, 0x1000u);
    fill(0x5a);
    ASSERT_EQ(erase_partition("tail"), 0);
    // The parent cleared the block from 0 on, so these 0xf000 bytes survive only because they were
    // read first and written back.
    EXPECT_TRUE(all(0, 0xf000, 0x5a));
    EXPECT_TRUE(all(0xf000, 0x1000, 0xff));
    EXPECT_TRUE(all(0x10000, 0x10000, 0x5a));
    EXPECT_EQ(master->erases, 1u);
}

TEST_F(PartialErase, APartitionAtABlockStartKeepsTheTail)
{
    // The mirrored case: the start is on a block, and the 0xd000 bytes from 0x23000 to 0x30000
    // have to be restored.
    ASSERT_EQ(add({{"head", nullptr, 0x3000, 0x20000, 0, nullptr}}), 0);
    fill(0x33);
    ASSERT_EQ(erase_partition("head"), 0);
    EXPECT_TRUE(all(0x20000, 0x3000, 0xff));
    EXPECT_TRUE(all(0x23000, 0xd000, 0x33));
    EXPECT_TRUE(all(0x10000, 0x10000, 0x33));
}

TEST_F(PartialErase, BothEndsOffTheBlocksAreWidenedAndBothSidesKept)
{
    // A 4 KiB partition at 0x1000: the parent erases whole 64 KiB blocks only.
    ASSERT_EQ(add({{"mid", nullptr, 0x1000, 0x1000, 0, nullptr}}), 0);
    // The erase of 0x1000..0x2000 grows to the whole block 0..0x10000, so 0x1000 bytes before it
    // and 0xe000 after it need saving, still with a single erase.
    fill(0xa5);
    ASSERT_EQ(erase_partition("mid"), 0);
    EXPECT_TRUE(all(0, 0x1000, 0xa5));
    EXPECT_TRUE(all(0x1000, 0x1000, 0xff));
    EXPECT_TRUE(all(0x2000, 0xe000, 0xa5));
    EXPECT_EQ(master->erases, 1u);
}

TEST_F(PartialErase, ALargePartitionOffTheBlocksBecomesReadOnly)
{
    // At 0x1000..0x21000 the partition is larger than a block, so it keeps the parent's erase
    // size. Its ends don't meet the blocks, and instead of a partial erase it loses the writable
    // flag.
    ASSERT_EQ(add({{"big", nullptr, 0x20000, 0x1000, 0, nullptr}}), 0);
    mtd_device* p = by_name("big");
    EXPECT_FALSE(p->flags & MTD_WRITEABLE);
    EXPECT_EQ(p->erasesize, 0x10000u);
}

TEST_F(PartialErase, AFailedSaveLeavesFlashUntouched)
{
    ASSERT_EQ(add({{"tail", nullptr, 0x1000, 0xf000, 0, nullptr}}), 0);
    fill(0x11);
    // Makes the read of the neighbouring bytes fail. The erase must not start then, because
    // nothing could put those bytes back.
    master->read_error = -EIO;
    mtd_device* p = by_name("tail");
    erase_info ei = {0, 0x1000, 0};
    EXPECT_EQ(mtd_erase(p, &ei), -EIO);
    EXPECT_EQ(master->erases, 0u);
    EXPECT_TRUE(all(0, 0x10000, 0x11));
}

TEST_F(Partitions, RunTimePartitionsAreCheckedAndRemovedWithTheirChildren)
{
    // Positions relative to a previous partition have no meaning at run time; the caller has to
    // give a real offset.
    EXPECT_EQ(mtd_add_partition(&master->mtd, "x", MTDPART_OFS_APPEND, 0x1000), -EINVAL);
    EXPECT_EQ(mtd_add_partition(&master->mtd, "x", 0x100000, 0), -EINVAL);  // nothing left
    // A length of 0 means the rest of the parent: from 0x80000 that is another 0x80000.
    ASSERT_EQ(mtd_add_partition(&master->mtd, "outer", 0x80000, 0), 0);
    mtd_device* outer = by_name("outer");
    EXPECT_EQ(outer->size, 0x80000u);
    ASSERT_EQ(mtd_add_partition(outer, "inner", 0x10000, 0x10000), 0);
    mtd_device* inner = by_name("inner");
    // For a nested partition this returns the direct parent, not the flash at the bottom, whereas
    // the device size below is that of the whole flash.
    EXPECT_EQ(mtd_get_master(inner), outer);
    EXPECT_EQ(mtd_get_device_size(inner), 0x100000u);
    EXPECT_EQ(mtd_is_partition(inner), 1);
    EXPECT_EQ(mtd_is_partition(&master->mtd), 0);
    // Deletion looks among the direct children of the given device, so inner can't be removed
    // through the master, though deleting outer takes it along.
    EXPECT_EQ(mtd_del_partition(&master->mtd, inner->index), -EINVAL);  // not the master's own
    EXPECT_EQ(mtd_del_partition(&master->mtd, outer->index), 0);
    EXPECT_EQ(by_name("inner"), nullptr);
    EXPECT_EQ(by_name("outer"), nullptr);
}

int found_parse(mtd_device*, const mtd_partition** pparts, void* data)
{
    // Zeroed memory leaves the offset at 0 and the mask empty. The name points into the caller's
    // data, the string handed to mtd_run_partition_parsers.
    auto* parts = static_cast<mtd_partition*>(kzalloc(sizeof(mtd_partition), GFP_KERNEL));
    parts->name = static_cast<const char*>(data);
    parts->size = 0x10000;
    *pparts = parts;
    return 1;
}
int failing_parse(mtd_device*, const mtd_partition**, void*) { return -EIO; }
partition_parser found_parser = {.name = "test-found", .parse_fn = found_parse};
partition_parser failing_parser = {.name = "test-failing", .parse_fn = failing_parse};

TEST_F(Partitions, NamedParsersRunInOrderAndTheFirstFindWins)
{
    // The parsers stay registered after the test, so the static flag keeps a repeated run in one
    // process from registering them twice.
    static bool registered;
    if (!registered) {
        (void)register_mtd_parser(&found_parser);
        (void)register_mtd_parser(&failing_parser);
        registered = true;
    }
    // An unknown parser name is passed over, and with no find at all the error of the failing
    // parser is what comes back.
    const char* const none[] = {"test-missing", "test-failing", nullptr};
    EXPECT_EQ(mtd_run_partition_parsers(&master->mtd, none, nullptr), -EIO);
    // The failing parser comes first, which shows that an error does not stop the search; the
    // result is the number of partitions found.
    const char* const types[] = {"test-failing", "test-found", nullptr};
    char name[] = "parsed";
    EXPECT_EQ(mtd_run_partition_parsers(&master->mtd, types, name), 1);
    EXPECT_TRUE(logged("1 test-found partitions found on MTD device master"));
    EXPECT_NE(by_name("parsed"), nullptr);
}

}  // namespace
}  // namespace varnu::test
