// Squashfs inodes and tables: inode records of the inode area filled into generic inodes, the
// id table of owners and groups, the fragment table, the export table with the file-handle
// operations, and the checks on the three table indexes.
//
// Records are read through the metadata stream, so a record may span two metadata blocks.
#include "squashfs.h"

#include <uapi/varnu/stat.h>
#include <varnu/byteorder.h>
#include <varnu/dcache.h>
#include <varnu/devnum.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/exportfs.h>
#include <varnu/filemap.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/slab.h>
#include <varnu/user_namespace.h>

namespace varnu {

namespace {

// Byte positions inside inode records (see the image format).
constexpr int BASE_HEADER = 16;
// Each size counts the 16-byte common header too, because squashfs_fill_inode rereads a record
// from its start once the type is known. Variable data that follows a record (block list,
// directory index, link target) is not included.
constexpr int DIR_RECORD = 32, REG_RECORD = 32, SYMLINK_RECORD = 24, DEV_RECORD = 24,
              IPC_RECORD = 20, LDIR_RECORD = 40, LREG_RECORD = 56, LDEV_RECORD = 28,
              LIPC_RECORD = 24;
// Sizes the stack buffer that all record types are read into, so it must stay the largest of the
// sizes above.
constexpr int MAX_RECORD = LREG_RECORD;

// Records are read into a plain byte array, so fields are fetched with unaligned loads that also
// convert from little-endian.
inline u16 r16(const u8* r, int at) { return get_unaligned_le16(r + at); }
inline u32 r32(const u8* r, int at) { return get_unaligned_le32(r + at); }
inline u64 r64(const u8* r, int at) { return get_unaligned_le64(r + at); }

// The image's 32-bit device number: major in bits 8-19, minor in bits 0-7 and 20-31.
dev_t decode_dev32(u32 dev)
{
    // For example, 0x00100801 gives major 0x800 >> 8 = 8. The low minor byte is 0x01 and the high
    // part is 0x100, so the minor is 0x101 = 257.
    unsigned major = (dev & 0xfff00) >> 8;
    unsigned minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
    return MKDEV(major, minor);
}

// Fills what all inode types share from the 16-byte header. The header holds indexes into the id
// table rather than owner ids, so each one costs a table lookup that can fail. The mode gets its
// file type bits only later, in squashfs_fill_inode.
int squashfs_new_inode(superblock* sb, inode* i, const u8* header)
{
    u32 uid, gid;
    int err = squashfs_id_lookup(sb, r16(header, 4), &uid);
    if (err)
        return err;
    err = squashfs_id_lookup(sb, r16(header, 6), &gid);
    if (err)
        return err;
    i->i_uid = make_kuid(sb->s_user_ns, uid);
    i->i_gid = make_kgid(sb->s_user_ns, gid);
    i->i_ino = r32(header, 12);
    // The stored time is an unsigned 32-bit count of seconds; widening it to 64 bits keeps values
    // above 0x7fffffff positive.
    s64 t = r32(header, 8);
    i->i_mtime.tv_sec = i->i_atime.tv_sec = i->i_ctime.tv_sec = t;
    i->i_mtime.tv_nsec = i->i_atime.tv_nsec = i->i_ctime.tv_nsec = 0;
    i->i_mode = r16(header, 2);
    i->i_size = 0;
    return 0;
}

// The fragment fields of a regular file: its tail's fragment block, or none.
int regular_fragment(superblock* sb, squashfs_inode_private* sq, u32 frag, u32 offset)
{
    if (frag != SQUASHFS_INVALID_FRAG) {
        u64 frag_blk;
        int frag_size = squashfs_fragment_locate(sb, frag, &frag_blk);
        if (frag_size < 0)
            return frag_size;
        // The fields are set only after the lookup has succeeded. The offset cannot be checked
        // here, since the unpacked length of the fragment block is not known yet;
        // squashfs_file_readpage does it.
        sq->frag_block_pos = frag_blk;
        sq->frag_size_word = frag_size;
        sq->frag_offset = int(offset);
    } else {
        // The invalid position is what squashfs_file_readpage tests to read the file's last, short
        // block through the block list instead of a fragment.
        sq->frag_block_pos = SQUASHFS_INVALID_BLK;
        sq->frag_size_word = 0;
        sq->frag_offset = 0;
    }
    return 0;
}

}  // namespace

// Turns an inode reference (metadata block relative to the inode area in the upper bits, offset in
// the low 16) into a filled inode. Regular files and directories use different halves of the union
// in squashfs_inode_private, so only the fields of the inode's own type may be read afterwards.
int squashfs_fill_inode(inode* i, s64 ino_ref)
{
    superblock* sb = i->i_sb;
    squashfs_sb_info* msblk = squashfs_sb(sb);
    squashfs_inode_private* sq = squashfs_priv(i);
    u64 block = squashfs_inode_block(ino_ref) + msblk->inode_area_pos;
    int offset = int(squashfs_inode_offset(ino_ref));
    u8 rec[MAX_RECORD];
    int err, type;

    // The header first, then the whole fixed part of the type from the same position.
    err = squashfs_read_meta_bytes(sb, rec, &block, &offset, BASE_HEADER);
    if (err < 0)
        goto failed_read;
    err = squashfs_new_inode(sb, i, rec);
    if (err)
        goto failed_read;
    // The header read moved block and offset past the header, so both are worked out again to read
    // the full record from its first byte.
    block = squashfs_inode_block(ino_ref) + msblk->inode_area_pos;
    offset = int(squashfs_inode_offset(ino_ref));
    sq->xattr_count = 0;

    type = r16(rec, 0);
    switch (type) {
    case SQUASHFS_REG_TYPE:
    case SQUASHFS_LREG_TYPE: {
        bool ext = type == SQUASHFS_LREG_TYPE;
        err = squashfs_read_meta_bytes(sb, rec, &block, &offset, ext ? LREG_RECORD : REG_RECORD);
        if (err < 0)
            goto failed_read;
        u32 frag = ext ? r32(rec, 44) : r32(rec, 20);
        u32 frag_offset = ext ? r32(rec, 48) : r32(rec, 24);
        err = regular_fragment(sb, sq, frag, frag_offset);
        if (err)
            goto failed_read;
        if (ext) {
            set_nlink(i, r32(rec, 40));
            i->i_size = s64(r64(rec, 24));
            i->i_op = &squashfs_plain_inode_ops;
            u64 sparse = r64(rec, 32);
            // Sparse bytes take no space and are left out, and the rest is rounded up to 512-byte
            // units: size 1048576 with 524288 sparse gives 1024.
            i->i_blocks = u64(i->i_size - s64(sparse) + 511) >> 9;
            sq->first_block = r64(rec, 16);
        } else {
            set_nlink(i, 1);
            i->i_size = r32(rec, 28);
            // Rounds up to 512-byte units. Size 513 gives (512 >> 9) + 1 = 2, and size 0 gives (-1
            // >> 9) + 1 = 0 because the shift is signed.
            i->i_blocks = u64(((i->i_size - 1) >> 9) + 1);
            sq->first_block = r32(rec, 16);
        }
        i->i_fop = &generic_ro_fops;
        i->i_mode |= S_IFREG;
        // The record read left the position just after the fixed part, where the block list
        // starts. fill_meta_index counts from here, with first_block as the data position of block
        // 0.
        sq->blocklist_pos = block;
        sq->meta_offset = offset;
        i->i_data.a_ops = &squashfs_file_aops;
        break;
    }
    case SQUASHFS_DIR_TYPE:
    case SQUASHFS_LDIR_TYPE: {
        bool ext = type == SQUASHFS_LDIR_TYPE;
        err = squashfs_read_meta_bytes(sb, rec, &block, &offset, ext ? LDIR_RECORD : DIR_RECORD);
        if (err < 0)
            goto failed_read;
        if (ext) {
            set_nlink(i, r32(rec, 16));
            i->i_size = r32(rec, 20);
            sq->first_block = r32(rec, 24);
            sq->parent_ino = int(r32(rec, 28));
            sq->dirindex_count = r16(rec, 32);
            sq->meta_offset = r16(rec, 34);
            // The directory index follows the extended record directly, so the position after the
            // read is its start.
            sq->dirindex_pos = block;
            sq->dirindex_offset = offset;
        } else {
            sq->first_block = r32(rec, 16);
            set_nlink(i, r32(rec, 20));
            i->i_size = r16(rec, 24);
            sq->meta_offset = r16(rec, 26);
            sq->parent_ino = int(r32(rec, 28));
            // A short directory record has no index; the zero count marks dirindex_pos and
            // dirindex_offset, which are not set here, as meaningless.
            sq->dirindex_count = 0;
        }
        i->i_op = &squashfs_dir_iops;
        i->i_fop = &squashfs_dir_file_ops;
        i->i_mode |= S_IFDIR;
        break;
    }
    case SQUASHFS_SYMLINK_TYPE:
    case SQUASHFS_LSYMLINK_TYPE:
        err = squashfs_read_meta_bytes(sb, rec, &block, &offset, SYMLINK_RECORD);
        if (err < 0)
            goto failed_read;
        set_nlink(i, r32(rec, 16));
        i->i_size = r32(rec, 20);
        i->i_op = &squashfs_link_inode_ops;
        inode_nohighmem(i);
        i->i_data.a_ops = &squashfs_link_aops;
        i->i_mode |= S_IFLNK;
        // The link target follows the fixed part. Its position must be saved before the extended
        // case below reads on and moves block and offset.
        sq->first_block = block;
        sq->meta_offset = offset;
        if (type == SQUASHFS_LSYMLINK_TYPE) {
            u8 xattr[4];
            // With no buffer this only steps over the target text, to reach the four bytes behind
            // it.
            err = squashfs_read_meta_bytes(sb, nullptr, &block, &offset, int(i->i_size));
            if (err < 0)
                goto failed_read;
            err = squashfs_read_meta_bytes(sb, xattr, &block, &offset, 4);
            if (err < 0)
                goto failed_read;
        }
        break;
    case SQUASHFS_BLKDEV_TYPE:
    case SQUASHFS_CHRDEV_TYPE:
    case SQUASHFS_LBLKDEV_TYPE:
    case SQUASHFS_LCHRDEV_TYPE: {
        // Relies on the extended type numbers lying above the basic ones: among the four cases
        // here, only 11 and 12 pass.
        bool ext = type >= SQUASHFS_LBLKDEV_TYPE;
        err = squashfs_read_meta_bytes(sb, rec, &block, &offset, ext ? LDEV_RECORD : DEV_RECORD);
        if (err < 0)
            goto failed_read;
        u16 kind = (type == SQUASHFS_CHRDEV_TYPE || type == SQUASHFS_LCHRDEV_TYPE) ? S_IFCHR : S_IFBLK;
        // The type bits must be in i_mode before init_special_inode, which picks the file
        // operations from them.
        i->i_mode |= kind;
        set_nlink(i, r32(rec, 16));
        init_special_inode(i, i->i_mode, decode_dev32(r32(rec, 20)));
        if (ext)
            i->i_op = &squashfs_plain_inode_ops;
        break;
    }
    case SQUASHFS_FIFO_TYPE:
    case SQUASHFS_SOCKET_TYPE:
    case SQUASHFS_LFIFO_TYPE:
    case SQUASHFS_LSOCKET_TYPE: {
        bool ext = type >= SQUASHFS_LFIFO_TYPE;
        err = squashfs_read_meta_bytes(sb, rec, &block, &offset, ext ? LIPC_RECORD : IPC_RECORD);
        if (err < 0)
            goto failed_read;
        u16 kind = (type == SQUASHFS_FIFO_TYPE || type == SQUASHFS_LFIFO_TYPE) ? S_IFIFO : S_IFSOCK;
        i->i_mode |= kind;
        set_nlink(i, r32(rec, 16));
        init_special_inode(i, i->i_mode, 0);
        if (ext)
            i->i_op = &squashfs_plain_inode_ops;
        break;
    }
    default:
        pr_err("SQUASHFS error: Unknown inode type %d in squashfs_iget!\n", type);
        return -EINVAL;
    }
    sq->xattr_count = 0;
    return 0;

failed_read:
    pr_err("SQUASHFS error: Unable to read inode 0x%llx\n", static_cast<unsigned long long>(ino_ref));
    return err;
}

// Returns the cached inode for this number, or reads and fills a new one. iget_locked hands out a
// new inode locked and marked I_NEW, so other tasks asking for the same number wait until it is
// unlocked. Failure comes back as an error pointer, never as null.
inode* squashfs_iget(superblock* sb, s64 ino_ref, u32 ino_number)
{
    inode* i = iget_locked(sb, ino_number);
    if (!i)
        return ERR_PTR<inode>(-ENOMEM);
    if (!(i->i_state & I_NEW))
        return i;
    int err = squashfs_fill_inode(i, ino_ref);
    if (err) {
        // Marks the half-filled inode bad, unlocks it and drops the reference, so waiters do not
        // hang and nobody uses it as valid.
        iget_failed(i);
        return ERR_PTR<inode>(err);
    }
    unlock_new_inode(i);
    return i;
}

// ---- the id, fragment and export tables ------------------------------------------------------

int squashfs_id_lookup(superblock* sb, unsigned index, u32* id)
{
    squashfs_sb_info* msblk = squashfs_sb(sb);
    // This bound also keeps the access to id_index in range, as the index was sized from the same
    // kind of count.
    if (index >= msblk->id_count)
        return -EINVAL;
    // One metadata block holds 2048 four-byte ids. Id 5000 is in block 5000 >> 11 = 2, at offset
    // 20000 % 8192 = 3616.
    unsigned block = index >> 11;
    int offset = int((index * 4) % SQUASHFS_METADATA_SIZE);
    // The index stays little-endian in memory as loaded, so each use converts it.
    u64 start = le64_to_cpu(msblk->id_index[block]);
    u8 word[4];
    int err = squashfs_read_meta_bytes(sb, word, &start, &offset, 4);
    if (err < 0)
        return err;
    *id = get_unaligned_le32(word);
    return 0;
}

// Looks up a fragment's 16-byte table entry: the block position goes out through the pointer, the
// size word is the result. 512 entries fit a metadata block, so fragment 1000 is in block 1 at
// offset 16000 % 8192 = 7808.
int squashfs_fragment_locate(superblock* sb, u32 fragment, u64* fragment_block)
{
    squashfs_sb_info* msblk = squashfs_sb(sb);
    if (fragment >= msblk->fragment_count)
        return -EIO;
    unsigned block = fragment >> 9;
    int offset = int((u64(fragment) * 16) % SQUASHFS_METADATA_SIZE);
    u64 start = le64_to_cpu(msblk->frag_index[block]);
    u8 entry[16];
    int size = squashfs_read_meta_bytes(sb, entry, &start, &offset, 16);
    if (size < 0)
        return size;
    *fragment_block = get_unaligned_le64(entry);
    u32 word = get_unaligned_le32(entry + 8);
    // The rejected bits include bit 31, so a word that passes is never negative as an int and
    // cannot be mistaken for an error. Bit 24, stored uncompressed, stays in the result.
    if (word & SQUASHFS_SIZE_WORD_BAD)
        return -EIO;
    return int(word);
}

namespace {

// The id and export indexes: exactly as long as the space up to the next table, each block
// after the last by at most one whole metadata block, all before the index itself.
u64* load_checked_index(superblock* sb, u64 start, u64 next_table, unsigned count, unsigned entry_bytes)
{
    if (count == 0)
        return ERR_PTR<u64>(-EINVAL);
    // Rounded up to whole metadata blocks, with one 8-byte position for each: 3000 ids of 4 bytes
    // are 12000 bytes, so 2 blocks and a 16-byte index.
    u64 blocks = (u64(count) * entry_bytes + SQUASHFS_METADATA_SIZE - 1) / SQUASHFS_METADATA_SIZE;
    u64 length = blocks * 8;
    // If next_table lies below start, the unsigned difference wraps to a huge value and fails this
    // test too.
    if (length != next_table - start)
        return ERR_PTR<u64>(-EINVAL);
    auto* table = static_cast<u64*>(squashfs_load_table(sb, start, int(length)));
    if (IS_ERR(table))
        return table;
    for (u64 n = 0; n + 1 < blocks; n++) {
        u64 this_block = le64_to_cpu(table[n]);
        u64 next_block = le64_to_cpu(table[n + 1]);
        // The order test comes first so that the subtraction cannot wrap. The 2 extra bytes are
        // the length word in front of each metadata block.
        if (this_block >= next_block || next_block - this_block > SQUASHFS_METADATA_SIZE + 2) {
            kfree(table);
            return ERR_PTR<u64>(-EINVAL);
        }
    }
    // The last block has no successor in the table, so it is measured against the index, which
    // must follow it. With a single block this is the only position check.
    u64 last = le64_to_cpu(table[blocks - 1]);
    if (last >= start || start - last > SQUASHFS_METADATA_SIZE + 2) {
        kfree(table);
        return ERR_PTR<u64>(-EINVAL);
    }
    // The caller owns the table from here on; the failure paths above free it themselves.
    return table;
}

}  // namespace

u64* squashfs_load_id_index(superblock* sb, u64 id_table_start, u64 next_table, unsigned no_ids)
{
    return load_checked_index(sb, id_table_start, next_table, no_ids, 4);
}

// Export entries are 8-byte inode references, twice the size of an id.
u64* squashfs_load_export_index(superblock* sb, u64 lookup_table_start, u64 next_table, unsigned inodes)
{
    return load_checked_index(sb, lookup_table_start, next_table, inodes, 8);
}

// Looser than the id and export check: the index only has to fit before the next table, and just
// the first block position is tested. As there, the result is an owned table or an error pointer.
u64* squashfs_load_fragment_index(superblock* sb, u64 fragment_table_start, u64 next_table,
                                  unsigned fragments)
{
    u64 blocks = (u64(fragments) * 16 + SQUASHFS_METADATA_SIZE - 1) / SQUASHFS_METADATA_SIZE;
    u64 length = blocks * 8;
    // The sum is checked against its own wrap as well: a position near the top of the range
    // would otherwise pass.
    if (fragment_table_start + length < fragment_table_start ||
        fragment_table_start + length > next_table)
        return ERR_PTR<u64>(-EINVAL);
    auto* table = static_cast<u64*>(squashfs_load_table(sb, fragment_table_start, int(length)));
    if (IS_ERR(table))
        return table;
    if (le64_to_cpu(table[0]) >= fragment_table_start) {
        kfree(table);
        return ERR_PTR<u64>(-EINVAL);
    }
    return table;
}

// ---- file handles ----------------------------------------------------------------------------

namespace {

// Finds an inode by number through the export table, which holds one inode reference per number.
// The file-handle operations below all end here.
dentry* squashfs_dentry_by_number(superblock* sb, unsigned ino_num)
{
    squashfs_sb_info* msblk = squashfs_sb(sb);
    // Inode numbers start at 1 while the table starts at 0. Zero is ruled out first, as
    // subtracting 1 from it would wrap.
    if (ino_num == 0 || ino_num - 1 >= msblk->inode_count)
        return ERR_PTR<dentry>(-ENOENT);
    unsigned n = ino_num - 1;
    // A metadata block holds 1024 references. Inode 2000 is entry 1999, byte 15992, so block 1 at
    // offset 7800.
    u64 start = le64_to_cpu(msblk->export_index[(u64(n) * 8) >> SQUASHFS_METADATA_LOG]);
    int offset = int((u64(n) * 8) % SQUASHFS_METADATA_SIZE);
    u8 word[8];
    int err = squashfs_read_meta_bytes(sb, word, &start, &offset, 8);
    if (err < 0)
        return ERR_PTR<dentry>(-ENOENT);
    s64 ino = s64(get_unaligned_le64(word));
    if (ino < 0)
        return ERR_PTR<dentry>(-ENOENT);
    // d_obtain_alias takes over the inode reference and passes an error pointer from squashfs_iget
    // through, so no check is needed in between.
    return d_obtain_alias(squashfs_iget(sb, ino, ino_num));
}

// Both handle types carry the inode's own number in word 0; type 2 adds the parent. Word 1 is not
// compared with anything.
dentry* squashfs_handle_to_dentry(superblock* sb, const u32* fh, int fh_len, int fh_type)
{
    if ((fh_type != 1 && fh_type != 2) || fh_len < 2)
        return nullptr;
    return squashfs_dentry_by_number(sb, fh[0]);
}

// Only type 2 handles name a parent, in word 2, and they must be at least four words long.
dentry* squashfs_handle_to_parent(superblock* sb, const u32* fh, int fh_len, int fh_type)
{
    if (fh_type != 2 || fh_len < 4)
        return nullptr;
    return squashfs_dentry_by_number(sb, fh[2]);
}

// Meant for directories only: parent_ino is set just for them, and in a regular file the same
// storage holds part of blocklist_pos.
dentry* squashfs_export_parent(dentry* child)
{
    inode* i = child->d_inode;
    return squashfs_dentry_by_number(i->i_sb, unsigned(squashfs_priv(i)->parent_ino));
}

}  // namespace

const export_operations squashfs_handle_ops = {
    .fh_to_dentry = squashfs_handle_to_dentry,
    .fh_to_parent = squashfs_handle_to_parent,
    .get_parent = squashfs_export_parent,
};

// Has no operations of its own; extended regular, device, fifo and socket records point to it.
const inode_operations squashfs_plain_inode_ops = {};

}  // namespace varnu
