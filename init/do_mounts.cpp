// Root device names and mounting the root file system.
//
// When the initramfs holds no first program, the first process comes here: it tries the UBI
// volume "ubi0:rootfs" as UBIFS, then the root block device under every type that needs a
// device, and moves what it mounted on /root over "/". An initrd that unpacked does not make
// the RAM disk the root device: root_dev stays whatever "root=", the flash layer or UBI set,
// so a later flash root is still found.
//
// Names that need a disk (PARTUUID=, PARTLABEL=, /dev/<disk> with a partition number) are
// looked up among the disks and partitions of the block layer's "block" class.
#include <varnu/initramfs.h>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>
#include <varnu/async.h>
#include <varnu/cmdline.h>
#include <varnu/ctype.h>
#include <varnu/dcache.h>
#include <varnu/device.h>
#include <varnu/dirops.h>
#include <varnu/errno.h>
#include <varnu/err.h>
#include <varnu/genhd.h>
#include <varnu/task_fs_info.h>
#include <varnu/gfp.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/sched_states.h>
#include <varnu/kstrtox.h>
#include <varnu/mm.h>
#include <varnu/mnt_namespace.h>
#include <varnu/namei.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/stat.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/timer.h>
#include <varnu/uaccess.h>

#include "do_mounts.h"
#include "kernel_strings.h"

namespace varnu {

constexpr u32 ROOT_MS_RDONLY = 0x1;
constexpr u32 ROOT_MS_MOVE = 0x2000;
constexpr u32 ROOT_MS_SILENT = 0x8000;

dev_t root_dev;
char root_option_name[64];
const char* root_device_label;
const char* root_flags_text;
const char* root_fstype_list;
u32 root_mount_flags = ROOT_MS_RDONLY | ROOT_MS_SILENT;
u32 root_wait_flag;
u32 root_delay_s;
u32 ramdisk_load_mode;
u32 initrd_mount_allowed = 1;
u32 initrd_phys_start;
u32 initrd_phys_size;
bool rootfs_is_tmpfs;

namespace {

// Sleeps without waking for signals; the first process has none to take yet.
__init_text void root_sleep_ms(unsigned ms)
{
    long t = long(__msecs_to_jiffies(ms)) + 1;
    while (t) {
        current->state = TASK_UNINTERRUPTIBLE;
        t = schedule_timeout(t);
    }
}

int match_dev_by_uuid(device* dev, const void* data)
{
    const char* uuid = static_cast<const char*>(data);
    const disk_part* part = part_of_dev(dev);
    return part->info && !strncasecmp(uuid, part->info->uuid, strlen(uuid));
}

int match_dev_by_label(device* dev, const void* data)
{
    const disk_part* part = part_of_dev(dev);
    return part->info && !strcmp(static_cast<const char*>(data), reinterpret_cast<const char*>(part->info->volname));
}

// The first block-class device whose partition UUID starts with the text (case-insensitively);
// with an offset, the partition that many numbers further on the same disk.
__init_text dev_t partition_by_uuid(const char* uuid, bool has_offset, int offset)
{
    device* dev = class_find_device(&blk_disk_class, nullptr, uuid, match_dev_by_uuid);
    if (!dev)
        return 0;
    dev_t res = dev->devt;
    if (has_offset) {
        disk_part* found = part_of_dev(dev);
        disk_part* part = disk_get_part(disk_of_part(found), found->partno + offset);
        res = part ? part_devt(part) : 0;
        disk_put_part(part);
    }
    put_device(dev);
    return res;
}

__init_text dev_t partition_by_label(const char* label)
{
    device* dev = class_find_device(&blk_disk_class, nullptr, label, match_dev_by_label);
    if (!dev)
        return 0;
    dev_t res = dev->devt;
    put_device(dev);
    return res;
}

__init_text dev_t devt_from_partuuid(const char* text)
{
    char uuid[64];
    int offset = 0;
    const char* slash = strchr(text, '/');
    size_t len = slash ? size_t(slash - text) : strlen(text);
    bool valid = len > 0 && len < sizeof(uuid);
    if (valid && slash) {
        char tail;
        valid = sscanf(slash + 1, "PARTNROFF=%d%c", &offset, &tail) == 1;
    }
    if (!valid) {
        pr_err("VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%%d]\n");
        if (root_wait_flag)
            pr_err("Disabling rootwait; root= is invalid.\n");
        root_wait_flag = 0;
        return 0;
    }
    memcpy(uuid, text, len);
    uuid[len] = '\0';
    return partition_by_uuid(uuid, slash != nullptr, offset);
}

__init_text dev_t devt_from_devname(const char* name)
{
    if (!strcmp(name, "nfs"))
        return MKDEV(0, 255);
    if (!strcmp(name, "ram"))
        return MKDEV(1, 0);
    root_name_candidate cand[3];
    int n = root_name_candidates(name, cand);
    for (int i = 0; i < n; i++) {
        dev_t devt = blk_lookup_devt(cand[i].disk, cand[i].partno);
        if (devt)
            return devt;
    }
    return 0;
}

__init_text dev_t devt_from_devnum(const char* name)
{
    unsigned maj, min, offset;
    char dummy;
    if (sscanf(name, "%u:%u%c", &maj, &min, &dummy) == 2 ||
        sscanf(name, "%u:%u:%u:%c", &maj, &min, &offset, &dummy) == 3) {
        dev_t devt = MKDEV(maj, min);
        if (maj != MAJOR(devt) || min != MINOR(devt))
            return 0;
        return devt;
    }
    char* end;
    unsigned long old = simple_strtoul(name, &end, 16);
    if (*end || end == name)
        return 0;
    // The old 32-bit encoding: major in bits 8 to 19, minor in 0 to 7 and 20 to 31.
    return MKDEV((old >> 8) & 0xfff, (old & 0xff) | ((old >> 12) & 0xfff00));
}

}  // namespace

int root_name_candidates(const char* name, root_name_candidate out[3])
{
    size_t len = strlen(name);
    if (len > 31)
        return 0;
    root_name_candidate whole{};
    for (size_t i = 0; i <= len; i++)
        whole.disk[i] = name[i] == '/' ? '!' : name[i];
    whole.partno = 0;
    int n = 0;
    out[n++] = whole;
    // Trailing digits, neither the whole name nor starting with '0': a partition number.
    size_t p = len;
    while (p > 0 && isdigit(u8(whole.disk[p - 1])))
        p--;
    if (p == len || p == 0 || whole.disk[p] == '0')
        return n;
    int partno = int(simple_strtoul(whole.disk + p, nullptr, 10));
    root_name_candidate base = whole;
    base.disk[p] = '\0';
    base.partno = partno;
    out[n++] = base;
    // "mmcblk0p2": the 'p' between a digit and the number is not part of the disk's name.
    if (p >= 2 && base.disk[p - 1] == 'p' && isdigit(u8(base.disk[p - 2]))) {
        root_name_candidate nop = base;
        nop.disk[p - 1] = '\0';
        out[n++] = nop;
    }
    return n;
}

dev_t name_to_dev_t(const char* name)
{
    if (!strncmp(name, "PARTUUID=", 9))
        return devt_from_partuuid(name + 9);
    if (!strncmp(name, "PARTLABEL=", 10))
        return partition_by_label(name + 10);
    if (!strncmp(name, "/dev/", 5))
        return devt_from_devname(name + 5);
    return devt_from_devnum(name);
}

// ---- boot options ----

int root_dev_option(char* text)
{
    (void)strscpy(root_option_name, text, sizeof(root_option_name));
    return 1;
}

int rootfstype_option(char* text)
{
    root_fstype_list = text;
    return 1;
}

int rootflags_option(char* text)
{
    root_flags_text = text;
    return 1;
}

int rootwait_option(char* text)
{
    if (*text)
        return 0;
    root_wait_flag = 1;
    return 1;
}

int rootdelay_option(char* text)
{
    root_delay_s = u32(simple_strtoul(text, nullptr, 0));
    return 1;
}

int readonly_option(char* text)
{
    if (*text)
        return 0;
    root_mount_flags |= ROOT_MS_RDONLY;
    return 1;
}

int readwrite_option(char* text)
{
    if (*text)
        return 0;
    root_mount_flags &= ~ROOT_MS_RDONLY;
    return 1;
}

int load_ramdisk_option(char* text)
{
    // Stored only: there is no RAM-disk loader.
    ramdisk_load_mode = u32(simple_strtol(text, nullptr, 0) & 3);
    return 1;
}

int noinitrd_option(char* text)
{
    initrd_mount_allowed = 0;
    return 1;
}

int initrd_early_option(char* text)
{
    char* end;
    u64 start = memparse(text, &end);
    if (*end == ',') {
        u64 size = memparse(end + 1, &end);
        initrd_phys_start = u32(start);
        initrd_phys_size = u32(size);
    }
    return 0;
}

void rootfs_kind_choose()
{
    rootfs_is_tmpfs = !root_option_name[0] && (!root_fstype_list || strstr(root_fstype_list, "tmpfs"));
}

// ---- mounting ----

namespace {

__init_text void remove_and_make_node(const char* name, dev_t dev)
{
    kernel_strings ks;
    (void)sys_unlink(as_user(name));
    u32 user_dev = (MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffu) << 12);
    long err = mknod_at_path(AT_FDCWD, as_user(name), S_IFBLK | 0600, user_dev);
    if (err)
        printk(KERN_EMERG "Failed to create %s: %ld\n", name, err);
}

__init_text void initrd_prepare()
{
    if (initrd_mount_allowed) {
        kernel_strings ks;
        (void)sys_unlink(as_user("/dev/ram"));
        (void)mknod_at_path(AT_FDCWD, as_user("/dev/ram"), S_IFBLK | 0600, 1u << 8);
    }
    kernel_strings ks;
    (void)sys_unlink(as_user("/initrd.image"));
}

}  // namespace

int root_mount_try(const char* name, const char* fs, u32 flags, const char* data)
{
    path root;
    int err = kern_path("/root", WALK_FOLLOW | WALK_DIRECTORY, &root);
    if (err)
        return err;
    void* page = nullptr;
    if (data) {
        page = kzalloc(4096, GFP_KERNEL);
        if (!page) {
            path_put(&root);
            return -ENOMEM;
        }
        (void)strscpy(static_cast<char*>(page), data, 4096);
    }
    long ret = mount_from_user_strings(name, &root, fs, flags, page);
    path_put(&root);
    kfree(page);
    if (ret)
        return int(ret);
    err = int(kern_chdir_path("/root"));
    if (err)
        return err;
    const superblock* sb = current->fs->pwd.dentry->d_sb;
    root_dev = sb->s_dev;
    pr_info("VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", sb->s_type->name,
            sb_rdonly(sb) ? " readonly" : "", MAJOR(root_dev), MINOR(root_dev));
    return 0;
}

int root_fs_names(char* page)
{
    int count = 0;
    if (root_fstype_list) {
        // The page is zeroed: after the copy the list ends with an empty name.
        (void)strscpy(page, root_fstype_list, PAGE_SIZE - 1);
        for (char* s = page; *s; s++)
            if (*s == ',')
                *s = '\0';
        for (char* p = page; *p; p += strlen(p) + 1)
            count++;
        return count;
    }
    char* list = static_cast<char*>(kzalloc(PAGE_SIZE, GFP_KERNEL));
    if (!list)
        return 0;
    int len = get_filesystem_list(list);
    list[len >= 0 && len < int(PAGE_SIZE) ? len : int(PAGE_SIZE) - 1] = '\0';
    char* out = page;
    char* limit = page + PAGE_SIZE - 1;
    // Lines: "nodev" or nothing, a tab, the name, a newline. Only types that need a device.
    for (char* line = list; *line;) {
        char* nl = strchr(line, '\n');
        if (nl)
            *nl = '\0';
        if (line[0] == '\t' && line[1]) {
            size_t n = strlen(line + 1);
            if (out + n + 1 >= limit)
                break;
            memcpy(out, line + 1, n + 1);
            out += n + 1;
            count++;
        }
        if (!nl)
            break;
        line = nl + 1;
    }
    *out = '\0';
    kfree(list);
    return count;
}

void root_mount_block(const char* name, u32 flags)
{
    char* fs_names = static_cast<char*>(kzalloc(PAGE_SIZE, GFP_KERNEL));
    if (!fs_names)
        panic("VFS: Unable to mount root fs on %s", name);
    (void)root_fs_names(fs_names);
    const char* label = root_device_label ? root_device_label : name;
    char b[DISK_NAME_LEN];
    (void)__bdevname(root_dev, b);
retry:
    for (char* p = fs_names; *p; p += strlen(p) + 1) {
        int err = root_mount_try(name, p, flags, root_flags_text);
        switch (err) {
        case 0:
            kfree(fs_names);
            return;
        case -EACCES:
        case -EINVAL:
            continue;
        }
        printk("VFS: Cannot open root device \"%s\" or %s: error %d\n", label, b, err);
        printk("Please append a correct \"root=\" boot option; here are the available partitions:\n");
        genhd_print_all_partitions();
        panic("VFS: Unable to mount root fs on %s", b);
    }
    if (!(flags & ROOT_MS_RDONLY)) {
        flags |= ROOT_MS_RDONLY;
        goto retry;
    }
    printk("List of all partitions:\n");
    genhd_print_all_partitions();
    printk("No filesystem could mount root, tried: ");
    for (char* p = fs_names; *p; p += strlen(p) + 1)
        printk(KERN_CONT " %s", p);
    printk(KERN_CONT " !\n");
    panic("VFS: Unable to mount root fs on %s", b);
}

void root_mount_default()
{
    int err = root_mount_try("ubi0:rootfs", "ubifs", ROOT_MS_SILENT, root_flags_text);
    if (!err)
        return;
    if (err == -EACCES) {
        err = root_mount_try("ubi0:rootfs", "ubifs", ROOT_MS_SILENT | ROOT_MS_RDONLY, root_flags_text);
        if (!err)
            return;
    }
    remove_and_make_node("/dev/root", root_dev);
    root_mount_block("/dev/root", root_mount_flags);
}

__init_text void prepare_root()
{
    if (root_delay_s) {
        pr_info("Waiting %d sec before mounting root device...\n", int(root_delay_s));
        root_sleep_ms(root_delay_s * 1000);
    }
    wait_for_device_probe();
    bool mounted = false;
    if (root_option_name[0]) {
        root_device_label = root_option_name;
        if (!strncmp(root_option_name, "mtd", 3) || !strncmp(root_option_name, "ubi", 3)) {
            root_mount_block(root_option_name, root_mount_flags);
            mounted = true;
        } else {
            root_dev = name_to_dev_t(root_option_name);
            if (!strncmp(root_device_label, "/dev/", 5))
                root_device_label += 5;
        }
    }
    if (!mounted) {
        initrd_prepare();
        if (root_dev == 0 && root_wait_flag) {
            pr_info("Waiting for root device %s...\n", root_option_name);
            while (driver_probing_idle_check() || (root_dev = name_to_dev_t(root_option_name)) == 0)
                root_sleep_ms(5);
            async_synchronize_full();
        }
        root_mount_default();
    }
    kernel_strings ks;
    (void)sys_mount(as_user("."), as_user("/"), nullptr, ROOT_MS_MOVE, nullptr);
    (void)kern_chroot_path(".");
}

}  // namespace varnu
