// UBI's start-up: the "ubi.mtd" boot parameter (one value per MTD device to attach, in
// command-line order, "name[,vid_hdr_offs[,max_beb_per1024[,ubi_num]]]"), the class, the
// control node and the devices attached at boot, named by the parameter or found by name.
// Messages printed here carry their own prefix: no UBI device exists yet to print them.
#include "params.h"

#include <uapi/varnu/stat.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/kernel.h>
#include <varnu/kstrtox.h>
#include <varnu/lock_guard.h>
#include <varnu/miscdevice.h>
#include <varnu/namei.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "ubi.h"

namespace varnu {

// Turns the boot parameter into attached UBI devices in two stages. While parameters are parsed,
// ubi_param_set_mtd splits one value at a time into the next free slot of a shared table. Later
// ubi_init registers the class and control node, creates the slab cache and debugfs entries, then
// walks the table, opening and attaching under ubi_table_mutex. An MTD device that fails to open
// or attach is logged and passed over, while a failure in an earlier step undoes those before it.
// With no stored parameter, ubi_auto_attach looks for a partition by name instead.
ubi_mtd_param ubi_mtd_params[UBI_MTD_PARAM_MAX];
int ubi_mtd_param_count;

namespace {

constexpr int UBI_MTD_PARAM_FIELDS = 4;

// A byte count with an optional K, M or G suffix. Anything after the suffix letter is not
// looked at. A count that reaches the sign bit comes back negative and the caller returns it.
int bytes_str_to_int(const char* str)
{
    char* endp;
    u64 result = simple_strtoull(str, &endp, 0);
    // No digit at all leaves endp at str. The limit applies to the number before its suffix.
    if (endp == str || result >= 2147483647ULL) {
        pr_err("UBI error: incorrect bytes count: \"%s\"\n", str);
        return -EINVAL;
    }
    u32 bytes = static_cast<u32>(result);
    // Each suffix falls through to the smaller ones, one factor of 1024 per step: "2K" gives 2048,
    // "1M" passes two steps and gives 1048576.
    switch (*endp) {
    case 'G':
        bytes *= 1024;
        [[fallthrough]];
    case 'M':
        bytes *= 1024;
        [[fallthrough]];
    case 'K':
        bytes *= 1024;
        break;
    case '\0':
        break;
    default:
        pr_err("UBI error: incorrect bytes count: \"%s\"\n", str);
        return -EINVAL;
    }
    return static_cast<int>(bytes);
}

}  // namespace

int ubi_param_set_mtd(const char* val, const kernel_param* kp)
{
    if (!val)
        return -EINVAL;
    // The count doubles as the index of the next slot, so a full table must be refused before that
    // slot is touched.
    if (ubi_mtd_param_count == UBI_MTD_PARAM_MAX) {
        pr_err("UBI error: too many parameters, max. is %d\n", UBI_MTD_PARAM_MAX);
        return -EINVAL;
    }
    // A result below the limit proves that the terminator lies within it, so the copy of len + 1
    // bytes fits buf.
    size_t len = strnlen(val, UBI_MTD_PARAM_LEN_MAX);
    if (len == UBI_MTD_PARAM_LEN_MAX) {
        pr_err("UBI error: parameter \"%s\" is too long, max. is %d\n", val, UBI_MTD_PARAM_LEN_MAX);
        return -EINVAL;
    }
    // Nothing is stored, so a lone empty value still leaves ubi_init free to auto-attach.
    if (len == 0) {
        pr_warn("UBI warning: empty 'mtd=' parameter - ignored\n");
        return 0;
    }

    char buf[UBI_MTD_PARAM_LEN_MAX];
    memcpy(buf, val, len + 1);
    // len is at least 1 here, so the index cannot go below zero.
    if (buf[len - 1] == '\n')
        buf[len - 1] = '\0';

    char* tokens[UBI_MTD_PARAM_FIELDS] = {};
    char* pbuf = buf;
    // strsep cuts buf in place and sets pbuf to null after the last field, so absent fields become
    // null tokens. "mtd0,2048" gives two tokens and two nulls; with five fields pbuf still points
    // at the fifth.
    for (char*& t : tokens)
        t = strsep(&pbuf, ",");
    if (pbuf) {
        pr_err("UBI error: too many arguments at \"%s\"\n", val);
        return -EINVAL;
    }

    // The slot is filled in place but counts only once the counter moves. A value refused halfway
    // leaves it to be overwritten by the next one.
    ubi_mtd_param* p = &ubi_mtd_params[ubi_mtd_param_count];
    strlcpy(p->name, tokens[0], sizeof(p->name));
    p->vid_hdr_offs = 0;
    // Fields may be left off the end but not left blank: "name,,20" yields an empty string here,
    // which has no digits and is refused.
    if (tokens[1]) {
        p->vid_hdr_offs = bytes_str_to_int(tokens[1]);
        if (p->vid_hdr_offs < 0)
            return p->vid_hdr_offs;
    }
    p->max_beb_per1024 = 0;
    if (tokens[2] && kstrtoint(tokens[2], 10, &p->max_beb_per1024)) {
        pr_err("UBI error: bad value for max_beb_per1024 parameter: %s\n", tokens[2]);
        return -EINVAL;
    }
    p->ubi_num = -1;
    if (tokens[3] && kstrtoint(tokens[3], 10, &p->ubi_num)) {
        pr_err("UBI error: bad value for ubi_num parameter: %s\n", tokens[3]);
        return -EINVAL;
    }
    ubi_mtd_param_count++;
    return 0;
}

namespace {
const kernel_param_ops ubi_mtd_param_ops = {.set = ubi_param_set_mtd};
}  // namespace

component_param_cb(ubi, mtd, &ubi_mtd_param_ops, nullptr, 0400);

kmem_cache* ubi_wl_entry_slab;

namespace {

misc_device ubi_ctrl_cdev = {
    .minor = MISC_MINOR_AUTO,
    .name = "ubi_ctrl",
    .file_ops = &ubi_ctrl_cdev_operations,
    .link = {&ubi_ctrl_cdev.link, &ubi_ctrl_cdev.link},
};

}  // namespace

// Halving the minor gives the MTD number: 90:6 is device 3, while 90:7 is refused. Errors come
// back as ERR_PTR values.
mtd_device* ubi_open_mtd_by_node(const char* mtd_dev)
{
    dev_t rdev;
    int err = ubi_char_node_number(mtd_dev, &rdev);
    if (err)
        return static_cast<mtd_device*>(ERR_PTR(err));
    // Only the read-write node of an MTD device (an even minor of major 90) names one.
    if (MAJOR(rdev) != MTD_CHAR_MAJOR || (MINOR(rdev) & 1))
        return static_cast<mtd_device*>(ERR_PTR(-EINVAL));
    return get_mtd_device(nullptr, int(MINOR(rdev) / 2));
}

// Tries a number, then a device name, then a node path, so an all-digit string is always taken as
// a number. Only -ENODEV from the name lookup leads on to the path. A successful result carries a
// reference that the caller must put or hand to UBI.
mtd_device* ubi_open_mtd(const char* mtd_dev)
{
    int mtd_num;
    if (!kstrtoint(mtd_dev, 0, &mtd_num))
        return get_mtd_device(nullptr, mtd_num);
    mtd_device* mtd = get_mtd_device_nm(mtd_dev);
    if (IS_ERR(mtd) && PTR_ERR(mtd) == -ENODEV)
        mtd = ubi_open_mtd_by_node(mtd_dev);
    return mtd;
}

// Attaches the partition "ubi", else "data", when its first good block starts with "UBI#".
void ubi_auto_attach()
{
    mtd_device* mtd = get_mtd_device_nm("ubi");
    if (IS_ERR(mtd))
        mtd = get_mtd_device_nm("data");
    if (IS_ERR(mtd))
        return;

    u64 offset = 0;
    // Devices without bad-block handling leave this hook null, and their first block is used as it
    // is.
    if (mtd->block_isbad) {
        while (mtd_block_isbad(mtd, offset)) {
            offset += mtd->erasesize;
            if (offset >= mtd->size) {
                pr_err("UBI error: Failed to find a non-bad block on mtd%d\n", mtd->index);
                goto cleanup;
            }
        }
    }
    {
        u8 magic[4];
        size_t len = 0;
        int err = mtd_read(mtd, offset, sizeof(magic), &len, magic);
        // A corrected bit flip still delivers good data, so it does not count as a read failure.
        if ((err && !mtd_is_bitflip(err)) || len != sizeof(magic)) {
            pr_err("UBI error: unable to read from mtd%d\n", mtd->index);
            goto cleanup;
        }
        if (memcmp(magic, "UBI#", 4)) {
            pr_err("UBI error: no valid UBI magic found inside mtd%d\n", mtd->index);
            goto cleanup;
        }
    }
    if (mtd->type == MTD_NORFLASH || mtd->type == MTD_NANDFLASH || mtd->type == MTD_DATAFLASH ||
        mtd->type == MTD_MLCNANDFLASH) {
        pr_notice("UBI: auto-attach mtd%d\n", mtd->index);
        int err;
        {
            mutex_guard m(&ubi_table_mutex);
            err = ubi_attach_mtd_dev(mtd, UBI_DEV_NUM_AUTO, 0, 0);
        }
        if (err >= 0)
            return;  // the UBI device keeps the reference
        pr_err("UBI error: cannot attach mtd%d\n", mtd->index);
    }
cleanup:
    put_mtd_device(mtd);
}

int ubi_init()
{
    // Nothing is registered yet, so this can return without the unwinding below.
    if (ubi_mtd_param_count > UBI_MAX_DEVICES) {
        pr_err("UBI error: too many MTD devices, maximum is %d\n", UBI_MAX_DEVICES);
        return -EINVAL;
    }

    int err = class_register(&ubi_class);
    if (err < 0)
        return err;
    err = misc_register(&ubi_ctrl_cdev);
    if (err) {
        pr_err("UBI error: cannot register device\n");
        goto out_class;
    }
    if (!ubi_wl_entry_slab)
        ubi_wl_entry_slab = kmem_cache_create("ubi_wl_entry_slab", sizeof(ubi_wl_entry), 0, 0, nullptr);
    if (!ubi_wl_entry_slab) {
        err = -ENOMEM;
        goto out_dev_unreg;
    }
    err = ubi_debugfs_init();
    if (err)
        goto out_slab;

    for (int i = 0; i < ubi_mtd_param_count; i++) {
        const ubi_mtd_param* p = &ubi_mtd_params[i];
        cond_resched();
        mtd_device* mtd = ubi_open_mtd(p->name);
        if (IS_ERR(mtd)) {
            pr_err("UBI error: cannot open mtd %s, error %d\n", p->name, int(PTR_ERR(mtd)));
            // One missing device must not keep the others from being attached.
            continue;
        }
        int ret;
        {
            mutex_guard m(&ubi_table_mutex);
            ret = ubi_attach_mtd_dev(mtd, p->ubi_num, p->vid_hdr_offs, p->max_beb_per1024);
        }
        if (ret < 0) {
            pr_err("UBI error: cannot attach mtd%d\n", mtd->index);
            put_mtd_device(mtd);
        }
    }
    if (ubi_mtd_param_count == 0)
        ubi_auto_attach();

    err = ubiblock_init();
    // Only logged: devices may already be attached, and the labels below do not detach them.
    if (err)
        pr_err("UBI error: block: cannot initialize, error %d\n", err);
    return 0;

// The labels undo the steps in reverse order, each falling into the next.
out_slab:
    kmem_cache_destroy(ubi_wl_entry_slab);
    ubi_wl_entry_slab = nullptr;
out_dev_unreg:
    misc_deregister(&ubi_ctrl_cdev);
out_class:
    class_unregister(&ubi_class);
    pr_err("UBI error: cannot initialize UBI, error %d\n", err);
    return err;
}
// Late initcalls run after the ordinary driver ones, so MTD devices registered there can already
// be found.
late_initcall(ubi_init);

}  // namespace varnu
