// What the MTD core's files share: the character device's operations (whose region the core
// registers) and the registration steps that the device level runs in order after the core.
#pragma once

#include <varnu/file.h>

namespace varnu {

struct mtd_device;

extern const file_operations mtd_fops;

// Set once a partition named "rootfs" has been split: the split happens once per boot.
extern bool mtd_rootfs_split_done;

// The core itself: class, backing device, /proc/mtd, the character region, debugfs.
int mtd_core_init();
// Registers "fixed-partitions" and then "ofoldpart" (device level, after the core).
void ofpart_parsers_init();
// Registers the mtdblock translation (device level, after the parsers): every MTD device
// registered from then on, and every one already there, gets its block device.
int mtdblock_init();
// Takes every mtdblock disk down and gives the major back.
void mtdblock_exit();
// Registers the IFC NAND platform driver (device level, after the parsers).
void fsl_ifc_nand_driver_init();
// Registers "squashfs-split" and then "riraze-fw" (subsys level).
void mtdsplit_parsers_init();

}  // namespace varnu
