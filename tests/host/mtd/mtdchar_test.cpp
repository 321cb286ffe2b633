// The MTD character device: who may open which node, reads and writes cut at the device's
// end, the ioctl classes, the OOB transfer bounds, the file modes, the write request's checks
// against the device and run-time partitions.
#include "mtd_fixture.h"

#include <uapi/mtd/mtd-user.h>
#include <varnu/devnum.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/string.h>

#include <host_cred.h>

namespace varnu::test {
namespace {

// Opens a character device node for the length of a scope and calls the file operations directly.
// Minors come in pairs per device: minor 2n is the read-write node of mtd n and 2n + 1 its
// read-only node, so 3 is the read-only node of mtd1.
struct Open {
    inode ino{};
    filp file{};
    int err;
    Open(int minor, u32 mode)
    {
        ino.i_rdev = MKDEV(MTD_CHAR_MAJOR, unsigned(minor));
        file.f_mode = mode;
        err = mtd_fops.open(&ino, &file);
    }
    ~Open()
    {
        // Only a successful open is paired with a release; releasing after a failed one would
        // unbalance the device's use count.
        if (!err)
            mtd_fops.release(&ino, &file);
    }
    ssize_t read(void* buf, size_t n, s64 pos)
    {
        // Each transfer sets its own position first, and the operation advances f_pos itself, so a
        // case can check the file's position afterwards.
        file.f_pos = pos;
        return mtd_fops.read(&file, static_cast<char*>(buf), n, &file.f_pos);
    }
    ssize_t write(const void* buf, size_t n, s64 pos)
    {
        file.f_pos = pos;
        return mtd_fops.write(&file, static_cast<const char*>(buf), n, &file.f_pos);
    }
    long ioctl(unsigned cmd, const void* arg) { return mtd_fops.unlocked_ioctl(&file, cmd, (unsigned long)arg); }
    // Some commands take a plain number instead of a pointer. A null pointer argument has to be
    // cast so that the pointer overload is chosen.
    long ioctl(unsigned cmd, unsigned long arg) { return mtd_fops.unlocked_ioctl(&file, cmd, arg); }
};

// A page device with an OOB area: reads and writes go through read_oob and write_oob.
struct page_flash {
    mtd_device mtd{};
    u8 data[4 * 2048];
    u8 oob[4 * 64];
    // Returned after the buffers are filled, so a case can deliver data together with an ECC
    // error.
    int read_result;
    // The request as it arrived, copied before the done counts are updated, so a case can see what
    // the character device passed down.
    mtd_oob_ops last{};
    u64 last_at;
};

// Data and OOB are copied independently, each only when its buffer is given. OOB lies 64 bytes to
// a page, so from 0x800 with oob_offset 2 starts at oob[66]. Nothing is bounded here: the layers
// above must keep the request within the arrays.
int page_read_oob(mtd_device* mtd, u64 from, mtd_oob_ops* ops)
{
    auto* pf = static_cast<page_flash*>(mtd->driver_private);
    pf->last = *ops;
    pf->last_at = from;
    if (ops->data_buf) {
        memcpy(ops->data_buf, pf->data + from, ops->data_len);
        ops->data_done = ops->data_len;
    }
    if (ops->oob_buf) {
        memcpy(ops->oob_buf, pf->oob + (from / 2048) * 64 + ops->oob_offset, ops->oob_len);
        ops->oob_done = ops->oob_len;
    }
    return pf->read_result;
}

int page_write_oob(mtd_device* mtd, u64 to, mtd_oob_ops* ops)
{
    auto* pf = static_cast<page_flash*>(mtd->driver_private);
    pf->last = *ops;
    pf->last_at = to;
    if (ops->data_buf) {
        memcpy(pf->data + to, ops->data_buf, ops->data_len);
        ops->data_done = ops->data_len;
    }
    if (ops->oob_buf) {
        memcpy(pf->oob + (to / 2048) * 64 + ops->oob_offset, ops->oob_buf, ops->oob_len);
        ops->oob_done = ops->oob_len;
    }
    return 0;
}

int page_erase(mtd_device*, erase_info*) { return 0; }

// Registration order fixes the minors used by the cases: the NOR device comes first as mtd0
// (minors 0 and 1), the page device second as mtd1 (minors 2 and 3).
struct Chardev : MtdTest {
    ram_flash* nor;
    page_flash page;
    void SetUp() override
    {
        MtdTest::SetUp();
        nor = flash("nor", 0x20000);
        ASSERT_EQ(mtd_device_register(&nor->mtd, nullptr, 0), 0);  // mtd0
        page.mtd.name = "page";
        page.mtd.type = MTD_NANDFLASH;
        page.mtd.flags = MTD_WRITEABLE;
        page.mtd.size = sizeof(page.data);
        // The whole 8 KiB device is a single erase block of four pages.
        page.mtd.erasesize = sizeof(page.data);
        page.mtd.writesize = 2048;
        page.mtd.oobsize = 64;
        page.mtd.oobavail = 38;
        page.mtd.ecc_strength = 1;
        page.mtd.read_oob = page_read_oob;
        page.mtd.write_oob = page_write_oob;
        page.mtd.erase = page_erase;
        // The callbacks find their page_flash through this pointer, so it must be set before
        // registration makes the device reachable.
        page.mtd.driver_private = &page;
        page.mtd.index = -1;
        ASSERT_EQ(mtd_device_register(&page.mtd, nullptr, 0), 0);  // mtd1
    }
    void TearDown() override
    {
        // Both devices must go before the base TearDown, which reports every device still
        // registered as a failure and then releases the RAM flashes.
        EXPECT_EQ(mtd_device_unregister(&page.mtd), 0);
        EXPECT_EQ(mtd_device_unregister(&nor->mtd), 0);
        MtdTest::TearDown();
    }
};

TEST_F(Chardev, WhoMayOpen)
{
    // Each temporary Open is closed at the end of its statement, so no open overlaps the next and
    // the use count checked at the end must be 0.
    EXPECT_EQ(Open(1, FM_READ | FM_WRITE).err, -EACCES);  // the read-only node of mtd0
    EXPECT_EQ(Open(1, FM_READ).err, 0);
    EXPECT_EQ(Open(0, FM_READ | FM_WRITE).err, 0);
    // Minor 8 would be mtd4, which is not registered.
    EXPECT_EQ(Open(8, FM_READ).err, -ENODEV);
    nor->mtd.flags &= ~MTD_WRITEABLE;
    EXPECT_EQ(Open(0, FM_READ | FM_WRITE).err, -EACCES);
    EXPECT_EQ(nor->mtd.use_count, 0);
}

TEST_F(Chardev, ReadsAndWritesStopAtTheEnd)
{
    Open f(0, FM_READ | FM_WRITE);
    ASSERT_EQ(f.err, 0);
    memcpy(nor->mem + 0x20000 - 10, "0123456789", 10);
    char buf[100];
    EXPECT_EQ(f.read(buf, 100, 0x20000 - 10), 10);
    EXPECT_EQ(memcmp(buf, "0123456789", 10), 0);
    EXPECT_EQ(f.file.f_pos, 0x20000);
    // At the very end a read reports end of file with 0, whereas a write has no room and fails.
    EXPECT_EQ(f.read(buf, 100, 0x20000), 0);
    EXPECT_EQ(f.write("x", 1, 0x20000), -ENOSPC);
    nor->mem[0x100] = 0xff;
    EXPECT_EQ(f.write("ab", 2, 0x100), 2);
    EXPECT_EQ(memcmp(nor->mem + 0x100, "ab", 2), 0);
    nor->read_error = -EBADMSG;  // ECC trouble still hands the data out
    EXPECT_EQ(f.read(buf, 2, 0x100), 2);
    nor->read_error = -EIO;
    EXPECT_EQ(f.read(buf, 2, 0x100), -EIO);
}

TEST_F(Chardev, IoctlClassesAndUnknownNumbers)
{
    Open ro(0, FM_READ);
    ASSERT_EQ(ro.err, 0);
    mtd_range_user r = {0, 0x10000};
    // Erasing needs a file opened for writing, yet the same read-only file may still ask for the
    // device's information below.
    EXPECT_EQ(ro.ioctl(MTD_IOC_ERASE, &r), -EPERM);
    EXPECT_EQ(ro.ioctl(0x40204D7FU, &r), -ENOTTY);
    mtd_info_user info;
    ASSERT_EQ(ro.ioctl(MEMGETINFO, &info), 0);
    EXPECT_EQ(info.type, MTD_TYPE_NOR);
    EXPECT_EQ(info.size, 0x20000u);
    EXPECT_EQ(info.erasesize, 0x10000u);
    Open rw(0, FM_READ | FM_WRITE);
    // Zeroes first, so that the 0xff read back can only come from the erase.
    memset(nor->mem, 0, 0x10000);
    EXPECT_EQ(rw.ioctl(MTD_IOC_ERASE, &r), 0);
    EXPECT_EQ(nor->mem[0x1234], 0xff);
    u64 bad_at = 0;
    EXPECT_EQ(rw.ioctl(MEMGETBADBLOCK, &bad_at), 0);
    EXPECT_EQ(rw.ioctl(MTD_IOC_MARK_BAD, &bad_at), -EOPNOTSUPP);
}

TEST_F(Chardev, OobReadsAreBoundedByTheOobAfterTheOffset)
{
    Open f(3, FM_READ);
    ASSERT_EQ(f.err, 0);
    // Page 1's OOB bytes hold their own index, so the first byte returned tells which offset was
    // read.
    for (int i = 0; i < 64; i++)
        page.oob[64 + i] = u8(i);
    u8 buf[4097];
    // Start 0x802 splits into page address 0x800 and OOB offset 2, which leaves 64 - 2 = 62 bytes.
    // Lengths 4097 and 63 are therefore refused and 62 is the largest accepted.
    mtd_oob_buf req = {0x802, 4097, buf};
    EXPECT_EQ(f.ioctl(MEMREADOOB, &req), -EINVAL);
    req.length = 63;
    EXPECT_EQ(f.ioctl(MEMREADOOB, &req), -EINVAL);
    req.length = 62;
    ASSERT_EQ(f.ioctl(MEMREADOOB, &req), 0);
    EXPECT_EQ(page.last_at, 0x800u);
    EXPECT_EQ(page.last.oob_offset, 2u);
    EXPECT_EQ(req.start, 62u);  // the count comes back in the start field
    EXPECT_EQ(buf[0], 2);
    page.read_result = -EBADMSG;
    // The previous call overwrote start with its count, so it has to be set again before the
    // request is reused.
    req.start = 0x800;
    EXPECT_EQ(f.ioctl(MEMREADOOB, &req), 0);
}

TEST_F(Chardev, FileModes)
{
    Open nor_file(0, FM_READ);
    nor_file.file.f_pos = 55;
    EXPECT_EQ(nor_file.ioctl(MTDFILEMODE, MTD_FILE_MODE_RAW), -EOPNOTSUPP);
    // The refused raw mode leaves the position alone, while the unknown mode 4 below fails with
    // the position already back at 0.
    EXPECT_EQ(nor_file.file.f_pos, 55);
    EXPECT_EQ(nor_file.ioctl(MTDFILEMODE, 4UL), -EINVAL);
    EXPECT_EQ(nor_file.file.f_pos, 0);
    EXPECT_EQ(nor_file.ioctl(MTDFILEMODE, MTD_FILE_MODE_OTP_USER), -EOPNOTSUPP);

    Open raw(2, FM_READ | FM_WRITE);
    ASSERT_EQ(raw.ioctl(MTDFILEMODE, MTD_FILE_MODE_RAW), 0);
    char buf[16];
    EXPECT_EQ(raw.read(buf, 16, 0), 16);
    // The file's mode has to reach the driver with the request, not just be stored in the file.
    EXPECT_EQ(page.last.mode, u32(MTD_OPS_RAW));
}

TEST_F(Chardev, TheWriteRequestIsCheckedAgainstTheDeviceBeforeAnyAllocation)
{
    Open f(2, FM_READ | FM_WRITE);
    ASSERT_EQ(f.err, 0);
    static u8 data[2048], oob[64];
    memset(data, 0x5a, sizeof(data));
    mtd_write_req_user req = {};
    // One full page at page 1 with all 64 of its OOB bytes, the accepted case that the refused
    // rows are measured against.
    req.start = 2048;
    req.len = 2048;
    req.ooblen = 64;
    req.usr_data = (unsigned long long)(uintptr_t)data;
    req.usr_oob = (unsigned long long)(uintptr_t)oob;
    ASSERT_EQ(f.ioctl(MTD_IOC_WRITE_REQ, &req), 0);
    EXPECT_EQ(page.data[2048], 0x5a);

    struct row {
        u64 start, len, ooblen;
    } refused[] = {
        {0, u64(1) << 40, 0},          // far more data than the device holds
        {0, 0x100000001ull, 0},        // would truncate to one byte
        {6144, 4096, 0},               // past the end
        {0, 0, u64(1) << 33},          // more OOB than the device has
        {6144, 0, 65},                 // one page left: 64 OOB bytes at most
        {8192, 0, 1},                  // the start itself is past the end
    };
    // The buffer pointers stay as in the accepted request, so only the sizes and the start can
    // cause the refusal. The buffers hold just one page and its OOB, so the check must come before
    // any copying.
    for (const row& r : refused) {
        req.start = r.start;
        req.len = r.len;
        req.ooblen = r.ooblen;
        EXPECT_EQ(f.ioctl(MTD_IOC_WRITE_REQ, &req), -EINVAL) << r.start << " " << r.len << " " << r.ooblen;
    }
}

TEST_F(Chardev, EccLayoutAndStatistics)
{
    Open f(2, FM_READ);
    EXPECT_EQ(f.ioctl(MTD_IOC_ECC_LAYOUT, static_cast<void*>(nullptr)), -EOPNOTSUPP);
    // Four distinct counts show that each field is carried to its own place: corrected is the
    // first and bbt_blocks the last.
    page.mtd.ecc_counts = {3, 2, 1, 4};
    mtd_ecc_stats_user st;
    ASSERT_EQ(f.ioctl(MTD_IOC_ECC_STATS, &st), 0);
    EXPECT_EQ(st.corrected, 3u);
    EXPECT_EQ(st.bbt_blocks, 4u);
}

TEST_F(Chardev, PartitionsAtRunTimeNeedTheAdministratorAndAMaster)
{
    Open f(0, FM_READ);
    mtd_part_record_user part = {};
    part.start = 0x10000;
    part.length = 0x10000;
    strcpy(part.devname, "runtime");
    // The control block points at part instead of holding a copy, so later changes to part.number
    // take effect through the same ctl.
    mtd_part_ctl_user ctl = {MTD_PART_ADD, 0, int(sizeof(part)), &part};
    {
        // The reduced credentials last only for this block; the identical request succeeds right
        // after it.
        host::cred_scope unprivileged;
        unprivileged.unprivileged();
        EXPECT_EQ(f.ioctl(MTD_IOC_PARTITION, &ctl), -EPERM);
    }
    ASSERT_EQ(f.ioctl(MTD_IOC_PARTITION, &ctl), 0);
    mtd_device* made = by_name("runtime");
    ASSERT_NE(made, nullptr);
    {
        // A partition's own node cannot be used to add partitions; the request has to go to the
        // master. The block also closes this node before the partition is deleted.
        Open on_partition(made->index * 2, FM_READ);
        EXPECT_EQ(on_partition.ioctl(MTD_IOC_PARTITION, &ctl), -EINVAL);
    }
    ctl.op = MTD_PART_DEL;
    part.number = -1;
    EXPECT_EQ(f.ioctl(MTD_IOC_PARTITION, &ctl), -EINVAL);
    // Deletion names the partition by its device index, not by its position on the master. It must
    // succeed, or the fixture would find the partition still registered.
    part.number = made->index;
    EXPECT_EQ(f.ioctl(MTD_IOC_PARTITION, &ctl), 0);
    EXPECT_EQ(by_name("runtime"), nullptr);
}

}  // namespace
}  // namespace varnu::test
