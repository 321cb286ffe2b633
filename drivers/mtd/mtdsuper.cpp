// Mounting flash file systems on MTD devices. The source is "mtd:" and a device name, "mtd"
// and a device number, or the path of an mtdblock node (major 31, the minor is the MTD
// number); a name that no device has is tried as a path. One superblock per device: it holds
// the device's reference, carries the device number (31, index) and the shared "mtd"
// backing device.
#include <varnu/mtd/super.h>

#include <uapi/varnu/stat.h>
#include <varnu/backing-dev.h>
#include <varnu/blkdev.h>
#include <varnu/bug.h>
#include <varnu/dcache.h>
#include <varnu/devnum.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/inode.h>
#include <varnu/kstrtox.h>
#include <varnu/mtd/mtd.h>
#include <varnu/namei.h>
#include <varnu/string.h>

namespace varnu {

namespace {

int mtd_test_super(superblock* sb, fs_context* fc) { return sb->s_mtd && sb->s_mtd == fc->search_key; }

int mtd_set_super(superblock* sb, fs_context* fc)
{
    auto* mtd = static_cast<mtd_device*>(fc->search_key);
    sb->s_mtd = mtd;
    sb->s_dev = MKDEV(MTD_BLOCK_MAJOR, unsigned(mtd->index));
    sb->s_bdi = bdi_get(mtd_bdi);
    return 0;
}

// Takes over the device reference: a new superblock keeps it, an existing one has its own.
int mtd_get_super(fs_context* fc, mtd_device* mtd, int (*fill_super)(superblock*, fs_context*))
{
    fc->search_key = mtd;
    superblock* sb = sget_fc(fc, mtd_test_super, mtd_set_super);
    if (IS_ERR(sb)) {
        put_mtd_device(mtd);
        return int(PTR_ERR(sb));
    }
    if (sb->s_root) {
        put_mtd_device(mtd);
    } else {
        int ret = fill_super(sb, fc);
        if (ret < 0) {
            deactivate_locked_super(sb);  // its shutdown drops the device
            return ret;
        }
        sb->s_flags |= SB_ACTIVE;
    }
    BUG_ON(fc->root);
    fc->root = dget(sb->s_root);
    return 0;
}

int mtd_get_super_by_number(fs_context* fc, unsigned num, int (*fill_super)(superblock*, fs_context*))
{
    mtd_device* mtd = get_mtd_device(nullptr, int(num));
    if (IS_ERR(mtd)) {
        logfc(fc, "e MTDSB: Device #%u doesn't appear to exist\n", num);
        return int(PTR_ERR(mtd));
    }
    return mtd_get_super(fc, mtd, fill_super);
}

}  // namespace

int get_tree_mtd(fs_context* fc, int (*fill_super)(superblock* sb, fs_context* fc))
{
    const char* source = fc->source;
    if (!source) {
        logfc(fc, "e No source specified");
        return -EINVAL;
    }
    if (!strncmp(source, "mtd:", 4)) {
        mtd_device* mtd = get_mtd_device_nm(source + 4);
        if (!IS_ERR(mtd))
            return mtd_get_super(fc, mtd, fill_super);
        logfc(fc, "e MTD: MTD device with name \"%s\" not found", source + 4);
    } else if (!strncmp(source, "mtd", 3) && source[3] >= '0' && source[3] <= '9') {
        unsigned num;
        if (!kstrtouint(source + 3, 0, &num))
            return mtd_get_super_by_number(fc, num, fill_super);
    }
    block_device* bdev = lookup_bdev(source);
    if (IS_ERR(bdev)) {
        int err = int(PTR_ERR(bdev));
        logfc(fc, "e MTD: Couldn't look up '%s': %d", source, err);
        return err;
    }
    dev_t dev = bdev->bd_devnum;
    bdput(bdev);
    if (MAJOR(dev) == MTD_BLOCK_MAJOR)
        return mtd_get_super_by_number(fc, MINOR(dev), fill_super);
    if (!(fc->sb_flags & SB_SILENT))
        logfc(fc, "e MTD: Attempt to mount non-MTD device \"%s\"", source);
    return -EINVAL;
}

void kill_mtd_super(superblock* sb)
{
    generic_shutdown_super(sb);
    put_mtd_device(sb->s_mtd);
    sb->s_mtd = nullptr;
}

}  // namespace varnu
