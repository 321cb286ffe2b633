// Mounting flash file systems on MTD devices: the mount source names the device ("mtd:NAME",
// "mtdN" or the path of its mtdblock node) and each device has at most one superblock.
#pragma once

#include <varnu/fs_context.h>
#include <varnu/super.h>

namespace varnu {

// Resolves the context's source to an MTD device and finds or makes its superblock; fill_super
// sets up a new one. 0 or an error, with the reason in the context's log.
[[nodiscard]] int get_tree_mtd(fs_context* fc, int (*fill_super)(superblock* sb, fs_context* fc));
// Shuts the superblock down and drops its MTD device.
void kill_mtd_super(superblock* sb);

}  // namespace varnu
