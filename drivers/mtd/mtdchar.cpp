// The MTD character devices: /dev/mtdN (minor 2N) and /dev/mtdNro (minor 2N+1). Reads and
// writes of the flash (or of its OTP areas, or raw without ECC) through a bounce buffer, and
// the ioctls for geometry, erase, locking, bad blocks, OOB data, ECC facts and run-time
// partitions.
//
// mtdchar_lock serialises every open and every ioctl of all MTD character files; reads and
// writes rely on the drivers.
#include <varnu/mtd/mtd.h>

#include <uapi/mtd/mtd-user.h>
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/kernel.h>
#include <varnu/lock_guard.h>
#include <varnu/mtd/partitions.h>
#include <varnu/read_write.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

#include "mtdcore.h"

namespace varnu {

namespace {

// These layouts are shared with user space, so the build stops if a field or its padding changes a
// size. For example, mtd_ecc_layout_user holds 64 positions, 8 offset and length pairs and two
// totals: with four-byte fields that is 256 + 64 + 8 = 328.
static_assert(sizeof(mtd_info_user) == 32);
static_assert(sizeof(mtd_oob_buf64_user) == 24);
static_assert(sizeof(mtd_oob_select_user) == 200);
static_assert(sizeof(mtd_ecc_layout_user) == 328);
static_assert(sizeof(mtd_write_req_user) == 48);
static_assert(sizeof(mtd_part_record_user) == 152);

// Open holds this across the device lookup and the checks on it, and mtdchar_ioctl holds it for
// the whole command, user copies included. Code reached from ioctl_locked must therefore not take
// it again.
DEFINE_MUTEX(mtdchar_lock);

// State of one open file, kept in private_data. The mtd pointer carries the reference taken by
// mtdchar_open and dropped by mtdchar_close. The mode belongs to the open file, not to the device,
// so two opens of one device can be in different modes.
struct mtdchar_file {
    mtd_device* mtd;
    u32 mode;  // MTD_FILE_MODE_*
};

// Upper bound for a length chosen by user space in the OOB ioctls, because that length goes
// straight into kmalloc.
constexpr size_t OOB_XFER_MAX = 4096;

// Ioctls that need the file open for writing.
bool needs_write(unsigned cmd)
{
    // A command listed here is refused with -EPERM on a file opened read-only. Partition changes
    // are not in the list; partition_ioctl checks CAP_SYS_ADMIN for them instead.
    switch (cmd) {
    case MTD_IOC_ERASE:
    case MTD_IOC_ERASE64:
    case MEMWRITEOOB:
    case MTD_IOC_WRITE_OOB64:
    case MTD_IOC_LOCK:
    case MTD_IOC_UNLOCK:
    case MTD_IOC_MARK_BAD:
    case MTD_IOC_OTP_LOCK:
    case MTD_IOC_WRITE_REQ:
        return true;
    default:
        return false;
    }
}

// Decides between -ENOTTY and further handling. The commands that need write access are named only
// in needs_write, which the default case asks. A new command must go into one of the two lists as
// well as into ioctl_locked, otherwise mtdchar_ioctl turns it away before it gets there.
bool known_cmd(unsigned cmd)
{
    switch (cmd) {
    case MEMGETINFO:
    case MTD_IOC_IS_LOCKED:
    case MTD_IOC_REGION_COUNT:
    case MTD_IOC_REGION_INFO:
    case MTD_IOC_OOB_SELECT:
    case MEMGETBADBLOCK:
    case MTD_IOC_OTP_SELECT:
    case MTD_IOC_OTP_COUNT:
    case MTD_IOC_OTP_INFO:
    case MTD_IOC_ECC_LAYOUT:
    case MTD_IOC_ECC_STATS:
    case MTDFILEMODE:
    case MEMREADOOB:
    case MTD_IOC_READ_OOB64:
    case MTD_IOC_PARTITION:
    case MTD_IOC_REREAD_PARTS:
        return true;
    default:
        return needs_write(cmd);
    }
}

int mtdchar_open(inode* ino, filp* file)
{
    // Two minors share one device: minors 4 and 5 both give device 2. The low bit marks the
    // read-only node, which refuses a writing open before any device is looked up.
    int devnum = int(iminor(ino) >> 1);
    if ((file->f_mode & FM_WRITE) && (iminor(ino) & 1))
        return -EACCES;
    mutex_guard m(&mtdchar_lock);
    mtd_device* mtd = get_mtd_device(nullptr, devnum);
    if (IS_ERR(mtd))
        return int(PTR_ERR(mtd));
    // From here on the reference from get_mtd_device is held, so each failing return has to put it
    // back first.
    if (mtd->type == MTD_ABSENT) {
        put_mtd_device(mtd);
        return -ENODEV;
    }
    if ((file->f_mode & FM_WRITE) && !(mtd->flags & MTD_WRITEABLE)) {
        put_mtd_device(mtd);
        return -EACCES;
    }
    // Zeroed memory means the file starts with mode 0, and private_data is set only once nothing
    // can fail any more.
    auto* mfi = static_cast<mtdchar_file*>(kzalloc(sizeof(mtdchar_file), GFP_KERNEL));
    if (!mfi) {
        put_mtd_device(mtd);
        return -ENOMEM;
    }
    mfi->mtd = mtd;
    file->private_data = mfi;
    return 0;
}

int mtdchar_close(inode*, filp* file)
{
    auto* mfi = static_cast<mtdchar_file*>(file->private_data);
    mtd_device* mtd = mfi->mtd;
    // A file that could write flushes the device on its last close. This has to come before
    // put_mtd_device, since the device may only be used while the reference is held.
    if ((file->f_mode & FM_WRITE) && mtd->sync)
        mtd->sync(mtd);
    put_mtd_device(mtd);
    file->private_data = nullptr;
    kfree(mfi);
    return 0;
}

s64 mtdchar_lseek(filp* file, s64 offset, int whence)
{
    auto* mfi = static_cast<mtdchar_file*>(file->private_data);
    return fixed_size_llseek(file, offset, whence, s64(mfi->mtd->size));
}

ssize_t mtdchar_read(filp* file, char __user* buf, size_t count, s64* ppos)
{
    auto* mfi = static_cast<mtdchar_file*>(file->private_data);
    mtd_device* mtd = mfi->mtd;
    // A position at or past the end reads as end of file. A range that crosses the end is clipped:
    // with 100 bytes left, a request for 4096 becomes 100.
    if (u64(*ppos) >= mtd->size)
        return 0;
    if (u64(*ppos) + count > mtd->size)
        count = size_t(mtd->size - u64(*ppos));
    if (!count)
        return 0;
    // The allocator gets the wanted size and may lower it, so `size` afterwards is the real
    // capacity of the buffer. The loop below moves at most that much per round.
    size_t size = count;
    u8* kbuf = static_cast<u8*>(mtd_kmalloc_up_to(mtd, &size));
    if (!kbuf)
        return -ENOMEM;
    ssize_t total = 0;
    while (count) {
        size_t len = min(count, size);
        size_t retlen = 0;
        int ret;
        switch (mfi->mode) {
        case MTD_FILE_MODE_OTP_FACTORY:
            ret = mtd_read_fact_prot_reg(mtd, u64(*ppos), len, &retlen, kbuf);
            break;
        case MTD_FILE_MODE_OTP_USER:
            ret = mtd_read_user_prot_reg(mtd, u64(*ppos), len, &retlen, kbuf);
            break;
        // Raw access goes through the OOB call with no OOB buffer set. That call reports its
        // progress in data_done, which is copied to retlen so that the code after the switch works
        // alike for all modes.
        case MTD_FILE_MODE_RAW: {
            mtd_oob_ops ops = {};
            ops.mode = MTD_OPS_RAW;
            ops.data_buf = kbuf;
            ops.data_len = u32(len);
            ret = mtd_read_oob(mtd, u64(*ppos), &ops);
            retlen = ops.data_done;
            break;
        }
        default:
            ret = mtd_read(mtd, u64(*ppos), len, &retlen, kbuf);
        }
        // ECC trouble is not user space's: the data read is handed out.
        if (ret && !mtd_is_bitflip_or_eccerr(ret)) {
            kfree(kbuf);
            return ret;
        }
        *ppos += s64(retlen);
        if (user_copy_out(buf, kbuf, retlen)) {
            kfree(kbuf);
            return -EFAULT;
        }
        total += ssize_t(retlen);
        count -= retlen;
        buf += retlen;
        // A successful read of nothing ends the loop. Without this, count would never shrink, for
        // instance when an OTP area is shorter than the device size that count was clipped to.
        if (!retlen)
            break;
    }
    kfree(kbuf);
    return total;
}

ssize_t mtdchar_write(filp* file, const char __user* buf, size_t count, s64* ppos)
{
    auto* mfi = static_cast<mtdchar_file*>(file->private_data);
    mtd_device* mtd = mfi->mtd;
    // Unlike a read, a write starting at or past the end is an error. One that merely crosses the
    // end is shortened, and the caller sees the smaller count.
    if (u64(*ppos) >= mtd->size)
        return -ENOSPC;
    if (u64(*ppos) + count > mtd->size)
        count = size_t(mtd->size - u64(*ppos));
    if (!count)
        return 0;
    size_t size = count;
    u8* kbuf = static_cast<u8*>(mtd_kmalloc_up_to(mtd, &size));
    if (!kbuf)
        return -ENOMEM;
    ssize_t total = 0;
    while (count) {
        size_t len = min(count, size);
        if (user_copy_in(kbuf, buf, len)) {
            kfree(kbuf);
            return -EFAULT;
        }
        size_t retlen = 0;
        int ret;
        switch (mfi->mode) {
        // The factory area can be selected for reading, but a write in that mode fails here
        // without reaching the driver.
        case MTD_FILE_MODE_OTP_FACTORY:
            ret = -EROFS;
            break;
        case MTD_FILE_MODE_OTP_USER:
            ret = mtd_write_user_prot_reg(mtd, u64(*ppos), len, &retlen, kbuf);
            break;
        case MTD_FILE_MODE_RAW: {
            mtd_oob_ops ops = {};
            ops.mode = MTD_OPS_RAW;
            ops.data_buf = kbuf;
            ops.data_len = u32(len);
            ret = mtd_write_oob(mtd, u64(*ppos), &ops);
            retlen = ops.data_done;
            break;
        }
        default:
            ret = mtd_write(mtd, u64(*ppos), len, &retlen, kbuf);
        }
        // A full OTP area ends the write with what was written before it.
        if (ret == -ENOSPC && total)
            break;
        if (ret) {
            kfree(kbuf);
            return ret;
        }
        *ppos += s64(retlen);
        total += ssize_t(retlen);
        count -= retlen;
        buf += retlen;
    }
    kfree(kbuf);
    return total;
}

// Switches the mode only after finding out whether the device has the area. The probe is a read of
// zero bytes with no buffer, and only -EOPNOTSUPP counts as "not there"; other results still
// select the area. On failure mfi->mode is left as it was, so callers set the normal mode
// beforehand.
int mtdchar_select_otp(mtdchar_file* mfi, int mode)
{
    mtd_device* mtd = mfi->mtd;
    size_t retlen;
    switch (mode) {
    case MTD_FILE_MODE_OTP_FACTORY:
        if (mtd_read_fact_prot_reg(mtd, u64(-1), 0, &retlen, nullptr) == -EOPNOTSUPP)
            return -EOPNOTSUPP;
        mfi->mode = MTD_FILE_MODE_OTP_FACTORY;
        return 0;
    case MTD_FILE_MODE_OTP_USER:
        if (mtd_read_user_prot_reg(mtd, u64(-1), 0, &retlen, nullptr) == -EOPNOTSUPP)
            return -EOPNOTSUPP;
        mfi->mode = MTD_FILE_MODE_OTP_USER;
        return 0;
    case MTD_FILE_MODE_NORMAL:
        mfi->mode = MTD_FILE_MODE_NORMAL;
        return 0;
    default:
        return -EINVAL;
    }
}

// The OOB offset inside the unit of `start`, checked against the OOB size.
int oob_xfer_setup(mtd_device* mtd, u64 start, u32 length, mtd_oob_ops* ops)
{
    if (length > OOB_XFER_MAX)
        return -EINVAL;
    ops->oob_len = length;
    // The mask works because writesize is a power of two. With a writesize of 2048 and an oobsize
    // of 64, a start of 2056 gives offset 8, and at most 56 bytes may follow. A start on a unit
    // boundary gives offset 0 and skips the second check, so such a length is bounded here by
    // OOB_XFER_MAX alone.
    ops->oob_offset = u32(start & (mtd->writesize - 1));
    if (ops->oob_offset && length > mtd->oobsize - ops->oob_offset)
        return -EINVAL;
    return 0;
}

// Copies the user's bytes in, writes them to the unit containing `start`, and stores the number of
// bytes done through retp. The count is stored even when the write fails, so user space can see
// how far it got.
int mtdchar_oob_write(mtdchar_file* mfi, u64 start, u32 length, const u8 __user* ptr, u32 __user* retp)
{
    mtd_device* mtd = mfi->mtd;
    mtd_oob_ops ops = {};
    int ret = oob_xfer_setup(mtd, start, length, &ops);
    if (ret)
        return ret;
    if (!mtd->write_oob)
        return -EOPNOTSUPP;
    ops.mode = mfi->mode == MTD_FILE_MODE_RAW ? MTD_OPS_RAW : MTD_OPS_PLACE_OOB;
    // A length of zero still allocates one byte, so that oob_buf is a real buffer in that case
    // too.
    ops.oob_buf = static_cast<u8*>(kmalloc(length ? length : 1, GFP_KERNEL));
    if (!ops.oob_buf)
        return -ENOMEM;
    if (user_copy_in(ops.oob_buf, ptr, length)) {
        kfree(ops.oob_buf);
        return -EFAULT;
    }
    // The offset inside the unit already sits in ops.oob_offset, so the address is rounded down to
    // the unit: 2056 becomes 2048. The widening to u64 must come before the complement, because a
    // 32-bit complement would clear the upper half of `start`.
    start &= ~u64(mtd->writesize - 1);
    ret = mtd_write_oob(mtd, start, &ops);
    if (put_user(ops.oob_done, retp))
        ret = -EFAULT;
    kfree(ops.oob_buf);
    return ret;
}

int mtdchar_oob_read(mtdchar_file* mfi, u64 start, u32 length, u8 __user* ptr, u32 __user* retp)
{
    mtd_device* mtd = mfi->mtd;
    mtd_oob_ops ops = {};
    int ret = oob_xfer_setup(mtd, start, length, &ops);
    if (ret)
        return ret;
    ops.mode = mfi->mode == MTD_FILE_MODE_RAW ? MTD_OPS_RAW : MTD_OPS_PLACE_OOB;
    ops.oob_buf = static_cast<u8*>(kmalloc(length ? length : 1, GFP_KERNEL));
    if (!ops.oob_buf)
        return -ENOMEM;
    start &= ~u64(mtd->writesize - 1);
    ret = mtd_read_oob(mtd, start, &ops);
    // The count goes out first, then exactly that many bytes. The buffer comes from kmalloc and is
    // not cleared, so copying `length` bytes after a short read would hand old kernel memory to
    // user space.
    if (put_user(ops.oob_done, retp))
        ret = -EFAULT;
    else if (ops.oob_done && user_copy_out(ptr, ops.oob_buf, ops.oob_done))
        ret = -EFAULT;
    kfree(ops.oob_buf);
    // The OOB bytes are handed out whatever the ECC said.
    if (mtd_is_bitflip_or_eccerr(ret))
        return 0;
    return ret;
}

// Fills the older, smaller layout record, which has room for 32 ECC positions and 8 free regions.
// Clearing it first matters because the caller copies the whole record to user space from its
// stack.
int build_oob_select(mtd_device* mtd, mtd_oob_select_user* to)
{
    if (!mtd)
        return -EINVAL;
    *to = {};
    oob_region region;
    u32 eccpos = 0;
    for (int section = 0;; section++) {
        int err = mtd_ooblayout_ecc(mtd, section, &region);
        if (err == -ERANGE)
            break;
        if (err)
            return err;
        // Checked before the section is stored, so the array cannot overrun. Four sections of 8
        // bytes fill it exactly; one more byte makes the call fail, since a cut list of ECC
        // positions would be misleading here.
        if (eccpos + region.length > 32)
            return -EINVAL;
        for (u32 i = 0; i < region.length; i++)
            to->ecc_positions[eccpos++] = region.offset + i;
        to->ecc_bytes += region.length;
    }
    // Free regions beyond the eighth are left out without an error, unlike surplus ECC positions.
    for (int section = 0; section < 8; section++) {
        int err = mtd_ooblayout_free(mtd, section, &region);
        if (err == -ERANGE)
            break;
        if (err)
            return err;
        to->free_regions[section][0] = region.offset;
        to->free_regions[section][1] = region.length;
    }
    to->use_ecc = 2;
    return 0;
}

// Unlike build_oob_select, this one shortens what does not fit and cannot fail: an error from the
// layout simply ends the walk. With three ECC sections of 24 bytes it stores 24 + 24 + 16
// positions, and ecc_bytes ends at 64, always matching the number of positions stored.
void build_ecc_layout(mtd_device* mtd, mtd_ecc_layout_user* to)
{
    *to = {};
    oob_region region;
    u32 eccpos = 0;
    for (int section = 0; eccpos < 64; section++) {
        if (mtd_ooblayout_ecc(mtd, section, &region))
            break;
        for (u32 i = 0; i < region.length && eccpos < 64; i++) {
            to->ecc_positions[eccpos++] = region.offset + i;
            to->ecc_bytes++;
        }
    }
    for (int section = 0; section < 8; section++) {
        if (mtd_ooblayout_free(mtd, section, &region))
            break;
        to->free_regions[section].offset = region.offset;
        to->free_regions[section].length = region.length;
        to->free_bytes += region.length;
    }
}

int write_req(mtd_device* mtd, mtd_write_req_user __user* argp)
{
    mtd_write_req_user req;
    if (user_copy_in(&req, argp, sizeof(req)))
        return -EFAULT;
    if (!mtd->write_oob)
        return -EOPNOTSUPP;
    // The lengths come from user space: no buffer larger than the device can take.
    if (req.start >= mtd->size || req.len > mtd->size - req.start)
        return -EINVAL;
    // Counts the write units from the one holding `start` to the end of the device, each with
    // oobsize bytes of OOB. With 2048-byte units, 64 OOB bytes each and a start 4096 bytes before
    // the end, 2 units remain and ooblen may be at most 128.
    u64 units = mtd_div_by_ws(mtd->size, mtd) - mtd_div_by_ws(req.start, mtd);
    if (req.ooblen > units * mtd->oobsize)
        return -EINVAL;
    mtd_oob_ops ops = {};
    ops.mode = req.mode;
    ops.data_len = u32(req.len);
    ops.oob_len = u32(req.ooblen);
    // A zero user pointer means that part is absent, and its buffer stays null from the clearing
    // of ops. The kfree calls below are made without a test and rely on kfree accepting null.
    if (req.usr_data) {
        ops.data_buf = static_cast<u8*>(kmalloc(ops.data_len ? ops.data_len : 1, GFP_KERNEL));
        if (!ops.data_buf)
            return -ENOMEM;
        if (user_copy_in(ops.data_buf, reinterpret_cast<const void __user*>(uintptr_t(req.usr_data)),
                         ops.data_len)) {
            kfree(ops.data_buf);
            return -EFAULT;
        }
    }
    if (req.usr_oob) {
        ops.oob_buf = static_cast<u8*>(kmalloc(ops.oob_len ? ops.oob_len : 1, GFP_KERNEL));
        if (!ops.oob_buf) {
            kfree(ops.data_buf);
            return -ENOMEM;
        }
        if (user_copy_in(ops.oob_buf, reinterpret_cast<const void __user*>(uintptr_t(req.usr_oob)), ops.oob_len)) {
            kfree(ops.data_buf);
            kfree(ops.oob_buf);
            return -EFAULT;
        }
    }
    int ret = mtd_write_oob(mtd, req.start, &ops);
    kfree(ops.data_buf);
    kfree(ops.oob_buf);
    return ret;
}

int partition_ioctl(mtd_device* mtd, mtd_part_ctl_user __user* argp)
{
    mtd_part_ctl_user a;
    if (user_copy_in(&a, argp, sizeof(a)))
        return -EFAULT;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    mtd_part_record_user p;
    if (user_copy_in(&p, a.data, sizeof(p)))
        return -EFAULT;
    switch (a.op) {
    case MTD_PART_ADD:
        if (mtd_is_partition(mtd))
            return -EINVAL;
        // The name comes from user space and may fill the whole array, so it is terminated before
        // being used as a string.
        p.devname[sizeof(p.devname) - 1] = '\0';
        return mtd_add_partition(mtd, p.devname, u64(p.start), u64(p.length));
    case MTD_PART_DEL:
        if (p.number < 0)
            return -EINVAL;
        return mtd_del_partition(mtd, p.number);
    default:
        return -EINVAL;
    }
}

// Serves both the count and the list, from one driver query into a 4096-byte buffer, so at most
// that much is reported. The mode picks the area, and a file in any other mode gets -EINVAL. Only
// the retlen bytes the driver filled are copied out.
int otp_info(mtdchar_file* mfi, void __user* argp, bool count_only)
{
    mtd_device* mtd = mfi->mtd;
    auto* buf = static_cast<otp_region_info*>(kmalloc(4096, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    size_t retlen = 0;
    int ret;
    if (mfi->mode == MTD_FILE_MODE_OTP_FACTORY)
        ret = mtd_get_fact_prot_info(mtd, 4096, &retlen, buf);
    else if (mfi->mode == MTD_FILE_MODE_OTP_USER)
        ret = mtd_get_user_prot_info(mtd, 4096, &retlen, buf);
    else
        ret = -EINVAL;
    if (!ret) {
        if (count_only) {
            u32 n = u32(retlen / sizeof(otp_region_info));
            ret = user_copy_out(argp, &n, sizeof(n)) ? -EFAULT : 0;
        } else {
            ret = user_copy_out(argp, buf, retlen) ? -EFAULT : 0;
        }
    }
    kfree(buf);
    return ret;
}

// Runs one command with mtdchar_lock held and the write permission already checked by
// mtdchar_ioctl. `argp` and `arg` are the same value: most commands treat it as a user pointer,
// while MTDFILEMODE takes the mode number from `arg` itself.
long ioctl_locked(filp* file, unsigned cmd, void __user* argp, unsigned long arg)
{
    auto* mfi = static_cast<mtdchar_file*>(file->private_data);
    mtd_device* mtd = mfi->mtd;
    switch (cmd) {
    case MEMGETINFO: {
        mtd_info_user info = {};
        info.type = mtd->type;
        info.flags = mtd->flags;
        // The field has 32 bits, so larger sizes are cut: a device of 5 GiB is reported as 1 GiB.
        info.size = u32(mtd->size);
        info.erasesize = mtd->erasesize;
        info.writesize = mtd->writesize;
        info.oobsize = mtd->oobsize;
        return user_copy_out(argp, &info, sizeof(info)) ? -EFAULT : 0;
    }
    case MTD_IOC_ERASE:
    case MTD_IOC_ERASE64: {
        auto* erase = static_cast<erase_info*>(kzalloc(sizeof(erase_info), GFP_KERNEL));
        if (!erase)
            return -ENOMEM;
        if (cmd == MTD_IOC_ERASE64) {
            mtd_range64_user r;
            if (user_copy_in(&r, argp, sizeof(r))) {
                kfree(erase);
                return -EFAULT;
            }
            erase->addr = r.start;
            erase->len = r.length;
        } else {
            mtd_range_user r;
            if (user_copy_in(&r, argp, sizeof(r))) {
                kfree(erase);
                return -EFAULT;
            }
            erase->addr = r.start;
            erase->len = r.length;
        }
        // The request is freed as soon as mtd_erase returns, so the erase has to be finished by
        // then and a driver must not keep the pointer.
        int ret = mtd_erase(mtd, erase);
        kfree(erase);
        return ret;
    }
    case MEMWRITEOOB:
    case MEMREADOOB: {
        mtd_oob_buf buf;
        auto* ubuf = static_cast<mtd_oob_buf __user*>(argp);
        if (user_copy_in(&buf, ubuf, sizeof(buf)))
            return -EFAULT;
        if (cmd == MEMWRITEOOB)
            return mtdchar_oob_write(mfi, buf.start, buf.length, buf.ptr, &ubuf->length);
        // The two 32-bit OOB commands report the count in different fields: the write in `length`,
        // the read in `start`. The 64-bit pair uses `length` for both.
        return mtdchar_oob_read(mfi, buf.start, buf.length, buf.ptr, &ubuf->start);
    }
    case MTD_IOC_WRITE_OOB64:
    case MTD_IOC_READ_OOB64: {
        mtd_oob_buf64_user buf;
        auto* ubuf = static_cast<mtd_oob_buf64_user __user*>(argp);
        if (user_copy_in(&buf, ubuf, sizeof(buf)))
            return -EFAULT;
        auto* ptr = reinterpret_cast<u8 __user*>(uintptr_t(buf.ptr));
        if (cmd == MTD_IOC_WRITE_OOB64)
            return mtdchar_oob_write(mfi, buf.start, buf.length, ptr, &ubuf->length);
        return mtdchar_oob_read(mfi, buf.start, buf.length, ptr, &ubuf->length);
    }
    case MTD_IOC_LOCK:
    case MTD_IOC_UNLOCK:
    case MTD_IOC_IS_LOCKED: {
        mtd_range_user r;
        if (user_copy_in(&r, argp, sizeof(r)))
            return -EFAULT;
        if (cmd == MTD_IOC_LOCK)
            return mtd_lock(mtd, r.start, r.length);
        if (cmd == MTD_IOC_UNLOCK)
            return mtd_unlock(mtd, r.start, r.length);
        return mtd_is_locked(mtd, r.start, r.length);
    }
    case MTD_IOC_REGION_COUNT: {
        u32 n = u32(mtd->numeraseregions);
        return user_copy_out(argp, &n, sizeof(n)) ? -EFAULT : 0;
    }
    case MTD_IOC_REGION_INFO: {
        mtd_region_user ur;
        if (get_user(ur.index, &static_cast<mtd_region_user __user*>(argp)->index))
            return -EFAULT;
        // The index comes from user space and must be checked before it reaches the table. A
        // device without erase regions has a count of 0, so every index is refused.
        if (ur.index >= u32(mtd->numeraseregions))
            return -EINVAL;
        const erase_region* kr = &mtd->erase_regions[ur.index];
        ur.offset = u32(kr->offset);
        ur.erasesize = kr->erasesize;
        ur.block_count = kr->block_count;
        return user_copy_out(argp, &ur, sizeof(ur)) ? -EFAULT : 0;
    }
    case MTD_IOC_OOB_SELECT: {
        if (!mtd->oob_layout)
            return -EOPNOTSUPP;
        mtd_oob_select_user sel;
        int ret = build_oob_select(mtd, &sel);
        if (ret)
            return ret;
        return user_copy_out(argp, &sel, sizeof(sel)) ? -EFAULT : 0;
    }
    case MEMGETBADBLOCK:
    case MTD_IOC_MARK_BAD: {
        u64 offs;
        if (user_copy_in(&offs, argp, sizeof(offs)))
            return -EFAULT;
        return cmd == MEMGETBADBLOCK ? mtd_block_isbad(mtd, offs) : mtd_block_markbad(mtd, offs);
    }
    case MTD_IOC_OTP_SELECT: {
        u32 mode;
        if (user_copy_in(&mode, argp, sizeof(mode)))
            return -EFAULT;
        // Going back to normal first means a refused selection leaves the file in normal mode, not
        // in the old one. The position is reset because it counted bytes in a different area.
        mfi->mode = MTD_FILE_MODE_NORMAL;
        int ret = mtdchar_select_otp(mfi, int(mode));
        file->f_pos = 0;
        return ret;
    }
    case MTD_IOC_OTP_COUNT:
    case MTD_IOC_OTP_INFO:
        return otp_info(mfi, argp, cmd == MTD_IOC_OTP_COUNT);
    case MTD_IOC_OTP_LOCK: {
        if (mfi->mode != MTD_FILE_MODE_OTP_USER)
            return -EINVAL;
        mtd_otp_region_user oinfo;
        if (user_copy_in(&oinfo, argp, sizeof(oinfo)))
            return -EFAULT;
        return mtd_lock_user_prot_reg(mtd, oinfo.start, oinfo.length);
    }
    case MTD_IOC_ECC_LAYOUT: {
        if (!mtd->oob_layout)
            return -EOPNOTSUPP;
        auto* layout = static_cast<mtd_ecc_layout_user*>(kmalloc(sizeof(mtd_ecc_layout_user), GFP_KERNEL));
        if (!layout)
            return -ENOMEM;
        // build_ecc_layout clears the whole record before filling it, which is why uncleared
        // kmalloc memory can be copied out in full below.
        build_ecc_layout(mtd, layout);
        int ret = user_copy_out(argp, layout, sizeof(*layout)) ? -EFAULT : 0;
        kfree(layout);
        return ret;
    }
    case MTD_IOC_ECC_STATS: {
        mtd_ecc_stats_user st = {mtd->ecc_counts.corrected_bits, mtd->ecc_counts.ecc_failures,
                                 mtd->ecc_counts.bad_blocks, mtd->ecc_counts.bbt_blocks};
        return user_copy_out(argp, &st, sizeof(st)) ? -EFAULT : 0;
    }
    case MTDFILEMODE: {
        mfi->mode = MTD_FILE_MODE_NORMAL;
        int ret = 0;
        switch (arg) {
        case MTD_FILE_MODE_OTP_FACTORY:
        case MTD_FILE_MODE_OTP_USER:
            ret = mtdchar_select_otp(mfi, int(arg));
            break;
        case MTD_FILE_MODE_RAW:
            // Raw reads and raw writes both go through the OOB hooks, so both must exist. The
            // early return leaves the file in normal mode with its position unchanged.
            if (!mtd->read_oob || !mtd->write_oob)
                return -EOPNOTSUPP;
            mfi->mode = MTD_FILE_MODE_RAW;
            break;
        case MTD_FILE_MODE_NORMAL:
            break;
        default:
            ret = -EINVAL;
        }
        file->f_pos = 0;
        return ret;
    }
    case MTD_IOC_WRITE_REQ:
        return write_req(mtd, static_cast<mtd_write_req_user __user*>(argp));
    case MTD_IOC_PARTITION:
        return partition_ioctl(mtd, static_cast<mtd_part_ctl_user __user*>(argp));
    // Accepted and answered with success, but no partition is touched.
    case MTD_IOC_REREAD_PARTS:
        return 0;
    }
    return -ENOTTY;
}

long mtdchar_ioctl(filp* file, unsigned cmd, unsigned long arg)
{
    mutex_guard m(&mtdchar_lock);
    // The order decides the error: an unknown command gives -ENOTTY whatever the open mode, and
    // only a known one can give -EPERM.
    if (!known_cmd(cmd))
        return -ENOTTY;
    if (needs_write(cmd) && !(file->f_mode & FM_WRITE))
        return -EPERM;
    return ioctl_locked(file, cmd, reinterpret_cast<void __user*>(arg), arg);
}

int mtdchar_mmap(filp*, vm_area_struct*) { return -ENODEV; }

}  // namespace

// A const object at namespace scope has internal linkage in C++ unless an earlier declaration says
// extern, so other files can reach this table only if an included header declares it so. The
// designators must also keep the order of the members in file_operations.
const file_operations mtd_fops = {
    .llseek = mtdchar_lseek,
    .read = mtdchar_read,
    .write = mtdchar_write,
    .unlocked_ioctl = mtdchar_ioctl,
    .mmap = mtdchar_mmap,
    .open = mtdchar_open,
    .release = mtdchar_close,
};

}  // namespace varnu
