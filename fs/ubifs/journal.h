// The journal and what keeps it bounded: journal operations that write one node group per
// change, the log of buds, the commit and the background thread, the orphans, and the
// extended attributes that ride on the journal's entry and inode writes.
#pragma once

#include "ubifs.h"

#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/list.h>
#include <varnu/rbtree.h>
#include <varnu/slab.h>

namespace varnu {

struct dentry;
struct inode;
struct entry_name;
struct xattr_handler;

// Commit states (the budgeting dump prints the number).
enum {
    COMMIT_IDLE = 0,
    COMMIT_BG_WANTED = 1,
    COMMIT_NEEDED = 2,
    COMMIT_BG_RUNNING = 3,
    COMMIT_RUNNING_NEEDED = 4,
    COMMIT_BROKEN = 5,
};

// A bud: a main-area LEB that a journal head writes into since the last commit.
struct ubifs_bud {
    int lnum;
    int start;  // where the bud's journal data begins in the LEB
    int jhead;
    list_head list;  // in the head's list of buds (oldest first), or in old_buds
    rb_node rb;      // in the buds tree, by lnum
    void* log_hash;  // never set here
};

// An orphan: an inode without directory links that is still in use, or an extended-attribute
// inode of one (those hang off their host's orphan).
struct ubifs_orphan {
    rb_node rb;
    list_head list;      // all orphans, in insertion order
    list_head new_list;  // orphans added since the last commit start
    list_head child_list;
    list_head child_link;  // in the parent's child_list
    ubifs_orphan* cnext;   // next to write in this commit
    ubifs_orphan* dnext;   // next to free after the commit
    u64 inum;
    bool is_new;
    bool cmt;
    bool del;
};

// Sets up the locks, lists and trees of the journal, log, commit and orphan fields of a new
// file-system record (once, before anything else uses them).
void ubifs_jnl_init_record(ubifs_fs* fs);

// The log and its buds.
[[nodiscard]] ubifs_bud* ubifs_search_bud(ubifs_fs* fs, int lnum);
[[nodiscard]] ubifs_write_buffer* ubifs_bud_wbuf(ubifs_fs* fs, int lnum);
void ubifs_log_insert_bud(ubifs_fs* fs, ubifs_bud* bud);
[[nodiscard]] int ubifs_log_new_bud(ubifs_fs* fs, int jhead, int lnum, int offs);
[[nodiscard]] int ubifs_log_commit_start(ubifs_fs* fs, int* ltail_lnum);
[[nodiscard]] int ubifs_log_commit_finish(ubifs_fs* fs, int ltail_lnum);
[[nodiscard]] int ubifs_log_commit_cleanup(ubifs_fs* fs, int old_ltail_lnum);
[[nodiscard]] int ubifs_log_compact(ubifs_fs* fs);
s64 ubifs_log_free_bytes(const ubifs_fs* fs);
int ubifs_next_log_lnum(const ubifs_fs* fs, int lnum);
// Frees every bud record (unmount, failed mount).
void ubifs_free_log_state(ubifs_fs* fs);

// The commit and the background thread.
[[nodiscard]] int ubifs_commit_now(ubifs_fs* fs);
void ubifs_commit_demand(ubifs_fs* fs);
void ubifs_commit_request_bg(ubifs_fs* fs);
[[nodiscard]] int ubifs_commit_due_for_gc(ubifs_fs* fs);
int ubifs_background_thread(void* data);  // data: the file-system record
[[nodiscard]] int dbg_verify_old_index(ubifs_fs* fs, int root_lnum, int root_offs, int root_len);

// Orphans.
[[nodiscard]] int ubifs_orphan_register(ubifs_fs* fs, u64 inum);
void ubifs_orphan_unregister(ubifs_fs* fs, u64 inum);
[[nodiscard]] int ubifs_orphans_commit_start(ubifs_fs* fs);
[[nodiscard]] int ubifs_orphans_commit_finish(ubifs_fs* fs);
[[nodiscard]] int ubifs_orphans_wipe(ubifs_fs* fs);
[[nodiscard]] int ubifs_orphans_mount(ubifs_fs* fs, bool unclean, bool read_only);
[[nodiscard]] int dbg_check_orphans(ubifs_fs* fs);
// Frees every orphan record and the orphan buffer (unmount, failed mount).
void ubifs_free_orphan_lists(ubifs_fs* fs);

// Journal operations. Each writes one node group to a journal head and updates the index.
[[nodiscard]] int ubifs_jnl_entry_update(ubifs_fs* fs, const inode* dir, const entry_name* name, const inode* ino,
                                         bool deletion, bool xent);
[[nodiscard]] int ubifs_jnl_data_block(ubifs_fs* fs, const inode* ino, const ubifs_key* key, const void* buf,
                                       int len);
[[nodiscard]] int ubifs_jnl_inode_write(ubifs_fs* fs, const inode* ino);
[[nodiscard]] int ubifs_jnl_inode_delete(ubifs_fs* fs, const inode* ino);
[[nodiscard]] int ubifs_jnl_move_entry(ubifs_fs* fs, const inode* old_dir, const inode* old_inode,
                                       const entry_name* old_name, const inode* new_dir, const inode* new_inode,
                                       const entry_name* new_name, const inode* whiteout, bool sync);
[[nodiscard]] int ubifs_jnl_exchange(ubifs_fs* fs, const inode* fst_dir, const inode* fst_inode,
                                     const entry_name* fst_name, const inode* snd_dir, const inode* snd_inode,
                                     const entry_name* snd_name, bool sync);
[[nodiscard]] int ubifs_jnl_shrink_file(ubifs_fs* fs, const inode* ino, s64 old_size, s64 new_size);
[[nodiscard]] int ubifs_jnl_xattr_remove(ubifs_fs* fs, const inode* host, const inode* xattr_ino,
                                         const entry_name* name);
[[nodiscard]] int ubifs_jnl_xattr_inode_update(ubifs_fs* fs, const inode* xattr_ino, const inode* host);
// Inode type code of a mode (regular 0 … socket 6).
[[nodiscard]] int ubifs_mode_to_itype(unsigned mode);

// Calls visit(entry) for each extended-attribute entry of inode `inum`, in key order; each entry
// read is freed once the next one has been. 0 after the last entry, or the first error (of the
// index, or a non-zero result of visit).
// (The record's type is a parameter so that the index's calls are looked up where the walk is
// used: the index's header may come after this one.)
template <typename Visit, typename Fs = ubifs_fs>
int ubifs_walk_xents(Fs* fs, u64 inum, Visit visit)
{
    ubifs_key key;
    xent_key_init_hash(&key, u32(inum), 0);
    const char* name = "";
    int nlen = 0;
    ubifs_dent_node* prev = nullptr;
    for (;;) {
        ubifs_dent_node* xent = ubifs_tnc_next_entry(fs, &key, name, nlen);
        kfree(prev);
        if (IS_ERR(xent)) {
            int err = int(PTR_ERR(xent));
            return err == -ENOENT ? 0 : err;
        }
        int err = visit(xent);
        if (err) {
            kfree(xent);
            return err;
        }
        key_read(xent->key, &key);
        name = reinterpret_cast<const char*>(xent->name);
        nlen = le16_to_cpu(xent->nlen);
        prev = xent;
    }
}

// Extended attributes.
extern const xattr_handler ubifs_user_handler;
extern const xattr_handler ubifs_trusted_handler;
extern const xattr_handler* const ubifs_xattr_handler_table[];
[[nodiscard]] int ubifs_xattr_handler_get(const xattr_handler* handler, dentry* d, inode* ino, const char* name,
                                          void* buffer, size_t size);
[[nodiscard]] int ubifs_xattr_handler_set(const xattr_handler* handler, dentry* d, inode* ino, const char* name,
                                          const void* value, size_t size, int flags);
[[nodiscard]] int ubifs_xattr_store(inode* host, const char* name, const void* value, size_t size, int flags,
                                    bool check_lock);
[[nodiscard]] int ubifs_xattr_unset(inode* host, const char* name);
[[nodiscard]] ssize_t ubifs_xattr_fetch(inode* host, const char* name, void* buf, size_t size);
[[nodiscard]] ssize_t ubifs_xattr_list(dentry* d, char* buffer, size_t size);
[[nodiscard]] int ubifs_xattr_purge_all(inode* host);
void ubifs_xattr_inode_forget(ubifs_fs* fs, u64 xattr_inum);
[[nodiscard]] int ubifs_xattr_limit(const ubifs_fs* fs);

}  // namespace varnu
