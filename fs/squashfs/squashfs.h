// Squashfs: the read-only, compressed file system of the root image. The image's layout, the
// per-mount record, the block caches and the decompressor records, shared by the files of
// this folder.
//
// Every value in an image is little-endian. Positions are byte offsets from the image's start;
// a metadata stream position is (position of a metadata block, offset in its contents).
//
// Locks: each block cache's spin lock guards its bookkeeping (never held across a device read
// or a decompression); meta_index_mutex guards the block-list index slots of a mount.
#pragma once

#include <stddef.h>

#include <varnu/fs_context.h>
#include <varnu/inode.h>
#include <varnu/mutex.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/wait.h>

namespace varnu {

struct block_device;
struct buffer_head;
struct dentry;
struct dir_context;
struct export_operations;
struct filp;
struct kstatfs;
struct page;
struct superblock;

constexpr u32 SQUASHFS_MAGIC = 0x73717368;  // "hsqs"
constexpr unsigned SQUASHFS_SUPER_BYTES = 96;
constexpr unsigned SQUASHFS_METADATA_SIZE = 8192;
constexpr unsigned SQUASHFS_METADATA_LOG = 13;
constexpr u32 SQUASHFS_FILE_MAX_SIZE = 1048576;
constexpr u16 SQUASHFS_FILE_MAX_LOG = 20;
constexpr unsigned SQUASHFS_CACHED_BLKS = 8;     // entries of the "metadata" cache
constexpr unsigned SQUASHFS_CACHED_FRAGMENTS = 3;
constexpr u16 SQUASHFS_COMP_OPT = 0x0400;        // option flag: a compressor options block follows
constexpr u64 SQUASHFS_INVALID_BLK = ~u64(0);
constexpr u32 SQUASHFS_INVALID_FRAG = 0xffffffff;
constexpr unsigned SQUASHFS_NAME_LEN = 256;
constexpr unsigned SQUASHFS_DIR_COUNT = 256;
constexpr u16 SQUASHFS_COMPRESSED_BIT = 1 << 15;    // metadata length word: stored uncompressed
constexpr int SQUASHFS_COMPRESSED_BIT_BLOCK = 1 << 24;  // data size word: stored uncompressed
constexpr u32 SQUASHFS_SIZE_WORD_BAD = 0xfe000000;    // bits 25-31 of a data size word
constexpr unsigned SQUASHFS_PAGE_SIZE = 4096;
constexpr unsigned SQUASHFS_PAGE_SHIFT = 12;

// Inode types of the image.
enum : u16 {
    SQUASHFS_DIR_TYPE = 1,
    SQUASHFS_REG_TYPE = 2,
    SQUASHFS_SYMLINK_TYPE = 3,
    SQUASHFS_BLKDEV_TYPE = 4,
    SQUASHFS_CHRDEV_TYPE = 5,
    SQUASHFS_FIFO_TYPE = 6,
    SQUASHFS_SOCKET_TYPE = 7,
    SQUASHFS_LDIR_TYPE = 8,
    SQUASHFS_LREG_TYPE = 9,
    SQUASHFS_LSYMLINK_TYPE = 10,
    SQUASHFS_LBLKDEV_TYPE = 11,
    SQUASHFS_LCHRDEV_TYPE = 12,
    SQUASHFS_LFIFO_TYPE = 13,
    SQUASHFS_LSOCKET_TYPE = 14,
};

// Compressor ids.
enum : int {
    ZLIB_COMPRESSION = 1,
    LZMA_COMPRESSION = 2,
    LZO_COMPRESSION = 3,
    XZ_COMPRESSION = 4,
    LZ4_COMPRESSION = 5,
    ZSTD_COMPRESSION = 6,
};

// Byte positions of the superblock's fields.
namespace sqsb {
constexpr unsigned signature = 0, inode_count = 4, creation_time = 8, data_block_bytes = 12,
                   fragment_entry_count = 16, compressor_id = 20, data_block_shift = 22,
                   option_flags = 24, id_entry_count = 26, version_major = 28, version_minor = 30,
                   root_inode_ref = 32, image_size = 40, id_index_pos = 48, xattr_index_pos = 56,
                   inode_area_pos = 64, directory_area_pos = 72, fragment_index_pos = 80,
                   export_index_pos = 88;
}

// The image superblock as stored: 96 bytes, read field by field with the helpers below.
struct squashfs_super_block {
    u8 bytes[SQUASHFS_SUPER_BYTES];
};

// A metadata stream position packed into an inode reference.
constexpr u64 squashfs_inode_block(s64 ref) { return u64(ref) >> 16; }
constexpr unsigned squashfs_inode_offset(s64 ref) { return unsigned(ref & 0xffff); }

// ---- output sinks ----------------------------------------------------------------------------

struct squashfs_output {
    void** destinations;       // page-sized buffers, or page-cache pages (page sinks)
    void* mapped;              // the current page's mapped address (page sinks only)
    void* (*first)(squashfs_output* out);
    void* (*next)(squashfs_output* out);
    void (*finish)(squashfs_output* out);
    int count;
    int length;                // bytes the sink takes
    int next_index;
};

[[nodiscard]] squashfs_output* squashfs_output_over_buffers(void** buffers, int count, int length);
[[nodiscard]] squashfs_output* squashfs_output_over_pages(page** pages, int count, int length);
void squashfs_output_free(squashfs_output* out);

// ---- block caches ----------------------------------------------------------------------------

struct squashfs_bcache;

struct squashfs_bcache_entry {
    u64 block;                 // all ones while empty
    int length;                // bytes of contents, or a negative error
    int refcount;
    u64 next_index;            // position of the next block on disk
    int pending;               // being read
    int error;
    int num_waiters;
    wait_queue_head wait_queue;
    squashfs_bcache* cache;
    void** data;               // page-sized buffers holding the block
    squashfs_output* actor;
};

struct squashfs_bcache {
    const char* name;
    int entries;
    int curr_blk;              // last hit: searches start here
    int next_blk;              // where the victim search starts
    int num_waiters;           // tasks waiting for a free entry
    int unused;                // idle entries (reference count 0)
    int block_size;
    int pages;                 // per entry
    spinlock lock;
    wait_queue_head wait_queue;
    squashfs_bcache_entry* entry;
};

[[nodiscard]] squashfs_bcache* squashfs_cache_create(const char* name, int entries, int block_size);
void squashfs_cache_destroy(squashfs_bcache* cache);
[[nodiscard]] squashfs_bcache_entry* squashfs_cache_lookup(superblock* sb, squashfs_bcache* cache,
                                                          u64 block, int length);
void squashfs_cache_release(squashfs_bcache_entry* entry);
int squashfs_cache_copy_out(void* buffer, squashfs_bcache_entry* entry, int offset, int length);
[[nodiscard]] squashfs_bcache_entry* squashfs_fetch_fragment_block(superblock* sb, u64 block, int length);
[[nodiscard]] squashfs_bcache_entry* squashfs_fetch_data_block(superblock* sb, u64 block, int length);

// ---- decompressors ---------------------------------------------------------------------------

struct squashfs_sb_info;

struct squashfs_compressor_ops {
    void* (*init)(squashfs_sb_info* msblk, void* options);
    void* (*read_options)(squashfs_sb_info* msblk, void* buffer, int length);
    void (*free)(void* stream);
    int (*decompress)(squashfs_sb_info* msblk, void* stream, buffer_head** bh, int b,
                      int offset, int length, squashfs_output* output);
    int id;
    const char* name;
    int supported;
};

extern const squashfs_compressor_ops squashfs_xz_comp_ops;

[[nodiscard]] const squashfs_compressor_ops* squashfs_find_compressor(int id);
[[nodiscard]] void* squashfs_compressor_start(superblock* sb, u16 flags);
void squashfs_streams_destroy(squashfs_sb_info* msblk);
int squashfs_run_decompressor(squashfs_sb_info* msblk, buffer_head** bh, int b, int offset,
                              int length, squashfs_output* output);
constexpr int squashfs_stream_count() { return 1; }

// ---- the per-mount record --------------------------------------------------------------------

struct meta_index;

struct squashfs_sb_info {
    const squashfs_compressor_ops* compressor;
    int dev_block_size;
    int dev_block_shift;
    squashfs_bcache* meta_cache;
    squashfs_bcache* frag_cache;
    squashfs_bcache* read_page;
    int meta_index_next;
    u64* id_index;
    u64* frag_index;
    u64* xattr_index;
    mutex meta_index_mutex;
    varnu::meta_index* meta_index;  // meta_index_mutex
    void* streams;             // one decompressor stream: this build runs on one processor
    u64* export_index;
    u64 inode_area_pos;
    u64 directory_area_pos;
    u64 xattr_area_pos;
    u32 data_block_bytes;
    u16 data_block_shift;
    s64 image_size;
    u32 inode_count;
    u32 fragment_count;
    u32 id_count;
};

inline squashfs_sb_info* squashfs_sb(const superblock* sb);

// ---- the block reader ------------------------------------------------------------------------

[[nodiscard]] int squashfs_read_data(superblock* sb, u64 index, int length, u64* next_index,
                                     squashfs_output* output);
[[nodiscard]] int squashfs_read_meta_bytes(superblock* sb, void* buffer, u64* block, int* offset,
                                           int length);
[[nodiscard]] void* squashfs_load_table(superblock* sb, u64 block, int length);

// ---- inodes ----------------------------------------------------------------------------------

struct squashfs_inode_private {
    u64 first_block;
    int meta_offset;
    u64 xattr;
    unsigned xattr_size;
    int xattr_count;
    union {
        struct {
            u64 frag_block_pos;
            int frag_size_word;
            int frag_offset;
            u64 blocklist_pos;
        };
        struct {
            u64 dirindex_pos;
            int dirindex_offset;
            int dirindex_count;
            int parent_ino;
        };
    };
};

struct squashfs_inode_info {
    squashfs_inode_private sq;
    inode vfs_inode;

    squashfs_inode_info() = default;
    NONCOPYABLE(squashfs_inode_info);
};

inline squashfs_inode_info* squashfs_i(inode* i) { return container_of(i, &squashfs_inode_info::vfs_inode); }
inline squashfs_inode_private* squashfs_priv(inode* i) { return &squashfs_i(i)->sq; }

[[nodiscard]] int squashfs_fill_inode(inode* i, s64 ino_ref);
[[nodiscard]] inode* squashfs_iget(superblock* sb, s64 ino_ref, u32 ino_number);
[[nodiscard]] int squashfs_id_lookup(superblock* sb, unsigned index, u32* id);
[[nodiscard]] int squashfs_fragment_locate(superblock* sb, u32 fragment, u64* fragment_block);
[[nodiscard]] u64* squashfs_load_id_index(superblock* sb, u64 id_table_start, u64 next_table,
                                          unsigned no_ids);
[[nodiscard]] u64* squashfs_load_export_index(superblock* sb, u64 lookup_table_start,
                                              u64 next_table, unsigned inodes);
[[nodiscard]] u64* squashfs_load_fragment_index(superblock* sb, u64 fragment_table_start,
                                                u64 next_table, unsigned fragments);

extern const inode_operations squashfs_dir_iops;
extern const file_operations squashfs_dir_file_ops;
extern const inode_operations squashfs_link_inode_ops;
extern const address_space_operations squashfs_link_aops;
extern const inode_operations squashfs_plain_inode_ops;
extern const address_space_operations squashfs_file_aops;
extern const export_operations squashfs_handle_ops;

int squashfs_iterate_dir(filp* file, dir_context* ctx);
dentry* squashfs_dir_lookup(inode* dir, dentry* d, unsigned flags);
int squashfs_link_readpage(filp* file, page* pg);
int squashfs_file_readpage(filp* file, page* pg);

// ---- mount ----------------------------------------------------------------------------------

int squashfs_setup_context(fs_context* fc);
int squashfs_mount_fill(superblock* sb, fs_context* fc);
extern fs_type squashfs_fs_type;
// Creates the inode cache and registers the type (the start routine).
[[nodiscard]] int squashfs_module_start();

}  // namespace varnu

#include <varnu/super.h>

namespace varnu {
inline squashfs_sb_info* squashfs_sb(const superblock* sb)
{
    return static_cast<squashfs_sb_info*>(sb->s_fs_info);
}
}  // namespace varnu
