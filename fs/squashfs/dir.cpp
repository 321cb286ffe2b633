// Squashfs directories: listing (runs of a header and its entries, in name order, with an
// index of the first name of each metadata block for large directories) and name lookup.
//
// A directory's position counts bytes: 0 and 1 are "." and "..", 3 is the listing's start,
// and a listing entry's position is the byte after it (plus the 3).
#include "squashfs.h"

#include <uapi/varnu/stat.h>
#include <varnu/byteorder.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/libfs.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr int DIR_HEADER = 12;   // count - 1, inode block, base inode number
constexpr int DIR_ENTRY = 8;     // offset, inode number difference, type, name length - 1
constexpr int DIR_INDEX = 12;    // listing position, block, name length - 1

// count keeps the stored form, one less than the number of entries, so callers add 1.
struct squashfs_dir_run_header {
    u32 count;
    u32 start_block;
    u32 inode_number;
};

// inode_number is a signed difference from the run header's base, and size is one less than the
// name's length.
struct dir_entry {
    u16 offset;
    s16 inode_number;
    u16 type;
    u16 size;
};

struct dir_index {
    u32 index;
    u32 start_block;
    u32 size;
};

// Like the two readers below, it fetches raw bytes and decodes them as little-endian, so neither
// the host's byte order nor struct padding matters. Block and offset move on to whatever follows
// the record.
int read_header(superblock* sb, squashfs_dir_run_header* h, u64* block, int* offset)
{
    u8 raw[DIR_HEADER];
    int err = squashfs_read_meta_bytes(sb, raw, block, offset, DIR_HEADER);
    if (err < 0)
        return err;
    h->count = get_unaligned_le32(raw);
    h->start_block = get_unaligned_le32(raw + 4);
    h->inode_number = get_unaligned_le32(raw + 8);
    return 0;
}

int read_entry(superblock* sb, dir_entry* e, u64* block, int* offset)
{
    u8 raw[DIR_ENTRY];
    int err = squashfs_read_meta_bytes(sb, raw, block, offset, DIR_ENTRY);
    if (err < 0)
        return err;
    e->offset = get_unaligned_le16(raw);
    // The sign matters, since an inode may be numbered below the header's base: a stored 0xFFFE is
    // -2, and base 100 then gives inode 98.
    e->inode_number = s16(get_unaligned_le16(raw + 2));
    e->type = get_unaligned_le16(raw + 4);
    e->size = get_unaligned_le16(raw + 6);
    return 0;
}

int read_index(superblock* sb, dir_index* x, u64* block, int* offset)
{
    u8 raw[DIR_INDEX];
    int err = squashfs_read_meta_bytes(sb, raw, block, offset, DIR_INDEX);
    if (err < 0)
        return err;
    x->index = get_unaligned_le32(raw);
    x->start_block = get_unaligned_le32(raw + 4);
    x->size = get_unaligned_le32(raw + 8);
    return 0;
}

// Indexed by the type in a directory entry, which must be checked against SQUASHFS_SOCKET_TYPE
// first.
constexpr unsigned char squashfs_filetype_table[] = {
    DT_UNKNOWN, DT_DIR, DT_REG, DT_LNK, DT_BLK, DT_CHR, DT_FIFO, DT_SOCK,
};

// Starts a listing read at the directory index's last entry at or before `f_pos` (listing
// bytes, not counting the 3): the block and offset where that entry's header begins, and the
// listing bytes up to it.
int get_dir_index_using_offset(superblock* sb, u64* next_block, int* next_offset, u64 index_start,
                               int index_offset, int i_count, s64 f_pos)
{
    squashfs_sb_info* msblk = squashfs_sb(sb);
    int length = 0;
    dir_index index;

    // The listing starts at position 3, so there is nothing to skip and the caller's block and
    // offset already point to the first header.
    if (f_pos <= 3)
        return int(f_pos);
    f_pos -= 3;
    for (int i = 0; i < i_count; i++) {
        // Any failure just ends the search with the last good index entry. The listing is then
        // scanned from an earlier point, which is slower but gives the same result.
        if (read_index(sb, &index, &index_start, &index_offset) < 0)
            break;
        if (s64(index.index) > f_pos)
            break;
        if (index.size + 1 > SQUASHFS_NAME_LEN)
            break;
        // The name follows its index entry and is not needed here; the null buffer skips it to
        // reach the next entry.
        if (squashfs_read_meta_bytes(sb, nullptr, &index_start, &index_offset, int(index.size) + 1) < 0)
            break;
        // The header's offset within its metadata block comes from this length plus the
        // directory's own starting offset, modulo the metadata block size. A directory that starts
        // at offset 100 with an index position of 8200 gives 8300 % 8192 = 108.
        length = int(index.index);
        *next_block = index.start_block + msblk->directory_area_pos;
    }
    *next_offset = (length + *next_offset) % int(SQUASHFS_METADATA_SIZE);
    return length + 3;
}

}  // namespace

// Returns 0 on every path; how far the listing got shows in ctx->pos. A later call starts at the
// nearest indexed run and passes over entries already delivered.
int squashfs_iterate_dir(filp* file, dir_context* ctx)
{
    inode* i = file->f_inode;
    superblock* sb = i->i_sb;
    squashfs_sb_info* msblk = squashfs_sb(sb);
    squashfs_inode_private* sq = squashfs_priv(i);
    u64 block = sq->first_block + msblk->directory_area_pos;
    int offset = sq->meta_offset, length;
    squashfs_dir_run_header dirh;
    dir_entry dire;

    auto* name = static_cast<char*>(kmalloc(SQUASHFS_NAME_LEN + 1, GFP_KERNEL));
    if (!name) {
        pr_err("SQUASHFS error: Failed to allocate squashfs_dir_entry\n");
        return 0;
    }

    // "." and ".." are not in the listing.
    while (ctx->pos < 3) {
        const char* dot;
        u32 ino;
        int len;
        if (ctx->pos == 0) {
            dot = ".";
            len = 1;
            ino = i->i_ino;
        } else {
            dot = "..";
            len = 2;
            ino = u32(sq->parent_ino);
        }
        if (!readdir_emit(ctx, dot, len, ino, DT_DIR))
            goto finish;
        // Adding the name's length takes the position from 0 to 1 after "." and from 1 to 3 after
        // "..", where the listing starts.
        ctx->pos += len;
    }

    length = get_dir_index_using_offset(sb, &block, &offset, sq->dirindex_pos, sq->dirindex_offset,
                                        sq->dirindex_count, ctx->pos);

    // Both length and i_size include the 3 for the dot entries, so a directory of size 3 is empty
    // and no header is read.
    while (length < i->i_size) {
        if (read_header(sb, &dirh, &block, &offset) < 0)
            goto failed_read;
        length += DIR_HEADER;
        // Counted on 64 bits: a stored count of all ones must not wrap to an empty run.
        u64 dir_count = u64(dirh.count) + 1;
        // A longer run is treated as corruption, which also bounds the loop below.
        if (dir_count > SQUASHFS_DIR_COUNT)
            goto failed_read;
        while (dir_count--) {
            if (read_entry(sb, &dire, &block, &offset) < 0)
                goto failed_read;
            unsigned size = unsigned(dire.size) + 1;
            if (size > SQUASHFS_NAME_LEN)
                goto failed_read;
            if (squashfs_read_meta_bytes(sb, name, &block, &offset, int(size)) < 0)
                goto failed_read;
            length += DIR_ENTRY + int(size);
            // Entries that end at or before the position were delivered earlier. From position 3,
            // a header and a first name of 3 bytes give 3 + 12 + 8 + 3 = 26; a call resumed at 26
            // skips that entry and emits the next.
            if (ctx->pos >= length)
                continue;
            name[size] = '\0';
            u32 ino = dirh.inode_number + u32(s32(dire.inode_number));
            // Keeps the index inside squashfs_filetype_table.
            if (dire.type > SQUASHFS_SOCKET_TYPE)
                goto failed_read;
            if (!readdir_emit(ctx, name, int(size), ino, squashfs_filetype_table[dire.type]))
                goto finish;
            // Moved only after the entry was accepted. When readdir_emit refuses it for lack of
            // room, the position stays and the next call offers the same entry again.
            ctx->pos = length;
        }
    }

finish:
    kfree(name);
    return 0;

failed_read:
    pr_err("SQUASHFS error: Unable to read directory block [%llx:%x]\n",
           static_cast<unsigned long long>(block), unsigned(offset));
    kfree(name);
    return 0;
}

namespace {

// As get_dir_index_using_offset, by name: the last index entry whose first name is not
// greater than the wanted one.
int get_dir_index_using_name(superblock* sb, u64* next_block, int* next_offset, u64 index_start,
                             int index_offset, int i_count, const char* name, int len)
{
    squashfs_sb_info* msblk = squashfs_sb(sb);
    int length = 0;
    dir_index index;

    auto* buffer = static_cast<char*>(kmalloc(DIR_INDEX + 2 * SQUASHFS_NAME_LEN + 2, GFP_KERNEL));
    if (!buffer) {
        pr_err("SQUASHFS error: Failed to allocate squashfs_dir_index\n");
        // Position 3 with block and offset untouched means a scan from the first header, so the
        // lookup still works without the index.
        return 3;
    }
    // One allocation holds both strings: the index entry's name first, then the wanted name, each
    // with room for SQUASHFS_NAME_LEN bytes and a terminator. The caller must have checked len
    // against that limit.
    char* str = buffer + DIR_INDEX + SQUASHFS_NAME_LEN + 1;
    char* index_name = buffer + DIR_INDEX;
    memcpy(str, name, size_t(len));
    str[len] = '\0';

    for (int i = 0; i < i_count; i++) {
        if (read_index(sb, &index, &index_start, &index_offset) < 0)
            break;
        unsigned size = index.size + 1;
        if (size > SQUASHFS_NAME_LEN)
            break;
        if (squashfs_read_meta_bytes(sb, index_name, &index_start, &index_offset, int(size)) < 0)
            break;
        index_name[size] = '\0';
        // An equal name does not stop the search, because the wanted entry is then the first of
        // that very run. With index names "f", "m" and "t", a search for "p" starts at "m".
        if (strcmp(index_name, str) > 0)
            break;
        length = int(index.index);
        *next_block = index.start_block + msblk->directory_area_pos;
    }
    *next_offset = (length + *next_offset) % int(SQUASHFS_METADATA_SIZE);
    kfree(buffer);
    return length + 3;
}

}  // namespace

// Scans from the indexed run nearest to the name. A missing name is not an error: found stays null
// and is passed on to d_splice_alias, while read failures and bad data return an error pointer.
dentry* squashfs_dir_lookup(inode* dir, dentry* d, unsigned flags)
{
    // Unsigned bytes make the order test below agree with the listing for bytes above 0x7F, which
    // a signed char would put before the ASCII letters.
    auto* name = reinterpret_cast<const unsigned char*>(d->d_name.name);
    int len = int(d->d_name.len);
    superblock* sb = dir->i_sb;
    squashfs_sb_info* msblk = squashfs_sb(sb);
    squashfs_inode_private* sq = squashfs_priv(dir);
    inode* found = nullptr;
    u64 block = sq->first_block + msblk->directory_area_pos;
    int offset = sq->meta_offset, err, length;
    squashfs_dir_run_header dirh;
    dir_entry dire;

    auto* entry_name = static_cast<char*>(kmalloc(SQUASHFS_NAME_LEN + 1, GFP_KERNEL));
    if (!entry_name) {
        pr_err("SQUASHFS error: Failed to allocate squashfs_dir_entry\n");
        return ERR_PTR<dentry>(-ENOMEM);
    }
    // Must come before the index search, which copies the name into a fixed-size buffer.
    if (len > int(SQUASHFS_NAME_LEN)) {
        err = -ENAMETOOLONG;
        goto failed;
    }

    length = get_dir_index_using_name(sb, &block, &offset, sq->dirindex_pos, sq->dirindex_offset,
                                      sq->dirindex_count, reinterpret_cast<const char*>(name), len);

    while (length < dir->i_size) {
        err = read_header(sb, &dirh, &block, &offset);
        if (err < 0)
            goto read_failure;
        length += DIR_HEADER;
        // Counted on 64 bits: a stored count of all ones must not wrap to an empty run.
        u64 dir_count = u64(dirh.count) + 1;
        if (dir_count > SQUASHFS_DIR_COUNT) {
            err = -EIO;
            goto data_error;
        }
        while (dir_count--) {
            err = read_entry(sb, &dire, &block, &offset);
            if (err < 0)
                goto read_failure;
            unsigned size = unsigned(dire.size) + 1;
            if (size > SQUASHFS_NAME_LEN) {
                err = -EIO;
                goto data_error;
            }
            err = squashfs_read_meta_bytes(sb, entry_name, &block, &offset, int(size));
            if (err < 0)
                goto read_failure;
            length += DIR_ENTRY + int(size);
            // Names are sorted: past the wanted one's first byte it cannot come.
            if (name[0] < static_cast<unsigned char>(entry_name[0]))
                goto exit_lookup;
            // The lengths are compared first, so a name that is only a prefix of the other does
            // not match and memcmp stays within both strings.
            if (int(size) == len && memcmp(name, entry_name, size_t(len)) == 0) {
                // An inode reference holds the metadata block's position above the low 16 bits and
                // the offset within that block in them: block 0x20 and offset 0x40 give 0x200040.
                s64 ino_ref = (s64(dirh.start_block) << 16) | dire.offset;
                u32 ino_num = dirh.inode_number + u32(s32(dire.inode_number));
                found = squashfs_iget(sb, ino_ref, ino_num);
                goto exit_lookup;
            }
        }
    }

exit_lookup:
    kfree(entry_name);
    return d_splice_alias(found, d);

data_error:
read_failure:
    // Names where the directory starts, not where the scan stopped, since block and offset have
    // moved on by then.
    pr_err("SQUASHFS error: Unable to read directory block [%llx:%x]\n",
           static_cast<unsigned long long>(sq->first_block + msblk->directory_area_pos),
           unsigned(sq->meta_offset));
failed:
    kfree(entry_name);
    return ERR_PTR<dentry>(err);
}

const inode_operations squashfs_dir_iops = {
    .lookup = squashfs_dir_lookup,
};

// iterate_shared lets several listings of one directory run at once; squashfs_iterate_dir keeps
// its progress in locals and in the caller's ctx, so they do not disturb each other.
const file_operations squashfs_dir_file_ops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = squashfs_iterate_dir,
};

}  // namespace varnu
