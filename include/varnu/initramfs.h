// The built-in initramfs and the cpio "newc" unpacker (init/initramfs.cpp), and the root
// device names and root mounting (init/do_mounts.cpp).
#pragma once

#include <varnu/kdev_t.h>
#include <varnu/types.h>

namespace varnu {

struct fs_context;

// ---- the unpacker ----
using decompress_fn = int (*)(unsigned char* in, long len, long (*fill)(void*, unsigned long),
                              long (*flush)(void*, unsigned long), unsigned char* out, long* pos,
                              void (*error)(const char*));
struct compress_format {
    unsigned char magic[2];
    const char* name;
    decompress_fn decompressor;
};
extern const compress_format compression_magics[];

// The decompressor for the archive's first two bytes; *name gets the method's name (null
// when the magic is unknown or len < 2).
decompress_fn decompressor_lookup(const unsigned char* in, long len, const char** name);
// Unpacks one (possibly concatenated, NUL-padded) newc archive into the current root:
// null, or the first error's message.
const char* cpio_unpack(const char* buf, unsigned long len);
// The last "fs"-level initcall: the built-in archive, then the initrd.
int rootfs_populate();
void initrd_memory_free(unsigned long start, unsigned long end);

// The built-in archive (start-up data) and its size word.
// 512 bytes: /dev, /dev/console (5:1) and /root in 480, then NUL padding.
struct builtin_initramfs_image {
    u8 bytes[512];
};
extern const builtin_initramfs_image builtin_initramfs;
extern const u32 builtin_initramfs_size;
// The build time its entries carry.
extern const s64 builtin_initramfs_mtime;

// ---- root devices and mounting ----
// The root device: 0 until "root=", the flash layer or UBI names one.
extern dev_t root_dev;
extern char root_option_name[64];
extern u32 root_mount_flags;
extern u32 root_wait_flag;
extern u32 root_delay_s;
extern u32 ramdisk_load_mode;
extern u32 initrd_mount_allowed;
extern u32 initrd_phys_start;
extern u32 initrd_phys_size;
extern const char* root_flags_text;
extern const char* root_fstype_list;
extern bool rootfs_is_tmpfs;

// A device number for a root device name, or 0.
dev_t name_to_dev_t(const char* name);
// Mounts the root file system and makes it the calling (first) process's root.
void prepare_root();
// Decides, when the mount start-up creates the initial root, whether it is a tmpfs.
void rootfs_kind_choose();

// Boot-option handlers of the start routine's table.
int root_dev_option(char* text);
int rootfstype_option(char* text);
int rootflags_option(char* text);
int rootwait_option(char* text);
int rootdelay_option(char* text);
int readonly_option(char* text);
int readwrite_option(char* text);
int load_ramdisk_option(char* text);
int noinitrd_option(char* text);
int initrd_early_option(char* text);
int retain_initrd_option(char* text);

}  // namespace varnu
