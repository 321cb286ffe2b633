// PLACEHOLDER: calls of the tree node cache into parts of this file system that are not on
// this branch yet (the journal's buds, the LEB-properties accounting, the self-checks and
// dumps, replay's entry check, extended attributes). Their owners' headers replace these
// declarations, and fs/ubifs/pending_ubtnc.cpp goes with them.
#pragma once

#include "ubifs.h"

namespace varnu {

struct ubifs_znode;

// The write-buffer of the journal head whose current LEB is lnum, or none.
ubifs_write_buffer* ubifs_bud_wbuf(ubifs_fs* fs, int lnum);
// Adds dirty space to a LEB's properties.
[[nodiscard]] int ubifs_add_dirt(ubifs_fs* fs, int lnum, int dirty);
// Prints a znode.
void ubifs_dump_znode(const ubifs_fs* fs, const ubifs_znode* zn);
// The index self-check (extra: the commit's stricter form); 0 when the checks are off.
[[nodiscard]] int dbg_check_tnc(ubifs_fs* fs, int extra);
// Replay's check of a directory or extended-attribute entry node of `len` bytes.
[[nodiscard]] int ubifs_validate_entry(ubifs_fs* fs, const void* node, int len);
// Drops the cached inode of an extended attribute.
void ubifs_xattr_inode_forget(ubifs_fs* fs, u64 inum);

}  // namespace varnu
