// "extentfs": see extentfs.h. Files live only as long as their inodes (no names but the root);
// the extent lists are in memory, the data on the block device.
#include "extentfs.h"

#include <uapi/varnu/blkdev.h>
#include <uapi/varnu/stat.h>
#include <varnu/bio.h>
#include <varnu/blkdev.h>
#include <varnu/buffer_head.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/filemap.h>
#include <varnu/fs_context.h>
#include <varnu/genhd.h>
#include <varnu/inode.h>
#include <varnu/iov_iter.h>
#include <varnu/libfs.h>
#include <varnu/mm_types.h>
#include <varnu/mount.h>
#include <varnu/pagemap.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/writeback.h>

#include "../../../block/blk.h"
#include "../block/test_ramdisk.h"

namespace varnu::extentfs {

namespace {

// Unit of the page writer's walk over a page and the size of the page that holds inline data.
constexpr unsigned PAGE_BYTES = 4096;

// The VFS inode and the private record share one allocation. The VFS only sees &vfs_inode, and
// of() steps back from it to the whole, so each inode given to of() must come from
// extentfs_alloc_inode.
struct extentfs_inode {
    inode vfs_inode;
    file_record rec;
    unsigned inline_offset;
};

extentfs_inode* of(inode* ino) { return container_of(ino, &extentfs_inode::vfs_inode); }

// The bdev handed to the next mount (mounts are made one at a time by the cases).
block_device* pending_bdev;
// Device byte range for the next mount's allocator. extentfs_fill_super copies both values into
// the volume, so a later mount does not disturb an earlier one.
u64 pending_first, pending_end;

// ---- extents ----

void insert(file_record* r, const extent& e)
{
    // A full list stays as it is: the new extent is dropped and the caller is not told.
    if (r->nr == MAX_EXTENTS)
        return;
    // Insertion from the back: extents with a larger offset move up one slot until the place is
    // found. This keeps the list sorted, which next_start relies on. Neighbours are neither merged
    // nor checked for overlap.
    unsigned i = r->nr;
    while (i && r->map[i - 1].offset > e.offset) {
        r->map[i] = r->map[i - 1];
        i--;
    }
    r->map[i] = e;
    r->nr++;
}

// Makes [pos, pos + len) of the extent at index i a run of its own with `kind` (splitting it).
void set_kind(file_record* r, unsigned i, s64 pos, u64 len, u16 kind)
{
    // A copy, because the loop below overwrites this slot and the parts are built from the old
    // values.
    extent e = r->map[i];
    // One extent becomes at most three, so two free slots are enough. The test comes before the
    // removal: with less room the extent is left whole and keeps its old kind.
    if (r->nr + 2 > MAX_EXTENTS)
        return;
    s64 end = s64(e.offset + e.length);
    // Remove the extent, then put back its parts.
    for (unsigned j = i; j + 1 < r->nr; j++)
        r->map[j] = r->map[j + 1];
    r->nr--;
    // For an extent [0, 12288) at address A, with pos 4096 and len 4096, the head is [0, 4096) at
    // A, the middle [4096, 8192) at A + 4096 and the tail [8192, 12288) at A + 8192. A head or
    // tail of no length is not inserted.
    if (pos > e.offset)
        insert(r, {e.offset, u64(pos - e.offset), e.kind, e.flags, e.address});
    insert(r, {pos, len, kind, u16(e.flags & ~IOMAP_EXT_NEW), e.address + u64(pos - e.offset)});
    if (pos + s64(len) < end)
        insert(r, {pos + s64(len), u64(end - pos - s64(len)), e.kind, e.flags,
                   e.address + u64(pos + s64(len) - e.offset)});
}

// Index of the extent that holds pos, or -1 in a hole. The end is exclusive: with extents [0,
// 4096) and [4096, 8192), position 4096 gives the second. An index is good only until the next
// insert or set_kind, since both shift slots.
int find(const file_record* r, s64 pos)
{
    for (unsigned i = 0; i < r->nr; i++)
        if (r->map[i].offset <= pos && pos < r->map[i].offset + s64(r->map[i].length))
            return int(i);
    return -1;
}

// End of the hole around pos. As the list is sorted, the first extent that starts beyond pos is
// the nearest. After the last extent the hole runs to a fixed bound of 2^40, not to the file size.
s64 next_start(const file_record* r, s64 pos)
{
    for (unsigned i = 0; i < r->nr; i++)
        if (r->map[i].offset > pos)
            return r->map[i].offset;
    return s64(1) << 40;
}

// Fills `map` with the extent that holds pos, which may begin before pos and end before pos +
// length; the service calls again for what is left. A hole is reported from pos on, or is filled
// first when a write meets it on an allocating volume.
int extent_begin(inode* ino, s64 pos, s64 length, unsigned flags, iomap* map)
{
    extentfs_inode* ei = of(ino);
    file_record* r = &ei->rec;
    volume* vol = volume_of(ino->i_sb);
    r->begins++;
    // Checked after the count, so a failed call still shows in `begins`, and before the list or
    // the allocator is touched.
    if (r->begin_error)
        return r->begin_error;
    map->bdev = vol->bdev;
    int i = find(r, pos);
    if (i < 0) {
        const s64 hole_end = next_start(r, pos);
        const unsigned block = 1u << ino->i_blkbits;
        if ((flags & IOMAP_REQ_WRITE) && vol->allocate) {
            // The request is widened to whole blocks. With 1024-byte blocks, 7 bytes at 1424 give
            // start 1024 and end 2048, so one block is taken. The end is then cut back so that the
            // new extent does not run into the next one.
            s64 start = pos & ~s64(block - 1);
            s64 end = min(pos + length, hole_end);
            end = (end + block - 1) & ~s64(block - 1);
            if (end > hole_end)
                end = hole_end;
            u64 bytes = u64(end - start);
            // Tested before anything changes: on -ENOSPC both the list and next_free are as they
            // were.
            if (vol->next_free + bytes > vol->end)
                return -ENOSPC;
            insert(r, {start, bytes, IOMAP_KIND_MAPPED, IOMAP_EXT_NEW, vol->next_free});
            vol->next_free += bytes;
            // insert may have placed the extent anywhere in the list, so its index is looked up
            // again.
            i = find(r, pos);
        } else {
            map->kind = IOMAP_KIND_HOLE;
            map->address = IOMAP_NO_ADDRESS;
            map->offset = pos;
            map->length = u64(hole_end - pos);
            return 0;
        }
    }
    extent& e = r->map[unsigned(i)];
    map->offset = e.offset;
    map->length = e.length;
    map->kind = e.kind;
    map->flags = e.flags;
    // Tells the service to work through buffer heads. Inline extents are left out, as they have no
    // device blocks to map.
    if (r->buffer_heads && e.kind != IOMAP_KIND_INLINE)
        map->flags |= IOMAP_EXT_BUFFER_HEADS;
    // Only mapped and unwritten extents have a place on the device; for other kinds the stored
    // address is not passed on.
    map->address = e.kind == IOMAP_KIND_MAPPED || e.kind == IOMAP_KIND_UNWRITTEN ? e.address : IOMAP_NO_ADDRESS;
    if (e.kind == IOMAP_KIND_INLINE)
        map->inline_data = static_cast<char*>(r->inline_page) + ei->inline_offset;
    // A freshly allocated extent is new to this request only.
    e.flags &= u16(~IOMAP_EXT_NEW);
    return 0;
}

// Only keeps books for the cases to check. `written` is ignored, so after a short write the blocks
// allocated by extent_begin stay with the file.
int extent_end(inode* ino, s64 pos, s64 length, ssize_t written, unsigned flags, iomap* map)
{
    file_record* r = record_of(ino);
    r->ends++;
    r->end_flags |= map->flags;
    return 0;
}

// ---- page I/O ----

int write_block(block_device* bdev, page* p, unsigned off, unsigned len, u64 address)
{
    // The bio and its one vector can live on the stack because submit_bio_wait returns only after
    // the I/O has completed.
    bvec vec;
    bio b;
    bio_init(&b, &vec, 1);
    b.op_flags = BIO_OP_WRITE;
    // Bytes to 512-byte sectors: address 131072 is sector 256.
    b.iter.sector = address >> 9;
    bio_point_at(&b, bdev);
    __bio_add_page(&b, p, len, off);
    int err = submit_bio_wait(&b);
    bio_uninit(&b);
    return err;
}

// Writes the page's blocks inside the file to their extents; unwritten ones become mapped.
int extentfs_writepage(page* p, writeback_control* wbc)
{
    inode* ino = page_mapping(p)->host;
    file_record* r = record_of(ino);
    const unsigned block = 1u << ino->i_blkbits;
    const s64 size = i_size_read(ino);
    int err = 0;
    // Set while the page is still locked, and before any I/O, so that whoever waits for writeback
    // also waits for these blocks. It is ended on each way out, including errors.
    set_page_writeback(p);
    for (unsigned off = 0; off < PAGE_BYTES && !err; off += block) {
        s64 pos = page_offset(p) + off;
        if (pos >= size)
            break;
        // Blocks of a page that is not uptodate hold nothing valid unless their own bit says so.
        if (!PageUptodate(p) && !iomap_is_partially_uptodate(p, off, block))
            continue;
        // Looked up afresh for each block, since set_kind may have split the list in the round
        // before.
        int i = find(r, pos);
        if (i < 0)
            continue;
        extent& e = r->map[unsigned(i)];
        if (e.kind != IOMAP_KIND_MAPPED && e.kind != IOMAP_KIND_UNWRITTEN)
            continue;
        // The block's distance into the extent is added to the device address: pos 5120 in an
        // extent at offset 4096 is 1024 bytes past e.address.
        err = write_block(volume_of(ino->i_sb)->bdev, p, off, block, e.address + u64(pos - e.offset));
        // Converted only after the data is on the device, so a failed write leaves the block
        // unwritten and it still reads as zeroes. `e` may name another extent after this call and
        // is not used again.
        if (!err && e.kind == IOMAP_KIND_UNWRITTEN)
            set_kind(r, unsigned(i), pos, block, IOMAP_KIND_MAPPED);
    }
    // Kept in the mapping as well as returned, so that a later wait or sync on the file can report
    // it.
    if (err)
        mapping_set_error(page_mapping(p), err);
    unlock_page(p);
    end_page_writeback(p);
    return err;
}

int writepage_cb(page* p, writeback_control* wbc, void*)
{
    return extentfs_writepage(p, wbc);
}

// write_cache_pages finds the dirty pages, locks each one and hands it to the callback, which has
// to unlock it; extentfs_writepage does so on success and on error.
int extentfs_writepages(address_space* mapping, writeback_control* wbc)
{
    return write_cache_pages(mapping, wbc, writepage_cb, nullptr);
}

int extentfs_readpage(filp*, page* p) { return iomap_readpage(p, &extent_ops); }

int extentfs_readpages(filp*, address_space* mapping, list_head* pages, unsigned nr)
{
    return iomap_readpages(mapping, pages, nr, &extent_ops);
}

ssize_t extentfs_direct_io(kiocb* iocb, iov_iter* iter)
{
    return iomap_dio_rw(iocb, iter, &extent_ops, nullptr);
}

u32 extentfs_bmap(address_space* mapping, u32 block)
{
    return u32(iomap_bmap(mapping, block, &extent_ops));
}

int extentfs_swap_activate(swap_info* sis, filp* file, s64* span)
{
    return iomap_swapfile_activate(sis, file, span, &extent_ops);
}

const address_space_operations extentfs_aops = {
    .writepage = extentfs_writepage,
    .readpage = extentfs_readpage,
    .writepages = extentfs_writepages,
    .set_page_dirty = iomap_set_page_dirty,
    .readpages = extentfs_readpages,
    .bmap = extentfs_bmap,
    .invalidatepage = iomap_invalidatepage,
    .releasepage = iomap_releasepage,
    .direct_IO = extentfs_direct_io,
    .migratepage = iomap_migrate_page,
    .is_partially_uptodate = iomap_is_partially_uptodate,
    .swap_activate = extentfs_swap_activate,
};

// The buffer-head counterpart of extentfs_writepage: the generic code finds each block's place
// through get_block instead of extent_begin.
int extentfs_bh_writepage(page* p, writeback_control* wbc)
{
    return block_write_full_page(p, get_block, wbc);
}

int extentfs_bh_writepages(address_space* mapping, writeback_control* wbc)
{
    return write_cache_pages(mapping, wbc, [](page* p, writeback_control* w, void*) {
        return block_write_full_page(p, get_block, w);
    }, nullptr);
}

int extentfs_bh_readpage(filp*, page* p) { return block_read_full_page(p, get_block); }

int extentfs_bh_releasepage(page* p, gfp_t) { return try_to_free_buffers(p); }

// These operations keep buffer heads in the page's private data, whereas the iomap ones keep their
// own per-block state there. The two sets must not meet on the same cached page.
const address_space_operations extentfs_bh_aops = {
    .writepage = extentfs_bh_writepage,
    .readpage = extentfs_bh_readpage,
    .writepages = extentfs_bh_writepages,
    .set_page_dirty = __set_page_dirty_buffers,
    .invalidatepage = block_invalidatepage,
    .releasepage = extentfs_bh_releasepage,
    .is_partially_uptodate = block_is_partially_uptodate,
};

int extentfs_fsync(filp* file, s64 start, s64 end, int datasync)
{
    // Counted before the writeback, so a sync that fails is counted too. There is no metadata to
    // store, and `datasync` makes no difference.
    volume_of(file->f_mapping->host->i_sb)->fsyncs++;
    return filemap_write_and_wait_range(file->f_mapping, start, end);
}

const file_operations extentfs_file_operations = {
    .fsync = extentfs_fsync,
};

// ---- the superblock ----

inode* extentfs_alloc_inode(superblock* sb)
{
    // Zeroed memory gives an empty record: no extents, no inline page, no error to inject, and
    // buffer heads off.
    auto* ei = static_cast<extentfs_inode*>(kzalloc(sizeof(extentfs_inode), GFP_KERNEL));
    if (!ei)
        return nullptr;
    // Needed on each allocation, because plain kzalloc runs no slab constructor that would set up
    // the inode's lists and locks.
    inode_init_once(&ei->vfs_inode);
    return &ei->vfs_inode;
}

void extentfs_free_inode(inode* ino)
{
    extentfs_inode* ei = of(ino);
    if (ei->rec.inline_page)
        free_page(reinterpret_cast<unsigned long>(ei->rec.inline_page));
    kfree(ei);
}

void extentfs_evict_inode(inode* ino)
{
    // The cached pages have to go first: clear_inode expects an inode with none left.
    truncate_inode_pages_final(&ino->i_data);
    clear_inode(ino);
}

const super_operations extentfs_super_operations = {
    .alloc_inode = extentfs_alloc_inode,
    .free_inode = extentfs_free_inode,
    .evict_inode = extentfs_evict_inode,
    .statfs = simple_statfs,
};

int extentfs_fill_super(superblock* sb, fs_context*)
{
    auto* vol = static_cast<volume*>(kzalloc(sizeof(volume), GFP_KERNEL));
    if (!vol)
        return -ENOMEM;
    vol->bdev = pending_bdev;
    vol->next_free = pending_first;
    vol->end = pending_end;
    vol->allocate = true;
    // Attached before the later steps can fail, so that extentfs_kill_sb finds the volume and
    // frees it.
    sb->s_fs_info = vol;
    sb->s_maxbytes = 0x7fffffffffffll;
    // The size and its shift have to agree: 1 << 12 is 4096. new_file gives each file its own
    // block size instead.
    sb->s_blocksize = PAGE_BYTES;
    sb->s_blocksize_bits = 12;
    sb->s_magic = EXTENTFS_MAGIC;
    sb->s_op = &extentfs_super_operations;
    sb->s_time_gran = 1;
    int err = super_setup_bdi(sb);
    if (err)
        return err;
    inode* root = new_inode(sb);
    if (!root)
        return -ENOMEM;
    root->i_ino = 1;
    inode_init_owner(root, nullptr, S_IFDIR | 0755);
    root->i_op = &simple_dir_inode_operations;
    root->i_fop = &simple_dir_operations;
    // A directory has a second link, from its own "." entry.
    inc_nlink(root);
    // d_make_root takes over the inode reference and drops it on failure, so no iput is needed
    // here.
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

int extentfs_get_tree(fs_context* fc) { return get_tree_nodev(fc, extentfs_fill_super); }

// Accepts each mount option and ignores it.
int extentfs_parse_one(fs_context*, mount_param*) { return 0; }

const fs_context_ops extentfs_context_ops = {
    .parse_one = extentfs_parse_one,
    .build_tree = extentfs_get_tree,
};

int extentfs_init_context(fs_context* fc)
{
    fc->ops = &extentfs_context_ops;
    return 0;
}

void extentfs_kill_sb(superblock* sb)
{
    // Read before kill_anon_super, after which sb may be gone. The volume is freed last, since
    // tearing down the inodes can still use it.
    volume* vol = volume_of(sb);
    kill_anon_super(sb);
    kfree(vol);
}

fs_type extentfs_fs_type = {
    .name = "extentfs",
    .init_fs_context = extentfs_init_context,
    .kill_sb = extentfs_kill_sb,
};

}  // namespace

const iomap_extent_ops extent_ops = {
    .extent_begin = extent_begin,
    .extent_end = extent_end,
};

block_device* open_test_disk(test_ramdisk::ramdisk* rd, const char* name)
{
    // Major 0 asks for a free number, which is the positive result. Zero is turned into -EBUSY so
    // that the error pointer is never null.
    int major = register_blkdev(0, name);
    if (major <= 0)
        return ERR_PTR<block_device>(major ? major : -EBUSY);
    gendisk* disk = alloc_disk(1);
    if (!disk)
        return ERR_PTR<block_device>(-ENOMEM);
    disk->major = major;
    disk->first_minor = 0;
    snprintf(disk->disk_name, DISK_NAME_LEN, "%s", name);
    // The new disk borrows the RAM disk's operations, queue and private data, so requests to it
    // end up in the same memory. `rd` must therefore outlive it.
    disk->fops = rd->disk->fops;
    disk->queue = rd->queue;
    disk->private_data = rd;
    // Capacity is in 512-byte sectors: 256 KiB is 512 of them. It is set before device_add_disk
    // makes the disk visible.
    disk_set_capacity(disk, rd->bytes >> 9);
    device_add_disk(nullptr, disk, nullptr);
    block_device* bdev = bdget_disk(disk, 0);
    if (!bdev)
        return ERR_PTR<block_device>(-ENODEV);
    int err = blkdev_get(bdev, BLK_OPEN_READ | BLK_OPEN_WRITE, nullptr);
    return err ? ERR_PTR<block_device>(err) : bdev;
}

// kern_mount runs extentfs_fill_super before it returns, so the pending values are used up by
// then. Two mounts at once would mix them.
mount_public* mount(block_device* bdev, u64 first_free, u64 end)
{
    pending_bdev = bdev;
    pending_first = first_free;
    pending_end = end;
    return kern_mount(&extentfs_fs_type);
}

void unmount(mount_public* mnt) { kern_unmount(mnt); }

volume* volume_of(superblock* sb) { return static_cast<volume*>(sb->s_fs_info); }

inode* new_file(superblock* sb, unsigned blkbits, s64 size)
{
    inode* ino = new_inode(sb);
    if (!ino)
        return nullptr;
    // Root has number 1, so files start at 2. The counter is shared by all mounts and does not
    // restart.
    static u32 next_ino = 2;
    ino->i_ino = next_ino++;
    inode_init_owner(ino, nullptr, S_IFREG | 0644);
    // Set per file, so one mount can hold files of 1 KiB blocks (10) and 4 KiB blocks (12) side by
    // side.
    ino->i_blkbits = u8(blkbits);
    ino->i_size = size;
    ino->i_fop = &extentfs_file_operations;
    ino->i_mapping->a_ops = &extentfs_aops;
    return ino;
}

file_record* record_of(inode* ino) { return &of(ino)->rec; }

void add_extent(inode* ino, const extent& e) { insert(record_of(ino), e); }

void use_buffer_heads(inode* ino)
{
    record_of(ino)->buffer_heads = true;
    ino->i_mapping->a_ops = &extentfs_bh_aops;
}

void set_inline(inode* ino, const void* bytes, unsigned len, unsigned offset)
{
    extentfs_inode* ei = of(ino);
    if (!ei->rec.inline_page)
        ei->rec.inline_page = reinterpret_cast<void*>(get_zeroed_page(GFP_KERNEL));
    if (!ei->rec.inline_page)
        return;
    ei->inline_offset = offset;
    // The copy stops at the end of the page: 200 bytes at offset 4000 are cut to 96. The offset
    // must not exceed 4096, as the subtraction is unsigned.
    memcpy(static_cast<char*>(ei->rec.inline_page) + offset, bytes, min(len, PAGE_BYTES - offset));
    insert(&ei->rec, {0, PAGE_BYTES, IOMAP_KIND_INLINE, 0, 0});
}

filp* open(mount_public* mnt, inode* ino, u32 flags)
{
    // The open file takes over this extra reference, and the caller keeps its own. If the open
    // fails, the extra one is given back below.
    ihold(ino);
    filp* f = alloc_file_pseudo(ino, mnt, "extentfs-file", flags, &extentfs_file_operations);
    if (IS_ERR(f))
        iput(ino);
    return f;
}

// Maps a run of blocks from iblock and reports through bh: b_size comes in as the bytes wanted and
// goes out as the bytes that this one run covers. A result of 0 without BH_MAPPED means a hole.
int get_block(inode* ino, u64 iblock, buffer_head* bh, int create)
{
    file_record* r = record_of(ino);
    volume* vol = volume_of(ino->i_sb);
    const unsigned bits = ino->i_blkbits;
    const s64 pos = s64(iblock << bits);
    // Shares the counter and the injected error with extent_begin, so a case can use them on
    // either path.
    r->begins++;
    if (r->begin_error)
        return r->begin_error;
    int i = find(r, pos);
    if (i >= 0 && r->map[unsigned(i)].kind == IOMAP_KIND_UNWRITTEN && create) {
        // Written now: the blocks are new to the caller, which zeroes what it does not cover.
        extent& e = r->map[unsigned(i)];
        e.kind = IOMAP_KIND_MAPPED;
        e.flags |= IOMAP_EXT_NEW;
    }
    if (i < 0 && create && vol->allocate) {
        const s64 hole_end = next_start(r, pos);
        // Takes what the caller asked for, up to the next extent, in whole blocks, so that one
        // call can serve a request of several blocks.
        u64 bytes = min(u64(bh->b_size), u64(hole_end - pos));
        bytes = (bytes + (1u << bits) - 1) & ~u64((1u << bits) - 1);
        if (vol->next_free + bytes > vol->end)
            return -ENOSPC;
        insert(r, {pos, bytes, IOMAP_KIND_MAPPED, IOMAP_EXT_NEW, vol->next_free});
        vol->next_free += bytes;
        i = find(r, pos);
    }
    // Holes, and unwritten extents on a read, leave bh unmapped. b_size is cut to the rest of that
    // run, so the caller can skip it in one step.
    if (i < 0 || r->map[unsigned(i)].kind != IOMAP_KIND_MAPPED) {
        const s64 end = i < 0 ? next_start(r, pos) : r->map[unsigned(i)].offset + s64(r->map[unsigned(i)].length);
        bh->b_size = size_t(min(u64(bh->b_size), u64(end - pos)));
        return 0;
    }
    extent& e = r->map[unsigned(i)];
    bh->b_state |= BH_MAPPED;
    if (e.flags & IOMAP_EXT_NEW)
        bh->b_state |= BH_NEW;
    // Cleared once reported; otherwise a later write to the same extent would be told to zero
    // around data that is already there.
    e.flags &= u16(~IOMAP_EXT_NEW);
    bh->b_device = vol->bdev;
    // The block number counts in the file's own block size: device byte 131072 with 12 bits is
    // block 32.
    bh->b_blocknr = (e.address + u64(pos - e.offset)) >> bits;
    bh->b_size = size_t(min(u64(bh->b_size), e.length - u64(pos - e.offset)));
    return 0;
}

}  // namespace varnu::extentfs
