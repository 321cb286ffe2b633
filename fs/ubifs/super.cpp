// Mounting UBIFS: the volume named by the mount source, the file-system record, the mount
// sequence over the on-flash structures, the superblock operations (inode reading, write-back
// and eviction, sync, statistics, remount, unmount) and the file-system type.
#include "ubifs.h"

#include <uapi/varnu/stat.h>
#include <varnu/cred.h>
#include <varnu/ctype.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/init.h>
#include <varnu/kstrtox.h>
#include <varnu/kthread.h>
#include <varnu/pagemap.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/user_namespace.h>
#include <varnu/vmalloc.h>
#include <varnu/writeback.h>

namespace varnu {

// A data node of a block that compressing made larger, with room to spare.
constexpr size_t WRITE_RESERVE_BUF_SZ = 8240;
// Room for 32 blocks and their data node headers; ubifs_init_constants_early lowers the limit to
// the LEB size where a LEB is smaller.
constexpr int UBIFS_MAX_BULK_READ = 32 * UBIFS_BLOCK_SIZE + UBIFS_DATA_NODE_SZ * 32;

// Takes the geometry from the UBI volume and device records, refuses what UBIFS cannot work with,
// and derives the sizes that do not depend on the superblock. It must run before the superblock is
// read, since that read already needs the LEB and I/O unit sizes. ro_media is only ever set here,
// not cleared.
int ubifs_init_constants_early(ubifs_fs* fs)
{
    if (fs->vol_info.corrupted) {
        ubifs_warning(fs, "UBI volume is corrupted - read-only mode");
        fs->ro_media = true;
    }
    if (fs->dev_info.ro_mode) {
        ubifs_notice(fs, "read-only UBI device");
        fs->ro_media = true;
    }
    if (fs->vol_info.vol_type == UBI_STATIC_VOLUME) {
        ubifs_notice(fs, "static UBI volume - read-only mode");
        fs->ro_media = true;
    }
    fs->leb_cnt = fs->vol_info.size;
    fs->leb_size = fs->vol_info.usable_leb_size;
    fs->leb_offset = fs->dev_info.leb_start;
    fs->half_leb = fs->leb_size / 2;
    fs->min_io_size = fs->dev_info.min_io_size;
    // The count of trailing zero bits is the base-2 logarithm only for a power of two (2048 gives
    // 11), which is checked further down. Zero is kept away because __builtin_ctz(0) is undefined.
    fs->min_io_bits = fs->min_io_size > 0 ? __builtin_ctz(unsigned(fs->min_io_size)) : 0;
    fs->max_write_size = fs->dev_info.max_write_size;
    fs->max_write_bits = fs->max_write_size > 0 ? __builtin_ctz(unsigned(fs->max_write_size)) : 0;

    bool quiet = fs->quiet_probe;
    if (fs->leb_size < UBIFS_MIN_LEB_SZ) {
        if (!quiet)
            ubifs_error(fs, "too small LEBs (%d bytes), min. is %d bytes", fs->leb_size, UBIFS_MIN_LEB_SZ);
        return -EINVAL;
    }
    if (fs->leb_cnt < UBIFS_MIN_LEB_CNT) {
        if (!quiet)
            ubifs_error(fs, "too few LEBs (%d), min. is %d", fs->leb_cnt, UBIFS_MIN_LEB_CNT);
        return -EINVAL;
    }
    // x & (x - 1) is 0 just for powers of two: 2048 & 2047 is 0, while 3000 & 2999 is 2992 and is
    // refused. The alignment arithmetic relies on this.
    if (fs->min_io_size <= 0 || (fs->min_io_size & (fs->min_io_size - 1))) {
        if (!quiet)
            ubifs_error(fs, "bad min. I/O size %d", fs->min_io_size);
        return -EINVAL;
    }
    // The largest write must be a power of two made of whole I/O units, so a write buffer of that
    // size can be flushed without a partial unit.
    if (fs->max_write_size < fs->min_io_size || fs->max_write_size % fs->min_io_size ||
        (fs->max_write_size & (fs->max_write_size - 1))) {
        if (!quiet)
            ubifs_error(fs, "bad write buffer size %d for %d min. I/O unit", fs->max_write_size, fs->min_io_size);
        return -EINVAL;
    }
    // Nodes are aligned to 8 bytes: a smaller unit counts as 8.
    if (fs->min_io_size < 8) {
        // This comes after the checks, which judge the device's own values, and before the aligned
        // sizes below, which must use the raised unit. A device with unit 1 and largest write 4
        // ends with 8 for both; a largest write of 64 stays as it is.
        fs->min_io_size = 8;
        fs->min_io_bits = 3;
        if (fs->max_write_size < fs->min_io_size) {
            fs->max_write_size = fs->min_io_size;
            fs->max_write_bits = fs->min_io_bits;
        }
    }
    fs->ref_node_aligned = ubifs_align_to(UBIFS_REF_NODE_SZ, fs->min_io_size);
    fs->master_node_aligned = ubifs_align_to(UBIFS_MST_NODE_SZ, fs->min_io_size);
    // The two watermarks are the smallest write and the largest node, each in whole I/O units.
    // ubifs_check_mount_space uses dark_wm as the least room for a read-write mount.
    fs->dead_wm = ubifs_align_to(UBIFS_MIN_WRITE_SZ, fs->min_io_size);
    fs->dark_wm = ubifs_align_to(UBIFS_MAX_NODE_SZ, fs->min_io_size);
    fs->key_bytes = UBIFS_SK_LEN;
    // Called again with true from init_constants_sb, which then takes the index node lengths from
    // the table.
    ubifs_init_ranges(fs, false);
    // The tail of a LEB that largest-size data nodes cannot fill. If such a node takes 4144 bytes,
    // a LEB of 126976 holds 30 of them and leaves 2656; init_constants_master takes this off the
    // reported capacity.
    fs->leb_data_waste = fs->leb_size % UBIFS_MAX_DATA_NODE_SZ;
    fs->max_bulk_bytes = min(UBIFS_MAX_BULK_READ, fs->leb_size);
    fs->log_reserve_bytes = fs->leb_size;
    return 0;
}

// Looks for a first mapped LEB and stops there, so a volume in use is usually recognised quickly,
// while an empty one is walked to the end. A negative answer from the lookup is passed on as an
// error.
int ubifs_check_volume_empty(ubifs_fs* fs)
{
    fs->vol_empty = true;
    for (int lnum = 0; lnum < fs->leb_cnt; lnum++) {
        int n = ubifs_leb_mapped(fs, lnum);
        if (n < 0)
            return n;
        if (n) {
            fs->vol_empty = false;
            break;
        }
        _cond_resched();
    }
    // An empty volume has to be formatted before it can be mounted, which takes writes, so either
    // kind of read-only state rules it out.
    if (fs->vol_empty && (fs->ro_media || fs->ro_mount)) {
        ubifs_error(fs, "can't format empty UBI volume: read-only %s", fs->ro_media ? "UBI volume" : "mount");
        return -EROFS;
    }
    // For a volume with content, read-only media is acceptable as long as the mount is read-only
    // too.
    if (fs->ro_media && !fs->ro_mount) {
        ubifs_error(fs, "cannot mount read-write - read-only media");
        return -EROFS;
    }
    return 0;
}


// File systems join this list near the end of mount_ubifs and leave it in ubifs_release_fs; the
// shrinker walks and reorders it.
constinit list_head ubifs_mounted_list = list_head_init(ubifs_mounted_list);
// Nests inside umount_mutex when mounting and releasing. The shrinker starts from this lock, so it
// may only try the mutexes: sleeping on one under a spinlock is not allowed, and the reversed
// order could deadlock.
DEFINE_SPINLOCK(ubifs_mounted_lock);

// ---- The mount source ----

// A number read with the base its prefix gives, ending the text: true with *out.
static bool whole_number(const char* p, int* out)
{
    // Without this test an empty text would convert to 0 with *end at the terminator and be taken
    // for volume 0.
    if (!isdigit(*p))
        return false;
    char* end;
    // Base 0 lets the prefix decide: "10" is 10, "0x10" is 16 and "010" is 8.
    unsigned long v = simple_strtoul(p, &end, 0);
    // Text left behind the number, as in "0_3", makes this fail with *out untouched, so the caller
    // can try another form.
    if (*end || v > 0x7FFFFFFF)
        return false;
    *out = int(v);
    return true;
}

// Fills in a device number and either a volume id or a name: "ubi5" is device 0, volume 5;
// "ubi0_3" is device 0, volume 3; "ubi1:data" is device 1, volume "data". The name points into
// dev_name and is not copied, so dev_name has to outlive its use.
int ubifs_parse_volume_source(const char* dev_name, ubifs_volume_source* out)
{
    out->ubi_num = 0;
    out->vol_id = -1;
    out->name = nullptr;
    if (!dev_name || strncmp(dev_name, "ubi", 3))
        return -EINVAL;
    const char* p = dev_name + 3;
    // "ubi:NAME" or "ubi!NAME": device 0, the volume by name.
    if (*p == ':' || *p == '!') {
        if (!p[1])
            return -EINVAL;
        out->name = p + 1;
        return 0;
    }
    if (!isdigit(*p))
        return -EINVAL;
    // "ubiY": device 0, volume Y.
    if (whole_number(p, &out->vol_id))
        return 0;
    char* end;
    // Read again from the same place, this time accepting a number that stops at a separator; end
    // then tells which form follows.
    unsigned long num = simple_strtoul(p, &end, 0);
    // Keeps the later cast to int from changing the value.
    if (num > 0x7FFFFFFF)
        return -EINVAL;
    // "ubiX_Y": device X, volume Y.
    if (*end == '_') {
        if (!whole_number(end + 1, &out->vol_id))
            return -EINVAL;
        out->ubi_num = int(num);
        return 0;
    }
    // "ubiX:NAME": device X, the volume by name.
    if ((*end == ':' || *end == '!') && end[1]) {
        out->ubi_num = int(num);
        out->name = end + 1;
        return 0;
    }
    // Reached by texts such as "ubi1:" with no name, or "ubi1x".
    return -EINVAL;
}

// The source is first tried as a path to a volume; only when that fails is it read as a "ubi..."
// name. A source that fits neither gives -EINVAL rather than the path's own error.
static ubi_volume_desc* open_volume_source(const char* name, int mode)
{
    if (!name || !*name)
        return ERR_PTR<ubi_volume_desc>(-EINVAL);
    ubi_volume_desc* desc = ubi_open_volume_path(name, mode);
    if (!IS_ERR(desc))
        return desc;
    ubifs_volume_source src;
    if (ubifs_parse_volume_source(name, &src))
        return ERR_PTR<ubi_volume_desc>(-EINVAL);
    if (src.name)
        return ubi_open_volume_nm(src.ubi_num, src.name, mode);
    return ubi_open_volume(src.ubi_num, src.vol_id, mode);
}

// ---- Inodes ----

static kmem_cache* ubifs_inode_slab;

// The slab runs this when it creates an object, not at each allocation. An inode must therefore go
// back to the slab with its VFS part in the state set up here.
static void ubifs_inode_once(void* obj)
{
    inode_init_once(&static_cast<ubifs_inode*>(obj)->vfs_inode);
}

int ubifs_inode_slab_create()
{
    ubifs_inode_slab = kmem_cache_create("ubifs_inode_slab", sizeof(ubifs_inode), 0,
                                         SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT, ubifs_inode_once);
    return ubifs_inode_slab ? 0 : -ENOMEM;
}

// Works without a cache too, and clears the pointer so that a second call does nothing.
void ubifs_inode_slab_destroy()
{
    if (ubifs_inode_slab)
        kmem_cache_destroy(ubifs_inode_slab);
    ubifs_inode_slab = nullptr;
}

inode* ubifs_inode_alloc(superblock*)
{
    // The zeroing below starts sizeof(inode) bytes in, so vfs_inode must remain the first member,
    // and what ubifs_inode_once set up there is preserved. It also makes inline_data null, which
    // ubifs_inode_free counts on for an inode that never got any.
    auto* ui = static_cast<ubifs_inode*>(kmem_cache_alloc(ubifs_inode_slab, GFP_NOFS));
    if (!ui)
        return nullptr;
    // Everything after the VFS inode starts zeroed.
    memset(reinterpret_cast<u8*>(ui) + sizeof(inode), 0, sizeof(*ui) - sizeof(inode));
    mutex_init(&ui->ui_mutex);
    init_rwsem(&ui->xattr_sem);
    return &ui->vfs_inode;
}

void ubifs_inode_free(inode* i)
{
    ubifs_inode* ui = ubifs_inode_of(i);
    // The inline data lives exactly as long as the inode, because a symlink's i_link points
    // straight into it.
    kfree(ui->inline_data);
    kmem_cache_free(ubifs_inode_slab, ui);
}

// Bits 8 to 19 hold the major number; the minor number is split between bits 0 to 7 and bits 20 to
// 31. For 0x10082C the major is 8 and the minor is 0x2C | 0x100 = 300.
dev_t ubifs_decode_dev(const void* data)
{
    u32 v = get_unaligned_le32(data);
    return MKDEV((v >> 8) & 0xFFF, (v & 0xFF) | ((v >> 12) & 0xFFF00));
}

// The inverse of ubifs_decode_dev for majors up to 0xFFF and minors up to 0xFFFFF: major 8 and
// minor 300 give 0x2C | 0x800 | 0x100000 = 0x10082C.
u32 ubifs_encode_dev(dev_t dev)
{
    u32 major = MAJOR(dev), minor = MINOR(dev);
    return (minor & 0xFF) | (major << 8) | ((minor & ~0xFFu) << 12);
}

// The checks of an inode node's values; 0 or the number of the failed check.
static int validate_inode(ubifs_fs* fs, const inode* i, const ubifs_ino_node* ino, inode_links links)
{
    const ubifs_inode* ui = ubifs_inode_of(i);
    // The limit is the one fill_super also hands to the VFS as s_maxbytes.
    if (i->i_size > fs->max_inode_bytes) {
        ubifs_error(fs, "inode is too large (%lld)", (long long)i->i_size);
        return 1;
    }
    // Every node of an inode, its own node included, is written after the inode was created:
    // a creation number at or past the node's own sequence number came from the medium, and
    // the data and directory reads rely on it being below theirs.
    if (ui->creat_sqnum >= le64_to_cpu(ino->ch.sqnum))
        return 6;
    // A name never points at an inode without links; taking one in would let an unlink drop
    // its count below zero and the last reference delete it while the name stays.
    if (links == inode_links::required && i->i_nlink == 0)
        return 7;
    // Added in 64 bits: in 32 bits, counts of 0xFFFFFFFF and 2 would wrap to 1 and pass.
    if (u64(ui->xattr_cnt) + ui->xattr_names > 65536)
        return 3;
    // The length came through a cast to int, so a stored value above 0x7FFFFFFF shows up as
    // negative. The upper bound keeps the later copy of inline data inside the node buffer.
    if (ui->data_len < 0 || ui->data_len > UBIFS_MAX_INO_DATA)
        return 4;
    if (ui->xattr && !S_ISREG(i->i_mode))
        return 5;
    // Just a warning: the inode still loads when its compressor is absent.
    if (!ubifs_compr_present(ui->compr_type))
        ubifs_warning(fs, "inode %lu uses '%s' compression, but it was not compiled in", (unsigned long)i->i_ino,
                      ubifs_compr_name(ui->compr_type));
    return 0;
}

// Copies `len` bytes of inline data into a new buffer with a terminating zero.
static int keep_inline_data(ubifs_inode* ui, const void* data, int len)
{
    // The extra byte lets a symlink target be used as a C string. The inode owns the buffer from
    // here on and ubifs_inode_free releases it.
    auto* buf = static_cast<u8*>(kmalloc(size_t(len) + 1, GFP_NOFS));
    if (!buf)
        return -ENOMEM;
    memcpy(buf, data, size_t(len));
    buf[len] = 0;
    ui->inline_data = buf;
    return 0;
}

// Sets the operations and inline data of an inode by its type: 0, the number of the failed
// check, or a negative error.
static int setup_inode_type(ubifs_fs* fs, inode* i, const ubifs_ino_node* ino)
{
    ubifs_inode* ui = ubifs_inode_of(i);
    switch (i->i_mode & S_IFMT) {
    case S_IFREG:
        i->i_mapping->a_ops = &ubifs_file_aops;
        i->i_op = &ubifs_file_inode_operations;
        i->i_fop = &ubifs_file_fops;
        // An extended attribute is stored as a regular-file inode with its value inline; an
        // ordinary file keeps its content in data nodes and must have no inline data.
        if (ui->xattr)
            return keep_inline_data(ui, ino->data, ui->data_len);
        return ui->data_len ? 10 : 0;
    case S_IFDIR:
        i->i_op = &ubifs_dir_iops;
        i->i_fop = &ubifs_dir_fops;
        return ui->data_len ? 11 : 0;
    case S_IFLNK: {
        i->i_op = &ubifs_symlink_iops;
        // Stricter than validate_inode, which accepts a length of 0: a link without a target is
        // refused.
        if (ui->data_len <= 0 || ui->data_len > UBIFS_MAX_INO_DATA)
            return 12;
        int err = keep_inline_data(ui, ino->data, ui->data_len);
        if (err)
            return err;
        // Lets the VFS follow the link from memory, without another read of the node.
        i->i_link = static_cast<char*>(ui->inline_data);
        return 0;
    }
    case S_IFBLK:
    case S_IFCHR: {
        // Two lengths of device number are accepted, but the decoding below uses the first 4 bytes
        // in either case.
        if (ui->data_len != 4 && ui->data_len != 8)
            return 13;
        int err = keep_inline_data(ui, ino->data, ui->data_len);
        if (err)
            return err;
        i->i_op = &ubifs_file_inode_operations;
        init_special_inode(i, i->i_mode, ubifs_decode_dev(ino->data));
        return 0;
    }
    case S_IFSOCK:
    case S_IFIFO:
        i->i_op = &ubifs_file_inode_operations;
        // Sockets and FIFOs have no device number, hence the 0.
        init_special_inode(i, i->i_mode, 0);
        return ui->data_len ? 14 : 0;
    default:
        return 15;
    }
}

// Returns a referenced inode or an ERR_PTR. A new inode comes from iget_locked locked and marked
// I_NEW, and other lookups of it wait, so each path from there must end in unlock_new_inode or
// iget_failed.
inode* ubifs_get_inode(superblock* sb, unsigned long inum, inode_links links)
{
    auto* fs = static_cast<ubifs_fs*>(sb->s_fs_info);
    inode* i = iget_locked(sb, u32(inum));
    if (!i)
        return ERR_PTR<inode>(-ENOMEM);
    // Already in memory: its fields may be newer than the node on flash, so nothing is read over
    // them.
    if (!(i->i_state & I_NEW))
        return i;
    ubifs_inode* ui = ubifs_inode_of(i);
    int err;
    // Sized for the largest inode node, as inline data follows the fixed part and its length is
    // not known yet.
    auto* ino = static_cast<ubifs_ino_node*>(kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_NOFS));
    if (!ino) {
        err = -ENOMEM;
        goto out;
    }
    {
        ubifs_key key;
        ino_key_init(&key, u32(inum));
        err = ubifs_tnc_fetch(fs, &key, ino, nullptr, nullptr);
        if (err)
            goto out_ino;
    }
    // Tells the VFS to leave the time stamps alone; the file system updates them itself, where it
    // can account for the dirtied inode.
    i->i_flags |= S_NOCMTIME | S_NOATIME;
    set_nlink(i, le32_to_cpu(ino->nlink));
    i->i_uid = make_kuid(&init_user_ns, le32_to_cpu(ino->uid));
    i->i_gid = make_kgid(&init_user_ns, le32_to_cpu(ino->gid));
    i->i_atime = {s64(le64_to_cpu(ino->atime_sec)), s32(le32_to_cpu(ino->atime_nsec))};
    i->i_mtime = {s64(le64_to_cpu(ino->mtime_sec)), s32(le32_to_cpu(ino->mtime_nsec))};
    i->i_ctime = {s64(le64_to_cpu(ino->ctime_sec)), s32(le32_to_cpu(ino->ctime_nsec))};
    i->i_mode = u16(le32_to_cpu(ino->mode));
    i->i_size = s64(le64_to_cpu(ino->size));
    ui->data_len = int(le32_to_cpu(ino->data_len));
    ui->flags = int(le32_to_cpu(ino->flags));
    // Two bits are kept, so a stored type of 5 becomes 1. The check for unknown types below
    // therefore looks at the value in the node, not at this field.
    ui->compr_type = le16_to_cpu(ino->compr_type) & 3;
    ui->creat_sqnum = le64_to_cpu(ino->creat_sqnum);
    ui->xattr_cnt = le32_to_cpu(ino->xattr_cnt);
    ui->xattr_size = le32_to_cpu(ino->xattr_size);
    ui->xattr_names = le32_to_cpu(ino->xattr_names);
    ui->xattr = (ui->flags & UBIFS_XATTR_FL) != 0;
    // The inode has just been read, so its in-memory, UBIFS and on-flash sizes agree.
    ui->synced_i_size = ui->ui_size = i->i_size;
    if (le16_to_cpu(ino->compr_type) >= UBIFS_COMPR_TYPES_CNT)
        ubifs_warning(fs, "inode %lu uses '%s' compression, but it was not compiled in", inum, "unknown");
    // The order matters: validate_inode bounds data_len before setup_inode_type copies that many
    // bytes, and dbg_verify_dir runs on an inode whose operations are set.
    err = validate_inode(fs, i, ino, links);
    if (!err)
        err = setup_inode_type(fs, i, ino);
    if (!err)
        err = dbg_verify_dir(fs, i);
    // Positive values are the numbers of failed checks; they are logged with a dump of the node
    // and turned into -EINVAL. Negative errors pass through unchanged.
    if (err > 0) {
        ubifs_error(fs, "inode %lu validation failed, error %d", inum, err);
        dbg_print_node(fs, ino, UBIFS_MAX_INO_NODE_SZ);
        err = -EINVAL;
    }
    if (err)
        goto out_ino;
    kfree(ino);
    // Done before unlocking, so that waiting lookups never see the inode without its flags.
    ubifs_apply_inode_flags(i);
    unlock_new_inode(i);
    return i;

out_ino:
    kfree(ino);
out:
    ubifs_error(fs, "failed to read inode %lu, error %d", inum, err);
    // Marks the inode bad, wakes the lookups waiting for it and drops the reference, so the caller
    // gets nothing to release.
    iget_failed(i);
    return ERR_PTR<inode>(err);
}

// The caller holds ui_mutex. The flag also stands for a budget held for this inode, which
// ubifs_inode_writeback or ubifs_inode_evict gives back.
void ubifs_inode_mark_dirty(inode* i, int)
{
    ubifs_inode* ui = ubifs_inode_of(i);
    ubifs_assert(ubifs_fs_of(i), mutex_is_locked(&ui->ui_mutex));
    if (!ui->dirty)
        ui->dirty = 1;
}

int ubifs_inode_writeback(inode* i, writeback_control*)
{
    ubifs_fs* fs = ubifs_fs_of(i);
    ubifs_inode* ui = ubifs_inode_of(i);
    int err = 0;
    ubifs_assert(fs, !ui->xattr);
    if (is_bad_inode(i))
        return 0;
    mutex_lock(&ui->ui_mutex);
    // Tested under ui_mutex: if another writer was faster, the budget has been returned already
    // and must not be returned twice.
    if (!ui->dirty) {
        mutex_unlock(&ui->ui_mutex);
        return 0;
    }
    // An inode without links is not written, since ubifs_inode_evict records its deletion instead;
    // the dirty flag and the budget are still cleared below.
    if (i->i_nlink) {
        err = ubifs_jnl_inode_write(fs, i);
        if (err)
            ubifs_error(fs, "can't write inode %lu, error %d", (unsigned long)i->i_ino, err);
        else
            err = dbg_verify_inode_size(fs, i, ui->ui_size);
    }
    // Cleared after a failed write as well, so the flag and the budget stay in step; the error
    // goes back to the caller.
    ui->dirty = 0;
    mutex_unlock(&ui->ui_mutex);
    ubifs_budget_return_inode(fs, ui);
    return err;
}

// Runs when the VFS drops an inode from memory. An inode with links left only loses its cached
// pages and its budget; one without links is deleted from flash too, unless it is bad.
void ubifs_inode_evict(inode* i)
{
    ubifs_fs* fs = ubifs_fs_of(i);
    ubifs_inode* ui = ubifs_inode_of(i);
    if (!ui->xattr) {
        ubifs_assert(fs, !atomic_read(&i->i_count));
        // The cached pages have to be gone before clear_inode, which expects an empty mapping.
        truncate_inode_pages_final(&i->i_data);
        if (i->i_nlink || is_bad_inode(i))
            goto done;
        // Both sizes are zeroed before the deletion is written, so that what goes to the journal
        // describes an empty inode.
        i->i_size = 0;
        ui->ui_size = 0;
        int err = ubifs_jnl_inode_delete(fs, i);
        if (err)
            ubifs_error(fs, "can't delete inode %lu, error %d", (unsigned long)i->i_ino, err);
    }
done:
    // Write-back may not have run for this inode, in which case its budget is still held and would
    // otherwise be lost for good.
    if (ui->dirty) {
        ubifs_budget_return_inode(fs, ui);
    } else {
        ubifs_budget_clear_nospace(fs);
    }
    clear_inode(i);
}

// True makes the VFS evict the inode with its last reference: without links there is nothing to
// cache, and an unhashed inode can no longer be found.
int ubifs_inode_should_drop(inode* i) { return !i->i_nlink || inode_unhashed(i); }

// ---- Superblock operations ----

static int flush_all_wbufs(ubifs_fs* fs)
{
    // Stops at the first failure, leaving the remaining heads unflushed.
    for (int n = 0; n < fs->head_cnt; n++) {
        int err = ubifs_wbuf_flush_locked(&fs->heads[n].wbuf);
        if (err)
            return err;
    }
    return 0;
}

// Returns 0 at once for the call that does not wait; the VFS follows it with a waiting one. The
// order then is write buffers, commit, UBI, so each step covers what the one before has written.
int ubifs_fs_sync(superblock* sb, int wait)
{
    auto* fs = static_cast<ubifs_fs*>(sb->s_fs_info);
    if (!wait)
        return 0;
    int err = flush_all_wbufs(fs);
    if (err)
        return err;
    err = ubifs_commit_now(fs);
    if (err)
        return err;
    // Whatever goes wrong in UBI is reported as -ENODEV.
    return ubi_sync(fs->vol_info.ubi_num) ? -ENODEV : 0;
}

// Counts are in UBIFS blocks of 4096 bytes. With 10 MiB free and 4 MiB reserved for root, f_bfree
// is 2560 and f_bavail is 1536.
int ubifs_fs_statfs(dentry* d, kstatfs* buf)
{
    auto* fs = static_cast<ubifs_fs*>(d->d_sb->s_fs_info);
    s64 free = ubifs_free_space(fs);
    buf->f_type = s32(UBIFS_SUPER_MAGIC);
    buf->f_bsize = UBIFS_BLOCK_SIZE;
    buf->f_blocks = u64(fs->block_cnt);
    buf->f_bfree = u64(free) / UBIFS_BLOCK_SIZE;
    // The comparison comes first because a negative difference cast to u64 would report an
    // enormous amount of free space.
    buf->f_bavail = free > fs->report_rp_size ? u64(free - fs->report_rp_size) / UBIFS_BLOCK_SIZE : 0;
    buf->f_files = 0;
    buf->f_ffree = 0;
    buf->f_namelen = UBIFS_MAX_NLEN;
    const u8* u = fs->volume_uuid;
    // Folds the 16 bytes of the UUID into the two words of the file system id, so the id stays the
    // same from mount to mount.
    buf->f_fsid[0] = s32(get_unaligned_le32(u) ^ get_unaligned_le32(u + 8));
    buf->f_fsid[1] = s32(get_unaligned_le32(u + 4) ^ get_unaligned_le32(u + 12));
    ubifs_assert(fs, buf->f_bfree <= u64(fs->block_cnt));
    return 0;
}

int ubifs_show_mount_opts(seq_file* s, dentry* root)
{
    ubifs_show_opts(static_cast<ubifs_fs*>(root->d_sb->s_fs_info), s);
    return 0;
}

// Dirty space counts along with free space, because garbage collection can turn it into free
// space.
int ubifs_check_mount_space(ubifs_fs* fs)
{
    ubifs_assert(fs, fs->dark_wm > 0);
    if (fs->lst.total_free + fs->lst.total_dirty < fs->dark_wm) {
        ubifs_error(fs, "insufficient free space to mount in R/W mode");
        return -ENOSPC;
    }
    return 0;
}

// Records the LEB kept for garbage collection as wholly free but taken, so that it is not handed
// out for other data. -1, the value set in alloc_fs, means that no LEB was found.
int ubifs_claim_gc_leb(ubifs_fs* fs)
{
    if (fs->gc_lnum == -1) {
        ubifs_error(fs, "no LEB for GC");
        return -EINVAL;
    }
    return lprops_change_one(fs, fs->gc_lnum, fs->leb_size, 0, LPROPS_TAKEN, 0, 0);
}

// Called at mount and at each remount with bulk reading on; a buffer that already exists is kept.
// Bulk reading is only a speed-up, so lack of memory turns it off instead of failing the mount.
void ubifs_bulk_read_setup(ubifs_fs* fs)
{
    ubifs_assert(fs, fs->bulk_read);
    if (fs->bu_buf)
        return;
    if (!fs->bulk_req)
        fs->bulk_req = static_cast<bulk_read_request*>(kmalloc(sizeof(bulk_read_request), GFP_KERNEL | __GFP_NOWARN));
    if (fs->bulk_req)
        fs->bu_buf = static_cast<u8*>(kmalloc(size_t(fs->max_bulk_bytes), GFP_KERNEL | __GFP_NOWARN));
    // A second, smaller attempt: a limit above 131072 bytes drops to 131072, which is easier to
    // get as one contiguous piece.
    if (fs->bulk_req && !fs->bu_buf && fs->max_bulk_bytes > 128 * 1024) {
        fs->max_bulk_bytes = 128 * 1024;
        fs->bu_buf = static_cast<u8*>(kmalloc(size_t(fs->max_bulk_bytes), GFP_KERNEL | __GFP_NOWARN));
    }
    if (!fs->bu_buf) {
        ubifs_warning(fs, "cannot allocate %d bytes of memory for bulk-read, disabling it", fs->max_bulk_bytes);
        fs->mount_opts.bulk_read_opt = 1;
        fs->bulk_read = false;
    }
}

// The callback alloc_heads installs in each journal head's write buffer; it passes the free and
// padding bytes on to the LEB properties.
int ubifs_head_flush_account(ubifs_fs* fs, int lnum, int free, int pad)
{
    return lprops_update_one(fs, lnum, free, pad, 0, 0);
}

// Constants that need the superblock.
static int init_constants_sb(ubifs_fs* fs)
{
    // Widened before multiplying: 20000 LEBs of 131072 bytes are 2621440000 bytes, more than an
    // int holds.
    fs->main_size_bytes = s64(fs->main_lebs) * fs->leb_size;
    fs->max_znode_size = 64 + 24 * fs->fanout;  // the in-memory record's size, as the Part fixes it
    ubifs_init_ranges(fs, true);
    fs->min_idx_node_sz = ubifs_align8(fs->ranges[UBIFS_IDX_NODE].len);
    fs->max_idx_node_sz = ubifs_align8(fs->ranges[UBIFS_IDX_NODE].max_len);
    // A commit start node followed by one reference node per journal head must fit in a single
    // LEB.
    int need = ubifs_align_to(UBIFS_CS_NODE_SZ + UBIFS_REF_NODE_SZ * fs->head_cnt, fs->min_io_size);
    if (fs->leb_size < need) {
        ubifs_error(fs, "too small LEB size %d, at least %d needed", fs->leb_size, need);
        return -EINVAL;
    }
    // Rounded up: 8388608 journal bytes in LEBs of 126976 fill 66 and part of another, so the
    // limit is 67 buds.
    fs->bud_cnt_limit = int((fs->max_bud_bytes + fs->leb_size - 1) / fs->leb_size);
    // Each bud needs an aligned reference node in the log, plus one LEB to spare. With 67 buds and
    // 2048-byte units that is 137216 bytes, so 2 LEBs and the extra one make 3.
    int log_need = (fs->ref_node_aligned * fs->bud_cnt_limit + fs->leb_size - 1) / fs->leb_size + 1;
    if (fs->log_lebs < log_need) {
        ubifs_error(fs, "too small log %d LEBs, required min. %d LEBs", fs->log_lebs, log_need);
        return -EINVAL;
    }
    ubifs_budget_init(fs);
    fs->bg_commit_bud_bytes = fs->max_bud_bytes * 13 / 16;
    // The background commit must not start before every head could have a bud with one LEB more.
    // With 3 heads and LEBs of 126976 the lower bound is 4 * 126976 + 1 = 507905; the hard limit
    // then stays at least one LEB above it.
    s64 t = s64(fs->head_cnt + 1) * fs->leb_size + 1;
    if (fs->bg_commit_bud_bytes < t)
        fs->bg_commit_bud_bytes = t;
    if (fs->max_bud_bytes < t + fs->leb_size)
        fs->max_bud_bytes = t + fs->leb_size;
    int err = lpt_check_geometry(fs);
    if (err)
        return err;
    // An index LEB can end in a gap where the next node did not fit, so room for one largest index
    // node is left out of the count.
    fs->idx_leb_usable = fs->leb_size - fs->max_idx_node_sz;
    return 0;
}

static void init_constants_master(ubifs_fs* fs)
{
    // Budgeting's copy of the on-flash index size, which each commit then keeps.
    fs->bi.old_idx_sz = fs->old_idx_sz;
    // A first value; mount_ubifs computes it again after the journal replay.
    fs->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(fs);
    fs->report_rp_size = ubifs_user_visible_space(fs, fs->rp_size);
    // Leaves out one LEB per head and three more, and the waste at each LEB's end: 1000 main LEBs
    // with 3 heads count as 994. The result is the total that ubifs_fs_statfs reports.
    s64 raw = s64(fs->main_lebs - fs->head_cnt - 3) * (fs->leb_size - fs->leb_data_waste);
    fs->block_cnt = ubifs_user_visible_space(fs, raw) / UBIFS_BLOCK_SIZE;
}

// On failure the heads set up so far stay in place; fill_super reacts to the error with
// ubifs_release_fs, which releases them.
static int alloc_heads(ubifs_fs* fs)
{
    fs->heads = static_cast<ubifs_jhead*>(kcalloc(size_t(fs->head_cnt), sizeof(ubifs_jhead), GFP_KERNEL));
    if (!fs->heads)
        return -ENOMEM;
    for (int n = 0; n < fs->head_cnt; n++) {
        list_init(&fs->heads[n].buds_list);
        ubifs_write_buffer* wbuf = &fs->heads[n].wbuf;
        int err = ubifs_wbuf_setup(fs, wbuf);
        if (err)
            return err;
        wbuf->on_sync = ubifs_head_flush_account;
        wbuf->head_index = n;
        fs->heads[n].grouped = true;
    }
    // The garbage collector's head is the exception: its buffer has no flush timer and its nodes
    // are not grouped.
    fs->heads[GCHD].wbuf.timer_off = true;
    fs->heads[GCHD].grouped = false;
    return 0;
}

// Returns early when the mount failed before the heads existed, and clears the pointer so that
// they are not released twice.
static void ubifs_free_heads(ubifs_fs* fs)
{
    if (!fs->heads)
        return;
    for (int n = 0; n < fs->head_cnt; n++)
        ubifs_wbuf_release(&fs->heads[n].wbuf);
    kfree(fs->heads);
    fs->heads = nullptr;
}

// What the journal and the index hold in memory: the unclean LEBs a read-only mount left for a
// remount that never came, the index LEBs GC emptied, the size tree, the index cache and the
// buds. Before the heads go: the buds' lists hang off them.
static void ubifs_free_journal_state(ubifs_fs* fs)
{
    // A record that failed before its lists were made has nothing on them.
    while (fs->unclean_lebs.next && !list_empty(&fs->unclean_lebs)) {
        auto* ucleb = list_first_entry(&fs->unclean_lebs, &ubifs_unclean_leb::list);
        list_unlink(&ucleb->list);
        kfree(ucleb);
    }
    if (fs->idx_gc.next)
        gc_idx_list_destroy(fs);
    ubifs_size_tree_free(fs);
    ubifs_free_log_state(fs);
    ubifs_tnc_teardown(fs);
}

static int start_bg_thread(ubifs_fs* fs)
{
    // The thread is created stopped and woken only after bg_thread is set. An error pointer is
    // never stored there, because stop_bg_thread takes a non-null value for a live thread.
    task_struct* t = kthread_create(ubifs_background_thread, fs, "%s", fs->bg_thread_name);
    if (IS_ERR(t)) {
        int err = int(PTR_ERR(t));
        ubifs_error(fs, "cannot spawn \"%s\", error %d", fs->bg_thread_name, err);
        return err;
    }
    fs->bg_thread = t;
    wake_up_process(t);
    return 0;
}

// May be called repeatedly: unmounting stops the thread early and ubifs_release_fs then finds the
// pointer null. kthread_stop waits until the thread has ended, so what it used can be freed
// afterwards.
static void stop_bg_thread(ubifs_fs* fs)
{
    if (fs->bg_thread) {
        (void)kthread_stop(fs->bg_thread);
        fs->bg_thread = nullptr;
    }
}


// Sets the in-use flag (a mount that is not clean until unmounted) and writes the master node.
static int mark_master_in_use(ubifs_fs* fs)
{
    // While this flag is on flash, a mount that finds it knows that the last one did not end
    // properly and sets need_recovery.
    fs->master_copy->flags |= cpu_to_le32(UBIFS_MST_DIRTY);
    return ubifs_store_master(fs);
}

// Declares the file system clean, so the write buffers must have been flushed before. The garbage
// collection LEB is stored as well, for the next mount to take up.
static int write_clean_master(ubifs_fs* fs)
{
    fs->master_copy->flags &= cpu_to_le32(~UBIFS_MST_DIRTY);
    fs->master_copy->flags |= cpu_to_le32(UBIFS_MST_NO_ORPHS);
    fs->master_copy->gc_lnum = cpu_to_le32(u32(fs->gc_lnum));
    return ubifs_store_master(fs);
}

static void mount_notices(ubifs_fs* fs)
{
    ubifs_notice(fs, "UBIFS: mounted UBI device %d, volume %d, name \"%s\"%s", fs->vol_info.ubi_num, fs->vol_info.vol_id,
                 fs->vol_info.name ? fs->vol_info.name : "", fs->ro_mount ? ", R/O mode" : "");
    ubifs_notice(fs, "LEB size: %d bytes (%d KiB), min./max. I/O unit sizes: %d bytes/%d bytes", fs->leb_size,
                 fs->leb_size >> 10, fs->min_io_size, fs->max_write_size);
    s64 x = s64(fs->main_lebs) * fs->leb_size;
    s64 y = s64(fs->log_lebs) * fs->leb_size + fs->max_bud_bytes;
    ubifs_notice(fs, "FS size: %lld bytes (%lld MiB, %d LEBs), journal size %lld bytes (%lld MiB, %d LEBs)",
                 (long long)x, (long long)(x >> 20), fs->main_lebs, (long long)y, (long long)(y >> 20),
                 fs->log_lebs + fs->bud_cnt_limit);
    ubifs_notice(fs, "reserved for root: %llu bytes (%llu KiB)", (unsigned long long)fs->report_rp_size,
                 (unsigned long long)(fs->report_rp_size >> 10));
    ubifs_notice(fs, "media format: w%d/r%d (latest is w%d/r%d), UUID %pUB%s", fs->format_version,
                 fs->ro_compat_format, UBIFS_FORMAT_VERSION, UBIFS_RO_COMPAT_VERSION, fs->volume_uuid,
                 fs->big_lpt ? ", big LPT model" : ", small LPT model");
}

// The one-time fixup a file system formatted for it asks at its first read-write mount: every
// LEB is rewritten with only its used bytes, so that the free space behind them reads as
// erased whatever the flasher left there.
static int fixup_lebs(ubifs_fs* fs)
{
    int err;
    // The master LEBs are used up to the end of the current master node.
    for (int lnum = UBIFS_MST_LNUM; lnum < UBIFS_LOG_LNUM; lnum++) {
        err = ubifs_rewrite_leb_used(fs, lnum, fs->master_offs + fs->master_node_aligned);
        if (err)
            return err;
    }
    // Walks the log from behind the head around to the tail: those LEBs hold nothing needed, so
    // zero bytes are kept. The head LEB itself is handled next, with just its commit start node.
    for (int lnum = ubifs_next_log_lnum(fs, fs->lhead_lnum); lnum != fs->ltail_lnum;
         lnum = ubifs_next_log_lnum(fs, lnum)) {
        err = ubifs_rewrite_leb_used(fs, lnum, 0);
        if (err)
            return err;
    }
    err = ubifs_rewrite_leb_used(fs, fs->lhead_lnum, ubifs_align_to(UBIFS_CS_NODE_SZ, fs->min_io_size));
    if (err)
        return err;
    for (int lnum = fs->lpt_first; lnum <= fs->lpt_last; lnum++) {
        // ltab is indexed from the first LPT LEB. A full LEB has no free tail to clean and is
        // skipped.
        int free = fs->ltab[lnum - fs->lpt_first].free;
        if (free > 0) {
            err = ubifs_rewrite_leb_used(fs, lnum, fs->leb_size - free);
            if (err)
                return err;
        }
    }
    for (int lnum = fs->orph_first; lnum <= fs->orph_last; lnum++) {
        err = ubifs_rewrite_leb_used(fs, lnum, 0);
        if (err)
            return err;
    }
    // With 100000 of 126976 bytes free, the first 26976 bytes are kept. The lookup needs the LEB
    // properties lock, which ubifs_run_space_fixup holds around the whole fixup.
    for (int lnum = fs->main_first; lnum < fs->leb_cnt; lnum++) {
        ubifs_leb_props* lp = ubifs_lpt_lookup_clean(fs, lnum);
        if (IS_ERR(lp))
            return int(PTR_ERR(lp));
        if (lp->free > 0) {
            err = ubifs_rewrite_leb_used(fs, lnum, fs->leb_size - lp->free);
            if (err)
                return err;
        }
    }
    return 0;
}

// Needs a read-write file system with the LPT opened, since the free space per LEB comes from
// there.
int ubifs_run_space_fixup(ubifs_fs* fs)
{
    ubifs_assert(fs, fs->space_fixup);
    ubifs_assert(fs, !fs->ro_mount);
    ubifs_notice(fs, "start fixing up free space");
    lprops_lock(fs);
    int err = fixup_lebs(fs);
    ubifs_assert(fs, fs->lst.empty_lebs >= 0 && fs->lst.empty_lebs <= fs->main_lebs);
    lprops_unlock(fs);
    if (err)
        return err;
    // The flag is dropped only after every LEB was done, and super_dirty makes the caller store
    // the superblock. A power cut before that leaves the flag on flash, and the next read-write
    // mount repeats the fixup.
    fs->space_fixup = false;
    fs->super_copy->flags &= cpu_to_le32(~UBIFS_FLG_SPACE_FIXUP);
    fs->super_dirty = true;
    ubifs_notice(fs, "free space fixup complete");
    return 0;
}

// The buffer only a read-write mount needs: the reserve for data writes whose own buffer
// cannot be had (the index commit allocates its LEB buffer itself).
static int alloc_rw_buffers(ubifs_fs* fs)
{
    // An existing buffer is kept, so repeated calls do not leak one.
    if (!fs->write_reserve_buf) {
        fs->write_reserve_buf = static_cast<u8*>(kmalloc(WRITE_RESERVE_BUF_SZ, GFP_KERNEL));
        if (!fs->write_reserve_buf)
            return -ENOMEM;
    }
    return 0;
}

static void free_rw_buffers(ubifs_fs* fs)
{
    kfree(fs->write_reserve_buf);
    fs->write_reserve_buf = nullptr;
}

// Frees what the mount built, in reverse order; safe on a partly built record.
void ubifs_release_fs(ubifs_fs* fs)
{
    // The debugfs entries go first, since they give access to the state freed below.
    dbgfs_fs_remove(fs);
    spin_lock(&ubifs_mounted_lock);
    // alloc_fs makes the link point to itself, so a mount that failed before joining the list is
    // recognised here. Unlinking before anything is freed keeps the shrinker away from a record
    // being torn down.
    if (!list_empty(&fs->mounted_link))
        list_unlink_init(&fs->mounted_link);
    spin_unlock(&ubifs_mounted_lock);
    // The thread works on the journal and the index, so it has to end before they are freed.
    stop_bg_thread(fs);
    ubifs_free_journal_state(fs);
    ubifs_free_heads(fs);
    ubifs_free_orphan_lists(fs);
    lpt_close(fs, false);
    free_rw_buffers(fs);
    kfree(fs->auth_key_opt);
    fs->auth_key_opt = nullptr;
    kfree(fs->auth_hash_opt);
    fs->auth_hash_opt = nullptr;
    kfree(fs->recovered_master);
    fs->recovered_master = nullptr;
    kfree(fs->master_copy);
    fs->master_copy = nullptr;
    kfree(fs->bu_buf);
    fs->bu_buf = nullptr;
    kfree(fs->bulk_req);
    fs->bulk_req = nullptr;
    // Allocated with vmalloc in mount_ubifs, hence vfree. The volume descriptor and the record
    // itself are not released here: the first is closed by the callers, the second is freed in
    // ubifs_fs_kill_sb.
    vfree(fs->leb_scratch_buf);
    fs->leb_scratch_buf = nullptr;
    kfree(fs->super_copy);
    fs->super_copy = nullptr;
    dbg_state_free(fs);
}

// Steps 5 to 21 of a mount, with the superblock's flags set.
static int mount_ubifs(ubifs_fs* fs)
{
    // Errors return from where they happen, without undoing anything; fill_super then calls
    // ubifs_release_fs, which copes with a partly built record. The caller holds umount_mutex.
    int err;
    fs->ro_mount = sb_rdonly(fs->vfs_sb);
    // A silent mount hides the messages of probing a volume that may not be UBIFS at all. Once the
    // superblock has been accepted, the flag is cleared and later errors are reported.
    fs->quiet_probe = fs->vfs_sb->s_flags & SB_SILENT;
    err = ubifs_init_constants_early(fs);
    if (err)
        return err;
    err = dbg_state_create(fs);
    if (err)
        return err;
    // Before the superblock is loaded: on an empty volume there is none to read yet.
    err = ubifs_check_volume_empty(fs);
    if (err)
        return err;
    fs->leb_scratch_buf = static_cast<u8*>(vmalloc(size_t(fs->leb_size)));
    if (!fs->leb_scratch_buf)
        return -ENOMEM;
    if (!fs->ro_mount) {
        err = alloc_rw_buffers(fs);
        if (err)
            return err;
    }
    if (fs->bulk_read)
        ubifs_bulk_read_setup(fs);
    fs->mount_in_progress = true;
    // Refused rather than ignored, so that nobody takes an unauthenticated mount for an
    // authenticated one.
    if (fs->auth_key_opt && *fs->auth_key_opt) {
        ubifs_error(fs, "auth_key_name, but UBIFS is built without authentication support");
        return -EINVAL;
    }
    err = ubifs_load_superblock(fs);
    if (err)
        return err;
    fs->quiet_probe = false;
    if (fs->time_gran)
        fs->vfs_sb->s_time_gran = fs->time_gran;
    if (!ubifs_compr_present(fs->dflt_compr)) {
        ubifs_error(fs, "'compressor \"%s\" is not compiled in", ubifs_compr_name(fs->dflt_compr));
        return -ENOTSUPP;
    }
    err = init_constants_sb(fs);
    if (err)
        return err;
    // The number of heads is a superblock value, so this cannot be done earlier.
    err = alloc_heads(fs);
    if (err)
        return err;
    snprintf(fs->bg_thread_name, sizeof(fs->bg_thread_name), "ubifs_bgt%d_%d", fs->vol_info.ubi_num, fs->vol_info.vol_id);
    if (!fs->ro_mount) {
        err = start_bg_thread(fs);
        if (err)
            return err;
    }
    err = ubifs_load_master(fs);
    if (err)
        return err;
    init_constants_master(fs);
    // Found set: the file system was in use when it was last left.
    if (fs->master_copy->flags & cpu_to_le32(UBIFS_MST_DIRTY)) {
        ubifs_notice(fs, "recovery needed");
        fs->need_recovery = true;
    }
    if (fs->need_recovery && !fs->ro_mount) {
        err = ubifs_recover_heads(fs, fs->leb_scratch_buf);
        if (err)
            return err;
    }
    // The read side is opened for every mount, the write side just for a read-write one;
    // remount_rw opens that later if needed.
    err = lpt_open(fs, true, !fs->ro_mount);
    if (err)
        return err;
    if (!fs->ro_mount) {
        // Needs the LPT for the free space of each LEB, and comes before the mount writes nodes of
        // its own into that space.
        if (fs->space_fixup) {
            err = ubifs_run_space_fixup(fs);
            if (err)
                return err;
        }
        // On a file system found clean, the in-use flag reaches flash before the mount changes
        // anything further, so a power cut from here on leads to recovery.
        if (!fs->need_recovery) {
            err = mark_master_in_use(fs);
            if (err)
                return err;
        }
        // Covers the flag cleared by the fixup as well as other changes noted in super_dirty.
        if (fs->super_dirty) {
            err = ubifs_store_superblock(fs, fs->super_copy);
            if (err)
                return err;
            fs->super_dirty = false;
        }
    }
    // The replay needs the index root, because it puts the journal's changes on top of the index
    // of the last commit.
    err = ubifs_tnc_load_root(fs);
    if (err)
        return err;
    err = dbg_verify_index_size(fs, fs->old_idx_sz);
    if (err)
        return err;
    err = ubifs_journal_replay(fs);
    if (err)
        return err;
    // Replay has changed the index and its sizes, so the earlier value no longer holds.
    fs->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(fs);
    err = ubifs_orphans_mount(fs, fs->need_recovery, fs->ro_mount);
    if (err)
        return err;
    if (!fs->ro_mount) {
        err = ubifs_check_mount_space(fs);
        if (err)
            return err;
        // The log is a ring: when the LEB after the head is the tail, there is no free log LEB
        // left for new references, so it is compacted first.
        if (ubifs_next_log_lnum(fs, fs->lhead_lnum) == fs->ltail_lnum) {
            err = ubifs_log_compact(fs);
            if (err)
                return err;
        }
        // The stages of recovery depend on each other, and each runs only if the previous one
        // succeeded.
        if (fs->need_recovery) {
            err = ubifs_fix_sizes(fs, true);
            if (!err)
                err = ubifs_recovery_gc_commit(fs);
            if (!err)
                err = ubifs_cut_past_sizes(fs);
        } else {
            err = ubifs_claim_gc_leb(fs);
            // Unmapping leaves the reserved LEB erased and ready for the garbage collector.
            if (!err)
                err = ubifs_unmap_leb(fs, fs->gc_lnum);
        }
        if (!err)
            err = lprops_check_accounting(fs);
        if (err)
            return err;
    } else if (fs->need_recovery) {
        // A read-only mount passes false here, and need_recovery stays set so that remount_rw can
        // finish the work.
        err = ubifs_fix_sizes(fs, false);
        if (err)
            return err;
    } else {
        // The LEB is claimed in a clean read-only mount too, but not unmapped, which would change
        // the flash; remount_rw does that.
        err = ubifs_claim_gc_leb(fs);
        if (err)
            return err;
    }
    // From here on the shrinker can find the file system, but it gives up on umount_mutex while
    // fill_super holds it.
    spin_lock(&ubifs_mounted_lock);
    list_push_back(&fs->mounted_link, &ubifs_mounted_list);
    spin_unlock(&ubifs_mounted_lock);
    if (fs->need_recovery) {
        if (fs->ro_mount) {
            ubifs_notice(fs, "recovery deferred");
        } else {
            fs->need_recovery = false;
            ubifs_notice(fs, "recovery completed");
        }
    }
    err = dbg_verify_fs(fs);
    if (err)
        return err;
    err = dbgfs_fs_create(fs);
    if (err)
        return err;
    fs->mount_in_progress = false;
    mount_notices(fs);
    return 0;
}

// Returns a record with its locks, lists and defaults set, or null. The lists must be ready this
// early because ubifs_release_fs examines them even after an early failure.
static ubifs_fs* alloc_fs(ubi_volume_desc* desc)
{
    auto* fs = static_cast<ubifs_fs*>(kzalloc(sizeof(ubifs_fs), GFP_KERNEL));
    if (!fs)
        return nullptr;
    mutex_init(&fs->umount_mutex);
    mutex_init(&fs->lp_mutex);
    mutex_init(&fs->tnc_mutex);
    mutex_init(&fs->bu_mutex);
    list_init(&fs->mounted_link);
    list_init(&fs->idx_gc);
    list_init(&fs->unclean_lebs);
    list_init(&fs->replay_entries);
    list_init(&fs->replay_bud_list);
    fs->size_fixup_tree = RB_ROOT;
    ubifs_jnl_init_record(fs);
    atomic_set(&fs->dirty_pg_cnt, 0);
    fs->skip_data_crc = true;
    fs->assert_mode = UBIFS_ASSERT_RO;
    fs->top_inum = UBIFS_FIRST_INUM;
    fs->lhead_lnum = fs->ltail_lnum = UBIFS_LOG_LNUM;
    // LEB 0 is a valid number, so "none" has to be -1.
    fs->gc_lnum = -1;
    ubi_get_volume_info(desc, &fs->vol_info);
    if (ubi_get_device_info(fs->vol_info.ubi_num, &fs->dev_info)) {
        kfree(fs);
        return nullptr;
    }
    return fs;
}

// sget calls this for existing superblocks. One without a record cannot match; otherwise the
// volume's device number decides, whatever spelling of the source was used.
int ubifs_same_volume_test(superblock* sb, void* data)
{
    auto* mine = static_cast<ubifs_fs*>(data);
    auto* other = static_cast<ubifs_fs*>(sb->s_fs_info);
    return other && other->vol_info.cdev == mine->vol_info.cdev;
}

// Once this succeeds the superblock owns the record, and ubifs_fs_kill_sb frees it.
static int ubifs_fs_set_super(superblock* sb, void* data)
{
    int err = set_anon_super(sb, nullptr);
    if (!err)
        sb->s_fs_info = data;
    return err;
}

extern const super_operations ubifs_super_operations;

static int fill_super(superblock* sb, ubifs_fs* fs, void* data)
{
    fs->vfs_sb = sb;
    // A second descriptor, opened for writing and kept for the life of the mount; the caller's
    // read-only one served to identify the volume.
    fs->ubi_desc = ubi_open_volume(fs->vol_info.ubi_num, fs->vol_info.vol_id, UBI_READWRITE);
    if (IS_ERR(fs->ubi_desc)) {
        int err = int(PTR_ERR(fs->ubi_desc));
        // An error pointer must not remain where later code expects a descriptor or null.
        fs->ubi_desc = nullptr;
        return err;
    }
    int err = ubifs_parse_mount_opts(fs, static_cast<char*>(data), false);
    if (!err)
        err = super_setup_bdi_name(sb, "ubifs_%d_%d", fs->vol_info.ubi_num, fs->vol_info.vol_id);
    // Nothing else has been set up at this point, so closing the volume is enough.
    if (err) {
        ubi_close_volume(fs->ubi_desc);
        fs->ubi_desc = nullptr;
        return err;
    }
    sb->s_magic = UBIFS_SUPER_MAGIC;
    sb->s_blocksize = UBIFS_BLOCK_SIZE;
    sb->s_blocksize_bits = 12;
    // 2 TiB, used both for the VFS limit and for the check in validate_inode.
    fs->max_inode_bytes = s64(1) << 41;
    sb->s_maxbytes = fs->max_inode_bytes;
    sb->s_op = &ubifs_super_operations;
    sb->s_xattr = ubifs_xattr_handler_table;

    mutex_lock(&fs->umount_mutex);
    // umount_mutex is held until the root directory is in place, which keeps the shrinker out of a
    // half-built mount.
    err = mount_ubifs(fs);
    if (err) {
        ubifs_release_fs(fs);
        goto out_unlock;
    }
    {
        // The root must have links, like an inode reached through a name.
        inode* root = ubifs_get_inode(sb, UBIFS_ROOT_INO, inode_links::required);
        if (IS_ERR(root)) {
            err = int(PTR_ERR(root));
            ubifs_release_fs(fs);
            goto out_unlock;
        }
        sb->s_root = d_make_root(root);
        // d_make_root has already dropped the inode on failure. As s_root stays null, the VFS will
        // not call put_super, so the record is torn down here.
        if (!sb->s_root) {
            err = -ENOMEM;
            ubifs_release_fs(fs);
            goto out_unlock;
        }
    }
    mutex_unlock(&fs->umount_mutex);
    return 0;

out_unlock:
    mutex_unlock(&fs->umount_mutex);
    ubi_close_volume(fs->ubi_desc);
    fs->ubi_desc = nullptr;
    return err;
}

// Opens the volume to learn its identity, then lets sget either find the superblock already
// mounted from it or make a new one. The read-only descriptor is closed on success and failure
// alike, as fill_super keeps its own.
dentry* ubifs_mount_fs(fs_type* type, int flags, const char* dev_name, void* data)
{
    ubi_volume_desc* desc = open_volume_source(dev_name, UBI_READONLY);
    if (IS_ERR(desc)) {
        int err = int(PTR_ERR(desc));
        if (!(flags & int(SB_SILENT)))
            pr_err("UBIFS error (pid: %d): cannot open \"%s\", error %d\n", current->pid, dev_name ? dev_name : "",
                   err);
        return ERR_PTR<dentry>(err);
    }
    ubifs_fs* fs = alloc_fs(desc);
    dentry* result;
    superblock* sb;
    if (!fs) {
        result = ERR_PTR<dentry>(-ENOMEM);
        goto out_close;
    }
    sb = sget(type, ubifs_same_volume_test, ubifs_fs_set_super, u32(flags), fs);
    if (IS_ERR(sb)) {
        result = ERR_PTR<dentry>(PTR_ERR(sb));
        // sget failed, so no superblock owns the record yet.
        kfree(fs);
        goto out_close;
    }
    // The volume is mounted already and the new record is not needed. Both mounts share one
    // superblock with a single mode, so a request for the other mode is answered with -EBUSY.
    if (sb->s_root) {
        kfree(fs);
        if ((u32(flags) ^ sb->s_flags) & SB_RDONLY) {
            deactivate_locked_super(sb);
            result = ERR_PTR<dentry>(-EBUSY);
            goto out_close;
        }
    } else {
        int err = fill_super(sb, fs, data);
        if (err) {
            // This drops the superblock and ends in ubifs_fs_kill_sb, which frees the record;
            // freeing it here as well would be a double free.
            deactivate_locked_super(sb);
            result = ERR_PTR<dentry>(err);
            goto out_close;
        }
        sb->s_flags |= SB_ACTIVE | SB_NOATIME;
    }
    ubi_close_volume(desc);
    // The mount needs its own reference to the root, besides the one the superblock holds.
    return dget(sb->s_root);

out_close:
    ubi_close_volume(desc);
    return result;
}

// The VFS calls this after evicting the inodes, for a superblock that got its root.
void ubifs_fs_put_super(superblock* sb)
{
    auto* fs = static_cast<ubifs_fs*>(sb->s_fs_info);
    ubifs_notice(fs, "un-mount UBI device %d", fs->vol_info.ubi_num);
    // With the inodes gone, all budgets must have been returned. After an error that forced
    // read-only mode this cannot be expected.
    if (!fs->ro_error) {
        ubifs_assert(fs, fs->bi.idx_growth == 0);
        ubifs_assert(fs, fs->bi.dd_growth == 0);
        ubifs_assert(fs, fs->bi.data_growth == 0);
    }
    mutex_lock(&fs->umount_mutex);
    if (!fs->ro_mount) {
        // Stopped first, so that nothing starts a commit while the last writes are made.
        stop_bg_thread(fs);
        // Nothing more may be written after such an error; the timers are cancelled so that they
        // do not fire on freed write buffers.
        if (fs->ro_error) {
            for (int n = 0; n < fs->head_cnt; n++)
                hrtimer_cancel(&fs->heads[n].wbuf.timer);
        } else {
            // Buffered nodes have to be on flash before the master node says that the file system
            // is clean.
            if (flush_all_wbufs(fs))
                ubifs_switch_to_ro(fs, -EIO);
            int err = write_clean_master(fs);
            if (err)
                ubifs_error(fs, "failed to write master node, error %d", err);
        }
    }
    ubifs_release_fs(fs);
    ubi_close_volume(fs->ubi_desc);
    fs->ubi_desc = nullptr;
    mutex_unlock(&fs->umount_mutex);
}

void ubifs_fs_kill_sb(superblock* sb)
{
    auto* fs = static_cast<ubifs_fs*>(sb->s_fs_info);
    // The record is fetched beforehand and freed last, because kill_anon_super evicts inodes and
    // calls ubifs_fs_put_super, which still use it, and may release the superblock.
    kill_anon_super(sb);
    kfree(fs);
}

// Does what a read-only mount left out, under umount_mutex. err acts as a chain: after a failure
// the remaining steps are passed over and the common undo code runs.
static int remount_rw(ubifs_fs* fs)
{
    if (fs->ro_error) {
        ubifs_notice(fs, "cannot re-mount R/W due to prior errors");
        return -EROFS;
    }
    if (fs->ro_media) {
        ubifs_notice(fs, "cannot re-mount R/W - UBI volume is R/O");
        return -EROFS;
    }
    if (fs->rw_unsupported) {
        ubifs_error(fs, "the file-system is not R/W-compatible");
        ubifs_notice(fs, "on-flash format version is w%d/r%d, but software only supports up to version w%d/r%d",
                     fs->format_version, fs->ro_compat_format, UBIFS_FORMAT_VERSION, UBIFS_RO_COMPAT_VERSION);
        return -EROFS;
    }
    mutex_lock(&fs->umount_mutex);
    fs->remounting_rw = true;
    // Cleared before the work starts, as the steps write to flash and ubifs_run_space_fixup
    // asserts it.
    fs->ro_mount = false;
    int err = 0;
    if (fs->space_fixup)
        err = ubifs_run_space_fixup(fs);
    if (!err)
        err = ubifs_check_mount_space(fs);
    if (!err && fs->need_recovery) {
        ubifs_notice(fs, "completing deferred recovery");
        // Deferred recovery begins with the master node; the recorded sizes, the unclean LEBs and
        // the journal heads follow.
        err = ubifs_write_deferred_master(fs);
        if (!err)
            err = ubifs_fix_sizes(fs, true);
        if (!err)
            err = ubifs_clean_unclean_lebs(fs, fs->leb_scratch_buf);
        if (!err)
            err = ubifs_recover_heads(fs, fs->leb_scratch_buf);
    } else if (!err) {
        // Without recovery, the orphan area is wiped before new changes are made.
        err = ubifs_orphans_wipe(fs);
    }
    // After a deferred recovery the flag may be set already, and then no second master write is
    // needed.
    if (!err && !(fs->master_copy->flags & cpu_to_le32(UBIFS_MST_DIRTY)))
        err = mark_master_in_use(fs);
    if (!err && fs->super_dirty) {
        err = ubifs_store_superblock(fs, fs->super_copy);
        if (!err)
            fs->super_dirty = false;
    }
    if (!err)
        err = alloc_rw_buffers(fs);
    // Only the write side: the read side has been open since the mount.
    if (!err)
        err = lpt_open(fs, false, true);
    if (!err && !fs->orph_buf) {
        fs->orph_buf = static_cast<u8*>(kmalloc(size_t(fs->leb_size), GFP_KERNEL));
        if (!fs->orph_buf)
            err = -ENOMEM;
    }
    // Started after the buffers and the LPT write side exist, since the thread may run a commit
    // that needs them.
    if (!err)
        err = start_bg_thread(fs);
    if (!err && ubifs_next_log_lnum(fs, fs->lhead_lnum) == fs->ltail_lnum)
        err = ubifs_log_compact(fs);
    if (!err) {
        if (fs->need_recovery) {
            err = ubifs_recovery_gc_commit(fs);
            if (!err)
                err = ubifs_cut_past_sizes(fs);
        } else
            err = ubifs_unmap_leb(fs, fs->gc_lnum);
    }
    // Takes back only what read-write mode added. lpt_close with true keeps the read side, so the
    // file system goes on as a read-only mount.
    if (err) {
        fs->ro_mount = true;
        kfree(fs->orph_buf);
        fs->orph_buf = nullptr;
        stop_bg_thread(fs);
        free_rw_buffers(fs);
        lpt_close(fs, true);
        fs->remounting_rw = false;
        mutex_unlock(&fs->umount_mutex);
        return err;
    }
    fs->remounting_rw = false;
    if (fs->need_recovery) {
        fs->need_recovery = false;
        ubifs_notice(fs, "deferred recovery completed");
    }
    mutex_unlock(&fs->umount_mutex);
    return 0;
}

// The mirror of remount_rw: stop the thread, flush, write a clean master node, then drop what only
// writing needs.
static int remount_ro(ubifs_fs* fs)
{
    if (fs->ro_error) {
        ubifs_notice(fs, "cannot re-mount R/O due to prior errors");
        return -EROFS;
    }
    ubifs_assert(fs, !fs->need_recovery);
    ubifs_assert(fs, !fs->ro_mount);
    mutex_lock(&fs->umount_mutex);
    stop_bg_thread(fs);
    // The flush precedes the clean master node for the same reason as at unmount; a failure in
    // either switches the file system to read-only error mode.
    if (flush_all_wbufs(fs))
        ubifs_switch_to_ro(fs, -EIO);
    if (write_clean_master(fs))
        ubifs_switch_to_ro(fs, -EIO);
    kfree(fs->orph_buf);
    fs->orph_buf = nullptr;
    free_rw_buffers(fs);
    lpt_close(fs, true);
    // Set after the last write, because the steps above still need a writable file system.
    fs->ro_mount = true;
    mutex_unlock(&fs->umount_mutex);
    return 0;
}

// Options are parsed before the mode changes, so a bad option leaves the mode as it was. If the
// mode does not change, only the options take effect.
int ubifs_fs_remount(superblock* sb, int* flags, char* data)
{
    auto* fs = static_cast<ubifs_fs*>(sb->s_fs_info);
    (void)sync_filesystem(sb);
    int err = ubifs_parse_mount_opts(fs, data, true);
    if (err) {
        ubifs_error(fs, "invalid or unknown remount parameter");
        return err;
    }
    if (fs->ro_mount && !(u32(*flags) & SB_RDONLY))
        err = remount_rw(fs);
    else if (!fs->ro_mount && (u32(*flags) & SB_RDONLY))
        err = remount_ro(fs);
    if (err)
        return err;
    if (fs->bulk_read) {
        ubifs_bulk_read_setup(fs);
    } else {
        // bu_mutex keeps a bulk read from using the buffer while it is freed. The null pointer
        // makes ubifs_bulk_read_setup allocate again if the option is turned back on.
        mutex_lock(&fs->bu_mutex);
        kfree(fs->bu_buf);
        fs->bu_buf = nullptr;
        mutex_unlock(&fs->bu_mutex);
    }
    return 0;
}

// fill_super installs this table. alloc_inode and free_inode belong together, as both work on
// ubifs_inode_slab.
const super_operations ubifs_super_operations = {
    .alloc_inode = ubifs_inode_alloc,
    .free_inode = ubifs_inode_free,
    .dirty_inode = ubifs_inode_mark_dirty,
    .write_inode = ubifs_inode_writeback,
    .drop_inode = ubifs_inode_should_drop,
    .evict_inode = ubifs_inode_evict,
    .put_super = ubifs_fs_put_super,
    .sync_fs = ubifs_fs_sync,
    .statfs = ubifs_fs_statfs,
    .remount_fs = ubifs_fs_remount,
    .show_options = ubifs_show_mount_opts,
};

// The mount source is a UBI volume, not a block device, so the type has its own mount function and
// superblocks on anonymous device numbers.
fs_type ubifs_fs_type = {
    .name = "ubifs",
    .legacy_mount = ubifs_mount_fs,
    .kill_sb = ubifs_fs_kill_sb,
};

// Start-up: the inode cache, the index cache's shrinker, the compressors, the debugfs
// directory and the file-system type.
int ubifs_module_start()
{
    // Each failure undoes the earlier steps in reverse order. The inode cache comes first because
    // no inode can be read without it.
    int err = ubifs_inode_slab_create();
    if (err)
        return err;
    err = register_shrinker(&ubifs_znode_shrinker);
    if (err) {
        ubifs_inode_slab_destroy();
        return err;
    }
    err = ubifs_compressors_setup();
    if (err) {
        unregister_shrinker(&ubifs_znode_shrinker);
        ubifs_inode_slab_destroy();
        return err;
    }
    (void)dbgfs_global_create();
    // Registered last, since a mount may arrive as soon as the type is known and then needs
    // everything above.
    err = register_filesystem(&ubifs_fs_type);
    if (err) {
        pr_err("UBIFS error (pid %d): cannot register file system, error %d\n", current->pid, err);
        dbgfs_global_remove();
        ubifs_compressors_release();
        unregister_shrinker(&ubifs_znode_shrinker);
        ubifs_inode_slab_destroy();
        return err;
    }
    return 0;
}

static __init_text int ubifs_initcall() { return ubifs_module_start(); }
device_initcall(ubifs_initcall);

}  // namespace varnu
