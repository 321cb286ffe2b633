// JFFS2: the node formats as they lie on flash and the records that describe a mounted file
// system in memory. Both halves of the file system (reading and mounting here; space
// reservation, node writing, the collector, erasing, the write buffer and the extended
// attributes in their own files) meet through this header.
//
// Every multi-byte field on flash is big-endian, the byte order of the processor this system
// runs on; the je* wrappers keep host builds reading the same media.
#pragma once

#include <varnu/atomic.h>
#include <varnu/byteorder.h>
#include <varnu/compiler.h>
#include <varnu/completion.h>
#include <varnu/crc32.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/printk.h>
#include <varnu/rbtree.h>
#include <varnu/rwsem.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/wait.h>
#include <varnu/workqueue.h>

namespace varnu {

struct mtd_device;
struct mtd_kvec;
struct superblock;
struct task_struct;
struct inode;
struct fs_type;

// ---------------------------------------------------------------------------------------------
// On flash

struct j16 {
    u16 raw;
} __packed;
struct j32 {
    u32 raw;
} __packed;

inline u16 j16_get(j16 x) { return be16_to_cpu(x.raw); }
inline u32 j32_get(j32 x) { return be32_to_cpu(x.raw); }
inline j16 j16_of(u16 x) { return j16{cpu_to_be16(x)}; }
inline j32 j32_of(u32 x) { return j32{cpu_to_be32(x)}; }

// The checksum of every node part: reflected CRC-32, seed 0, no final inversion.
inline u32 jffs2_crc(const void* p, size_t len) { return crc32_le(0, static_cast<const u8*>(p), len); }

constexpr u16 JFFS2_MAGIC_BITMASK = 0x1985;
constexpr u16 JFFS2_MAGIC_BACKWARDS = 0x8519;  // written in the other byte order
constexpr u16 JFFS2_OLD_MAGIC_BITMASK = 0x1984;
constexpr u16 JFFS2_EMPTY_BITMASK = 0xffff;
constexpr u16 JFFS2_DIRTY_BITMASK = 0x0000;

// The end-of-file-system marker: these four bytes at the start of a block.
constexpr u32 JFFS2_EOF_MARKER = 0xdeadc0de;

constexpr u16 JFFS2_NODE_ACCURATE = 0x2000;
constexpr u16 JFFS2_COMPAT_MASK = 0xc000;
constexpr u16 JFFS2_INCOMPAT = 0xc000;
constexpr u16 JFFS2_ROCOMPAT = 0x8000;
constexpr u16 JFFS2_RWCOMPAT_COPY = 0x4000;
constexpr u16 JFFS2_RWCOMPAT_DELETE = 0x0000;

constexpr u16 JFFS2_NODETYPE_DIRENT = 0xe001;
constexpr u16 JFFS2_NODETYPE_INODE = 0xe002;
constexpr u16 JFFS2_NODETYPE_CLEANMARKER = 0x2003;
constexpr u16 JFFS2_NODETYPE_PADDING = 0x2004;
constexpr u16 JFFS2_NODETYPE_SUMMARY = 0x2006;
constexpr u16 JFFS2_NODETYPE_XATTR = 0xe008;
constexpr u16 JFFS2_NODETYPE_XREF = 0xe009;

constexpr u8 JFFS2_COMPR_NONE = 0x00;
constexpr u8 JFFS2_COMPR_ZERO = 0x01;
constexpr u8 JFFS2_COMPR_RTIME = 0x02;
constexpr u8 JFFS2_COMPR_RUBINMIPS = 0x03;
constexpr u8 JFFS2_COMPR_COPY = 0x04;
constexpr u8 JFFS2_COMPR_DYNRUBIN = 0x05;
constexpr u8 JFFS2_COMPR_ZLIB = 0x06;
constexpr u8 JFFS2_COMPR_LZO = 0x07;
constexpr u8 JFFS2_COMPR_LZMA = 0x08;

constexpr u32 JFFS2_SUPER_MAGIC = 0x72b6;
constexpr u32 JFFS2_SUM_MAGIC = 0x02851885;
// A name is as long as its one-byte length field allows; a symbolic link's target is kept
// shorter by one.
constexpr unsigned JFFS2_MAX_NAME_LEN = 255;
constexpr unsigned JFFS2_MAX_SYMLINK_LEN = 254;
constexpr u32 JFFS2_CLEANMARKER_SIZE = 12;
constexpr u32 JFFS2_MIN_DATA_LEN = 128;

// Directory-entry types: the file-type bits of a mode shifted right by 12.
constexpr u8 DT_DIR_JFFS2 = 4;
constexpr u8 DT_REG_JFFS2 = 8;
constexpr u8 DT_LNK_JFFS2 = 10;

constexpr u32 jffs2_pad(u32 x) { return (x + 3) & ~3u; }

struct jffs2_node_header {
    j16 magic;
    j16 nodetype;
    j32 totlen;
    j32 hdr_crc;
} __packed;
static_assert(sizeof(jffs2_node_header) == 12);

// The header CRC is taken with the accurate bit set, whatever the node type holds.
inline u32 jffs2_hdr_crc(const jffs2_node_header* h)
{
    jffs2_node_header t = *h;
    t.nodetype = j16_of(j16_get(h->nodetype) | JFFS2_NODE_ACCURATE);
    return jffs2_crc(&t, 8);
}

struct jffs2_raw_dirent {
    j16 magic;
    j16 nodetype;
    j32 totlen;
    j32 hdr_crc;
    j32 parent;
    j32 version;
    j32 ino;
    j32 mtime;
    u8 name_len;
    u8 type;
    u8 unused[2];
    j32 node_crc;
    j32 name_crc;
    u8 name[];
} __packed;
static_assert(sizeof(jffs2_raw_dirent) == 40);

struct jffs2_raw_inode {
    j16 magic;
    j16 nodetype;
    j32 totlen;
    j32 hdr_crc;
    j32 ino;
    j32 version;
    j32 mode;
    j16 uid;
    j16 gid;
    j32 file_size;
    j32 atime;
    j32 mtime;
    j32 ctime;
    j32 offset;
    j32 stored_len;
    j32 data_len;
    u8 compr;
    u8 user_compr;
    j16 flags;
    j32 data_crc;
    j32 node_crc;
    u8 data[];
} __packed;
static_assert(sizeof(jffs2_raw_inode) == 68);

// Data nodes hold at most one page of file data each; only a hole node spans more.
constexpr u32 JFFS2_PAGE = 4096;

// What a data node's header claims about its data, checked before anything is sized from it:
// the stored bytes lie within the node, expanded data fits in a page, data stored as is keeps
// its length, and the data ends within the largest file offset.
inline bool jffs2_dnode_sizes_valid(const jffs2_raw_inode* ri)
{
    const u32 csize = j32_get(ri->stored_len);
    u32 dsize = j32_get(ri->data_len);
    if (ri->compr == JFFS2_COMPR_ZERO) {
        // A hole stores nothing; some writers kept its length in the stored-length field.
        if (!dsize)
            dsize = csize;
    } else if (u64(sizeof(*ri)) + csize > j32_get(ri->totlen) || dsize > JFFS2_PAGE ||
               (ri->compr == JFFS2_COMPR_NONE && csize != dsize)) {
        return false;
    }
    return u64(j32_get(ri->offset)) + dsize <= 0xffffffffull;
}

// The common header of an inode node carrying `payload` bytes after it, its CRC included.
inline void jffs2_inode_node_head(jffs2_raw_inode* ri, size_t payload)
{
    ri->magic = j16_of(JFFS2_MAGIC_BITMASK);
    ri->nodetype = j16_of(JFFS2_NODETYPE_INODE);
    ri->totlen = j32_of(u32(sizeof(*ri) + payload));
    ri->hdr_crc = j32_of(jffs2_crc(ri, 8));
}

struct jffs2_raw_xattr_node {
    j16 magic;
    j16 nodetype;
    j32 totlen;
    j32 hdr_crc;
    j32 xid;
    j32 version;
    u8 prefix;
    u8 name_len;
    j16 value_len;
    j32 data_crc;
    j32 node_crc;
    u8 data[];
} __packed;
static_assert(sizeof(jffs2_raw_xattr_node) == 32);

struct jffs2_raw_xref_node {
    j16 magic;
    j16 nodetype;
    j32 totlen;
    j32 hdr_crc;
    j32 ino;
    j32 xid;
    j32 seq;
    j32 node_crc;
} __packed;
static_assert(sizeof(jffs2_raw_xref_node) == 28);

struct jffs2_raw_summary_node {
    j16 magic;
    j16 nodetype;
    j32 totlen;
    j32 hdr_crc;
    j32 entries;
    j32 cleanmarker_size;
    j32 padding;
    j32 data_crc;
    j32 node_crc;
    u8 data[];
} __packed;
static_assert(sizeof(jffs2_raw_summary_node) == 32);

struct jffs2_sum_entry_inode {
    j16 nodetype;
    j32 ino;
    j32 version;
    j32 offset;
    j32 totlen;
} __packed;
static_assert(sizeof(jffs2_sum_entry_inode) == 18);

struct jffs2_sum_entry_dirent {
    j16 nodetype;
    j32 totlen;
    j32 offset;
    j32 parent;
    j32 version;
    j32 ino;
    u8 name_len;
    u8 type;
    u8 name[];
} __packed;
static_assert(sizeof(jffs2_sum_entry_dirent) == 24);

struct jffs2_sum_entry_xattr {
    j16 nodetype;
    j32 xid;
    j32 version;
    j32 offset;
    j32 totlen;
} __packed;
static_assert(sizeof(jffs2_sum_entry_xattr) == 18);

struct jffs2_sum_entry_xref {
    j16 nodetype;
    j32 offset;
} __packed;
static_assert(sizeof(jffs2_sum_entry_xref) == 6);

struct jffs2_summary_marker {
    j32 offset;
    j32 magic;
} __packed;
static_assert(sizeof(jffs2_summary_marker) == 8);

constexpr u32 JFFS2_SUM_FRAME_SIZE = sizeof(jffs2_raw_summary_node) + sizeof(jffs2_summary_marker);
constexpr u32 JFFS2_SUM_INODE_SIZE = sizeof(jffs2_sum_entry_inode);
constexpr u32 JFFS2_SUM_DIRENT_SIZE(u32 name_len) { return sizeof(jffs2_sum_entry_dirent) + name_len; }
constexpr u32 JFFS2_SUM_XATTR_SIZE = sizeof(jffs2_sum_entry_xattr);
constexpr u32 JFFS2_SUM_XREF_SIZE = sizeof(jffs2_sum_entry_xref);
constexpr u32 JFFS2_SUM_DISABLED = 0xffffffff;
constexpr u32 JFFS2_SUM_MAX_BYTES = 65536;

// ---------------------------------------------------------------------------------------------
// In memory

// Node states in the low two bits of a reference's flash position.
constexpr u32 REF_UNCHECKED = 0;
constexpr u32 REF_OBSOLETE = 1;
constexpr u32 REF_PRISTINE = 2;
constexpr u32 REF_NORMAL = 3;

constexpr u32 REF_LINK_SLOT = 0xffffffff;   // link slot at the end of a reference block
constexpr u32 REF_EMPTY_SLOT = 0xfffffffe;  // a slot not yet used
constexpr unsigned JFFS2_REFS_PER_BLOCK = 30;

struct jffs2_node_ref {
    jffs2_node_ref* chain;  // last of a chain: the owner itself; in a link slot: the next block
    u32 pos;                // flash position | state
};

inline u32 jffs2_ref_state(const jffs2_node_ref* r) { return r->pos & 3; }
inline u32 jffs2_ref_ofs(const jffs2_node_ref* r) { return r->pos & ~3u; }
inline bool jffs2_ref_is_obsolete(const jffs2_node_ref* r) { return jffs2_ref_state(r) == REF_OBSOLETE; }
inline void jffs2_ref_set_state(jffs2_node_ref* r, u32 state) { r->pos = jffs2_ref_ofs(r) | state; }

// The next physical node of the same block, or null after the block's last one.
inline jffs2_node_ref* jffs2_ref_next(jffs2_node_ref* r)
{
    r++;
    if (r->pos == REF_LINK_SLOT) {
        r = r->chain;
        if (!r)
            return nullptr;
    }
    return r->pos == REF_EMPTY_SLOT ? nullptr : r;
}

struct jffs2_erase_block_info {
    list_head list;
    int erase_failures;
    u32 offset;
    u32 unchecked_bytes;
    u32 used_size;
    u32 dirty_size;
    u32 wasted_bytes;
    u32 free_size;
    u32 spare_refs;  // spare references, preallocated and not yet linked
    jffs2_node_ref* first_node;
    jffs2_node_ref* last_node;
    jffs2_node_ref* gc_node;
};

// Inode-cache classes (the same byte in the extended-attribute records).
constexpr u8 JFFS2_CLASS_INOCACHE = 0;
constexpr u8 JFFS2_CLASS_XATTR_DATUM = 1;
constexpr u8 JFFS2_CLASS_XATTR_REF = 2;

// Inode-cache flags.
constexpr u8 INOCACHE_XATTR_CHECKED = 0x01;
constexpr u8 INOCACHE_IS_DIR = 0x02;

// Inode-cache states.
constexpr u16 INOCACHE_UNCHECKED = 0;
constexpr u16 INOCACHE_CHECKING = 1;
constexpr u16 INOCACHE_PRESENT = 2;
constexpr u16 INOCACHE_ABSENT = 3;
constexpr u16 INOCACHE_GC = 4;
constexpr u16 INOCACHE_READING = 5;
constexpr u16 INOCACHE_CLEARING = 6;

struct jffs2_dirent_info;
struct jffs2_xattr_ref;

struct jffs2_inode_cache {
    jffs2_dirent_info* scan_list;  // first word: none outside the build (marks an owner)
    jffs2_node_ref* nodes;
    u8 kind;
    u8 flags;
    u16 state;
    u32 ino;
    jffs2_inode_cache* hash_next;
    jffs2_xattr_ref* xrefs;
    u32 link_or_parent;  // directories: the parent's number; others: the link count
    // The highest version of the inode's nodes seen on the medium or written, obsolete ones
    // included: obsolete nodes stay on the medium until their block is erased, and a new node
    // must be newer than each of them.
    u32 highest_version;
};

// Raises the inode cache's highest version to `version`.
inline void jffs2_ic_saw_version(jffs2_inode_cache* ic, u32 version)
{
    if (ic->highest_version < version)
        ic->highest_version = version;
}

struct jffs2_full_dnode {
    jffs2_node_ref* raw;
    u32 ofs;
    u32 size;
    u32 frags;
};

struct jffs2_dirent_info {
    union {
        jffs2_node_ref* raw;
        jffs2_inode_cache* ic;  // during the build, once resolved
    };
    jffs2_dirent_info* next;
    u32 version;
    u32 ino;
    u32 hash;
    u8 type;
    char name[];
};

struct jffs2_node_frag {
    rb_node rb;
    jffs2_full_dnode* node;  // null: a hole
    u32 size;
    u32 ofs;
};

inline u32 frag_end(const jffs2_node_frag* f) { return f->ofs + f->size; }
inline jffs2_node_frag* frag_of(rb_node* n) { return n ? container_of(n, &jffs2_node_frag::rb) : nullptr; }
inline jffs2_node_frag* frag_first(rb_root* root) { return frag_of(rb_first(root)); }
inline jffs2_node_frag* frag_last(rb_root* root) { return frag_of(rb_last(root)); }
inline jffs2_node_frag* frag_next(jffs2_node_frag* f) { return frag_of(rb_next(&f->rb)); }
inline jffs2_node_frag* frag_prev(jffs2_node_frag* f) { return frag_of(rb_prev(&f->rb)); }

struct jffs2_tmp_dnode {
    rb_node rb;
    jffs2_full_dnode* fn;
    u32 version;
    u32 data_crc;
    u32 partial_crc;
    u32 partial_len;  // data bytes the partial CRC covers
    u32 csize;
    u16 overlapped;
};

struct jffs2_inode_priv {
    mutex sem;
    u32 highest_version;
    rb_root fragtree;
    jffs2_full_dnode* metadata;
    jffs2_dirent_info* dents;
    char* target;  // symbolic links: the target, zero-terminated
    jffs2_inode_cache* ic;
    u16 flags;
    u8 user_compr;
};

// Summary collector (one per mount, one for the scan).
struct jffs2_sum_entry_mem;
struct jffs2_summary {
    u32 size;  // JFFS2_SUM_DISABLED: collecting disabled for this block
    u32 count;
    u32 padding;
    jffs2_sum_entry_mem* head;
    jffs2_sum_entry_mem* tail;
    u8* buf;  // the mount collector's write buffer
};

// Mount options.
struct jffs2_mount_options {
    bool override_compr;
    u32 compr;
    bool set_rp_size;
    u32 rp_size;
};

// An inode number with non-collector data in the write buffer.
struct jffs2_wbuf_ino {
    u32 ino;
    jffs2_wbuf_ino* next;
};

constexpr unsigned JFFS2_XATTR_HASH_SIZE = 57;

// Per-mount flags.
constexpr u32 JFFS2_SB_FLAG_RO = 1;
constexpr u32 JFFS2_SB_FLAG_SCANNING = 2;
constexpr u32 JFFS2_SB_FLAG_BUILDING = 4;
constexpr u32 JFFS2_SB_FLAG_EOF_MARKER = 0x80;

// A name of a directory that the mount dropped: a cut inside the directory's rename left two
// names on flash, and the one dropped stays there until a deletion entry supersedes it
// (jffs2_settle_dropped_names).
struct jffs2_dropped_name {
    jffs2_dropped_name* next;
    u32 parent;
    u32 len;
    char name[];
};

struct jffs2_fs_info {
    mtd_device* mtd;
    u32 highest_ino;
    u64 checked_ino;  // wider than an inode number, so that stepping past the last one cannot wrap
    u32 flags;

    task_struct* gc_task;
    completion gc_thread_start;
    completion gc_thread_exit;

    mutex alloc_sem;
    u32 cleanmarker_size;
    u32 flash_size;
    u32 used_size;
    u32 dirty_size;
    u32 wasted_bytes;
    u32 free_size;
    u32 erasing_bytes;
    u32 bad_bytes;
    u32 erase_size;
    u32 unchecked_bytes;

    u32 nr_free_blocks;
    u32 nr_erasing_blocks;

    u8 reserve_write_blocks;
    u8 reserve_delete_blocks;
    u8 gc_trigger_blocks;
    u8 gc_bad_blocks;
    u8 gc_merge_blocks;
    u8 very_dirty_trigger_blocks;
    u32 no_space_dirty_bytes;

    u32 nr_blocks;
    jffs2_erase_block_info* blocks;
    jffs2_erase_block_info* nextblock;
    jffs2_erase_block_info* collect_block;

    list_head clean_blocks;
    list_head very_dirty_blocks;
    list_head dirty_blocks;
    list_head erasable_blocks;
    list_head erasable_after_flush;
    list_head erasing_blocks;
    list_head erase_check_blocks;
    list_head erase_pending_blocks;
    list_head erase_done_blocks;
    list_head free_list;
    list_head bad_list;
    list_head bad_used_blocks;

    wait_queue_head erase_wait;
    wait_queue_head inocache_wq;
    int inocache_hashsize;
    jffs2_inode_cache** inocache_list;
    spinlock inocache_lock;
    spinlock erase_completion_lock;
    mutex erase_free_sem;

    superblock* os_sb;  // back-pointer to the VFS superblock

    // The write buffer.
    u8* wbuf;
    u32 wbuf_page_size;
    u32 wbuf_offset;
    u32 wbuf_used;
    rw_semaphore wbuf_sem;
    jffs2_wbuf_ino* wbuf_inodes;
    // Inodes whose buffered nodes a failed page write lost: their next fsync fails.
    jffs2_wbuf_ino* wbuf_lost;
    bool wbuf_lost_all;
    // A failed page write's rescue is under way (wbuf_sem held for writing): the space it
    // reserves must not ask for a padding flush of the very buffer it rescues.
    bool wbuf_recovering;
    delayed_work_item wbuf_dwork;
    u32 oob_free_bytes;
    u8* oobbuf;

    jffs2_summary* summary;
    jffs2_mount_options mount_opts;

    // Extended attributes.
    list_head xattrindex[JFFS2_XATTR_HASH_SIZE];
    list_head xattr_unchecked;
    list_head xattr_dead_list;
    jffs2_xattr_ref* xref_dead;
    jffs2_xattr_ref* xref_scanned;  // during the mount only
    rw_semaphore xattr_sem;
    u32 highest_xid;
    u32 highest_xseqno;
    u32 xdatum_mem_usage;
    u32 xdatum_mem_threshold;

    // Names the mount dropped, not yet superseded on flash; dropped_names_sem (a mutex, taken
    // before alloc_sem) keeps a second settler from going on before the first has written.
    jffs2_dropped_name* dropped_names;
    mutex dropped_names_sem;
};

inline jffs2_erase_block_info* jffs2_block_of(jffs2_fs_info* c, u32 ofs) { return &c->blocks[ofs / c->erase_size]; }

// The current end of a block's written part.
inline u32 jffs2_block_end(jffs2_fs_info* c, jffs2_erase_block_info* jeb)
{
    return jeb->offset + c->erase_size - jeb->free_size;
}


// ---------------------------------------------------------------------------------------------
// Extended-attribute records (their code is xattr.cpp); the scan and the build fill them.

constexpr u8 JFFS2_XPREFIX_USER = 1;
constexpr u8 JFFS2_XPREFIX_TRUSTED = 5;

constexpr u16 JFFS2_XFLAGS_HOT = 0x01;
constexpr u16 JFFS2_XFLAGS_BIND = 0x02;
constexpr u16 JFFS2_XFLAGS_DEAD = 0x40;
constexpr u16 JFFS2_XFLAGS_INVALID = 0x80;

struct jffs2_xattr_datum {
    void* chain_end;  // always none: marks the end of its nodes' chain
    jffs2_node_ref* nodes;
    u8 kind;  // JFFS2_CLASS_XATTR_DATUM
    u8 flags;
    u8 prefix;
    u8 name_len;
    u16 value_len;
    list_head hash_link;
    atomic_t users;
    u32 xid;
    u32 version;
    u32 data_crc;
    u32 key;
    char* buf;  // name, NUL, value; none while unloaded
};

struct jffs2_xattr_ref {
    void* chain_end;
    jffs2_node_ref* nodes;
    u8 kind;  // JFFS2_CLASS_XATTR_REF
    u8 flags;
    u32 seq;
    union {
        jffs2_inode_cache* ic;  // live
        u32 ino;                // scanned or dead
    };
    union {
        jffs2_xattr_datum* xd;
        u32 xid;
    };
    jffs2_xattr_ref* next;
};

// ---------------------------------------------------------------------------------------------
// Records and their operations (nodelist.cpp)

// The nine record caches; a failure leaves none (destroying skips caches never made).
[[nodiscard]] int jffs2_slabs_create();
void jffs2_slabs_destroy();
// The inode objects' cache "jffs2_i" (fs.cpp).
[[nodiscard]] int jffs2_inode_slab_create();
void jffs2_inode_slab_destroy();

jffs2_full_dnode* jffs2_alloc_full_dnode();
void jffs2_free_full_dnode(jffs2_full_dnode* x);
jffs2_raw_dirent* jffs2_alloc_raw_dirent();
void jffs2_free_raw_dirent(jffs2_raw_dirent* x);
jffs2_raw_inode* jffs2_alloc_raw_inode();
void jffs2_free_raw_inode(jffs2_raw_inode* x);
jffs2_tmp_dnode* jffs2_alloc_tmp_dnode();
void jffs2_free_tmp_dnode(jffs2_tmp_dnode* x);
jffs2_node_frag* jffs2_alloc_node_frag();
void jffs2_free_node_frag(jffs2_node_frag* x);
jffs2_inode_cache* jffs2_alloc_inode_cache();
void jffs2_free_inode_cache(jffs2_inode_cache* x);
jffs2_dirent_info* jffs2_alloc_dirent(unsigned name_len);
void jffs2_free_dirent(jffs2_dirent_info* x);
jffs2_xattr_datum* jffs2_alloc_xattr_datum();
void jffs2_free_xattr_datum(jffs2_xattr_datum* x);
jffs2_xattr_ref* jffs2_alloc_xattr_ref();
void jffs2_free_xattr_ref(jffs2_xattr_ref* x);

// Makes sure the block has nr spare references; -ENOMEM.
int jffs2_refs_prealloc(jffs2_fs_info* c, jffs2_erase_block_info* jeb, int nr);
jffs2_node_ref* jffs2_link_node_ref(jffs2_fs_info* c, jffs2_erase_block_info* jeb, u32 pos, u32 len,
                                    jffs2_inode_cache* ic);
// Owners other than inode caches: the chain head is given.
jffs2_node_ref* jffs2_link_node_ref_to(jffs2_fs_info* c, jffs2_erase_block_info* jeb, u32 pos, u32 len,
                                       jffs2_node_ref** head, void* owner);
// Accounts size bytes at the block's end as dirty (needs one spare reference).
int jffs2_account_dirty(jffs2_fs_info* c, jffs2_erase_block_info* jeb, u32 size);
u32 jffs2_ref_len(jffs2_fs_info* c, jffs2_erase_block_info* jeb, jffs2_node_ref* ref);
void jffs2_free_all_refs(jffs2_fs_info* c);
// Frees one slab object of references (its 30 slots and link slot).
void jffs2_free_refblock(jffs2_node_ref* block);
// The owner at the end of a reference's chain (none for a reference without one).
void* jffs2_ref_owner(jffs2_node_ref* ref);

jffs2_inode_cache* jffs2_inocache_lookup(jffs2_fs_info* c, u32 ino);
// Numbers an entry without one from the highest number in use: -ENOSPC when none is left.
int jffs2_inocache_add(jffs2_fs_info* c, jffs2_inode_cache* ic);
void jffs2_inocache_del(jffs2_fs_info* c, jffs2_inode_cache* ic);
void jffs2_inocache_free_all(jffs2_fs_info* c);
void jffs2_inocache_set_state(jffs2_fs_info* c, jffs2_inode_cache* ic, u16 state);

void jffs2_dirent_list_add(jffs2_fs_info* c, jffs2_dirent_info* newd, jffs2_dirent_info** list);
void jffs2_dirent_list_free(jffs2_dirent_info* list);

jffs2_node_frag* jffs2_frag_lookup(rb_root* fragtree, u32 offset);
void jffs2_fragtree_insert(rb_root* root, jffs2_node_frag* newfrag);
void jffs2_frag_drop(jffs2_fs_info* c, jffs2_node_frag* frag);
int jffs2_inode_add_dnode(jffs2_fs_info* c, jffs2_inode_priv* f, jffs2_full_dnode* fn);
u32 jffs2_fragtree_truncate(jffs2_fs_info* c, rb_root* root, u32 size);
void jffs2_fragtree_kill(rb_root* root, jffs2_fs_info* c);

// ---------------------------------------------------------------------------------------------
// Scan, summaries, build (scan.cpp, summary.cpp, build.cpp)

extern u32 jffs2_pseudo_random;

// States of the scan of one block.
constexpr int JFFS2_BLOCK_EMPTY = 0;
constexpr int JFFS2_BLOCK_CLEAN = 1;
constexpr int JFFS2_BLOCK_PARTDIRTY = 2;
constexpr int JFFS2_BLOCK_CLEANMARKER = 3;
constexpr int JFFS2_BLOCK_ALLDIRTY = 4;
constexpr int JFFS2_BLOCK_BAD = 5;

// Space a block may have left and still count as full: a raw inode plus the smallest data.
constexpr u32 JFFS2_FULL_LIMIT = sizeof(jffs2_raw_inode) + JFFS2_MIN_DATA_LEN;

int jffs2_scan_medium(jffs2_fs_info* c);
jffs2_inode_cache* jffs2_scan_make_ino_cache(jffs2_fs_info* c, u32 ino);
// An inode number an entry on the medium names, whether or not any node of that inode is left:
// a new inode must not take it, or the entry would name the new inode at the next mount.
void jffs2_scan_saw_target(jffs2_fs_info* c, u32 ino);
int jffs2_scan_classify_block(jffs2_fs_info* c, jffs2_erase_block_info* jeb);
int jffs2_scan_file_dirty(jffs2_fs_info* c, jffs2_erase_block_info* jeb);
void jffs2_rotate_block_lists(jffs2_fs_info* c);

int jffs2_sum_init(jffs2_fs_info* c);
void jffs2_sum_release(jffs2_fs_info* c);
void jffs2_sum_reset(jffs2_summary* s);
void jffs2_sum_disable(jffs2_summary* s);
bool jffs2_sum_disabled(const jffs2_summary* s);
void jffs2_sum_move(jffs2_fs_info* c, jffs2_summary* s);
void jffs2_sum_add_padding(jffs2_summary* s, u32 size);
int jffs2_sum_collect_inode(jffs2_summary* s, const jffs2_raw_inode* ri, u32 ofs);
int jffs2_sum_collect_dirent(jffs2_summary* s, const jffs2_raw_dirent* rd, u32 ofs);
int jffs2_sum_collect_xattr(jffs2_summary* s, const jffs2_raw_xattr_node* rx, u32 ofs);
int jffs2_sum_collect_xref(jffs2_summary* s, const jffs2_raw_xref_node* rr, u32 ofs);
int jffs2_sum_add_kvec(jffs2_fs_info* c, const mtd_kvec* vecs, unsigned long count, u32 to);
int jffs2_sum_write_sumnode(jffs2_fs_info* c);
int jffs2_sum_scan_sumnode(jffs2_fs_info* c, jffs2_erase_block_info* jeb, const jffs2_raw_summary_node* summary,
                           u32 sumsize, u32* pseudo_random);

int jffs2_mount_structures(jffs2_fs_info* c);
int jffs2_build_filesystem(jffs2_fs_info* c);
void jffs2_reserve_levels_set(jffs2_fs_info* c);
void jffs2_mount_structures_free(jffs2_fs_info* c);
void jffs2_dropped_names_free(jffs2_fs_info* c);
// Writes a deletion entry for every name the mount dropped; 0 or the first error (the names
// not settled stay for the next call). Before any change of a directory's names.
[[nodiscard]] int jffs2_settle_dropped_names(jffs2_fs_info* c);

// ---------------------------------------------------------------------------------------------
// Inode reading (readinode.cpp, read.cpp)

int jffs2_do_read_inode(jffs2_fs_info* c, jffs2_inode_priv* f, u32 ino, jffs2_raw_inode* latest_node);
int jffs2_do_read_inode_internal(jffs2_fs_info* c, jffs2_inode_priv* f, jffs2_raw_inode* latest_node);
int jffs2_inode_crc_check(jffs2_fs_info* c, jffs2_inode_cache* ic);
void jffs2_inode_state_clear(jffs2_fs_info* c, jffs2_inode_priv* f);
int jffs2_dnode_read_data(jffs2_fs_info* c, jffs2_inode_priv* f, jffs2_full_dnode* fd, u8* buf, u32 ofs, u32 len);
int jffs2_inode_read_range(jffs2_fs_info* c, jffs2_inode_priv* f, u8* buf, u32 offset, u32 len);

// ---------------------------------------------------------------------------------------------
// Mount and VFS glue (super.cpp, fs.cpp, dir.cpp, file.cpp)

struct iattr;
struct page;
struct dentry;
struct xattr_handler;

extern fs_type jffs2_fs_type;
jffs2_inode_priv* jffs2_priv(inode* i);
inode* jffs2_vfs_inode(jffs2_inode_priv* f);
jffs2_fs_info* jffs2_sb_info(superblock* sb);
inode* jffs2_iget(superblock* sb, unsigned long ino);
int jffs2_attr_write(inode* i, iattr* attr);
jffs2_inode_priv* jffs2_gc_inode_get(jffs2_fs_info* c, u32 ino, bool unlinked);
void jffs2_gc_inode_put(jffs2_fs_info* c, jffs2_inode_priv* f);
// The in-memory record of the cache's inode, whatever its VFS state (in creation by the
// caller itself, or being evicted), without taking a reference or waiting: for a caller
// that holds alloc_sem and must not sleep on that inode. Null when none is in memory.
jffs2_inode_priv* jffs2_inode_record_held(jffs2_fs_info* c, jffs2_inode_cache* ic);
int jffs2_page_fill(inode* i, page* pg);
int jffs2_page_fill_unlock(void* data, page* pg);
int jffs2_direct_write(jffs2_fs_info* c, u32 ofs, size_t len, size_t* retlen, const u8* buf);
int jffs2_direct_writev(jffs2_fs_info* c, const mtd_kvec* vecs, unsigned long count, u64 to, size_t* retlen);
void jffs2_flash_teardown(jffs2_fs_info* c);

// ---------------------------------------------------------------------------------------------
// The write side (nodemgmt.cpp, write.cpp, gc.cpp, erase.cpp, wbuf.cpp, xattr.cpp)

// Reservation priorities.
constexpr int ALLOC_NORMAL = 0;
constexpr int ALLOC_DELETION = 1;
constexpr int ALLOC_GC = 2;
constexpr int ALLOC_NORETRY = 3;

int jffs2_reserve_space(jffs2_fs_info* c, u32 minsize, u32* len, int prio, u32 sumsize);
int jffs2_reserve_space_gc(jffs2_fs_info* c, u32 minsize, u32* len, u32 sumsize);
void jffs2_reservation_done(jffs2_fs_info* c);
jffs2_node_ref* jffs2_enter_written_node(jffs2_fs_info* c, u32 pos, u32 len, jffs2_inode_cache* ic);
void jffs2_mark_node_obsolete(jffs2_fs_info* c, jffs2_node_ref* ref);
void jffs2_finish_nextblock(jffs2_fs_info* c, jffs2_erase_block_info* jeb);
bool jffs2_gc_should_wake(jffs2_fs_info* c);

jffs2_full_dnode* jffs2_write_dnode(jffs2_fs_info* c, jffs2_inode_priv* f, jffs2_raw_inode* ri, const u8* data,
                                    u32 datalen, int alloc_mode);
jffs2_dirent_info* jffs2_write_dirent(jffs2_fs_info* c, jffs2_inode_priv* f, jffs2_raw_dirent* rd, const u8* name,
                                      u32 name_len, int alloc_mode);
int jffs2_write_inode_range(jffs2_fs_info* c, jffs2_inode_priv* f, jffs2_raw_inode* ri, const u8* buf, u32 offset,
                            u32 writelen, u32* retlen);
int jffs2_create_entry(jffs2_fs_info* c, jffs2_inode_priv* dir_f, jffs2_inode_priv* f, jffs2_raw_inode* ri,
                       const char* name, u32 name_len);
int jffs2_link_entry(jffs2_fs_info* c, jffs2_inode_priv* dir_f, u32 ino, u8 type, const char* name, u32 name_len,
                     u32 time);
int jffs2_unlink_entry(jffs2_fs_info* c, jffs2_inode_priv* dir_f, const char* name, u32 name_len,
                       jffs2_inode_priv* dead_f, u32 time);
int jffs2_do_new_inode_number(jffs2_fs_info* c, jffs2_inode_priv* f, u32 mode, jffs2_raw_inode* ri);

int jffs2_garbage_collect_pass(jffs2_fs_info* c);
int jffs2_gc_thread_start(jffs2_fs_info* c);
void jffs2_gc_thread_stop(jffs2_fs_info* c);
void jffs2_gc_thread_kick(jffs2_fs_info* c);

int jffs2_run_erases(jffs2_fs_info* c, int count);
void jffs2_block_erase_failed(jffs2_fs_info* c, jffs2_erase_block_info* jeb, u32 bad_offset);
void jffs2_free_block_node_refs(jffs2_fs_info* c, jffs2_erase_block_info* jeb);

// The write buffer: set-up by device type (nothing for media that need none) and its undoing.
int jffs2_wbuf_setup(jffs2_fs_info* c);
void jffs2_wbuf_cleanup(jffs2_fs_info* c);
int jffs2_flash_writev(jffs2_fs_info* c, const mtd_kvec* vecs, unsigned long count, u64 to, size_t* retlen,
                       u32 ino);
int jffs2_flash_write(jffs2_fs_info* c, u32 ofs, size_t len, size_t* retlen, const u8* buf);
int jffs2_flash_read(jffs2_fs_info* c, u32 ofs, size_t len, size_t* retlen, u8* buf);
int jffs2_wbuf_pad_out(jffs2_fs_info* c);
int jffs2_wbuf_flush_by_gc(jffs2_fs_info* c, u32 ino);
// -EIO once for an inode whose buffered nodes a failed page write lost, else 0.
int jffs2_wbuf_take_loss(jffs2_fs_info* c, u32 ino);
int jffs2_oob_is_empty(jffs2_fs_info* c, jffs2_erase_block_info* jeb, int mode);
int jffs2_oob_has_cleanmarker(jffs2_fs_info* c, jffs2_erase_block_info* jeb);
int jffs2_oob_write_cleanmarker(jffs2_fs_info* c, jffs2_erase_block_info* jeb);
int jffs2_nand_mark_bad(jffs2_fs_info* c, jffs2_erase_block_info* jeb, u32 bad_offset);

// Out-of-band clean markers: NAND with a spare area.
inline bool jffs2_cleanmarker_oob(const jffs2_fs_info* c) { return c->oob_free_bytes != 0; }

// Extended attributes: what the scan, build, mount and inode release call.
void jffs2_xattr_start(jffs2_fs_info* c);
void jffs2_build_xattr_subsystem(jffs2_fs_info* c);
void jffs2_xattr_stop(jffs2_fs_info* c);
jffs2_xattr_datum* jffs2_xattr_datum_for_scan(jffs2_fs_info* c, u32 xid, u32 version);  // or ERR_PTR
void jffs2_xattr_release_inode(jffs2_fs_info* c, jffs2_inode_cache* ic);
void jffs2_xattr_dedupe_inode(jffs2_fs_info* c, jffs2_inode_cache* ic);
void jffs2_xattr_drop_inode_refs(jffs2_fs_info* c, jffs2_inode_cache* ic);
long jffs2_xattr_list(dentry* d, char* buffer, size_t size);
extern const xattr_handler* const jffs2_xattr_handlers[];

// ---------------------------------------------------------------------------------------------
// Messages: "jffs2: ", the level's word, the task number and the function.

int jffs2_task_nr();
#define jffs2_err(fmt, ...) \
    pr_err("jffs2: error: (%d) %s: " fmt, ::varnu::jffs2_task_nr(), __func__ __VA_OPT__(, ) __VA_ARGS__)
#define jffs2_warn(fmt, ...) \
    pr_warn("jffs2: warning: (%d) %s: " fmt, ::varnu::jffs2_task_nr(), __func__ __VA_OPT__(, ) __VA_ARGS__)
#define jffs2_notice(fmt, ...) \
    pr_notice("jffs2: notice: (%d) %s: " fmt, ::varnu::jffs2_task_nr(), __func__ __VA_OPT__(, ) __VA_ARGS__)

}  // namespace varnu
