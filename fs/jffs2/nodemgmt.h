// The write side's shared helpers: the space-accounting checks and the thresholds that decide
// how a block is filed.
#pragma once

#include "nodelist.h"

namespace varnu {

// Dirty space worth collecting: more than one inode node with the smallest data.
constexpr u32 JFFS2_DIRTY_ENOUGH = sizeof(jffs2_raw_inode) + JFFS2_MIN_DATA_LEN;
inline bool jffs2_is_dirty(u32 size) { return size > JFFS2_DIRTY_ENOUGH; }
inline bool jffs2_very_dirty(const jffs2_fs_info* c, u32 size) { return size >= c->erase_size / 2; }

// Every block's counters add up to its size and the medium's to the flash size; a mismatch
// is a fatal internal error. The caller holds erase_completion_lock.
void jffs2_dbg_acct_sanity_check_nolock(jffs2_fs_info* c, jffs2_erase_block_info* jeb);
void jffs2_dbg_acct_sanity_check(jffs2_fs_info* c, jffs2_erase_block_info* jeb);

// Moves a block that holds no valid data towards erasing: behind the write buffer's flush
// while it holds data, else to erase_pending_blocks (or, once in 128 ticks, erasable_blocks).
void jffs2_queue_for_erase(jffs2_fs_info* c, jffs2_erase_block_info* jeb, u32 tick);

// Enters len bytes at ofs, the block's next free byte, as one obsolete node counted as wasted
// (space no node can use). Needs a spare reference; the caller holds erase_completion_lock.
void jffs2_waste_space(jffs2_fs_info* c, jffs2_erase_block_info* jeb, u32 ofs, u32 len);

bool jffs2_on_list(const list_head* entry, const list_head* head);
unsigned jffs2_list_count(const list_head* head);

// The write buffer's fill, 0 without one.
inline bool jffs2_wbuf_holds_data(const jffs2_fs_info* c) { return c->wbuf && c->wbuf_used; }

// The system-resource capability (writing into the reserve pool).
constexpr int JFFS2_CAP_SYS_RESOURCE = 24;

// The extended-attribute owners of node chains, released when their last node goes.
void jffs2_xattr_datum_gone(jffs2_fs_info* c, jffs2_xattr_datum* xd);
void jffs2_xattr_ref_gone(jffs2_fs_info* c, jffs2_xattr_ref* ref);
// The collector's calls into the extended attributes.
void jffs2_xattr_verify_unchecked(jffs2_fs_info* c);
void jffs2_xattr_drop_inode_refs(jffs2_fs_info* c, jffs2_inode_cache* ic);
int jffs2_garbage_collect_xattr_datum(jffs2_fs_info* c, jffs2_xattr_datum* xd, jffs2_node_ref* raw);
int jffs2_garbage_collect_xattr_ref(jffs2_fs_info* c, jffs2_xattr_ref* ref, jffs2_node_ref* raw);

// The collector's choice of block (it becomes collect_block); none when nothing is
// collectable. Called with alloc_sem held.
jffs2_erase_block_info* jffs2_gc_pick_block(jffs2_fs_info* c);

// The attribute calls behind the "user." and "trusted." handlers.
struct inode;
int jffs2_xattr_get(inode* i, int xprefix, const char* xname, char* buffer, size_t size);
int do_jffs2_setxattr(inode* i, int xprefix, const char* xname, const char* buffer, size_t size, int flags);

// The page write of the write buffer; pad: it goes out before it is full.
int jffs2_flush_wbuf(jffs2_fs_info* c, bool pad);

// The reference block (one slab object) that holds a reference, found by its link slot.
void jffs2_free_refblock(jffs2_node_ref* block);

} // namespace varnu
