// Reads, programs, erases and locking through the MTD device against the chip model: page
// splitting, short transfers, the SST word sequence, chip erase against sector loops, the
// reset hack's mode switches, error bits of the status and flag status registers, the ready
// time-out, and block protection by the status register.
#include "spinor_fixture.h"

#include <host_mm_fixture.h>
#include <host_vmalloc.h>

#include <varnu/vmalloc.h>

namespace varnu::test {
namespace {

struct SpiNorIo : SpiNorTest {
    // The scan gets no name, so the ID given to the model is also what picks the table row. The
    // props, where given, become the device tree node that the scan reads.
    void part(std::vector<u8> id, u64 size, const char* props = nullptr, u32 sector = 0x10000)
    {
        chip(std::move(id), size, 256, sector);
        ASSERT_EQ(scan(nullptr, props ? node(props) : nullptr), 0);
    }
};

TEST_F(SpiNorIo, WritesAreSplitAtPageBoundaries)
{
    part({0x20, 0x20, 0x14}, 1 * MiB);  // m25p80
    u8 data[10];
    for (int i = 0; i < 10; i++)
        data[i] = u8(0x10 + i);
    size_t retlen = 0;
    // Ten bytes from 250 cross the page end at 256: six fill the first page and four open the
    // next. A page program wraps inside its page, so one command for all ten would put the last
    // four at the page's start.
    ASSERT_EQ(mtd_write(mtd(), 250, 10, &retlen, data), 0);
    EXPECT_EQ(retlen, 10u);
    auto progs = ops_with(0x02);
    ASSERT_EQ(progs.size(), 2u);
    EXPECT_EQ(progs[0].addr, 250u);
    EXPECT_EQ(progs[0].data_len, 6u);
    EXPECT_EQ(progs[1].addr, 256u);
    EXPECT_EQ(progs[1].data_len, 4u);
    EXPECT_EQ(model->page_overruns, 0u);
    EXPECT_EQ(model->unlatched, 0u);
    EXPECT_EQ(memcmp(model->array + 250, data, 10), 0);
    // Each program is followed by a status poll before the next write enable.
    auto ops = opcodes();
    EXPECT_EQ(ops, (std::vector<u8>{0x06, 0x02, 0x05, 0x06, 0x02, 0x05}));
}

TEST_F(SpiNorIo, BuffersOutsideDirectlyMappedMemoryGoThroughTheBounceBuffer)
{
    // The initialiser of a static local runs once per process, so the memory set-up is not
    // repeated when this test runs again.
    static bool window = [] {
        host::mm_boot();
        (void)host::vmalloc_boot_once();
        return true;
    }();
    (void)window;
    part({0x20, 0x20, 0x14}, 1 * MiB);
    for (int i = 0; i < 10000; i++)
        model->array[i] = u8(i * 3);
    u8* buf = static_cast<u8*>(vmalloc(10000));
    ASSERT_NE(buf, nullptr);
    ASSERT_TRUE(is_vmalloc_addr(buf));
    size_t retlen = 0;
    ASSERT_EQ(mtd_read(mtd(), 0, 10000, &retlen, buf), 0);
    EXPECT_EQ(retlen, 10000u);
    EXPECT_EQ(memcmp(buf, model->array, 10000), 0);
    // Each transfer fits the bounce buffer.
    auto reads = ops_with(0x0b);
    // 10000 bytes go as 4096 + 4096 + 1808.
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0].data_len, 4096u);
    EXPECT_EQ(reads[2].data_len, 10000u - 8192);

    memset(buf, 0x5a, 300);
    // 300 bytes are more than a page, so the first and last byte checked below come from different
    // program commands.
    ASSERT_EQ(mtd_write(mtd(), 0x20000, 300, &retlen, buf), 0);
    EXPECT_EQ(model->array[0x20000], 0x5a);
    EXPECT_EQ(model->array[0x20000 + 299], 0x5a);
    vfree(buf);
}

TEST_F(SpiNorIo, ReadsLoopOverShortTransfersAndAnEmptyOneIsAnError)
{
    part({0x20, 0x20, 0x14}, 1 * MiB);
    for (int i = 0; i < 1000; i++)
        model->array[0x1000 + i] = u8(i * 7);
    model->max_transfer = 300;
    std::vector<u8> buf(1000);
    size_t retlen = 0;
    // With at most 300 bytes a transfer, 1000 bytes take 300 + 300 + 300 + 100. Each read starts
    // where the last one stopped, which puts the fourth at offset 900.
    ASSERT_EQ(mtd_read(mtd(), 0x1000, buf.size(), &retlen, buf.data()), 0);
    EXPECT_EQ(retlen, 1000u);
    EXPECT_EQ(memcmp(buf.data(), model->array + 0x1000, 1000), 0);
    auto reads = ops_with(0x0b);
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_EQ(reads[3].addr, 0x1000u + 900);

    // A controller that moves nothing: -EIO, not an endless loop.
    model->max_transfer = 0;
    model->fail_opcode = 0x0b;
    EXPECT_EQ(mtd_read(mtd(), 0, 16, &retlen, buf.data()), -EIO);
}

TEST_F(SpiNorIo, SstWritesUseBytesAtTheEdgesAndAddressLessWordsBetween)
{
    part({0xbf, 0x25, 0x8d}, 512 * 1024);  // sst25vf040b
    const u8 data[6] = {1, 2, 3, 4, 5, 6};
    size_t retlen = 0;
    // The start is odd, so 0x101 goes as a single byte and the words follow at 0x102 and 0x104.
    ASSERT_EQ(mtd_write(mtd(), 0x101, 5, &retlen, data), 0);
    EXPECT_EQ(retlen, 5u);
    // The byte program ends the write-enable latch: the word programs need it set again.
    EXPECT_EQ(opcodes(), (std::vector<u8>{0x06, 0x02, 0x05, 0x06, 0xad, 0x05, 0xad, 0x05, 0x04, 0x05}));
    auto words = ops_with(0xad);
    ASSERT_EQ(words.size(), 2u);
    // Only the first word carries an address. The chip counts on by itself until the write disable
    // (0x04) ends the sequence, so no other command that needs an address may come in between.
    EXPECT_EQ(words[0].addr_nbytes, 3);
    EXPECT_EQ(words[0].addr, 0x102u);
    EXPECT_EQ(words[1].addr_nbytes, 0);
    EXPECT_EQ(memcmp(model->array + 0x101, data, 5), 0);

    // Even start, odd length: words, then a trailing byte program of its own.
    model->nlog = 0;
    ASSERT_EQ(mtd_write(mtd(), 0x200, 3, &retlen, data), 0);
    // The word at 0x200 is closed with 0x04 and a status poll before the byte at 0x202 gets its
    // own write enable, because the chip must leave the word sequence before it takes a plain byte
    // program.
    EXPECT_EQ(opcodes(), (std::vector<u8>{0x06, 0xad, 0x05, 0x04, 0x05, 0x06, 0x02, 0x05, 0x04}));
    EXPECT_EQ(memcmp(model->array + 0x200, data, 3), 0);
    EXPECT_EQ(model->unlatched, 0u);
    // The flag must be down again when a write ends, after a failure too, as the next test checks.
    EXPECT_FALSE(nor->sst_write_second);
}

TEST_F(SpiNorIo, AFailedSstWriteReportsTheBytesWrittenBeforeIt)
{
    part({0xbf, 0x25, 0x8d}, 512 * 1024);
    const u8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    size_t retlen = 0;
    // Single bytes go out with 0x02, so failing 0xad alone lets the byte at 0x301 land before the
    // first word fails.
    model->fail_opcode = 0xad;
    EXPECT_EQ(mtd_write(mtd(), 0x301, 6, &retlen, data), -EIO);
    EXPECT_EQ(retlen, 1u);  // the odd first byte
    EXPECT_EQ(model->array[0x301], 1);
    EXPECT_FALSE(nor->sst_write_second);
}

TEST_F(SpiNorIo, WholeChipErasesUseChipEraseUnlessTheRowForbidsIt)
{
    part({0x20, 0x20, 0x14}, 1 * MiB);
    // Erased bytes read 0xff, so the array is zeroed first to make the erase visible.
    memset(model->array, 0, 1 * MiB);
    erase_info e = {0, 1 * MiB, 0};
    ASSERT_EQ(mtd_erase(mtd(), &e), 0);
    EXPECT_EQ(model->chip_erases, 1u);
    EXPECT_FALSE(saw(0xd8));
    EXPECT_EQ(model->array[1 * MiB - 1], 0xff);

    model->nlog = 0;
    memset(model->array, 0, 1 * MiB);
    // One sector less than the chip leaves 15 sectors to erase one by one. The last sector must
    // keep its zeros.
    e = {0, 1 * MiB - 0x10000, 0};
    ASSERT_EQ(mtd_erase(mtd(), &e), 0);
    // Setting nlog to 0 clears the command log but not this counter, so 1 still means the erase
    // above.
    EXPECT_EQ(model->chip_erases, 1u);
    EXPECT_EQ(ops_with(0xd8).size(), 15u);
    EXPECT_EQ(model->array[1 * MiB - 0x10000 - 1], 0xff);
    EXPECT_EQ(model->array[1 * MiB - 0x10000], 0);
    EXPECT_EQ(opcodes().back(), 0x04);

    e = {0, 0x8000, 0};  // half a sector
    EXPECT_EQ(mtd_erase(mtd(), &e), -EINVAL);

    // The flag is set directly on the scanned chip. The request that used chip erase before must
    // now take 16 sector erases.
    nor->flags |= NOR_F_NO_CHIP_ERASE;
    model->nlog = 0;
    e = {0, 1 * MiB, 0};
    ASSERT_EQ(mtd_erase(mtd(), &e), 0);
    EXPECT_EQ(model->chip_erases, 1u);
    EXPECT_EQ(ops_with(0xd8).size(), 16u);
}

TEST_F(SpiNorIo, ABrokenResetChipIsInFourByteModeOnlyForOperationsThatNeedIt)
{
    part({0xef, 0x40, 0x19}, 32 * MiB, "broken-flash-reset;");  // w25q256
    // The marks lie above 16 MiB, where three address bytes do not reach: cut to 24 bits, 19 MiB
    // would become 3 MiB, which is not marked.
    for (u64 a = 19 * MiB; a < 20 * MiB; a += 4096)
        model->array[a] = 0x5a;
    std::vector<u8> buf(20 * MiB);
    size_t retlen = 0;
    ASSERT_EQ(mtd_read(mtd(), 0, buf.size(), &retlen, buf.data()), 0);
    EXPECT_EQ(buf[19 * MiB], 0x5a);
    auto ops = opcodes();
    ASSERT_GE(ops.size(), 5u);
    EXPECT_EQ(ops.front(), 0xb7);
    // After 0xe9 leaves 4-byte mode, the extended address register is written (0xc5) between a
    // write enable and a write disable. A bank left selected there would send later 3-byte
    // addresses to the upper 16 MiB.
    EXPECT_EQ(std::vector<u8>(ops.end() - 4, ops.end()), (std::vector<u8>{0xe9, 0x06, 0xc5, 0x04}));
    EXPECT_FALSE(model->mode4);
    EXPECT_EQ(nor->addr_width, 3);
    EXPECT_EQ(model->bad_addressing, 0u);

    // An operation below 16 MiB stays in 3-byte mode.
    model->nlog = 0;
    ASSERT_EQ(mtd_read(mtd(), 0, 4096, &retlen, buf.data()), 0);
    EXPECT_FALSE(saw(0xb7));

    // A write above 16 MiB reaches the right place in 4-byte mode.
    const u8 data[3] = {7, 8, 9};
    // With three address bytes, 24 MiB would land at 8 MiB.
    ASSERT_EQ(mtd_write(mtd(), 24 * MiB, 3, &retlen, data), 0);
    EXPECT_EQ(memcmp(model->array + 24 * MiB, data, 3), 0);
    EXPECT_EQ(model->bad_addressing, 0u);
}

TEST_F(SpiNorIo, RestoreLeavesFourByteModeOnlyForABrokenReset)
{
    part({0xef, 0x40, 0x19}, 32 * MiB);
    // Without the broken-flash-reset property, the scan leaves a chip of this size in 4-byte mode
    // for good.
    ASSERT_TRUE(model->mode4);
    spi_nor_restore(nor);
    EXPECT_TRUE(model->mode4);  // a working reset: nothing to undo
    nor->flags |= NOR_F_BROKEN_RESET;
    spi_nor_restore(nor);
    EXPECT_FALSE(model->mode4);
}

TEST_F(SpiNorIo, FlagStatusErrorsFailTheOperationAndAreCleared)
{
    part({0x20, 0xba, 0x17}, 8 * MiB);  // n25q064
    nor->flags |= NOR_F_USE_FSR;
    model->fsr = 0x10;  // with the ready bit, the register reads 0x90
    EXPECT_EQ(nor_wait_ready(nor, NOR_DEFAULT_TIMEOUT), -EIO);
    EXPECT_TRUE(logged("Program operation failed."));
    EXPECT_FALSE(logged("Attempted to modify a protected sector."));
    // 0x50 clears the flag status register. The error bits stay set until then and would fail the
    // next operation as well.
    EXPECT_TRUE(saw(0x50));
    EXPECT_EQ(model->fsr, 0u);

    test_log.clear();
    model->sr = 0x1c;  // all protected
    const u8 data[2] = {0, 0};
    size_t retlen = 0;
    // Here the model raises the error bits itself, since the target is protected. The refused page
    // does not count in retlen.
    EXPECT_EQ(mtd_write(mtd(), 0x100, 2, &retlen, data), -EIO);
    EXPECT_EQ(retlen, 0u);
    EXPECT_TRUE(logged("Program operation failed."));
    EXPECT_TRUE(logged("Attempted to modify a protected sector."));

    test_log.clear();
    erase_info e = {0, 0x10000, 0};
    // The protection is still on. The same failure must now be reported as an erase, not as a
    // program.
    EXPECT_EQ(mtd_erase(mtd(), &e), -EIO);
    EXPECT_TRUE(logged("Erase operation failed."));
}

TEST_F(SpiNorIo, StatusErrorBitsFailTheOperationWhereTheRowSaysSo)
{
    part({0x01, 0x20, 0x18, 0x4d, 0x01, 0x80}, 16 * MiB);  // s25fl128s1
    // The model has to be told to report errors in its status register; on the driver's side the
    // table row decides whether those bits are looked at.
    model->clsr = true;
    model->fail_program = true;
    const u8 data[4] = {1, 2, 3, 4};
    size_t retlen = 0;
    EXPECT_EQ(mtd_write(mtd(), 0, 4, &retlen, data), -EIO);
    EXPECT_TRUE(logged("Programming Error occurred"));
    EXPECT_TRUE(saw(0x30));
    // Bits 0x20 and 0x40 are the erase and program errors. 0x30, the clear status command, must
    // have reset both.
    EXPECT_EQ(model->sr & 0x60, 0);
    ASSERT_EQ(mtd_write(mtd(), 0, 4, &retlen, data), 0);  // cleared: the next one works
    EXPECT_EQ(retlen, 4u);
}

TEST_F(SpiNorIo, AChipThatStaysBusyTimesOut)
{
    part({0x20, 0x20, 0x14}, 1 * MiB);
    model->stuck_busy = true;
    // Each status poll moves the clock by 1000 ticks, so the time-out arrives after a few polls
    // and without real waiting. The bounds of 10 to 12 polls below depend on this step and on the
    // driver's time-out.
    model->ticks_per_poll = 1000;
    const u8 data[1] = {0};
    size_t retlen = 0;
    EXPECT_EQ(mtd_write(mtd(), 0, 1, &retlen, data), -ETIMEDOUT);
    EXPECT_TRUE(logged("flash operation timed out"));
    EXPECT_EQ(retlen, 0u);
    // It polled past the deadline once, no more.
    size_t polls = ops_with(0x05).size();
    EXPECT_GE(polls, 10u);
    EXPECT_LE(polls, 12u);
}

TEST_F(SpiNorIo, APrepareHookBracketsEveryOperationWithItsKind)
{
    part({0x20, 0x20, 0x14}, 1 * MiB);
    // The hooks are plain function pointers, so their lambdas cannot capture and need static
    // variables. Those outlive the test, hence the reset before use.
    static std::vector<int> kinds;
    static int fail;
    kinds.clear();
    fail = 0;
    nor->prepare = [](spi_nor_chip*, nor_op_kind k) {
        kinds.push_back(k);
        return fail;
    };
    nor->unprepare = [](spi_nor_chip*, nor_op_kind k) { kinds.push_back(100 + k); };
    u8 buf[4] = {};
    size_t retlen = 0;
    erase_info e = {0, 0x10000, 0};
    ASSERT_EQ(mtd_read(mtd(), 0, 4, &retlen, buf), 0);
    ASSERT_EQ(mtd_write(mtd(), 0, 4, &retlen, buf), 0);
    ASSERT_EQ(mtd_erase(mtd(), &e), 0);
    // Read, write and erase are kinds 0, 1 and 2, and the unprepare hook adds 100. Each operation
    // must give one such pair in this order.
    EXPECT_EQ(kinds, (std::vector<int>{0, 100, 1, 101, 2, 102}));
    fail = -EBUSY;
    EXPECT_EQ(mtd_read(mtd(), 0, 4, &retlen, buf), -EBUSY);
    EXPECT_TRUE(logged("failed in the preparation."));
    EXPECT_EQ(kinds.back(), 0);  // no unprepare after a failed prepare
    // The lock can be taken only if the failed preparation gave it back. Otherwise the next
    // operation on the chip would hang.
    EXPECT_TRUE(mutex_trylock(&nor->lock));
    mutex_unlock(&nor->lock);
}

struct SpiNorLock : SpiNorIo {};

TEST_F(SpiNorLock, UnlockingLeavesTheRestProtectedFromTheTopOrTheBottom)
{
    // The field in bits 2 to 4 (0x1c) halves the protected area with each step down: 7 is all, 6
    // (0x18) half, 5 (0x14) a quarter. The area hangs from the top unless bit 0x20 puts it at the
    // bottom. Unlocking the upper half leaves a bottom area, which the plain w25q128 row cannot
    // express, so it is refused and the register keeps 0x1c.
    struct {
        const char* part;
        std::vector<u8> id;
        u64 ofs;
        int result;
        u8 sr;  // BP and TB bits after
    } cases[] = {
        {"w25q128, lower half", {0xef, 0x40, 0x18}, 0, 0, 0x18},
        {"w25q128, upper half", {0xef, 0x40, 0x18}, 8 * MiB, -EINVAL, 0x1c},
        {"w25q128jv, lower half", {0xef, 0x70, 0x18}, 0, 0, 0x18},
        {"w25q128jv, upper half", {0xef, 0x70, 0x18}, 8 * MiB, 0, 0x38},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part);
        part(c.id, 16 * MiB);
        model->has_tb = true;
        model->sr = 0x1c;  // all protected
        EXPECT_EQ(mtd_is_locked(mtd(), 0, 16 * MiB), 1);
        EXPECT_EQ(mtd_unlock(mtd(), c.ofs, 8 * MiB), c.result);
        EXPECT_EQ(model->sr & 0x3c, c.sr);
        if (!c.result) {
            EXPECT_EQ(mtd_is_locked(mtd(), c.ofs, 8 * MiB), 0);
            // The half that was not unlocked must still be protected.
            EXPECT_EQ(mtd_is_locked(mtd(), c.ofs ? 0 : 8 * MiB, 8 * MiB), 1);
        }
        drop_device();
        // The fixture is used for several chips in one test, so the device tree is taken down by
        // hand in each round. Clearing have_tree records that it is gone.
        if (have_tree) {
            dt_test::reset_live_tree();
            dt_test::free_trees();
            have_tree = false;
        }
        spi_nor_model_release(model.get());
    }
}

TEST_F(SpiNorLock, LockingProtectsTheChipAndRefusesWhatTheFieldCannotSay)
{
    part({0xef, 0x70, 0x18}, 16 * MiB);  // w25q128jv: top/bottom bit
    model->has_tb = true;
    ASSERT_EQ(model->sr & 0x3c, 0);
    ASSERT_EQ(mtd_lock(mtd(), 12 * MiB, 4 * MiB), 0);  // the top quarter
    // 0x14 is field value 5, a quarter, without the bottom bit, so it means the top quarter. 0x80
    // is the write-disable bit, set along with the protection.
    EXPECT_EQ(model->sr & 0xbc, 0x80 | 0x14);
    EXPECT_EQ(mtd_is_locked(mtd(), 12 * MiB, 4 * MiB), 1);
    // A range counts as locked only if all of it is: the upper 4 MiB of this one are, the lower 4
    // MiB are not.
    EXPECT_EQ(mtd_is_locked(mtd(), 8 * MiB, 8 * MiB), 0);
    const u8 data[2] = {0, 0};
    // The result is ignored on purpose, as the test is about the chip's refusal. The array and the
    // hit counter show that.
    size_t retlen = 0;
    (void)mtd_write(mtd(), 13 * MiB, 2, &retlen, data);
    EXPECT_EQ(model->array[13 * MiB], 0xff);  // the chip refused it
    EXPECT_EQ(model->protected_hits, 1u);

    // A range in the middle can be neither top nor bottom.
    EXPECT_EQ(mtd_lock(mtd(), 4 * MiB, 1 * MiB), -EINVAL);
    // Growing the top area is fine; a bottom area beside a top one is not.
    EXPECT_EQ(mtd_lock(mtd(), 8 * MiB, 8 * MiB), 0);
    EXPECT_EQ(model->sr & 0x3c, 0x18);
    EXPECT_EQ(mtd_lock(mtd(), 0, 1 * MiB), -EINVAL);
    // All of it, then all unlocked: the write-disable bit goes with the last area.
    EXPECT_EQ(mtd_lock(mtd(), 0, 16 * MiB), 0);
    EXPECT_EQ(model->sr & 0x1c, 0x1c);
    EXPECT_EQ(mtd_unlock(mtd(), 0, 16 * MiB), 0);
    EXPECT_EQ(model->sr & 0xbc, 0);
    EXPECT_EQ(sr_is_locked(nor, 0, 0), 1);  // an empty range counts as locked
}

TEST_F(SpiNorLock, StatusBitsThatDoNotStickFailTheLock)
{
    part({0xef, 0x70, 0x18}, 16 * MiB);
    // 0xe2 leaves bits 2 to 4 out, so the chip accepts the register write but does not keep the
    // 0x18 it was sent. Only reading the register back can show that, and the lock must then fail
    // rather than claim protection.
    model->sr_writable = 0xe2;  // BP bits read-only
    EXPECT_EQ(mtd_lock(mtd(), 8 * MiB, 8 * MiB), -EIO);
}

}  // namespace
}  // namespace varnu::test

namespace varnu::test {
namespace {

// A controller driver without SPI memory operations: its transfer hooks put the chip's
// commands on the bus themselves (here: straight to the model).
spi_nor_model* legacy_model;

// Builds a command with address and data on one line, for the read and write hooks. The data are
// described but not copied, so buf must stay valid until the operation has run.
spi_mem_op legacy_op(spi_nor_chip* nor, u8 opcode, u64 addr, bool read, size_t len, void* buf)
{
    spi_mem_op op{};
    op.cmd = {1, opcode};
    op.addr = {nor->addr_width, 1, addr};
    // read_dummy counts clock cycles. On a single line eight of them make one byte, so 8 becomes
    // 1.
    op.dummy = {u8(nor->read_dummy / 8), 1};
    op.data.buswidth = 1;
    op.data.dir = read ? SPI_MEM_DATA_IN : SPI_MEM_DATA_OUT;
    op.data.nbytes = unsigned(len);
    op.data.buf = buf;
    return op;
}

int legacy_read_reg(spi_nor_chip*, u8 opcode, u8* buf, size_t len)
{
    spi_mem_op op{};
    op.cmd = {1, opcode};
    op.data = {1, SPI_MEM_DATA_IN, u32(len), buf};
    return spi_nor_model_ops.exec_op(&legacy_model->mem, &op);
}

int legacy_write_reg(spi_nor_chip*, u8 opcode, const u8* buf, size_t len)
{
    spi_mem_op op{};
    op.cmd = {1, opcode};
    // A command without data, such as write enable, keeps the empty data phase from op{}. The cast
    // is needed because one buffer pointer serves both directions; for an outgoing transfer the
    // buffer is only a source.
    if (len)
        op.data = {1, SPI_MEM_DATA_OUT, u32(len), const_cast<u8*>(buf)};
    return spi_nor_model_ops.exec_op(&legacy_model->mem, &op);
}

varnu::ssize_t legacy_read(spi_nor_chip* nor, u64 from, size_t len, u8* buf)
{
    if (len > 512)
        len = 512;  // this controller moves at most 512 bytes at once
    spi_mem_op op = legacy_op(nor, nor->read_opcode, from, true, len, buf);
    int ret = spi_nor_model_ops.exec_op(&legacy_model->mem, &op);
    // The hook returns the bytes moved or a negative error. A count below len is no failure: the
    // caller asks again for the rest, so a 1500-byte read takes 512 + 512 + 476.
    return ret ? ret : varnu::ssize_t(len);
}

varnu::ssize_t legacy_write(spi_nor_chip* nor, u64 to, size_t len, const u8* buf)
{
    spi_mem_op op = legacy_op(nor, nor->program_opcode, to, false, len, const_cast<u8*>(buf));
    // legacy_op fills in the read's dummy bytes. A program has none, and sending them would shift
    // the data behind the address.
    op.dummy = {};
    int ret = spi_nor_model_ops.exec_op(&legacy_model->mem, &op);
    return ret ? ret : varnu::ssize_t(len);
}

int legacy_erase(spi_nor_chip* nor, u64 offs)
{
    spi_mem_op op{};
    // The opcode and the address width are taken from the chip object, where the scan has stored
    // its choice. An erase has no data phase.
    op.cmd = {1, nor->erase_opcode};
    op.addr = {nor->addr_width, 1, offs};
    return spi_nor_model_ops.exec_op(&legacy_model->mem, &op);
}

TEST_F(SpiNorIo, LegacyTransferHooksCarryTheScanAndTheOperations)
{
    chip({0xef, 0x70, 0x18}, 16 * MiB);  // w25q128jv
    // The hooks are given only the chip, so they find the model through this global. It must be
    // set before the scan, which already reads the ID through read_reg.
    legacy_model = model.get();
    record();
    // Without spimem the driver has to go through the hooks set below.
    nor->spimem = nullptr;
    nor->read_reg = legacy_read_reg;
    nor->write_reg = legacy_write_reg;
    nor->read = legacy_read;
    nor->write = legacy_write;
    nor->erase = legacy_erase;
    ASSERT_EQ(spi_nor_scan(nor, nullptr, NOR_CAP_ALL), 0);
    EXPECT_STREQ(nor->info->name, "w25q128jv");
    std::vector<u8> data(1500), back(1500);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = u8(i * 13);
    size_t retlen = 0;
    erase_info e = {0x20000, 0x10000, 0};
    memset(model->array + 0x20000, 0, 0x10000);
    ASSERT_EQ(mtd_erase(mtd(), &e), 0);
    EXPECT_EQ(model->array[0x2ffff], 0xff);
    // Starting 0x10 into a page, the first program holds 240 bytes, followed by four full pages
    // and a last one of 236. The write hook does no splitting itself, so page_overruns staying 0
    // shows that the caller did.
    ASSERT_EQ(mtd_write(mtd(), 0x20010, data.size(), &retlen, data.data()), 0);
    // Both transfers are 1500 bytes long, so without this reset the count left by the write could
    // pass for the read's.
    retlen = 0;
    ASSERT_EQ(mtd_read(mtd(), 0x20010, back.size(), &retlen, back.data()), 0);
    EXPECT_EQ(retlen, back.size());
    EXPECT_EQ(back, data);
    EXPECT_EQ(model->page_overruns, 0u);
    EXPECT_EQ(model->bad_addressing, 0u);
}

TEST_F(SpiNorIo, AWriteHookThatMovesNothingFailsTheWrite)
{
    chip({0xef, 0x70, 0x18}, 16 * MiB);
    legacy_model = model.get();
    record();
    nor->spimem = nullptr;
    nor->read_reg = legacy_read_reg;
    nor->write_reg = legacy_write_reg;
    nor->read = legacy_read;
    // A return of 0 is neither an error nor progress. Taken as progress it would lose data, and
    // retried without limit it would never end.
    nor->write = [](spi_nor_chip*, u64, size_t, const u8*) -> varnu::ssize_t { return 0; };
    ASSERT_EQ(spi_nor_scan(nor, nullptr, NOR_CAP_ALL), 0);
    const u8 data[4] = {1, 2, 3, 4};
    size_t retlen = 0;
    // Nothing was programmed: reporting success would lose the data unseen.
    EXPECT_EQ(mtd_write(mtd(), 0, 4, &retlen, data), -EIO);
    EXPECT_EQ(retlen, 0u);
}

TEST_F(SpiNorIo, ResumeInitialisesTheChipAgain)
{
    part({0xef, 0x40, 0x19}, 32 * MiB);  // enters 4-byte mode at the scan
    model->mode4 = false;                // as after a power cycle
    // Protection bits set at power-up would block later writes, so resume must clear them as well
    // as enter 4-byte mode again.
    model->sr = 0x1c;
    nor_resume(mtd());
    EXPECT_TRUE(model->mode4);
    EXPECT_EQ(model->sr & 0x1c, 0);
    // Clearing the protection bits starts with a read of the status register, which now fails. The
    // test looks for the failure in the log, where both the step and the resume as a whole must be
    // named.
    model->fail_opcode = 0x05;
    nor_resume(mtd());
    EXPECT_TRUE(logged("fail to clear block protection bits"));
    EXPECT_TRUE(logged("resume() failed"));
}

}  // namespace
}  // namespace varnu::test
